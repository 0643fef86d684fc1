// The MS/TP receive state machine fed arbitrary bytes in arbitrary pieces and pauses, with
// the master node state machine and dynamic addressing running behind it on every pass:
// frames split anywhere, gaps around the 20 ms frame abort, bad CRCs, lengths up to 65535.
// Whatever is recorded or handed up must stay inside the frame record.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fieldbus/mstp.hpp"
#include "foundation/log_quiet.hpp"
#include "fuzz_feed.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {


int Provide(void*, MSTPFrame* f, uint64_t) {
  f->m_Type = MSTPFrame_Network;
  f->m_Length = 3;
  return 1;
}
int Consume(void*, const MSTPFrame* f, MSTPFrame* reply, uint64_t) {
  if (f->m_Length > MSTP_MaxDataLength || (f->m_Type > MSTPFrame_Network && f->m_Type != MSTPFrame_Unknown))
    __builtin_trap();
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; i < f->m_Length; ++i) sink = static_cast<uint8_t>(sink ^ f->m_Data[i]);
  (void)sink;
  reply->m_Length = 1;
  return f->m_Length & 1 ? 2 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // First byte: piece size; second: the pause between pieces (in 0.1 ms, so gaps below and
  // above the turnaround both occur); third: the address
  // (values above 127 choose dynamic addressing).
  FuzzFeed feed{data + 3, size - 3, 0, static_cast<size_t>(data[0] % 64) + 1};
  const uint64_t pause = (data[1] % 200) * 100;
  static MSTPStation station;
  const LogicsCarrierLine line{&feed, nullptr, nullptr, nullptr, FuzzFeed_Read, FuzzFeed_Write, nullptr, nullptr, nullptr};
  MSTP_Initialize(&station, &line, nullptr, Provide, Consume);
  station.m_Random = 7;
  MSTP_Start(&station, data[2] > 127 ? 255 : data[2], 1);
  uint64_t now = 1;
  for (int guard = 0; guard < 20000 && feed.pos < feed.size; ++guard) {
    MSTP_Step(&station, now);
    now += pause + 1;
    if (MSTP_NextDeadline(&station) > now + 2 * MSTP_Tno_token_us + 128 * MSTP_Tslot_us) __builtin_trap();
    if (station.m_Index > MSTP_MaxDataLength + 2 || station.m_Rx.m_Length > MSTP_MaxDataLength ||
        station.m_TxCount > MSTP_TxQueueSize || station.TS > MSTP_Nmax_master || station.NS > MSTP_Nmax_master ||
        station.PS > MSTP_Nmax_master)
      __builtin_trap();
  }
  return 0;
}
