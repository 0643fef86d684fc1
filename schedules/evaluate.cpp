// Evaluation of schedules: the manager's task, the once and week rules, the best item and
// the eight outputs.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"
#include "schedules/schedule.hpp"

// Set as the last step of a successful wSchedulesV2_Initialize and cleared as the first step of
// disposal, so a non-null value means a manager that is ready for use.
wSchedulesV2* g_wSchedulesV2 = nullptr;

namespace {

using Epoch = int64_t;

// Steps of WeekRule's scan. A step is one calendar day or one jump over an excluded range, however
// long the range is.
constexpr int kWeekScanDays = 365;
// How far ahead of now WeekRule looks when the item has no end date.
constexpr int kWeekLimitDays = 1460;

// Gives the system clock the argument-free form that m_WallClockMs is called with.
uint64_t SystemWallMs() { return SystemTimeMS(nullptr); }

struct tm LocalOf(Epoch t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// With tm_isdst at -1 mktime works out summer time for the target date; keeping the flag of the
// source date would shift the result by an hour across a change. mktime also normalizes fields out
// of range, which the callers use for day 32 or hour 24. The tm is taken by value, so the caller's
// copy stays as it was.
Epoch MakeLocal(struct tm tm) {
  tm.tm_isdst = -1;
  return static_cast<Epoch>(mktime(&tm));
}

// The local calendar day of t at a time of day.
Epoch DayAt(Epoch t, int h, int m, int s) {
  // An hour of 24, as "24:00:00" is read, comes out as midnight of the following day.
  struct tm tm = LocalOf(t);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return MakeLocal(tm);
}

Epoch DayAt(Epoch t, const wScheduleV2TimeOfDay& tod) { return DayAt(t, tod.m_Hour, tod.m_Minute, tod.m_Second); }

// Steps through the calendar instead of adding 86400 seconds, because a day with a clock change
// lasts 23 or 25 hours.
Epoch NextMidnight(Epoch t) {
  struct tm tm = LocalOf(t);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return MakeLocal(tm);
}

// Epochs are compared and moved as signed numbers here, so limits such as INT64_MIN work beside
// them.
Epoch Ep(const DateTime& d) { return static_cast<Epoch>(d.m_Epoch); }

// Among the excluded ranges whose end is later than t, the one with the earliest start
// (first in list order on ties); null when none.
const wScheduleV2DateRange* NextRangeAfter(const wScheduleV2Item* item, Epoch t) {
  const wScheduleV2DateRange* best = nullptr;
  for (const wScheduleV2DateRange& r : item->m_ExcludedRanges) {
    // Ranges are half-open: one that ends exactly at t is already over.
    if (Ep(r.m_End) <= t) continue;
    if (!best || Ep(r.m_Start) < Ep(best->m_Start)) best = &r;
  }
  return best;
}

void LogRange(const wScheduleV2DateRange* r) {
  wrintf("Found next excluded range: %s > %s\r\n", r->m_Start.m_Local.m_DateTime, r->m_End.m_Local.m_DateTime);
}

// The earliest start of an excluded range that begins inside [from, to); `to` when none.
Epoch FirstRangeStartIn(const wScheduleV2Item* item, Epoch from, Epoch to) {
  Epoch e = to;
  for (const wScheduleV2DateRange& r : item->m_ExcludedRanges) {
    Epoch st = Ep(r.m_Start);
    // The bound e shrinks with each hit, so the earliest start wins whatever the list order.
    if (st >= from && st < e) {
      e = st;
      LogRange(&r);
    }
  }
  return e;
}

// t moved past every excluded range that covers it (start <= t < end), overlapping ones
// included.
Epoch SkipCovered(const wScheduleV2Item* item, Epoch t) {
  // Repeats because a range's end may fall into one listed before it. With the list [20,30),
  // [10,20) and t = 12, the first pass moves t to 20, the second to 30, and the third finds
  // nothing. A range left behind cannot cover t again, so size + 1 passes are enough.
  for (size_t guard = 0; guard <= item->m_ExcludedRanges.size(); ++guard) {
    bool moved = false;
    for (const wScheduleV2DateRange& r : item->m_ExcludedRanges) {
      if (Ep(r.m_Start) <= t && t < Ep(r.m_End)) {
        t = Ep(r.m_End);
        moved = true;
      }
    }
    if (!moved) break;
  }
  return t;
}

// The latest end of the ranges that ended in (after, now].
Epoch LatestEndIn(const wScheduleV2Item* item, Epoch after, Epoch now) {
  Epoch s = after;
  for (const wScheduleV2DateRange& r : item->m_ExcludedRanges) {
    Epoch en = Ep(r.m_End);
    if (en > s && en <= now) s = en;
  }
  return s;
}

// What a rule hands back: the half-open span [start, end) and its state. An item without a usable
// plan keeps these defaults, and the Compute state makes wScheduleV2Item_Work try again on its
// next turn.
struct Occurrence {
  Epoch m_Start = 0;
  Epoch m_End = 0;
  uint8_t m_State = wScheduleV2Item_State_Compute;
};

// The state matters most here: EvaluateSchedule removes an item that is Ended from the list and
// from the file.
void Ended(Occurrence* o) {
  o->m_Start = static_cast<Epoch>(wScheduleV2_Never);
  o->m_End = static_cast<Epoch>(wScheduleV2_Never);
  o->m_State = wScheduleV2Item_State_Ended;
}

// Finds the stretch of the one occurrence that matters at now. It runs without a break from the
// start day at the start time to the end day at the end time: 1 May 08:00 to 3 May 17:00 is one
// span of days, not three daily windows. Excluded ranges cut it into stretches, and the rule runs
// again when the current stretch is over.
void OnceRule(const wScheduleV2Item* item, Epoch now, Occurrence* o) {
  Epoch S = DayAt(Ep(item->m_StartDate), item->m_Once.m_Start);
  // A single occurrence without an end date ends on its start day (epoch 0 would end it at
  // once and delete it from the file).
  Epoch endDay = item->m_EndDate.m_Epoch ? Ep(item->m_EndDate) : Ep(item->m_StartDate);
  Epoch E = DayAt(endDay, item->m_Once.m_End);
  // Only ranges that begin inside the occurrence shorten it.
  if (now < S) {
    // A range covering the start defers it (the fast path would not look again).
    S = SkipCovered(item, S);
    // Done after the start has moved, so the range just skipped does not count. For 08:00-17:00
    // with ranges 07:00-10:00 and 12:00-13:00 the result is 10:00-12:00.
    E = FirstRangeStartIn(item, S, E);
    if (S >= E) {
      Ended(o);
      return;
    }
    o->m_State = wScheduleV2Item_State_Waiting;
  } else if (now < E) {
    // Ranges already over are ignored, so p either covers now or lies ahead.
    const wScheduleV2DateRange* p = NextRangeAfter(item, now);
    if (p && now < Ep(p->m_Start)) {
      LogRange(p);
      if (Ep(p->m_Start) < E) E = Ep(p->m_Start);
      // The stretch began where the last finished range ended, not at the planned start. With a
      // range 10:00-11:00 behind it, an 08:00 occurrence seen at 12:00 reports 11:00.
      S = LatestEndIn(item, S, now);
      o->m_State = wScheduleV2Item_State_Active;
    } else if (p) {
      // now lies inside p: the occurrence resumes at its end, unless further ranges follow.
      LogRange(p);
      S = Ep(p->m_End);
      o->m_State = wScheduleV2Item_State_Waiting;
      const wScheduleV2DateRange* cur = p;
      // Follows overlapping ranges to the end of the chain. At 11:00, in an occurrence 08:00-20:00
      // with ranges 10:00-12:00, 11:30-14:00 and 16:00-18:00, S goes from 12:00 to 14:00, and the
      // last range then sets E to 16:00.
      for (size_t guard = 0; guard <= item->m_ExcludedRanges.size(); ++guard) {
        const wScheduleV2DateRange* q = NextRangeAfter(item, Ep(cur->m_End));
        if (!q) break;
        LogRange(q);
        if (Ep(q->m_Start) >= Ep(cur->m_End)) {
          if (Ep(q->m_Start) < E) E = Ep(q->m_Start);
          break;
        }
        S = Ep(q->m_End);
        cur = q;
      }
      // Excluded up to or past its end: nothing of the occurrence remains.
      if (S >= E) {
        Ended(o);
        return;
      }
    } else {
      S = LatestEndIn(item, S, now);
      o->m_State = wScheduleV2Item_State_Active;
    }
  } else {
    Ended(o);
    return;
  }
  o->m_Start = S;
  o->m_End = E;
}

// Tests D against the month-day ranges placed in D's own year; an item without ranges is allowed
// all year. For nov,15 to feb,15, a day in January passes because it lies before February's date,
// and one in December because it lies after November's.
bool InMonthDayRanges(const wScheduleV2Item* item, Epoch D) {
  if (item->m_WeekRanges.empty()) return true;
  struct tm d = LocalOf(D);
  for (const wScheduleV2MonthDay& r : item->m_WeekRanges) {
    struct tm a{};
    a.tm_year = d.tm_year;
    a.tm_mon = r.m_StartMonth - 1;
    a.tm_mday = r.m_StartDay;
    struct tm b = a;
    b.tm_mon = r.m_EndMonth - 1;
    b.tm_mday = r.m_EndDay;
    Epoch from = MakeLocal(a);
    Epoch to = MakeLocal(b);
    // A range whose end comes before its start runs over the new year (nov,15 to feb,15).
    if (from <= to) {
      if (D >= from && D < to) return true;
    } else if (D >= from || D < to) {
      return true;
    }
  }
  return false;
}

// Walks forward from now day by day and returns the first window that is allowed, not over and not
// excluded. Within a day the windows are tried by start time. When the scan reaches its limit
// without a hit, the item ends.
void WeekRule(wScheduleV2Item* item, Epoch now, Occurrence* o) {
  if (item->m_EndDate.m_Epoch && now >= Ep(item->m_EndDate)) {
    Ended(o);
    return;
  }
  Epoch D = now;
  Epoch L;
  if (item->m_EndDate.m_Epoch) {
    L = Ep(item->m_EndDate);
  } else {
    struct tm tm = LocalOf(now);
    // mktime turns the oversized day of the month into the right date.
    tm.tm_mday += kWeekLimitDays;
    L = MakeLocal(tm);
  }
  // Occurrences may not begin before `floor` (the end of an excluded range the scan left).
  Epoch floor = INT64_MIN;
  for (int budget = kWeekScanDays; budget > 0; --budget) {
    if (D >= L) break;
    const wScheduleV2DateRange* inside = nullptr;
    for (const wScheduleV2DateRange& r : item->m_ExcludedRanges) {
      // One covering range is enough: if another overlaps its end, the next step finds that one.
      if (Ep(r.m_Start) <= D && D < Ep(r.m_End)) {
        inside = &r;
        break;
      }
    }
    if (inside) {
      // Resume at the range's end itself, not that day's midnight (which lies inside it).
      D = Ep(inside->m_End);
      // A window 08:00-12:00 on a day whose range ended at 10:00 must report 10:00 as its start,
      // and floor carries that time to the clamp below.
      floor = D;
      continue;
    }
    struct tm d = LocalOf(D);
    // Bits 0 to 6 follow tm_wday with Sunday as 0, so Monday is bit 1; bit 7 means all days.
    bool dayOk = (item->m_WeekDays & 0x80) || (item->m_WeekDays & (1u << d.tm_wday));
    if (!dayOk || !InMonthDayRanges(item, D)) {
      D = NextMidnight(D);
      continue;
    }
    // The position within the day. On the first day it is now, so with windows 08:00-12:00 and
    // 13:00-17:00 at 12:30 the first is passed over and the second chosen. After a day step it is
    // midnight.
    Epoch c = D;
    bool found = false;
    // Each pass moves c to the end of the window it tried, so a window is not chosen twice.
    for (size_t guard = 0; guard <= item->m_WeekTimes.size(); ++guard) {
      const wScheduleV2TimeWindow* w = nullptr;
      Epoch wStart = 0;
      for (const wScheduleV2TimeWindow& cand : item->m_WeekTimes) {
        if (DayAt(D, cand.m_End) <= c) continue;
        Epoch cs = DayAt(D, cand.m_Start);
        // The strict comparison keeps the first in list order when two windows start together.
        if (!w || cs < wStart) {
          w = &cand;
          wStart = cs;
        }
      }
      if (!w) break;
      Epoch S = wStart;
      Epoch E = DayAt(D, w->m_End);
      bool skipped = false;
      for (size_t i = 0; i < item->m_ExcludedEvents.size(); ++i) {
        const wScheduleV2ExcludedEvent& ev = item->m_ExcludedEvents[i];
        // An exclusion names its window by the planned start, to the second. The test must
        // therefore come before floor and the ranges move S.
        if (Ep(ev.m_Start) != S) continue;
        skipped = true;
        bool keep = (ev.m_Move.m_Epoch && ev.m_End.m_Epoch && now < Ep(ev.m_End)) || now < E;
        if (!keep) {
          item->m_ExcludedEvents.erase(item->m_ExcludedEvents.begin() + static_cast<long>(i));
          item->m_Changed = 1;
        }
        break;
      }
      // Advanced to the planned end before ranges shorten E, so a rejected window does not come up
      // again.
      c = E;
      if (S < floor) S = floor;
      S = SkipCovered(item, S);
      // An excluded range that begins inside the window cuts it short.
      E = FirstRangeStartIn(item, S, E);
      if (now >= E || skipped || S >= E) continue;
      DateTime ts, te;
      DateTime_SetEpoch(&ts, static_cast<uint64_t>(S));
      DateTime_SetEpoch(&te, static_cast<uint64_t>(E));
      wrintf("foundFirst: %s > %s\r\n", ts.m_Local.m_DateTime, te.m_Local.m_DateTime);
      const wScheduleV2ExcludedEvent* moved = nullptr;
      for (const wScheduleV2ExcludedEvent& ev : item->m_ExcludedEvents) {
        if (!ev.m_Move.m_Epoch || !ev.m_End.m_Epoch || Ep(ev.m_End) < now) continue;
        // Of the moved occurrences that are not yet over, the one that starts first is the
        // candidate.
        if (!moved || Ep(ev.m_Move) < Ep(moved->m_Move)) moved = &ev;
      }
      // A moved occurrence wins when it comes before the regular one. If Monday 08:00 is moved to
      // Monday 14:00-16:00 and the next regular window is Tuesday 08:00, the result is Monday
      // 14:00-16:00.
      if (moved && Ep(moved->m_Move) < S) {
        S = Ep(moved->m_Move);
        E = Ep(moved->m_End);
      }
      o->m_Start = S;
      o->m_End = E;
      if (now < S)
        o->m_State = wScheduleV2Item_State_Waiting;
      else if (now < E)
        o->m_State = wScheduleV2Item_State_Active;
      found = true;
      break;
    }
    if (found) return;
    D = NextMidnight(D);
  }
  Ended(o);
}

}  // namespace

// Replaces the item's times and state with the result of the rule for its repeat type, then writes
// an event if the state change calls for one. `now` is in seconds.
void wScheduleV2Item_Recompute(wScheduleV2Item* item, uint64_t now) {
  // Read for its warning when the wall clock has gone backwards; rules use `now`.
  (void)SystemTime();
  Occurrence o;
  Epoch t = static_cast<Epoch>(now);
  if (item->m_RepeatType == wScheduleV2Item_Repeat_Once && item->m_HasOncePlan)
    OnceRule(item, t, &o);
  else if (item->m_RepeatType == wScheduleV2Item_Repeat_Week && item->m_HasWeekPlan)
    WeekRule(item, t, &o);
  // Must be read before the new state is stored, since the event depends on the pair of both.
  uint8_t old = item->m_State;
  DateTime_SetEpoch(&item->m_NextStart, static_cast<uint64_t>(o.m_Start));
  DateTime_SetEpoch(&item->m_NextEnd, static_cast<uint64_t>(o.m_End));
  item->m_State = o.m_State;
  // An item that goes from Compute straight to Active, as after loading, writes no activation;
  // reaching Ended from any other state does write one.
  if (old == wScheduleV2Item_State_Waiting && o.m_State == wScheduleV2Item_State_Active)
    wScheduleV2Item_SetEvent(item, wScheduleV2_Event_Activated);
  else if (old == wScheduleV2Item_State_Active && o.m_State == wScheduleV2Item_State_Waiting)
    wScheduleV2Item_SetEvent(item, wScheduleV2_Event_Unactivated);
  else if (old != wScheduleV2Item_State_Ended && o.m_State == wScheduleV2Item_State_Ended)
    wScheduleV2Item_SetEvent(item, wScheduleV2_Event_Ended);
}

// Keeps the stored occurrence as long as its end lies ahead and only switches between Waiting and
// Active, so the rules with their calendar work run once the occurrence is over. `now` is wall
// time in seconds and drives the states; `monotonicMs` only paces the calls.
void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t now, uint64_t monotonicMs) {
  item->m_NextWork = monotonicMs + 1000;
  uint8_t st = item->m_State;
  if (st == wScheduleV2Item_State_Ended) return;
  if (st == wScheduleV2Item_State_Waiting || st == wScheduleV2Item_State_Active) {
    if (now < item->m_NextEnd.m_Epoch) {
      uint8_t next = now < item->m_NextStart.m_Epoch ? wScheduleV2Item_State_Waiting : wScheduleV2Item_State_Active;
      item->m_State = next;
      if (st == wScheduleV2Item_State_Waiting && next == wScheduleV2Item_State_Active)
        wScheduleV2Item_SetEvent(item, wScheduleV2_Event_Activated);
      else if (st == wScheduleV2Item_State_Active && next == wScheduleV2Item_State_Waiting)
        wScheduleV2Item_SetEvent(item, wScheduleV2_Event_Unactivated);
      return;
    }
    // The occurrence is over: the next one is computed from the state it left, so an
    // active item that waits again writes "itemUnactivated".
  }
  wScheduleV2Item_Recompute(item, now);
}

namespace {

// One pass over a schedule, at most once a second: works the items, drops the ended ones, picks
// the best item, collects the outputs and saves if something changed.
void EvaluateSchedule(wScheduleV2* s, uint64_t m, uint64_t now) {
  // The first call only sets the timer, so the first evaluation comes a second later.
  if (s->m_NextWork == 0) {
    s->m_NextWork = m + 1000;
    return;
  }
  if (m < s->m_NextWork) return;
  // m_NextWork is not advanced here, so a schedule that is enabled again is evaluated on the next
  // call.
  if (s->m_Disabled) {
    s->m_BestItem = nullptr;
    s->m_HasNext = 0;
    s->m_Active = 0;
    s->m_SecondsToNext = -1;
    s->m_SecondsToEnd = -1;
    return;
  }
  // wScheduleV2_WriteEvent stamps its lines with this, so the events of one pass carry the time
  // the pass was evaluated for.
  s->m_EventTime = now;
  memset(s->m_OutputOn, 0, sizeof s->m_OutputOn);
  s->m_NextWork = m + 1000;
  wScheduleV2Item* best = nullptr;
  for (LinkedList_Node* n = s->m_Items.m_First; n;) {
    // Taken now because the current node may be removed below.
    LinkedList_Node* next = n->m_Next;
    auto* item = static_cast<wScheduleV2Item*>(n->m_Value);
    if (m >= item->m_NextWork) wScheduleV2Item_Work(item, now, m);
    uint8_t st = item->m_State;
    bool live = st == wScheduleV2Item_State_Waiting || st == wScheduleV2Item_State_Active;
    // The !live part lets an ended item in whatever its start time, because this branch is where
    // it is removed. Between live items the earlier start wins, and on a tie the one first in the
    // list stays.
    if (!best || !live || item->m_NextStart.m_Epoch < best->m_NextStart.m_Epoch) {
      if (!best || live) best = item;
      if (st == wScheduleV2Item_State_Ended) {
        LinkedList_Remove(&s->m_Items, item);
        // The item is disposed next, so best must not keep pointing at it.
        if (best == item) best = nullptr;
        wScheduleV2Item_Dispose(item);
        s->m_NeedSave = 1;
        n = next;
        continue;
      }
    }
    if (st == wScheduleV2Item_State_Active) {
      for (const std::string& name : item->m_Outputs) {
        for (int i = 0; i < wScheduleV2_OutputCount; ++i) {
          // Items name outputs by text, and several active items may turn on the same one. An
          // output without a name matches nothing.
          if (s->m_OutputName[i][0] && name == s->m_OutputName[i]) s->m_OutputOn[i] = 1;
        }
      }
    }
    if (item->m_Changed) s->m_NeedSave = 1;
    n = next;
  }
  s->m_OutputMask = 0;
  for (int i = 0; i < wScheduleV2_OutputCount; ++i)
    if (s->m_OutputOn[i]) s->m_OutputMask |= static_cast<uint8_t>(1u << i);
  s->m_BestItem = best;
  if (best) {
    s->m_HasNext = 1;
    int64_t t = static_cast<int64_t>(now);
    int64_t bs = static_cast<int64_t>(best->m_NextStart.m_Epoch);
    int64_t be = static_cast<int64_t>(best->m_NextEnd.m_Epoch);
    s->m_Active = t >= bs;
    // At 100 with an occurrence 160 to 400 this gives 60 seconds to the start, 300 to the end and
    // not active; from 160 on it is active with 0 to the start.
    s->m_SecondsToNext = t < bs ? bs - t : 0;
    if (t < be) {
      s->m_SecondsToEnd = be - t;
    } else {
      s->m_SecondsToEnd = 0;
      s->m_Active = 0;
    }
  } else {
    s->m_HasNext = 0;
    s->m_Active = 0;
    s->m_SecondsToNext = -1;
    s->m_SecondsToEnd = -1;
  }
  // wScheduleV2_Save clears the flag only when it succeeds, so a failed save is tried again on the
  // next pass.
  if (s->m_NeedSave) wScheduleV2_Save(s);
}

// The context is null once the manager is gone, and wSchedulesV2_Work returns on null.
void TaskWork(StateMachineTask* task, uint64_t nowMs) {
  wSchedulesV2_Work(static_cast<wSchedulesV2*>(task->m_Context), nowMs);
}

}  // namespace

void wSchedulesV2_Evaluate(wSchedulesV2* manager, uint64_t monotonicMs, uint64_t now) {
  if (!manager) return;
  for (LinkedList_Node* n = manager->m_Schedules.m_First; n; n = n->m_Next)
    EvaluateSchedule(static_cast<wScheduleV2*>(n->m_Value), monotonicMs, now);
}

void wSchedulesV2_Work(wSchedulesV2* manager, uint64_t monotonicMs) {
  if (!manager) return;
  // A replaceable clock, so evaluation can run at a chosen time; it counts milliseconds, while the
  // rules take seconds.
  uint64_t wall = manager->m_WallClockMs ? manager->m_WallClockMs() : SystemWallMs();
  wSchedulesV2_Evaluate(manager, monotonicMs, wall / 1000u);
}

wScheduleV2* wSchedulesV2_Find(wSchedulesV2* manager, const char* uuidText) {
  if (!manager || !uuidText) return nullptr;
  for (LinkedList_Node* n = manager->m_Schedules.m_First; n; n = n->m_Next) {
    auto* s = static_cast<wScheduleV2*>(n->m_Value);
    if (strcmp(s->m_UuidText, uuidText) == 0) return s;
  }
  return nullptr;
}

// Returns 1 when the manager already exists, 0 when it was made, -1 when memory or the task failed
// and -2 when the folder could not be created.
int wSchedulesV2_Initialize(const char* folder) {
  if (g_wSchedulesV2) return 1;
  auto* m = new (std::nothrow) wSchedulesV2{};
  if (!m) return -1;
  if (wString_Initialize(&m->m_Folder, 16) != 0 || wString_Set(&m->m_Folder, folder ? folder : "wSchedules") != 0) {
    wString_Dispose(&m->m_Folder);
    delete m;
    return -1;
  }
  m->m_WallClockMs = SystemWallMs;
  m->m_Task = StateMachineWorker_CreateTask(m, TaskWork, "wSchedulesV2", nullptr);
  if (!m->m_Task) {
    wString_Dispose(&m->m_Folder);
    delete m;
    return -1;
  }
  if (Folder_Create(m->m_Folder.m_Str) < 0) {
    // The task is flagged rather than freed here, and its context is cleared so that a call still
    // to come finds no manager.
    m->m_Task->m_Dispose = 1;
    m->m_Task->m_Context = nullptr;
    wString_Dispose(&m->m_Folder);
    delete m;
    return -2;
  }
  g_wSchedulesV2 = m;
  return 0;
}

void wSchedulesV2_Dispose() {
  wSchedulesV2* m = g_wSchedulesV2;
  if (!m) return;
  g_wSchedulesV2 = nullptr;
  if (m->m_Task) {
    m->m_Task->m_Dispose = 1;
    m->m_Task->m_Context = nullptr;
  }
  // Releases the list but not its schedules: each block disposes its own and, finding the global
  // null, skips the removal from the list.
  LinkedList_Dispose(&m->m_Schedules);
  wString_Dispose(&m->m_Folder);
  delete m;
}
