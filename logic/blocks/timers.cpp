/*
 * Runs five time-driven logic blocks whose outputs are recomputed on every call of their Work
 * function. Initialize reads the constants into a new instance, the port tables tie port names to
 * struct fields, and Work compares the current time with a start or switching time kept in the
 * instance. Nothing waits or schedules here, so a transition shows up in the first pass after it
 * is due. Four blocks count on the `now` they are handed. MinOnMinOff reads the wall clock instead
 * and stores its output and hold end, which its Initialize restores.
 */
#include "logic/blocks/timers.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>

namespace {

// Input offsets lead to pointer fields, which the Work code tests for null before reading; output
// offsets lead to the values themselves. "Time" exists on both sides: the set time as input, the
// remaining time as output.
const LogicsPort kTimerInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsTimer, m_EnabledIn)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsTimer, m_Reset)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimer, m_TimeIn.m_Slot)},
};
const LogicsPort kTimerOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsTimer, m_Active)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimer, m_TimeLeft)},
};

const LogicsPort kPulserInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsPulser, m_EnabledIn)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsPulser, m_Reset)},
    {LOGICS_KIND_DEC, "OnPeriod", offsetof(LogicsPulser, m_OnPeriod.m_Slot)},
    {LOGICS_KIND_DEC, "OffPeriod", offsetof(LogicsPulser, m_OffPeriod.m_Slot)},
};
const LogicsPort kPulserOutputs[] = {
    {LOGICS_KIND_BOOL, "State", offsetof(LogicsPulser, m_State)},
    {LOGICS_KIND_DEC, "TimeToOn", offsetof(LogicsPulser, m_TimeToOn)},
    {LOGICS_KIND_DEC, "TimeToOff", offsetof(LogicsPulser, m_TimeToOff)},
};

const LogicsPort kPWMInputs[] = {
    {LOGICS_KIND_DEC, "Duty", offsetof(LogicsPWM, m_Duty)},
    {LOGICS_KIND_DEC, "Interval", offsetof(LogicsPWM, m_Interval)},
};
const LogicsPort kPWMOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsPWM, m_Output)},
    {LOGICS_KIND_DEC, "TimeToNext", offsetof(LogicsPWM, m_TimeToNext)},
};

const LogicsPort kMinOnMinOffInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsMinOnMinOff, m_Input)},
    {LOGICS_KIND_DEC, "MinOn", offsetof(LogicsMinOnMinOff, m_MinOn.m_Slot)},
    {LOGICS_KIND_DEC, "MinOff", offsetof(LogicsMinOnMinOff, m_MinOff.m_Slot)},
};
const LogicsPort kMinOnMinOffOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsMinOnMinOff, m_Output)},
    {LOGICS_KIND_BOOL, "Blocked", offsetof(LogicsMinOnMinOff, m_Blocked)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsMinOnMinOff, m_Time)},
};

const LogicsPort kSineInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsSineWave, m_Enable)},
    {LOGICS_KIND_BOOL, "Sync", offsetof(LogicsSineWave, m_Sync)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsSineWave, m_Pause)},
    {LOGICS_KIND_DEC, "Frequency", offsetof(LogicsSineWave, m_Frequency.m_Slot)},
    {LOGICS_KIND_DEC, "Amplitude", offsetof(LogicsSineWave, m_Amplitude.m_Slot)},
    {LOGICS_KIND_DEC, "Offset", offsetof(LogicsSineWave, m_Offset.m_Slot)},
};
const LogicsPort kSineOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsSineWave, m_Output)},
    {LOGICS_KIND_DEC, "Phase", offsetof(LogicsSineWave, m_Phase)},
};

// An unconnected slot counts as false, and so does a BOOL value other than 1.
bool IsOne(const void* slot) { return slot && LogicsSlot_BOOL(slot) == 1; }

// A period of the Pulser: at least 0.001 s (NaN too).
double AtLeastMilli(double v) { return v >= 0.001 ? v : 0.001; }

}  // namespace

// --- Timer ------------------------------------------------------------------------------

int Logics_Timer_Initialize(LogicsBlock* block, void** instance) {
  // Work relies on whatever is not set here starting as null slots and zero state, for example
  // m_Phase as idle.
  auto* t = LogicsBlocks_NewInstance<LogicsTimer>(block);
  if (!t) return -1;
  t->m_Type = LogicsBlocks_ConstENUM(block, "Type", LogicsTimer_Pulse);
  t->m_TimeIn.m_Value = LogicsBlocks_ConstDEC(block, "Time", 1);
  // The output shows the full time even before the first pass.
  t->m_TimeLeft = t->m_TimeIn.m_Value;
  *instance = t;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(Timer, LogicsTimer, kTimerInputs, kTimerOutputs)

namespace {

// One pass of the Timer with its inputs read: Enabled, Reset and the time T.
struct TimerPass {
  // Enabled; an unconnected input counts as on.
  bool e;
  bool reset;
  // Read anew in each pass and compared with the stored start, so a change of Time moves the end
  // of a running period.
  double T;
  double now;
};

void TimerShow(LogicsTimer* t, uint8_t active, double timeLeft) {
  t->m_Active = active;
  t->m_TimeLeft = timeLeft;
}

// Reset: back to idle with the full time.
void TimerToIdle(LogicsTimer* t, double T) {
  // m_T0 and m_SeenLow may stay stale: leaving idle sets whichever of them the mode uses.
  t->m_Phase = LogicsTimerPhase_Idle;
  TimerShow(t, 0, T);
}

// Full time minus elapsed time: T = 10 started at 100 gives 7 at now = 103. There is no clamp,
// because the callers test for the end of the period first.
double TimerLeft(const LogicsTimer* t, const TimerPass& p) { return p.T - (p.now - t->m_T0); }

// A rising edge starts the pulse, and another one inside it moves the start. With T = 5 and a
// start at 100, a low pass followed by a high one at 103 sets m_T0 to 103, so the pulse lasts
// until 108.
void TimerPulse(LogicsTimer* t, const TimerPass& p) {
  if (t->m_Phase == LogicsTimerPhase_Idle) {
    if (t->m_Reset && t->m_Rearm) {
      // Ended by Reset: a new pulse needs Reset and Enabled low first.
      if (!p.reset && !p.e) t->m_Rearm = 0;
      TimerShow(t, 0, p.T);
      return;
    }
    if (!p.e) return TimerShow(t, 0, p.T);
    // No return here: the starting pass goes on to the checks below, so the output is on in the
    // same pass, or a Reset that is already high ends the pulse at once.
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_T0 = p.now;
    t->m_SeenLow = 0;
  }
  if (p.reset) {
    TimerToIdle(t, p.T);
    t->m_Rearm = 1;
    return;
  }
  // At exactly m_T0 + T the pulse is still on with 0 left. After the end the phase stays Running
  // while Enabled is high; going idle then would start a second pulse from an input that is merely
  // held.
  if (p.now > t->m_T0 + p.T) {
    TimerShow(t, 0, 0);
    if (!p.e) t->m_Phase = LogicsTimerPhase_Idle;
    return;
  }
  if (!p.e) {
    t->m_SeenLow = 1;
  } else if (t->m_SeenLow) {  // a new rising edge within the pulse starts it again
    t->m_T0 = p.now;
    t->m_SeenLow = 0;
  }
  TimerShow(t, 1, TimerLeft(t, p));
}

// On-delay and latched on-delay: the latched one ignores Enabled once it has started.
void TimerOnDelay(LogicsTimer* t, const TimerPass& p) {
  // Idle shows the full time and waits for Enabled; the starting pass continues below with the
  // whole delay left.
  if (t->m_Phase == LogicsTimerPhase_Idle) {
    TimerShow(t, 0, p.T);
    if (!p.e) return;
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_T0 = p.now;
  }
  // Tested after the start above, so while Enabled and Reset are both high each pass starts and
  // falls back to idle. The delay therefore counts from the first pass after Reset goes low. For
  // the latched type this is the one way back to idle.
  if (p.reset) return TimerToIdle(t, p.T);
  // This pass shows 0 as the remaining time; the next idle pass shows the full time again.
  if (t->m_Type == LogicsTimer_OnDelay && !p.e) {
    t->m_Phase = LogicsTimerPhase_Idle;
    return TimerShow(t, 0, 0);
  }
  // "On" has no phase of its own: it is Running with the time used up. Raising Time can switch the
  // output off again: 8 s after the start, a change from 5 to 20 gives off with 12 left.
  if (p.now > t->m_T0 + p.T) return TimerShow(t, 1, 0);
  TimerShow(t, 0, TimerLeft(t, p));
}

// While Enabled is high every pass moves the start to now, so the delay counts from the last high
// pass. With T = 10 and that pass at 50, the time left is 6 at 54, and the output goes off at 60.
void TimerOffDelay(LogicsTimer* t, const TimerPass& p) {
  if (p.reset) return TimerToIdle(t, p.T);
  if (p.e) {
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_T0 = p.now;
    return TimerShow(t, 1, p.T);
  }
  if (t->m_Phase != LogicsTimerPhase_Running) return TimerShow(t, 0, p.T);
  if (p.now >= t->m_T0 + p.T) {
    t->m_Phase = LogicsTimerPhase_Idle;
    return TimerShow(t, 0, 0);
  }
  // m_Active is left alone: the pass that entered Running set it to 1.
  t->m_TimeLeft = TimerLeft(t, p);
}

// Off needs both a low input and the elapsed minimum. With T = 5 and a start at 10, an input that
// falls at 12 keeps the output on until 15, while one that falls at 20 switches it off in that
// pass. Reset has no effect in this mode.
void TimerMinimumPulse(LogicsTimer* t, const TimerPass& p) {
  if (t->m_Phase == LogicsTimerPhase_Idle) {
    if (!p.e) return TimerShow(t, 0, p.T);
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_T0 = p.now;
  }
  const bool passed = p.now >= t->m_T0 + p.T;
  t->m_TimeLeft = passed ? 0 : TimerLeft(t, p);
  if (!p.e && passed) {
    t->m_Phase = LogicsTimerPhase_Idle;
    t->m_Active = 0;
  } else {
    t->m_Active = 1;
  }
}

// Idle and Running copy Enabled to the output; the falling edge starts a lockout of T in which
// Enabled is ignored. Reset does not shorten it.
void TimerOffLockout(LogicsTimer* t, const TimerPass& p) {
  if (t->m_Phase == LogicsTimerPhase_Idle) {
    TimerShow(t, p.e ? 1 : 0, p.T);
    if (p.e) t->m_Phase = LogicsTimerPhase_Running;
    return;
  }
  if (t->m_Phase == LogicsTimerPhase_Running) {
    TimerShow(t, p.e ? 1 : 0, p.T);
    if (!p.e) {  // the input fell: the lockout starts
      t->m_Phase = LogicsTimerPhase_Lockout;
      t->m_T0 = p.now;
    }
    return;
  }
  t->m_Active = 0;
  if (p.now < t->m_T0 + p.T) {
    t->m_TimeLeft = TimerLeft(t, p);
    return;
  }
  t->m_TimeLeft = 0;
  // An input that is already high when the lockout ends turns the output on in this same pass,
  // without a new edge.
  if (p.e) {
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_Active = 1;
  } else {
    t->m_Phase = LogicsTimerPhase_Idle;
  }
}

// Dropping Enabled ends the pulse early and re-arms it. After the time is up the phase stays
// Running while Enabled is high, which prevents a second pulse. Reset is not consulted.
void TimerSinglePulse(LogicsTimer* t, const TimerPass& p) {
  if (t->m_Phase == LogicsTimerPhase_Idle) {
    if (!p.e) return TimerShow(t, 0, p.T);
    t->m_Phase = LogicsTimerPhase_Running;
    t->m_T0 = p.now;
  }
  if (!p.e) return TimerToIdle(t, p.T);
  if (p.now > t->m_T0 + p.T) return TimerShow(t, 0, 0);
  TimerShow(t, 1, TimerLeft(t, p));
}

}  // namespace

void Logics_Timer_Work(void* instance, int32_t, double now) {
  auto* t = static_cast<LogicsTimer*>(instance);
  // Inputs are sampled once, so the whole pass works with one consistent set of values.
  const TimerPass p{!t->m_EnabledIn || LogicsSlot_BOOL(t->m_EnabledIn) == 1, IsOne(t->m_Reset),
                    LogicsDecInput_Refresh(&t->m_TimeIn), now};
  // Every idle pass shows the full time; a pass that changes the phase shows the value of
  // that transition.
  switch (t->m_Type) {
    case LogicsTimer_Pulse:
      return TimerPulse(t, p);
    case LogicsTimer_OnDelay:
    case LogicsTimer_LatchedOnDelay:
      return TimerOnDelay(t, p);
    case LogicsTimer_OffDelay:
      return TimerOffDelay(t, p);
    case LogicsTimer_MinimumPulse:
      return TimerMinimumPulse(t, p);
    case LogicsTimer_OffLockout:
      return TimerOffLockout(t, p);
    case LogicsTimer_SinglePulse:
      return TimerSinglePulse(t, p);
    default:
      return;  // an unknown type does nothing
  }
}

// --- Pulser -----------------------------------------------------------------------------

int Logics_Pulser_Initialize(LogicsBlock* block, void** instance) {
  auto* p = LogicsBlocks_NewInstance<LogicsPulser>(block);
  if (!p) return -1;
  // The lower bound makes every switch move m_Next forward; with a zero period it would stand
  // still.
  p->m_OnPeriod.m_Value = AtLeastMilli(LogicsBlocks_ConstDEC(block, "OnPeriod", 1));
  p->m_OffPeriod.m_Value = AtLeastMilli(LogicsBlocks_ConstDEC(block, "OffPeriod", 1));
  *instance = p;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(Pulser, LogicsPulser, kPulserInputs, kPulserOutputs)

void Logics_Pulser_Work(void* instance, int32_t, double now) {
  auto* p = static_cast<LogicsPulser*>(instance);
  // Clearing m_Started and m_HasNext makes the first enabled pass begin a fresh cycle with the on
  // phase, timed from that pass.
  if (p->m_EnabledIn && LogicsSlot_BOOL(p->m_EnabledIn) != 1) {
    p->m_State = 0;
    p->m_TimeToOn = 0;
    p->m_TimeToOff = 0;
    p->m_Started = 0;
    p->m_HasNext = 0;
    return;
  }
  // Reset acts on its rising edge. With m_Started cleared, the code below turns the output on in
  // this very pass and times the new cycle from now. The latch lets the cycle run on while Reset
  // stays high.
  if (p->m_Reset) {
    if (LogicsSlot_BOOL(p->m_Reset) == 1) {
      if (!p->m_ResetLatch) {
        p->m_ResetLatch = 1;
        p->m_Started = 0;
        p->m_HasNext = 0;
        p->m_State = 0;
      }
    } else {
      p->m_ResetLatch = 0;
    }
  }
  // A connected period is read on every pass and bounded like the constant.
  if (p->m_OnPeriod.m_Slot) p->m_OnPeriod.m_Value = AtLeastMilli(*static_cast<const double*>(p->m_OnPeriod.m_Slot));
  if (p->m_OffPeriod.m_Slot)
    p->m_OffPeriod.m_Value = AtLeastMilli(*static_cast<const double*>(p->m_OffPeriod.m_Slot));
  double on = p->m_OnPeriod.m_Value, off = p->m_OffPeriod.m_Value;
  if (!p->m_State) {
    // A longer period waits for the next off phase, a shorter one does not: with 45 s left and the
    // period cut to 10, the switch moves to now + 10.
    if (p->m_Started && now < p->m_Next) {
      double left = p->m_Next - now;
      if (left > off) {
        // A shortened period takes effect at once.
        left = off;
        p->m_Next = now + off;
      }
      p->m_TimeToOn = left;
      p->m_TimeToOff = 0;
    } else {
      // With on = 2, off = 3 and a start at 10, the switching times are 12, 15 and 17, even if the
      // passes come at 12.1 and 15.2. One pass makes at most one switch, so a long gap is made up
      // over several passes.
      p->m_State = 1;
      p->m_Started = 1;
      p->m_TimeToOn = 0;
      p->m_TimeToOff = on;
      // From the previous switching time, so the cycle does not drift (a late pass catches up).
      p->m_Next = (p->m_HasNext ? p->m_Next : now) + on;
      p->m_HasNext = 1;
    }
  } else {
    if (now < p->m_Next) {
      double left = p->m_Next - now;
      if (left > on) {
        left = on;
        p->m_Next = now + on;
      }
      p->m_TimeToOff = left;
      p->m_TimeToOn = 0;
    } else {
      p->m_State = 0;
      p->m_TimeToOff = 0;
      p->m_TimeToOn = off;
      p->m_Next += off;
    }
  }
}

// --- PWM --------------------------------------------------------------------------------

int Logics_PWM_Initialize(LogicsBlock* block, void** instance) {
  auto* p = LogicsBlocks_NewInstance<LogicsPWM>(block);
  if (!p) return -1;
  p->m_IntervalConst = LogicsBlocks_ConstDEC(block, "Interval", 240);
  p->m_MinWidth = LogicsBlocks_ConstDEC(block, "MinWidth", 1);
  p->m_StartMode = LogicsBlocks_ConstBOOL(block, "StartMode", 0);
  // Negative means that no cycle has started yet; Work tests for it.
  p->m_PhaseStart = -1;
  *instance = p;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(PWM, LogicsPWM, kPWMInputs, kPWMOutputs)

void Logics_PWM_Work(void* instance, int32_t, double now) {
  auto* p = static_cast<LogicsPWM*>(instance);
  // Without a duty input the outputs keep their last values.
  if (!p->m_Duty) return;
  double d = LogicsSlot_DEC(p->m_Duty, 0);
  // A NaN duty cannot be timed: it counts as 0 (off).
  if (!(d > 0)) {
    p->m_Output = 0;
    p->m_TimeToNext = 0;
    return;
  }
  // Full duty has no off phase. As with zero duty, m_PhaseStart is kept, so a later duty in
  // between is timed from the last switch.
  if (d >= 100) {
    p->m_Output = 1;
    p->m_TimeToNext = 0;
    return;
  }
  double interval = LogicsSlot_DEC(p->m_Interval, p->m_IntervalConst);
  // Duty 25 of an interval of 240 gives 60 on and 180 off.
  double on = d / 100 * interval;
  double off = interval - on;
  // A phase shorter than the minimum is stretched at the expense of the other: duty 0.1 of 240
  // would be 0.24 on and becomes 1 on, 239 off with a minimum of 1. The off test comes last and
  // wins when both cannot fit: interval 1.5 at duty 50 ends as 0.5 on, 1 off.
  if (on < p->m_MinWidth) {
    on = p->m_MinWidth;
    off = interval - p->m_MinWidth;
  }
  if (off < p->m_MinWidth) {
    off = p->m_MinWidth;
    on = interval - p->m_MinWidth;
  }
  if (p->m_PhaseStart < 0) {
    // The first step starts the cycle at once: on, or off with StartMode.
    p->m_Output = p->m_StartMode ? 0 : 1;
    p->m_PhaseStart = now;
  } else if (!p->m_Output && now >= p->m_PhaseStart + off) {
    // Timed from this pass and not from the planned moment, so a late pass lengthens the cycle,
    // unlike in the Pulser.
    p->m_Output = 1;
    p->m_PhaseStart = now;
  } else if (p->m_Output && now >= p->m_PhaseStart + on) {
    p->m_Output = 0;
    p->m_PhaseStart = now;
  }
  // Negative when the interval is shorter than the minimum width, since the on time is then
  // interval minus minimum; the output shows 0 instead.
  double next = (p->m_Output ? p->m_PhaseStart + on : p->m_PhaseStart + off) - now;
  p->m_TimeToNext = next > 0 ? next : 0;
}

// --- MinOnMinOff ------------------------------------------------------------------------

namespace {

void StoreCurrentOutput(LogicsMinOnMinOff* m) {
  // Marked for the engine's next storage interval.
  LogicsBlock_SetStorageValue(m->m_Block, "currentOutput", json_boolean(m->m_Output), 0);
}

void StoreNextTime(LogicsMinOnMinOff* m) {
  // A hold must survive a crash right after it started: saved at once. A non-finite time
  // cannot be written and is skipped.
  if (!std::isfinite(m->m_HoldUntil)) return;
  LogicsBlock_SetStorageValue(m->m_Block, "nextTime", json_real(m->m_HoldUntil), 1);
}

}  // namespace

int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** instance) {
  auto* m = LogicsBlocks_NewInstance<LogicsMinOnMinOff>(block);
  if (!m) return -1;
  m->m_MinOn.m_Value = LogicsBlocks_ConstDEC(block, "MinOn", 60);
  m->m_MinOff.m_Value = LogicsBlocks_ConstDEC(block, "MinOff", 60);
  json_t* member = nullptr;
  // Without a stored value the output stays as created. A restored hold that has already run out
  // is cleared by Work.
  if (LogicsBlock_GetStorageValue(block, "currentOutput", &member) == 0) Logics_JSONToBOOL(member, &m->m_Output);
  double next = 0;
  if (LogicsBlock_GetStorage_WLDEC(block, "nextTime", &next) == 0 && std::isfinite(next) && next > 0)
    m->m_HoldUntil = next;
  *instance = m;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(MinOnMinOff, LogicsMinOnMinOff, kMinOnMinOffInputs, kMinOnMinOffOutputs)

void Logics_MinOnMinOff_Work(void* instance, int32_t, double) {
  auto* m = static_cast<LogicsMinOnMinOff*>(instance);
  if (!m->m_Input) {
    m->m_Output = 0;
    m->m_Time = 0;
    return;
  }
  // The first connected pass leaves the restored output alone; Input is acted on from the second
  // pass.
  if (!m->m_Started) {
    m->m_Started = 1;
    return;
  }
  double minOn = LogicsDecInput_Refresh(&m->m_MinOn);
  double minOff = LogicsDecInput_Refresh(&m->m_MinOff);
  double nowW = static_cast<double>(LogicsBlock_WallClockMS()) / 1000.0;
  // During a hold Input is not read. A change that is gone again by the end of the hold has no
  // effect.
  if (m->m_HoldUntil != 0) {
    if (m->m_HoldUntil > nowW) {
      m->m_Blocked = 1;
      m->m_Time = m->m_HoldUntil - nowW;
      return;
    }
    // Ending a hold takes a pass of its own; Input is compared again in the next one. Storing 0 as
    // the next time keeps a restart from restoring this hold, as Initialize accepts positive
    // values only.
    m->m_HoldUntil = 0;
    StoreCurrentOutput(m);
    StoreNextTime(m);
    m->m_Blocked = 0;
    m->m_Time = 0;
    return;
  }
  uint8_t in = LogicsSlot_BOOL(m->m_Input) == 1 ? 1 : 0;
  // The new state decides which minimum applies. Switching on at 1000 with MinOn 60 holds until
  // 1060: an input that falls at 1020 is blocked with 40 left, and the output goes off in the pass
  // after the one that ends the hold.
  if (in != m->m_Output) {
    m->m_Output = in;
    double hold = nowW + (in ? minOn : minOff);
    // A hold that ends now or never started (NaN, negative) is no hold.
    m->m_HoldUntil = hold > nowW ? hold : 0;
    StoreCurrentOutput(m);
    StoreNextTime(m);
  }
  m->m_Blocked = m->m_HoldUntil > nowW;
  m->m_Time = m->m_Blocked ? m->m_HoldUntil - nowW : 0;
}

// --- SineWave ---------------------------------------------------------------------------

int Logics_SineWave_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSineWave>(block);
  if (!s) return -1;
  s->m_Frequency.m_Value = LogicsBlocks_ConstDEC(block, "Frequency", 1);
  s->m_Amplitude.m_Value = LogicsBlocks_ConstDEC(block, "Amplitude", 1);
  s->m_Offset.m_Value = LogicsBlocks_ConstDEC(block, "Offset", 1);
  *instance = s;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(SineWave, LogicsSineWave, kSineInputs, kSineOutputs)

void Logics_SineWave_Work(void* instance, int32_t, double now) {
  auto* s = static_cast<LogicsSineWave*>(instance);
  // Unconnected means enabled, and a value of 0 is what disables.
  if (s->m_Enable && LogicsSlot_BOOL(s->m_Enable) == 0) {
    s->m_Output = 0;
    s->m_Phase = 0;
    return;
  }
  // A rising edge restarts the wave at phase 0. With m_LastTime set to now the step below is zero,
  // so the output of this pass equals the offset, unless Pause holds it.
  if (s->m_Sync) {
    if (LogicsSlot_BOOL(s->m_Sync) == 1) {
      if (!s->m_SyncLatch) {
        s->m_SyncLatch = 1;
        s->m_Phase = 0;
        s->m_LastTime = now;
        s->m_HasLast = 1;
      }
    } else {
      s->m_SyncLatch = 0;
    }
  }
  // The output freezes, while m_LastTime keeps following now so that the paused time is not added
  // to the phase on resuming.
  if (IsOne(s->m_Pause)) {
    s->m_LastTime = now;
    s->m_HasLast = 1;
    return;
  }
  double f = LogicsDecInput_Refresh(&s->m_Frequency);
  double a = LogicsDecInput_Refresh(&s->m_Amplitude);
  double o = LogicsDecInput_Refresh(&s->m_Offset);
  // The wave starts from a whole second: a first pass at 12.25 stores 12, and at 1 Hz a pass at
  // 12.30 has phase 108. This first pass leaves the output unchanged.
  if (!s->m_HasLast) {
    s->m_LastTime = std::trunc(now);
    s->m_HasLast = 1;
    return;
  }
  // fmod keeps the sign of the dividend. A non-finite step (NaN or infinite frequency)
  // leaves the phase where it was rather than losing it for good.
  double phase = std::fmod(s->m_Phase + f * 360 * (now - s->m_LastTime), 360);
  if (std::isfinite(phase)) s->m_Phase = phase;
  // The phase is accumulated step by step, so a new frequency bends the wave without a jump.
  // Amplitude 2 and offset 1 give 3 at 90 degrees.
  s->m_Output = std::sin(s->m_Phase * M_PI / 180) * a + o;
  // Moves on even when the step was rejected, so that time is not made up later.
  s->m_LastTime = now;
}
