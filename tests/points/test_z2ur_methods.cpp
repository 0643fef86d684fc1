// The remote methods as a central side and other controllers use them, over real dIde
// stacks: binary methods with good and hostile bodies, floods, the JSON methods, signed
// writes against the rights, timed writes, and the history read back by the independent
// reader and through GetCDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "points/history/vireveva.hpp"
#include "tests/support/dide_sessions.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "tests/support/script_json.hpp"
#include "tests/support/z2ur_site.hpp"

using namespace z2ur_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Wire version that starts the binary bodies built here, apart from those for "Test". The table
// below checks it from both ends: bodies with 2 or 3 in its place get no answer, and binary
// answers must carry it as byte 0.
constexpr uint8_t V = Z2UR_WireVersion;

// Lays out the common head of the binary methods, the version byte and then the point id, and lets
// more append the fields of one method. Left out, more gives a body that ends after the id:
// complete for "Search", but cut short for "GetValue" and "GetCDB", which the tests use on
// purpose.
Bytes WithId(const ComValue& id, const std::function<void(Buffer*)>& more = nullptr) {
  return Body([&](Buffer* b) {
    Buffer_AddUInt8(b, V);
    Buffer_AddComValue(b, &id);
    if (more) more(b);
  });
}

// Fixture with one controller, one central side and three points on the controller. The order of
// registration matters, since the list tests expect slot order with the output first. The two
// points with scope 4 can be reached and listed from outside; the one with scope 3 answers
// "Search" and "Events" with -1 and is left out of the lists.
class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    m_A = &m_Site.AddController("A", 1);
    m_Central = &m_Site.AddCentral();
    m_Out = m_Site.AddPoint(*m_A, Desc(m_OutId, 0, ComValue_Type_DOUBLE, 4, "app/out"));
    m_In = m_Site.AddPoint(*m_A, Desc(m_InId, 1, ComValue_Type_DOUBLE, 4, "app/in"));
    m_Local = m_Site.AddPoint(*m_A, Desc(m_LocalId, 1, ComValue_Type_DOUBLE, 3, "app/local"));
    ASSERT_TRUE(m_Out && m_In && m_Local);
  }

  // Sends and steps until answered (or 3 s).
  Answer* Ask(const char* method, const Bytes& body, uint32_t type = ComMessage_Type_Request) {
    Answer* a = m_Site.Request(*m_Central, *m_A, type, method, body);
    // m_Event stays at -1 until an answer comes, so a dropped request uses up the full 3000 ms and
    // the caller then sees -1.
    m_Site.RunUntil([&] { return a->m_Event >= 0; }, 3000);
    return a;
  }
  // Sends a JSON request and hands the parsed answer to the caller, who must json_decref it, or
  // nullptr if none came. When raw is given it is sent as it is and body is ignored; that is how
  // bodies that already carry a signature get through.
  json_t* AskJson(const char* method, const std::string& body, bool sign = false, const Bytes* raw = nullptr) {
    Bytes b = raw ? *raw : JsonBody(body);
    Answer* a = m_Site.Request(*m_Central, *m_A, ComMessage_Type_Request, method, b, ComMessage_Content_JSON, sign);
    m_Site.RunUntil([&] { return a->m_Event >= 0; }, 3000);
    return JsonAnswer(a);
  }
  // A missing answer becomes 999, a number no test expects, so silence cannot pass for a real
  // code.
  static int Code(json_t* answer) { return answer ? static_cast<int>(json_integer_value(json_object_get(answer, "code"))) : 999; }

  // Declared before m_Site, so it is built first and destroyed last: the test directory is there
  // for as long as the site is.
  KivoCoreTestDir m_Dir;
  Site m_Site;
  Node* m_A = nullptr;
  Node* m_Central = nullptr;
  ComValue m_OutId = UuidOf(0x61, 1), m_InId = UuidOf(0x61, 2), m_LocalId = UuidOf(0x61, 3);
  Z2UR *m_Out = nullptr, *m_In = nullptr, *m_Local = nullptr;
};

// Runs one table of requests against one controller. The rows share the state of the points, so
// the value checks after the loop also show that the refused rows left nothing behind.
TEST_F(Methods, BinaryMethodsAnswerGoodBodiesAndDropHostileOnes) {
  ComValue unknown = UuidOf(0x6F, 9), str{}, dbl = Dbl(5.5), src = UuidOf(0x62, 1);
  // str serves twice: as a value of the wrong type for a DOUBLE point, and as a source id that is
  // not a UUID.
  ComValue_SetString(&str, "text", 0);
  Bytes big(480, 0xEE);
  struct Row {
    const char* name;
    const char* method;
    Bytes body;
    int expect;  // answer code, or 100 for "no answer", 200 for "echo"
  } rows[] = {
      {"search remote", "Search", WithId(m_InId), 0},
      {"search local only", "Search", WithId(m_LocalId), -1},
      {"search unknown", "Search", WithId(unknown), 100},
      {"search empty", "Search", {}, 100},
      {"search version 2", "Search", Body([&](Buffer* b) { Buffer_AddUInt8(b, 2); Buffer_AddComValue(b, &m_InId); }), 100},
      {"search cut id", "Search", Bytes{V, ComValue_Type_UUID, 1, 2, 3}, 100},
      {"search oversized", "Search", big, 100},
      {"events good", "Events", WithId(m_InId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); Buffer_AddComValue(b, &dbl); }), 0},
      {"events wrong type", "Events", WithId(m_InId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); Buffer_AddComValue(b, &str); }), -2},
      {"events to output", "Events", WithId(m_OutId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); Buffer_AddComValue(b, &dbl); }), -2},
      {"events local only", "Events", WithId(m_LocalId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); Buffer_AddComValue(b, &dbl); }), -1},
      {"events mode 2", "Events", WithId(m_InId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 2); Buffer_AddComValue(b, &dbl); }), 100},
      {"events source not uuid", "Events", WithId(m_InId, [&](Buffer* b) { Buffer_AddComValue(b, &str); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); Buffer_AddComValue(b, &dbl); }), 100},
      {"events no value", "Events", WithId(m_InId, [&](Buffer* b) { Buffer_AddComValue(b, &src); Buffer_AddUInt8(b, 2); Buffer_AddUInt8(b, 1); }), 100},
      {"events unknown", "Events", WithId(unknown), 100},
      {"getvalue no time", "GetValue", WithId(m_InId), 100},
      {"getvalue no history", "GetValue", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt64(b, 1); }), 0},
      {"getcdb no mode", "GetCDB", WithId(m_InId), 100},
      {"getcdb mode 0", "GetCDB", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt8(b, 0); }), -1},
      {"getcdb mode 9", "GetCDB", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt8(b, 9); }), 100},
      {"getcdb cut times", "GetCDB", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt8(b, 1); Buffer_AddUInt64(b, 5); }), -2},
      {"getcdb no history", "GetCDB", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt8(b, 1); Buffer_AddUInt64(b, 0); Buffer_AddUInt64(b, 1); Buffer_AddUInt64(b, 1); }), -3},
      {"getcdb unknown", "GetCDB", WithId(unknown, [&](Buffer* b) { Buffer_AddUInt8(b, 0); }), 100},
      {"loadlist", "LoadList", Bytes{V}, 0},
      {"loadlist version 3", "LoadList", Bytes{3}, 100},
      {"loadlist empty", "LoadList", {}, 100},
      {"test echo", "Test", Bytes{9, 8, 7, 6}, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Answer* a = nullptr;
    KivoCoreTest_Captured([&] { a = Ask(r.method, r.body); });
    if (r.expect == 100) {
      // Still -1 after the whole wait: the body was dropped without even an error code.
      EXPECT_EQ(a->m_Event, -1);
      continue;
    }
    ASSERT_EQ(a->m_Event, ComMessage_Event_RESPONSE);
    if (r.expect == 200) {
      // "Test" returns the body byte for byte and does not look at a version; the body sent here
      // starts with 9.
      EXPECT_EQ(a->m_Body, r.body);
      continue;
    }
    ASSERT_GE(a->m_Body.size(), 2u);
    EXPECT_EQ(a->m_Body[0], V);
    // The code travels as one signed byte. Without the cast a -2 would arrive as 0xFE and be
    // compared as 254.
    EXPECT_EQ(static_cast<int8_t>(a->m_Body[1]), r.expect);
  }
  EXPECT_EQ(m_In->m_Value.m_Value.d, 5.5);  // the one good event
  // The event sent to the output was answered with -2 and must not have reached its value.
  EXPECT_EQ(m_Out->m_Value.m_Value.d, 0.0);
}

TEST_F(Methods, LoadListSearchAnswersAndBroadcastsChangeNothing) {
  Answer* a = nullptr;
  KivoCoreTest_Captured([&] { a = Ask("LoadList", Bytes{V}); });
  // Two remote-scoped points, in slot order; the local one is not listed.
  Buffer b{};
  Buffer_Attach(&b, a->m_Body.data(), static_cast<uint32_t>(a->m_Body.size()), static_cast<uint32_t>(a->m_Body.size()));
  uint8_t version = 0;
  // Starts at 1 so that the check for 0 below can hold only if the read really stored the code.
  int8_t code = 1;
  ASSERT_EQ(Buffer_ReadUInt8(&b, &version), 0);
  ASSERT_EQ(Buffer_ReadInt8(&b, &code), 0);
  EXPECT_EQ(code, 0);
  // The ids follow the code without a count in front, so they are read until a read fails at the
  // end of the body.
  std::vector<ComValue> ids;
  ComValue id{};
  while (Buffer_ReadComValue(&b, &id) == 0) ids.push_back(id);
  ASSERT_EQ(ids.size(), 2u);
  // An UnAck "Events" (a broadcast) is not acted on.
  ComValue src = UuidOf(0x62, 1), dbl = Dbl(9.0);
  // The body has the same form as the good "Events" row of the table above, which does set the
  // input as a request. What differs is the message type, so an unchanged value shows that the
  // type alone decides.
  KivoCoreTest_Captured([&] {
    m_Site.Request(*m_Central, *m_A, ComMessage_Type_UnAck, "Events", WithId(m_InId, [&](Buffer* x) {
      Buffer_AddComValue(x, &src); Buffer_AddUInt8(x, 2); Buffer_AddUInt8(x, 1); Buffer_AddComValue(x, &dbl); }));
    // The condition is never true, so this just lets 200 ms pass, time in which a wrongly accepted
    // event would show.
    m_Site.RunUntil([] { return false; }, 200);
  });
  EXPECT_EQ(m_In->m_Value.m_Value.d, 0.0);
}

TEST_F(Methods, SearchFloodAndRegistrationFloodStayBounded) {
  // Searches straight into the service, far faster than any link could carry them: the
  // answers wait in the transport queue, which never holds more than its limit.
  Bytes body = WithId(m_InId);
  std::string log = KivoCoreTest_Captured([&] {
    for (int i = 0; i < 3000; ++i) {
      // The message is filled in by hand, with the addresses, function and channel a received one
      // would have, because it goes straight to the device and not through the central side's
      // transport.
      ComMessage m{};
      ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
      Buffer_Attach(&m.body, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
      ComMessage_SetMethodString(&m, "Search");
      ComValue_SetUInt16(&m.id, static_cast<uint16_t>(i));
      m.src = m_Central->m_NetworkId;
      m.dst = m_A->m_NetworkId;
      ComValue_SetString(&m.function, Z2UR_Function, 0);
      ComValue_SetUInt8(&m.channel, Z2UR_ChannelB);
      // The site is not stepped inside this loop, so nothing is sent in between and the answers
      // pile up in the queue.
      Z2URDevice_MessageReceived(m_A->m_Z2UR, &m, m_Site.m_Now);
      ComMessage_Dispose(&m);
    }
  });
  EXPECT_LE(m_A->m_Transport.m_Queue.m_Count, dIdeTransport_QueueLimit);
  // Shows that the limit was really reached; the count check alone would also pass if few answers
  // had been queued.
  EXPECT_NE(log.find("Transport queue is full!"), std::string::npos);
  // With time running again the queue has to drain: a flood must not leave it blocked.
  KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 3000); });
  EXPECT_LT(m_A->m_Transport.m_Queue.m_Count, 16);

  // 1025 registrations: the 1024 slots fill (three are taken), the rest are refused.
  int ok = 0, full = 0;
  KivoCoreTest_Captured([&] {
    for (int i = 0; i < 1025; ++i) {
      ComValue id = UuidOf(0x70, static_cast<uint8_t>(i));
      // The helper takes one byte, so the high part of i goes into byte 14. Otherwise i = 256
      // would repeat the id of i = 0 and be refused as a duplicate instead of for lack of a slot.
      id.m_Value.uuid[14] = static_cast<uint8_t>(i >> 8);
      Z2UR* p = nullptr;
      PointApi_Desc s = Desc(id, 1, ComValue_Type_BOOL, 3);
      int rc = Z2URDevice_Add(m_A->m_Z2UR, &s, m_Site.m_Now, m_Site.m_Wall, &p);
      if (rc == 0) ok++;
      if (rc == PointApi_NoSlot) full++;
    }
  });
  // 1024 slots less the three of the fixture gives 1021 accepted and 4 refused.
  EXPECT_EQ(ok, Z2UR_Slots - 3);
  // Full must account for all the failures, so none of the registrations was refused for another
  // reason.
  EXPECT_EQ(full, 1025 - ok);
  // All slots are taken at this point, and yet a known id must be reported as a duplicate and not
  // as a lack of slots: callers can tell the two cases apart even on a full device.
  PointApi_Desc dup = Desc(m_InId, 1, ComValue_Type_DOUBLE);
  EXPECT_EQ(Z2URDevice_Add(m_A->m_Z2UR, &dup, 0, 0, nullptr), PointApi_Duplicate);
}

TEST_F(Methods, JsonListsPointsAndBindings) {
  json_t* r = nullptr;
  KivoCoreTest_Captured([&] { r = AskJson("Discover", "{}"); });
  // json_object_get and json_string_value lend pointers into r, so the checks have to come before
  // json_decref.
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(r, "data"), "name")), "A");
  json_decref(r);

  KivoCoreTest_Captured([&] { r = AskJson("GetList", "{}"); });
  json_t* list = json_object_get(json_object_get(r, "data"), "list");
  ASSERT_EQ(json_array_size(list), 2u);  // scope 3 is not listed
  json_t* first = json_array_get(list, 0);
  EXPECT_EQ(json_integer_value(json_object_get(first, "dir")), 0);  // slot order: the output came first
  // Values appear in JSON as type name and number with four decimals.
  EXPECT_STREQ(json_string_value(json_object_get(first, "value")), "DOUBLE(0.0000)");
  json_decref(r);

  // One good entry followed by two bad ones, an initiator that is a number and one that is not a
  // UUID. The call still answers 0, so bad entries are passed over and the good one takes effect;
  // a body without a list gets -1.
  std::string set = std::string("{\"list\":[{\"initiator\":\"") + m_Out->m_IdText + "\",\"list\":[{\"id\":\"" +
                    m_In->m_IdText + "\",\"mode\":1}]},{\"initiator\":5},{\"initiator\":\"junk\",\"list\":[]}]}";
  KivoCoreTest_Captured([&] { r = AskJson("SetBindings", set); });
  EXPECT_EQ(Code(r), 0);
  json_decref(r);
  KivoCoreTest_Captured([&] { r = AskJson("SetBindings", "{}"); });
  EXPECT_EQ(Code(r), -1);
  json_decref(r);
  // The 100 ms let the controller follow the new binding, so that the input has its dynamic
  // connection back to the output before the bindings are listed.
  KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 100); r = AskJson("GetBindings", "{}"); });
  json_t* bindings = json_object_get(json_object_get(r, "data"), "list");
  ASSERT_EQ(json_array_size(bindings), 2u);  // the output's, and the input's dynamic one back
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(bindings, 0), "initiator")), m_Out->m_IdText);
  json_decref(r);

  // The codes separate no id (-1), text that is not a UUID (-2) and a well-formed id nobody
  // registered (-3). The last row shows that "GetPoint" does answer for the scope 3 point that
  // "GetList" leaves out.
  struct Row {
    std::string body;
    int code;
  } rows[] = {{"{}", -1}, {"{\"id\":\"nope\"}", -2}, {"{\"id\":\"61616161-6161-6161-6161-6161616161ff\"}", -3},
              {std::string("{\"id\":\"") + m_Local->m_IdText + "\"}", 0}};
  for (const Row& row : rows) {
    KivoCoreTest_Captured([&] { r = AskJson("GetPoint", row.body); });
    EXPECT_EQ(Code(r), row.code) << row.body;
    if (row.code == 0) {
      EXPECT_TRUE(json_is_false(json_object_get(json_object_get(r, "data"), "log_enabled")));
    }
    json_decref(r);
  }
}

TEST_F(Methods, ChangeLogAnswersFollowTheTransferState) {
  json_t* r = nullptr;
  const std::string body = std::string("{\"id\":\"") + m_In->m_IdText + "\"}";
  KivoCoreTest_Captured([&] { r = AskJson("GetChangeLog", body); });
  EXPECT_EQ(Code(r), -2);  // no file-transfer client
  json_decref(r);
  // The id becomes part of a file path, as the last check of this test shows, so text that is not
  // a UUID has to be refused. Getting -1 here, while there is still no transfer client, also shows
  // that the id is checked before the client.
  KivoCoreTest_Captured([&] { r = AskJson("GetChangeLog", "{\"id\":\"../../etc/passwd\"}"); });
  EXPECT_EQ(Code(r), -1);
  json_decref(r);
  // The hook below captures nothing, so the status it returns and the path it receives pass
  // through statics.
  static Z2UR_FileStatus s_Status;
  static std::string s_Path;
  g_Z2URHost.m_FileTransferOpen = [](void*, const char* path, Z2UR_FileStatus* st) {
    s_Path = path;
    *st = s_Status;
    return 0;
  };
  struct Row {
    uint32_t state;
    int code;
  } rows[] = {{1, 3}, {8, 2}, {14, 0}, {13, -3}, {4, 1}};
  // Each row gives the transfer state the client reports and the answer code it must turn into,
  // for example 8 into 2 and 14 into 0.
  for (const Row& row : rows) {
    s_Status = Z2UR_FileStatus{row.state, 42.0, "https://files.example/x"};
    KivoCoreTest_Captured([&] { r = AskJson("GetChangeLog", body); });
    EXPECT_EQ(Code(r), row.code) << row.state;
    json_t* data = json_object_get(r, "data");
    // The raw state goes out next to the code, so a caller can tell apart states the code does
    // not.
    EXPECT_EQ(json_integer_value(json_object_get(data, "state")), row.state);
    if (row.state == 8) {
      EXPECT_EQ(json_real_value(json_object_get(data, "progress")), 42.0);
    }
    if (row.state == 14) {
      EXPECT_STREQ(json_string_value(json_object_get(data, "url")), "https://files.example/x");
    }
    json_decref(r);
  }
  // The host table is global and outlives the fixture. Left in place, the hook would still be
  // called in later tests, and the -2 case above would fail if this test ran again in the same
  // process.
  g_Z2URHost.m_FileTransferOpen = nullptr;
  EXPECT_EQ(s_Path, std::string("Z2UR/write/") + m_In->m_IdText + ".log");
}

// ---- signed writes ----------------------------------------------------------------------------

class Writes : public Methods {
 protected:
  void SetUp() override {
    // Must run first, as it creates m_In, which is made writable below.
    Methods::SetUp();
    m_Keys.Add(dide_test::SessionTestKey(0));
    m_Keys.Add(dide_test::SessionTestKey(1));
    m_Keys.Install();
    m_In->m_Writable = true;
  }
  // Signs the body with one of the two test keys and sends the result as raw, so the text argument
  // of AskJson stays empty and unused.
  json_t* SignedWrite(const std::string& json, int key = 0, bool tamper = false) {
    Bytes signedBody = dide_test::SignedBody(dide_test::SessionTestKey(key), JsonBody(json));
    // Flips a single bit after signing, so the signature no longer fits the bytes.
    if (tamper) signedBody[20] ^= 0x40;
    return AskJson("write", "", true, &signedBody);
  }
  // extra goes in as it is before the closing brace, so it has to bring its own leading comma, as
  // in ",\"time\":60000".
  std::string WriteOf(const char* value, const char* extra = "") {
    return std::string("{\"id\":\"") + m_In->m_IdText + "\",\"value\":\"" + value + "\"" + extra + "}";
  }
  dide_test::KeyTable m_Keys;
};

TEST_F(Writes, SignatureAndRightsDecide) {
  json_t* r = nullptr;
  // No rights text has been set yet, and in that state a valid signature is enough to write.
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(1.5)")); });
  EXPECT_EQ(Code(r), 0);
  EXPECT_EQ(m_In->m_Value.m_Value.d, 1.5);
  json_decref(r);
  // Bad signature: dropped by the session; unsigned: printed, no answer. Neither writes.
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(2.5)"), 0, true); });
  EXPECT_EQ(r, nullptr);
  KivoCoreTest_Captured([&] { r = AskJson("write", WriteOf("DOUBLE(2.5)")); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(m_In->m_Value.m_Value.d, 1.5);

  const std::string k0 = dide_test::SessionTestKey(0).m_IdText, k1 = dide_test::SessionTestKey(1).m_IdText;
  // A rights text is a row of entries, each an optional U- or G-, an id, # and five letters,
  // closed by a semicolon. The third letter decides on writing. The last row shows that an X for
  // another key does not touch the signer's own W.
  struct Row {
    std::string rights;
    int key;
    int code;
  } rows[] = {
      {"U-" + k0 + "#LRWCD;", 0, 0},
      {k1 + "#LRWCD;", 0, Z2UR_Write_NoRight},                      // only someone else may write
      {k0 + "#LRRCD;", 0, Z2UR_Write_NoRight},                      // third letter not W
      {k0 + "#LRXCD;00000000-0000-0000-0000-000000000000#LRWCD;", 0, Z2UR_Write_NoRight},  // X wins
      {k0 + "#LRWC;", 0, Z2UR_Write_NoRight},                       // four letters: ignored
      {"G-" + k1 + "#LRXCD;" + k0 + "#LRWCD;", 0, 0},
  };
  // Each row writes a value of its own, 3.0 up to 8.0, because writing the current value is
  // refused with the same code as a point that is not writable and would hide what the rights did.
  double next = 3.0;
  for (const Row& row : rows) {
    wString_Set(&m_A->m_Z2UR->m_Rights, row.rights.c_str());
    std::string value = "DOUBLE(" + std::to_string(next) + ")";
    KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf(value.c_str()), row.key); });
    EXPECT_EQ(Code(r), row.code) << row.rights;
    json_decref(r);
    next += 1.0;
  }
  // The change log has one line per accepted write, the signer's id in it.
  std::string log;
  ASSERT_TRUE(KivoCoreTest_ReadFile(std::string("Z2UR/write/") + m_In->m_IdText + ".log", &log));
  // The accepted write is logged with the old value, the new value and the id of the key that
  // signed it.
  EXPECT_NE(log.find(",DOUBLE(0.0000),DOUBLE(1.5000)," + k0 + ",0\r\n"), std::string::npos);
  int lines = 0;
  for (char c : log) lines += c == '\n';
  // The three are the first write of 1.5 and the first and last rows, 3.0 and 8.0. The refused
  // writes in between leave no line.
  EXPECT_EQ(lines, 3);
}

TEST_F(Writes, ArgumentCodesAndAnExclusiveBindingMakeItUnwritable) {
  json_t* r = nullptr;
  // The order of the rows counts: DOUBLE(0) is the current value only while no earlier row has
  // written, and the one row that succeeds comes last.
  struct Row {
    std::string body;
    int code;
  } rows[] = {
      {"{\"id\":5,\"value\":\"DOUBLE(1)\"}", Z2UR_Write_BadArgs},
      {WriteOf("DOUBLE(1)", ",\"time\":\"soon\""), Z2UR_Write_BadArgs},
      {"{\"id\":\"zz\",\"value\":\"DOUBLE(1)\"}", Z2UR_Write_BadId},
      {WriteOf("DOUBLE(x"), Z2UR_Write_BadValue},
      {WriteOf("STRING(hello)"), Z2UR_Write_BadValue},  // not the point's type
      {"{\"id\":\"61616161-6161-6161-6161-6161616161ff\",\"value\":\"DOUBLE(1)\"}", Z2UR_Write_NotFound},
      {std::string("{\"id\":\"") + m_Local->m_IdText + "\",\"value\":\"DOUBLE(1)\"}", Z2UR_Write_LocalOnly},
      {std::string("{\"id\":\"") + m_Out->m_IdText + "\",\"value\":\"DOUBLE(1)\"}", Z2UR_Write_NotWritable},
      {WriteOf("DOUBLE(0)"), Z2UR_Write_NotWritable},  // the current value
      {WriteOf("FLOAT(2)"), 0},                         // FLOAT converts
  };
  for (const Row& row : rows) {
    KivoCoreTest_Captured([&] { r = SignedWrite(row.body); });
    EXPECT_EQ(Code(r), row.code) << row.body;
    json_decref(r);
  }
  EXPECT_EQ(m_In->m_Value.m_Value.d, 2.0);
  ComValue x = UuidOf(0x63, 1);
  // A static connection ties the input to one source. The value 3 differs from the current 2.0 and
  // the same kind of write has just worked, so the refusal can come only from this binding.
  Z2UR_Connections_Add(m_In, &x, Z2UR_Mode_Static, 0);
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(3)")); });
  EXPECT_EQ(Code(r), Z2UR_Write_NotWritable);
  json_decref(r);
}

TEST_F(Writes, TimedWriteRestoresTheOldValueAlsoAcrossARestart) {
  json_t* r = nullptr;
  ComValue v = Dbl(20.0);
  // Sets the value that the timed write has to bring back.
  Z2UR_SetValue(m_In, &v, Z2UR_Event_ValueChanged);
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(25)", ",\"time\":60000")); });
  EXPECT_EQ(Code(r), 0);
  json_decref(r);
  EXPECT_EQ(m_In->m_Value.m_Value.d, 25.0);
  // The limit is one second beyond the 60000 ms of the timer, which leaves room for the 100 ms
  // steps.
  KivoCoreTest_Captured([&] { m_Site.RunUntil([&] { return m_In->m_Value.m_Value.d == 20.0; }, 61000, 100); });
  EXPECT_EQ(m_In->m_Value.m_Value.d, 20.0);
  EXPECT_STREQ(json_string_value(json_object_get(m_In->m_Data, "timer_value")), "");

  // Writing the current value is refused but still arms the timer.
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(20)", ",\"time\":5000")); });
  EXPECT_EQ(Code(r), Z2UR_Write_NotWritable);
  json_decref(r);
  // Nonzero means a timer is running; the end of the test expects 0 once it has been dealt with.
  EXPECT_NE(m_In->m_TimerTime, 0u);

  // Across a restart: the controller is off when the timer runs out.
  KivoCoreTest_Captured([&] { r = SignedWrite(WriteOf("DOUBLE(30)", ",\"time\":60000")); });
  EXPECT_EQ(Code(r), 0);
  json_decref(r);
  KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 1500); });  // saved within a second
  m_Site.Down(*m_A);
  // The wall clock moves on by 120 s while the controller is down, past the 60 s of the timer. The
  // end of the timer therefore has to be kept as wall time in the saved data, since nothing in
  // memory survives the restart.
  m_Site.m_Wall += 120000;
  m_Site.Up(*m_A);
  Z2UR* in = nullptr;
  KivoCoreTest_Captured([&] { in = m_Site.AddPoint(*m_A, Desc(m_InId, 1, ComValue_Type_DOUBLE)); });
  ASSERT_NE(in, nullptr);
  // The timer ran out while the controller was off, so the point comes back with 20 from before
  // the write and not with the saved 30.
  EXPECT_EQ(in->m_Value.m_Value.d, 20.0);
  EXPECT_EQ(in->m_TimerTime, 0u);
  // These pointers date from before the restart and no longer name live points.
  m_Out = m_In = m_Local = nullptr;
}

// ---- history --------------------------------------------------------------------------------------

std::string DoubleHex(double d) {
  // Turns a double into the hex text the reader script prints, so that samples are compared bit
  // for bit and not as rounded decimals.
  ComValue v = Dbl(d);
  uint8_t b[8];
  ComValue_WriteToBuffer(&v, b, 8);
  char out[17];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in out[16], hence the 17 characters.
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", b[i]);
  return out;
}

TEST_F(Methods, LoggedSamplesReadBackByTheIndependentReaderAndThroughGetCDB) {
  json_t* r = nullptr;
  const std::string set = std::string("{\"id\":\"") + m_In->m_IdText + "\",\"log_enabled\":true,\"log_interval\":60000}";
  KivoCoreTest_Captured([&] { r = AskJson("SetPoint", set); });
  EXPECT_EQ(Code(r), 0);
  json_decref(r);
  // An interval of 5 ms is refused with -4. The samples checked below lie 60000 ms apart, so the
  // refused call left the earlier setting alone.
  const std::string tooFast = std::string("{\"id\":\"") + m_In->m_IdText + "\",\"log_enabled\":true,\"log_interval\":5}";
  KivoCoreTest_Captured([&] { r = AskJson("SetPoint", tooFast); });
  EXPECT_EQ(Code(r), -4);
  json_decref(r);
  // Five minutes, a new value each minute.
  for (int minute = 0; minute < 5; ++minute) {
    ComValue v = Dbl(10.0 + minute);
    Z2UR_SetValue(m_In, &v, Z2UR_Event_ValueChanged);
    KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 60000, 250); });
  }
  ASSERT_NE(m_In->m_History, nullptr);
  const uint64_t start = m_In->m_History->m_Start;
  const std::string file = std::string("cdb/") + m_In->m_IdText + ".cdb";
  // The reader is a separate Python script, so an error shared by the writer and its own reading
  // code cannot hide here.
  ScriptJson dump(Script_RunJson("/usr/bin/python3 " KIVO_SOURCE_DIR "/tests/points/history/cdb_reader.py dump " + file));
  ASSERT_NE(dump.m, nullptr);
  json_t* samples = json_object_get(dump.m, "samples");
  // At least four and not exactly five, because where the first and last samples fall depends on
  // how the grid lies against the run.
  ASSERT_GE(json_array_size(samples), 4u);
  for (size_t i = 0; i < json_array_size(samples); ++i) {
    json_t* s = json_array_get(samples, i);
    const json_int_t k = json_integer_value(json_object_get(s, "k"));
    EXPECT_EQ(json_integer_value(json_object_get(s, "time")), static_cast<json_int_t>(start + k * 60000));
    // The sample at minute k+1 holds the value set during minute k (the pass lands on the grid).
    const uint64_t t = start + k * 60000;
    // Works back from the time of a sample to the loop pass that set its value. A sample at
    // 1700000040000 + 120000 gives 120000 / 60000 - 1 = 1, so it must hold 10.0 + 1 = 11.0.
    const int minute = static_cast<int>((t - 1700000040000ull) / 60000) - 1;
    EXPECT_STREQ(json_string_value(json_object_get(s, "value")), DoubleHex(10.0 + minute).c_str()) << k;
  }

  // The same samples through GetCDB, resampled at the same interval.
  Answer* a = nullptr;
  KivoCoreTest_Captured([&] {
    a = Ask("GetCDB", WithId(m_InId, [&](Buffer* b) {
      Buffer_AddUInt8(b, 1); Buffer_AddUInt64(b, start); Buffer_AddUInt64(b, m_Site.m_Wall); Buffer_AddUInt64(b, 60000); }));
  });
  ASSERT_EQ(a->m_Event, ComMessage_Event_RESPONSE);
  ASSERT_GE(a->m_Body.size(), 4u);
  EXPECT_EQ(a->m_Body[1], 0);
  // The answer is version, code, a 16-bit size with the high byte first, and then the file. Bytes
  // 01 2C, for instance, mean 300 bytes to follow.
  const size_t size = (static_cast<size_t>(a->m_Body[2]) << 8) | a->m_Body[3];
  ASSERT_EQ(size, a->m_Body.size() - 4);
  // What follows the four header bytes is a complete history file, so it can be saved and given to
  // the same reader script.
  ASSERT_TRUE(KivoCoreTest_WriteFile("copy.cdb", std::string(a->m_Body.begin() + 4, a->m_Body.end())));
  ScriptJson copy(Script_RunJson("/usr/bin/python3 " KIVO_SOURCE_DIR "/tests/points/history/cdb_reader.py dump copy.cdb"));
  ASSERT_NE(copy.m, nullptr);
  json_t* copied = json_object_get(copy.m, "samples");
  ASSERT_EQ(json_array_size(copied), json_array_size(samples));
  for (size_t i = 0; i < json_array_size(samples); ++i) {
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(copied, i), "time")),
              json_integer_value(json_object_get(json_array_get(samples, i), "time")));
    EXPECT_TRUE(json_equal(json_object_get(json_array_get(copied, i), "value"),
                           json_object_get(json_array_get(samples, i), "value")));
  }
  // Interval 0 and a range too large for one answer are refused before any file is built.
  for (uint64_t step : {uint64_t{0}, uint64_t{1}}) {
    // One day at a step of 1 ms would be 86400000 samples, far more than the 16-bit size field of
    // the answer can describe; a step of 0 gives no grid at all.
    KivoCoreTest_Captured([&] {
      a = Ask("GetCDB", WithId(m_InId, [&](Buffer* b) {
        Buffer_AddUInt8(b, 1); Buffer_AddUInt64(b, start); Buffer_AddUInt64(b, start + 86400000); Buffer_AddUInt64(b, step); }));
    });
    ASSERT_EQ(a->m_Event, ComMessage_Event_RESPONSE);
    EXPECT_EQ(static_cast<int8_t>(a->m_Body[1]), Z2UR_CDB_BadRange);
  }
  // GetValue gives the sample of a time.
  KivoCoreTest_Captured([&] { a = Ask("GetValue", WithId(m_InId, [&](Buffer* b) { Buffer_AddUInt64(b, start + 60000 * 2 + 5); })); });
  ASSERT_EQ(a->m_Event, ComMessage_Event_RESPONSE);
  // Two header bytes, eight for the time and nine for the value, which are its type byte and the
  // eight bytes of a double.
  ASSERT_EQ(a->m_Body.size(), 2u + 8u + 9u);
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | a->m_Body[2 + i];
  // The request asked for 5 ms after sample 2, and the answer carries the time of that sample,
  // start + 120000, and not the time asked for.
  EXPECT_EQ(t, start + 60000 * 2);
}

}  // namespace
