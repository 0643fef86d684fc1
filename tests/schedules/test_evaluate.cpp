// Evaluation: the week and once rules with their exclusions, the manager's pass (best item,
// outputs, removal of ended items, event lines, saving), with explicit wall-clock times.

#include <string>

#include "schedules/schedule.hpp"
#include "tests/support/schedules_rig.hpp"

using namespace schedules_test;

namespace {

// Each test builds a schedule as JSON text, writes it to the schedule's file and loads it with the
// real loader, so parsing and evaluation are exercised together. From there it takes one of two
// routes. Eval runs the whole manager pass, which sets the schedule's best item, counters and
// output mask and may log events or save. A direct wScheduleV2Item_Recompute settles one item's
// state and next occurrence for a given time. Load has to come first, because First reads the
// schedule it stores. Times are given as local text, so results do not depend on when the tests
// run.
const char* kUuid = "11111111-2222-4333-8444-555555555555";

// The outputs, excludes and repeat arguments are pasted in as raw JSON, while the title is quoted
// but not escaped, so it must hold no quote or backslash. An empty end leaves the endDate key out
// altogether instead of writing an empty value.
std::string Item(const std::string& uuid, const std::string& title, const std::string& outputs,
                 const std::string& repeat, const std::string& excludes = R"({"range":[],"event":[]})",
                 const std::string& start = "2026-01-05", const std::string& end = "") {
  return "{\"uuid\":\"" + uuid + "\",\"title\":\"" + title + "\",\"description\":\"\",\"startDate\":\"" + start +
         "\"" + (end.empty() ? "" : ",\"endDate\":\"" + end + "\"") +
         ",\"holidays\":\"ignore\",\"priority\":0,\"outputs\":" + outputs +
         ",\"value\":{\"enabled\":false,\"value\":0},\"excludes\":" + excludes + ",\"repeat\":" + repeat + "}";
}

// All three arguments are raw JSON arrays. The default empty range list puts no limit on the time
// of year.
std::string Week(const std::string& days, const std::string& times, const std::string& ranges = "[]") {
  return "{\"type\":\"week\",\"every\":1,\"days\":" + days + ",\"time\":" + times + ",\"range\":" + ranges + "}";
}

const char* kOffice = R"([{"start":"08:00:00","end":"17:00:00"}])";
const char* kItemA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kItemB = "aaaaaaaa-0000-4000-8000-000000000002";

// The manager comes from the base fixture. Load puts schedules on its list, and TearDown disposes
// of whatever is on that list, so tests here do not dispose of their schedules themselves.
class Evaluate : public Workdir {
 protected:
  wScheduleV2* Load(const std::string& items) {
    WriteFile(std::string("wSchedules/") + kUuid + ".json",
              std::string("{\"version\":2,\"uuid\":\"") + kUuid + "\",\"name\":\"n\",\"items\":[" + items + "]}");
    wScheduleV2* s = NewSchedule(kUuid);
    // EXPECT is used because gtest's ASSERT macros can only return from void functions. A failed
    // load is therefore reported, but the test goes on.
    EXPECT_EQ(wScheduleV2_Load(s), 0);
    // Being on this list is what lets Eval reach the schedule and TearDown dispose of it.
    LinkedList_AddLast(&m_Manager.m_Schedules, s);
    m_Schedule = s;
    return s;
  }
  // One manager pass per call, a second of monotonic time apart.
  void Eval(const char* localNow) {
    // The first call makes two passes at the same wall time, at monotonic 1000 and 2000. Later
    // calls make one pass each, 1000 further on. Zero marks that no pass has run yet.
    if (m_Mono == 0) {
      m_Mono = 1000;
      wSchedulesV2_Evaluate(&m_Manager, m_Mono, static_cast<uint64_t>(Local(localNow)));
    }
    m_Mono += 1000;
    wSchedulesV2_Evaluate(&m_Manager, m_Mono, static_cast<uint64_t>(Local(localNow)));
  }
  // Gives null once the list is empty. Call it again after a pass that may remove items, because a
  // pointer fetched earlier can belong to an item that is gone.
  wScheduleV2Item* First() const {
    return m_Schedule->m_Items.m_First ? static_cast<wScheduleV2Item*>(m_Schedule->m_Items.m_First->m_Value) : nullptr;
  }
  std::string Events() const { return ReadFile(std::string("wSchedules/") + kUuid + ".events"); }
  void TearDown() override {
    // The loop reads the node's next pointer after its schedule is disposed of, so it relies on
    // the node outliving the schedule. The base teardown comes last because the manager belongs to
    // the base.
    for (LinkedList_Node* n = m_Manager.m_Schedules.m_First; n; n = n->m_Next)
      wScheduleV2_Dispose(static_cast<wScheduleV2*>(n->m_Value));
    Workdir::TearDown();
  }
  // The schedule loaded last. It is a plain reference for First, since disposal goes through the
  // manager's list.
  wScheduleV2* m_Schedule = nullptr;
  uint64_t m_Mono = 0;
};

// Monday 2026-03-02 08:00-17:00: active at 12:00, waiting for the next Monday at 17:00.
TEST_F(Evaluate, MondayOfficeHours) {
  wScheduleV2* s = Load(Item(kItemA, "Office", R"(["Heat"])", Week(R"(["mon"])", kOffice)));
  Eval("2026-03-02 12:00:00");
  wScheduleV2Item* it = First();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Active);
  EXPECT_EQ(s->m_BestItem, it);
  EXPECT_EQ(s->m_Active, 1);
  // While an item is active, its next start is the start of the running occurrence, here four
  // hours in the past, and the seconds to next are 0.
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-02 08:00:00");
  EXPECT_EQ(s->m_SecondsToNext, 0);
  // From 12:00 to 17:00 is 5 * 3600 = 18000 seconds.
  EXPECT_EQ(s->m_SecondsToEnd, 18000);
  // Bit 0 stands for the first output name, Heat. Light, the second, is 0x02 in the tests below.
  EXPECT_EQ(s->m_OutputMask, 0x01);
  Eval("2026-03-02 16:59:59");
  EXPECT_EQ(s->m_SecondsToEnd, 1);
  // The end is exclusive: one second is left at 16:59:59, and at 17:00:00 the item is already
  // waiting.
  Eval("2026-03-02 17:00:00");
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-09 08:00:00");
  EXPECT_EQ(s->m_Active, 0);
  EXPECT_EQ(s->m_OutputMask, 0);
  // From Monday 17:00 to the next Monday 08:00 is a week less nine hours, 604800 - 32400 = 572400
  // seconds. The sum holds only in a zone without a clock change between those two moments.
  EXPECT_EQ(s->m_SecondsToNext, 7 * 86400 - 9 * 3600);
  // Comparing the whole log also proves that finding the item active in the very first passes
  // wrote no activation line. Only the later change to waiting did.
  EXPECT_EQ(Events(), "1," + std::to_string(Local("2026-03-02 17:00:00")) + ",itemUnactivated," + kItemA + "\r\n");
  Eval("2026-03-09 08:00:00");
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Active);
  EXPECT_NE(Events().find(std::string(",itemActivated,") + kItemA), std::string::npos);
}

TEST_F(Evaluate, ExcludedEventSkipsAndMoveReplaces) {
  // Today's 08:00 is excluded: next Monday is shown instead.
  Load(Item(kItemA, "Office", R"(["Heat"])", Week(R"(["mon"])", kOffice),
            R"({"range":[],"event":[{"start":"2026-03-02 08:00:00"}]})"));
  wScheduleV2Item* it = First();
  // Calling the recompute directly leaves the manager out, so only the given time and the item's
  // own data decide the result.
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-02 07:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-09 08:00:00");
  EXPECT_EQ(it->m_ExcludedEvents.size(), 1u) << "kept while its occurrence is still ahead";
  // The exclusion was applied but not used up, so the item has nothing new to save.
  EXPECT_EQ(it->m_Changed, 0);
  // A move earlier than the next regular occurrence replaces it.
  it->m_ExcludedEvents.clear();
  // In a moved event, m_Start names the regular occurrence being replaced, while m_Move and m_End
  // give the new window. Seen from Tuesday 3 March, Monday the 9th at 08:00 becomes Saturday the
  // 7th from 10:00 to 12:00.
  wScheduleV2ExcludedEvent moved{};
  DateTime_ParseLocal(&moved.m_Start, "2026-03-09 08:00:00");
  DateTime_ParseLocal(&moved.m_Move, "2026-03-07 10:00:00");
  DateTime_ParseLocal(&moved.m_End, "2026-03-07 12:00:00");
  it->m_ExcludedEvents.push_back(moved);
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-03 09:00:00")));
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-07 10:00:00");
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-07 12:00:00");
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
}

TEST_F(Evaluate, EndedOnceItemIsRemovedAndSaved) {
  wScheduleV2* s = Load(Item(kItemA, "Party", R"(["Light"])",
                             R"({"type":"once","time":{"start":"18:00:00","end":"23:00:00"}})", R"({"range":[],"event":[]})",
                             "2026-03-01", "2026-03-01") +
                        "," + Item(kItemB, "Office", R"(["Heat"])", Week(R"(["mon"])", kOffice)));
  // Sunday evening: Party is running and Office waits for Monday, so only Light's bit is set.
  Eval("2026-03-01 20:00:00");
  EXPECT_EQ(s->m_Items.m_Count, 2);
  EXPECT_EQ(s->m_OutputMask, 0x02);
  EXPECT_EQ(s->m_BestItem, First());
  // This is a single pass, so the item is found ended, logged, taken off the list and gone from
  // the saved file all in one go.
  Eval("2026-03-01 23:00:00");
  EXPECT_EQ(s->m_Items.m_Count, 1);
  EXPECT_NE(Events().find(std::string(",itemEnded,") + kItemA), std::string::npos) << Events();
  EXPECT_TRUE(Jq(".items | length == 1 and .[0].title == \"Office\"", std::string("wSchedules/") + kUuid + ".json"));
  // First now gives Office. A waiting item can be the best item too, but it adds nothing to the
  // output mask.
  EXPECT_EQ(s->m_BestItem, First());
  EXPECT_EQ(s->m_OutputMask, 0);
}

TEST_F(Evaluate, DisabledScheduleShowsNothingAndKeepsStates) {
  wScheduleV2* s = Load(Item(kItemA, "Office", R"(["Heat"])", Week(R"(["mon"])", kOffice)));
  Eval("2026-03-02 12:00:00");
  ASSERT_EQ(s->m_Active, 1);
  // The flag is changed in memory only, between passes. The next pass blanks the schedule's
  // summary values but leaves the item Active, which is why enabling it again restores the count
  // at once.
  s->m_Disabled = 1;
  Eval("2026-03-02 12:00:01");
  EXPECT_EQ(s->m_BestItem, nullptr);
  // -1 means there is no such time, unlike 0, which the first test sees while an item is active.
  EXPECT_EQ(s->m_SecondsToNext, -1);
  EXPECT_EQ(s->m_SecondsToEnd, -1);
  EXPECT_EQ(s->m_Active, 0);
  EXPECT_EQ(First()->m_State, wScheduleV2Item_State_Active);
  s->m_Disabled = 0;
  Eval("2026-03-02 12:00:02");
  EXPECT_EQ(s->m_Active, 1);
}

TEST_F(Evaluate, TwoActiveItemsTurnOnBothOutputSets) {
  wScheduleV2* s =
      Load(Item(kItemA, "Late", R"(["Light"])", Week(R"(["mon"])", R"([{"start":"10:00:00","end":"18:00:00"}])")) + "," +
           Item(kItemB, "Early", R"(["Heat"])", Week(R"(["mon"])", kOffice)));
  Eval("2026-03-02 12:00:00");
  // The masks of all active items are combined: 0x02 from Late and 0x01 from Early give 0x03.
  EXPECT_EQ(s->m_OutputMask, 0x03);
  ASSERT_TRUE(s->m_BestItem);
  // Early stands second in the file and has the same priority as Late, so the choice is not simply
  // the first active item found.
  EXPECT_EQ(s->m_BestItem->m_Title, "Early");
}

// An excluded range starting inside an occurrence cuts it; a later or earlier one does not
// (read literally, a range after the start date became the end even when it lay beyond it).
TEST_F(Evaluate, OnceRuleRangesOnlyShortenFromInside) {
  // A once item is one unbroken occurrence from the start date's start time to the end date's end
  // time, here 10 March 08:00 to 12 March 17:00, not a window on each day.
  Load(Item(kItemA, "Fair", R"(["Heat"])", R"({"type":"once","time":{"start":"08:00:00","end":"17:00:00"}})",
            R"({"range":[{"start":"2026-03-20","end":"2026-03-21"}],"event":[]})", "2026-03-10", "2026-03-12"));
  wScheduleV2Item* it = First();
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-09 12:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-10 08:00:00");
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-12 17:00:00");
  wScheduleV2DateRange inside{};
  DateTime_ParseLocal(&inside.m_Start, "2026-03-11 12:00:00");
  DateTime_ParseLocal(&inside.m_End, "2026-03-11 14:00:00");
  it->m_ExcludedRanges.push_back(inside);
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-09 12:00:00")));
  // The range from 12:00 to 14:00 on the 11th splits the occurrence, and what is reported first is
  // the part before it.
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-11 12:00:00");
  // Inside the range: waiting for its end.
  it->m_State = 0;
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-11 13:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-11 14:00:00");
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-12 17:00:00");
  // After it: active, from the range's end.
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-11 15:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Active);
  // The rest of the occurrence counts as starting at 14:00, not at the original start on the 10th.
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-11 14:00:00");
  // A range covering the start defers it, before and while waiting.
  wScheduleV2DateRange early{};
  DateTime_ParseLocal(&early.m_Start, "2026-03-10 07:00:00");
  DateTime_ParseLocal(&early.m_End, "2026-03-10 09:30:00");
  // The list now holds ranges of 20, 11 and 10 March in that order, so the result must not depend
  // on the ranges being sorted. The next call also goes back in time, which the recompute has to
  // accept.
  it->m_ExcludedRanges.push_back(early);
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-09 12:00:00")));
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-10 09:30:00");
  // Two ranges act together here: one moves the start from 08:00 to 09:30, the other still cuts
  // the end at noon on the 11th.
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-11 12:00:00");
  // Past the end: ended.
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-12 17:00:00")));
  // The time given is exactly the end, so this is also the exclusive end for once items.
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Ended);
  EXPECT_EQ(it->m_NextStart.m_Epoch, wScheduleV2_Never);
}

// A once item without an end date occurs on its start day (read literally it ends at once
// and is deleted from the file).
TEST_F(Evaluate, OnceWithoutEndDateOccursOnItsStartDay) {
  Load(Item(kItemA, "Day", R"(["Heat"])", R"({"type":"once","time":{"start":"08:00:00","end":"17:00:00"}})",
            R"({"range":[],"event":[]})", "2026-03-10"));
  wScheduleV2Item* it = First();
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-10 09:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Active);
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-10 17:00:00");
}

// After an excluded range that ends mid-day the scan resumes at its end (from that day's
// midnight, inside the range, it used the whole budget and deleted the item).
TEST_F(Evaluate, WeekRuleResumesAtRangeEnd) {
  // The range begins at midnight on the 2nd, because its start has no time of day, and ends at
  // noon on the 4th. The time asked about, 10:00 on the 3rd, would otherwise fall in office hours.
  Load(Item(kItemA, "Office", R"(["Heat"])", Week(R"(["all"])", kOffice),
            R"({"range":[{"start":"2026-03-02","end":"2026-03-04 12:00:00"}],"event":[]})"));
  wScheduleV2Item* it = First();
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-03 10:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-04 12:00:00");
  // Only the rest of that day's window is left, 12:00 to 17:00.
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-04 17:00:00");
  // A range beginning inside a window ends that occurrence early.
  wScheduleV2DateRange lunch{};
  DateTime_ParseLocal(&lunch.m_Start, "2026-03-05 12:00:00");
  DateTime_ParseLocal(&lunch.m_End, "2026-03-05 13:00:00");
  it->m_ExcludedRanges.push_back(lunch);
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-05 09:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Active);
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-05 12:00:00");
  // A range includes its first second, so at exactly 12:00 the item is already past its morning
  // part and the next start is 13:00 the same day.
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-05 12:00:00")));
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-05 13:00:00");
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-05 17:00:00");
  // A range covering a window's start, seen from before it, defers the start.
  wScheduleV2DateRange morning{};
  DateTime_ParseLocal(&morning.m_Start, "2026-03-06 07:30:00");
  DateTime_ParseLocal(&morning.m_End, "2026-03-06 09:00:00");
  it->m_ExcludedRanges.push_back(morning);
  // At 07:00 neither the range nor the window has begun. The window's 08:00 start falls inside
  // 07:30 to 09:00 and so moves to 09:00.
  wScheduleV2Item_Recompute(it, static_cast<uint64_t>(Local("2026-03-06 07:00:00")));
  EXPECT_EQ(it->m_State, wScheduleV2Item_State_Waiting);
  EXPECT_EQ(LocalText(it->m_NextStart.m_Epoch), "2026-03-06 09:00:00");
  EXPECT_EQ(LocalText(it->m_NextEnd.m_Epoch), "2026-03-06 17:00:00");
}

TEST_F(Evaluate, MonthDayRanges) {
  // Only from 1 June (inclusive) to 1 July (exclusive); a winter range runs over the new year.
  Load(Item(kItemA, "Summer", R"(["Heat"])",
            Week(R"(["all"])", kOffice, R"([{"start":"jun,1","end":"jul,1"}])")) +
       "," + Item(kItemB, "Winter", R"(["Heat"])", Week(R"(["all"])", kOffice, R"([{"start":"nov,15","end":"feb,15"}])")));
  auto* summer = First();
  // Items keep their file order when loaded, so the second node is Winter.
  auto* winter = static_cast<wScheduleV2Item*>(m_Schedule->m_Items.m_First->m_Next->m_Value);
  wScheduleV2Item_Recompute(summer, static_cast<uint64_t>(Local("2026-03-03 10:00:00")));
  EXPECT_EQ(LocalText(summer->m_NextStart.m_Epoch), "2026-06-01 08:00:00");
  // The last June window is over and 1 July is outside the range, so the search must reach about
  // eleven months ahead without giving the item up as ended.
  wScheduleV2Item_Recompute(summer, static_cast<uint64_t>(Local("2026-06-30 18:00:00")));
  EXPECT_EQ(LocalText(summer->m_NextStart.m_Epoch), "2027-06-01 08:00:00");
  EXPECT_EQ(summer->m_State, wScheduleV2Item_State_Waiting);
  wScheduleV2Item_Recompute(winter, static_cast<uint64_t>(Local("2026-03-03 10:00:00")));
  EXPECT_EQ(LocalText(winter->m_NextStart.m_Epoch), "2026-11-15 08:00:00");
  // With the start month after the end month, the range wraps: 10 January lies between 15 November
  // and 15 February.
  wScheduleV2Item_Recompute(winter, static_cast<uint64_t>(Local("2027-01-10 10:00:00")));
  EXPECT_EQ(winter->m_State, wScheduleV2Item_State_Active);
}

TEST_F(Evaluate, WeekItemWithoutOccurrenceEnds) {
  wScheduleV2* s = Load(Item(kItemA, "Never", R"(["Heat"])", Week("[]", kOffice)) + "," +
                        Item(kItemB, "Past", R"(["Heat"])", Week(R"(["all"])", kOffice), R"({"range":[],"event":[]})",
                             "2026-01-01", "2026-02-01"));
  // One item has no weekdays and the other's end date has passed. Both must go within the two
  // passes of this first Eval, leaving an empty list that the summary has to cope with.
  Eval("2026-03-02 12:00:00");
  EXPECT_EQ(s->m_Items.m_Count, 0);
  EXPECT_EQ(s->m_BestItem, nullptr);
  EXPECT_EQ(s->m_SecondsToNext, -1);
}

}  // namespace
