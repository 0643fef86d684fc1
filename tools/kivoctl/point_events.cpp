#include "point_events.hpp"

#include <cstring>

#include "common.hpp"
#include "foundation/buffer.hpp"
#include "foundation/uuid.hpp"

namespace kivoctl {

namespace {
// The point service's session of searches, events and announcements.
constexpr char kPointFunction[] = "Z2UR";
constexpr uint8_t kPointChannel = 2;
constexpr uint8_t kPointWireVersion = 1;
}  // namespace

json_t* PointEvent_FromMessage(const ComMessage* m) {
  if (m->type != ComMessage_Type_UnAck || m->dst.m_Type != ComValue_Type_NONE || !MethodIs(m, "Events")) return nullptr;
  if (m->function.m_Type != ComValue_Type_STRING || std::strcmp(m->function.m_Value.string, kPointFunction) != 0 ||
      m->channel.m_Type != ComValue_Type_UI8 || m->channel.m_Value.ui8 != kPointChannel)
    return nullptr;
  const Buffer* b = &m->body;
  if (b->m_Buffer == nullptr || b->m_BytesLeft == 0) return nullptr;
  // Read through a view: the message goes on to the service's own transport unread.
  Buffer view{};
  Buffer_Attach(&view, b->m_ReadPtr, b->m_BytesLeft, b->m_BytesLeft);
  uint8_t version = 0, events = 0;
  ComValue id{}, value{};
  if (Buffer_ReadUInt8(&view, &version) != 0 || version != kPointWireVersion || Buffer_ReadComValue(&view, &id) != 0 ||
      id.m_Type != ComValue_Type_UUID || Buffer_ReadUInt8(&view, &events) != 0 ||
      Buffer_ReadComValue(&view, &value) != 0)
    return nullptr;
  char idText[uuid_TextLength + 1];
  uuid_ToString(id.m_Value.uuid, idText);
  return json_pack("{s:s, s:s, s:s, s:i}", "event", "point", "id", idText, "value", ValueText(&value).c_str(), "events",
                   events);
}

}  // namespace kivoctl
