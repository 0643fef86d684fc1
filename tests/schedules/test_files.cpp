// Schedule files: the writer's bytes against checked-in files, every load code from its own
// fixture with the rewrite it causes, the schedule-level load results, and the file faults
// that are mended (escaping, unreadable files, the "no end date" of 1970, dates with times).

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/uuid.hpp"
#include "schedules/schedule.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/schedules_rig.hpp"

using namespace schedules_test;

namespace {

// Checks how schedules pass between memory and their JSON files. Schedules built by the helpers
// are saved, compared byte for byte with golden files, loaded and written again; fixtures with
// defects are copied to the schedule's own path, loaded, and judged by their load codes and by
// what the file holds afterwards. The return value of a load tells whether the file was usable,
// while m_LoadCode tells what was mended. The tests share one UUID and therefore one path, so a
// file has to be in place before the load that should see it.
const char* kSchedUuid = "11111111-2222-4333-8444-555555555555";

// Reads the text as local time, so the zone in force at the call decides the instant. A bad text
// fails the test but does not stop it.
DateTime Date(const char* text) {
  DateTime d{};
  EXPECT_EQ(DateTime_ParseLocal(&d, text), 0) << text;
  return d;
}

wScheduleV2TimeOfDay Tod(const char* text) {
  wScheduleV2TimeOfDay t{};
  EXPECT_EQ(wScheduleV2_ParseTimeOfDay(&t, text), 0) << text;
  return t;
}

// Creating an item does not put it in the schedule's list; the explicit add at the end does. The
// tests then dispose only the schedule.
wScheduleV2Item* AddItem(wScheduleV2* s, const char* uuid, const char* title) {
  wScheduleV2Item* it = wScheduleV2Item_Create(s);
  uint8_t id[uuid_OutputSize];
  EXPECT_EQ(uuid_Parse(id, uuid), 0);
  // uuid_Parse fills one buffer with 16 raw bytes followed by the text form, 36 characters and a
  // terminator. Both copies in the item have to come from the same parse to agree.
  memcpy(it->m_Uuid, id, 16);
  memcpy(it->m_UuidText, id + 16, 37);
  it->m_Title = title;
  LinkedList_AddLast(&s->m_Items, it);
  return it;
}

// Sets the repeat type and the plan flag together, along with the days and times that belong to
// them. The start date, 2026-01-05, is a Monday; a test that needs another one has to change it
// afterwards.
wScheduleV2Item* AddWeek(wScheduleV2* s, const char* uuid, const char* title, uint8_t days,
                         std::vector<std::pair<const char*, const char*>> times) {
  wScheduleV2Item* it = AddItem(s, uuid, title);
  it->m_StartDate = Date("2026-01-05");
  it->m_RepeatType = wScheduleV2Item_Repeat_Week;
  it->m_HasWeekPlan = 1;
  it->m_WeekDays = days;
  for (auto& [a, b] : times) it->m_WeekTimes.push_back({Tod(a), Tod(b)});
  return it;
}

// The three reference schedules of the golden files.
wScheduleV2* Golden(Workdir* rig, const std::string& which, wSchedulesV2* manager) {
  // Slots 3 to 7 are empty on purpose: the name in slot 8 comes back in the right place only if
  // the gaps are written too.
  const char* names[8] = {"Heat", "Light", "", "", "", "", "", "Fan \"8\""};
  wScheduleV2* s = wScheduleV2_Create(manager, kSchedUuid, "Heating demo/Office \"A\" \\ B", names);
  (void)rig;
  if (which == "empty") return s;
  if (which == "week") {
    // Title, description and schedule name carry quotes, backslashes, a newline and a tab, so each
    // kind of escape passes through the writer.
    wScheduleV2Item* it = AddWeek(s, "aaaaaaaa-0000-4000-8000-000000000001", "Office \"hours\" C:\\temp", 0x02 | 0x08,
                                  {{"08:00:00", "12:00:00"}, {"13:00:00", "17:30:00"}});
    it->m_Description = "line1\nline2\ttab";
    it->m_EndDate = Date("2026-12-31");
    it->m_Holidays = 1;
    it->m_Priority = -3;
    it->m_Outputs = {"Heat", "Light"};
    it->m_ValueEnabled = 1;
    it->m_Value = 21.5;
    it->m_ExcludedRanges.push_back({Date("2026-04-01"), Date("2026-04-10")});
    // One range mixes a start at noon with a plain end date, so both written forms of a date occur
    // in the same entry.
    it->m_ExcludedRanges.push_back({Date("2026-05-01 12:00:00"), Date("2026-05-02")});
    // An excluded event without a move has its last two dates zeroed. The other one shifts the
    // occurrence of Wednesday 08:00 to Tuesday, 06:00 to 10:00.
    wScheduleV2ExcludedEvent plain{Date("2026-03-02 08:00:00"), {}, {}};
    wScheduleV2ExcludedEvent moved{Date("2026-03-04 08:00:00"), Date("2026-03-03 06:00:00"),
                                   Date("2026-03-03 10:00:00")};
    it->m_ExcludedEvents = {plain, moved};
    // The numbers are start month, start day, end month, end day. The first range is 1 March to 31
    // October; the second, 15 November to 15 February, runs over the new year.
    it->m_WeekRanges.push_back({3, 1, 10, 31});
    it->m_WeekRanges.push_back({11, 15, 2, 15});
    wScheduleV2Item* all =
        AddWeek(s, "aaaaaaaa-0000-4000-8000-000000000002", "Every day", 0x80, {{"00:00:00", "06:00:00"}});
    all->m_Outputs = {"Fan \"8\""};
    return s;
  }
  // once
  wScheduleV2Item* it = AddItem(s, "aaaaaaaa-0000-4000-8000-000000000003", "Party");
  // Any name other than "empty" and "week" ends up here, so a misspelt one silently gives the
  // "once" schedule.
  it->m_External = 1;
  it->m_StartDate = Date("2026-06-20");
  it->m_EndDate = Date("2026-06-21");
  it->m_Holidays = 3;
  it->m_RepeatType = wScheduleV2Item_Repeat_Once;
  it->m_HasOncePlan = 1;
  // The window ends at an earlier time of day than it starts, which takes it past midnight into
  // the next day.
  it->m_Once = {Tod("18:00:00"), Tod("02:00:00")};
  it->m_Outputs = {"Light"};
  // This item has neither a repeat type nor a plan, so the golden file also covers an item without
  // a repeat.
  AddItem(s, "aaaaaaaa-0000-4000-8000-000000000004", "No plan")->m_StartDate = Date("2026-01-01");
  return s;
}

class Files : public Workdir {};

TEST_F(Files, WriterMatchesGoldenFilesAndIsValidJson) {
  for (const char* which : {"empty", "week", "once"}) {
    wScheduleV2* s = Golden(this, which, &m_Manager);
    ASSERT_EQ(wScheduleV2_Save(s), 0);
    std::string written = ReadFile(s->m_Path);
    std::string golden = std::string(KIVO_SOURCE_DIR) + "/tests/schedules/golden/" + which + ".json";
    // With this variable set, the golden file is overwritten just before the comparison, so the
    // check below then compares the output with itself. Read the changed golden files before
    // keeping them.
    if (getenv("KIVO_UPDATE_GOLDEN")) WriteFile(golden, written);
    EXPECT_EQ(written, ReadFile(golden)) << which;
    EXPECT_TRUE(Jq(".", s->m_Path)) << which << ": not valid JSON";
    // Titles with quotes and backslashes come back as they were.
    wScheduleV2* back = NewSchedule(kSchedUuid);
    ASSERT_EQ(wScheduleV2_Load(back), 0);
    EXPECT_EQ(back->m_Name, "Heating demo/Office \"A\" \\ B");
    EXPECT_STREQ(back->m_OutputName[7], "Fan \"8\"");
    EXPECT_EQ(back->m_Items.m_Count, s->m_Items.m_Count);
    std::string again;
    // Writes to a string and not to the file, so the bytes come from the reloaded schedule and
    // nothing on disk is touched.
    wScheduleV2_Write(back, &again);
    EXPECT_EQ(again, written) << which << ": a reload does not write the same bytes";
    wScheduleV2_Dispose(back);
    wScheduleV2_Dispose(s);
  }
}

// jq is a separate JSON parser. A mistake that the writer and the loader both made would cancel
// out in a round trip, but it shows here.
TEST_F(Files, EscapedTextsReadBackThroughJq) {
  wScheduleV2* s = Golden(this, "week", &m_Manager);
  ASSERT_EQ(wScheduleV2_Save(s), 0);
  std::string f = s->m_Path;
  EXPECT_TRUE(Jq(R"(.items[0].title == "Office \"hours\" C:\\temp")", f));
  EXPECT_TRUE(Jq(R"(.items[0].description == "line1\nline2\ttab")", f));
  EXPECT_TRUE(Jq(R"(.name == "Heating demo/Office \"A\" \\ B")", f));
  wScheduleV2_Dispose(s);
}

// One fixture per load code: the item's code, and a jq check on the rewritten file.
struct LoadCodeCase {
  // Base name of the fixture, without ".json", in the loadcodes folder.
  const char* m_File;
  // 0 means a file without defects, which has to stay byte for byte as it was; any other code
  // demands a rewrite.
  uint32_t m_Code;
  // A jq filter that must yield true on the file after the load. It is also applied to the fixture
  // without defects.
  const char* m_Rewrite;
};

// Repairs keep as much as they can: a missing field gets a default, a broken list entry is
// dropped, and the item survives. For example, an event with a bad move loses only the move, while
// an event with a bad start disappears whole.
const LoadCodeCase kLoadCodes[] = {
    {"00_complete", wScheduleV2Item_Code_None, R"(.items[0].title == "T")"},
    {"01_uuid_invalid", wScheduleV2Item_Code_UuidInvalid,
     R"(.items[0].uuid != "xyz" and (.items[0].uuid | length) == 36)"},
    {"02_uuid_missing", wScheduleV2Item_Code_UuidMissing, R"((.items[0].uuid | length) == 36)"},
    {"03_title_missing", wScheduleV2Item_Code_TitleMissing, R"(.items[0].title == "No title")"},
    {"04_description_missing", wScheduleV2Item_Code_DescriptionMissing, R"(.items[0].description == "")"},
    {"05_holidays_other", wScheduleV2Item_Code_HolidaysUnknown, R"(.items[0].holidays == "ignore")"},
    {"06_holidays_missing", wScheduleV2Item_Code_HolidaysMissing, R"(.items[0].holidays == "ignore")"},
    {"09_outputs_missing", wScheduleV2Item_Code_OutputsBad, R"(.items[0].outputs == [])"},
    {"10_priority_missing", wScheduleV2Item_Code_PriorityMissing, R"(.items[0].priority == 0)"},
    {"11_value_bad", wScheduleV2Item_Code_ValueBad, R"(.items[0].value == {"enabled": false, "value": 0})"},
    {"12_value_enabled_missing", wScheduleV2Item_Code_ValueEnabledMissing,
     R"(.items[0].value == {"enabled": false, "value": 0})"},
    {"13_value_missing", wScheduleV2Item_Code_ValueMissing, R"(.items[0].value == {"enabled": false, "value": 0})"},
    {"15_range_unparsable", wScheduleV2Item_Code_RangeUnparsable, R"(.items[0].excludes.range == [])"},
    {"16_range_part_missing", wScheduleV2Item_Code_RangePartMissing, R"(.items[0].excludes.range == [])"},
    {"17_event_move_bad", wScheduleV2Item_Code_EventMoveBad,
     R"(.items[0].excludes.event == [{"start": "2026-03-02 08:00:00"}])"},
    {"18_event_start_unparsable", wScheduleV2Item_Code_EventStartUnparsable, R"(.items[0].excludes.event == [])"},
    {"19_event_start_missing", wScheduleV2Item_Code_EventStartMissing, R"(.items[0].excludes.event == [])"},
    {"20_excludes_missing", wScheduleV2Item_Code_ExcludesMissing,
     R"(.items[0].excludes == {"range": [], "event": []})"},
    {"21_days_unknown", wScheduleV2Item_Code_DaysUnknown, R"(.items[0].repeat.days == ["mon"])"},
    {"22_days_missing", wScheduleV2Item_Code_DaysMissing, R"(.items[0].repeat.days == [])"},
    {"23_time_unparsable", wScheduleV2Item_Code_TimeUnparsable, R"(.items[0].repeat.time == [])"},
    {"24_time_part_missing", wScheduleV2Item_Code_TimePartMissing, R"(.items[0].repeat.time == [])"},
    {"25_time_missing", wScheduleV2Item_Code_TimeMissing, R"(.items[0].repeat.time == [])"},
    {"26_range_bad_month", wScheduleV2Item_Code_WeekRangeUnparsable, R"(.items[0].repeat.range == [])"},
    {"27_range_end_missing", wScheduleV2Item_Code_WeekRangePartMissing, R"(.items[0].repeat.range == [])"},
    {"28_range_missing", wScheduleV2Item_Code_WeekRangeMissing, R"(.items[0].repeat.range == [])"},
    {"29_type_other", wScheduleV2Item_Code_RepeatTypeUnknown, R"(.items[0].repeat == {})"},
    {"30_type_missing", wScheduleV2Item_Code_RepeatTypeMissing, R"(.items[0].repeat == {})"},
    {"31_repeat_missing", wScheduleV2Item_Code_RepeatMissing, R"(.items[0].repeat == {})"},
    // Several defects: the last one in table order is the item's code.
    {"40_title_and_range_missing", wScheduleV2Item_Code_WeekRangeMissing,
     R"(.items[0].title == "No title" and .items[0].repeat.range == [])"},
    // An event with a move but no end is written back without the move.
    {"41_event_move_without_end", wScheduleV2Item_Code_DescriptionMissing,
     R"(.items[0].excludes.event == [{"start": "2026-03-02 08:00:00"}])"},
};

TEST_F(Files, EachItemLoadCodeFromItsFixture) {
  for (const LoadCodeCase& c : kLoadCodes) {
    SCOPED_TRACE(c.m_File);
    std::string fixture = std::string(KIVO_SOURCE_DIR) + "/tests/schedules/loadcodes/" + c.m_File + ".json";
    std::string original = ReadFile(fixture);
    ASSERT_FALSE(original.empty());
    // The load rewrites a damaged file in place, so the fixture is copied to the schedule's path
    // first and the checked-in file stays as it is.
    std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
    WriteFile(target, original);
    wScheduleV2* s = NewSchedule(kSchedUuid);
    // A repaired file still counts as loaded and returns 0; the repair shows only in the codes.
    ASSERT_EQ(wScheduleV2_Load(s), 0);
    ASSERT_EQ(s->m_Items.m_Count, 1);
    auto* item = static_cast<wScheduleV2Item*>(s->m_Items.m_First->m_Value);
    EXPECT_EQ(item->m_LoadCode, c.m_Code);
    std::string rewritten = ReadFile(target);
    if (c.m_Code != 0) {
      // The schedule has one common code for repaired items; the exact defect is found only on the
      // item.
      EXPECT_EQ(s->m_LoadCode, wScheduleV2_Code_ItemRepaired);
      EXPECT_NE(rewritten, original) << "not rewritten";
    } else {
      EXPECT_EQ(rewritten, original) << "rewritten without a defect";
    }
    EXPECT_EQ(item->m_Changed, 0) << "saved, so no longer changed";
    EXPECT_TRUE(Jq(c.m_Rewrite, target)) << c.m_Rewrite << "\n" << rewritten;
    wScheduleV2_Dispose(s);
  }
}

// The text has no "outputs" key, and that is not a defect: the load reports no code and leaves the
// bytes alone.
TEST_F(Files, MinimalFileLoadsWithoutRewrite) {
  std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
  std::string text = std::string("{\"version\":2,\"uuid\":\"") + kSchedUuid + "\",\"name\":\"n\",\"items\":[]}";
  WriteFile(target, text);
  wScheduleV2* s = NewSchedule(kSchedUuid);
  EXPECT_EQ(wScheduleV2_Load(s), 0);
  EXPECT_EQ(s->m_LoadCode, wScheduleV2_Code_None);
  EXPECT_EQ(ReadFile(target), text);
  wScheduleV2_Dispose(s);
}

struct ScheduleCodeCase {
  const char* m_Name;
  std::string m_Text;
  uint32_t m_Code;
  // Items left after the load, checked both in memory and in the rewritten file.
  int m_Items;
};

TEST_F(Files, ScheduleLoadCodes) {
  std::string good = ReadFile(std::string(KIVO_SOURCE_DIR) + "/tests/schedules/loadcodes/00_complete.json");
  // Cuts the bare item out of the fixture: 9 is the length of the searched key with its colon and
  // bracket, and the last closing bracket in the text must be the one that ends the items. A
  // fixture with another array after the items would break this cut.
  std::string item = good.substr(good.find("\"items\":[") + 9);
  item = item.substr(0, item.rfind(']'));
  const ScheduleCodeCase cases[] = {
      {"uuid generated", "{\"version\":2,\"name\":\"n\",\"items\":[]}", wScheduleV2_Code_UuidMade, 0},
      {"name missing", std::string("{\"version\":2,\"uuid\":\"") + kSchedUuid + "\",\"items\":[]}",
       wScheduleV2_Code_NameMissing, 0},
      {"items missing", std::string("{\"version\":2,\"uuid\":\"") + kSchedUuid + "\",\"name\":\"n\"}",
       wScheduleV2_Code_ItemsMissing, 0},
      {"duplicate item",
       std::string("{\"version\":2,\"uuid\":\"") + kSchedUuid + "\",\"name\":\"n\",\"items\":[" + item + "," + item +
           "]}",
       wScheduleV2_Code_ItemDropped, 1},
      {"no start date",
       std::string("{\"version\":2,\"uuid\":\"") + kSchedUuid +
           "\",\"name\":\"n\",\"items\":[{\"uuid\":\"aaaaaaaa-0000-4000-8000-00000000000f\"}]}",
       wScheduleV2_Code_ItemDropped, 0},
  };
  // The duplicate case gives the same item twice and keeps one. The item that has only a uuid is
  // dropped rather than repaired, because no default stands in for a start date.
  for (const ScheduleCodeCase& c : cases) {
    SCOPED_TRACE(c.m_Name);
    std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
    WriteFile(target, c.m_Text);
    wScheduleV2* s = NewSchedule(kSchedUuid);
    LogCapture_Start();
    EXPECT_EQ(wScheduleV2_Load(s), 0);
    std::string log = LogCapture_Stop();
    EXPECT_EQ(s->m_LoadCode, c.m_Code);
    EXPECT_EQ(s->m_Items.m_Count, c.m_Items);
    // The logged number is the schedule's load code, so it has to match m_LoadCode in each case.
    EXPECT_NE(log.find("wScheduleV2.needSave = " + std::to_string(c.m_Code) + "\r\n"), std::string::npos) << log;
    if (c.m_Code == wScheduleV2_Code_ItemDropped) {
      EXPECT_NE(log.find("Warning! Found errors in wScheduleV2 \""), std::string::npos) << log;
    }
    EXPECT_NE(ReadFile(target), c.m_Text) << "rewritten";
    EXPECT_TRUE(Jq(".items | length == " + std::to_string(c.m_Items), target));
    wScheduleV2_Dispose(s);
  }
}

TEST_F(Files, MissingFileIsCreatedNewerVersionLeftAlone) {
  std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
  wScheduleV2* s = NewSchedule(kSchedUuid);
  // Missing is not a failure for the caller: the schedule is usable and an empty file with the
  // configured outputs has been written.
  EXPECT_EQ(wScheduleV2_Load(s), wScheduleV2_Load_Missing);
  EXPECT_TRUE(Jq(R"(.version == 2 and .outputs == ["Heat","Light","","","","","",""] and .items == [])", target));
  wScheduleV2_Dispose(s);

  std::string newer = "{\"version\":3,\"name\":\"future\",\"items\":[{\"x\":1}]}";
  WriteFile(target, newer);
  s = NewSchedule(kSchedUuid);
  // A newer version gives the same result as a missing file, so the return value cannot tell them
  // apart. The difference is on disk, where the newer file must keep its bytes.
  EXPECT_EQ(wScheduleV2_Load(s), wScheduleV2_Load_Missing);
  EXPECT_EQ(s->m_Items.m_Count, 0);
  EXPECT_EQ(ReadFile(target), newer);
  wScheduleV2_Dispose(s);
}

// An unparsable or unreadable file is set aside and the load fails; nothing replaces it.
TEST_F(Files, DamagedFileIsSetAsideNotReplaced) {
  std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
  // Three ways to be invalid: cut off in the middle, empty, and well-formed JSON whose top level
  // is an array and not an object.
  for (const char* text : {"{\"version\":2,\"items\":[", "", "[1,2]"}) {
    SCOPED_TRACE(text);
    WriteFile(target, text);
    wScheduleV2* s = NewSchedule(kSchedUuid);
    EXPECT_EQ(wScheduleV2_Load(s), wScheduleV2_Load_Invalid);
    EXPECT_FALSE(Exists(target)) << "an empty schedule replaced the damaged file";
    EXPECT_EQ(ReadFile(target + ".bad"), text);
    wScheduleV2_Dispose(s);
  }
  // A file that cannot be read (here: a folder of that name) is not "missing" either.
  unlink((target + ".bad").c_str());
  // The ".bad" file of the last pass has been removed, so that name is free again when the folder
  // is set aside.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  wScheduleV2* s = NewSchedule(kSchedUuid);
  EXPECT_EQ(wScheduleV2_Load(s), wScheduleV2_Load_Invalid);
  EXPECT_FALSE(Exists(target));
  wScheduleV2_Dispose(s);
}

// The writer's "no end date" and any date before 1970-01-02 read back as no end date, in
// every zone (read literally, a local 1970 date is a real instant that ends the item).
TEST_F(Files, NoEndDateSurvivesEveryZone) {
  std::string target = std::string("wSchedules/") + kSchedUuid + ".json";
  std::string base = ReadFile(std::string(KIVO_SOURCE_DIR) + "/tests/schedules/loadcodes/00_complete.json");
  // Each date is local to its zone. In New York, midnight of 1970-01-01 is 18000 seconds after the
  // epoch, so a test for zero alone would miss it; in Stockholm 05:00 is 14400, and in Tokyo 23:00
  // is 50400. Only the UTC case is exactly 0.
  struct Case {
    const char* m_Zone;
    const char* m_End;
  } cases[] = {{"America/New_York", "1970-01-01"},
               {"Europe/Stockholm", "1970-01-01 05:00:00"},
               {"Asia/Tokyo", "1970-01-01 23:00:00"},
               {"UTC", "1970-01-01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Zone);
    // Has to come before the load, since the file's dates are read as local time.
    SetZone(c.m_Zone);
    std::string text = base;
    size_t at = text.find("\"endDate\":\"2026-12-31\"");
    // Guards the replacement: if the fixture's end date were changed, the test would stop here and
    // not go on with the wrong text.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen("\"endDate\":\"2026-12-31\""), std::string("\"endDate\":\"") + c.m_End + "\"");
    WriteFile(target, text);
    wScheduleV2* s = NewSchedule(kSchedUuid);
    ASSERT_EQ(wScheduleV2_Load(s), 0);
    auto* item = static_cast<wScheduleV2Item*>(s->m_Items.m_First->m_Value);
    // An epoch of 0 stands for no end date.
    EXPECT_EQ(item->m_EndDate.m_Epoch, 0u);
    // Saved and loaded again in this zone, it still has no end date and still occurs.
    ASSERT_EQ(wScheduleV2_Save(s), 0);
    wScheduleV2* back = NewSchedule(kSchedUuid);
    ASSERT_EQ(wScheduleV2_Load(back), 0);
    auto* again = static_cast<wScheduleV2Item*>(back->m_Items.m_First->m_Value);
    EXPECT_EQ(again->m_EndDate.m_Epoch, 0u);
    // Evaluates a Monday in 2026 at 09:00 in the same zone. Had the 1970 date been kept as a real
    // end, the item would be long over and not active.
    wScheduleV2Item_Recompute(again, static_cast<uint64_t>(Local("2026-03-02 09:00:00")));
    EXPECT_EQ(again->m_State, wScheduleV2Item_State_Active);
    wScheduleV2_Dispose(back);
    wScheduleV2_Dispose(s);
  }
}

// A range or end date with a time of day keeps it through a rewrite (written literally as
// a date it would move to midnight).
TEST_F(Files, DatesWithTimeKeepTheirTime) {
  wScheduleV2* s = NewSchedule(kSchedUuid);
  wScheduleV2Item* it = AddWeek(s, "aaaaaaaa-0000-4000-8000-000000000009", "t", 0x80, {{"08:00:00", "17:00:00"}});
  it->m_EndDate = Date("2026-12-31 12:30:00");
  // The start has a time and the end is at midnight. The file must show the time for the first and
  // a bare date for the second.
  it->m_ExcludedRanges.push_back({Date("2026-03-02 12:00:00"), Date("2026-03-04")});
  ASSERT_EQ(wScheduleV2_Save(s), 0);
  EXPECT_TRUE(Jq(R"(.items[0].endDate == "2026-12-31 12:30:00")", s->m_Path));
  EXPECT_TRUE(Jq(R"(.items[0].excludes.range == [{"start":"2026-03-02 12:00:00","end":"2026-03-04"}])", s->m_Path));
  wScheduleV2* back = NewSchedule(kSchedUuid);
  ASSERT_EQ(wScheduleV2_Load(back), 0);
  auto* b = static_cast<wScheduleV2Item*>(back->m_Items.m_First->m_Value);
  // Comparing instants and not texts proves that the reload gives back the same moment, including
  // the half hour after noon.
  EXPECT_EQ(b->m_EndDate.m_Epoch, it->m_EndDate.m_Epoch);
  EXPECT_EQ(b->m_ExcludedRanges.at(0).m_Start.m_Epoch, it->m_ExcludedRanges[0].m_Start.m_Epoch);
  wScheduleV2_Dispose(back);
  wScheduleV2_Dispose(s);
}

// A window starting shortly after midnight loads east of UTC too (its 1970-01-01 instant
// lies before the epoch there).
TEST_F(Files, EarlyTimeOfDayLoadsEastOfUtc) {
  // Stockholm is one hour ahead of UTC in 1970, so 00:30 on that day is 1800 seconds before the
  // epoch. A negative instant must not be taken for a parse error.
  SetZone("Europe/Stockholm");
  wScheduleV2TimeOfDay t{};
  ASSERT_EQ(wScheduleV2_ParseTimeOfDay(&t, "00:30:00"), 0);
  EXPECT_EQ(t.m_Hour, 0);
  EXPECT_EQ(t.m_Minute, 30);
  EXPECT_STREQ(t.m_Local.m_Time, "00:30:00");
  EXPECT_NE(wScheduleV2_ParseTimeOfDay(&t, "25:00:00"), 0);
  EXPECT_NE(wScheduleV2_ParseTimeOfDay(&t, "24:00:01"), 0);
  // 24:00:00 is allowed as the end of a day, but one second more is refused.
  ASSERT_EQ(wScheduleV2_ParseTimeOfDay(&t, "24:00:00"), 0);
  // A leading date is accepted and dropped, and missing seconds become 00.
  ASSERT_EQ(wScheduleV2_ParseTimeOfDay(&t, "2026-01-01 08:15"), 0);
  EXPECT_STREQ(t.m_Local.m_Time, "08:15:00");
}

TEST_F(Files, MonthDays) {
  // Month names are lower case and exact: "okt" is accepted, while "oct", "Jan" and the short "ma"
  // are refused. The comma and a numeric day are required.
  struct {
    const char* m_Text;
    int m_Rc;
    int m_Month;
    int m_Day;
  } cases[] = {{"okt,3", 0, 10, 3}, {"oct,3", -1, 0, 0}, {"jan,1", 0, 1, 1}, {"dec,31", 0, 12, 31},
               {"Jan,1", -1, 0, 0}, {"feb", -1, 0, 0},   {"ma,1", -1, 0, 0},  {"mar,x", -1, 0, 0}};
  for (auto& c : cases) {
    uint8_t m = 0, d = 0;
    EXPECT_EQ(wScheduleV2Item_ParseMonthDay(c.m_Text, &m, &d), c.m_Rc) << c.m_Text;
    // On failure only the return code is checked, so callers should not rely on the month and day
    // then.
    if (c.m_Rc == 0) {
      EXPECT_EQ(m, c.m_Month) << c.m_Text;
      EXPECT_EQ(d, c.m_Day) << c.m_Text;
    }
  }
}

TEST_F(Files, EventLogAppendsLines) {
  wScheduleV2* s = NewSchedule(kSchedUuid);
  wScheduleV2Item* it = AddItem(s, "aaaaaaaa-0000-4000-8000-000000000001", "t");
  // The log line takes its time from this field and not from the clock, which is what makes the
  // expected text fixed. The value is 2026-03-02 08:00 UTC.
  s->m_EventTime = 1772438400;
  EXPECT_EQ(wScheduleV2Item_SetEvent(it, wScheduleV2_Event_Activated), 0);
  // Without an item the event concerns the whole schedule, and the uuid column reads NULL. The
  // second line must follow the first, not replace it.
  EXPECT_EQ(wScheduleV2_WriteEvent(s, nullptr, wScheduleV2_Event_Ended), 0);
  EXPECT_EQ(ReadFile(std::string("wSchedules/") + kSchedUuid + ".events"),
            "1,1772438400,itemActivated,aaaaaaaa-0000-4000-8000-000000000001\r\n1,1772438400,itemEnded,NULL\r\n");
  wScheduleV2_Dispose(s);
}

TEST_F(Files, FailedSaveKeepsFlags) {
  wScheduleV2* s = NewSchedule(kSchedUuid);
  wScheduleV2Item* it = AddItem(s, "aaaaaaaa-0000-4000-8000-000000000001", "t");
  it->m_Changed = 1;
  s->m_NeedSave = 1;
  // The folder does not exist, so the file cannot be opened for writing.
  s->m_Path = "no-such-folder/x.json";
  EXPECT_NE(wScheduleV2_Save(s), 0);
  // Both flags must outlive the failure; if they were cleared, the unsaved change would look saved
  // and a later save could be skipped.
  EXPECT_EQ(it->m_Changed, 1);
  EXPECT_EQ(s->m_NeedSave, 1);
  wScheduleV2_Dispose(s);
}

}  // namespace
