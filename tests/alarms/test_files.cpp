// Alarm files: the exact layout written, what reading takes and what it refuses (with its
// code), hostile contents (quotes, backslashes, control bytes, huge and broken texts,
// wrong types), the marker file and the loading of a folder.

#include <filesystem>

#include "foundation/jsontext.hpp"
#include "alarms_fixture.hpp"

using namespace alarms_test;

namespace {

// Base text for most cases here: CRLF line ends, one tab before a member, no line end after the
// closing brace. Replace looks for exact pieces of it such as "\"delay\":10", so a change to a
// member's spelling or value must be followed in the cases that search for it.
const std::string kPlain =
    "{\r\n\t\"version\":1,\r\n\t\"priority\":3,\r\n\t\"path\":\"Ventilation\",\r\n\t\"title\":\"Brandlarm\",\r\n"
    "\t\"description\":\"Rum 12\",\r\n\t\"delay\":10,\r\n\t\"active\":true,\r\n\t\"state\":true,\r\n"
    "\t\"signed\":false,\r\n\t\"blocked\":false,\r\n\t\"counter\":2\r\n}";

// The registry is started before the test body runs, so reading has a registry to work with. The
// records come from wAlarm_Initialize and are not registered here, so the tests dispose of them
// themselves.
class Files : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // registry that did not start.
    ASSERT_EQ(StartRegistry(), 0);
  }
  // A fresh record for kAlarmUuid read from `text` through the file.
  int ReadAs(const std::string& text, wAlarm** out, uint8_t internal = 0) {
    // The file name is the UUID and `internal` picks the folder, the same two values
    // wAlarm_Initialize gets below. Writing first replaces whatever an earlier case left under
    // that name.
    WriteFile(std::string("alarms/") + (internal ? "internal/" : "") + kAlarmUuid + ".json", text);
    return wAlarm_Initialize(m_Registry, kAlarmUuid, internal, out);
  }
};

TEST_F(Files, WritesTheLayoutByteForByteAndReadsItBack) {
  wAlarm* a = nullptr;
  ASSERT_EQ(ReadAs(kPlain, &a), wAlarm_Read_Complete);
  EXPECT_EQ(a->m_FilePath, std::string("alarms/") + kAlarmUuid + ".json");
  EXPECT_EQ(a->m_Priority, 3);
  EXPECT_EQ(a->m_Path, "Ventilation");
  EXPECT_EQ(a->m_Title, "Brandlarm");
  EXPECT_EQ(a->m_Description, "Rum 12");
  EXPECT_EQ(a->m_Delay, 10u);
  EXPECT_EQ(a->m_Active, 1);
  EXPECT_EQ(a->m_State, 1);
  EXPECT_EQ(a->m_Counter, 2u);
  std::string text;
  // Writing goes to a string, not to the file, so this compares the writer's own output with
  // kPlain: member order, tabs, CRLF and number format all count.
  wAlarm_Write(a, &text);
  EXPECT_EQ(text, kPlain);
  wAlarm_Dispose(a);
  // A block's alarm lives in "internal".
  ASSERT_EQ(ReadAs(kPlain, &a, 1), wAlarm_Read_Complete);
  EXPECT_EQ(a->m_FilePath, std::string("alarms/internal/") + kAlarmUuid + ".json");
  wAlarm_Dispose(a);
}

// m_Text is used twice: it is what gets written, and later what the untouched or set-aside file
// must still contain.
struct ReadCase {
  const char* m_What;
  std::string m_Text;
  int m_Result;
};

// Only the first occurrence is replaced. A missing `from` is reported as a failure, since
// otherwise the case would quietly run on the unchanged text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(Files, ReadCodesForEveryKindOfFile) {
  // Most cases change one member of kPlain. 4294967296 is 2^32, one more than 32 bits hold. The
  // torn write keeps 60 bytes and so ends right after the opening quote of the "title" key. The
  // binary case passes its length of 4, because its first byte is NUL and a plain C string would
  // end there.
  const ReadCase cases[] = {
      {"complete", kPlain, wAlarm_Read_Complete},
      {"version 2", Replace(kPlain, "\"version\":1", "\"version\":2"), wAlarm_Read_WrongVersion},
      {"version as text", Replace(kPlain, "\"version\":1", "\"version\":\"1\""), wAlarm_Read_WrongVersion},
      {"no version", Replace(kPlain, "\"version\":1,", ""), wAlarm_Read_Incomplete},
      {"priority 255", Replace(kPlain, "\"priority\":3", "\"priority\":255"), wAlarm_Read_Incomplete},
      {"priority negative", Replace(kPlain, "\"priority\":3", "\"priority\":-1"), wAlarm_Read_Incomplete},
      {"title a number", Replace(kPlain, "\"title\":\"Brandlarm\"", "\"title\":5"), wAlarm_Read_Incomplete},
      {"path an object", Replace(kPlain, "\"path\":\"Ventilation\"", "\"path\":{}"), wAlarm_Read_Incomplete},
      {"delay negative", Replace(kPlain, "\"delay\":10", "\"delay\":-4"), wAlarm_Read_Incomplete},
      {"delay a real", Replace(kPlain, "\"delay\":10", "\"delay\":1.5"), wAlarm_Read_Incomplete},
      {"delay beyond 32 bits", Replace(kPlain, "\"delay\":10", "\"delay\":4294967296"), wAlarm_Read_Incomplete},
      {"active a string", Replace(kPlain, "\"active\":true", "\"active\":\"true\""), wAlarm_Read_Incomplete},
      {"counter text", Replace(kPlain, "\"counter\":2", "\"counter\":\"2\""), wAlarm_Read_Incomplete},
      // A delay that was pending when the file was written is not resumed.
      {"delayed", Replace(kPlain, "\"active\":true", "\"active\":false"), wAlarm_Read_Incomplete},
      {"empty object", "{}", wAlarm_Read_Incomplete},
      {"an array", "[1,2]", wAlarm_Read_NotJSON},
      {"torn write", kPlain.substr(0, 60), wAlarm_Read_NotJSON},
      {"empty file", "", wAlarm_Read_NotJSON},
      {"binary", std::string("\x00\xff\x7b\x22", 4), wAlarm_Read_NotJSON},
  };
  for (const ReadCase& c : cases) {
    // Null at the start of each round, so the check for a wrong version cannot see the pointer of
    // the case before.
    wAlarm* a = nullptr;
    EXPECT_EQ(ReadAs(c.m_Text, &a), c.m_Result) << c.m_What;
    // A wrong version gives no record at all and leaves the file alone; the other results here do
    // give a record, even when the text was not JSON.
    if (c.m_Result == wAlarm_Read_WrongVersion) {
      EXPECT_EQ(a, nullptr) << c.m_What;
      EXPECT_EQ(ReadFile(std::string("alarms/") + kAlarmUuid + ".json"), c.m_Text) << "left as it is: " << c.m_What;
    } else {
      ASSERT_NE(a, nullptr) << c.m_What;
      // Nothing read here may claim a condition without being active, since that would look like a
      // running delay with no deadline. The case "active a string" shows why: "state" is still
      // true in the text, while "active" is unusable.
      EXPECT_EQ(a->m_State && !a->m_Active, false) << c.m_What;
    }
    if (c.m_Result == wAlarm_Read_NotJSON) {
      // The cases share one UUID and so one ".bad" name. Comparing with this case's text also
      // shows that an older ".bad" is replaced.
      EXPECT_EQ(ReadFile(std::string("alarms/") + kAlarmUuid + ".json.bad"), c.m_Text) << "set aside: " << c.m_What;
      EXPECT_EQ(a->m_Title, "") << c.m_What;
    }
    // After a wrong version the pointer handed over here is null.
    wAlarm_Dispose(a);
  }
  // No file at all: a new alarm.
  std::filesystem::remove(std::string("alarms/") + kAlarmUuid + ".json");
  wAlarm* a = nullptr;
  EXPECT_EQ(wAlarm_Initialize(m_Registry, kAlarmUuid, 0, &a), wAlarm_Read_Absent);
  wAlarm_Dispose(a);
}

TEST_F(Files, HostileTextsRoundTripThroughTheFile) {
  const std::string texts[] = {
      "quote \" and backslash \\ and slash /",
      std::string("control \x01\x02\x1f bytes, tab\t, CR\r LF\n, bell\a, DEL\x7f"),
      "\\u0041 is not an escape here",
      "åäö ÅÄÖ € 😀",
      "\"}, \"active\":true, \"x\":{\"",
  };
  for (const std::string& t : texts) {
    wAlarm* a = nullptr;
    // From the second round on this finds the file the round before saved, so the code depends on
    // the round and only a negative one stops the test.
    ASSERT_GE(wAlarm_Initialize(m_Registry, kAlarmUuid, 0, &a), 0);
    a->m_Title = t;
    // Doubled so that it differs from the title; a mix-up of the two members would show when they
    // are read back.
    a->m_Description = t + t;
    a->m_Path = t;
    ASSERT_EQ(wAlarm_Save(a), 0);
    // Jansson parses the file on its own here, before the alarm code reads it again, so a writer
    // and a reader that share the same mistake cannot hide it. The caller owns the returned
    // document and releases it.
    json_t* doc = File(a);
    ASSERT_TRUE(doc) << "written text does not parse for " << t;
    EXPECT_EQ(Str(json_object_get(doc, "title")), t);
    // The last text would close its string and add "active":true if its quotes were written
    // unescaped.
    EXPECT_FALSE(json_is_true(json_object_get(doc, "active"))) << "a title must not inject members";
    json_decref(doc);
    // A second record built from the file alone, while the first still exists. Both belong to the
    // test, which disposes of both.
    wAlarm* b = nullptr;
    EXPECT_EQ(wAlarm_Initialize(m_Registry, kAlarmUuid, 0, &b), wAlarm_Read_Complete) << t;
    ASSERT_TRUE(b);
    EXPECT_EQ(b->m_Title, t);
    EXPECT_EQ(b->m_Description, t + t);
    EXPECT_EQ(b->m_Path, t);
    wAlarm_Dispose(a);
    wAlarm_Dispose(b);
  }
}

TEST_F(Files, OverlongAndBrokenTextsAreCutAndTheOriginalKept) {
  const std::string big(100 * 1024, 'x');
  const std::string text = Replace(kPlain, "\"title\":\"Brandlarm\"", "\"title\":\"" + big + "\"");
  wAlarm* a = nullptr;
  ASSERT_EQ(ReadAs(text, &a), wAlarm_Read_Incomplete);
  // The title is plain ASCII, so the cut falls at exactly wAlarm_TextMax bytes. The UTF-8 case
  // further down may end up shorter.
  EXPECT_EQ(a->m_Title, big.substr(0, wAlarm_TextMax));
  EXPECT_EQ(a->m_Description, "Rum 12") << "the other members are kept";
  EXPECT_EQ(a->m_Counter, 2u);
  const std::string path = std::string("alarms/") + kAlarmUuid + ".json";
  EXPECT_EQ(ReadFile(path + ".bad"), text) << "the original is set aside";
  wAlarm* b = nullptr;
  // Nothing was saved by the test in between, so a complete result means the first read itself
  // wrote the cut text back. It also shows that a title of exactly wAlarm_TextMax bytes is
  // accepted.
  EXPECT_EQ(wAlarm_Initialize(m_Registry, kAlarmUuid, 0, &b), wAlarm_Read_Complete) << "the cut file is complete";
  EXPECT_EQ(b->m_Title.size(), wAlarm_TextMax);
  wAlarm_Dispose(a);
  wAlarm_Dispose(b);
  // A cut never splits a character; invalid UTF-8 and NUL escapes are repaired.
  const std::string euro = "€";  // three bytes
  // Grows three bytes at a time until it is at least two bytes over the limit, so it is too long
  // whatever the limit leaves when divided by three.
  std::string wide;
  while (wide.size() < wAlarm_TextMax + 2) wide += euro;
  ASSERT_EQ(ReadAs(Replace(kPlain, "Brandlarm", wide), &a), wAlarm_Read_Incomplete);
  // A remainder of 0 means that only whole three-byte characters are left; the repair call below
  // must then find nothing to change.
  EXPECT_EQ(a->m_Title.size() % 3, 0u);
  EXPECT_EQ(JsonText_RepairUtf8(&a->m_Title), 0u);
  wAlarm_Dispose(a);
  ASSERT_EQ(ReadAs(Replace(kPlain, "Brandlarm", "Brand\xff\xc0larm\\u0000tail"), &a), wAlarm_Read_Incomplete);
  EXPECT_EQ(a->m_Title, "Brand??larm");
  // Reads the file, not the record: the repaired title must have been written back by the read.
  json_t* doc = File(a);
  ASSERT_TRUE(doc) << "the repaired text is valid JSON for every reader";
  EXPECT_EQ(Str(json_object_get(doc, "title")), "Brand??larm");
  json_decref(doc);
  wAlarm_Dispose(a);
}

TEST_F(Files, OversizedFileIsSetAsideNotRead) {
  // The description alone has wAlarm_FileMax characters, so the members around it push the file
  // over the limit. The text is valid JSON; only its size makes reading answer
  // wAlarm_Read_NotJSON.
  std::string text = Replace(kPlain, "\"Rum 12\"", "\"" + std::string(wAlarm_FileMax, 'y') + "\"");
  wAlarm* a = nullptr;
  EXPECT_EQ(ReadAs(text, &a), wAlarm_Read_NotJSON);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m_Description, "");
  // The size is enough to show that the whole original was set aside and not a shortened copy.
  EXPECT_EQ(std::filesystem::file_size(std::string("alarms/") + kAlarmUuid + ".json.bad"), text.size());
  wAlarm_Dispose(a);
}

TEST_F(Files, FailedSaveKeepsTheStateAndIsReported) {
  wAlarm* a = NewAlarm(0);
  // Without its folder the alarm's file cannot be written, so the next save fails.
  std::filesystem::remove_all("alarms/internal");
  wAlarm_SetState(a, 1, 5);
  EXPECT_EQ(a->m_Active, 1) << "the state is kept in memory";
  EXPECT_LT(a->m_LastSave, 0);
  // With delay 0 the call both stores the condition and raises the alarm, yet it counts as one
  // failed save.
  EXPECT_EQ(m_Registry->m_SaveFailures, 1u);
  std::filesystem::create_directories("alarms/internal");
  // With the folder back, the next change saves again and brings m_LastSave to 0. The condition is
  // still present, so signing leaves the alarm active.
  wAlarm_SetSigned(a, 1);
  EXPECT_EQ(a->m_LastSave, 0);
  json_t* doc = File(a);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(json_is_true(json_object_get(doc, "signed")));
  json_decref(doc);
}

// Does not start the registry in SetUp, because these tests must lay out the folder first and then
// look at what the start returns.
class Loading : public RegistryTest {};

TEST_F(Loading, MarkerFileDecidesTheStart) {
  // Absent: written.
  ASSERT_EQ(StartRegistry(), 0);
  EXPECT_EQ(ReadFile("alarms/data.json"), "{\r\n\t\"version\":1\r\n}");
  StopRegistry();
  // Not JSON: set aside and written again.
  WriteFile("alarms/data.json", "{\"vers");
  ASSERT_EQ(StartRegistry(), 0);
  EXPECT_EQ(ReadFile("alarms/data.json.bad"), "{\"vers");
  EXPECT_EQ(ReadFile("alarms/data.json"), "{\r\n\t\"version\":1\r\n}");
  StopRegistry();
  // Another version: the registry does not start and nothing is overwritten.
  WriteFile("alarms/data.json", "{\"version\":2}");
  // The marker is valid JSON here, so it is not set aside as the torn one was; the start fails
  // with -8 instead.
  EXPECT_EQ(StartRegistry(), -8);
  EXPECT_EQ(ReadFile("alarms/data.json"), "{\"version\":2}");
  StopRegistry();
  WriteFile("alarms/data.json", "{}");
  // A marker without a version counts as another version and stops the start. An alarm file
  // without one is merely incomplete.
  EXPECT_EQ(StartRegistry(), -8);
  StopRegistry();
}

TEST_F(Loading, FileAlarmsOfTheFolderAreRegistered) {
  std::filesystem::create_directories("alarms/internal");
  WriteFile("alarms/data.json", "{\"version\":1}");
  const std::string good = "7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f5";
  WriteFile("alarms/" + good + ".json", kPlain);
  // Still becomes a registered alarm: the text is set aside and the record starts out blank. The
  // file with version 9 below gives no record, so its UUID must not be listed.
  WriteFile("alarms/11111111-2222-4333-8444-555555555555.json", "not json");
  WriteFile("alarms/22222222-2222-4333-8444-555555555555.json", Replace(kPlain, "\"version\":1", "\"version\":9"));
  // It ends in 6 where `good` ends in 5, so accepting it would add a further UUID to the list and
  // not be hidden as a duplicate.
  WriteFile("alarms/7D3C1E0A-2B4F-4C6D-8E9F-A0B1C2D3E4F6.json", kPlain);  // not the canonical name
  WriteFile("alarms/notes.json", kPlain);
  WriteFile("alarms/" + good + ".txt", kPlain);
  WriteFile("alarms/internal/33333333-2222-4333-8444-555555555555.json", kPlain);  // only for blocks
  // A folder with a valid alarm file name must be passed over as well.
  std::filesystem::create_directories("alarms/44444444-2222-4333-8444-555555555555.json");
  ASSERT_EQ(StartRegistry(), 0);
  std::vector<std::string> ids;
  for (LinkedList_Node* n = m_Registry->m_Alarms.m_First; n; n = n->m_Next)
    ids.push_back(static_cast<wAlarm*>(n->m_Value)->m_UuidText);
  // Sorted, so the comparison does not depend on the order in which the folder was scanned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"11111111-2222-4333-8444-555555555555", good}));
  wAlarm* a = wAlarms_Find(m_Registry, good.c_str());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m_Internal, 0);
  EXPECT_EQ(a->m_Title, "Brandlarm");
  EXPECT_EQ(ReadFile("alarms/11111111-2222-4333-8444-555555555555.json.bad"), "not json");
  EXPECT_TRUE(Exists("alarms/22222222-2222-4333-8444-555555555555.json")) << "another version stays untouched";
  // Registration refuses a second record of a UUID already listed, and the bound.
  wAlarm* twin = nullptr;
  ASSERT_GE(wAlarm_Initialize(m_Registry, good.c_str(), 0, &twin), 0);
  // The twin is another record with a listed UUID, and the next line offers the listed record
  // itself; both give 1. A refused record stays with the caller, so the test disposes of `twin`
  // and `extra` but not of `a`.
  EXPECT_EQ(wAlarms_RegisterAlarm(m_Registry, twin), 1);
  EXPECT_EQ(wAlarms_RegisterAlarm(m_Registry, a), 1);
  wAlarm_Dispose(twin);
  // Two alarms are already listed, so a bound of 2 is full and the new UUID is refused with -1,
  // not with the 1 of a duplicate.
  m_Registry->m_MaxAlarms = 2;
  wAlarm* extra = nullptr;
  ASSERT_GE(wAlarm_Initialize(m_Registry, "55555555-2222-4333-8444-555555555555", 0, &extra), 0);
  EXPECT_EQ(wAlarms_RegisterAlarm(m_Registry, extra), -1);
  wAlarm_Dispose(extra);
}

TEST_F(Loading, RegistryStartsOnlyWithItsSessionAndFolders) {
  // A plain file takes the folder's name, so the folder cannot be made.
  WriteFile("alarms", "a file where the folder should be");
  EXPECT_EQ(StartRegistry(), -1);
  StopRegistry();
  // Must go before the second start, or that would fail on the folder again and not on the
  // session.
  std::filesystem::remove("alarms");
  // A copy of the normal host that lacks only the function opening the session, so -4 can be put
  // down to that.
  wAlarms_Host noCloud = kHost;
  noCloud.m_OpenSession = nullptr;
  wAlarms_Bind(&noCloud);
  EXPECT_EQ(StartRegistry(), -4);
  StopRegistry();
}

}  // namespace
