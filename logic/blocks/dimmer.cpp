#include "logic/blocks/dimmer.hpp"

#include <cmath>
#include <cstddef>

namespace {

const LogicsPort kDimmerInputs[] = {
    {LOGICS_KIND_BOOL, "Push", offsetof(LogicsDimmer, m_Push)},
    {LOGICS_KIND_BOOL, "Toogle", offsetof(LogicsDimmer, m_Toogle)},
    {LOGICS_KIND_BOOL, "Up", offsetof(LogicsDimmer, m_Up)},
    {LOGICS_KIND_BOOL, "Down", offsetof(LogicsDimmer, m_Down)},
    {LOGICS_KIND_BOOL, "SetMax", offsetof(LogicsDimmer, m_SetMax)},
    {LOGICS_KIND_BOOL, "SetMin", offsetof(LogicsDimmer, m_SetMin)},
    {LOGICS_KIND_BOOL, "SetLast", offsetof(LogicsDimmer, m_SetLast)},
    {LOGICS_KIND_BOOL, "SetOff", offsetof(LogicsDimmer, m_SetOff)},
    {LOGICS_KIND_BOOL, "SetInput", offsetof(LogicsDimmer, m_SetInput)},
    {LOGICS_KIND_BOOL, "HoldInput", offsetof(LogicsDimmer, m_HoldInput)},
    {LOGICS_KIND_BOOL, "TempInput", offsetof(LogicsDimmer, m_TempInput)},
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsDimmer, m_Input)},
    {LOGICS_KIND_DEC, "MaxValue", offsetof(LogicsDimmer, m_MaxInput)},
    {LOGICS_KIND_DEC, "MinValue", offsetof(LogicsDimmer, m_MinInput)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsDimmer, m_SpeedInput)},
};
const LogicsPort kDimmerOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsDimmer, m_Output)},
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsDimmer, m_Active)},
    {LOGICS_KIND_BOOL, "AtMax", offsetof(LogicsDimmer, m_AtMax)},
    {LOGICS_KIND_BOOL, "AtMin", offsetof(LogicsDimmer, m_AtMin)},
    {LOGICS_KIND_DEC, "Delay", offsetof(LogicsDimmer, m_DelayOut)},
};

// Units of level per second of ramping: a full sweep Min -> Max takes Speed seconds.
double Rate(const LogicsDimmer* d) { return (d->m_Max - d->m_Min) / d->m_Speed; }

void Toggle(LogicsDimmer* d) {
  if (d->m_Output > d->m_Off) {
    d->m_Last = d->m_Output;
    d->m_Output = d->m_Off;
  } else {
    d->m_Output = d->m_Last;
  }
}

void WorkingLimits(LogicsDimmer* d) {
  d->m_Max = d->m_MaxValue;
  d->m_Min = d->m_MinValue;
  d->m_Off = d->m_OffValue;
  d->m_Speed = d->m_SpeedValue;
  d->m_Delay = d->m_DelayValue;
  if (d->m_MinValue > d->m_Last) d->m_Last = d->m_MinValue;
  if (d->m_MaxInput) d->m_Max = LogicsSlot_DEC(d->m_MaxInput, d->m_Max);
  if (d->m_MinInput) d->m_Min = LogicsSlot_DEC(d->m_MinInput, d->m_Min);
  if (d->m_SpeedInput) d->m_Speed = LogicsSlot_DEC(d->m_SpeedInput, d->m_Speed);
  if (d->m_Off > d->m_Min) d->m_Min = d->m_Off;
  if (d->m_Min > d->m_Max) d->m_Max = d->m_Min;
}

// One ramp step towards an end; at the end, a pause of Delay, then the direction turns.
// `sign` is +1 towards Max, -1 towards Min.
void RampOrPause(LogicsDimmer* d, double now, double sign) {
  bool beforeEnd = sign > 0 ? d->m_Output < d->m_Max : d->m_Output > d->m_Min;
  if (beforeEnd) {
    if (d->m_RampTime > 0) d->m_Output += sign * Rate(d) * (now - d->m_RampTime);
    d->m_PauseDeadline = 0;
    d->m_RampTime = now;
    return;
  }
  if (d->m_PauseDeadline == 0) {
    d->m_PauseDeadline = now + d->m_Delay;  // reached the end: pause there
  } else if (now < d->m_PauseDeadline) {
    d->m_DelayOut = d->m_PauseDeadline - now;
  } else {
    d->m_RampTime = 0;  // pause over: dim the other way
    d->m_Direction = sign > 0 ? LogicsDimmer_Down : LogicsDimmer_Up;
  }
}

void PushPressed(LogicsDimmer* d, double now) {
  if (d->m_ToggleTime > 0) {
    // A second press inside the toggle window reverses the direction instead.
    d->m_ToggleTime = 0;
    d->m_Direction = d->m_Direction == LogicsDimmer_Down ? LogicsDimmer_Up : LogicsDimmer_Down;
  }
  if (d->m_HoldDeadline == 0) {
    d->m_HoldDeadline = now + d->m_Delay;  // a new press: wait for the hold
    d->m_PauseDeadline = 0;
    d->m_RampTime = 0;
    return;
  }
  if (now < d->m_HoldDeadline) {
    d->m_DelayOut = d->m_HoldDeadline - now;
    return;
  }
  d->m_DelayOut = 0;
  RampOrPause(d, now, d->m_Direction == LogicsDimmer_Down ? -1.0 : 1.0);
}

void PushReleased(LogicsDimmer* d, double now) {
  if (d->m_ToggleTime == 0) {
    // Released before the hold: a short press, toggled after half the delay.
    if (d->m_HoldDeadline > now) d->m_ToggleTime = now + d->m_Delay * 0.5;
    d->m_DelayOut = 0;
  } else if (now >= d->m_ToggleTime) {
    d->m_ToggleTime = 0;
    Toggle(d);
  } else {
    d->m_DelayOut = d->m_ToggleTime - now;
  }
  d->m_HoldDeadline = 0;
}

void UpDown(LogicsDimmer* d, const void* input, uint8_t* edge, double now, double sign) {
  if (!input) return;
  if (!LogicsSlot_BOOL(input)) {
    *edge = 0;
    return;
  }
  if (*edge && d->m_RampTime > 0) d->m_Output += sign * Rate(d) * (now - d->m_RampTime);
  *edge = 1;
  d->m_RampTime = now;
}

void Buttons(LogicsDimmer* d, double now) {
  if (d->m_Push) {
    if (LogicsSlot_BOOL(d->m_Push)) PushPressed(d, now);
    else PushReleased(d, now);
  }
  if (d->m_Toogle) {
    if (!LogicsSlot_BOOL(d->m_Toogle)) {
      d->m_ToogleEdge = 0;
    } else if (!d->m_ToogleEdge) {
      d->m_ToogleEdge = 1;
      Toggle(d);
    }
  }
  UpDown(d, d->m_Up, &d->m_UpEdge, now, 1.0);
  UpDown(d, d->m_Down, &d->m_DownEdge, now, -1.0);
}

void Presets(LogicsDimmer* d) {
  if (LogicsSlot_BOOL(d->m_SetMax)) d->m_Output = d->m_Max;
  if (LogicsSlot_BOOL(d->m_SetMin)) d->m_Output = d->m_Min;
  if (LogicsSlot_BOOL(d->m_SetLast)) d->m_Output = d->m_Last;
  if (LogicsSlot_BOOL(d->m_SetOff)) d->m_Output = d->m_Off;
  if (!d->m_Input) return;  // the three Input overrides act only with an Input
  double input = LogicsSlot_DEC(d->m_Input, 0);
  if (!LogicsSlot_BOOL(d->m_SetInput)) {
    d->m_SetInputEdge = 0;
  } else if (!d->m_SetInputEdge) {
    d->m_SetInputEdge = 1;
    d->m_Output = input;
  }
  if (LogicsSlot_BOOL(d->m_HoldInput)) d->m_Output = input;
  if (LogicsSlot_BOOL(d->m_TempInput)) {
    if (!d->m_TempInputEdge) {
      d->m_TempInputEdge = 1;
      d->m_Last = d->m_Output;
      d->m_Output = input;
    }
  } else if (d->m_TempInputEdge) {
    d->m_TempInputEdge = 0;
    d->m_Output = d->m_Last;
  }
}

// The level is exactly Off or within Min ... Max.
void Settle(LogicsDimmer* d) {
  if (std::isnan(d->m_Output)) d->m_Output = 0;
  if (d->m_Output > d->m_Max) d->m_Output = d->m_Max;
  else if (d->m_Output < d->m_Off) d->m_Output = d->m_Off;
  else if (d->m_Output != d->m_Off && d->m_Output < d->m_Min) d->m_Output = d->m_Min;
  d->m_AtMax = d->m_Output == d->m_Max;
  d->m_AtMin = d->m_Output == d->m_Min;
  d->m_Active = d->m_Output != d->m_Off;
}

}  // namespace

int Logics_Dimmer_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsDimmer>(block);
  if (!d) return -1;
  d->m_MaxValue = LogicsBlocks_ConstDEC(block, "MaxValue", 100);
  d->m_MinValue = LogicsBlocks_ConstDEC(block, "MinValue", 10);
  d->m_OffValue = LogicsBlocks_ConstDEC(block, "OffValue", 0);
  d->m_SpeedValue = LogicsBlocks_ConstDEC(block, "Speed", 5);
  d->m_DelayValue = LogicsBlocks_ConstDEC(block, "Delay", 1);
  if (!(d->m_DelayValue >= 0)) d->m_DelayValue = 0;  // negative (or NaN): no delay
  d->m_Direction = LogicsDimmer_Down;
  *instance = d;
  return 0;
}

int Logics_Dimmer_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kDimmerInputs, std::size(kDimmerInputs), instance, kind, name, slot);
}

int Logics_Dimmer_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kDimmerOutputs, std::size(kDimmerOutputs), instance, kind, name, value);
}

void Logics_Dimmer_Work(void* instance, int32_t /*pulse*/, double now) {
  auto* d = static_cast<LogicsDimmer*>(instance);
  WorkingLimits(d);
  Buttons(d, now);
  Presets(d);
  Settle(d);
}

void Logics_Dimmer_Dispose(void* instance) { delete static_cast<LogicsDimmer*>(instance); }
