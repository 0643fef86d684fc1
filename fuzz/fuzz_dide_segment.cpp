// Segment steps from arbitrary senders into one device: request, transfer and confirm
// steps with any segment id, sender, address, size and body, with time moving between
// them. The receiver must stay within its bounds (at most 16 transfers, nothing written
// past an announced end) and deliver only complete bodies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dide/device.hpp"
#include "dide/segment.hpp"
#include "dide/transport.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Reader {
  const uint8_t* p;
  size_t left;
  bool Byte(uint8_t* v) {
    if (left == 0) return false;
    *v = *p++;
    left--;
    return true;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = 0;
      Byte(&b);
      v = (v << 8) | b;
    }
    return v;
  }
};

int Consume(void*, ComMessage* m, uint64_t) {
  // Every delivered body is read through, so one pointing outside its storage is caught.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < m->body.m_BytesLeft; ++i) sink = static_cast<uint8_t>(sink ^ m->body.m_ReadPtr[i]);
  (void)sink;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dIdeTransport t{};
  dIdeTransport_Initialize(&t);
  ComValue network{}, id{};
  uint8_t node[16];
  std::memset(node, 0x5E, sizeof node);
  ComValue_SetUUID(&network, node);
  ComValue_SetUInt32(&id, 0xB);
  dIdeDevice* dev = nullptr;
  if (dIdeTransport_CreateDevice(&t, &network, &id, &dev) != 0) {
    dIdeTransport_Dispose(&t);
    return 0;
  }
  ComMessage_FuncOut_Bind(&dev->m_FuncOut, nullptr, nullptr, Consume);
  ComMessage out{};
  ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
  uint64_t now = 1000;
  dIdeTransport_SetNow(&t, now);

  Reader in{data, size};
  uint16_t stepId = 0;
  for (int steps = 0; steps < 256 && in.left > 0; ++steps) {
    uint8_t op = 0, segment = 0, sender = 0, length = 0;
    in.Byte(&op);
    in.Byte(&segment);
    in.Byte(&sender);
    uint32_t address = 0, total = 0;
    switch (op & 3) {
      case 0: total = in.U32(); break;                         // request
      case 1: address = in.U32() & 0x3FFFF; break;             // transfer
      case 2: address = 1; total = in.U32(); break;            // confirm
      default: address = in.U32(); total = in.U32(); break;   // anything
    }
    in.Byte(&length);
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
    m.proto = ComMessage_ProtoType_DIDE;
    m.state = ComMessage_State_RECEIVED;
    ComValue_SetUInt32(&m.src, 0x100u + (sender & 3));
    m.dst = id;
    m.network = network;
    // A repeated id (bit 7 of the sender byte) exercises the queued-answer path.
    if (!(sender & 0x80)) stepId++;
    ComValue_SetUInt16(&m.id, stepId);
    ComValue_SetUInt16(&m.segment.id, segment & 0x1F);
    m.segment.address = address;
    m.segment.size = total;
    size_t n = length < in.left ? length : in.left;
    Buffer_AddBuffer(&m.body, in.p, static_cast<uint32_t>(n));
    in.p += n;
    in.left -= n;
    dIdeTransport_MessageReceived(&t, &m, now);
    ComMessage_Dispose(&m);
    while (dIdeTransport_NextMessage(&t, &out, now) == 1) {
    }
    now += static_cast<uint64_t>(op >> 2) * 97;
    dIdeTransport_Work(&t, now);

    int32_t holding = 0;
    for (LinkedList_Node* r = dev->m_SegmentReceivers.m_First; r != nullptr; r = r->m_Next) {
      auto* rx = static_cast<dIdeSegmentReceiver*>(r->m_Value);
      Check(rx->m_Written <= rx->m_Size);
      Check(rx->m_Size <= dIdeSegment_MaxSize);
      if (rx->m_Message != nullptr) {
        holding++;
        Check(rx->m_Message->body.m_DataSize <= rx->m_Size);
      }
    }
    // Bodies are held by at most 16 transfers; finished records linger two work calls.
    Check(holding <= dIdeSegment_MaxReceivers);
    Check(dev->m_SegmentReceivers.m_Count <= 3 * dIdeSegment_MaxReceivers);
    Check(t.m_Queue.m_Count <= dIdeTransport_QueueLimit);
  }
  ComMessage_Dispose(&out);
  dIdeTransport_Dispose(&t);
  return 0;
}
