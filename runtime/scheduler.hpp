#pragma once
#include <cstdint>

#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"

// The cooperative scheduler. Every service owns tasks; one pass runs each priority task
// once and one ordinary task in turn, then pauses so that about m_TargetRate sweeps over
// the ordinary tasks happen per second. Tasks return quickly and keep their own state.

struct StateMachineTask;
typedef void (*StateMachineTask_WorkFn)(StateMachineTask* task, uint64_t nowMs);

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
};

// Where a pass gets the readings it does not receive as arguments. The defaults are the
// system clocks and a real nanosleep; tests and benchmarks replace them to drive time.
struct StateMachineWorker_Hooks {
  uint32_t (*m_MonotonicSeconds)();   // the statistics second
  int64_t (*m_CpuTicks)();            // processor clock for the task statistics
  void (*m_Sleep)(uint32_t micros);   // the pause; called even for 0
  void (*m_Clear)();                  // clears the terminal before the statistics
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
  StateMachineWorker_Hooks m_Hooks;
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

// One pass with the system clocks.
void StateMachineWorker_Work();
// One pass at the given monotonic and wall-clock times (ms).
void StateMachineWorker_Pass(uint64_t nowMs, uint64_t wallNowMs);

// End of the program: releases the statistics text, frees every task of both lists and
// marks the scheduler disposed (a pass then does nothing).
void StateMachineWorker_Dispose();
