#include "runtime/scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

// The scheduler runs here on a simulated clock: the pause hook advances simulated time
// instead of sleeping, work functions add their own simulated cost, and the processor
// clock is a counter the tasks advance.

namespace {

uint64_t g_Us = 0;         // simulated monotonic time, microseconds
int64_t g_Cpu = 0;         // simulated processor ticks
std::vector<uint32_t> g_Sleeps;
int g_Clears = 0;

uint32_t FakeSeconds() { return static_cast<uint32_t>(g_Us / 1000000u); }
int64_t FakeCpu() { return g_Cpu; }
int FakeWait(pollfd*, int, uint64_t ns) {
  g_Sleeps.push_back(static_cast<uint32_t>(ns / 1000u));
  g_Us += ns / 1000u;
  return 0;
}
uint64_t FakeNs() { return g_Us * 1000u; }
void FakeClear() { ++g_Clears; }

uint64_t NowMs() { return g_Us / 1000u; }
uint64_t g_WallOffsetMs = 1700000000000ull;

// One pass at the simulated time.
void Pass() { StateMachineWorker_Pass(NowMs(), g_WallOffsetMs + NowMs()); }

// Per-task behaviour, kept in the task's context.
struct Probe {
  std::string label;
  int runs = 0;
  uint64_t costUs = 0;      // simulated wall time per call
  int64_t cpu = 0;          // simulated processor ticks per call
  bool disposeSelf = false;
  StateMachineTask* disposeOther = nullptr;
  std::vector<std::string>* trace = nullptr;
  uint64_t lastNow = 0;
};

void ProbeWork(StateMachineTask* task, uint64_t now) {
  auto* p = static_cast<Probe*>(task->m_Context);
  p->runs++;
  p->lastNow = now;
  g_Us += p->costUs;
  g_Cpu += p->cpu;
  if (p->trace) p->trace->push_back(p->label);
  if (p->disposeSelf) task->m_Dispose = 1;
  if (p->disposeOther) {
    p->disposeOther->m_Dispose = 1;
    p->disposeOther = nullptr;
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Us = 0;
    g_Cpu = 0;
    g_Sleeps.clear();
    g_Clears = 0;
    StateMachineWorker_Reset();
    StateMachineWorker& w = g_StateMachineWorker;
    w.m_Hooks = StateMachineWorker_Hooks{FakeSeconds, FakeCpu, FakeWait, FakeClear, FakeNs};
    w.m_NextStatsSecond = 1;
  }
  void TearDown() override { StateMachineWorker_Reset(); }

  // Starts the pause control on the simulated clock.
  static void Throttle() {
    StateMachineWorker_ResetThrottle();
    g_StateMachineWorker.m_WindowEnd = NowMs() + 1000;
  }

  StateMachineTask* Ordinary(Probe* p, const char* name = "task", const char* sub = nullptr) {
    StateMachineTask* t = StateMachineWorker_CreateTask(p, ProbeWork, name, sub);
    EXPECT_NE(t, nullptr);
    return t;
  }
  StateMachineTask* Prio(Probe* p) {
    StateMachineTask* t = StateMachineWorker_CreatePrio(p, ProbeWork);
    EXPECT_NE(t, nullptr);
    return t;
  }
};

bool Listed(const LinkedList& list, const StateMachineTask* t) { return LinkedList_Contains(&list, t) == 1; }

TEST_F(SchedulerTest, OneOrdinaryTaskPerPassAndEveryPriorityTaskEveryPass) {
  struct Case {
    int ordinary;
    int prio;
    int passes;
  };
  const Case cases[] = {{0, 2, 5}, {1, 0, 4}, {3, 2, 9}, {4, 1, 6}};
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::string> trace;
    std::vector<Probe> ord(c.ordinary), pri(c.prio);
    for (int i = 0; i < c.ordinary; ++i) {
      ord[i].label = "o" + std::to_string(i);
      ord[i].trace = &trace;
      Ordinary(&ord[i]);
    }
    for (int i = 0; i < c.prio; ++i) {
      pri[i].label = "p" + std::to_string(i);
      pri[i].trace = &trace;
      Prio(&pri[i]);
    }
    for (int k = 0; k < c.passes; ++k) Pass();

    std::vector<std::string> expected;
    for (int k = 0; k < c.passes; ++k) {
      for (int i = 0; i < c.prio; ++i) expected.push_back("p" + std::to_string(i));
      if (c.ordinary) expected.push_back("o" + std::to_string(k % c.ordinary));
    }
    SCOPED_TRACE("ordinary " + std::to_string(c.ordinary) + ", prio " + std::to_string(c.prio));
    EXPECT_EQ(trace, expected);
    // No ordinary task: the pass neither pauses nor counts.
    EXPECT_EQ(g_Sleeps.size(), c.ordinary ? static_cast<size_t>(c.passes) : 0u);
    uint64_t sweeps = c.ordinary ? static_cast<uint64_t>(c.passes / c.ordinary) : 0;
    EXPECT_EQ(g_StateMachineWorker.m_TotalSweeps, sweeps);
  }
}

TEST_F(SchedulerTest, WorkReceivesThePassTime) {
  Probe o, p;
  Ordinary(&o);
  Prio(&p);
  StateMachineWorker_Pass(123456, 99);
  EXPECT_EQ(o.lastNow, 123456u);
  EXPECT_EQ(p.lastNow, 123456u);
}

TEST_F(SchedulerTest, DisposalHappensOnlyAtTheNextVisit) {
  // A disposes itself; its record must survive until the scheduler comes back to it.
  Probe a, b, c;
  a.label = "a";
  b.label = "b";
  c.label = "c";
  a.disposeSelf = true;
  StateMachineTask* ta = Ordinary(&a);
  StateMachineTask* tb = Ordinary(&b);
  StateMachineTask* tc = Ordinary(&c);
  Pass();  // runs a, which disposes itself
  EXPECT_EQ(a.runs, 1);
  EXPECT_TRUE(Listed(g_StateMachineWorker.m_Tasks, ta));
  EXPECT_EQ(ta->m_Dispose, 1);
  // b disposes c, which has not been visited yet in this sweep.
  b.disposeOther = tc;
  Pass();  // b
  EXPECT_TRUE(Listed(g_StateMachineWorker.m_Tasks, tc));
  Pass();  // c: removed, not run
  EXPECT_EQ(c.runs, 0);
  EXPECT_FALSE(Listed(g_StateMachineWorker.m_Tasks, tc));
  Pass();  // a: removed, not run
  EXPECT_EQ(a.runs, 1);
  EXPECT_FALSE(Listed(g_StateMachineWorker.m_Tasks, ta));
  ASSERT_EQ(g_StateMachineWorker.m_Tasks.m_Count, 1);
  Pass();
  Pass();
  EXPECT_EQ(b.runs, 3);
  EXPECT_TRUE(Listed(g_StateMachineWorker.m_Tasks, tb));
}

TEST_F(SchedulerTest, PriorityTaskDisposalAndCreationDuringAPass) {
  Probe p1, p2, o;
  p1.disposeSelf = true;
  StateMachineTask* t1 = Prio(&p1);
  Prio(&p2);
  Ordinary(&o);
  Pass();
  EXPECT_EQ(p1.runs, 1);
  EXPECT_TRUE(Listed(g_StateMachineWorker.m_PrioTasks, t1));
  Pass();
  EXPECT_EQ(p1.runs, 1);
  EXPECT_FALSE(Listed(g_StateMachineWorker.m_PrioTasks, t1));
  EXPECT_EQ(p2.runs, 2);
  EXPECT_EQ(o.runs, 2);
}

TEST_F(SchedulerTest, TasksCreatedDuringWorkJoinTheEndOfTheSweep) {
  struct Spawner {
    Probe child;
    bool done = false;
  } s;
  auto spawn = [](StateMachineTask* task, uint64_t) {
    auto* sp = static_cast<Spawner*>(task->m_Context);
    if (!sp->done) {
      sp->done = true;
      StateMachineWorker_CreateTask(&sp->child, ProbeWork, "child", nullptr);
    }
  };
  Probe other;
  StateMachineWorker_CreateTask(&s, spawn, "spawner", nullptr);
  Ordinary(&other);
  Pass();  // spawner creates child behind "other"
  Pass();  // other
  EXPECT_EQ(s.child.runs, 0);
  Pass();  // child, in the same sweep
  EXPECT_EQ(s.child.runs, 1);
  EXPECT_EQ(g_StateMachineWorker.m_TotalSweeps, 1u);
}

TEST_F(SchedulerTest, WakeFields) {
  const uint64_t now = 50000, wall = 1700000000000ull;
  struct Case {
    const char* name;
    uint64_t wakeMono, wakeWall;
    bool runs;
    uint64_t monoAfter, wallAfter;
  };
  const Case cases[] = {
      {"awake", 0, 0, true, 0, 0},
      {"monotonic time ahead", now + 1, 0, false, now + 1, 0},
      {"monotonic time reached", now, 0, true, 0, 0},
      {"monotonic time passed", now - 10, 0, true, 0, 0},
      {"wall clock passed wakes early", now + 5000, wall - 1, true, 0, 0},
      {"wall clock just reached is not past", now + 5000, wall, false, now + 5000, wall},
      {"wall clock ahead", now + 5000, wall + 1000, false, now + 5000, wall + 1000},
      {"wall alone does not put a task to sleep", 0, wall + 1000, true, 0, wall + 1000},
  };
  for (const Case& c : cases) {
    SetUp();
    Probe p;
    StateMachineTask* t = Ordinary(&p);
    t->m_WakeMono = c.wakeMono;
    t->m_WakeWall = c.wakeWall;
    StateMachineWorker_Pass(now, wall);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.runs, c.runs ? 1 : 0);
    EXPECT_EQ(t->m_WakeMono, c.monoAfter);
    EXPECT_EQ(t->m_WakeWall, c.wallAfter);
    // A skipped task still ends the sweep and the pass still pauses.
    EXPECT_EQ(g_StateMachineWorker.m_TotalSweeps, 1u);
    EXPECT_EQ(g_Sleeps.size(), 1u);
  }
}

TEST_F(SchedulerTest, PriorityTasksIgnoreWakeFields) {
  Probe p;
  StateMachineTask* t = Prio(&p);
  t->m_WakeMono = 1000000;
  StateMachineWorker_Pass(10, 10);
  EXPECT_EQ(p.runs, 1);
}

TEST_F(SchedulerTest, PauseIsTheThrottleValueOrZero) {
  Probe p;
  Ordinary(&p);
  Pass();  // throttle off after a reset
  Throttle();
  Pass();
  g_StateMachineWorker.m_SleepUs = 370;
  Pass();
  EXPECT_EQ(g_Sleeps, (std::vector<uint32_t>{0, 100, 370}));
}

TEST_F(SchedulerTest, DisposedSchedulerDoesNothing) {
  Probe o, p;
  Ordinary(&o);
  Prio(&p);
  StateMachineWorker_Dispose();
  EXPECT_EQ(g_StateMachineWorker.m_Tasks.m_Count, 0);
  EXPECT_EQ(g_StateMachineWorker.m_PrioTasks.m_Count, 0);
  Pass();
  EXPECT_EQ(o.runs + p.runs, 0);
  EXPECT_TRUE(g_Sleeps.empty());
}

TEST_F(SchedulerTest, NamesAndIds) {
  struct Case {
    const char* name;
    const char* sub;
    const char* expected;
  };
  const Case cases[] = {
      {"Scheduler", nullptr, "Scheduler"},
      {"Logics", "", "Logics"},
      {"Logics", "b999e320-d113", "Logics/b999e320-d113"},
      {"", nullptr, ""},
  };
  uint32_t id = 0;
  Probe p;
  for (const Case& c : cases) {
    StateMachineTask* t = StateMachineWorker_CreateTask(&p, ProbeWork, c.name, c.sub);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->m_Name.m_Str, c.expected);
    EXPECT_EQ(t->m_Id, id++);
    EXPECT_EQ(t->m_Context, &p);
    EXPECT_EQ(t->m_Owner, &p);
    // Ids are shared with the priority list.
    StateMachineTask* pt = StateMachineWorker_CreatePrio(&p, ProbeWork);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pt->m_Id, id++);
    EXPECT_EQ(pt->m_Name.m_Length, 0u);
  }
}

// --- pause control --------------------------------------------------------------

// Runs simulated seconds; returns the sweeps counted in the last one.
uint64_t RunSeconds(double seconds) {
  const uint64_t end = g_Us + static_cast<uint64_t>(seconds * 1e6);
  uint64_t sweepsAtLastSecond = g_StateMachineWorker.m_TotalSweeps;
  uint64_t lastSecondStart = end - 1000000;
  bool marked = false;
  while (g_Us < end) {
    if (!marked && g_Us >= lastSecondStart) {
      sweepsAtLastSecond = g_StateMachineWorker.m_TotalSweeps;
      marked = true;
    }
    Pass();
  }
  return g_StateMachineWorker.m_TotalSweeps - sweepsAtLastSecond;
}

TEST_F(SchedulerTest, PauseControlReachesTheTargetRateAndHoldsIt) {
  struct Case {
    int tasks;
    uint64_t costUs;
  };
  // Sweeps of 2 x 30 us need a pause near 4970 us; 10 x 5 us near 995 us.
  const Case cases[] = {{2, 30}, {10, 5}};
  for (const Case& c : cases) {
    SetUp();
    Throttle();
    std::vector<Probe> probes(c.tasks);
    for (Probe& p : probes) {
      p.costUs = c.costUs;
      Ordinary(&p);
    }
    // 10 us per 1 s window from 100 us: up to ~490 simulated seconds.
    RunSeconds(600);
    SCOPED_TRACE(c.tasks);
    uint32_t settled = g_StateMachineWorker.m_SleepUs;
    double expected = 1e6 / 100.0 / c.tasks - static_cast<double>(c.costUs);
    EXPECT_NEAR(settled, expected, 0.06 * expected);
    for (int s = 0; s < 20; ++s) {
      uint64_t sweeps = RunSeconds(1);
      EXPECT_NEAR(static_cast<double>(sweeps), 100.0, 6.0);
    }
    // Inside the tolerance the control leaves the pause alone.
    EXPECT_LE(std::abs(static_cast<int64_t>(g_StateMachineWorker.m_SleepUs) - static_cast<int64_t>(settled)), 10);
    EXPECT_EQ(g_StateMachineWorker.m_ThrottleAtMin, 0);
  }
}

TEST_F(SchedulerTest, PauseControlStopsAtItsMinimum) {
  Throttle();
  Probe slow;
  slow.costUs = 20000;  // 50 sweeps per second at best
  Ordinary(&slow);
  RunSeconds(30);
  EXPECT_EQ(g_StateMachineWorker.m_SleepUs, 10u);
  EXPECT_EQ(g_StateMachineWorker.m_ThrottleAtMin, 1);
  // Load gone: the next windows are too fast, the flag clears and the pause grows again.
  slow.costUs = 100;
  RunSeconds(3);
  EXPECT_EQ(g_StateMachineWorker.m_ThrottleAtMin, 0);
  EXPECT_GT(g_StateMachineWorker.m_SleepUs, 10u);
}

TEST_F(SchedulerTest, PauseControlAdjustsOncePerWindow) {
  Throttle();
  Probe p;
  p.costUs = 100;
  Ordinary(&p);
  // Far too fast (~5000 sweeps/s), yet only one step per elapsed window.
  while (g_Us < 999000) Pass();
  EXPECT_EQ(g_StateMachineWorker.m_SleepUs, 100u);
  while (g_Us < 1001000) Pass();
  EXPECT_EQ(g_StateMachineWorker.m_SleepUs, 110u);
  while (g_Us < 1990000) Pass();
  EXPECT_EQ(g_StateMachineWorker.m_SleepUs, 110u);
  while (g_Us < 2010000) Pass();
  EXPECT_EQ(g_StateMachineWorker.m_SleepUs, 120u);
}

// --- statistics ------------------------------------------------------------------

// Two tasks whose calls cost 100 ms of simulated time each: 10 passes and 5 sweeps per
// simulated second, the first sample at the end of sweep 5.
class StatisticsTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    alpha.costUs = 100000;
    alpha.cpu = 3;
    beta.costUs = 100000;
    beta.cpu = 1;
    Ordinary(&alpha, "Alpha");
    Ordinary(&beta, "Beta", "x");
    Prio(&prio);
    g_StateMachineWorker.m_StatsEnabled = 1;
  }
  // Runs until the next sample (the sample is taken when a sweep ends in a new second).
  void NextSample() {
    uint32_t next = g_StateMachineWorker.m_NextStatsSecond;
    for (int i = 0; i < 1000 && g_StateMachineWorker.m_NextStatsSecond == next; ++i) Pass();
    ASSERT_NE(g_StateMachineWorker.m_NextStatsSecond, next);
  }
  std::string Text() const { return std::string(g_StateMachineWorker.m_StatsText.m_Str); }
  Probe alpha, beta, prio;
};

TEST_F(StatisticsTest, ReportText) {
  NextSample();
  EXPECT_EQ(Text(),
            "Main: 10/s                   \r\n"
            "Avg: ?/s                   \r\n"
            "Throttling: OFF\r\n"
            "---------------- Tasks (5/s) ----------------\r\n"
            "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
            "T000:\t75.00%\t00.00%\t\t75.00%\t\tAlpha\r\n"
            "T001:\t25.00%\t00.00%\t\t25.00%\t\tBeta/x\r\n");
  EXPECT_EQ(g_Clears, 0);
  EXPECT_EQ(g_StateMachineWorker.m_NextStatsSecond, 2u);
  EXPECT_EQ(g_StateMachineWorker.m_TotalTicks, 0);
}

TEST_F(StatisticsTest, ShownReportClearsAndPrints) {
  g_StateMachineWorker.m_StatsShown = 1;
  g_StateMachineWorker.m_Throttle = 1;
  g_StateMachineWorker.m_TargetRate = 100;
  g_StateMachineWorker.m_SleepUs = 2500;
  g_StateMachineWorker.m_Window = 1000000;  // keep the pause fixed
  g_StateMachineWorker.m_WindowEnd = 1000000000;
  LogCapture_Start();
  NextSample();
  std::string out = LogCapture_Stop();
  const std::string report =
      "Main: 10/s                   \r\n"
      "Avg: ?/s                   \r\n"
      "Throttling: 100 (2.500ms)\r\n"
      "---------------- Tasks (5/s) ----------------\r\n"
      "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
      "T000:\t75.00%\t00.00%\t\t75.00%\t\tAlpha\r\n"
      "T001:\t25.00%\t00.00%\t\t25.00%\t\tBeta/x\r\n"
      "     \t100.00%\t00.00%\t\t100.00%\r\n"
      "----------------------------------------------\r\n";
  EXPECT_EQ(Text(), report);
  EXPECT_EQ(out, report + "\r\n");
  EXPECT_EQ(g_Clears, 1);
}

TEST_F(StatisticsTest, UnnamedTaskIsListedAsNoNameAndIdlePercentIsZero) {
  Probe idle;
  StateMachineWorker_CreateTask(&idle, ProbeWork, "", nullptr);
  // Keep the sweep at 10 passes per second with three tasks.
  alpha.costUs = beta.costUs = idle.costUs = 1000000 / 9;
  NextSample();
  EXPECT_NE(Text().find("T003:\t00.00%\t00.00%\t\t00.00%\t\tNoName\r\n"), std::string::npos) << Text();
}

TEST_F(StatisticsTest, PassAverageEveryElevenSamples) {
  for (int i = 0; i < 10; ++i) NextSample();
  EXPECT_EQ(g_StateMachineWorker.m_AvgPasses, 0u);
  EXPECT_NE(Text().find("Avg: ?/s"), std::string::npos);
  EXPECT_EQ(g_StateMachineWorker.m_Samples, 10u);
  NextSample();
  EXPECT_EQ(g_StateMachineWorker.m_AvgPasses, 10u);
  EXPECT_EQ(g_StateMachineWorker.m_Samples, 0u);
  EXPECT_EQ(g_StateMachineWorker.m_Accum, 0u);
  EXPECT_NE(Text().find("Avg: 10/s                   \r\n"), std::string::npos);
  // Slower passes lower the next average.
  alpha.costUs = beta.costUs = 200000;
  for (int i = 0; i < 11; ++i) NextSample();
  EXPECT_EQ(g_StateMachineWorker.m_AvgPasses, 5u);
}

TEST_F(StatisticsTest, SixtySampleWindowRollsOver) {
  StateMachineTask* ta = static_cast<StateMachineTask*>(g_StateMachineWorker.m_Tasks.m_First->m_Value);
  g_StateMachineWorker.m_StatsShown = 1;
  LogCapture_Start();
  // Alpha's share: 30 samples at 75 %, then 50 %.
  for (int i = 0; i < 30; ++i) NextSample();
  alpha.cpu = 1;
  for (int i = 0; i < 29; ++i) NextSample();
  EXPECT_FLOAT_EQ(ta->m_MaxShown, 75.0f);
  EXPECT_FLOAT_EQ(ta->m_Avg, 0.0f);
  EXPECT_EQ(ta->m_Count, 59u);
  // The 60th: average of the window, the window's maximum shown, a new window begun.
  NextSample();
  EXPECT_FLOAT_EQ(ta->m_Avg, (30 * 75.0f + 30 * 50.0f) / 60.0f);
  EXPECT_FLOAT_EQ(ta->m_MaxShown, 75.0f);
  EXPECT_FLOAT_EQ(ta->m_WindowMax, 50.0f);
  EXPECT_EQ(ta->m_Count, 0u);
  EXPECT_FLOAT_EQ(ta->m_Sum, 0.0f);
  // Task lines show the new values; the sum line the values from before the rollover.
  const std::string text = Text();
  EXPECT_NE(text.find("T000:\t50.00%\t62.50%\t\t75.00%\t\tAlpha\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("     \t100.00%\t00.00%\t\t125.00%\r\n"), std::string::npos) << text;
  // Next window: its maximum replaces the old one at its end.
  for (int i = 0; i < 60; ++i) NextSample();
  LogCapture_Stop();
  EXPECT_FLOAT_EQ(ta->m_MaxShown, 50.0f);
  EXPECT_FLOAT_EQ(ta->m_Avg, 50.0f);
}

TEST_F(StatisticsTest, NothingIsCountedWhileOff) {
  g_StateMachineWorker.m_StatsEnabled = 0;
  for (int i = 0; i < 40; ++i) Pass();
  EXPECT_EQ(g_StateMachineWorker.m_Passes, 0u);
  EXPECT_EQ(g_StateMachineWorker.m_TotalTicks, 0);
  EXPECT_EQ(g_StateMachineWorker.m_Samples, 0u);
  EXPECT_EQ(g_StateMachineWorker.m_TotalPasses, 40u);
}

}  // namespace
