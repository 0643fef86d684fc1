#pragma once
// Two transports joined through their lower bindings: each sits on a real network layer,
// whose frame bodies are carried to the other side's network layer in process. A filter
// between the far network layer and its transport can drop chosen messages; time is
// driven explicitly.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/transport.hpp"

namespace dide_test {

inline ComValue Uuid(uint8_t fill) {
  uint8_t u[16];
  std::memset(u, fill, sizeof u);
  ComValue v{};
  ComValue_SetUUID(&v, u);
  return v;
}

inline ComValue U32(uint32_t x) {
  ComValue v{};
  ComValue_SetUInt32(&v, x);
  return v;
}

inline ComValue Str(const char* s) {
  ComValue v{};
  ComValue_SetString(&v, s, 0);
  return v;
}

// What crossed the wire, as the receiving transport saw it (before any drop).
struct Seen {
  uint32_t type;
  ComValue id;
  ComValue segmentId;
  uint32_t address;
  uint32_t size;
  uint32_t bodyLength;
  uint64_t at;
};

struct PairSide;
using DropFunction = std::function<bool(PairSide& to, const ComMessage& m)>;

struct PairSide {
  dIdeTransport m_Transport{};
  dIdeNetwork m_Network{};
  dIdeDevice* m_Device = nullptr;
  PairSide* m_Peer = nullptr;
  std::vector<Seen> m_Seen;  // messages that reached this side's network layer
  DropFunction m_Drop;
  uint64_t m_Now = 0;
  uint32_t m_LargestFrame = 0;
};

inline int PairReceived(void* context, ComMessage* m, uint64_t now) {
  auto* side = static_cast<PairSide*>(context);
  Seen s{m->type, m->id, m->segment.id, m->segment.address, m->segment.size, m->body.m_BytesLeft, now};
  side->m_Seen.push_back(s);
  if (side->m_Drop && side->m_Drop(*side, *m)) return 1;
  return dIdeTransport_MessageReceived(&side->m_Transport, m, now);
}

inline int PairNext(void* context, ComMessage* m, uint64_t now) {
  return dIdeTransport_NextMessage(&static_cast<PairSide*>(context)->m_Transport, m, now);
}

inline int PairGetMaxSize(void* context, ComMessage* m) { return dIdeNetwork_GetMaxSize(context, m); }

struct Pair {
  PairSide a, b;
  uint64_t now = 10000;
  ComValue network = Uuid(0x77);

  Pair() {
    Init(a, U32(0xA));
    Init(b, U32(0xB));
    a.m_Peer = &b;
    b.m_Peer = &a;
  }
  ~Pair() {
    dIdeTransport_Dispose(&a.m_Transport);
    dIdeTransport_Dispose(&b.m_Transport);
    dIdeNetwork_Dispose(&a.m_Network);
    dIdeNetwork_Dispose(&b.m_Network);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  void Init(PairSide& s, ComValue id) {
    dIdeTransport_Initialize(&s.m_Transport);
    dIdeNetwork_Initialize(&s.m_Network);
    s.m_Network.m_RequestState = 0;  // no identifier dialogue between the two test sides
    ComMessage_FuncOut_Bind(&s.m_Network.m_FuncOut, &s, PairNext, PairReceived);
    ComMessage_FuncIn_Bind(&s.m_Transport.m_FuncIn, &s.m_Network, PairGetMaxSize);
    dIdeTransport_CreateDevice(&s.m_Transport, &network, &id, &s.m_Device);
    dIdeTransport_SetNow(&s.m_Transport, now);
  }

  // Moves every frame one side has to give to the other side.
  void Carry(PairSide& from, PairSide& to) {
    for (int i = 0; i < 64; ++i) {
      ComMessage frame{};
      ComMessage_Initialize(&frame, ComMessage_Type_NONE, 500);
      int r = dIdeNetwork_NextMessage(&from.m_Network, &frame, now);
      if (r != 1) {
        ComMessage_Dispose(&frame);
        break;
      }
      if (frame.body.m_DataSize > from.m_LargestFrame) from.m_LargestFrame = frame.body.m_DataSize;
      ComMessage rx{};
      ComMessage_Initialize(&rx, ComMessage_Type_NONE, 0);
      Buffer_Attach(&rx.body, frame.body.m_Buffer, frame.body.m_BufferSize, frame.body.m_DataSize);
      rx.state = ComMessage_State_RECEIVED;
      dIdeNetwork_MessageReceived(&to.m_Network, &rx, now);
      ComMessage_Dispose(&rx);
      ComMessage_Dispose(&frame);
    }
  }

  // One step of `ms`: both sides work, then the frames cross.
  void Step(uint64_t ms = 10) {
    now += ms;
    dIdeTransport_Work(&a.m_Transport, now);
    dIdeTransport_Work(&b.m_Transport, now);
    Carry(a, b);
    Carry(b, a);
  }

  // Steps until `done` or the time limit; true when done.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs, uint64_t stepMs = 10) {
    uint64_t end = now + limitMs;
    while (now < end) {
      Step(stepMs);
      if (done()) return true;
    }
    return done();
  }
};

}  // namespace dide_test
