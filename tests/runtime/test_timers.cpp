/*
 * Feeds chosen monotonic and wall times to the timer list in g_Scheduler and checks which
 * callbacks run, what next due time they are handed and which timers stay listed. The fixture
 * builds a fresh scheduler on a reset worker for each test. Record is the callback that tests
 * register: it logs each firing in g_Fired, then re-arms or removes timers as its Owner asks, so
 * changes made in the middle of a walk are exercised too. Tests clear g_Fired between runs so that
 * a check sees only the latest firings.
 */
#include "runtime/timers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// The result lies strictly after t, on a grid that restarts at each larger unit and is cut at that
// unit's end. For 3599999 with period 1001 the next multiple would be 3600597, past the hour, so
// 3600000 is returned. A result of 0 means that the period has no grid.
TEST(SchedulerAlign, Vectors) {
  struct Case {
    uint64_t t, period, expected;
  };
  const Case cases[] = {
      {61500, 15000, 75000},
      {57000, 7000, 60000},  // the grid restarts at the minute, not at 63000
      {1500, 1000, 2000},
      {0, 1000, 1000},
      {999, 1000, 1000},
      {1000, 1000, 2000},  // exactly on the grid: the next point
      {1000, 250, 1250},
      {59999, 60000, 60000},
      {60000, 60000, 120000},
      {3599999, 1001, 3600000},            // hour unit, cut at the hour
      {3600000 + 1, 900000, 4500000},      // quarter hours
      {86400000 + 5, 3600001, 86400000 + 3600001},  // day unit for a period just above an hour
      {604800000 - 1, 86400001, 604800000},         // week unit
      {2592000000ull + 1, 604800001, 2592000000ull + 604800001},  // 30-day unit
      {1, 31536000000ull, 31536000000ull},                        // 365-day unit
      {5, 0, 0},                                                  // no period
      {5, 31536000001ull, 0},                                     // beyond the largest unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scheduler_Align(c.t, c.period), c.expected) << "t=" << c.t << " period=" << c.period;
  }
}

// next is on the timer's own clock: wall time for a wall-clock timer, monotonic otherwise, and 0
// for a one-shot.
struct Fired {
  std::string name;
  uint64_t now, wallNow, next;
};
std::vector<Fired> g_Fired;

// A timer's user data: its name and what its callback does.
struct Owner {
  std::string name;
  uint64_t rearmTo = 0;        // one-shot that re-arms itself once
  bool removeSelf = false;
  Owner* removeOther = nullptr;
};

// Skips timers marked m_Removed, which may still be linked while a walk is under way, so a removed
// timer counts as gone at once. With several timers for one owner the first in list order is
// returned. g_Scheduler must not be null.
SchedulerTimer* Find(void* userData) {
  for (LinkedList_Node* n = g_Scheduler->m_Timers.m_First; n; n = n->m_Next) {
    auto* t = static_cast<SchedulerTimer*>(n->m_Value);
    if (t->m_UserData == userData && !t->m_Removed) return t;
  }
  return nullptr;
}

void Record(void* userData, uint64_t now, uint64_t wallNow, uint64_t next) {
  auto* o = static_cast<Owner*>(userData);
  g_Fired.push_back({o->name, now, wallNow, next});
  // A one-shot survives its firing when the callback moves m_Due ahead. Clearing rearmTo makes the
  // second firing the last. Find must succeed here, so a timer has to stay listed and unmarked
  // while its own callback runs.
  if (o->rearmTo) {
    Find(o)->m_Due = o->rearmTo;
    o->rearmTo = 0;
  }
  if (o->removeSelf) {
    EXPECT_EQ(Scheduler_RemoveTimer(o), 0);
  }
  if (o->removeOther) {
    EXPECT_EQ(Scheduler_RemoveTimer(o->removeOther), 0);
  }
}

std::vector<std::string> FiredNames() {
  std::vector<std::string> names;
  for (const Fired& f : g_Fired) names.push_back(f.name);
  return names;
}

class TimersTest : public ::testing::Test {
 protected:
  // The worker is reset before the scheduler registers its task, which is why that task gets id 0
  // and is the only one listed.
  void SetUp() override {
    g_Fired.clear();
    StateMachineWorker_Reset();
    LogCapture_Start();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    log = LogCapture_Stop();
  }
  // Dispose marks the scheduler's task, so it comes before the reset that empties the worker. Some
  // tests have already disposed by now, so a second call has to be accepted.
  void TearDown() override {
    Scheduler_Dispose();
    StateMachineWorker_Reset();
  }
  // For loops that need a fresh scheduler per case. Without the dispose, Scheduler_Initialize
  // would return 1 for the live scheduler and SetUp's assertion would fail.
  void SetUpAgain() {
    Scheduler_Dispose();
    SetUp();
  }
  void Run(uint64_t now, uint64_t wallNow = 0) { Scheduler_RunTimers(g_Scheduler, now, wallNow); }
  std::string log;
};

TEST_F(TimersTest, InitializeLogsAndCreatesTheSchedulerTask) {
  EXPECT_NE(log.find("Scheduler_Initialize: 0\r\n"), std::string::npos) << log;
  ASSERT_NE(g_Scheduler, nullptr);
  StateMachineTask* t = g_Scheduler->m_Task;
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->m_Name.m_Str, "Scheduler");
  EXPECT_EQ(t->m_Id, 0u);
  EXPECT_EQ(t->m_Owner, g_Scheduler);
  EXPECT_EQ(g_StateMachineWorker.m_Tasks.m_Count, 1);
  LogCapture_Start();
  EXPECT_EQ(Scheduler_Initialize(), 1);
  EXPECT_NE(LogCapture_Stop().find("Scheduler_Initialize: 1\r\n"), std::string::npos);
}

TEST_F(TimersTest, AddRefusesWhatCannotWork) {
  Owner o{"o"};
  struct Case {
    SchedulerTimer_Callback cb;
    uint64_t period;
    uint8_t flags;
    int expected;
  };
  const Case cases[] = {
      {Record, 0, SchedulerTimer_Repeat, -2},
      {Record, 0, 0, -2},
      {nullptr, 1000, 0, -2},
      {Record, 31536000001ull, SchedulerTimer_Align | SchedulerTimer_Repeat, -2},
      {Record, 31536000001ull, SchedulerTimer_Repeat, 0},  // unaligned: any period
      {Record, 1, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Scheduler_AddTimerAt(&o, c.cb, c.period, c.flags, 10, 20), c.expected) << c.period;
  // Only the last two cases were accepted. Both belong to the same owner, so an owner may hold
  // several timers.
  EXPECT_EQ(g_Scheduler->m_Timers.m_Count, 2);
  Scheduler_Dispose();
  EXPECT_EQ(Scheduler_AddTimerAt(&o, Record, 1000, 0, 10, 20), -1);
}

// An unaligned timer is due at the moment it is added, not one period later. An aligned one waits
// for the next grid point: wall time 1700000061500 is 21500 ms into its minute, so a 15000 ms
// period gives the 30000 mark, 1700000070000.
TEST_F(TimersTest, FirstDueTimeComesFromTheTimersOwnClock) {
  const uint64_t now = 5000, wall = 1700000061500ull;
  struct Case {
    uint8_t flags;
    uint64_t period;
    uint64_t due;
  };
  const Case cases[] = {
      {0, 1000, now},
      {SchedulerTimer_Align, 1000, 6000},
      {SchedulerTimer_WallClock, 1000, wall},
      {SchedulerTimer_WallClock | SchedulerTimer_Align | SchedulerTimer_Repeat, 15000, 1700000070000ull},
  };
  Owner owners[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Scheduler_AddTimerAt(&owners[i], Record, cases[i].period, cases[i].flags, now, wall), 0);
    EXPECT_EQ(Find(&owners[i])->m_Due, cases[i].due) << i;
  }
}

TEST_F(TimersTest, WallClockTimersFollowTheWallClock) {
  Owner wallT{"wall"}, monoT{"mono"};
  const uint64_t wall = 1700000000000ull;
  ASSERT_EQ(Scheduler_AddTimerAt(&wallT, Record, 60000, SchedulerTimer_WallClock | SchedulerTimer_Repeat, 1000, wall),
            0);
  ASSERT_EQ(Scheduler_AddTimerAt(&monoT, Record, 60000, SchedulerTimer_Repeat, 1000, wall), 0);
  Run(1000, wall);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"wall", "mono"}));
  g_Fired.clear();
  // The monotonic clock moves on a minute; the wall clock does not.
  Run(61000, wall + 10);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"mono"}));
  g_Fired.clear();
  Run(61010, wall + 60000);
  ASSERT_EQ(FiredNames(), (std::vector<std::string>{"wall"}));
  EXPECT_EQ(g_Fired[0].now, 61010u);
  EXPECT_EQ(g_Fired[0].wallNow, wall + 60000);
  EXPECT_EQ(g_Fired[0].next, wall + 120000);
}

// Up to four periods late, each firing moves the due time by one period, so four late gives five
// calls. At five late there is one call and the next due time is now plus one period.
TEST_F(TimersTest, LateRepeatingTimerCatchesUpOrIsRearmedFromNow) {
  const uint64_t period = 1000, due = 10000;
  struct Case {
    uint64_t periodsLate;
    size_t fires;     // while the clock stands still
    uint64_t dueAfter;
  };
  const Case cases[] = {
      {0, 1, due + period},
      {1, 2, due + 2 * period},
      {3, 4, due + 4 * period},  // once per pass until caught up
      {4, 5, due + 5 * period},  // the largest lag that still catches up
      {5, 1, due + 5 * period + period},
      {1000, 1, due + 1000 * period + period},  // a wall-clock jump: one call, not a thousand
  };
  for (const Case& c : cases) {
    SetUpAgain();
    Owner o{"late"};
    ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, period, SchedulerTimer_Repeat, due, 0), 0);
    const uint64_t now = due + c.periodsLate * period;
    // The clock stands still and there are more passes than any case needs, so extra firings would
    // show in the count.
    for (int pass = 0; pass < 2000; ++pass) Run(now);
    SCOPED_TRACE(c.periodsLate);
    EXPECT_EQ(g_Fired.size(), c.fires);
    EXPECT_EQ(Find(&o)->m_Due, c.dueAfter);
    for (size_t i = 0; i + 1 < g_Fired.size(); ++i) EXPECT_EQ(g_Fired[i].next, due + (i + 1) * period);
  }
}

TEST_F(TimersTest, AlignedRepeatingTimerStaysOnTheGrid) {
  Owner o{"aligned"};
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 15000, SchedulerTimer_Repeat | SchedulerTimer_Align, 61500, 0), 0);
  EXPECT_EQ(Find(&o)->m_Due, 75000u);
  Run(74999);
  EXPECT_TRUE(g_Fired.empty());
  Run(75200);
  ASSERT_EQ(g_Fired.size(), 1u);
  EXPECT_EQ(g_Fired[0].next, 90000u);
  // Late by hours: the next due time is the next grid point, fired once.
  Run(3 * 3600000 + 100);
  Run(3 * 3600000 + 100);
  EXPECT_EQ(g_Fired.size(), 2u);
  // Re-arming from now would give 10815100; the grid point after 10800100 is 10815000.
  EXPECT_EQ(Find(&o)->m_Due, 3u * 3600000 + 15000);
}

// The pending timer sits between two that fire, so the walk has to go on past both a removal and a
// timer not yet due. Firing follows the order of adding.
TEST_F(TimersTest, OneShotTimersFireOnceAndAreRemoved) {
  Owner a{"a"}, b{"b"}, later{"later"}, rearm{"rearm"};
  rearm.rearmTo = 9000;
  ASSERT_EQ(Scheduler_AddTimerAt(&a, Record, 500, 0, 1000, 0), 0);
  ASSERT_EQ(Scheduler_AddTimerAt(&later, Record, 500, 0, 5000, 0), 0);
  ASSERT_EQ(Scheduler_AddTimerAt(&b, Record, 500, 0, 1000, 0), 0);
  ASSERT_EQ(Scheduler_AddTimerAt(&rearm, Record, 500, 0, 1000, 0), 0);
  Run(2000);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"a", "b", "rearm"}));
  for (const Fired& f : g_Fired) EXPECT_EQ(f.next, 0u);
  EXPECT_EQ(Find(&a), nullptr);
  EXPECT_EQ(Find(&b), nullptr);
  ASSERT_NE(Find(&later), nullptr);
  ASSERT_NE(Find(&rearm), nullptr);
  EXPECT_EQ(Find(&rearm)->m_Due, 9000u);
  g_Fired.clear();
  Run(9000);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"later", "rearm"}));
  EXPECT_EQ(g_Scheduler->m_Timers.m_Count, 0);
}

TEST_F(TimersTest, RemovalInsideCallbacks) {
  Owner self{"self"}, killer{"killer"}, victim{"victim"}, tail{"tail"};
  self.removeSelf = true;
  killer.removeOther = &victim;
  for (Owner* o : {&self, &killer, &victim, &tail})
    ASSERT_EQ(Scheduler_AddTimerAt(o, Record, 100, SchedulerTimer_Repeat, 0, 0), 0);
  Run(50);
  // The victim was removed before its turn and never fires.
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"self", "killer", "tail"}));
  // Timers removed during the walk are unlinked by the time Run returns.
  EXPECT_EQ(g_Scheduler->m_Timers.m_Count, 2);
  EXPECT_EQ(Find(&self), nullptr);
  EXPECT_EQ(Find(&victim), nullptr);
  // The victim is gone, so a second attempt would return 1 and fail the check in Record.
  killer.removeOther = nullptr;
  g_Fired.clear();
  Run(150);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"killer", "tail"}));
  // Outside a walk: removes the first timer of that owner, then reports none left.
  EXPECT_EQ(Scheduler_RemoveTimer(&tail), 0);
  EXPECT_EQ(Scheduler_RemoveTimer(&tail), 1);
  EXPECT_EQ(g_Scheduler->m_Timers.m_Count, 1);
}

// One call removes one timer, the earliest added; the 777 period tells which is left.
TEST_F(TimersTest, RemoveTakesTheFirstTimerOfAnOwner) {
  Owner o{"o"};
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 100, SchedulerTimer_Repeat, 0, 0), 0);
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 777, SchedulerTimer_Repeat, 0, 0), 0);
  EXPECT_EQ(Scheduler_RemoveTimer(&o), 0);
  ASSERT_EQ(g_Scheduler->m_Timers.m_Count, 1);
  EXPECT_EQ(static_cast<SchedulerTimer*>(g_Scheduler->m_Timers.m_First->m_Value)->m_Period, 777u);
}

// A task whose m_Owner is not the scheduler gets a log line and no timer runs; the timer stays due
// and fires once the real task is passed.
TEST_F(TimersTest, WorkChecksItsTaskContext) {
  Owner o{"o"};
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 100, 0, 0, 0), 0);
  StateMachineTask foreign{};
  int other = 0;
  foreign.m_Owner = &other;
  LogCapture_Start();
  Scheduler_Work(&foreign, 1000);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Scheduler_Work: Invalid StateMachineTask context!\r\n"), std::string::npos) << out;
  EXPECT_TRUE(g_Fired.empty());
  Scheduler_Work(g_Scheduler->m_Task, 1000);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"o"}));
}

TEST_F(TimersTest, TimersRunFromTheSchedulerTask) {
  Owner o{"o"};
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 100, 0, 0, 0), 0);
  // Returns at once as a time-out with nothing readable, so the pass does not really sleep.
  g_StateMachineWorker.m_Hooks.m_Wait = [](pollfd*, int, uint64_t) { return 0; };
  StateMachineWorker_Pass(500, 0);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"o"}));
}

TEST_F(TimersTest, DisposeMarksTheTaskAndFreesTimers) {
  Owner o{"o"};
  ASSERT_EQ(Scheduler_AddTimerAt(&o, Record, 100, SchedulerTimer_Repeat, 0, 0), 0);
  // Saved first because Dispose sets g_Scheduler to null. The task itself is only marked, so it
  // can still be read afterwards. Removing without a scheduler returns 1, the same as finding no
  // timer.
  StateMachineTask* task = g_Scheduler->m_Task;
  Scheduler_Dispose();
  EXPECT_EQ(g_Scheduler, nullptr);
  EXPECT_EQ(task->m_Dispose, 1);
  EXPECT_EQ(Scheduler_RemoveTimer(&o), 1);
}

}  // namespace
