// The alarm's states on a clock the test sets: the switch-on delay, the re-trigger counter
// and its once-marks, sign/unsign/block/unblock from every state with their updates,
// notifications and file, the notification texts and their recipients.

#include <functional>

#include "alarms_fixture.hpp"

using namespace alarms_test;

namespace {

using Strings = std::vector<std::string>;

// The endings that follow the title in a notification. TakeEvents is compared with these, while
// the full text with its head is checked once, in NotificationTextsNameAreaDeviceTitleAndEvent.
const char* const kIdle = "har återgått till normalt läge.";
const char* const kAlarming = "larmar!";
const char* const kReturned = "har återgått från larm.";
const char* const kSigned = "har kvitterats.";
const char* const kUnsigned = "har avkvitterats.";
const char* const kBlocked = "har blockerats.";
const char* const kUnblocked = "har avblockerats.";

// Time comes only from the arguments. The operations take whole seconds and wAlarms_Work takes
// milliseconds, so Tick multiplies: Tick(110) passes 110000. Nothing happens at a deadline until a
// pass is made.
class Transitions : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(StartRegistry(), 0);
  }
  // One registry pass at second t.
  void Tick(uint64_t t) { wAlarms_Work(m_Registry, t * 1000); }
  // `what` is added to the failure message, since the helper is called from loops where the line
  // alone does not tell the case.
  void ExpectFlags(const wAlarm* a, int active, int state, int sign, int blocked, const std::string& what) {
    EXPECT_EQ(a->m_Active, active) << what;
    EXPECT_EQ(a->m_State, state) << what;
    EXPECT_EQ(a->m_Signed, sign) << what;
    EXPECT_EQ(a->m_Blocked, blocked) << what;
  }
  // The file holds exactly the alarm's flags and counter.
  void ExpectFile(const wAlarm* a, const std::string& what) {
    json_t* f = File(a);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(f) << what;
    // The record keeps its flags as integers, so they are compared with 1 to get a bool to set
    // against the JSON value.
    EXPECT_EQ(json_is_true(json_object_get(f, "active")), a->m_Active == 1) << what;
    EXPECT_EQ(json_is_true(json_object_get(f, "state")), a->m_State == 1) << what;
    EXPECT_EQ(json_is_true(json_object_get(f, "signed")), a->m_Signed == 1) << what;
    EXPECT_EQ(json_is_true(json_object_get(f, "blocked")), a->m_Blocked == 1) << what;
    EXPECT_EQ(json_integer_value(json_object_get(f, "counter")), a->m_Counter) << what;
    json_decref(f);
  }
};

TEST_F(Transitions, ConditionShorterThanTheDelayRaisesNothing) {
  wAlarm* a = NewAlarm(10);
  wAlarm_SetState(a, 1, 100);
  // Taking the updates also empties the list, so a later check sees only what came after this one.
  EXPECT_EQ(TakeUpdates(), (Strings{"STATE", "ALARMING_DELAYED"}));
  EXPECT_EQ(m_LastUpdateUuid, kAlarmUuid);
  // 100 + 10: the second of the condition plus the delay.
  EXPECT_EQ(a->m_Deadline, 110u);
  for (uint64_t t = 100; t <= 105; ++t) Tick(t);
  wAlarm_SetState(a, 0, 105);
  // These passes run well beyond second 110, where the cancelled deadline would have raised the
  // alarm.
  for (uint64_t t = 106; t <= 130; ++t) Tick(t);
  EXPECT_EQ(TakeUpdates(), Strings{}) << "a cancelled delay sends nothing";
  EXPECT_EQ(TakeEvents(), Strings{});
  ExpectFlags(a, 0, 0, 0, 0, "idle again");
  // 0 stands for no delay running.
  EXPECT_EQ(a->m_Deadline, 0u);
  ExpectFile(a, "after the cancelled delay");
}

TEST_F(Transitions, ConditionLongerThanTheDelayRaisesOnceAtTheDeadline) {
  wAlarm* a = NewAlarm(10);
  wAlarm_SetState(a, 1, 100);
  TakeUpdates();
  // The last pass here is one second before the deadline of 110, so raising must not happen yet;
  // the pass at 110 itself must do it.
  for (uint64_t t = 100; t <= 109; ++t) {
    Tick(t);
    ASSERT_EQ(a->m_Active, 0) << "raised early at " << t;
  }
  EXPECT_EQ(TakeUpdates(), Strings{});
  Tick(110);
  EXPECT_EQ(a->m_Active, 1);
  EXPECT_EQ(a->m_Deadline, 0u);
  // Fifteen more passes with the condition still present must not raise the alarm again, so the
  // checks below expect a single update and a single notification.
  for (uint64_t t = 111; t <= 125; ++t) Tick(t);
  EXPECT_EQ(TakeUpdates(), Strings{"ALARMING"});
  EXPECT_EQ(TakeEvents(), Strings{kAlarming});
  // The pass that raises the alarm also has to save it; no operation was called after the delay
  // began.
  ExpectFile(a, "raised by the task");
}

TEST_F(Transitions, ZeroDelayRaisesAtOnceAndTheTaskWorksOncePerSecond) {
  wAlarm* a = NewAlarm(0);
  wAlarm_SetState(a, 1, 50);
  // With no delay the second update is ALARMING, not ALARMING_DELAYED, and no pass is needed.
  EXPECT_EQ(TakeUpdates(), (Strings{"STATE", "ALARMING"}));
  EXPECT_EQ(TakeEvents(), Strings{kAlarming});
  // A delayed alarm on the same registry is looked at once per whole second only.
  wAlarm* b = NewAlarm(1, "7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f6", "Brandlarm");
  // Uses up second 60 before the delay of `b` starts there, so its deadline of 61 falls in a new
  // second.
  Tick(60);
  wAlarm_SetState(b, 1, 60);
  TakeUpdates();
  // Both calls lie in second 61 (61000 / 1000 and 61999 / 1000). The first raises `b`, and the
  // second must add nothing, so one ALARMING is left.
  wAlarms_Work(m_Registry, 61000);
  wAlarms_Work(m_Registry, 61999);
  EXPECT_EQ(b->m_Active, 1);
  EXPECT_EQ(TakeUpdates(), Strings{"ALARMING"});
  EXPECT_EQ(a->m_Active, 1);
}

TEST_F(Transitions, RetriggerCountsAndNotifiesOnceUntilIdle) {
  wAlarm* a = NewAlarm(0);
  // One action and what it must leave behind. The lists hold only what this step sent, while the
  // counter and the active flag are the values after it.
  struct Step {
    std::function<void()> m_Do;
    Strings m_Updates;
    Strings m_Events;
    uint32_t m_Counter;
    int m_Active;
  };
  // The counter counts conditions that come back while the alarm is still active: the first raise
  // leaves 0, steps 2 and 4 make it 1 and 2. Step 3 sends the RETURNED update but no notification,
  // as step 1 already sent that one. In step 6 the alarm is signed, so losing the condition leads
  // to IDLE instead of RETURNED and sets the counter back to 0.
  const std::vector<Step> steps = {
      {[&] { wAlarm_SetState(a, 1, 10); }, {"STATE", "ALARMING"}, {kAlarming}, 0, 1},
      {[&] { wAlarm_SetState(a, 0, 11); }, {"RETURNED"}, {kReturned}, 0, 1},
      {[&] { wAlarm_SetState(a, 1, 12); }, {"STATE"}, {}, 1, 1},
      {[&] { wAlarm_SetState(a, 0, 13); }, {"RETURNED"}, {}, 1, 1},
      {[&] { wAlarm_SetState(a, 1, 14); }, {"STATE"}, {}, 2, 1},
      // Signed with the condition present: still active until the condition goes.
      {[&] { EXPECT_EQ(wAlarm_SetSigned(a, 1), wAlarm_Changed); }, {"SIGNED"}, {kSigned}, 2, 1},
      {[&] { wAlarm_SetState(a, 0, 15); }, {"IDLE"}, {kIdle}, 0, 0},
      // Idle cleared the once-marks: the next alarm notifies again.
      {[&] { wAlarm_SetState(a, 1, 16); }, {"STATE", "ALARMING"}, {kAlarming}, 0, 1},
      {[&] { wAlarm_SetState(a, 0, 17); }, {"RETURNED"}, {kReturned}, 0, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // The order of the steps matters, since all of them act on the same alarm and build on its
    // state.
    steps[i].m_Do();
    const std::string what = "step " + std::to_string(i);
    EXPECT_EQ(TakeUpdates(), steps[i].m_Updates) << what;
    EXPECT_EQ(TakeEvents(), steps[i].m_Events) << what;
    EXPECT_EQ(a->m_Counter, steps[i].m_Counter) << what;
    EXPECT_EQ(a->m_Active, steps[i].m_Active) << what;
    // Checked after every step, so a transition that changes the record without saving it is found
    // at once.
    ExpectFile(a, what);
  }
}

// The order must match the names in Name(From), which are looked up by value.
enum class From { Idle, Delayed, Alarming, AlarmingSigned, Returned, Blocked, BlockedWithCondition, BlockedDelayed };
enum class Op { Sign, Unsign, Block, Unblock };

// A row of the table: start state, operation, and the expected outcome. Blocking also drops the
// condition, so from Alarming it ends with flags 0, 0, 0, 1. IDLE follows BLOCKED only if the
// alarm was active, which a delayed one is not. Signing a returned alarm makes it idle at once, so
// its signed flag ends at 0.
struct OpCase {
  From m_From;
  Op m_Op;
  int m_Code;
  Strings m_Updates;
  Strings m_Events;
  int m_Active, m_State, m_Signed, m_Blocked;
};

const char* Name(From f) {
  // Indexed by the enum value: a new state needs its name at the same place, or the lookup goes
  // wrong or past the end.
  static const char* const names[] = {"idle",     "delayed", "alarming", "alarming signed", "returned",
                                      "blocked",  "blocked with condition", "blocked, delay 10"};
  return names[static_cast<int>(f)];
}
const char* Name(Op o) {
  static const char* const names[] = {"sign", "unsign", "block", "unblock"};
  return names[static_cast<int>(o)];
}

// Every operation from every state: result code, updates, notifications, flags after.
const OpCase kOpCases[] = {
    {From::Idle, Op::Sign, wAlarm_Refused, {}, {}, 0, 0, 0, 0},
    {From::Idle, Op::Unsign, wAlarm_Unchanged, {}, {}, 0, 0, 0, 0},
    {From::Idle, Op::Block, wAlarm_Changed, {"BLOCKED"}, {kBlocked}, 0, 0, 0, 1},
    {From::Idle, Op::Unblock, wAlarm_Unchanged, {}, {}, 0, 0, 0, 0},
    {From::Delayed, Op::Sign, wAlarm_Refused, {}, {}, 0, 1, 0, 0},
    {From::Delayed, Op::Unsign, wAlarm_Unchanged, {}, {}, 0, 1, 0, 0},
    {From::Delayed, Op::Block, wAlarm_Changed, {"BLOCKED"}, {kBlocked}, 0, 0, 0, 1},
    {From::Delayed, Op::Unblock, wAlarm_Unchanged, {}, {}, 0, 1, 0, 0},
    {From::Alarming, Op::Sign, wAlarm_Changed, {"SIGNED"}, {kSigned}, 1, 1, 1, 0},
    {From::Alarming, Op::Unsign, wAlarm_Unchanged, {}, {}, 1, 1, 0, 0},
    {From::Alarming, Op::Block, wAlarm_Changed, {"BLOCKED", "IDLE"}, {kBlocked, kIdle}, 0, 0, 0, 1},
    {From::Alarming, Op::Unblock, wAlarm_Unchanged, {}, {}, 1, 1, 0, 0},
    {From::AlarmingSigned, Op::Sign, wAlarm_Unchanged, {}, {}, 1, 1, 1, 0},
    {From::AlarmingSigned, Op::Unsign, wAlarm_Changed, {"UNSIGNED"}, {kUnsigned}, 1, 1, 0, 0},
    {From::AlarmingSigned, Op::Block, wAlarm_Changed, {"BLOCKED", "IDLE"}, {kBlocked, kIdle}, 0, 0, 0, 1},
    {From::AlarmingSigned, Op::Unblock, wAlarm_Unchanged, {}, {}, 1, 1, 1, 0},
    {From::Returned, Op::Sign, wAlarm_Changed, {"SIGNED", "IDLE"}, {kSigned, kIdle}, 0, 0, 0, 0},
    {From::Returned, Op::Unsign, wAlarm_Unchanged, {}, {}, 1, 0, 0, 0},
    {From::Returned, Op::Block, wAlarm_Changed, {"BLOCKED", "IDLE"}, {kBlocked, kIdle}, 0, 0, 0, 1},
    {From::Returned, Op::Unblock, wAlarm_Unchanged, {}, {}, 1, 0, 0, 0},
    {From::Blocked, Op::Sign, wAlarm_Refused, {}, {}, 0, 0, 0, 1},
    {From::Blocked, Op::Unsign, wAlarm_Unchanged, {}, {}, 0, 0, 0, 1},
    {From::Blocked, Op::Block, wAlarm_Unchanged, {}, {}, 0, 0, 0, 1},
    {From::Blocked, Op::Unblock, wAlarm_Changed, {"UNBLOCKED", "IDLE"}, {kUnblocked, kIdle}, 0, 0, 0, 0},
    {From::BlockedWithCondition, Op::Unblock, wAlarm_Changed, {"UNBLOCKED", "ALARMING"}, {kUnblocked, kAlarming},
     1, 1, 0, 0},
    {From::BlockedDelayed, Op::Unblock, wAlarm_Changed, {"UNBLOCKED", "ALARMING_DELAYED"}, {kUnblocked}, 0, 1, 0, 0},
};

// Reaches the state through the same operations the tests check, so flags, deadline and once-marks
// fit together. Only the delay is set directly. The seconds used stay below the 200 at which
// blocking and unblocking follow.
wAlarm* Prepare(wAlarm* a, From from) {
  switch (from) {
    case From::Idle: break;
    // The delay has to be set before the condition, because the deadline is worked out when the
    // condition arrives.
    case From::Delayed: a->m_Delay = 10; wAlarm_SetState(a, 1, 100); break;
    case From::Alarming: wAlarm_SetState(a, 1, 100); break;
    case From::AlarmingSigned: wAlarm_SetState(a, 1, 100); wAlarm_SetSigned(a, 1); break;
    // Not signed, so the alarm stays active after its condition has gone.
    case From::Returned: wAlarm_SetState(a, 1, 100); wAlarm_SetState(a, 0, 101); break;
    case From::Blocked: wAlarm_SetBlocked(a, 1, 100); break;
    // Blocked first, condition second. The other way round, blocking would clear the condition and
    // leave the plain Blocked state.
    case From::BlockedWithCondition: wAlarm_SetBlocked(a, 1, 100); wAlarm_SetState(a, 1, 101); break;
    case From::BlockedDelayed:
      a->m_Delay = 10;
      wAlarm_SetBlocked(a, 1, 100);
      wAlarm_SetState(a, 1, 101);
      break;
  }
  return a;
}

TEST_F(Transitions, EveryOperationFromEveryState) {
  int index = 0;
  for (const OpCase& c : kOpCases) {
    // Gives an alarm of its own, and so a file of its own, to each row. The index is padded to two
    // digits to keep the last group at twelve: index 7 ends in "000000000007".
    const std::string uuid = "7d3c1e0a-2b4f-4c6d-8e9f-0000000000" + std::string(index < 10 ? "0" : "") +
                             std::to_string(index);
    ++index;
    const std::string what = std::string(Name(c.m_Op)) + " from " + Name(c.m_From);
    wAlarm* a = Prepare(NewAlarm(0, uuid.c_str()), c.m_From);
    // Drops what Prepare sent, so the checks below see only the operation itself.
    TakeUpdates();
    TakeEvents();
    // Prepare may have set the delay directly, which does not save. Saving here makes `before`
    // match the record, so any later difference comes from the operation.
    wAlarm_Save(a);
    const std::string before = ReadFile(a->m_FilePath);
    int code = 0;
    switch (c.m_Op) {
      case Op::Sign: code = wAlarm_SetSigned(a, 1); break;
      case Op::Unsign: code = wAlarm_SetSigned(a, 0); break;
      case Op::Block: code = wAlarm_SetBlocked(a, 1, 200); break;
      case Op::Unblock: code = wAlarm_SetBlocked(a, 0, 200); break;
    }
    EXPECT_EQ(code, c.m_Code) << what;
    EXPECT_EQ(TakeUpdates(), c.m_Updates) << what;
    EXPECT_EQ(TakeEvents(), c.m_Events) << what;
    ExpectFlags(a, c.m_Active, c.m_State, c.m_Signed, c.m_Blocked, what);
    if (c.m_Code == wAlarm_Changed) {
      ExpectFile(a, what);
    } else {
      // Refused and unchanged operations alike must leave the file byte for byte as it was.
      EXPECT_EQ(ReadFile(a->m_FilePath), before) << what << ": an unchanged alarm is not written";
    }
    if (c.m_From == From::BlockedDelayed) {
      // The delay starts anew at the unblocking: 200 + 10. Counted from the condition at 101 it
      // would have been 111.
      EXPECT_EQ(a->m_Deadline, 210u) << what;
    }
    if (c.m_Blocked) {
      // A blocked alarm has no delay running. Blocking from Delayed has to clear the deadline of
      // 110, or a later pass could still raise the alarm.
      EXPECT_EQ(a->m_Deadline, 0u) << what;
    }
  }
}

TEST_F(Transitions, WhileBlockedOnlyTheConditionIsRemembered) {
  wAlarm* a = NewAlarm(0);
  wAlarm_SetBlocked(a, 1, 10);
  TakeUpdates();
  TakeEvents();
  // The condition comes, goes and comes again; only the last value counts, and no update tells of
  // it.
  wAlarm_SetState(a, 1, 11);
  wAlarm_SetState(a, 0, 12);
  wAlarm_SetState(a, 1, 13);
  EXPECT_EQ(TakeUpdates(), Strings{});
  EXPECT_EQ(TakeEvents(), Strings{});
  ExpectFlags(a, 0, 1, 0, 1, "blocked with the condition");
  // The record is saved although nothing is sent, so the file shows state and blocked as true and
  // active as false.
  ExpectFile(a, "the condition is persisted while blocked");
}

TEST_F(Transitions, NotificationTextsNameAreaDeviceTitleAndEvent) {
  wAlarm* a = NewAlarm(0, kAlarmUuid, "Frysrum \"B\"");
  // The eight calls give eleven notifications. Signing at the third call, blocking and unblocking
  // send two apiece, because the alarm also becomes idle. The raise at second 3 is notified again,
  // as going idle cleared the once-marks.
  wAlarm_SetState(a, 1, 1);
  wAlarm_SetState(a, 0, 2);
  wAlarm_SetSigned(a, 1);
  wAlarm_SetState(a, 1, 3);
  wAlarm_SetSigned(a, 1);
  wAlarm_SetSigned(a, 0);
  wAlarm_SetBlocked(a, 1, 4);
  wAlarm_SetBlocked(a, 0, 5);
  std::vector<std::string> texts;
  // Reads the recorded notifications directly, since the full text, the recipient and the
  // description are all needed here.
  for (const Notice& n : g_State.m_Notices) {
    texts.push_back(n.m_Text);
    EXPECT_EQ(n.m_Recipient, kRecipient);
    EXPECT_EQ(n.m_Description, "Rum 12");
  }
  // Area, '/', device name, ": " and the title. The quotes in the title appear as they are,
  // without backslashes.
  const std::string head = "Hus A/Styr 1: Frysrum \"B\" ";
  EXPECT_EQ(texts, (Strings{head + "larmar!", head + "har återgått från larm.", head + "har kvitterats.",
                            head + "har återgått till normalt läge.", head + "larmar!", head + "har kvitterats.",
                            head + "har avkvitterats.", head + "har blockerats.", head + "har återgått till normalt läge.",
                            head + "har avblockerats.", head + "har återgått till normalt läge."}));
  // Without "area" and "name" in the configuration the text keeps its shape.
  g_State.m_Config.erase("area");
  g_State.m_Config.erase("name");
  // Emptied so that index 0 below is the text made without the two settings; '/' and ": " stay in
  // it.
  g_State.m_Notices.clear();
  EXPECT_EQ(wAlarm_SetEvent(a, wAlarm_Event_Alarming), 1);
  ASSERT_EQ(g_State.m_Notices.size(), 1u);
  EXPECT_EQ(g_State.m_Notices[0].m_Text, "/: Frysrum \"B\" larmar!");
  EXPECT_EQ(wAlarm_SetEvent(a, 7), 0) << "no event 7";
}

struct RightsCase {
  const char* m_What;
  std::string m_Rights;
  Strings m_Recipients;
};

const std::string kA = "0b6f2d4e-1c3a-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kB = "1c7a3e5f-2d4b-4f6a-9b8c-0d1e2f3a4b5c";

TEST(Rights, RecipientsFromTheRightsText) {
  // An entry counts when it has a UUID, '#', exactly five rights characters and a closing ';'.
  // "X-" is not dropped as a prefix, so "X-" plus 36 characters makes 38, which is no UUID, and
  // just that entry is skipped. One character more makes 39 and ends the scan, so the valid entry
  // after it is lost too.
  const RightsCase cases[] = {
      {"one user", "U-" + kA + "#rwxsa;", {kA}},
      {"prefixes and plain ids", kA + "#r----;G-" + kB + "#rw---;", {kA, kB}},
      {"every kind prefix is dropped", "A-" + kA + "#abcde;N-" + kB + "#abcde;", {kA, kB}},
      {"the last entry lacks its ';'", "U-" + kA + "#rwxsa;U-" + kB + "#rwxsa", {kA}},
      {"rights not five characters", "U-" + kA + "#rwxs;U-" + kB + "#rwxsaa;", {}},
      {"not a UUID", "U-" + kA.substr(0, 35) + "g#rwxsa;U-" + kB + "#rwxsa;", {kB}},
      {"an identifier longer than 38 stops the scan", "X-" + kA + "x#rwxsa;U-" + kB + "#rwxsa;", {}},
      {"an unknown prefix is part of the identifier", "X-" + kA + "#rwxsa;U-" + kB + "#rwxsa;", {kB}},
      {"upper-case UUID", "U-" + std::string("0B6F2D4E-1C3A-4E5F-8A7B-9C0D1E2F3A4B") + "#rwxsa;", {kA}},
      {"entry without '#'", kA + ";U-" + kB + "#rwxsa;", {kB}},
      {"empty", "", {}},
  };
  for (const RightsCase& c : cases) {
    // Room for eight recipients of 16 bytes, the binary form of a UUID; no case here has more than
    // two entries.
    uint8_t out[8][16];
    const size_t n = wAlarms_ParseRights(c.m_Rights.c_str(), out, 8);
    Strings got;
    for (size_t i = 0; i < n; ++i) {
      // One more than the text length, for the closing NUL.
      char text[uuid_TextLength + 1];
      // Turned back into text for the comparison. This gives lower case, so the upper-case entry
      // is expected as kA.
      uuid_ToString(out[i], text);
      got.push_back(text);
    }
    EXPECT_EQ(got, c.m_Recipients) << c.m_What;
  }
  // No text and no buffer: the result is 0 recipients.
  EXPECT_EQ(wAlarms_ParseRights(nullptr, nullptr, 0), 0u);
}

TEST(Rights, AtMostTheBoundOfRecipients) {
  std::string rights;
  // Ten entries over the bound, all for the same user. The full count expected below therefore
  // also shows that duplicates are not merged.
  for (size_t i = 0; i < wAlarms_MaxRecipients + 10; ++i) rights += "U-" + kA + "#rwxsa;";
  static uint8_t out[wAlarms_MaxRecipients][16];
  EXPECT_EQ(wAlarms_ParseRights(rights.c_str(), out, wAlarms_MaxRecipients), wAlarms_MaxRecipients);
}

TEST_F(Transitions, UpdatesWaitForQueueRoomAndKeepTheirOrder) {
  wAlarm* a = NewAlarm(0);
  // Fill the transport queue to its limit with other traffic.
  std::vector<ComMessage*> filler;
  // Fills the queue up to the transport's own limit, whatever that is, and keeps the messages so
  // they can be taken out again.
  while (dIdeTransport_HasRoom(&m_Transport)) {
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeTransport_CreateMessage(&m_Transport, ComMessage_Type_UnAck, 0, &m), 0);
    filler.push_back(m);
  }
  wAlarm_SetState(a, 1, 10);
  wAlarm_SetSigned(a, 1);
  // STATE and ALARMING from the condition, SIGNED from the signing.
  EXPECT_EQ(m_Registry->m_PendingUpdates.size(), 3u);
  // The queue drains; the next pass sends what waited, in order.
  for (ComMessage* m : filler) {
    // Taken off the queue before it is disposed of, or the queue would still point to a freed
    // message.
    LinkedList_Remove(&m_Transport.m_Queue, m);
    ComMessage_DisposePtr(m);
  }
  // Waiting updates are sent by a pass of the registry; room in the queue alone does not send
  // them.
  wAlarms_Work(m_Registry, 10500);
  EXPECT_TRUE(m_Registry->m_PendingUpdates.empty());
  EXPECT_EQ(TakeUpdates(), (Strings{"STATE", "ALARMING", "SIGNED"}));
}

TEST_F(Transitions, WaitingUpdatesAreBounded) {
  wAlarm* a = NewAlarm(0);
  m_Registry->m_Session->m_Device = nullptr;  // no transport: everything waits
  // Five more than may wait. They are counted as dropped and the list stays at its bound.
  for (size_t i = 0; i < wAlarms_MaxPendingUpdates + 5; ++i) wAlarm_SendUpdate(a, "STATE");
  EXPECT_EQ(m_Registry->m_PendingUpdates.size(), wAlarms_MaxPendingUpdates);
  EXPECT_EQ(m_Registry->m_UpdatesDropped, 5u);
  // Gives the session its device back before the fixture tears everything down.
  m_Registry->m_Session->m_Device = g_State.m_Device;
}

}  // namespace
