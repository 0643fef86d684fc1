#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/scheduler.hpp"

// The scheduler's wait on a simulated clock: the wait hook records what it was asked
// (time-out, descriptors) and advances simulated time, either by the whole time-out or up
// to the moment a scripted descriptor becomes readable.

namespace {

uint64_t g_Ns = 0;  // simulated monotonic time
struct WaitCall {
  uint64_t timeoutNs;
  std::vector<int> fds;
};
std::vector<WaitCall> g_Calls;
int g_ReadyFd = -1;         // becomes readable at g_ReadyAtNs
uint64_t g_ReadyAtNs = 0;
bool g_Interrupt = false;   // the next wait is cut short by a signal

int FakeWait(pollfd* fds, int count, uint64_t timeoutNs) {
  WaitCall call{timeoutNs, {}};
  for (int i = 0; i < count; ++i) call.fds.push_back(fds[i].fd);
  g_Calls.push_back(call);
  if (g_Interrupt) {
    g_Interrupt = false;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i].fd == g_ReadyFd && g_ReadyAtNs <= g_Ns + timeoutNs) {
      if (g_ReadyAtNs > g_Ns) g_Ns = g_ReadyAtNs;
      fds[i].revents = POLLIN;
      return 1;
    }
  }
  g_Ns += timeoutNs;
  return 0;
}
uint64_t FakeNs() { return g_Ns; }
uint32_t FakeSeconds() { return static_cast<uint32_t>(g_Ns / 1000000000u); }
int64_t FakeCpu() { return 0; }
void FakeClear() {}

void Pass() { StateMachineWorker_Pass(g_Ns / 1000000u, 1700000000000ull + g_Ns / 1000000u); }

// A task that records its runs and, on each run, asks for what the test set.
struct Probe {
  std::string label;
  std::vector<std::string>* trace = nullptr;
  int watchFd = -1;                // asked for on every run
  int checkFd = -1;                // recorded on every run (watchFd when not set)
  uint64_t wakeInNs = 0;           // a deadline this far ahead, asked on every run
  std::vector<int> ready, quiet;   // FdReady / FdQuiet of watchFd at each run
};

// Probes named by the labels, all tracing into one list.
struct Traced {
  std::vector<std::string> trace;
  std::vector<Probe> probes;
  explicit Traced(std::initializer_list<const char*> labels) : probes(labels.size()) {
    size_t i = 0;
    for (const char* l : labels) {
      probes[i].label = l;
      probes[i].trace = &trace;
      ++i;
    }
  }
};

void ProbeWork(StateMachineTask* task, uint64_t) {
  auto* p = static_cast<Probe*>(task->m_Context);
  if (p->trace) p->trace->push_back(p->label);
  const int check = p->checkFd >= 0 ? p->checkFd : p->watchFd;
  if (check >= 0) {
    p->ready.push_back(StateMachineTask_FdReady(task, check));
    p->quiet.push_back(StateMachineTask_FdQuiet(task, check));
  }
  if (p->watchFd >= 0) StateMachineWorker_WatchReadable(p->watchFd);  // through the running task
  if (p->wakeInNs) StateMachineTask_WakeAtNs(task, g_Ns + p->wakeInNs);
}

class SchedulerWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Ns = 1000000000;
    g_Calls.clear();
    g_ReadyFd = -1;
    g_Interrupt = false;
    StateMachineWorker_Reset();
    g_StateMachineWorker.m_Hooks = StateMachineWorker_Hooks{FakeSeconds, FakeCpu, FakeWait, FakeClear, FakeNs};
    // A fixed pause of 1000 us (the control's window never ends here).
    g_StateMachineWorker.m_Throttle = 1;
    g_StateMachineWorker.m_SleepUs = 1000;
    g_StateMachineWorker.m_Window = 1000;
    g_StateMachineWorker.m_WindowEnd = UINT64_MAX;
  }
  void TearDown() override { StateMachineWorker_Reset(); }
  StateMachineTask* Ordinary(Probe* p) { return StateMachineWorker_CreateTask(p, ProbeWork, p->label.c_str(), nullptr); }
  StateMachineTask* Prio(Probe* p) { return StateMachineWorker_CreatePrio(p, ProbeWork); }
};

TEST_F(SchedulerWaitTest, TheWaitEndsAtThePauseOrAtTheEarliestDeadline) {
  struct Case {
    const char* name;
    uint64_t prioDeadlineNs, ordinaryDeadlineNs;  // 0: none asked
    uint64_t expectedNs;
  };
  const Case cases[] = {
      {"nothing asked: the pause", 0, 0, 1000000},
      {"a priority task's deadline inside the pause", 250000, 0, 250000},
      {"a deadline beyond the pause", 5000000, 0, 1000000},
      {"the earlier of two", 600000, 40000, 40000},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.name);
    Probe prio, ord;
    prio.label = "p";
    ord.label = "o";
    prio.wakeInNs = c.prioDeadlineNs;
    ord.wakeInNs = c.ordinaryDeadlineNs;
    Prio(&prio);
    Ordinary(&ord);
    Pass();
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].timeoutNs, c.expectedNs);
  }
}

TEST_F(SchedulerWaitTest, AnEarlyWakeRunsPriorityTasksAndLeavesTheTurnToThePause) {
  Traced t{"p", "a", "b"};
  Probe &prio = t.probes[0], &a = t.probes[1], &b = t.probes[2];
  std::vector<std::string>& trace = t.trace;
  prio.wakeInNs = 300000;  // every 300 us, as a field-bus gap would ask
  Prio(&prio);
  Ordinary(&a);
  Ordinary(&b);
  for (int i = 0; i < 8; ++i) Pass();
  // Pass 1 runs p and a, then waits 300 us (the deadline), 300 more, 300 more, then the
  // last 100 us of the pause; only then is it b's turn.
  EXPECT_EQ(trace, (std::vector<std::string>{"p", "a", "p", "p", "p", "p", "b", "p", "p", "p"}));
  ASSERT_GE(g_Calls.size(), 5u);
  EXPECT_EQ(g_Calls[0].timeoutNs, 300000u);
  EXPECT_EQ(g_Calls[3].timeoutNs, 100000u);
  EXPECT_EQ(g_StateMachineWorker.m_TotalSweeps, 1u);
  EXPECT_EQ(g_StateMachineWorker.m_TotalEarlyPasses, 6u);
}

TEST_F(SchedulerWaitTest, EarlyWakesDoNotChangeTheSweepRate) {
  // One simulated second with and without a priority task that asks for a deadline
  // every 50 us: the same number of sweeps either way.
  uint64_t sweeps[2] = {};
  for (int withDeadlines = 0; withDeadlines < 2; ++withDeadlines) {
    SetUp();
    Probe prio, a;
    prio.wakeInNs = withDeadlines ? 50000 : 0;
    Prio(&prio);
    Ordinary(&a);
    const uint64_t end = g_Ns + 1000000000;
    while (g_Ns < end) Pass();
    sweeps[withDeadlines] = g_StateMachineWorker.m_TotalSweeps;
  }
  EXPECT_EQ(sweeps[0], 1000u);
  EXPECT_EQ(sweeps[1], sweeps[0]);
}

TEST_F(SchedulerWaitTest, AReadableDescriptorWakesItsOrdinaryTaskOutOfTurn) {
  Traced t{"a", "b", "c"};
  Probe &a = t.probes[0], &b = t.probes[1], &c = t.probes[2];
  std::vector<std::string>& trace = t.trace;
  a.watchFd = 7;
  Ordinary(&a);
  Ordinary(&b);
  Ordinary(&c);
  Pass();  // a runs and watches 7; the wait is the pause
  ASSERT_EQ(g_Calls.size(), 1u);
  EXPECT_EQ(g_Calls[0].fds, (std::vector<int>{7}));
  // 7 becomes readable 200 us into b's pause: a runs at once, out of turn, and learns it.
  g_ReadyFd = 7;
  g_ReadyAtNs = g_Ns + 200000;
  Pass();  // b, then the wait ends early at 200 us
  EXPECT_EQ(g_Calls.back().timeoutNs, 1000000u);
  g_ReadyFd = -1;
  Pass();  // early: a only, then the rest of b's pause
  EXPECT_EQ(g_Calls.back().timeoutNs, 800000u);
  Pass();  // c in its turn
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(a.ready, (std::vector<int>{0, 1}));
  EXPECT_EQ(a.quiet, (std::vector<int>{0, 0}));
  // a's next turn: the waits since its out-of-turn run looked at 7 and found it quiet.
  Pass();
  EXPECT_EQ(a.ready, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(a.quiet, (std::vector<int>{0, 0, 1}));
}

TEST_F(SchedulerWaitTest, AWatchLastsUntilItsTaskRunsAgain) {
  // An ordinary task asks once: the waits of the other tasks' passes watch its descriptor
  // until its next turn; after that turn (where it does not ask again) no wait does.
  Probe a, b, c;
  a.watchFd = 9;
  Ordinary(&a);
  Ordinary(&b);
  Ordinary(&c);
  Pass();  // a asks
  a.watchFd = -1;
  Pass();  // b
  Pass();  // c
  Pass();  // a again, asks nothing
  ASSERT_EQ(g_Calls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_Calls[i].fds, (std::vector<int>{9})) << i;
  EXPECT_TRUE(g_Calls[3].fds.empty());
}

TEST_F(SchedulerWaitTest, AWokenTaskRunsAtTheNextPassAndTheWaitBeforeItDoesNotSleep) {
  Traced t{"a", "b", "c"};
  Probe &a = t.probes[0], &b = t.probes[1], &c = t.probes[2];
  std::vector<std::string>& trace = t.trace;
  Ordinary(&a);
  StateMachineTask* tb = Ordinary(&b);
  Ordinary(&c);
  Pass();  // a
  StateMachineTask_Wake(tb);
  Pass();  // b out of turn, then b in its turn (it is next anyway)
  StateMachineTask_Wake(tb);
  Pass();  // b woken again runs first, then c in its turn
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "b", "b", "c"}));
  // b has run since each wake-up: the waits were whole pauses.
  for (const WaitCall& call : g_Calls) EXPECT_EQ(call.timeoutNs, 1000000u);
  // A task woken after its run in this pass (a priority task woken by an ordinary one):
  // the wait returns at once, so it runs again without a pause.
  struct Ctx {
    StateMachineTask* prio;
    int wakes = 0;
  } ctx{};
  ctx.prio = StateMachineWorker_CreatePrio(&ctx, [](StateMachineTask*, uint64_t) {});
  StateMachineWorker_CreateTask(
      &ctx,
      [](StateMachineTask* t, uint64_t) {
        auto* x = static_cast<Ctx*>(t->m_Context);
        x->wakes++;
        StateMachineTask_Wake(x->prio);
      },
      "waker", nullptr);
  while (ctx.wakes == 0) Pass();
  EXPECT_EQ(g_Calls.back().timeoutNs, 0u);
  Pass();  // the priority task has run: a whole pause again
  EXPECT_EQ(g_Calls.back().timeoutNs, 1000000u);
}

TEST_F(SchedulerWaitTest, ASignalLeavesTheDescriptorNeitherReadyNorQuiet) {
  Probe p;
  p.watchFd = 5;
  Prio(&p);
  Probe o;
  Ordinary(&o);
  Pass();
  g_Interrupt = true;
  Pass();  // runs p (asks again); the wait is interrupted
  Pass();  // p learns nothing about 5
  ASSERT_EQ(p.ready.size(), 3u);
  EXPECT_EQ(p.ready[2], 0);
  EXPECT_EQ(p.quiet[2], 0);
  EXPECT_EQ(p.quiet[1], 1);  // the wait before was a plain time-out
}

TEST_F(SchedulerWaitTest, RequestsOutsideATaskAndBadOnesAreRefused) {
  EXPECT_EQ(StateMachineWorker_Current(), nullptr);
  EXPECT_EQ(StateMachineWorker_WatchReadable(3), -1);
  StateMachineWorker_WakeAtNs(5);  // no task: nothing happens
  Probe o;
  StateMachineTask* t = Ordinary(&o);
  EXPECT_EQ(StateMachineTask_WatchReadable(t, -1), -1);
  for (int fd = 10; fd < 10 + StateMachineTask_MaxWatch; ++fd) EXPECT_EQ(StateMachineTask_WatchReadable(t, fd), 0);
  EXPECT_EQ(StateMachineTask_WatchReadable(t, 10), 0);  // already watched
  EXPECT_EQ(StateMachineTask_WatchReadable(t, 99), -1);
  EXPECT_EQ(t->m_WatchCount, StateMachineTask_MaxWatch);
}

TEST(SchedulerSystemWait, APipeEndsALongPause) {
  // The real wait (ppoll): a 20 s pause ends as soon as the watched pipe has a byte.
  StateMachineWorker_Reset();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Probe o;
  o.watchFd = p[0];
  StateMachineTask* t = StateMachineWorker_CreateTask(&o, ProbeWork, "reader", nullptr);
  g_StateMachineWorker.m_Throttle = 1;
  g_StateMachineWorker.m_SleepUs = 20000000;
  g_StateMachineWorker.m_WindowEnd = UINT64_MAX;
  ASSERT_EQ(write(p[1], "x", 1), 1);
  StateMachineWorker_Work();  // runs the reader, which watches the pipe; the wait returns
  EXPECT_EQ(t->m_ReadyBits, 1);
  EXPECT_EQ(t->m_Woken, 1);
  StateMachineWorker_Work();  // early pass: the reader again, out of turn; then the rest
  ASSERT_EQ(o.ready.size(), 2u);
  EXPECT_EQ(o.ready[1], 1);
  close(p[0]);
  close(p[1]);
  StateMachineWorker_Reset();
}

}  // namespace
