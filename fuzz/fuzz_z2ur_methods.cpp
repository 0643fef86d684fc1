// The binary point methods on arbitrary bodies: the first byte picks the method and the
// message type, the rest is the body as it came off the wire. The service runs on a real
// transport with three points (one logging history), so the answers are built and queued.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dide/device.hpp"
#include "dide/transport.hpp"
#include "points/z2ur.hpp"

namespace {

dIdeTransport g_Transport;
dIdeDevice* g_Device = nullptr;
Z2URDevice g_Points;
uint64_t g_Now = 100000;
const char* const kMethods[] = {"Search", "Events", "GetValue", "GetCDB", "LoadList", "Test", "Nope"};

void AddPoint(uint8_t fill, int32_t direction, uint8_t type, int32_t scope) {
  PointApi_Desc s{};
  std::memset(s.m_Id, fill, 16);
  s.m_Direction = direction;
  s.m_Type = type;
  s.m_Scope = scope;
  s.m_Writable = 1;
  Z2URDevice_Add(&g_Points, &s, g_Now, 1700000040000ull, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  char tmpl[] = "/tmp/fuzz_z2ur_XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 0;
  dIdeTransport_Initialize(&g_Transport);
  ComValue network{}, id{};
  uint8_t u[16];
  std::memset(u, 0xA1, 16);
  ComValue_SetUUID(&id, u);
  dIdeTransport_CreateDevice(&g_Transport, &network, &id, &g_Device);
  Z2URDevice_Initialize(&g_Points, g_Device, "fuzz", nullptr, 0);
  AddPoint(0x11, 1, ComValue_Type_DOUBLE, 4);
  AddPoint(0x22, 0, ComValue_Type_STRING, 4);
  AddPoint(0x33, 1, ComValue_Type_BOOL, 3);
  Z2UR* logged = Z2URDevice_Find(&g_Points, &g_Points.m_Slots[0].m_Point->m_Id);
  json_object_set_new(logged->m_Data, "log_enabled", json_true());
  json_object_set_new(logged->m_Data, "log_interval", json_integer(60000));
  Z2UR_Setup(logged, 1700000040000ull);
  for (uint64_t t = 0; t < 600000; t += 60000) Z2URDevice_Work(&g_Points, g_Now + t, 1700000040000ull + t);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || g_Device == nullptr) return 0;
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
  m.type = (data[0] & 0x80) ? ComMessage_Type_UnAck : ComMessage_Type_Request;
  ComMessage_SetMethodString(&m, kMethods[(data[0] & 0x7F) % 7]);
  ComValue_SetUInt16(&m.id, static_cast<uint16_t>(size));
  uint8_t u[16];
  std::memset(u, 0xCE, 16);
  ComValue_SetUUID(&m.src, u);
  m.dst = g_Device->id;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!body.empty())
    Buffer_Attach(&m.body, reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                  static_cast<uint32_t>(body.size()));
  Z2URDevice_MessageReceived(&g_Points, &m, g_Now);
  ComMessage_Dispose(&m);
  // The answers are dropped, so the queue never fills between inputs; a large answer's
  // segmented transfer belongs to its sender and runs out with time.
  for (LinkedList_Node* n = g_Transport.m_Queue.m_First; n != nullptr; n = n->m_Next) {
    auto* q = static_cast<ComMessage*>(n->m_Value);
    if (q->state != ComMessage_State_SEGMENTED) q->state = ComMessage_State_REMOVE;
  }
  g_Now += 2000;
  dIdeTransport_Work(&g_Transport, g_Now);
  return 0;
}
