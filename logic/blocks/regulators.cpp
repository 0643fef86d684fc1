/*
 * Implements five control blocks: two PID regulators, a two-point thermostat, a positioner that
 * drives an actuator with increase and decrease signals, and a rate limiter. Each Initialize loads
 * the constants, and each Work pass reads the connected slots, refreshes the adjustable settings
 * and writes the outputs into the instance, where integral sums, clocks and positions also live
 * between passes. In both regulators the result passes from m_Computed to m_Undamped and then,
 * unless damping is off, through the damper to m_Output. Elapsed time comes from the `now` given
 * to Work, so several blocks use their first timed pass only to start a clock.
 */
#include "logic/blocks/regulators.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>

#include "foundation/log.hpp"

namespace {

// Entries ending in m_Slot belong to settings that have a constant to fall back on while
// unconnected. The others are bare slots that Work has to test for null.
const LogicsPort kPIDInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsPIDRegulator, m_Temperature)},
    {LOGICS_KIND_DEC, "SetPoint", offsetof(LogicsPIDRegulator, m_SetPoint.m_Slot)},
    {LOGICS_KIND_DEC, "Proportional", offsetof(LogicsPIDRegulator, m_Proportional.m_Slot)},
    {LOGICS_KIND_DEC, "Integral", offsetof(LogicsPIDRegulator, m_Integral.m_Slot)},
    {LOGICS_KIND_DEC, "Derivative", offsetof(LogicsPIDRegulator, m_Derivative.m_Slot)},
    {LOGICS_KIND_BOOL, "Lock", offsetof(LogicsPIDRegulator, m_Lock)},
    {LOGICS_KIND_BOOL, "Reverse", offsetof(LogicsPIDRegulator, m_Reverse)},
};
const LogicsPort kPIDOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsPIDRegulator, m_Output)},
    {LOGICS_KIND_DEC, "Undamped", offsetof(LogicsPIDRegulator, m_Undamped)},
    {LOGICS_KIND_DEC, "Raw", offsetof(LogicsPIDRegulator, m_RawOut)},
    {LOGICS_KIND_DEC, "Error", offsetof(LogicsPIDRegulator, m_Error)},
};

const LogicsPort kPID2Inputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsPIDRegulatorv2, m_Temperature)},
    {LOGICS_KIND_DEC, "SetPoint", offsetof(LogicsPIDRegulatorv2, m_SetPoint.m_Slot)},
    {LOGICS_KIND_DEC, "Proportional", offsetof(LogicsPIDRegulatorv2, m_Proportional.m_Slot)},
    {LOGICS_KIND_DEC, "Integral", offsetof(LogicsPIDRegulatorv2, m_Integral.m_Slot)},
    {LOGICS_KIND_DEC, "Derivative", offsetof(LogicsPIDRegulatorv2, m_Derivative.m_Slot)},
    {LOGICS_KIND_DEC, "LowLimit", offsetof(LogicsPIDRegulatorv2, m_LowLimit.m_Slot)},
    {LOGICS_KIND_DEC, "HighLimit", offsetof(LogicsPIDRegulatorv2, m_HighLimit.m_Slot)},
    {LOGICS_KIND_BOOL, "Pilot", offsetof(LogicsPIDRegulatorv2, m_Pilot)},
    {LOGICS_KIND_DEC, "Position", offsetof(LogicsPIDRegulatorv2, m_Position)},
};
const LogicsPort kPID2Outputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsPIDRegulatorv2, m_Output)},
    {LOGICS_KIND_DEC, "Undamped", offsetof(LogicsPIDRegulatorv2, m_Undamped)},
    {LOGICS_KIND_DEC, "Raw", offsetof(LogicsPIDRegulatorv2, m_RawOut)},
    {LOGICS_KIND_DEC, "Error", offsetof(LogicsPIDRegulatorv2, m_Error)},
    {LOGICS_KIND_BOOL, "IntegralActive", offsetof(LogicsPIDRegulatorv2, m_IntegralActiveOut)},
};

const LogicsPort kThermostatInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsThermostat, m_Temperature)},
    {LOGICS_KIND_DEC, "SetPoint", offsetof(LogicsThermostat, m_SetPoint.m_Slot)},
    {LOGICS_KIND_DEC, "Hysteresis", offsetof(LogicsThermostat, m_Hysteresis.m_Slot)},
};
const LogicsPort kThermostatOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsThermostat, m_Active)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsThermostat, m_Error)},
};

const LogicsPort kIncDecInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsIncreaseDecrease, m_Input)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsIncreaseDecrease, m_Disable)},
};
const LogicsPort kIncDecOutputs[] = {
    {LOGICS_KIND_DEC, "Position", offsetof(LogicsIncreaseDecrease, m_Position)},
    {LOGICS_KIND_BOOL, "Increase", offsetof(LogicsIncreaseDecrease, m_Increase)},
    {LOGICS_KIND_BOOL, "Decrease", offsetof(LogicsIncreaseDecrease, m_Decrease)},
    {LOGICS_KIND_DEC, "Startup", offsetof(LogicsIncreaseDecrease, m_Startup)},
};

const LogicsPort kDamperInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsDamper, m_Input)},
    {LOGICS_KIND_BOOL, "Set", offsetof(LogicsDamper, m_Set)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsDamper, m_Pause)},
    {LOGICS_KIND_DEC, "Span", offsetof(LogicsDamper, m_Span.m_Slot)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsDamper, m_Time.m_Slot)},
};
const LogicsPort kDamperOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsDamper, m_Output)},
};

// An unconnected input counts as "not 1".
bool IsOne(const void* slot) { return slot && LogicsSlot_BOOL(slot) == 1; }

// Refreshes a tuning input; true when the connected value differs from the stored one.
bool RefreshChanged(LogicsDecInput* in) {
  // An unconnected setting keeps its constant and never reports a change.
  if (!in->m_Slot) return false;
  double v = *static_cast<const double*>(in->m_Slot);
  bool changed = !Logics_SameValue(v, in->m_Value);
  in->m_Value = v;
  return changed;
}

// The output range clamp: above the upper bound it is the upper bound, otherwise the larger
// of u and the lower bound; a NaN passes through.
double ClampRange(double u, double lower, double upper) {
  if (u > upper) return upper;
  if (u < lower) return lower;
  return u;
}

// The damping rate: |upper - lower| / damping units per second, 1 when the two are equal.
double DampRate(double upper, double lower, double damping) {
  if (upper == lower) return 1;
  // Damping is thus the number of seconds a move across the full range takes: 0 to 50 with a
  // damping of 100 gives 0.5 units per second. Both regulators bypass the damper for a damping of
  // 0 or less, so the quotient is not used then.
  return std::fabs(upper - lower) / damping;
}

// Moves the damped value toward `target` by at most rate x (now - last update).
void DampToward(LogicsDampState* d, double target, double now) {
  // A last time of 0 means the clock has not started. The first call then moves nothing, instead
  // of counting all the time since the clock's origin as one huge step.
  double dt = d->m_LastTime > 0 ? now - d->m_LastTime : 0;
  d->m_LastTime = now;
  double step = dt * d->m_Rate;
  if (target > d->m_Value) {
    double v = d->m_Value + step;
    // The step stops at the target. From 40 toward 45 at rate 1, two seconds give 42 and ten
    // seconds give 45. A NaN target is taken over as it is, and the call after that jumps straight
    // to a valid target.
    d->m_Value = v < target ? v : target;
  } else {
    double v = d->m_Value - step;
    d->m_Value = v > target ? v : target;
  }
}

// Two decimals, truncated toward zero. Done in floating point, so a huge value cannot
// overflow an integer conversion; a NaN becomes 0.
double TwoDecimals(double v) {
  double out = std::trunc(v * 100) / 100;
  return std::isnan(out) ? 0 : out;
}

// The sample time as logged: whole milliseconds, saturated (NaN and negatives give 0).
unsigned SampleTimeMs(double seconds) {
  double ms = seconds * 1000;
  // Written as a negated comparison so that a NaN lands here too, before the conversion to an
  // integer.
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 4294967295u;
  return static_cast<unsigned>(ms);
}

// Integral sum and remembered errors: a NaN or infinite input must not latch them for ever
// (the derivative of a NaN last error would be NaN on every later pass).
void StoreIntegral(double* integral, double value) {
  if (std::isfinite(value)) *integral = value;
}

}  // namespace

// --- PIDRegulator -----------------------------------------------------------------------

int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** instance) {
  auto* p = LogicsBlocks_NewInstance<LogicsPIDRegulator>(block);
  if (!p) return -1;
  p->m_SetPoint.m_Value = LogicsBlocks_ConstDEC(block, "SetPoint", 20);
  p->m_Proportional.m_Value = LogicsBlocks_ConstDEC(block, "Proportional", 1);
  p->m_Integral.m_Value = LogicsBlocks_ConstDEC(block, "Integral", 1200);
  p->m_Derivative.m_Value = LogicsBlocks_ConstDEC(block, "Derivative", 1);
  p->m_Min = LogicsBlocks_ConstDEC(block, "Min", 0);
  p->m_Max = LogicsBlocks_ConstDEC(block, "Max", 100);
  p->m_SampleTime = LogicsBlocks_ConstDEC(block, "SampleTime", 0.1);
  p->m_DeadZone = LogicsBlocks_ConstDEC(block, "DeadZone", 0.1);
  p->m_LockValue = LogicsBlocks_ConstDEC(block, "LockValue", 0);
  p->m_Damping = LogicsBlocks_ConstDEC(block, "Damping", 100);
  p->m_ReverseActing = LogicsBlocks_ConstENUM(block, "Direction", 0) == 1;
  // A range that is not ascending falls back to 0 to 100 for the clamp. The damping rate further
  // down still uses Min and Max as configured, so Min = Max = 50 clamps to 0 to 100 with a rate of
  // 1.
  if (p->m_Max > p->m_Min) {
    p->m_Lower = p->m_Min;
    p->m_Upper = p->m_Max;
  } else {
    p->m_Lower = 0;
    p->m_Upper = 100;
  }
  double kp = p->m_Proportional.m_Value, ki = p->m_Integral.m_Value, kd = p->m_Derivative.m_Value;
  // The settings are accepted or refused as a group. Their sign is reserved for the direction: a
  // reverse-acting regulator gets all three gains negated.
  if (!(kp < 0) && !(ki < 0) && !(kd < 0)) {
    double sign = p->m_ReverseActing ? -1 : 1;
    p->m_Kp = sign * kp;
    p->m_Ki = sign * ki;
    p->m_Kd = sign * kd;
  }
  p->m_Damp.m_Rate = DampRate(p->m_Max, p->m_Min, p->m_Damping);
  wrintf("PID1_setsampletime: %u", SampleTimeMs(p->m_SampleTime));
  *instance = p;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(PIDRegulator, LogicsPIDRegulator, kPIDInputs, kPIDOutputs)

void Logics_PIDRegulator_Work(void* instance, int32_t, double now) {
  auto* p = static_cast<LogicsPIDRegulator*>(instance);
  // Without a temperature the output drops to 0, while the integral sum, last error and last
  // result are kept for when it is connected again.
  if (!p->m_Temperature) {
    p->m_Output = 0;
    p->m_Error = 0;
    p->m_RawOut = p->m_Raw;
    if (std::isnan(p->m_Undamped)) p->m_Undamped = 0;
    return;
  }
  double t = LogicsSlot_DEC(p->m_Temperature, 0);
  double sp = LogicsDecInput_Refresh(&p->m_SetPoint);
  bool tuning = RefreshChanged(&p->m_Proportional);
  // The refresh stands to the left of || on purpose: the other way round, one changed setting
  // would keep the following ones from being refreshed in this pass.
  tuning = RefreshChanged(&p->m_Integral) || tuning;
  tuning = RefreshChanged(&p->m_Derivative) || tuning;
  if (p->m_Reverse) {
    uint8_t r = LogicsSlot_BOOL(p->m_Reverse);
    // A connected Reverse overrides the configured direction. A flip counts as retuning because
    // the signs of the gains have to be recomputed.
    if (r == 1 && !p->m_ReverseActing) {
      p->m_ReverseActing = 1;
      tuning = true;
    } else if (r == 0 && p->m_ReverseActing) {
      p->m_ReverseActing = 0;
      tuning = true;
    }
  }
  if (tuning) {
    double kp = p->m_Proportional.m_Value, ki = p->m_Integral.m_Value, kd = p->m_Derivative.m_Value;
    if (!(kp < 0) && !(ki < 0) && !(kd < 0)) {
      double sign = p->m_ReverseActing ? -1 : 1;
      p->m_Kp = sign * kp;
      p->m_Ki = sign * ki;
      p->m_Kd = sign * kd;
      // The sum is multiplied by the integral gain on each computation, so a sum gathered under
      // old gains would make the output jump under new ones.
      p->m_IntegralSum = 0;
      p->m_LastError = 0;
    }
    // A retuned regulator skips its computation for one pass.
  } else {
    // The first computation is unconditional; later ones need an error outside the dead zone and
    // an elapsed sample time. The last time is stored in whole seconds: after a computation at
    // 12.7 with a sample time of 1, the next is due at 13.0, not 13.7.
    if (!p->m_HasComputed || (std::fabs(t - sp) > p->m_DeadZone && now - p->m_LastTime >= p->m_SampleTime)) {
      if (IsOne(p->m_Lock)) {
        // The lock value bypasses the clamp and leaves the sum, the last error and the clock
        // alone, so regulation picks up from its old state when unlocked.
        p->m_Computed = p->m_LockValue;
      } else {
        double e = sp - t;
        // The configured sample time stands in for the time that really passed, in both the
        // integral and the derivative term.
        double dt = p->m_SampleTime;
        StoreIntegral(&p->m_IntegralSum, p->m_IntegralSum + e * dt);
        // With gains 1, 1200 and 1, a setpoint of 20 and a temperature of 18, the first
        // computation has e = 2 and a sum of 2 * 0.1 = 0.2. That gives 2 + 240 + 20 = 262, which
        // stays in m_Raw and is clamped to 100 for the output.
        double u = p->m_Kp * e + p->m_Ki * p->m_IntegralSum + p->m_Kd * (e - p->m_LastError) / dt;
        StoreIntegral(&p->m_LastError, e);
        p->m_Raw = u;
        p->m_Computed = ClampRange(u, p->m_Lower, p->m_Upper);
        // Whole seconds: installations are tuned to this pacing.
        p->m_LastTime = std::trunc(now);
      }
      p->m_HasComputed = 1;
    }
    // A result at or beyond 0 or 100 is held for one second. If 100 is taken over at 50.0 and the
    // result falls to 60 at 50.2, m_Undamped stays at 100 until 51.0. Results in between are taken
    // over on each pass that is not a retuning pass. The bounds here are fixed and do not follow
    // Min and Max.
    if (p->m_UndampedRefresh == 0 || now >= p->m_UndampedRefresh) {
      p->m_Undamped = p->m_Computed;
      p->m_UndampedRefresh = (p->m_Computed <= 0 || p->m_Computed >= 100) ? now + 1 : 0;
    }
  }
  if (p->m_Damping <= 0) {
    p->m_Output = p->m_Undamped;
  } else {
    DampToward(&p->m_Damp, p->m_Undamped, now);
    p->m_Output = TwoDecimals(p->m_Damp.m_Value);
  }
  if (std::isnan(p->m_Output)) p->m_Output = 0;
  // The published error is temperature minus setpoint, the opposite sign of the error used in the
  // computation.
  p->m_Error = t - sp;
  p->m_RawOut = p->m_Raw;
  if (std::isnan(p->m_Undamped)) p->m_Undamped = 0;
}

// --- PIDRegulatorv2 ---------------------------------------------------------------------

namespace {

// One negative setting leaves all three gains as they were. The integral sum and last error are
// not reset here, unlike when the first regulator is retuned.
void PID2_SetGains(LogicsPIDRegulatorv2* p) {
  double kp = p->m_Proportional.m_Value, ki = p->m_Integral.m_Value, kd = p->m_Derivative.m_Value;
  if (kp < 0 || ki < 0 || kd < 0) return;
  double sign = p->m_ReverseActing ? -1 : 1;
  p->m_Kp = sign * kp;
  p->m_Ki = sign * ki;
  p->m_Kd = sign * kd;
}

// Works out one result and the state for the next. The proportional setting is the input deviation
// that spans the whole output range: with limits 0 to 100 and a setting of 5, one unit of error
// gives 20 units of output. The branches differ in how they correct the integral, so it is stored
// only after them.
void PID2_Compute(LogicsPIDRegulatorv2* p, double t, double sp, double now) {
  p->m_IntegralActive = 0;
  double e = sp - t;
  double dt = p->m_SampleTime;
  // The proportional setting is a band in the input's units.
  double j = (p->m_Upper - p->m_Lower) / p->m_Kp;
  double d = p->m_Kd * (e - p->m_LastError) / dt;
  // A provisional integral, used to judge whether the result would leave the limits. The branches
  // below may correct or replace it.
  double i = p->m_IntegralSum + e * dt;
  double m = e * j + i + d + p->m_Offset;
  p->m_Raw = m;
  double out;
  if (m > p->m_Upper) {
    out = p->m_Upper;
    p->m_Raw = p->m_Upper;
    // Takes the excess back out of the integral so that it cannot wind up while the output is at
    // its limit: for m = 130 and an upper limit of 100 it loses 30, and the terms then add up to
    // exactly 100. The lower limit mirrors this.
    i -= m - p->m_Upper;
  } else if (m < p->m_Lower) {
    out = p->m_Lower;
    p->m_Raw = p->m_Lower;
    i += p->m_Lower - m;
  } else if (p->m_Ki > 0 && std::fabs(e) >= p->m_IntegrErrLimit && e != 0) {
    p->m_IntegralActive = 1;
    // Replaces the provisional integral with a trapezoid: the mean of the last two errors times j
    // / Ki. With j = 20, an integral setting of 1200 and both errors at 2, the sum grows by 4 *
    // (20 / 1200) * 0.5, about 0.033.
    i = p->m_IntegralSum + (p->m_PrevIntegrError + e) * (j / p->m_Ki) * 0.5;
    out = e * j + i + d + p->m_Offset;
    StoreIntegral(&p->m_PrevIntegrError, e);
  } else if (p->m_Ki > 0) {
    // The error is below the integration limit or zero, so the next trapezoid starts again from a
    // previous error of 0.
    p->m_PrevIntegrError = 0;
    out = m;
  } else {
    out = m;
  }
  p->m_Computed = out;
  StoreIntegral(&p->m_IntegralSum, i);
  StoreIntegral(&p->m_LastError, e);
  p->m_LastTime = now;
  p->m_HasComputed = 1;
}

}  // namespace

int Logics_PIDRegulatorv2_Initialize(LogicsBlock* block, void** instance) {
  auto* p = LogicsBlocks_NewInstance<LogicsPIDRegulatorv2>(block);
  if (!p) return -1;
  p->m_SetPoint.m_Value = LogicsBlocks_ConstDEC(block, "SetPoint", 20);
  p->m_Proportional.m_Value = LogicsBlocks_ConstDEC(block, "Proportional", 1);
  p->m_Integral.m_Value = LogicsBlocks_ConstDEC(block, "Integral", 1200);
  p->m_Derivative.m_Value = LogicsBlocks_ConstDEC(block, "Derivative", 1);
  // The derivative setting must be positive. Zero, negative and NaN constants all become 1, and
  // Work ignores such values from the input too.
  if (!(p->m_Derivative.m_Value > 0)) p->m_Derivative.m_Value = 1;
  p->m_LowLimit.m_Value = LogicsBlocks_ConstDEC(block, "LowLimit", 0);
  p->m_HighLimit.m_Value = LogicsBlocks_ConstDEC(block, "HighLimit", 100);
  p->m_IntegrErrLimit = LogicsBlocks_ConstDEC(block, "IntegrErrLimit", 0);
  p->m_Offset = LogicsBlocks_ConstDEC(block, "Offset", 0);
  p->m_SampleTime = LogicsBlocks_ConstDEC(block, "SampleTime", 1);
  p->m_DeadZone = LogicsBlocks_ConstDEC(block, "DeadZone", 0);
  p->m_Damping = LogicsBlocks_ConstDEC(block, "Damping", 100);
  p->m_ReverseActing = LogicsBlocks_ConstENUM(block, "Direction", 0) == 1;
  wrintf("PID2_setsampletime: %u", SampleTimeMs(p->m_SampleTime));
  p->m_Lower = 0;
  p->m_Upper = 100;
  wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", p->m_Lower, p->m_Upper);
  double lo = p->m_LowLimit.m_Value, hi = p->m_HighLimit.m_Value;
  wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", lo, hi);
  // Only an ascending pair replaces the default range of 0 to 100.
  if (lo < hi) {
    p->m_Lower = lo;
    p->m_Upper = hi;
  }
  // The starting result has to lie inside the limits: with 20 to 80 it is 20, not 0.
  p->m_Computed = ClampRange(0, p->m_Lower, p->m_Upper);
  PID2_SetGains(p);
  // Computed once from the configured limits. Limits that change later through the inputs do not
  // alter the rate.
  p->m_Damp.m_Rate = DampRate(hi, lo, p->m_Damping);
  *instance = p;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(PIDRegulatorv2, LogicsPIDRegulatorv2, kPID2Inputs, kPID2Outputs)

void Logics_PIDRegulatorv2_Work(void* instance, int32_t, double now) {
  auto* p = static_cast<LogicsPIDRegulatorv2*>(instance);
  if (!p->m_Temperature) {
    p->m_Output = 0;
    p->m_Error = 0;
    p->m_RawOut = p->m_Raw;
    if (std::isnan(p->m_Undamped)) p->m_Undamped = 0;
    return;
  }
  double t = LogicsSlot_DEC(p->m_Temperature, 0);
  double sp = LogicsDecInput_Refresh(&p->m_SetPoint);
  bool tuning = RefreshChanged(&p->m_Proportional);
  tuning = RefreshChanged(&p->m_Integral) || tuning;
  if (p->m_Derivative.m_Slot) {
    double kd = *static_cast<const double*>(p->m_Derivative.m_Slot);
    // A value that is not positive, or is NaN, fails the first comparison, and the last valid
    // setting stays in force.
    if (kd > 0 && kd != p->m_Derivative.m_Value) {
      p->m_Derivative.m_Value = kd;
      tuning = true;
    }
  }
  double lo = LogicsSlot_DEC(p->m_LowLimit.m_Slot, p->m_LowLimit.m_Value);
  double hi = LogicsSlot_DEC(p->m_HighLimit.m_Slot, p->m_HighLimit.m_Value);
  // The new limits are remembered even if they are not ascending, so the change is logged once and
  // not on every pass. The working range follows only an ascending pair.
  if (!Logics_SameValue(lo, p->m_LowLimit.m_Value) || !Logics_SameValue(hi, p->m_HighLimit.m_Value)) {
    p->m_LowLimit.m_Value = lo;
    p->m_HighLimit.m_Value = hi;
    wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", lo, hi);
    if (lo < hi) {
      p->m_Lower = lo;
      p->m_Upper = hi;
      // Applied at once, because the next computation may be held back by the dead zone or the
      // sample time.
      p->m_Computed = ClampRange(p->m_Computed, lo, hi);
    }
    tuning = true;
  }
  // Retuning does not skip the computation here: the new gains can already take effect in this
  // pass.
  if (tuning) PID2_SetGains(p);

  // Tracking needs both inputs connected; Pilot alone does nothing.
  bool pilot = p->m_Pilot && p->m_Position && LogicsSlot_BOOL(p->m_Pilot) == 1;
  if (pilot) {
    double pos = ClampRange(LogicsSlot_DEC(p->m_Position, 0), p->m_Lower, p->m_Upper);
    double e = sp - t;
    // The same proportional term as in PID2_Compute. For a position of 50, a proportional part of
    // 40 and no derivative or offset, the integral becomes 10, so the terms add up to 50 again.
    double prop = e * (p->m_Upper - p->m_Lower) / p->m_Kp;
    double d = (e - p->m_LastError) / p->m_SampleTime * p->m_Kd;
    // The integral is set so that the regulation resumes from the tracked position.
    StoreIntegral(&p->m_IntegralSum, pos - prop - d - p->m_Offset);
    p->m_Computed = pos;
    p->m_LastTime = 0;
  }
  if (pilot) {
    // A tracking pass never computes; the clock restarts from it.
    p->m_LastTime = now;
  } else if (!p->m_HasComputed) {
    PID2_Compute(p, t, sp, now);
  } else if (p->m_LastTime == 0) {
    p->m_LastTime = now;
  } else if (std::fabs(t - sp) > p->m_DeadZone && now - p->m_LastTime >= p->m_SampleTime) {
    PID2_Compute(p, t, sp, now);
  }
  p->m_IntegralActiveOut = p->m_IntegralActive;
  p->m_Undamped = p->m_Computed;
  // Tracking bypasses the damper but keeps its value and clock in step, so the damped output
  // starts from the tracked position when Pilot is released.
  if (pilot) {
    p->m_Output = p->m_Undamped;
    p->m_Damp.m_Value = p->m_Undamped;
    p->m_Damp.m_LastTime = now;
  } else if (p->m_Damping <= 0) {
    p->m_Output = p->m_Undamped;
  } else {
    double& v = p->m_Damp.m_Value;
    // The damped value is pulled inside the limits before it moves. If the lower limit rises to 20
    // while the value is 5, it starts from 20 rather than creeping up at the damping rate.
    if (v < p->m_LowLimit.m_Value) v = p->m_LowLimit.m_Value;
    if (v > p->m_HighLimit.m_Value) v = p->m_HighLimit.m_Value;
    DampToward(&p->m_Damp, p->m_Undamped, now);
    p->m_Output = TwoDecimals(p->m_Damp.m_Value);
  }
  p->m_Error = t - sp;
  if (std::isnan(p->m_Output)) p->m_Output = 0;
  if (std::isnan(p->m_Undamped)) p->m_Undamped = 0;
  p->m_RawOut = p->m_Raw;
}

// --- Thermostat -------------------------------------------------------------------------

int Logics_Thermostat_Initialize(LogicsBlock* block, void** instance) {
  auto* t = LogicsBlocks_NewInstance<LogicsThermostat>(block);
  if (!t) return -1;
  t->m_SetPoint.m_Value = LogicsBlocks_ConstDEC(block, "SetPoint", 20);
  t->m_Hysteresis.m_Value = LogicsBlocks_ConstDEC(block, "Hysteresis", 2);
  t->m_Cooling = LogicsBlocks_ConstBOOL(block, "Cooling", 0);
  *instance = t;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(Thermostat, LogicsThermostat, kThermostatInputs, kThermostatOutputs)

void Logics_Thermostat_Work(void* instance, int32_t, double) {
  auto* t = static_cast<LogicsThermostat*>(instance);
  // With no temperature connected, both outputs keep their last state.
  if (!t->m_Temperature) return;
  double temp = LogicsSlot_DEC(t->m_Temperature, 0);
  // Has to come before the comparisons: a NaN makes them all false, which would leave a running
  // output on.
  if (std::isnan(temp)) {
    t->m_Active = 0;
    t->m_Error = 1;
    return;
  }
  t->m_Error = 0;
  double sp = LogicsDecInput_Refresh(&t->m_SetPoint);
  double h = LogicsDecInput_Refresh(&t->m_Hysteresis);
  // Between the two thresholds nothing is assigned, and that is the hysteresis. With a setpoint of
  // 20 and a hysteresis of 2, heating turns on at 18 or below, turns off at 22 or above, and keeps
  // its state in between. Cooling swaps the two thresholds.
  if (!t->m_Cooling) {
    if (temp <= sp - h) t->m_Active = 1;
    else if (temp >= sp + h) t->m_Active = 0;
  } else {
    if (temp >= sp + h) t->m_Active = 1;
    else if (temp <= sp - h) t->m_Active = 0;
  }
}

// --- IncreaseDecrease -------------------------------------------------------------------

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsIncreaseDecrease>(block);
  if (!d) return -1;
  d->m_Time = LogicsBlocks_ConstDEC(block, "Time", 120);
  // Time is the divisor for the travel speed, so 0 is replaced.
  if (d->m_Time == 0) d->m_Time = 120;
  d->m_Max = LogicsBlocks_ConstDEC(block, "Max", 100);
  d->m_Min = LogicsBlocks_ConstDEC(block, "Min", 0);
  d->m_Edges = LogicsBlocks_ConstDEC(block, "Edges", 0.2);
  d->m_DeadZone = LogicsBlocks_ConstDEC(block, "DeadZone", 0.2);
  // With a negative dead zone any deviation, even none, would count as a reason to move.
  if (d->m_DeadZone < 0) d->m_DeadZone = 0.2;
  *instance = d;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(IncreaseDecrease, LogicsIncreaseDecrease, kIncDecInputs, kIncDecOutputs)

void Logics_IncreaseDecrease_Work(void* instance, int32_t, double now) {
  auto* d = static_cast<LogicsIncreaseDecrease*>(instance);
  // Both signals are cleared first, so that a path that returns early leaves the actuator standing
  // unless it sets one itself.
  d->m_Increase = 0;
  d->m_Decrease = 0;
  if (IsOne(d->m_Disable)) {
    // Keeps the clock current while disabled; otherwise the pause would be counted as travel on
    // the first pass afterwards.
    d->m_LastTime = now;
    return;
  }
  if (!d->m_StartupDone) {
    if (!d->m_Started) {
      d->m_Started = 1;
      // The closing run lasts one full travel time, which is enough to reach the end from any
      // position. Startup shows the seconds that remain.
      d->m_StartupEnd = now + d->m_Time;
      d->m_Startup = d->m_Time;
    }
    if (now < d->m_StartupEnd) {
      // Drive fully closed to re-reference the estimated position.
      d->m_Decrease = 1;
      d->m_Position = 0;
      d->m_Startup = d->m_StartupEnd - now;
      return;
    }
    d->m_Startup = 0;
    d->m_StartupDone = 1;
  }
  if (!d->m_Input) return;
  // The first pass with a clock at 0 only starts it, as there is no interval yet to turn into
  // travel.
  if (d->m_LastTime == 0) {
    d->m_LastTime = now;
    return;
  }
  double in = LogicsSlot_DEC(d->m_Input, 0);
  // A NaN input gives no target: the actuator holds and the estimate stays valid.
  if (!std::isnan(in)) {
    double target = in;
    if (target > d->m_Max) target = d->m_Max;
    if (target < d->m_Min) target = d->m_Min;
    // The dead zone decides only whether a move starts; once moving, the actuator goes all the
    // way. With a dead zone of 0.2 and a target of 50, a resting position of 49.9 stays, while a
    // move passing 49.9 continues to 50.
    if (d->m_Moving || std::fabs(d->m_Position - target) > d->m_DeadZone) {
      d->m_Moving = 1;
      // Estimated travel since the last pass. For a range of 0 to 100 and a time of 120, 1.2
      // seconds are worth 1 unit.
      double step = (d->m_Max - d->m_Min) / d->m_Time * (now - d->m_LastTime);
      if (target > d->m_Position) {
        d->m_Position += step;
        d->m_Increase = 1;
        if (d->m_Position >= target) {
          // The estimate stops at the target, even if the last interval was long enough to carry
          // it past.
          d->m_Position = target;
          d->m_Moving = 0;
        }
      } else if (target < d->m_Position) {
        d->m_Position -= step;
        d->m_Decrease = 1;
        if (d->m_Position <= target) {
          d->m_Position = target;
          d->m_Moving = 0;
        }
      } else {
        d->m_Moving = 0;
      }
      // An estimate that went non-finite (a non-finite range) restarts from the target.
      if (!std::isfinite(d->m_Position)) {
        d->m_Position = target;
        d->m_Moving = 0;
      }
    }
    // Close to either end the signal stays on even when the estimate has arrived, which presses
    // the actuator against its end and absorbs drift in the estimate. With Edges at 0.2 and a
    // range of 0 to 100, this applies to targets below 0.2 or above 99.8.
    if (target < d->m_Min + d->m_Edges) d->m_Decrease = 1;
    else if (target > d->m_Max - d->m_Edges) d->m_Increase = 1;
  }
  // Also advanced when nothing moves, so that time at rest is not counted as travel later.
  d->m_LastTime = now;
}

// --- Damper -----------------------------------------------------------------------------

int Logics_Damper_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsDamper>(block);
  if (!d) return -1;
  d->m_Span.m_Value = LogicsBlocks_ConstDEC(block, "Span", 1);
  d->m_Time.m_Value = LogicsBlocks_ConstDEC(block, "Time", 1);
  // "Acceleration" and "Break" are accepted in documents and have no effect.
  *instance = d;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(Damper, LogicsDamper, kDamperInputs, kDamperOutputs)

void Logics_Damper_Work(void* instance, int32_t, double now) {
  auto* d = static_cast<LogicsDamper*>(instance);
  // The first pass only starts the clock, since the limiter needs an interval to work with.
  if (!d->m_Started) {
    d->m_Started = 1;
    d->m_LastTime = now;
    return;
  }
  if (!d->m_Input) {
    if (std::isnan(d->m_Output)) d->m_Output = 0;
    return;
  }
  double in = LogicsSlot_DEC(d->m_Input, 0);
  // Set jumps to the input without a speed limit, and wins over Pause because it is tested first.
  if (IsOne(d->m_Set)) {
    d->m_Output = in;
    if (std::isnan(d->m_Output)) d->m_Output = 0;
    return;
  }
  if (IsOne(d->m_Pause)) {
    // Time spent paused is dropped, so the output does not catch up in one leap when it resumes.
    d->m_LastTime = now;
    return;
  }
  double span = LogicsDecInput_Refresh(&d->m_Span);
  double time = LogicsDecInput_Refresh(&d->m_Time);
  // A zero in either setting means no limit. It would otherwise give a division by zero or a speed
  // of 0 that never lets the output move.
  if (span == 0 || time == 0) {
    d->m_Output = in;
  } else {
    // A negative span or time limits the speed all the same.
    double maxStep = std::fabs(span / time) * (now - d->m_LastTime);
    // A span of 10 with a time of 5 allows 2 units per second: half a second after 20, an input of
    // 30 gives 21. The output stops at the input when the step would pass it. A NaN input fails
    // both comparisons, so the output holds.
    if (in > d->m_Output) {
      double v = d->m_Output + maxStep;
      d->m_Output = v < in ? v : in;
    } else if (in < d->m_Output) {
      double v = d->m_Output - maxStep;
      d->m_Output = v > in ? v : in;
    }
  }
  d->m_LastTime = now;
  if (std::isnan(d->m_Output)) d->m_Output = 0;
}
