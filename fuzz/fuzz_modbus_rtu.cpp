// The Modbus RTU read phase fed arbitrary bytes in arbitrary pieces and pauses: frames of
// any length, split anywhere, with gaps shorter or longer than the frame gap. Whatever is
// handed up must lie inside the frame buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fieldbus/modbusrtu.hpp"
#include "foundation/log_quiet.hpp"
#include "fuzz_feed.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

int FeedOpen(void*) { return 0; }
int FeedBaud(void*) { return 9600; }

int Consume(void* link, ComMessage* m, uint64_t) {
  const auto* l = static_cast<const ModbusRTU*>(link);
  const uint8_t* p = m->body.m_ReadPtr;
  if (m->body.m_BytesLeft && (p < l->m_Frame || p + m->body.m_BytesLeft > l->m_Frame + sizeof l->m_Frame))
    __builtin_trap();
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < m->body.m_BytesLeft; ++i) sink = static_cast<uint8_t>(sink ^ p[i]);
  (void)sink;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: piece size; second: the pause between pieces in ms (the gap is 52 ms).
  FuzzFeed feed{data + 2, size - 2, 0, static_cast<size_t>(data[0] % 64) + 1};
  const uint64_t pause = data[1];
  static ModbusRTU link;
  ModbusRTU_Initialize(&link, nullptr);
  link.m_Carrier = LogicsCarrierLine{&feed, FeedOpen, nullptr, nullptr, FuzzFeed_Read, FuzzFeed_Write, nullptr, FeedBaud, nullptr};
  ComMessage_FuncOut_Bind(&link.m_Upper, &link, nullptr, Consume);
  uint64_t now = 1;
  for (int guard = 0; guard < 100000 && (feed.pos < feed.size || link.m_ReadState != ModbusRTU_Read_Idle); ++guard) {
    ModbusRTU_Step(&link, now);
    now += feed.pos < feed.size ? pause + 1 : 60;
    if (link.m_FrameCount < 0 || link.m_FrameCount > ModbusRTU_FrameMax) __builtin_trap();
  }
  return 0;
}
