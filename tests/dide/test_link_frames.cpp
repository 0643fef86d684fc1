// Link frame format and the receive machine, driven without a port.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dide/crc16.hpp"
#include "dide/link.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/log_capture.hpp"

using dide_test::Bytes;
using dide_test::FromHex;
using dide_test::ToHex;

namespace {

// Takes the characters without a terminating zero, so "abc" gives three bytes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The three-byte inputs are frame headers, so these sums reappear in the frames below: ff 00 03
// gives 0x32A4, sent as 32 a4. Empty input gives 0.
TEST(dIdeCRC16, KnownAnswers) {
  // Values from two independent CRC-16/X-25 implementations, not from this code.
  struct Case {
    Bytes m_Input;
    uint16_t m_Crc;
  } cases[] = {
      {Text("123456789"), 0x906E},
      {FromHex("aa 00 00"), 0xBA61},
      {FromHex("ff 00 00"), 0x003F},
      {FromHex("ff 00 03"), 0x32A4},
      {Text("abc"), 0x9E25},
      {Bytes{}, 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dIdeCRC16_Compute(c.m_Input.data(), static_cast<uint32_t>(c.m_Input.size())), c.m_Crc)
        << ToHex(c.m_Input);
  }
}

// A frame is the type, a two-byte length and a header check, all high byte first, then the body
// and its own check. For "a" that is ff, 00 01, 11 b6, 61, 82 f7: eight bytes. With an empty body
// the frame ends after the header check.
TEST(dIdeLinkPrepareBuffer, FramesByteForByte) {
  struct Case {
    uint8_t m_Type;
    Bytes m_Body;
    std::string m_Wire;
  } cases[] = {
      {0xAA, {}, "aa 00 00 ba 61"},
      {0xAB, {}, "ab 00 00 e0 bd"},
      {0xAC, {}, "ac 00 00 6c b8"},
      {0xFF, {}, "ff 00 00 00 3f"},  // empty data frame: 5 bytes, no body check
      {0xFF, Text("abc"), "ff 00 03 32 a4 61 62 63 9e 25"},
      {0xFF, Text("a"), "ff 00 01 11 b6 61 82 f7"},
  };
  for (const Case& c : cases) {
    dIdeLink_TxFrame f{};
    // The body is written straight into its place inside the frame, and the length is set next.
    // Both must be there before the prepare call, which puts the header and the checks around
    // them.
    std::copy(c.m_Body.begin(), c.m_Body.end(), dIdeLink_FrameBody(&f));
    f.m_Length = static_cast<uint16_t>(c.m_Body.size());
    ASSERT_EQ(dIdeLink_PrepareBuffer(&f, c.m_Type), 0);
    Bytes wire(f.m_Frame, f.m_Frame + f.m_BytesToSend);
    EXPECT_EQ(ToHex(wire), c.m_Wire);
    // A prepared frame is marked pending and starts from its first byte.
    EXPECT_EQ(f.m_SendPos, 0);
    EXPECT_EQ(f.m_Pending, 1);
  }
}

TEST(dIdeLinkPrepareBuffer, LargestBodyAndOneTooMany) {
  dIdeLink_TxFrame f{};
  Bytes body(500, 0x5A);
  std::copy(body.begin(), body.end(), dIdeLink_FrameBody(&f));
  f.m_Length = 500;
  ASSERT_EQ(dIdeLink_PrepareBuffer(&f, 0xFF), 0);
  // 5 header bytes, 500 body bytes and 2 check bytes.
  EXPECT_EQ(f.m_BytesToSend, 507);
  EXPECT_EQ(Bytes(f.m_Frame, f.m_Frame + 507), dide_test::ReferenceFrame(0xFF, body));

  dIdeLink_TxFrame g{};
  g.m_Length = 501;  // would run past the frame buffer
  EXPECT_EQ(dIdeLink_PrepareBuffer(&g, 0xFF), -1);
  // A refused frame is not marked pending, so nothing of it is queued for sending.
  EXPECT_EQ(g.m_Pending, 0);
}

// ---- Receive machine -------------------------------------------------------------------

struct RxCase {
  const char* m_Name;
  Bytes m_Input;
  std::vector<Bytes> m_Delivered;  // data frame bodies, in order
  uint32_t m_Errors;
  int m_Warnings;       // oversize warnings
  bool m_Alive;         // some valid frame renewed the alive deadline
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every receive test below runs this same table and differs only in how the input is cut up, so
// the expected results must not depend on read sizes.
std::vector<RxCase> RxCases() {
  Bytes abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
  Bytes xyz = FromHex("ff 00 03 32 a4 78 79 7a 7b d7");
  Bytes empty = FromHex("ff 00 00 00 3f");
  Bytes keepAlive = FromHex("aa 00 00 ba 61");
  Bytes badHeader = FromHex("ff 00 03 32 a5 61 62 63 9e 25");  // header check off by one
  Bytes badBody = FromHex("ff 00 03 32 a4 61 62 63 9e 26");    // body check off by one
  Bytes over = FromHex("ff 01 f5 b9 c5");                      // valid header announcing 501
  Bytes max500 = dide_test::ReferenceFrame(0xFF, Bytes(500, 0x11));
  // An oversize length counts as a warning and not as an error. In the re-scan case the header
  // becomes ff 00 ff 00 03: its check fails, which gives one error, and the remaining 32 a4 61 62
  // 63 9e 25 holds no start byte, so "abc" is lost.
  return {
      {"one frame", abc, {Text("abc")}, 0, 0, true},
      {"garbage before a frame", Cat({FromHex("00 01 7f 55 fe 12"), abc}), {Text("abc")}, 0, 0, true},
      {"two frames in one read", Cat({abc, xyz}), {Text("abc"), Text("xyz")}, 0, 0, true},
      {"empty data frame", empty, {Bytes{}}, 0, 0, true},
      {"keep-alive only", keepAlive, {}, 0, 0, true},
      {"largest body", max500, {Bytes(500, 0x11)}, 0, 0, true},
      {"length above 500", Cat({over, Bytes(40, 0x00), abc}), {Text("abc")}, 0, 1, true},
      {"bad header check", Cat({badHeader, xyz}), {Text("xyz")}, 1, 0, true},
      {"bad body check", Cat({badBody, xyz}), {Text("xyz")}, 1, 0, true},
      {"only garbage", FromHex("00 11 22 33 44 55 66"), {}, 0, 0, false},
      // The header of a broken frame swallows the start of a good one that follows at once;
      // the bytes it took are not looked at again.
      {"bytes after a failure are not re-scanned", Cat({FromHex("ff 00"), abc}), {}, 1, 0, false},
      {"not re-scanned, next frame still found", Cat({FromHex("ff 00"), abc, xyz}), {Text("xyz")}, 1, 0, true},
  };
}

struct RxRun {
  dide_test::Recorder m_Upper;
  dIdeLink m_Link{};
  RxRun() {
    dIdeLink_Internal_Initialize(&m_Link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    m_Upper.Bind(&m_Link);
    // Cleared after initialising, so a value other than zero can only come from a received frame.
    m_Link.m_AliveDeadline = 0;
  }
};

// Resumes one character after each match, so overlapping matches count too.
int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void CheckRun(const RxCase& c, RxRun& run, const std::string& out, const std::string& how) {
  SCOPED_TRACE(std::string(c.m_Name) + " / " + how);
  EXPECT_EQ(run.m_Upper.m_Received, c.m_Delivered);
  EXPECT_EQ(run.m_Link.m_RxStats.m_Errors, c.m_Errors);
  // Only data frames are counted: the keep-alive case expects 0 here although its frame was valid.
  EXPECT_EQ(run.m_Link.m_RxStats.m_Frames, c.m_Delivered.size());
  EXPECT_EQ(CountOccurrences(out, "Warning! dIdeLink RX exceeded _dIdeLink->m_MaxSize (500)! > 501\r\n"),
            c.m_Warnings);
  // The tests feed everything at time 1000 and a valid frame moves the deadline 6000 ms ahead, to
  // 7000. Garbage and broken frames must leave it alone.
  EXPECT_EQ(run.m_Link.m_AliveDeadline == 1000 + 6000, c.m_Alive);
}

TEST(dIdeLinkReceive, TableAllAtOnce) {
  for (const RxCase& c : RxCases()) {
    RxRun run;
    LogCapture_Start();
    dIdeLink_Internal_Receive(&run.m_Link, c.m_Input.data(), static_cast<uint32_t>(c.m_Input.size()), 1000);
    CheckRun(c, run, LogCapture_Stop(), "whole");
  }
}

TEST(dIdeLinkReceive, TableByteByByte) {
  for (const RxCase& c : RxCases()) {
    RxRun run;
    LogCapture_Start();
    for (uint8_t b : c.m_Input) dIdeLink_Internal_Receive(&run.m_Link, &b, 1, 1000);
    CheckRun(c, run, LogCapture_Stop(), "byte by byte");
  }
}

TEST(dIdeLinkReceive, TableRandomSplits) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    std::mt19937 rng(seed);
    for (const RxCase& c : RxCases()) {
      RxRun run;
      LogCapture_Start();
      size_t pos = 0;
      while (pos < c.m_Input.size()) {
        size_t n = std::uniform_int_distribution<size_t>(1, 13)(rng);
        n = std::min(n, c.m_Input.size() - pos);
        dIdeLink_Internal_Receive(&run.m_Link, c.m_Input.data() + pos, static_cast<uint32_t>(n), 1000);
        pos += n;
      }
      CheckRun(c, run, LogCapture_Stop(), "seed " + std::to_string(seed));
    }
  }
}

TEST(dIdeLinkReceive, ControlFramesSetHandshakeAndGrant) {
  RxRun run;
  Bytes request = FromHex("ab 00 00 e0 bd");
  dIdeLink_Internal_Receive(&run.m_Link, request.data(), 5, 2000);
  EXPECT_EQ(run.m_Link.m_HandshakeMode, 1);
  EXPECT_EQ(run.m_Link.m_GrantRequested, 1);
  // A request from the peer is not a grant for this side.
  EXPECT_EQ(run.m_Link.m_GrantReceived, 0);

  Bytes grant = FromHex("ac 00 00 6c b8");
  dIdeLink_Internal_Receive(&run.m_Link, grant.data(), 5, 2500);
  EXPECT_EQ(run.m_Link.m_GrantReceived, 1);
  // A grant received at 2500 lasts 1000 ms, while the alive deadline moves by the usual 6000 ms,
  // to 8500.
  EXPECT_EQ(run.m_Link.m_GrantDeadline, 3500u);
  EXPECT_EQ(run.m_Link.m_AliveDeadline, 8500u);
  // Control frames are handled inside the link and are not passed up.
  EXPECT_TRUE(run.m_Upper.m_Received.empty());
}

TEST(dIdeLinkReceive, ReceivedMessageBorrowsTheFrameInStateReceived) {
  struct Seen {
    uint32_t m_State = 99;
    const uint8_t* m_Data = nullptr;
    uint32_t m_Left = 0;
    uint32_t m_Written = 0;
  } seen;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ComMessage_FuncOut_Bind(&link.m_FuncOut, &seen, nullptr, [](void* c, ComMessage* m, uint64_t) {
    auto* s = static_cast<Seen*>(c);
    s->m_State = m->state;
    s->m_Data = m->body.m_ReadPtr;
    s->m_Left = m->body.m_BytesLeft;
    s->m_Written = m->body.m_DataSize;
    return 1;
  });
  Bytes abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
  dIdeLink_Internal_Receive(&link, abc.data(), static_cast<uint32_t>(abc.size()), 1);
  EXPECT_EQ(seen.m_State, static_cast<uint32_t>(ComMessage_State_RECEIVED));
  EXPECT_EQ(seen.m_Data, link.m_RxFrame + 5);  // no copy: the frame buffer itself
  EXPECT_EQ(seen.m_Left, 3u);
  EXPECT_EQ(seen.m_Written, 3u);
}

TEST(dIdeLinkReceive, UpperLayerFailureIsLoggedAndDropped) {
  RxRun run;
  run.m_Upper.m_ReceivedResult = -7;
  Bytes abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
  LogCapture_Start();
  dIdeLink_Internal_Receive(&run.m_Link, abc.data(), static_cast<uint32_t>(abc.size()), 1);
  dIdeLink_Internal_Receive(&run.m_Link, abc.data(), static_cast<uint32_t>(abc.size()), 1);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(CountOccurrences(out, "_dIdeLink->m_FuncOut.received: -7\r\n"), 2);
  EXPECT_EQ(run.m_Upper.m_Received.size(), 2u);  // the machine carried on
  EXPECT_EQ(run.m_Link.m_RxStats.m_Errors, 0u);
}

TEST(dIdeLinkReceive, SmallerLimitRejectsLongerBodies) {
  RxRun run;
  run.m_Link.m_MaxSize = 2;
  Bytes abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
  Bytes a = FromHex("ff 00 01 11 b6 61 82 f7");
  Bytes in = Cat({abc, a});
  LogCapture_Start();
  dIdeLink_Internal_Receive(&run.m_Link, in.data(), static_cast<uint32_t>(in.size()), 1);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Warning! dIdeLink RX exceeded _dIdeLink->m_MaxSize (2)! > 3\r\n"), std::string::npos);
  EXPECT_EQ(run.m_Upper.m_Received, std::vector<Bytes>{Text("a")});
}

TEST(dIdeLinkReceive, LimitAboveTheBufferStillCapsAt500) {
  // A raised m_MaxSize must not let a frame run past the 500-byte body area.
  RxRun run;
  run.m_Link.m_MaxSize = 4000;
  Bytes big = dide_test::ReferenceFrame(0xFF, Bytes(501, 0x22));
  Bytes abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
  Bytes in = Cat({big, abc});
  LogCapture_Start();
  dIdeLink_Internal_Receive(&run.m_Link, in.data(), static_cast<uint32_t>(in.size()), 1);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Warning! dIdeLink RX exceeded _dIdeLink->m_MaxSize (4000)! > 501\r\n"), std::string::npos);
  EXPECT_EQ(run.m_Upper.m_Received, std::vector<Bytes>{Text("abc")});
}

}  // namespace
