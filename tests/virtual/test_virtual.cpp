// The virtual device manager: devices and their files, points and their connections, the
// transfers of the manager's task, the JSON methods (with a model of our own and with the
// logic service's "Logics" model), and a table of hostile requests.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/comvalue.hpp"
#include "foundation/json.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/service.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "virtual/virtual.hpp"

namespace {

// The text is in lower case and ends in a hex letter, so an upper-case spelling of the same id
// differs as a string. Tests use that to check that ids are compared and stored in canonical form.
constexpr const char kDevA[] = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char kDevB[] = "1a2b3c4d-0000-4000-8000-00000000000b";

// Returns a new reference that the caller must release. JSON_DECODE_ANY also accepts a bare number
// or text at the top level. A text that does not parse records a test failure and returns null,
// but the test goes on.
json_t* J(const std::string& text) {
  json_error_t e;
  json_t* v = json_loads(text.c_str(), JSON_DECODE_ANY, &e);
  EXPECT_NE(v, nullptr) << text << ": " << e.text;
  return v;
}

// Gives compact text, or an empty string for a null value. An empty string therefore means that no
// document was there, which differs from "{}". Keys are not sorted, so a comparison of two texts
// also compares the order of their keys. The dump is allocated memory and has to be freed here.
std::string Text(json_t* v) {
  char* t = v ? json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
  std::string s = t ? t : "";
  free(t);
  return s;
}

// The fixture opens a fresh manager for each test and collects what the code logs in m_Log.
// Nothing here clears m_Log, so finding a message proves that it was logged at some point in the
// test, not necessarily by the latest call. Time is passed in by the tests through Pass, so no
// test has to sleep.
class Virtual : public ::testing::Test {
 protected:
  // The state machine worker lives outside the fixture and is reset on both sides of a test, so
  // that nothing carries over into the next one. A failed ASSERT here makes gtest skip the test
  // body, while TearDown still runs.
  void SetUp() override {
    StateMachineWorker_Reset();
    ASSERT_EQ(Quiet([&] { return VirtualManager_Open(&m_M, nullptr, nullptr); }), 0);
  }
  void TearDown() override {
    Quiet([&] {
      VirtualManager_Dispose(&m_M);
      return 0;
    });
    StateMachineWorker_Reset();
  }
  // Runs a callable that returns an int, hands that int back and adds the captured output to
  // m_Log. Calls without a result are wrapped in a lambda that returns 0 for this reason.
  template <typename F>
  int Quiet(F&& f) {
    return KivoCoreTest_CapturedAppend(f, &m_Log);
  }
  // The expected code is 0 for a device made now and 1 for one that was there already. The pointer
  // stays owned by the manager. It is null when the creation gave none, so callers that go on to
  // use it check it first.
  VirtualDevice* Device(const char* id, const char* name, int expect = 0, const char* type = "device") {
    json_t* data = json_pack("{s:s, s:s, s:s}", "id", id, "name", name, "type", type);
    VirtualDevice* d = nullptr;
    EXPECT_EQ(Quiet([&] { return VirtualManager_CreateDevice(&m_M, data, &d); }), expect);
    json_decref(data);
    return d;
  }
  // Leaves the "value" key out when no text is given, so that the point starts from the default of
  // its type. The JSON is released right after the call, which means the point may not depend on
  // the caller's document.
  VirtualPoint* Point(VirtualDevice* d, const char* name, int direction, int type, const char* value = nullptr) {
    json_t* data = json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", type);
    if (value) json_object_set_new(data, "value", json_string(value));
    VirtualPoint* p = nullptr;
    EXPECT_EQ(Quiet([&] { return VirtualDevice_CreatePoint(d, data, &p); }), 0);
    json_decref(data);
    return p;
  }
  // An empty request is passed as a null pointer, which is a different case from "{}" or "null".
  // When the method leaves no result document, the result text is empty. Both documents are
  // released here, so the callers handle plain strings.
  int Call(const char* method, const std::string& request, std::string* result = nullptr) {
    json_t* req = request.empty() ? nullptr : J(request);
    json_t* out = nullptr;
    int rc = Quiet([&] { return VirtualManager_HandleJSON(&m_M, method, req, &out); });
    if (result) *result = Text(out);
    json_decref(out);
    json_decref(req);
    return rc;
  }
  // Runs the manager's task once at a made-up time in milliseconds. Periods, restores and file
  // saves happen in these passes, so a change made by a test reaches its target or the disk no
  // earlier than the next Pass.
  void Pass(uint64_t now) {
    Quiet([&] {
      VirtualManager_Work(&m_M, now);
      return 0;
    });
  }
  std::string FileOf(const char* id) {
    std::string s;
    KivoCoreTest_ReadFile(std::string("virtual/") + id + ".json", &s);
    return s;
  }

  // Declared first, so it is constructed before the manager and the log and destroyed after them.
  // The paths used in the tests are relative and depend on this directory.
  KivoCoreTestDir m_Dir;
  VirtualManager m_M{};
  std::string m_Log;
};

// A missing config is written with its default text. One that does not parse is renamed with the
// suffix .bad and replaced by that default, and the start still succeeds.
TEST_F(Virtual, StartWritesConfigAndSetsAsideACorruptOne) {
  std::string cfg;
  ASSERT_TRUE(KivoCoreTest_ReadFile("virtual/config.json", &cfg));
  EXPECT_EQ(cfg, "{\n \"version\": 1\n}");
  // The manager has to be closed and opened again, because the config is looked at on opening.
  // TearDown then disposes of the second opening.
  Quiet([&] {
    VirtualManager_Dispose(&m_M);
    return 0;
  });
  // The closing brace is missing, so this is a file cut off in the middle of a write.
  ASSERT_TRUE(KivoCoreTest_WriteFile("virtual/config.json", "{\"version\": 1,"));
  ASSERT_EQ(Quiet([&] { return VirtualManager_Open(&m_M, nullptr, nullptr); }), 0);
  EXPECT_TRUE(KivoCoreTest_Exists("virtual/config.json.bad"));
  ASSERT_TRUE(KivoCoreTest_ReadFile("virtual/config.json", &cfg));
  EXPECT_EQ(cfg, "{\n \"version\": 1\n}");
  // Without a cloud network there is no session to open.
  VirtualManager other{};
  EXPECT_EQ(VirtualManager_Initialize(&other), -1);
}

TEST_F(Virtual, DevicesAreFoundAgainByIdOrByNameAndType) {
  VirtualDevice* a = Device(kDevA, "Pump");
  ASSERT_NE(a, nullptr);
  // The id decides: with a known id the different name is ignored, the same device comes back and
  // the code is 1.
  EXPECT_EQ(Device(kDevA, "Other name", 1), a);
  // Upper-case ids are the same device, kept in canonical text.
  EXPECT_EQ(Device("1A2B3C4D-0000-4000-8000-00000000000A", "x", 1), a);

  // The cases run in order against a manager that holds "Pump". Without a usable id the lookup
  // goes by name and type, where "any" and "*" match every type. "Pump" of type "plug" matches
  // nothing and becomes the second device. A missing or empty type gives -1, and a name that is
  // missing, empty or not a text gives -2.
  struct Case {
    std::string data;
    int rc;
    bool same;  // the device above is returned
  } cases[] = {
      {R"({"name":"Pump","type":"device"})", 1, true},
      {R"({"id":"not-a-uuid","name":"Pump","type":"any"})", 1, true},
      {R"({"name":"Pump","type":"*"})", 1, true},
      {R"({"name":"Pump","type":"plug"})", 0, false},
      {R"({"name":"Pump"})", -1, false},
      {R"({"name":"Pump","type":""})", -1, false},
      {R"({"type":"device"})", -2, false},
      {R"({"type":"device","name":""})", -2, false},
      {R"({"type":"device","name":7})", -2, false},
  };
  for (const Case& c : cases) {
    json_t* data = J(c.data);
    VirtualDevice* d = nullptr;
    EXPECT_EQ(Quiet([&] { return VirtualManager_CreateDevice(&m_M, data, &d); }), c.rc) << c.data;
    EXPECT_EQ(d == a, c.same) << c.data;
    // The caller's document is never changed (a new id goes into the device's copy).
    json_t* fresh = J(c.data);
    EXPECT_EQ(Text(data), Text(fresh)) << c.data;
    json_decref(fresh);
    json_decref(data);
  }
  EXPECT_NE(m_Log.find("VirtualManager_CreateDevice: Device name is empty or not set."), std::string::npos);
  // A device made without an id got a random one, and its file carries it.
  VirtualDevice* plug = VirtualManager_GetDevice(&m_M, "");
  EXPECT_EQ(plug, nullptr);
  // Of the cases above, just the "plug" one created a device, so there are two: that one and the
  // first "Pump". The list appends, so the last entry is the new device with the generated id.
  ASSERT_EQ(m_M.m_Devices.m_Count, 2);
  VirtualDevice* b = static_cast<VirtualDevice*>(m_M.m_Devices.m_Last->m_Value);
  EXPECT_EQ(std::string(jansson_readString(b->m_Data, "id")), b->m_UuidText);
  EXPECT_NE(FileOf(b->m_UuidText).find(b->m_UuidText), std::string::npos);
}

// The file is written as part of the creation, without a pass of the task. Destroying the device
// leaves the file in place, which is what lets connections come back when the device is made
// again.
TEST_F(Virtual, DeviceFileIsWrittenAtCreationAndACorruptOneIsSetAside) {
  VirtualDevice* a = Device(kDevA, "Pump");
  ASSERT_NE(a, nullptr);
  // The comparison is exact, so the order of the keys and the indent of one space are part of what
  // is checked.
  EXPECT_EQ(FileOf(kDevA), std::string("{\n \"id\": \"") + kDevA +
                               "\",\n \"name\": \"Pump\",\n \"type\": \"device\",\n \"connections\": []\n}");
  VirtualManager_DestroyDevice(&m_M, a);
  EXPECT_TRUE(KivoCoreTest_Exists(std::string("virtual/") + kDevA + ".json"));

  // A file cut off in the middle waits under the id before the device exists. The creation still
  // answers 0, the broken text is kept unchanged under .bad and a fresh file takes its place.
  ASSERT_TRUE(KivoCoreTest_WriteFile(std::string("virtual/") + kDevB + ".json", "{\"connections\": [\"Out"));
  ASSERT_NE(Device(kDevB, "Meter"), nullptr);
  std::string bad;
  ASSERT_TRUE(KivoCoreTest_ReadFile(std::string("virtual/") + kDevB + ".json.bad", &bad));
  EXPECT_EQ(bad, "{\"connections\": [\"Out");
  EXPECT_NE(FileOf(kDevB).find("\"name\": \"Meter\""), std::string::npos);
}

TEST_F(Virtual, StoredConnectionsAttachOnlyToTheirOwnPoint) {
  std::string dst = std::string(kDevB) + ".In";
  // The file is put in place before the device, since stored connections are read when the device
  // is made. It holds one good entry for "Output", one for a point that is never created, a number
  // in place of a text, and an entry whose destination is malformed.
  ASSERT_TRUE(KivoCoreTest_WriteFile(std::string("virtual/") + kDevA + ".json",
                                     "{\"connections\": [\"Output>" + dst + "\", \"Gone>" + dst +
                                         "\", 7, \"Output>broken\"]}"));
  VirtualDevice* a = Device(kDevA, "Pump");
  ASSERT_NE(a, nullptr);
  // "Out" is the beginning of "Output". If stored entries were matched by prefix alone, this point
  // would wrongly take the connection of the other one, so it must report 0 new connections.
  VirtualPoint* out = Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  EXPECT_NE(m_Log.find(std::string(kDevA) + ": 0 new connections made"), std::string::npos);
  VirtualPoint* output = Point(a, "Output", VirtualPoint_Push, ComValue_Type_DOUBLE);
  EXPECT_NE(m_Log.find(std::string(kDevA) + ": 1 new connections made"), std::string::npos);
  EXPECT_FALSE(out->m_Connected);
  EXPECT_TRUE(output->m_Connected);
  EXPECT_EQ(std::string(output->m_Connections[0]), dst);
  EXPECT_FALSE(a->m_Dirty);  // nothing new to write

  // A save keeps the connection of a point that does not exist now ("Gone").
  ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kDevB) + ".Other").c_str()), 0);
  ASSERT_EQ(Quiet([&] { return VirtualDevice_SaveFile(a); }), 0);
  json_t* file = J(FileOf(kDevA));
  // The connections of the existing points come first, in the order of the points, followed by the
  // kept entry for "Gone". The number 7 and "Output>broken" from the old file are not written
  // back.
  EXPECT_EQ(Text(json_object_get(file, "connections")),
            "[\"Out>" + std::string(kDevB) + ".Other\",\"Output>" + dst + "\",\"Gone>" + dst + "\"]");
  json_decref(file);
}

TEST_F(Virtual, PointsTakeTheirTypeAndNameBounds) {
  VirtualDevice* a = Device(kDevA, "Pump");
  // A start value counts when its type is that of the point. DOUBLE(21.5) fits type 11 and prints
  // as DOUBLE(21.5000), but in a point of type 9 it is ignored and BOOL(False) stays. A type of
  // 99, -1 or "11" as a text becomes 0, which is NONE, and a direction of 7 or -1 becomes 0.
  // Without a usable name no point is made.
  struct Case {
    std::string data;
    int rc;
    int direction, type;
    std::string value;
  } cases[] = {
      {R"x({"name":"T","type":11,"direction":1,"value":"DOUBLE(21.5)"})x", 0, 1, 11, "DOUBLE(21.5000)"},
      {R"x({"name":"T","type":9,"value":"DOUBLE(21.5)"})x", 0, 0, 9, "BOOL(False)"},
      {R"x({"name":"T","type":12})x", 0, 0, 12, "STRING()"},
      {R"x({"name":"T","type":99,"direction":7,"value":"UI8(3)"})x", 0, 0, 0, "NONE()"},
      {R"x({"name":"T","type":-1,"direction":-1})x", 0, 0, 0, "NONE()"},
      {R"x({"name":"T","type":"11","value":"junk"})x", 0, 0, 0, "NONE()"},
      {R"x({"type":11})x", -1, 0, 0, ""},
      {R"x({"name":5})x", -1, 0, 0, ""},
      {"{\"name\":\"" + std::string(VirtualPoint_MaxNameLength + 1, 'n') + "\"}", -1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    json_t* data = J(c.data);
    VirtualPoint* p = nullptr;
    ASSERT_EQ(Quiet([&] { return VirtualDevice_CreatePoint(a, data, &p); }), c.rc) << c.data;
    json_decref(data);
    if (c.rc != 0) {
      EXPECT_NE(m_Log.find("VirtualDevice_CreatePoint: name not found in _Data"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p->m_Direction, c.direction) << c.data;
    EXPECT_EQ(p->m_Value.m_Type, c.type) << c.data;
    char text[200];
    ComValue_Format(&p->m_Value, text, sizeof text);
    EXPECT_EQ(std::string(text), c.value) << c.data;
    // The received value starts equal to the point's own value, so a new point does not look as if
    // something had arrived.
    EXPECT_EQ(ComValue_Compare(&p->m_Value, &p->m_ReceivedValue), 0);
    // The call takes the address of the pointer and nulls it. Removing the point after each
    // accepted case lets the next case start without one, and the count of 0 after the loop
    // confirms it.
    VirtualDevice_DestroyPoint(a, &p);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(a->m_Points.m_Count, 0);
}

// Codes of connect as used here: 0 for a new connection, 1 for one that is already there, -1 when
// the slots are full and -3 for a text that is no destination.
TEST_F(Virtual, ConnectionsHaveSixteenSlotsAndNoDuplicates) {
  VirtualDevice* a = Device(kDevA, "Pump");
  VirtualPoint* p = Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  std::string first = std::string(kDevB) + ".In0";
  EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, first.c_str()); }), 0);
  EXPECT_TRUE(a->m_Dirty);
  EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, first.c_str()); }), 1);
  std::string upper = "1A2B3C4D-0000-4000-8000-00000000000B.In0";
  // The id part is compared in canonical form, so the upper-case spelling is the same destination
  // and takes no second slot.
  EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, upper.c_str()); }), 1);
  // Together with In0 this fills the sixteen slots with In0 to In15, so In16 is the seventeenth
  // and is turned away.
  for (int i = 1; i < 16; ++i) {
    std::string d = std::string(kDevB) + ".In" + std::to_string(i);
    EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, d.c_str()); }), 0) << i;
  }
  EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, (std::string(kDevB) + ".In16").c_str()); }), -1);
  EXPECT_EQ(VirtualPoint_Connect(p, "no destination"), -3);
  EXPECT_NE(m_Log.find("VirtualPoint_Connect: " + std::string(kDevA) + ".Out > " + kDevB + ".In16"), std::string::npos);
  // A freed slot is reused; the connected flag follows the last slot.
  EXPECT_EQ(VirtualPoint_Disconnect(p, first.c_str()), 0);
  EXPECT_EQ(VirtualPoint_Disconnect(p, first.c_str()), 1);
  EXPECT_EQ(Quiet([&] { return VirtualPoint_Connect(p, (std::string(kDevB) + ".In16").c_str()); }), 0);
  // In0 is gone already and In16 took its slot, so these sixteen calls empty the point. The
  // connected flag may drop no earlier than that.
  for (int i = 1; i <= 16; ++i) VirtualPoint_Disconnect(p, (std::string(kDevB) + ".In" + std::to_string(i)).c_str());
  EXPECT_FALSE(p->m_Connected);
}

TEST_F(Virtual, PushDeliversEvery500MsAndPullFetchesEverySecond) {
  // Device a pushes from "Out" to three destinations: "In" takes the value, "Text" has another
  // type and "Missing" does not exist. Device b also pulls from "Out" through "Fetch". This covers
  // both directions and both kinds of failure with a single source value.
  VirtualDevice* a = Device(kDevA, "Source");
  VirtualDevice* b = Device(kDevB, "Sink");
  VirtualPoint* out = Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE, "DOUBLE(1)");
  VirtualPoint* in = Point(b, "In", VirtualPoint_Pull, ComValue_Type_DOUBLE);
  VirtualPoint* fetch = Point(b, "Fetch", VirtualPoint_Pull, ComValue_Type_DOUBLE);
  VirtualPoint* wrong = Point(b, "Text", VirtualPoint_Pull, ComValue_Type_STRING);
  ASSERT_EQ(Quiet([&] { return VirtualPoint_Connect(out, (std::string(kDevB) + ".In").c_str()); }), 0);
  ASSERT_EQ(Quiet([&] { return VirtualPoint_Connect(out, (std::string(kDevB) + ".Text").c_str()); }), 0);
  ASSERT_EQ(Quiet([&] { return VirtualPoint_Connect(out, (std::string(kDevB) + ".Missing").c_str()); }), 0);
  ASSERT_EQ(Quiet([&] { return VirtualPoint_Connect(fetch, (std::string(kDevA) + ".Out").c_str()); }), 0);

  EXPECT_TRUE(out->m_Changed);  // a new connection is sent the current value
  // The first pass sets the starting point of the periods and transfers nothing. From 10000 a push
  // is due at 10500, so 10499 is one millisecond too early, and a pull is due at 11000.
  Pass(10000);  // transfer times start
  Pass(10499);
  EXPECT_EQ(in->m_ReceivedValue.m_Value.d, 0.0);
  Pass(10500);
  EXPECT_EQ(in->m_ReceivedValue.m_Value.d, 1.0);
  // The mark is cleared although two of the three destinations failed, so a destination that
  // cannot take the value is not retried until the next change.
  EXPECT_FALSE(out->m_Changed);
  EXPECT_NE(m_Log.find("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: -1"),
            std::string::npos);
  EXPECT_NE(m_Log.find("VirtualManager_TransmitPoint: VirtualDevice_GetPoint failed"), std::string::npos);
  EXPECT_EQ(wrong->m_ReceivedValue.m_Type, ComValue_Type_STRING);
  // At 10500 the push has happened, but the pull period of a second has not run out yet, so
  // "Fetch" still holds its default.
  EXPECT_EQ(fetch->m_ReceivedValue.m_Value.d, 0.0);
  Pass(11000);
  EXPECT_EQ(fetch->m_ReceivedValue.m_Value.d, 1.0);

  // The value moves again only when the owner marks it changed.
  ComValue v{};
  ComValue_SetDouble(&v, 2.0);
  // SetValue returns 0 for a new value and 1 for an equal one. It does not mark the point as
  // changed, so the push at 12000 still leaves 1.0 at "In".
  EXPECT_EQ(VirtualPoint_SetValue(out, &v), 0);
  EXPECT_EQ(VirtualPoint_SetValue(out, &v), 1);
  Pass(12000);
  EXPECT_EQ(in->m_ReceivedValue.m_Value.d, 1.0);
  EXPECT_EQ(fetch->m_ReceivedValue.m_Value.d, 2.0);  // a pull fetches whatever is there
  // The pass at 12000 had nothing to push, and a second pass at the same time still delivers. A
  // pass without a change therefore does not use up the 500 ms period.
  out->m_Changed = 1;
  Pass(12000);
  EXPECT_EQ(in->m_ReceivedValue.m_Value.d, 2.0);
}

// A pull point that has connections of its own gets its value from them. A push from elsewhere is
// refused, so that two sources do not take turns overwriting one point.
TEST_F(Virtual, PushIntoAPullPointWithItsOwnConnectionsIsRefusedEveryTime) {
  VirtualDevice* a = Device(kDevA, "Source");
  VirtualDevice* b = Device(kDevB, "Sink");
  VirtualPoint* out = Point(a, "Out", VirtualPoint_Push, ComValue_Type_BOOL);
  VirtualPoint* in = Point(b, "In", VirtualPoint_Pull, ComValue_Type_BOOL);
  Quiet([&] { return VirtualPoint_Connect(out, (std::string(kDevB) + ".In").c_str()); });
  // The connection alone is enough to cause the refusal; device a has no point named "Other".
  Quiet([&] { return VirtualPoint_Connect(in, (std::string(kDevA) + ".Other").c_str()); });
  ComValue t{};
  ComValue_SetBool(&t, 1);
  VirtualPoint_SetValue(out, &t);
  Pass(0);
  for (uint64_t now = 500; now <= 1500; now += 500) {
    // The mark is set again before each pass, so that the point has something to push every 500 ms
    // and meets the refusal again.
    out->m_Changed = 1;
    Pass(now);
    EXPECT_NE(m_Log.find("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: 2"),
              std::string::npos)
        << now;
  }
  EXPECT_EQ(in->m_ReceivedValue.m_Value.boolean, 0);
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &t), VirtualPoint_Received_Refused);
  // Once the pull point has lost its own connection, the same value is taken. Offered a second
  // time it is reported as equal, so nothing counts as new.
  VirtualPoint_Disconnect(in, (std::string(kDevA) + ".Other").c_str());
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &t), VirtualPoint_Received_Taken);
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &t), VirtualPoint_Received_Equal);
}

// A restore is a value with an absolute time on the clock given to Pass. It is applied in the
// first pass at or after that time. The stored value then becomes NONE, which marks that no
// restore is waiting.
TEST_F(Virtual, TimedRestorePutsTheValueBackOnceAndMarksItChanged) {
  VirtualDevice* a = Device(kDevA, "Plug");
  VirtualPoint* p = Point(a, "Relay", VirtualPoint_Push, ComValue_Type_BOOL, "BOOL(true)");
  ComValue_SetBool(&p->m_RestoreValue, 0);
  p->m_RestoreTime = 5000;
  Pass(4999);
  EXPECT_EQ(p->m_Value.m_Value.boolean, 1);
  Pass(5000);
  EXPECT_EQ(p->m_Value.m_Value.boolean, 0);
  EXPECT_TRUE(p->m_Changed);
  EXPECT_EQ(p->m_RestoreValue.m_Type, ComValue_Type_NONE);
  EXPECT_NE(m_Log.find("Restoring value Relay to BOOL(False)"), std::string::npos);
  EXPECT_NE(m_Log.find("VirtualPoint_SetValue: 0"), std::string::npos);
  // A restore of another type never applies and is dropped.
  ComValue_SetDouble(&p->m_RestoreValue, 1.0);
  p->m_RestoreTime = 0;
  Pass(6000);
  EXPECT_EQ(p->m_RestoreValue.m_Type, ComValue_Type_NONE);
  EXPECT_EQ(p->m_Value.m_Type, ComValue_Type_BOOL);
}

TEST_F(Virtual, ConnectByJsonIsSavedByTheTaskAndComesBackWithTheDevice) {
  VirtualDevice* a = Device(kDevA, "Source");
  Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  std::string src = std::string(kDevA) + ".Out", dst = std::string(kDevB) + ".In";
  std::string req = "{\"src\":\"" + src + "\",\"dst\":\"" + dst + "\"}";
  std::string result;
  EXPECT_EQ(Call("connect", req, &result), 0);
  EXPECT_EQ(result, "{}");
  EXPECT_NE(m_Log.find("VirtualDevice_ConnectPoint: " + src + " > " + dst), std::string::npos);
  EXPECT_EQ(Call("connect", req), 1);
  EXPECT_TRUE(a->m_Dirty);
  // The method itself just marks the device as changed. The file is written by the task in its
  // next pass, which clears the mark.
  Pass(1);
  EXPECT_FALSE(a->m_Dirty);
  EXPECT_NE(FileOf(kDevA).find("\"Out>" + dst + "\""), std::string::npos);

  // The device goes (its application is unloaded) and comes back: so does the connection.
  VirtualManager_DestroyDevice(&m_M, a);
  a = Device(kDevA, "Source");
  VirtualPoint* p = Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  EXPECT_EQ(std::string(p->m_Connections[0]), dst);

  EXPECT_EQ(Call("disconnect", req), 0);
  EXPECT_NE(m_Log.find("VirtualDevice_DisconnectPoint: " + src + " > " + dst), std::string::npos);
  EXPECT_EQ(Call("disconnect", req), 1);
  Pass(2);
  EXPECT_EQ(FileOf(kDevA).find("Out>"), std::string::npos);

  std::string list;
  // The empty request text becomes a null pointer here, so "list" has to work without a request.
  EXPECT_EQ(Call("list", "", &list), 0);
  // The value of a DOUBLE point made without one is DOUBLE(0.0000), and the connection list is
  // empty because of the disconnect above. The text is compared exactly, including the order of
  // the keys.
  EXPECT_EQ(list, "[{\"id\":\"" + std::string(kDevA) +
                      "\",\"type\":\"device\",\"model\":\"\",\"name\":\"Source\",\"points\":[{\"name\":\"Out\","
                      "\"direction\":1,\"type\":11,\"value\":\"DOUBLE(0.0000)\",\"connections\":[]}]}]");
  EXPECT_NE(m_Log.find("VirtualManager_JSON_Received: list > devices = 1"), std::string::npos);
}

// Requests built to break the connect methods; each gets a code, none changes a point.
TEST_F(Virtual, HostileConnectRequestsAreRefused) {
  VirtualDevice* a = Device(kDevA, "Source");
  VirtualPoint* p = Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  // The cases differ in how far a request gets: first the ids, then the dot after them, then the
  // length of the name, then the device and the point. An id has 36 characters, so A cut to 35
  // fails as a bad id, while A with "/" after it fails as having no name.
  std::string A = kDevA, B = kDevB;
  std::string longName(VirtualPoint_MaxNameLength + 1, 'x');
  struct Case {
    std::string request;
    int rc;
  } cases[] = {
      {"", VirtualManager_Connect_BadUuid},
      {"[]", VirtualManager_Connect_BadUuid},
      {"{}", VirtualManager_Connect_BadUuid},
      {"{\"src\":7,\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_BadUuid},
      {"{\"src\":\"" + A + ".Out\"}", VirtualManager_Connect_BadUuid},
      {"{\"src\":\"../../etc/passwd\",\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_BadUuid},
      {"{\"src\":\"" + A.substr(0, 35) + "\",\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_BadUuid},
      {"{\"src\":\"" + B + ".Out\",\"dst\":\"" + A + ".In\"}", 0},  // no such source device
      {"{\"src\":\"" + A + "\",\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_NoName},
      {"{\"src\":\"" + A + "/Out\",\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_NoName},
      {"{\"src\":\"" + A + ".\",\"dst\":\"" + B + ".In\"}", VirtualManager_Connect_NameTooShort},
      {"{\"src\":\"" + A + ".Out\",\"dst\":\"" + B + "\"}", VirtualManager_Connect_NoName},
      {"{\"src\":\"" + A + ".Out\",\"dst\":\"" + B + ".\"}", VirtualManager_Connect_NameTooShort},
      {"{\"src\":\"" + A + ".Out\",\"dst\":\"" + B + "." + longName + "\"}", VirtualManager_Connect_NameTooLong},
      {"{\"src\":\"" + A + ".Nope\",\"dst\":\"" + B + ".In\"}", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call("connect", c.request), c.rc) << c.request;
    // The code is expected to be the same for both methods, since they take the request apart in
    // the same way. That includes 0 for a source device which is not here, as B is not created in
    // this test.
    EXPECT_EQ(Call("disconnect", c.request), c.rc == 0 ? 0 : c.rc) << c.request;
  }
  EXPECT_FALSE(p->m_Connected);
  EXPECT_NE(m_Log.find("VirtualManager_JSON_Received: connect > result = -1"), std::string::npos);
}

// A model of our own that records what it was asked.
struct FakeModel {
  static int Create(void* ctx, json_t* data, VirtualDevice** device) {
    FakeModel* f = static_cast<FakeModel*>(ctx);
    f->m_Last = Text(data);
    *device = f->m_Device;
    return f->m_Rc;
  }
  // This operation has no return code. A null document stands for failure, and otherwise the
  // caller gets a new reference.
  static json_t* Get(void* ctx, const char* id) {
    FakeModel* f = static_cast<FakeModel*>(ctx);
    f->m_Last = id;
    return f->m_Rc < 0 ? nullptr : json_pack("{s:s}", "id", id);
  }
  static int Set(void* ctx, const char* id, json_t* data) {
    FakeModel* f = static_cast<FakeModel*>(ctx);
    f->m_Last = std::string(id) + " " + Text(data);
    return f->m_Rc;
  }
  static int Delete(void* ctx, const char* id) {
    FakeModel* f = static_cast<FakeModel*>(ctx);
    f->m_Last = id;
    return f->m_Rc;
  }
  int m_Rc = 0;
  // Borrowed from the manager. Create hands it out without making a device.
  VirtualDevice* m_Device = nullptr;
  std::string m_Last;
};

TEST_F(Virtual, ModelMethodsAnswerWithTheirCodes) {
  FakeModel full, bare;
  // "full" is registered with the four operations and "bare" with none, so the same methods can be
  // tried against a model that lacks them.
  VirtualModel_Ops ops{FakeModel::Create, FakeModel::Get, FakeModel::Set, FakeModel::Delete};
  ASSERT_EQ(VirtualManager_AddModel(&m_M, &full, "device", "SHPLG-S", "Plug", &ops), 0);
  EXPECT_EQ(VirtualManager_AddModel(&m_M, &full, "device", "SHPLG-S", "Plug", &ops), 1);
  ASSERT_EQ(VirtualManager_AddModel(&m_M, &bare, "process", "Bare", "Nothing", nullptr), 0);
  EXPECT_EQ(VirtualManager_AddModel(&m_M, &bare, "", "X", "", nullptr), -1);
  // Without a type the lookup goes by model name alone. The requests below that leave out "type"
  // depend on this.
  EXPECT_EQ(VirtualManager_GetModel(&m_M, nullptr, "SHPLG-S")->m_Context, &full);
  full.m_Device = Device(kDevA, "Plug 1");
  std::string U = "1A2B3C4D-0000-4000-8000-00000000000A";

  // The codes follow the order of the checks: -1 for no model name, -2 for an unknown model, -3
  // for a missing operation and -4 for a bad id, or for bad data in "create". Failures before the
  // operation is called have the same code in both rounds. A failing operation gives -5, but -6 in
  // "set", where -5 already means missing data.
  struct Case {
    const char* method;
    std::string request;
    int rc;
    int failRc;  // with the model's operation failing
  } cases[] = {
      {"create", R"({"data":{}})", -1, -1},
      {"create", R"({"model":"Nope","data":{}})", -2, -2},
      {"create", R"({"type":"process","model":"Bare","data":{}})", -3, -3},
      {"create", R"({"model":"SHPLG-S"})", -4, -4},
      {"create", R"({"model":"SHPLG-S","data":[1]})", -4, -4},
      {"create", R"({"model":"SHPLG-S","data":{"ip":"127.0.0.1"}})", 0, -5},
      {"get", R"({"model":"SHPLG-S"})", -4, -4},
      {"get", R"({"model":"SHPLG-S","id":5})", -4, -4},
      {"get", R"({"type":"process","model":"Bare","id":"x"})", -3, -3},
      {"get", "{\"model\":\"SHPLG-S\",\"id\":\"" + U + "\"}", 0, -5},
      {"set", "{\"model\":\"SHPLG-S\",\"id\":\"" + U + "\"}", -5, -5},
      {"set", R"({"model":"SHPLG-S","data":{}})", -4, -4},
      {"set", "{\"model\":\"SHPLG-S\",\"id\":\"" + U + "\",\"data\":{\"on\":true}}", 0, -6},
      {"delete", R"({"model":"SHPLG-S"})", -4, -4},
      {"delete", R"({"type":"process","model":"Bare","id":"x"})", -3, -3},
      {"delete", "{\"model\":\"SHPLG-S\",\"id\":\"" + U + "\"}", 0, -5},
  };
  for (int failing = 0; failing < 2; ++failing) {
    // The value -7 appears nowhere in the table, so the test would notice if the model's own code
    // were passed through instead of the manager's.
    full.m_Rc = failing ? -7 : 0;
    for (const Case& c : cases) {
      std::string result;
      EXPECT_EQ(Call(c.method, c.request, &result), failing ? c.failRc : c.rc) << c.method << " " << c.request;
      // A failed request must also leave a result document, so that a caller has something to send
      // back.
      EXPECT_FALSE(result.empty());
    }
  }
  // Ids that are UUIDs reach the model in canonical text.
  full.m_Rc = 0;
  Call("delete", "{\"model\":\"SHPLG-S\",\"id\":\"" + U + "\"}");
  EXPECT_EQ(full.m_Last, kDevA);
  std::string result;
  Call("create", R"({"model":"SHPLG-S","data":{"ip":"127.0.0.1"}})", &result);
  EXPECT_NE(result.find("\"name\":\"Plug 1\""), std::string::npos);
  EXPECT_NE(m_Log.find("Virtual process/Bare create function not implemented!"), std::string::npos);
  // Models are removed by their context, so the ones of "full" go and "bare" stays.
  VirtualManager_RemoveModels(&m_M, &full);
  EXPECT_EQ(VirtualManager_GetModel(&m_M, "device", "SHPLG-S"), nullptr);
  EXPECT_NE(VirtualManager_GetModel(&m_M, "process", "Bare"), nullptr);
}

// Hostile bodies for every method: any JSON kind where an object or a text is expected,
// deep nesting, huge texts, NUL-free junk. The manager answers each with a code and a
// result and keeps working.
TEST_F(Virtual, HostileRequestsToEveryMethod) {
  FakeModel model;
  VirtualModel_Ops ops{FakeModel::Create, FakeModel::Get, FakeModel::Set, FakeModel::Delete};
  VirtualManager_AddModel(&m_M, &model, "device", "M", "M", &ops);
  VirtualDevice* a = Device(kDevA, "Source");
  Point(a, "Out", VirtualPoint_Push, ComValue_Type_DOUBLE);
  std::string big(200000, 'a');
  // Nesting of 500 levels is still accepted by the JSON parser, so the document reaches the
  // manager instead of failing in the test.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  std::vector<std::string> values = {"null", "true", "0", "-1", "1e308", "\"\"", "\"" + big + "\"", "[]", "{}", deep,
                                     "\"" + std::string(kDevA) + ".Out\"", "\"" + std::string(kDevA) + "\""};
  std::vector<std::string> keys = {"src", "dst", "type", "model", "id", "data"};
  const char* methods[] = {"list", "connect", "disconnect", "create", "get", "set", "delete", "", "LIST"};
  int calls = 0;
  for (const char* method : methods) {
    for (const std::string& v : values) {
      // First the value stands in for the whole request, then in the loop below it takes the place
      // of one key after another in an otherwise usable request.
      json_t* whole = json_loads(v.c_str(), JSON_DECODE_ANY, nullptr);
      json_t* out = nullptr;
      Quiet([&] { return VirtualManager_HandleJSON(&m_M, method, whole, &out); });
      json_decref(out);
      json_decref(whole);
      for (const std::string& k : keys) {
        // When the key is "model" or "src", the name appears twice in the text. The parser keeps
        // the later one, so the tried value replaces the good one in front of it.
        std::string req = "{\"model\":\"M\",\"src\":\"" + std::string(kDevA) + ".Out\",\"" + k + "\":" + v + "}";
        json_t* r = json_loads(req.c_str(), JSON_DECODE_ANY, nullptr);
        ASSERT_NE(r, nullptr) << req.substr(0, 80);
        int rc = Quiet([&] { return VirtualManager_HandleJSON(&m_M, method, r, &out); });
        // The bounds are the lowest and highest codes of the methods: -6 for a failing "set" and 1
        // for a connection that exists already.
        EXPECT_GE(rc, -6) << method << " " << req.substr(0, 80);
        EXPECT_LE(rc, 1) << method << " " << req.substr(0, 80);
        json_decref(out);
        out = nullptr;
        json_decref(r);
        ++calls;
      }
    }
  }
  // Nine methods, twelve values and six keys make 648 calls. A changed list has to change this
  // number too, which shows that no combination was skipped.
  EXPECT_EQ(calls, 9 * 12 * 6);
  // Nothing hostile took a slot of the point except what names a real destination.
  VirtualPoint* p = VirtualDevice_GetPoint(&a->m_Points, "Out");
  for (const char* c : p->m_Connections) {
    if (c[0]) {
      EXPECT_EQ(std::string(c).substr(0, 36), kDevA);
    }
  }
  // The fake model reports success for "create" but has no device to give, so the device made at
  // the start of the test must still be alone.
  EXPECT_EQ(m_M.m_Devices.m_Count, 1);
  EXPECT_EQ(VirtualManager_HandleJSON(&m_M, nullptr, nullptr, nullptr), 0);
}

// The logic service registers its model and gets a device per application through the
// engine's binding; the central service creates, reads and deletes applications with it.
class VirtualLogics : public Virtual {
 protected:
  // The order matters. The manager has to be open before the global pointer refers to it, and the
  // binding has to be in place before the service starts, because the service registers its model
  // through it.
  void SetUp() override {
    Virtual::SetUp();
    LogicsBlocks_Register();
    g_VirtualManager = &m_M;
    VirtualManager_BindLogics();
    ASSERT_EQ(Quiet([&] { return Logics_InitializeAt("Logics", &m_Logics); }), 0);
  }
  // Takes things down in the opposite order. The service goes first, while the manager and the
  // binding still exist, because its stop removes its model from the manager. The globals are
  // cleared after that, so that a later test does not find a pointer to a manager that is gone.
  void TearDown() override {
    Quiet([&] {
      Logics_Dispose(m_Logics);
      return 0;
    });
    g_LogicsBinding = LogicsBinding{};
    g_VirtualManager = nullptr;
    Virtual::TearDown();
  }
  Logics* m_Logics = nullptr;
};

constexpr const char kApp[] = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

// A small application with a single block. Its uuid is kApp and the block's uuid differs from it
// in the last digit, so a mix-up of the two would show. The uuid of the file becomes the id of the
// device.
std::string AppDoc() {
  return std::string("{\"version\":4,\"hash\":{\"t\":0,\"h\":\"\",\"s\":true},\"file\":{\"uuid\":\"") + kApp +
         "\",\"version\":0,\"name\":\"App\",\"description\":\"d\",\"block\":[{\"id\":1,\"type\":708,\"uuid\":"
         "\"7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5f\",\"constant\":{\"Value\":\"1\"}}]}}";
}

TEST_F(VirtualLogics, ApplicationsAreDevicesOfTheLogicsModel) {
  VirtualModel* model = VirtualManager_GetModel(&m_M, "process", "Logics");
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model->m_Name, "Logic");
  std::string result;
  ASSERT_EQ(Call("create", "{\"type\":\"process\",\"model\":\"Logics\",\"data\":" + AppDoc() + "}", &result), 0);
  EXPECT_NE(result.find(std::string("\"id\":\"") + kApp + "\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"model\":\"Logics\""), std::string::npos) << result;
  EXPECT_TRUE(KivoCoreTest_Exists(std::string("Logics/apps/") + kApp + ".wlogic"));
  EXPECT_TRUE(KivoCoreTest_Exists(std::string("virtual/") + kApp + ".json"));
  // Creating it again makes nothing new.
  ASSERT_EQ(Call("create", "{\"type\":\"process\",\"model\":\"Logics\",\"data\":" + AppDoc() + "}", &result), 0);
  EXPECT_EQ(result, "{}");
  EXPECT_EQ(m_M.m_Devices.m_Count, 1);

  std::string upper = kApp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(Call("get", "{\"type\":\"process\",\"model\":\"Logics\",\"id\":\"" + upper + "\"}", &result), 0);
  EXPECT_NE(result.find("\"name\":\"App\""), std::string::npos);
  // The id is no UUID, so it must not become part of a file name. The service finds nothing for it
  // and the manager answers with the code for a failed "get".
  EXPECT_EQ(Call("get", R"({"type":"process","model":"Logics","id":"../x"})"), -5);
  // As with the bare model above, -3 means that the model has no such operation.
  EXPECT_EQ(Call("set", "{\"type\":\"process\",\"model\":\"Logics\",\"id\":\"" + std::string(kApp) + "\",\"data\":{}}"),
            -3);

  ASSERT_EQ(Call("delete", "{\"type\":\"process\",\"model\":\"Logics\",\"id\":\"" + std::string(kApp) + "\"}"), 0);
  EXPECT_EQ(m_M.m_Devices.m_Count, 0);
  EXPECT_EQ(m_Logics->m_Apps.m_Count, 0);
  // Deleting an application that is gone already counts as success, so a repeated request does no
  // harm.
  EXPECT_EQ(Call("delete", "{\"type\":\"process\",\"model\":\"Logics\",\"id\":\"" + std::string(kApp) + "\"}"), 0);

  // The service's stop takes its model away again.
  Quiet([&] {
    Logics_Dispose(m_Logics);
    return 0;
  });
  // Cleared so that TearDown does not dispose of the same service a second time.
  m_Logics = nullptr;
  EXPECT_EQ(VirtualManager_GetModel(&m_M, "process", "Logics"), nullptr);
}

}  // namespace
