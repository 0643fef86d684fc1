/*
 * Calls timer callbacks when they fall due, from one ordinary task of the cooperative scheduler.
 * That task's Scheduler_Work hands the time to Scheduler_RunTimers, which walks the list in
 * g_Scheduler and compares each m_Due with the timer's own clock. While m_Walking is set,
 * Scheduler_RemoveTimer only marks a timer and a walk frees it. Scheduler_Dispose writes to the
 * task, so it has to run before StateMachineWorker_Dispose frees that task.
 */
#include "runtime/timers.hpp"

#include <cstdlib>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

Scheduler* g_Scheduler = nullptr;

namespace {

// Ascending order matters, as Scheduler_Align takes the first unit that holds the period. The last
// unit equals kMaxAlignPeriod, so an accepted period always finds one and the modulo never divides
// by zero.
constexpr uint64_t kUnits[] = {1000ull,       60000ull,       3600000ull,   86400000ull,
                               604800000ull,  2592000000ull,  31536000000ull};
constexpr uint64_t kMaxAlignPeriod = 31536000000ull;

void FreeTimers(LinkedList* list) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next) free(n->m_Value);
  LinkedList_Dispose(list);
}

}  // namespace

uint64_t Scheduler_Align(uint64_t t, uint64_t period) {
  if (period == 0 || period > kMaxAlignPeriod) return 0;
  uint64_t unit = 0;
  for (uint64_t u : kUnits) {
    if (u >= period) {
      unit = u;
      break;
    }
  }
  // A period of 7000 uses the minute: 15000 into it, step is 7000 * 3 = 21000. At 57000 the step
  // would be 63000 and is cut to 60000, where the grid restarts. A time exactly on the grid moves
  // to the next point.
  uint64_t into = t % unit;
  uint64_t base = t - into;
  uint64_t step = period * (into / period + 1);
  if (step > unit) step = unit;
  if (base > UINT64_MAX - step) return UINT64_MAX;
  return base + step;
}

int Scheduler_Initialize() {
  int rc = 0;
  if (g_Scheduler) {
    rc = 1;
  } else {
    auto* s = static_cast<Scheduler*>(calloc(1, sizeof(Scheduler)));
    if (!s) {
      rc = -1;
    } else {
      s->m_Task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", nullptr);
      if (!s->m_Task) {
        free(s);
        rc = -2;
      } else {
        // Published only once the task exists, so a failed call leaves null and can be repeated.
        g_Scheduler = s;
      }
    }
  }
  wrintf("Scheduler_Initialize: %i\r\n", rc);
  return rc;
}

int Scheduler_AddTimerAt(void* userData, SchedulerTimer_Callback callback, uint64_t period, uint8_t flags,
                         uint64_t now, uint64_t wallNow) {
  if (!g_Scheduler) return -1;
  if (!callback || period == 0) return -2;
  if ((flags & SchedulerTimer_Align) && period > kMaxAlignPeriod) return -2;
  auto* timer = static_cast<SchedulerTimer*>(calloc(1, sizeof(SchedulerTimer)));
  if (!timer) return -3;
  timer->m_UserData = userData;
  timer->m_Callback = callback;
  timer->m_Period = period;
  timer->m_Flags = flags;
  // The first due time is on the clock the timer is compared with.
  uint64_t t = (flags & SchedulerTimer_WallClock) ? wallNow : now;
  // Without alignment the timer is due at once; even a repeating one does not wait a period before
  // its first call.
  timer->m_Due = (flags & SchedulerTimer_Align) ? Scheduler_Align(t, period) : t;
  if (LinkedList_AddLast(&g_Scheduler->m_Timers, timer) != 0) {
    free(timer);
    return -3;
  }
  return 0;
}

int Scheduler_AddTimer(void* userData, SchedulerTimer_Callback callback, uint64_t period, uint8_t flags) {
  uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t wallNow = SystemTimeMS(nullptr);
  return Scheduler_AddTimerAt(userData, callback, period, flags, now, wallNow);
}

int Scheduler_RemoveTimer(void* userData) {
  if (!g_Scheduler) return 1;
  for (LinkedList_Node* n = g_Scheduler->m_Timers.m_First; n; n = n->m_Next) {
    auto* timer = static_cast<SchedulerTimer*>(n->m_Value);
    // Marked timers are passed over, so a second call during the same walk reaches the next timer
    // with this user data.
    if (timer->m_UserData == userData && !timer->m_Removed) {
      if (g_Scheduler->m_Walking) {
        timer->m_Removed = 1;
      } else {
        LinkedList_Remove(&g_Scheduler->m_Timers, timer);
        free(timer);
      }
      return 0;
    }
  }
  return 1;
}

void Scheduler_RunTimers(Scheduler* scheduler, uint64_t now, uint64_t wallNow) {
  scheduler->m_Walking = 1;
  for (LinkedList_Node* n = scheduler->m_Timers.m_First; n;) {
    auto* timer = static_cast<SchedulerTimer*>(n->m_Value);
    // A timer marked after the walk has passed it stays in the list until the next walk frees it
    // here.
    if (timer->m_Removed) {
      LinkedList_Node* following = n->m_Next;
      LinkedList_Remove(&scheduler->m_Timers, timer);
      free(timer);
      n = following;
      continue;
    }
    uint64_t t = (timer->m_Flags & SchedulerTimer_WallClock) ? wallNow : now;
    if (t < timer->m_Due) {
      n = n->m_Next;
      continue;
    }
    uint64_t next = 0;
    if (timer->m_Flags & SchedulerTimer_Repeat) {
      // Alignment skips missed boundaries. Otherwise, with period 1000 and due 10000, a walk at
      // 13500 re-arms for 11000 and catches up one call per walk; at 14001 the delay exceeds 4000
      // and the next due time is 15001.
      if (timer->m_Flags & SchedulerTimer_Align) {
        next = Scheduler_Align(t, timer->m_Period);
      } else if (t - timer->m_Due > SCHEDULER_MAX_CATCHUP_PERIODS * timer->m_Period) {
        next = t + timer->m_Period;
      } else {
        next = timer->m_Due + timer->m_Period;
      }
    }
    timer->m_Due = next;
    timer->m_Callback(timer->m_UserData, now, wallNow, next);
    // The successor is read only now: the callback may have added timers behind this one.
    LinkedList_Node* following = n->m_Next;
    if (timer->m_Due == 0 || timer->m_Removed) {
      LinkedList_Remove(&scheduler->m_Timers, timer);
      free(timer);
    }
    n = following;
  }
  scheduler->m_Walking = 0;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now) {
  if (!task || !g_Scheduler || task->m_Owner != g_Scheduler) {
    wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
    return;
  }
  Scheduler_RunTimers(g_Scheduler, now, SystemTimeMS(nullptr));
}

void Scheduler_Dispose() {
  if (!g_Scheduler) return;
  // The worker's list still holds the task, so it is marked and not freed here. Since the timers
  // go at once, this must not be called from a timer callback.
  if (g_Scheduler->m_Task) g_Scheduler->m_Task->m_Dispose = 1;
  FreeTimers(&g_Scheduler->m_Timers);
  free(g_Scheduler);
  g_Scheduler = nullptr;
}
