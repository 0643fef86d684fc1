#pragma once
// Two complete dIde stacks (link -> network -> transport -> device, sessions on top)
// joined by a real byte stream: a pseudo-terminal pair (the serial port code on one end)
// or loopback TCP. Time is driven by the test; after every step that wrote bytes the
// harness waits until the kernel has them ready at the other end, so simulated time never
// runs ahead of the bytes. Between each network layer and its transport sits a test
// filter that records what arrived and may drop or alter it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/tcp_port.hpp"
#include "dide/transport.hpp"
#include "tests/support/dide_lines.hpp"

namespace dide_test {

// A message as it arrived at a transport.
struct Arrival {
  uint32_t m_Type;
  uint32_t m_SegmentAddress;
  uint32_t m_SegmentSize;
  uint32_t m_BodyLength;
  uint64_t m_Time;
  ComValue m_Dst;
};

struct Stack {
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  dIdeDevice* m_Device = nullptr;
  // Called for every message before the transport sees it; true drops it.
  std::function<bool(ComMessage* message, uint64_t now)> m_Filter;
  std::vector<Arrival> m_Arrivals;

  // Network, transport and device; the link is set up by the line.
  void Build(const ComValue& network, const ComValue& id);
  // Joins the link (after its initialisation) to the network layer.
  void BindLink();
  void Dispose();
};

enum class LineKind { Pty, Tcp };
const char* LineKindName(LineKind kind);

class StackPair {
 public:
  StackPair(LineKind kind, const ComValue& network, const ComValue& idA, const ComValue& idB);
  ~StackPair();
  StackPair(const StackPair&) = delete;
  StackPair& operator=(const StackPair&) = delete;

  // false when the stream could not be had (the test is skipped then).
  bool Ready() const { return m_Ready; }
  Stack& A() { return m_A; }
  Stack& B() { return m_B; }

  // One step at `now`: links and transports of both ends.
  void Step(uint64_t now);
  // Steps from..until (inclusive) every `step` ms.
  void Run(uint64_t from, uint64_t until, uint64_t step = 5);
  // Steps from `from` until `done` holds or `limit` is reached; the time reached.
  uint64_t RunUntil(uint64_t from, uint64_t limit, const std::function<bool()>& done, uint64_t step = 5);

 private:
  int FdA() const;
  int FdB() const;
  LineKind m_Kind;
  bool m_Ready = false;
  Stack m_A, m_B;
  std::unique_ptr<PtyLine> m_Pty;
  std::unique_ptr<TcpListener> m_Listener;
  dIdeTcpPort m_PortA{};
  dIdeTcpPort m_PortB{};
};

}  // namespace dide_test
