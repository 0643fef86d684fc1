// The link's receive machine fed arbitrary bytes in arbitrary pieces, with the network
// layer above it decoding whatever frames come through.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dide/link.hpp"
#include "dide/network.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

int Consume(void*, ComMessage* m, uint64_t) {
  // Touch every byte handed up, so a body pointing outside the frame buffer is caught.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < m->body.m_BytesLeft; ++i) sink = static_cast<uint8_t>(sink ^ m->body.m_ReadPtr[i]);
  (void)sink;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dIdeLink link;
  static dIdeNetwork net;
  dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  std::memset(&net, 0, sizeof(net));
  dIdeNetwork_BindBelow(&net, &link.m_FuncOut);
  ComMessage_FuncOut_Bind(&net.m_FuncOut, nullptr, nullptr, Consume);
  if (size == 0) return 0;
  // The first byte chooses the piece size and the body limit, the rest is the stream.
  size_t piece = (data[0] & 0x3F) + 1;
  link.m_MaxSize = (data[0] & 0x40) ? 500 : 37;
  ++data;
  --size;
  uint64_t now = 1;
  for (size_t off = 0; off < size; off += piece, ++now) {
    size_t n = size - off < piece ? size - off : piece;
    dIdeLink_Internal_Receive(&link, data + off, static_cast<uint32_t>(n), now);
    if (link.m_RxPos > dIdeWire::FrameMaxSize || link.m_RxState < 0 || link.m_RxState > dIdeLink_Rx_BodyCheck) {
      __builtin_trap();
    }
  }
  return 0;
}
