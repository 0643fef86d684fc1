#pragma once
// Several controllers with the point service and a central side, joined in process the way
// a relaying central service joins them: every frame a controller sends is encoded by its
// network layer, decoded again on the far side and delivered to every other node, whose
// transport keeps what is addressed to it (or to nobody). The relay gives each forwarded
// message the receiver's view of the node identifier (absent), as the central service's
// own devices see every controller. Time (monotonic and wall clock) is driven by the test.
#include <jansson.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/buffer.hpp"
#include "points/z2ur.hpp"

namespace z2ur_test {

inline ComValue UuidOf(uint8_t a, uint8_t b) {
  uint8_t u[16];
  std::memset(u, a, sizeof u);
  u[15] = b;
  ComValue v{};
  ComValue_SetUUID(&v, u);
  return v;
}

inline PointApi_Desc Desc(const ComValue& id, int32_t direction, uint8_t type, int32_t scope = 4,
                          const char* path = "app/block") {
  PointApi_Desc s{};
  std::memcpy(s.m_Id, id.m_Value.uuid, 16);
  s.m_Direction = direction;
  s.m_Type = type;
  s.m_Scope = scope;
  s.m_Path = path;
  s.m_Description = "";
  s.m_Unit = "";
  s.m_Writable = -1;
  return s;
}

inline ComValue Dbl(double d) {
  ComValue v{};
  ComValue_SetDouble(&v, d);
  return v;
}

struct Answer {
  int m_Event = -1;
  std::vector<uint8_t> m_Body;
  ComValue m_Src{};
};

struct Node {
  std::string m_Name;
  ComValue m_Controller{};  // node identifier of its devices
  ComValue m_NetworkId{};   // its cloud device's id
  dIdeTransport m_Transport{};
  dIdeNetwork m_Network{};
  dIdeDevice* m_Device = nullptr;
  Z2URDevice* m_Z2UR = nullptr;  // null for the central side
  dIdeSession* m_Session = nullptr;  // the central side's own session
  bool m_Up = false;
  uint64_t m_FramesOut = 0, m_BytesOut = 0;
  class Site* m_Site = nullptr;
  std::vector<std::unique_ptr<Answer>> m_Answers;
};

class Site {
 public:
  uint64_t m_Now = 100000;
  uint64_t m_Wall = 1700000040000ull;
  std::string m_Rights = "00000000-0000-0000-0000-000000000000#LRWCD;";
  // Called for every message a node is about to take; false drops it.
  std::function<bool(Node& to, ComMessage* m)> m_Filter;

  Site() {
    Current() = this;
    g_Z2URHost.m_WallClockMS = [] { return Current()->m_Wall; };
    g_Z2URHost.m_MonotonicMS = [] { return Current()->m_Now; };
  }
  ~Site() {
    for (auto& n : m_Nodes) Down(*n);
    g_Z2URHost.m_WallClockMS = nullptr;
    g_Z2URHost.m_MonotonicMS = nullptr;
    Current() = nullptr;
  }
  static Site*& Current() {
    static Site* s_Site = nullptr;
    return s_Site;
  }

  Node& AddController(const std::string& name, uint8_t fill) {
    auto n = std::make_unique<Node>();
    n->m_Name = name;
    n->m_Controller = UuidOf(0xC0, fill);
    n->m_NetworkId = UuidOf(0xA0, fill);
    n->m_Site = this;
    m_Nodes.push_back(std::move(n));
    Up(*m_Nodes.back());
    return *m_Nodes.back();
  }

  // The central side: a device of its own (no node identifier) with a session "Z2UR"/1.
  Node& AddCentral() {
    auto n = std::make_unique<Node>();
    n->m_Name = "central";
    n->m_NetworkId = UuidOf(0xCE, 0x01);
    n->m_Site = this;
    m_Nodes.push_back(std::move(n));
    Node& c = *m_Nodes.back();
    Build(c);
    ComValue_Clear(&c.m_Device->network);
    ComValue f{}, ch{};
    ComValue_SetString(&f, Z2UR_Function, 0);
    ComValue_SetUInt8(&ch, Z2UR_ChannelA);
    dIdeDevice_CreateSession(c.m_Device, nullptr, &f, &ch, nullptr, &c.m_Session);
    return c;
  }

  void Build(Node& n) {
    dIdeTransport_Initialize(&n.m_Transport);
    dIdeNetwork_Initialize(&n.m_Network);
    n.m_Network.m_RequestState = 0;
    n.m_Network.m_FuncOut.m_Context = &n;
    n.m_Network.m_FuncOut.next = Next;
    n.m_Network.m_FuncOut.received = Received;
    n.m_Transport.m_FuncIn.m_Context = &n.m_Network;
    n.m_Transport.m_FuncIn.GetMaxSize = dIdeNetwork_GetMaxSize;
    dIdeTransport_SetNow(&n.m_Transport, m_Now);
    dIdeTransport_CreateDevice(&n.m_Transport, &n.m_Controller, &n.m_NetworkId, &n.m_Device);
    n.m_Up = true;
  }

  // Starts the controller's stack and point service (its files stay where they were).
  void Up(Node& n) {
    Build(n);
    n.m_Z2UR = new Z2URDevice();
    Z2URDevice_Initialize(n.m_Z2UR, n.m_Device, n.m_Name.c_str(), m_Rights.c_str(), 0);
  }

  // Stops it: the service (points saved and freed), then the stack.
  void Down(Node& n) {
    if (!n.m_Up) return;
    if (n.m_Z2UR != nullptr) {
      Z2URDevice_Dispose(n.m_Z2UR);
      delete n.m_Z2UR;
      n.m_Z2UR = nullptr;
    }
    if (n.m_Session != nullptr) dIdeSession_Dispose(n.m_Session);
    n.m_Session = nullptr;
    dIdeTransport_Dispose(&n.m_Transport);
    dIdeNetwork_Dispose(&n.m_Network);
    n.m_Device = nullptr;
    n.m_Up = false;
  }

  Z2UR* AddPoint(Node& n, const PointApi_Desc& desc) {
    Z2UR* p = nullptr;
    Z2URDevice_Add(n.m_Z2UR, &desc, m_Now, m_Wall, &p);
    return p;
  }

  void Step(uint64_t ms = 10) {
    m_Now += ms;
    m_Wall += ms;
    for (auto& n : m_Nodes) {
      if (!n->m_Up) continue;
      if (n->m_Z2UR != nullptr) Z2URDevice_Work(n->m_Z2UR, m_Now, m_Wall);
      dIdeTransport_Work(&n->m_Transport, m_Now);
    }
    for (int round = 0; round < 4; ++round)
      for (auto& n : m_Nodes) Carry(*n);
  }

  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs, uint64_t stepMs = 10) {
    const uint64_t end = m_Now + limitMs;
    while (m_Now < end) {
      Step(stepMs);
      if (done()) return true;
    }
    return done();
  }

  // A request from the central side to a controller; its answers are collected.
  Answer* Request(Node& central, Node& to, uint32_t type, const char* method, const std::vector<uint8_t>& body,
                  uint32_t content = ComMessage_Content_RAW, bool sign = false) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(central.m_Session, &to.m_NetworkId, type, method, -1, &m) != 0) return nullptr;
    m->content = content;
    if (!body.empty()) Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
    m->cryptography.RSA_Signed = sign ? 1 : 0;
    central.m_Answers.push_back(std::make_unique<Answer>());
    Answer* a = central.m_Answers.back().get();
    dIdeSession_SendMessage(central.m_Session, m, 3000, 1, Collect, a);
    return a;
  }

  std::vector<std::unique_ptr<Node>>& Nodes() { return m_Nodes; }

 private:
  static int Next(void* context, ComMessage* m, uint64_t now) {
    return dIdeTransport_NextMessage(&static_cast<Node*>(context)->m_Transport, m, now);
  }
  static int Received(void* context, ComMessage* m, uint64_t now) {
    auto* n = static_cast<Node*>(context);
    if (n->m_Site->m_Filter && !n->m_Site->m_Filter(*n, m)) return 1;
    ComValue_Clear(&m->network);
    return dIdeTransport_MessageReceived(&n->m_Transport, m, now);
  }
  static int Collect(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
    auto* a = static_cast<Answer*>(context);
    if (event == ComMessage_Event_RESPONSE && related != nullptr) {
      a->m_Event = event;
      a->m_Body.assign(related->body.m_ReadPtr, related->body.m_ReadPtr + related->body.m_BytesLeft);
      a->m_Src = related->src;
      return 1;
    }
    return 0;
  }

  void Carry(Node& from) {
    if (!from.m_Up) return;
    for (int i = 0; i < 256; ++i) {
      ComMessage frame{};
      ComMessage_Initialize(&frame, ComMessage_Type_NONE, 500);
      if (dIdeNetwork_NextMessage(&from.m_Network, &frame, m_Now) != 1) {
        ComMessage_Dispose(&frame);
        return;
      }
      from.m_FramesOut++;
      from.m_BytesOut += frame.body.m_DataSize;
      for (auto& to : m_Nodes) {
        if (to.get() == &from || !to->m_Up) continue;
        ComMessage rx{};
        ComMessage_Initialize(&rx, ComMessage_Type_NONE, 0);
        Buffer_Attach(&rx.body, frame.body.m_Buffer, frame.body.m_BufferSize, frame.body.m_DataSize);
        rx.state = ComMessage_State_RECEIVED;
        dIdeNetwork_MessageReceived(&to->m_Network, &rx, m_Now);
        ComMessage_Dispose(&rx);
      }
      ComMessage_Dispose(&frame);
    }
  }

  std::vector<std::unique_ptr<Node>> m_Nodes;
};

// Body builders.
inline std::vector<uint8_t> BufferBytes(Buffer* b) { return std::vector<uint8_t>(b->m_Buffer, b->m_Buffer + b->m_DataSize); }

template <typename F>
std::vector<uint8_t> Body(F fill) {
  Buffer b{};
  Buffer_Initialize(&b, -1);
  fill(&b);
  std::vector<uint8_t> out = BufferBytes(&b);
  Buffer_Dispose(&b);
  return out;
}

inline std::vector<uint8_t> JsonBody(const std::string& text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}

// {"code", "data"} of a JSON answer, or null.
inline json_t* JsonAnswer(const Answer* a) {
  if (a == nullptr || a->m_Body.empty()) return nullptr;
  return json_loadb(reinterpret_cast<const char*>(a->m_Body.data()), a->m_Body.size() - 1, 0, nullptr);
}

}  // namespace z2ur_test
