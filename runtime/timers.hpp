#pragma once
#include <cstdint>

#include "foundation/linkedlist.hpp"

// Periodic and one-shot callbacks, driven by the ordinary task "Scheduler". Periods are
// in milliseconds on the monotonic clock, or on the wall clock for timers that must
// follow calendar boundaries.

struct StateMachineTask;

// Called with the user data, the monotonic time, the wall-clock time and the next due
// time (0 = the timer is removed unless the callback re-arms it through m_Due).
typedef void (*SchedulerTimer_Callback)(void* userData, uint64_t nowMs, uint64_t wallNowMs, uint64_t nextDueMs);

enum : uint8_t {
  SchedulerTimer_WallClock = 1u << 0,  // compare with the wall clock, else the monotonic clock
  SchedulerTimer_Repeat = 1u << 1,
  SchedulerTimer_Align = 1u << 2,      // due times fall on period boundaries (Scheduler_Align)
};

// A repeating timer more than this many periods late is re-armed from now instead of
// firing once per pass until it has caught up (a wall-clock jump would otherwise fire it
// thousands of times in a row).
inline constexpr uint64_t SCHEDULER_MAX_CATCHUP_PERIODS = 4;

struct SchedulerTimer {
  void* m_UserData;
  SchedulerTimer_Callback m_Callback;
  uint64_t m_Period;
  uint64_t m_Due;
  uint8_t m_Flags;
  uint8_t m_Removed;  // removed by its owner during a walk; freed by the walk
};

struct Scheduler {
  StateMachineTask* m_Task;
  LinkedList m_Timers;  // SchedulerTimer*, owned
  uint8_t m_Walking;    // a walk is calling callbacks: removals are deferred to it
};

extern Scheduler* g_Scheduler;

// Creates g_Scheduler and its task "Scheduler" (logged "Scheduler_Initialize: %i").
// 0; 1 already initialised; -1 the record cannot be allocated; -2 the task cannot be
// created (the record is then freed).
int Scheduler_Initialize();

// Adds a timer whose first due time is now on its own clock (or the next aligned time).
// 0; -1 no timer service; -2 invalid period (0, or an aligned period above 365 days, or
// a null callback); -3 out of memory.
int Scheduler_AddTimer(void* userData, SchedulerTimer_Callback callback, uint64_t periodMs, uint8_t flags);
// The same at given times (ms).
int Scheduler_AddTimerAt(void* userData, SchedulerTimer_Callback callback, uint64_t periodMs, uint8_t flags,
                         uint64_t nowMs, uint64_t wallNowMs);
// Removes and frees the first timer whose user data is `userData`. 0, or 1 when none.
// Safe inside a callback (the timer is then freed by the running walk).
int Scheduler_RemoveTimer(void* userData);

// The work function of the task "Scheduler".
void Scheduler_Work(StateMachineTask* task, uint64_t nowMs);
// One walk over the timers at the given times.
void Scheduler_RunTimers(Scheduler* scheduler, uint64_t nowMs, uint64_t wallNowMs);

// The next time after t on the period's grid, the grid restarting at every boundary of
// the smallest unit (second, minute, hour, day, week, 30 days, 365 days) that holds the
// period. 0 for a period of 0 or above 365 days.
uint64_t Scheduler_Align(uint64_t t, uint64_t period);

// End of the program: marks the task for disposal, frees every timer and the record.
void Scheduler_Dispose();
