#include "runtime/scheduler.hpp"

#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"

StateMachineWorker g_StateMachineWorker;

namespace {

uint32_t SystemMonotonicSeconds() { return SystemMonotonic(); }

int64_t ProcessCpuTicks() {
  // Nanoseconds of this process's CPU time: a constant tick rate that does not wrap.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The wait ends within this of the deadline a task asked for. Field-bus deadlines are
// fractions of a millisecond (an MS/TP turnaround is 348 us at 115200 baud): the kernel's
// default of 50 us would lengthen each by up to a seventh.
constexpr unsigned long kWaitTimerSlackNs = 1000;

int PollWait(pollfd* fds, int count, uint64_t timeoutNs) {
  static const bool slackSet = prctl(PR_SET_TIMERSLACK, kWaitTimerSlackNs, 0UL, 0UL, 0UL) == 0;
  (void)slackSet;  // without it the waits are only less exact
  timespec ts{static_cast<time_t>(timeoutNs / 1000000000u), static_cast<long>(timeoutNs % 1000000000u)};
  // One system call, whether or not anything is watched. A signal (heartbeat, key
  // handling) cuts it short; the next pass then waits for the rest of the pause.
  int n = ppoll(fds, static_cast<nfds_t>(count), &ts, nullptr);
  return n < 0 ? -1 : n;
}

void ShellClear() {
  if (system("clear") == -1) {
    // No shell: the statistics are still printed, only not on a clean screen.
  }
}

void FreeTask(StateMachineTask* task) {
  wString_Dispose(&task->m_Name);
  free(task);
}

void FreeAll(LinkedList* list) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next) FreeTask(static_cast<StateMachineTask*>(n->m_Value));
  LinkedList_Dispose(list);
}

StateMachineTask* NewTask(void* context, StateMachineTask_WorkFn work, uint32_t nameCapacity) {
  StateMachineWorker& w = g_StateMachineWorker;
  uint32_t id = w.m_NextId++;
  auto* task = static_cast<StateMachineTask*>(calloc(1, sizeof(StateMachineTask)));
  if (!task) return nullptr;
  task->m_Context = context;
  task->m_Owner = context;
  task->m_Work = work;
  task->m_Id = id;
  if (wString_Initialize(&task->m_Name, nameCapacity) != 0) {
    free(task);
    return nullptr;
  }
  return task;
}

// Pause control, at the end of each sweep: one step of m_Step per window towards the
// target rate.
void ThrottleControl(StateMachineWorker& w, uint64_t now) {
  w.m_WindowSweeps += 1;
  if (now < w.m_WindowEnd) return;
  w.m_ThrottleAtMin = 0;
  // The next window starts from now and not from the old end, so a long stall does not cause a run
  // of overdue windows.
  w.m_WindowEnd = now + w.m_Window;
  // With a 1000 ms window, 90 sweeps give a rate of 90. Against a target of 100 and a tolerance of
  // 5 that is too slow, so a pause of 100 us with step 10 drops to 90; 110 sweeps would raise it
  // to 110. The pause is taken once per pass, so with 20 tasks one such step changes a sweep by
  // 200 us.
  float rate = static_cast<float>(w.m_WindowSweeps / (static_cast<double>(w.m_Window) / 1000.0));
  w.m_WindowSweeps = 0;
  float target = static_cast<float>(w.m_TargetRate);
  float deviation = rate - target;
  if (deviation < 0) deviation = -deviation;
  if (deviation <= static_cast<float>(w.m_Tolerance)) return;
  if (target > rate) {
    // At 10 us or less the pause is not shortened further, and m_ThrottleAtMin says so until the
    // next window closes.
    if (w.m_SleepUs <= 10) {
      w.m_ThrottleAtMin = 1;
    } else {
      uint32_t step = static_cast<uint32_t>(w.m_Step);
      // Clamped because the pause is unsigned: 30 with a step of 50 becomes 0.
      w.m_SleepUs = w.m_SleepUs > step ? w.m_SleepUs - step : 0;
    }
  } else {
    w.m_SleepUs += static_cast<uint32_t>(w.m_Step);
  }
}

void StatisticsSample(StateMachineWorker& w) {
  w.m_PassesPerSecond = w.m_Passes;
  w.m_SweepsPerSecond = w.m_Sweeps;
  w.m_Samples += 1;
  w.m_Accum += w.m_PassesPerSecond;
  if (w.m_Samples > 10) {
    uint32_t avg = w.m_Accum / w.m_Samples;
    w.m_AvgPasses = avg ? avg : 1;
    w.m_Samples = 0;
    w.m_Accum = 0;
  }
  w.m_Passes = 0;
  w.m_Sweeps = 0;

  wString* text = &w.m_StatsText;
  wString_Clear(text);
  wString_sprintf(text, "Main: %u/s                   \r\n", w.m_PassesPerSecond);
  if (w.m_AvgPasses)
    wString_sprintf(text, "Avg: %u/s                   \r\n", w.m_AvgPasses);
  else
    wString_Append(text, "Avg: ?/s                   \r\n", 0);
  if (w.m_Throttle)
    wString_sprintf(text, "Throttling: %i (%2.3fms)\r\n", w.m_TargetRate, w.m_SleepUs / 1000.0);
  else
    wString_Append(text, "Throttling: OFF\r\n", 0);
  wString_sprintf(text, "---------------- Tasks (%u/s) ----------------\r\n", w.m_SweepsPerSecond);
  wString_Append(text, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n", 0);

  double sumAct = 0, sumAvg = 0, sumMax = 0;
  for (LinkedList_Node* n = w.m_Tasks.m_First; n; n = n->m_Next) {
    auto* t = static_cast<StateMachineTask*>(n->m_Value);
    float act = 0;
    if (t->m_Ticks > 0 && w.m_TotalTicks > 0)
      act = static_cast<float>(static_cast<double>(t->m_Ticks) / static_cast<double>(w.m_TotalTicks) * 100.0);
    t->m_Act = act;
    if (act > t->m_WindowMax) t->m_WindowMax = act;
    if (act > t->m_MaxShown) t->m_MaxShown = act;
    t->m_Sum += act;
    t->m_Count += 1;
    sumAct += act;
    sumAvg += t->m_Avg;
    sumMax += t->m_MaxShown;
    if (t->m_Count >= 60) {
      t->m_Avg = t->m_Sum / 60.0f;
      t->m_MaxShown = t->m_WindowMax;
      t->m_WindowMax = act;
      t->m_Sum = 0;
      t->m_Count = 0;
    }
    const char* name = t->m_Name.m_Length ? t->m_Name.m_Str : "NoName";
    wString_sprintf(text, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->m_Id, static_cast<double>(act),
                    static_cast<double>(t->m_Avg), static_cast<double>(t->m_MaxShown), name);
    t->m_Ticks = 0;
  }

  if (w.m_StatsShown) {
    wString_sprintf(text, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", sumAct, sumAvg, sumMax);
    wString_Append(text, "----------------------------------------------\r\n", 0);
    if (w.m_Hooks.m_Clear) w.m_Hooks.m_Clear();
    Log_Write(text->m_Str, text->m_Length);
    Log_Puts("\r\n");
    Log_Flush();
  }
  w.m_TotalTicks = 0;
  w.m_NextStatsSecond = w.m_Hooks.m_MonotonicSeconds() + 1;
}

}  // namespace

StateMachineWorker_Hooks StateMachineWorker_SystemHooks() {
  return StateMachineWorker_Hooks{SystemMonotonicSeconds, ProcessCpuTicks, PollWait, ShellClear, SystemMonotonicNS};
}

void StateMachineWorker_Reset() {
  StateMachineWorker& w = g_StateMachineWorker;
  // The lists go before the memset, which would lose their heads and leak every task.
  FreeAll(&w.m_Tasks);
  FreeAll(&w.m_PrioTasks);
  wString_Dispose(&w.m_StatsText);
  memset(&w, 0, sizeof w);
  w.m_Hooks = StateMachineWorker_SystemHooks();
  w.m_NextStatsSecond = w.m_Hooks.m_MonotonicSeconds() + 1;
  if (wString_Initialize(&w.m_StatsText, 1024) != 0) {
    // The text grows on first use; statistics are an aid, not a service.
  }
}

void StateMachineWorker_ResetThrottle() {
  StateMachineWorker& w = g_StateMachineWorker;
  w.m_Throttle = 1;
  w.m_ThrottleAtMin = 0;
  w.m_TargetRate = 100;
  w.m_Window = 1000;
  w.m_Tolerance = 5;
  w.m_Step = 10;
  w.m_SleepUs = 100;
  w.m_WindowSweeps = 0;
  // This is the system clock. A caller that feeds its own times to StateMachineWorker_Pass has to
  // set m_WindowEnd on that same scale, or the first window ends at the wrong moment.
  w.m_WindowEnd = SystemMonotonicMS(nullptr) + 1000;
}

StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_WorkFn work, const char* name,
                                                const char* subName) {
  if (!name) name = "";
  size_t len = strlen(name);
  // Keeps len + 4 from wrapping in 32 bits.
  if (len > UINT32_MAX - 8) return nullptr;
  StateMachineTask* task = NewTask(context, work, static_cast<uint32_t>(len) + 4);
  if (!task) return nullptr;
  int rc = wString_Set(&task->m_Name, name);
  if (rc == 0 && subName && subName[0]) rc = wString_sprintf(&task->m_Name, "/%s", subName);
  if (rc != 0 || LinkedList_AddLast(&g_StateMachineWorker.m_Tasks, task) != 0) {
    FreeTask(task);
    return nullptr;
  }
  return task;
}

StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_WorkFn work) {
  StateMachineTask* task = NewTask(context, work, 4);
  if (!task) return nullptr;
  task->m_Priority = 1;
  if (LinkedList_AddLast(&g_StateMachineWorker.m_PrioTasks, task) != 0) {
    FreeTask(task);
    return nullptr;
  }
  return task;
}

namespace {

// Before a work call: what the waits found is handed to the task, its requests start over.
void BeginRun(StateMachineWorker& w, StateMachineTask* task) {
  task->m_SeenCount = task->m_WatchCount;
  for (int i = 0; i < task->m_WatchCount; ++i) task->m_SeenFds[i] = task->m_WatchFds[i];
  task->m_SeenReady = task->m_ReadyBits;
  task->m_SeenPolled = task->m_PolledBits;
  task->m_WatchCount = 0;
  task->m_ReadyBits = 0;
  task->m_PolledBits = 0;
  task->m_WakeAtNs = 0;
  task->m_Woken = 0;
  w.m_Current = task;
}

void RunPriorityTasks(StateMachineWorker& w, uint64_t now) {
  for (LinkedList_Node* n = w.m_PrioTasks.m_First; n;) {
    LinkedList_Node* next = n->m_Next;
    auto* task = static_cast<StateMachineTask*>(n->m_Value);
    if (task->m_Dispose) {
      LinkedList_Remove(&w.m_PrioTasks, task);
      FreeTask(task);
    } else if (task->m_Work) {
      BeginRun(w, task);
      task->m_Work(task, now);
      w.m_Current = nullptr;
    }
    n = next;
  }
}

// An ordinary task's work call with its statistics.
void RunOrdinary(StateMachineWorker& w, StateMachineTask* task, uint64_t now) {
  if (task->m_WakeMono) {
    task->m_WakeMono = 0;
    task->m_WakeWall = 0;
  }
  // Statistics may be switched on by the work call itself; the clock is read anyway
  // only when they were on before it, so the second reading is never paired with junk.
  const bool stats = w.m_StatsEnabled;
  int64_t t0 = stats ? w.m_Hooks.m_CpuTicks() : 0;
  BeginRun(w, task);
  if (task->m_Work) task->m_Work(task, now);
  w.m_Current = nullptr;
  if (stats && w.m_StatsEnabled) {
    int64_t t1 = w.m_Hooks.m_CpuTicks();
    int64_t d = t1 >= t0 ? t1 - t0 : t0 + t1;
    // The task may have disposed itself, but it is freed only at its next visit.
    task->m_Ticks += d;
    w.m_TotalTicks += d;
  }
}

// Ordinary tasks with work waiting run out of turn, each once, after the priority tasks.
void RunWokenTasks(StateMachineWorker& w, uint64_t now) {
  if (!w.m_AnyWoken) return;
  w.m_AnyWoken = 0;
  for (LinkedList_Node* n = w.m_Tasks.m_First; n; n = n->m_Next) {
    auto* task = static_cast<StateMachineTask*>(n->m_Value);
    if (task->m_Woken && !task->m_Dispose) RunOrdinary(w, task, now);
  }
}

// The ordinary task at the cursor. True when this completed a sweep.
bool RunTaskInTurn(StateMachineWorker& w, uint64_t now, uint64_t wallNow) {
  LinkedList_Node* node = w.m_Cursor;
  w.m_Cursor = node->m_Next;
  auto* task = static_cast<StateMachineTask*>(node->m_Value);
  if (task->m_Dispose) {
    LinkedList_Remove(&w.m_Tasks, task);
    FreeTask(task);
  } else if (task->m_WakeMono && now < task->m_WakeMono && (task->m_WakeWall == 0 || task->m_WakeWall >= wallNow)) {
    // asleep
  } else {
    RunOrdinary(w, task, now);
  }
  return w.m_Cursor == nullptr;
}

void MarkWoken(StateMachineWorker& w, StateMachineTask* task) {
  task->m_Woken = 1;
  if (!task->m_Priority) w.m_AnyWoken = 1;
}

// Gathers what the tasks watch and the earliest deadline before `endNs` (`*asked`: some
// task asked for one at all).
int GatherWatches(LinkedList* list, pollfd* fds, StateMachineTask** owners, uint8_t* slots, int count,
                  uint64_t* endNs, bool* woken, bool* asked) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next) {
    auto* task = static_cast<StateMachineTask*>(n->m_Value);
    if (task->m_Dispose) continue;
    if (task->m_Woken) *woken = true;
    if (task->m_WakeAtNs) *asked = true;
    if (task->m_WakeAtNs && task->m_WakeAtNs < *endNs) *endNs = task->m_WakeAtNs;
    for (int i = 0; i < task->m_WatchCount && count < StateMachineWorker_MaxWaitFds; ++i) {
      if (task->m_ReadyBits & (1u << i)) continue;  // already reported; the task has not run since
      fds[count] = pollfd{task->m_WatchFds[i], POLLIN, 0};
      owners[count] = task;
      slots[count] = static_cast<uint8_t>(i);
      ++count;
    }
  }
  return count;
}

// Deadlines that have come wake their ordinary tasks.
void WakeDue(StateMachineWorker& w, LinkedList* list, uint64_t nowNs) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next) {
    auto* task = static_cast<StateMachineTask*>(n->m_Value);
    if (task->m_WakeAtNs && task->m_WakeAtNs <= nowNs && !task->m_Dispose) {
      task->m_WakeAtNs = 0;
      MarkWoken(w, task);
    }
  }
}

// The pause from `nowNs`: until the pause's end, the earliest deadline, a watched
// descriptor, or not at all when a task was woken.
void Wait(StateMachineWorker& w, uint64_t nowNs) {
  pollfd fds[StateMachineWorker_MaxWaitFds];
  StateMachineTask* owners[StateMachineWorker_MaxWaitFds];
  uint8_t slots[StateMachineWorker_MaxWaitFds];
  uint64_t endNs = w.m_PauseEndNs;
  bool woken = false;  // a task has work and has not run since: no sleep
  bool asked = false;  // some task asked for a deadline
  int count = GatherWatches(&w.m_PrioTasks, fds, owners, slots, 0, &endNs, &woken, &asked);
  count = GatherWatches(&w.m_Tasks, fds, owners, slots, count, &endNs, &woken, &asked);
  const uint64_t timeout = woken || endNs <= nowNs ? 0 : endNs - nowNs;
  const int ready = w.m_Hooks.m_Wait(fds, count, timeout);
  w.m_TotalWaits += 1;
  if (ready >= 0) {
    for (int i = 0; i < count; ++i) {
      const uint8_t bit = static_cast<uint8_t>(1u << slots[i]);
      owners[i]->m_PolledBits |= bit;
      if (fds[i].revents == 0) continue;
      owners[i]->m_ReadyBits |= bit;
      MarkWoken(w, owners[i]);
    }
  }
  if (!asked) return;
  const uint64_t afterNs = w.m_Hooks.m_MonotonicNs();
  WakeDue(w, &w.m_PrioTasks, afterNs);
  WakeDue(w, &w.m_Tasks, afterNs);
}

}  // namespace

void StateMachineWorker_Pass(uint64_t now, uint64_t wallNow) {
  StateMachineWorker& w = g_StateMachineWorker;
  if (w.m_Disposed) return;
  // A record that was only zeroed (never reset) still runs on the system clocks.
  if (!w.m_Hooks.m_Wait || !w.m_Hooks.m_CpuTicks || !w.m_Hooks.m_MonotonicSeconds || !w.m_Hooks.m_MonotonicNs)
    w.m_Hooks = StateMachineWorker_SystemHooks();

  RunPriorityTasks(w, now);
  RunWokenTasks(w, now);

  if (!w.m_Cursor) w.m_Cursor = w.m_Tasks.m_First;
  if (!w.m_Cursor) return;

  const uint64_t startNs = w.m_PauseEndNs ? w.m_Hooks.m_MonotonicNs() : 0;
  if (startNs < w.m_PauseEndNs) {
    // Woken early: the ordinary task in turn waits for the rest of the pause.
    w.m_TotalPasses += 1;
    w.m_TotalEarlyPasses += 1;
    if (w.m_StatsEnabled) w.m_Passes += 1;
    Wait(w, startNs);
    return;
  }

  const bool sweepDone = RunTaskInTurn(w, now, wallNow);
  uint32_t pause = 0;
  if (w.m_Throttle) {
    if (sweepDone) ThrottleControl(w, now);
    pause = w.m_SleepUs;
  }
  const uint64_t nowNs = w.m_Hooks.m_MonotonicNs();
  w.m_PauseEndNs = nowNs + static_cast<uint64_t>(pause) * 1000u;
  Wait(w, nowNs);

  w.m_TotalPasses += 1;
  if (sweepDone) w.m_TotalSweeps += 1;
  if (w.m_StatsEnabled) {
    w.m_Passes += 1;
    if (sweepDone) {
      w.m_Sweeps += 1;
      if (w.m_Hooks.m_MonotonicSeconds() >= w.m_NextStatsSecond) StatisticsSample(w);
    }
  }
}

int StateMachineTask_WatchReadable(StateMachineTask* task, int fd) {
  if (!task || fd < 0) return -1;
  for (int i = 0; i < task->m_WatchCount; ++i)
    if (task->m_WatchFds[i] == fd) return 0;
  if (task->m_WatchCount >= StateMachineTask_MaxWatch) return -1;
  task->m_WatchFds[task->m_WatchCount++] = fd;
  return 0;
}

void StateMachineTask_WakeAtNs(StateMachineTask* task, uint64_t ns) {
  if (!task) return;
  if (ns == 0) ns = 1;  // 0 means "none"
  if (task->m_WakeAtNs == 0 || ns < task->m_WakeAtNs) task->m_WakeAtNs = ns;
}

void StateMachineTask_Wake(StateMachineTask* task) {
  if (!task) return;
  MarkWoken(g_StateMachineWorker, task);
}

namespace {
int SeenSlot(const StateMachineTask* task, int fd) {
  for (int i = 0; i < task->m_SeenCount; ++i)
    if (task->m_SeenFds[i] == fd) return i;
  return -1;
}
}  // namespace

int StateMachineTask_FdReady(const StateMachineTask* task, int fd) {
  const int i = task ? SeenSlot(task, fd) : -1;
  return i >= 0 && (task->m_SeenReady & (1u << i)) ? 1 : 0;
}

int StateMachineTask_FdQuiet(const StateMachineTask* task, int fd) {
  const int i = task ? SeenSlot(task, fd) : -1;
  if (i < 0) return 0;
  const unsigned bit = 1u << i;
  return (task->m_SeenPolled & bit) && !(task->m_SeenReady & bit) ? 1 : 0;
}

StateMachineTask* StateMachineWorker_Current() { return g_StateMachineWorker.m_Current; }
int StateMachineWorker_WatchReadable(int fd) { return StateMachineTask_WatchReadable(g_StateMachineWorker.m_Current, fd); }
void StateMachineWorker_WakeAtNs(uint64_t ns) { StateMachineTask_WakeAtNs(g_StateMachineWorker.m_Current, ns); }
int StateMachineWorker_FdQuiet(int fd) { return StateMachineTask_FdQuiet(g_StateMachineWorker.m_Current, fd); }

void StateMachineWorker_Work() {
  if (g_StateMachineWorker.m_Disposed) return;
  uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t wallNow = SystemTimeMS(nullptr);
  StateMachineWorker_Pass(now, wallNow);
}

void StateMachineWorker_Dispose() {
  StateMachineWorker& w = g_StateMachineWorker;
  wString_Dispose(&w.m_StatsText);
  // Tasks are freed here without waiting for a visit, so owners must not touch their task pointers
  // afterwards.
  FreeAll(&w.m_Tasks);
  FreeAll(&w.m_PrioTasks);
  w.m_Cursor = nullptr;
  w.m_Disposed = 1;
}
