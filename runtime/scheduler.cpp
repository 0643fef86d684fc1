#include "runtime/scheduler.hpp"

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

void NanoSleep(uint32_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000u), static_cast<long>(micros % 1000000u) * 1000L};
  // A signal (heartbeat, key handling) cuts the pause short; the next pass simply comes
  // a little early, which the pause control evens out.
  nanosleep(&ts, nullptr);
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
  w.m_WindowEnd = now + w.m_Window;
  float rate = static_cast<float>(w.m_WindowSweeps / (static_cast<double>(w.m_Window) / 1000.0));
  w.m_WindowSweeps = 0;
  float target = static_cast<float>(w.m_TargetRate);
  float deviation = rate - target;
  if (deviation < 0) deviation = -deviation;
  if (deviation <= static_cast<float>(w.m_Tolerance)) return;
  if (target > rate) {
    if (w.m_SleepUs <= 10) {
      w.m_ThrottleAtMin = 1;
    } else {
      uint32_t step = static_cast<uint32_t>(w.m_Step);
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
  return StateMachineWorker_Hooks{SystemMonotonicSeconds, ProcessCpuTicks, NanoSleep, ShellClear};
}

void StateMachineWorker_Reset() {
  StateMachineWorker& w = g_StateMachineWorker;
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
  w.m_WindowEnd = SystemMonotonicMS(nullptr) + 1000;
}

StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_WorkFn work, const char* name,
                                                const char* subName) {
  if (!name) name = "";
  size_t len = strlen(name);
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
  if (LinkedList_AddLast(&g_StateMachineWorker.m_PrioTasks, task) != 0) {
    FreeTask(task);
    return nullptr;
  }
  return task;
}

void StateMachineWorker_Pass(uint64_t now, uint64_t wallNow) {
  StateMachineWorker& w = g_StateMachineWorker;
  if (w.m_Disposed) return;
  // A record that was only zeroed (never reset) still runs on the system clocks.
  if (!w.m_Hooks.m_Sleep || !w.m_Hooks.m_CpuTicks || !w.m_Hooks.m_MonotonicSeconds)
    w.m_Hooks = StateMachineWorker_SystemHooks();

  for (LinkedList_Node* n = w.m_PrioTasks.m_First; n;) {
    LinkedList_Node* next = n->m_Next;
    auto* task = static_cast<StateMachineTask*>(n->m_Value);
    if (task->m_Dispose) {
      LinkedList_Remove(&w.m_PrioTasks, task);
      FreeTask(task);
    } else if (task->m_Work) {
      task->m_Work(task, now);
    }
    n = next;
  }

  if (!w.m_Cursor) w.m_Cursor = w.m_Tasks.m_First;
  LinkedList_Node* node = w.m_Cursor;
  if (!node) return;
  w.m_Cursor = node->m_Next;
  const bool sweepDone = w.m_Cursor == nullptr;

  auto* task = static_cast<StateMachineTask*>(node->m_Value);
  if (task->m_Dispose) {
    LinkedList_Remove(&w.m_Tasks, task);
    FreeTask(task);
  } else if (task->m_WakeMono && now < task->m_WakeMono && (task->m_WakeWall == 0 || task->m_WakeWall >= wallNow)) {
    // asleep
  } else {
    if (task->m_WakeMono) {
      task->m_WakeMono = 0;
      task->m_WakeWall = 0;
    }
    // Statistics may be switched on by the work call itself; the clock is read anyway
    // only when they were on before it, so the second reading is never paired with junk.
    const bool stats = w.m_StatsEnabled;
    int64_t t0 = stats ? w.m_Hooks.m_CpuTicks() : 0;
    if (task->m_Work) task->m_Work(task, now);
    if (stats && w.m_StatsEnabled) {
      int64_t t1 = w.m_Hooks.m_CpuTicks();
      int64_t d = t1 >= t0 ? t1 - t0 : t0 + t1;
      // The task may have disposed itself, but it is freed only at its next visit.
      task->m_Ticks += d;
      w.m_TotalTicks += d;
    }
  }

  uint32_t pause = 0;
  if (w.m_Throttle) {
    if (sweepDone) ThrottleControl(w, now);
    pause = w.m_SleepUs;
  }
  w.m_Hooks.m_Sleep(pause);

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

void StateMachineWorker_Work() {
  if (g_StateMachineWorker.m_Disposed) return;
  uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t wallNow = SystemTimeMS(nullptr);
  StateMachineWorker_Pass(now, wallNow);
}

void StateMachineWorker_Dispose() {
  StateMachineWorker& w = g_StateMachineWorker;
  wString_Dispose(&w.m_StatsText);
  FreeAll(&w.m_Tasks);
  FreeAll(&w.m_PrioTasks);
  w.m_Cursor = nullptr;
  w.m_Disposed = 1;
}
