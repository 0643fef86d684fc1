#include "foundation/comid.hpp"

#include <cstdio>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

namespace {

bool InRange(uint32_t kind, uint32_t subKind, uint32_t index) {
  if (kind > ComID_MaxKind || subKind > ComID_MaxSubKind || index > ComID_MaxIndex) return false;
  return kind != 0 || subKind == 0;
}

// The packed bytes, whether or not the fields are in range (the text of a broken id still
// shows what it holds, cut to bytes).
void PackBytes(const ComID* id, uint8_t out[16]) {
  memcpy(out, &id->m_Prefix, 4);
  out[4] = static_cast<uint8_t>(id->m_Group >> 8);
  out[5] = static_cast<uint8_t>(id->m_Group);
  out[6] = static_cast<uint8_t>(id->m_Kind);
  out[7] = static_cast<uint8_t>(id->m_SubKind);
  out[8] = 0;
  out[9] = id->m_Index;
  memcpy(out + 10, id->m_Node, 6);
}

char g_ComIDText[uuid_TextLength + 1];

}  // namespace

void ComID_Clear(ComID* id) { *id = ComID{}; }

int ComID_Pack(const ComID* id, uint8_t out[16]) {
  if (!InRange(id->m_Kind, id->m_SubKind, id->m_Index)) return 0;
  PackBytes(id, out);
  return 1;
}

int ComID_Unpack(const uint8_t in[16], ComID* id) {
  memcpy(&id->m_Prefix, in, 4);
  id->m_Group = static_cast<uint16_t>((in[4] << 8) | in[5]);
  id->m_Kind = in[6];
  id->m_SubKind = in[7];
  id->m_Reserved = 0;
  id->m_Index = in[9];
  memcpy(id->m_Node, in + 10, 6);
  // A reserved byte other than 0 would be lost on the next pack, so the id would change.
  if (in[8] != 0) return 0;
  return InRange(id->m_Kind, id->m_SubKind, id->m_Index) ? 1 : 0;
}

int ComID_Parse(const char* text, ComID* id) {
  if (!uuid_Validate(text)) return 0;
  uint8_t out[uuid_OutputSize];
  if (uuid_Parse(out, text) != 0) return 0;
  return ComID_Unpack(out, id);
}

const char* ComID_ToString(const ComID* id) {
  uint8_t bytes[16];
  PackBytes(id, bytes);
  uuid_ToString(bytes, g_ComIDText);
  return g_ComIDText;
}

int Buffer_ReadComID(Buffer* buf, ComID* id) {
  uint8_t bytes[16];
  if (Buffer_Read(buf, bytes, sizeof bytes) != 0) return 1;
  if (!ComID_Unpack(bytes, id)) {
    Log_Puts("Buffer_ReadComID: Failed to unpack ComID from buffer!\r\n");
    return -1;
  }
  return 0;
}

int Buffer_AddComID(Buffer* buf, const ComID* id) {
  uint8_t bytes[16];
  if (!ComID_Pack(id, bytes)) return -2;
  if (Buffer_Reserve(buf, sizeof bytes) != 0) return -1;
  return Buffer_AddBuffer(buf, bytes, sizeof bytes) == 0 ? 0 : -1;
}
