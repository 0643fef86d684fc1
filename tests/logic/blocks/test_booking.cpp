// TaviBokning against tests/logic/blocks/booking_server.py on loopback: the outputs step by
// step on an injected wall clock and driven monotonic seconds, the answers the server can
// give, a server that never answers, and request texts that are refused.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "logic/blocks/booking.hpp"
#include "logic/engine/binding.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

constexpr uint32_t kWall = 1800000000;  // the server's bookings are relative to this
constexpr const char* kUuidUpper = "5A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kUuid = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr double kNone = 4294967295.0;
constexpr const char* kEarlier =
    R"({"success":0,"title":"Förra","start":1800003600,"end":1800007200,"heat":-1})";

uint32_t g_Wall = kWall;
uint64_t TestWall() { return static_cast<uint64_t>(g_Wall) * 1000; }

class BookingBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    m_OldClock = g_LogicsBinding.m_WallClockMS;
    g_LogicsBinding.m_WallClockMS = TestWall;
    g_Wall = kWall;
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-booking-"));
    const std::string portFile = m_Dir.Path() + "/port";
    ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tests/logic/blocks/booking_server.py",
                                "--port-file", portFile, "--record", m_Dir.Path(), "--wall", std::to_string(kWall)},
                               m_Dir.Path() + "/server.out"));
    for (int i = 0; i < 500 && m_Port == 0; ++i) {
      m_Port = atoi(net_test::ReadText(portFile).c_str());
      if (m_Port == 0) usleep(10000);
    }
    ASSERT_NE(m_Port, 0) << m_Server.Log();
  }
  void TearDown() override {
    m_Server.Stop();
    g_LogicsBinding.m_WallClockMS = m_OldClock;
  }

  std::string Constants(const std::string& url, double interval = 300, const char* uuid = kUuidUpper,
                        const std::string& address = "127.0.0.1") const {
    json_t* c = json_pack("{s:s, s:i, s:s, s:f, s:s}", "Address", address.c_str(), "Port", m_Port, "URL", url.c_str(),
                          "UpdateInterval", interval, "UUID", uuid);
    char* text = json_dumps(c, 0);
    std::string s = text;
    free(text);
    json_decref(c);
    return s;
  }

  // The requests the server got, one JSON object each (owned by the caller).
  std::vector<json_t*> Requests() const {
    std::vector<json_t*> out;
    std::istringstream lines(net_test::ReadText(m_Dir.Path() + "/requests.log"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(json_loads(line.c_str(), 0, nullptr));
    return out;
  }
  size_t RequestCount() const {
    auto r = Requests();
    for (json_t* j : r) json_decref(j);
    return r.size();
  }

  static LogicsTaviBokning* Block(BlockRig& rig) { return static_cast<LogicsTaviBokning*>(rig.block()->m_Instance); }

  // Passes without a pulse at the same `now` (only the request moves, on real sockets)
  // until done() or 5 s of real time.
  static bool PassUntil(BlockRig& rig, double now, const std::function<bool()>& done) {
    const uint64_t start = SystemMonotonicMS(nullptr);
    while (!done()) {
      if (SystemMonotonicMS(nullptr) - start > 5000) return false;
      rig.Work(now, -1);
      usleep(500);
    }
    return true;
  }
  static bool Answered(BlockRig& rig, double now) {
    return PassUntil(rig, now, [&] { return Block(rig)->m_Client == nullptr; });
  }

  TempBase m_Base;
  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  int m_Port = 0;
  uint64_t (*m_OldClock)() = nullptr;
};

struct Expect {
  uint8_t hasBooking, active;
  double timeToStart, timeToEnd;
  const char* title;
  double setpoint;
  const char* info;
};

void CheckOutputs(const BlockRig& rig, const Expect& e, const std::string& where) {
  EXPECT_EQ(rig.Bool("HasBooking"), e.hasBooking) << where;
  EXPECT_EQ(rig.Bool("Active"), e.active) << where;
  EXPECT_EQ(rig.Dec("TimeToStart"), e.timeToStart) << where;
  EXPECT_EQ(rig.Dec("TimeToEnd"), e.timeToEnd) << where;
  EXPECT_EQ(rig.Text("NextTitle"), e.title) << where;
  EXPECT_EQ(rig.Dec("NextSetpoint"), e.setpoint) << where;
  EXPECT_EQ(rig.Text("InfoText"), e.info) << where;
}

TEST_F(BookingBlock, BookingFromTheServerStepByStep) {
  BlockRig rig(m_Base, 608, Constants("/booking").c_str());
  ASSERT_TRUE(rig.loaded());
  rig.SetDec("SetpHigh", 21);
  rig.SetDec("SetpLow", 16);
  rig.SetDec("SetpMax", 20);
  const Expect none{0, 0, kNone, kNone, "Ingen bokning", 21, ""};
  const Expect coming{1, 0, 5400, 9000, "Styrelsemöte", 20, "Bokad om: 1h 30m 0s"};  // heat 22, SetpMax 20
  struct Step {
    double now;          // monotonic s
    uint32_t wall;       // offset from kWall
    size_t requests;     // seen by the server after the step
    Expect out;
  } steps[] = {
      {0, 0, 0, none},                                                    // first poll due at 2 s
      {1, 0, 0, none},
      {2, 0, 1, none},                                                    // request sent, answer taken
      {3, 0, 1, coming},
      {4, 3600, 1, {1, 0, 1800, 5400, "Styrelsemöte", 20, "Bokad om: 30m 0s"}},
      {5, 5401, 1, {1, 1, 0, 3599, "Styrelsemöte", 20, "Avslutas om 59m 59s"}},
      {6, 9000, 1, {1, 1, 0, 0, "Styrelsemöte", 20, "Avslutas om 0s"}},
      {7, 9001, 1, none},                                                 // ended
      {301, 9001, 1, none},
      {302, 9001, 2, none},                                               // "UpdateInterval" later
  };
  int32_t pulse = 0;
  for (const Step& s : steps) {
    g_Wall = kWall + s.wall;
    rig.Work(s.now, ++pulse);
    if (s.requests > 0) {
      ASSERT_TRUE(Answered(rig, s.now)) << s.now;
    }
    EXPECT_EQ(RequestCount(), s.requests) << s.now;
    CheckOutputs(rig, s.out, "now " + std::to_string(s.now));
  }

  // The request as the server saw it: POST to "URL", the three headers, the length and
  // the body with the UUID in canonical form.
  std::vector<json_t*> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  json_t* r = requests[0];
  EXPECT_STREQ(json_string_value(json_object_get(r, "line")), "POST /booking HTTP/1.1");
  const std::string body = std::string("{\"method\":\"getNext\",\"uuid\":\"") + kUuid + "\"}";
  EXPECT_EQ(json_string_value(json_object_get(r, "body")), body);
  std::vector<std::string> headers;
  size_t i;
  json_t* h;
  json_array_foreach(json_object_get(r, "headers"), i, h) {
    headers.push_back(std::string(json_string_value(json_array_get(h, 0))) + ": " +
                      json_string_value(json_array_get(h, 1)));
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"Host: 127.0.0.1", "User-Agent: PLUV wHTTPClient", "Connection: close",
                                               "Content-Length: " + std::to_string(body.size())}));
  for (json_t* j : requests) json_decref(j);
}

TEST_F(BookingBlock, AnswersOfTheServer) {
  // Each server path answers one way; the block starts from an earlier booking so that
  // an answer that is refused visibly leaves it in force.
  const Expect earlier{1, 0, 3600, 7200, "Förra", 16, "Bokad om: 1h 0m 0s"};
  const Expect coming{1, 0, 5400, 9000, "", 22, "Bokad om: 1h 30m 0s"};  // heat 22, no SetpMax
  struct Case {
    const char* path;
    const char* log;  // expected in the log
    Expect out;
  } cases[] = {
      {"/none", "{\"success\": 1}\r\n", {0, 0, kNone, kNone, "Ingen bokning", 21, ""}},
      {"/nostart", "Logics_TaviBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n", earlier},
      {"/malformed", "JSON error: ", earlier},
      {"/error", "Logics_TaviBokning: Failed to fetch data. Server responded with error: 2\r\n", earlier},
      {"/huge", "Logics_TaviBokning: answer larger than 65536 bytes refused\r\n", earlier},
      // 31 ASCII letters and a two-byte letter: cut to 32 bytes would split it, so 31 remain.
      {"/longtitle", "Logics_TaviBokning_Post: \"", coming},
  };
  for (const Case& c : cases) {
    BlockRig rig(m_Base, 608, Constants(c.path).c_str());
    ASSERT_TRUE(rig.loaded()) << c.path;
    rig.SetDec("SetpHigh", 21);
    rig.SetDec("SetpLow", 16);
    ASSERT_EQ(LogicsBooking_TakeAnswer(&Block(rig)->m_Answer, kEarlier, static_cast<uint32_t>(strlen(kEarlier))), 0);
    LogCapture_Start();
    rig.Work(0, 1);
    rig.Work(2, 2);
    const bool answered = Answered(rig, 2);
    rig.Work(3, 3);
    const std::string log = LogCapture_Stop();
    ASSERT_TRUE(answered) << c.path;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.path << "\n" << log;
    Expect e = c.out;
    const std::string title = std::string(31, 'A');
    if (std::string(c.path) == "/longtitle") e.title = title.c_str();
    CheckOutputs(rig, e, c.path);
  }
}

TEST_F(BookingBlock, ServerThatNeverAnswersKeepsOneRequestInFlight) {
  BlockRig rig(m_Base, 608, Constants("/silent", 5).c_str());
  ASSERT_TRUE(rig.loaded());
  LogicsTaviBokning* b = Block(rig);
  struct Step {
    double now;
    bool pulse;
    size_t requests;
    uint8_t pending;
    double nextPoll;
  } steps[] = {
      {0, true, 0, 0, 2},
      {2, true, 1, 1, 7},     // sent; the next poll is "UpdateInterval" later
      {7, true, 1, 1, 17},    // still in flight: 10 s later instead of a second request
      {17, true, 1, 1, 27},
      {21.9, false, 1, 1, 27},
      {22, false, 1, 0, 27},  // 20 s of silence after the request went out end it
      {27, true, 2, 1, 32},   // the next poll asks again
  };
  LogCapture_Start();
  int32_t pulse = 0;
  for (const Step& s : steps) {
    rig.Work(s.now, s.pulse ? ++pulse : -1);
    if (s.requests > 0) {
      EXPECT_TRUE(PassUntil(rig, s.now, [&] { return RequestCount() >= s.requests; })) << s.now;
    }
    EXPECT_EQ(RequestCount(), s.requests) << s.now;
    EXPECT_EQ(b->m_Pending, s.pending) << s.now;
    EXPECT_EQ(b->m_NextPoll, s.nextPoll) << s.now;
  }
  const std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("Logics_TaviBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n"), std::string::npos) << log;
  // Outputs are untouched by the failure: still no booking.
  EXPECT_EQ(rig.Text("NextTitle"), "Ingen bokning");
}

TEST_F(BookingBlock, RequestTextsThatCouldSplitTheRequestAreRefused) {
  struct Case {
    std::string url, address;
    const char* uuid;
    const char* log;
  } cases[] = {
      {"/booking\r\nX-Injected: 1", "127.0.0.1", kUuid, "no requests are sent"},
      {"/booking\nX: 1", "127.0.0.1", kUuid, "no requests are sent"},
      {"/a b", "127.0.0.1", kUuid, "no requests are sent"},
      {"/booking", "127.0.0.1\r\nX: 1", kUuid, "no requests are sent"},
      {"", "127.0.0.1", kUuid, "no requests are sent"},
      {"/booking", "127.0.0.1", "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dxx", "\"UUID\" is not a UUID"},
      {"/booking", "127.0.0.1", "not a uuid\r\n", "\"UUID\" is not a UUID"},
  };
  for (const Case& c : cases) {
    LogCapture_Start();
    {
      BlockRig rig(m_Base, 608, Constants(c.url, 300, c.uuid, c.address).c_str());
      ASSERT_TRUE(rig.loaded());
      // Polls at 2 and 4 s; a refused block never even makes a client.
      for (int i = 0; i < 4; ++i) {
        rig.Work(2.0 * i, i + 1);
        EXPECT_EQ(Block(rig)->m_Client, nullptr) << c.url;
      }
    }
    const std::string log = LogCapture_Stop();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.url << "\n" << log;
    EXPECT_EQ(log.find("Logics_TaviBokning_Post:"), std::string::npos) << c.url;
    EXPECT_EQ(RequestCount(), 0u) << c.url;
  }
}

TEST(BookingSetpoint, HeatCodeSelectsTheSetpoint) {
  // No server: the answer is handed to the block, which shows it on its first pulse
  // (its first poll would only be 2 s later).
  TempBase base;
  uint64_t (*old)() = g_LogicsBinding.m_WallClockMS;
  g_LogicsBinding.m_WallClockMS = TestWall;
  g_Wall = kWall;
  struct Case {
    int heat;
    bool withMax, withSetpoint3;
    double expect;
  } cases[] = {
      {0, true, true, 21},   {-1, true, true, 16},  {-3, true, true, 18},  {-4, true, true, 101},
      {-5, true, true, 102}, {-6, true, true, 103}, {-6, true, false, 21}, {-8, true, true, 105},
      {-2, true, true, 21},  {-9, true, true, 21},  {22, true, true, 20},  {15, true, true, 15},
      {22, false, true, 22}, {2147483647, true, true, 20},
  };
  for (const Case& c : cases) {
    BlockRig rig(base, 608, R"({"Address":"127.0.0.1","URL":"/b","UUID":"5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
    ASSERT_TRUE(rig.loaded());
    rig.SetDec("SetpHigh", 21);
    rig.SetDec("SetpLow", 16);
    rig.SetDec("SetpClean", 18);
    for (int i = 1; i <= 5; ++i) {
      if (i == 3 && !c.withSetpoint3) continue;
      rig.SetDec(("Setpoint" + std::to_string(i)).c_str(), 100 + i);
    }
    if (c.withMax) rig.SetDec("SetpMax", 20);
    const std::string answer = R"({"success":0,"title":"","start":1800000600,"end":1800001200,"heat":)" +
                               std::to_string(c.heat) + "}";
    auto* b = static_cast<LogicsTaviBokning*>(rig.block()->m_Instance);
    ASSERT_EQ(LogicsBooking_TakeAnswer(&b->m_Answer, answer.c_str(), static_cast<uint32_t>(answer.size())), 0);
    rig.Work(0, 1);
    EXPECT_EQ(rig.Dec("NextSetpoint"), c.expect) << c.heat;
    EXPECT_EQ(rig.Text("NextTitle"), "Extern bokning") << c.heat;
  }
  // Without "SetpHigh" connected the setpoint is left alone.
  BlockRig rig(base, 608, "{}");
  auto* b = static_cast<LogicsTaviBokning*>(rig.block()->m_Instance);
  const char* answer = R"({"success":0,"start":1800000600,"end":1800001200,"heat":-1})";
  ASSERT_EQ(LogicsBooking_TakeAnswer(&b->m_Answer, answer, static_cast<uint32_t>(strlen(answer))), 0);
  rig.SetDec("SetpLow", 16);
  rig.Work(0, 1);
  EXPECT_EQ(rig.Dec("NextSetpoint"), 0);
  g_LogicsBinding.m_WallClockMS = old;
}

TEST(BookingDuration, Texts) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},          {59, "59s"},           {60, "1m 0s"},
               {3599, "59m 59s"},  {3600, "1h 0m 0s"},    {5400, "1h 30m 0s"},
               {86399, "23h 59m 59s"}, {86400, "1d 0h 0m 0s"}, {90061, "1d 1h 1m 1s"},
               {4294967295u, "49710d 6h 28m 15s"}};
  for (const Case& c : cases) {
    char out[64];
    EXPECT_STREQ(Logics_TaviBokning_Duration(c.seconds, out, sizeof out), c.text) << c.seconds;
  }
}

}  // namespace
