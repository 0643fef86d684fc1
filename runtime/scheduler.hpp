#pragma once
#include <poll.h>

#include <cstdint>

#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"

// The cooperative scheduler. Every service owns tasks; one pass runs each priority task
// once and one ordinary task in turn, then pauses so that about m_TargetRate sweeps over
// the ordinary tasks happen per second. Tasks return quickly and keep their own state.
//
// The pause is a wait that ends early: when a descriptor a task watches becomes readable,
// when a deadline a task asked for comes, or at once when a task was woken. A pass that
// starts before the pause is over runs the priority tasks and the woken ordinary tasks
// only, then waits for the rest of the pause; the ordinary task in turn runs when the
// pause has passed, so the sweep rate and its control do not depend on the traffic.

struct StateMachineTask;
typedef void (*StateMachineTask_WorkFn)(StateMachineTask* task, uint64_t nowMs);

// Descriptors one task can watch at a time, and in all for one wait (what does not fit
// is not watched; its task still runs in its turn).
inline constexpr int StateMachineTask_MaxWatch = 4;
inline constexpr int StateMachineWorker_MaxWaitFds = 64;

struct StateMachineTask {
  void* m_Context;
  void* m_Owner;              // the creation context; the timer service checks it
  uint8_t m_Dispose;          // set by the owner; the scheduler frees the task at its visit
  StateMachineTask_WorkFn m_Work;
  uint64_t m_WakeMono;        // 0, or monotonic ms before which an ordinary task is skipped
  uint64_t m_WakeWall;        // 0, or wall-clock ms after which a sleeping task wakes anyway
  int64_t m_Ticks;            // processor-clock ticks in the current statistics second
  wString m_Name;             // "name" or "name/subName"; empty for priority tasks
  uint32_t m_Id;              // unique over both lists, from 0
  float m_Act;
  float m_MaxShown;
  float m_WindowMax;
  float m_Avg;
  float m_Sum;
  uint32_t m_Count;
  // Wake-ups asked for since the task last ran; cleared when it runs again.
  uint8_t m_Priority;         // in m_PrioTasks
  uint8_t m_Woken;            // run at the next pass (ordinary: out of turn), no pause before it
  uint8_t m_WatchCount;
  uint8_t m_ReadyBits;        // watched descriptors a wait found readable (no longer watched)
  uint8_t m_PolledBits;       // watched descriptors a wait looked at
  int m_WatchFds[StateMachineTask_MaxWatch];
  uint64_t m_WakeAtNs;        // 0, or monotonic ns at which the wait ends for this task
  // What the waits before this run found (for StateMachineTask_FdReady / _FdQuiet).
  uint8_t m_SeenCount;
  uint8_t m_SeenReady;
  uint8_t m_SeenPolled;
  int m_SeenFds[StateMachineTask_MaxWatch];
};

// Where a pass gets the readings it does not receive as arguments. The defaults are the
// system clocks and ppoll; tests and benchmarks replace them to drive time.
struct StateMachineWorker_Hooks {
  uint32_t (*m_MonotonicSeconds)();   // the statistics second
  int64_t (*m_CpuTicks)();            // processor clock for the task statistics
  // The wait: until one of `fds` is readable or `timeoutNs` has passed. Ready count, 0 on
  // time-out, -1 when cut short without news (a signal). Called even for a time-out of 0.
  int (*m_Wait)(pollfd* fds, int count, uint64_t timeoutNs);
  void (*m_Clear)();                  // clears the terminal before the statistics
  uint64_t (*m_MonotonicNs)();        // the clock of the pause and of the tasks' deadlines
};

struct StateMachineWorker {
  LinkedList m_Tasks;
  LinkedList m_PrioTasks;
  LinkedList_Node* m_Cursor;
  uint8_t m_StatsEnabled;
  uint8_t m_StatsShown;
  uint32_t m_Passes;
  uint32_t m_Sweeps;
  uint32_t m_SweepsPerSecond;
  uint32_t m_PassesPerSecond;
  uint32_t m_Samples;
  uint32_t m_Accum;
  uint32_t m_AvgPasses;
  int64_t m_TotalTicks;
  uint32_t m_NextStatsSecond;
  wString m_StatsText;
  uint8_t m_Disposed;
  uint32_t m_NextId;
  uint8_t m_Throttle;
  uint8_t m_ThrottleAtMin;
  int32_t m_TargetRate;
  uint64_t m_Window;
  int32_t m_Tolerance;
  int32_t m_Step;
  uint64_t m_WindowEnd;
  uint32_t m_WindowSweeps;
  uint32_t m_SleepUs;
  // Running totals since the reset, counted whether or not statistics are on (for
  // measurements from outside; they never wrap in practice).
  uint64_t m_TotalPasses;
  uint64_t m_TotalSweeps;
  uint64_t m_TotalEarlyPasses;   // passes that came before the pause was over
  uint64_t m_TotalWaits;         // calls of the wait hook
  StateMachineWorker_Hooks m_Hooks;
  uint64_t m_PauseEndNs;         // the ordinary task in turn runs from then on
  uint8_t m_AnyWoken;            // some ordinary task is woken
  StateMachineTask* m_Current;   // the task whose work runs now, else null
};

extern StateMachineWorker g_StateMachineWorker;

// Zeroes the record (freeing any tasks it still holds), installs the system hooks, sets
// m_NextStatsSecond to the next monotonic second and creates m_StatsText (1024).
void StateMachineWorker_Reset();
// The pause control's starting values: on, target 100/s, window 1000 ms, tolerance 5,
// step 10 us, pause 100 us, window end now + 1000.
void StateMachineWorker_ResetThrottle();
// The default hooks (system clocks, nanosleep, the shell's "clear").
StateMachineWorker_Hooks StateMachineWorker_SystemHooks();

// Task, or null when memory runs out (the id is used up either way).
StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_WorkFn work, const char* name,
                                                const char* subName);
StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_WorkFn work);

// Wake-ups a task asks for; each holds until the task runs again (a priority task asks on
// every run, an ordinary task until its next turn or wake-up). An ordinary task whose
// descriptor becomes readable or whose deadline comes is woken.
// Watch `fd` for reading. 0; -1 for a negative fd or when the task watches 4 already.
int StateMachineTask_WatchReadable(StateMachineTask* task, int fd);
// End the wait by monotonic `ns` (the earliest of several requests holds).
void StateMachineTask_WakeAtNs(StateMachineTask* task, uint64_t ns);
// The task has work: run it at the next pass (an ordinary task out of turn), and do not
// let the wait before that pass sleep.
void StateMachineTask_Wake(StateMachineTask* task);
// What the waits since the task's previous run found about `fd`, which it watched then:
// ready 1 when one found it readable (or hung up, or closed); quiet 1 when a wait looked at
// it and it was not. Both 0 when it was not watched or no wait looked (a signal cut it).
int StateMachineTask_FdReady(const StateMachineTask* task, int fd);
int StateMachineTask_FdQuiet(const StateMachineTask* task, int fd);
// The same for the task whose work is running (a layer called from it that does not know
// its task): no effect, and 0, outside a task.
StateMachineTask* StateMachineWorker_Current();
int StateMachineWorker_WatchReadable(int fd);
void StateMachineWorker_WakeAtNs(uint64_t ns);
int StateMachineWorker_FdQuiet(int fd);

// One pass with the system clocks.
void StateMachineWorker_Work();
// One pass at the given monotonic and wall-clock times (ms).
void StateMachineWorker_Pass(uint64_t nowMs, uint64_t wallNowMs);

// End of the program: releases the statistics text, frees every task of both lists and
// marks the scheduler disposed (a pass then does nothing).
void StateMachineWorker_Dispose();
