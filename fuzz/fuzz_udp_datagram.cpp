// Arbitrary datagrams into the UDP data link's frame check, broadcast and multicast alike,
// with the dIde network layer above it decoding whatever frame comes through.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dide/network.hpp"
#include "fieldbus/udpdatalink.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static UDPBroadcast client;
  static dIdeNetwork net;
  client = UDPBroadcast{};
  std::memset(&net, 0, sizeof net);
  client.m_Multicast = data[0] & 1;
  dIdeNetwork_BindBelow(&net, &client.m_FuncOut);
  // An exact-size copy, so a read past the datagram is caught.
  std::vector<uint8_t> datagram(data + 1, data + size);
  UDPDataLink_CheckDatagram(&client, datagram.data(), static_cast<int>(datagram.size()), 1);
  return 0;
}
