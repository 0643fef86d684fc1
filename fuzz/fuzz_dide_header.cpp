// The network header decoder on arbitrary frame bodies. A header that decodes is encoded
// again and decoded a second time: both decodes must agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "dide/network.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

// Holds one delivered message with its own copy of the body bytes, because the delivered body
// points into a buffer the caller owns. Take fills it and Give plays it back.
struct Capture {
  ComMessage m_Msg;
  uint8_t m_Body[512];
  uint32_t m_BodySize;
  int m_Count;
};

int Take(void* c, ComMessage* m, uint64_t) {
  auto* k = static_cast<Capture*>(c);
  std::memset(&k->m_Msg, 0, sizeof(k->m_Msg));
  ComMessage_Set(&k->m_Msg, m);
  // A body over 512 bytes is recorded as empty, so the round trip then covers only the header.
  k->m_BodySize = m->body.m_BytesLeft <= sizeof(k->m_Body) ? m->body.m_BytesLeft : 0;
  if (k->m_BodySize) std::memcpy(k->m_Body, m->body.m_ReadPtr, k->m_BodySize);
  k->m_Count++;
  return 1;
}

// Acts as the upper layer's source of outgoing messages, and answers 0 when the captured body
// cannot be added to the frame.
int Give(void* c, ComMessage* m, uint64_t) {
  auto* k = static_cast<Capture*>(c);
  ComMessage_Set(m, &k->m_Msg);
  return Buffer_AddBuffer(&m->body, k->m_Body, k->m_BodySize) == 0 ? 1 : 0;
}

bool LongString(const ComValue& v) {
  return v.m_Type == ComValue_Type_STRING && strnlen(v.m_Value.string, sizeof(v.m_Value.string)) > 127;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The type is compared separately, so the same number coming back in another width counts as a
// mismatch.
bool Same(const ComValue& a, const ComValue& b) { return a.m_Type == b.m_Type && ComValue_Compare(&a, &b) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dIdeNetwork net;
  static Capture first, second;
  std::memset(&net, 0, sizeof(net));
  first.m_Count = 0;
  second.m_Count = 0;
  ComMessage_FuncOut_Bind(&net.m_FuncOut, &first, nullptr, Take);

  // The decoder reads from a buffer that borrows the input, exactly like the link's.
  static uint8_t in[4096];
  if (size > sizeof(in)) return 0;
  std::memcpy(in, data, size);
  ComMessage m{};
  Buffer_Attach(&m.body, size ? in : nullptr, static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  int r = dIdeNetwork_MessageReceived(&net, &m, 5);
  Check(r >= -24 && r <= 1);
  if (first.m_Count != 1 || r != 1) return 0;

  const ComMessage& a = first.m_Msg;
  // Writers cut STRINGs to 127 characters; such a value cannot come back unchanged.
  for (const ComValue* v : {&a.id, &a.sequence, &a.network, &a.src, &a.dst, &a.function, &a.channel, &a.method,
                            &a.segment.id}) {
    if (LongString(*v)) return 0;
  }
  net.m_RequestState = 0;
  ComMessage_FuncOut_Bind(&net.m_FuncOut, &first, Give, Take);
  uint8_t out[500];
  ComMessage link{};
  Buffer_Attach(&link.body, out, sizeof(out), 0);
  if (dIdeNetwork_NextMessage(&net, &link, 6) != 1) return 0;  // did not fit the frame

  ComMessage_FuncOut_Bind(&net.m_FuncOut, &second, Give, Take);
  ComMessage again{};
  Buffer_Attach(&again.body, out, link.body.m_DataSize, link.body.m_DataSize);
  Check(dIdeNetwork_MessageReceived(&net, &again, 7) == 1);
  Check(second.m_Count == 1);
  const ComMessage& b = second.m_Msg;
  Check(a.type == b.type && a.proto == b.proto && a.content == b.content && a.highSpeed == b.highSpeed);
  Check(b.hops == (a.hops == 0xFF ? 0xFF : a.hops + 1));
  Check(Same(a.id, b.id) && Same(a.sequence, b.sequence) && Same(a.network, b.network) && Same(a.src, b.src) &&
        Same(a.dst, b.dst) && Same(a.function, b.function) && Same(a.channel, b.channel) && Same(a.method, b.method));
  Check(Same(a.segment.id, b.segment.id) && a.segment.size == b.segment.size && a.segment.address == b.segment.address);
  Check(a.cryptography.RSA_Signed == b.cryptography.RSA_Signed &&
        a.cryptography.RSA_Encrypted == b.cryptography.RSA_Encrypted &&
        a.cryptography.AES_Encrypted == b.cryptography.AES_Encrypted);
  Check(first.m_BodySize == second.m_BodySize && std::memcmp(first.m_Body, second.m_Body, first.m_BodySize) == 0);
  return 0;
}
