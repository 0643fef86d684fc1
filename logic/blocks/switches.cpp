/*
 * Implements three operator switches: a push-button toggle, an on/off latch and a hand/off/auto
 * selector. On each Work pass they read their connected slots, where a null slot means
 * unconnected, and write the outputs inside the instance. The toggle and the latch load their
 * output from block storage in Initialize and hand changes back through StoreOutput. The selector
 * stores nothing and works out its mode afresh on each pass.
 */
#include "logic/blocks/switches.hpp"

#include <cstddef>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kToggleInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsToggleSwitch, m_Input)},
};
const LogicsPort kToggleOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsToggleSwitch, m_Output)},
};

const LogicsPort kOnOffInputs[] = {
    {LOGICS_KIND_BOOL, "On", offsetof(LogicsOnOff, m_On)},
    {LOGICS_KIND_BOOL, "Off", offsetof(LogicsOnOff, m_Off)},
    {LOGICS_KIND_BOOL, "Trigger", offsetof(LogicsOnOff, m_Trigger)},
};
const LogicsPort kOnOffOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsOnOff, m_Output)},
};

const LogicsPort kHand0AutoInputs[] = {
    {LOGICS_KIND_BOOL, "HandInput", offsetof(LogicsHand0Auto, m_HandInput)},
    {LOGICS_KIND_BOOL, "OffInput", offsetof(LogicsHand0Auto, m_OffInput)},
    {LOGICS_KIND_BOOL, "AutoInput", offsetof(LogicsHand0Auto, m_AutoInput)},
    {LOGICS_KIND_BOOL, "HandOverride", offsetof(LogicsHand0Auto, m_HandOverride)},
    {LOGICS_KIND_BOOL, "OffOverride", offsetof(LogicsHand0Auto, m_OffOverride)},
    {LOGICS_KIND_BOOL, "AutoOverride", offsetof(LogicsHand0Auto, m_AutoOverride)},
    {LOGICS_KIND_DEC, "OverrideValue", offsetof(LogicsHand0Auto, m_OverrideValue)},
};
const LogicsPort kHand0AutoOutputs[] = {
    {LOGICS_KIND_BOOL, "Hand", offsetof(LogicsHand0Auto, m_Hand)},
    {LOGICS_KIND_BOOL, "Off", offsetof(LogicsHand0Auto, m_Off)},
    {LOGICS_KIND_BOOL, "Auto", offsetof(LogicsHand0Auto, m_Auto)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsHand0Auto, m_Overriden)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsHand0Auto, m_Value)},
};

// A null slot reads as false here, so code that must tell unconnected from 0 has to test the slot
// itself, as the last branch of Logics_Hand0Auto_Work does.
bool IsOne(const void* slot) { return slot && LogicsSlot_BOOL(slot) == 1; }

// The restored output of a switch: storage member "output" (Boolean, or a number > 0).
// A missing storage document or member is logged by the engine and leaves false.
uint8_t RestoreOutput(LogicsBlock* block) {
  json_t* member = nullptr;
  uint8_t out = 0;
  if (LogicsBlock_GetStorageValue(block, "output", &member) == 0) Logics_JSONToBOOL(member, &out);
  return out;
}

void StoreOutput(LogicsBlock* block, uint8_t value) {
  // Not saved at once: the engine writes changed storage at its storage interval.
  LogicsBlock_SetStorageValue(block, "output", json_boolean(value), 0);
}

}  // namespace

// --- ToggleSwitch ---------------------------------------------------------------------

int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** instance) {
  auto* t = LogicsBlocks_NewInstance<LogicsToggleSwitch>(block);
  if (!t) return -1;
  // Work adds this to now, so it must be in the same time unit.
  t->m_MinTime = LogicsBlocks_ConstDEC(block, "MinTime", 0.1);
  t->m_Output = RestoreOutput(block);
  *instance = t;
  return 0;
}

int Logics_ToggleSwitch_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kToggleInputs, std::size(kToggleInputs), instance, kind, name, slot);
}

int Logics_ToggleSwitch_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kToggleOutputs, std::size(kToggleOutputs), instance, kind, name, value);
}

void Logics_ToggleSwitch_Work(void* instance, int32_t, double now) {
  auto* t = static_cast<LogicsToggleSwitch*>(instance);
  // Without a connected input the output keeps its restored value.
  if (!t->m_Input) return;
  uint8_t in = LogicsSlot_BOOL(t->m_Input);
  if (t->m_Latched) {
    // One toggle per press: wait for the release.
    if (in == 0) t->m_Latched = 0;
    return;
  }
  if (in != 1) {
    // A release before the deadline cancels the press. With MinTime 0.1, an input set at 50.0 and
    // seen released at 50.05 toggles nothing, and the next press gets a full new deadline.
    t->m_Deadline = 0;
    return;
  }
  // 0 means that no press is being timed, so the first pass that sees the input sets the deadline
  // and later passes do not push it back. With MinTime 0 the toggle follows in the same pass.
  if (t->m_Deadline == 0) t->m_Deadline = now + t->m_MinTime;
  if (t->m_Deadline != 0 && now >= t->m_Deadline) {
    // Without the latch a held input would get a new deadline and toggle again after each MinTime.
    t->m_Latched = 1;
    t->m_Deadline = 0;
    t->m_Output = t->m_Output ? 0 : 1;
    StoreOutput(t->m_Block, t->m_Output);
  }
}

void Logics_ToggleSwitch_Dispose(void* instance) { delete static_cast<LogicsToggleSwitch*>(instance); }

// --- OnOff ----------------------------------------------------------------------------

int Logics_OnOff_Initialize(LogicsBlock* block, void** instance) {
  auto* o = LogicsBlocks_NewInstance<LogicsOnOff>(block);
  if (!o) return -1;
  o->m_Output = RestoreOutput(block);
  *instance = o;
  return 0;
}

int Logics_OnOff_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kOnOffInputs, std::size(kOnOffInputs), instance, kind, name, slot);
}

int Logics_OnOff_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOnOffOutputs, std::size(kOnOffOutputs), instance, kind, name, value);
}

void Logics_OnOff_Work(void* instance, int32_t, double) {
  auto* o = static_cast<LogicsOnOff*>(instance);
  // On wins over Off, and both win over Trigger. They act by level, so the output is set and
  // stored again on each pass while the input stays 1.
  if (IsOne(o->m_On)) {
    o->m_Output = 1;
    StoreOutput(o->m_Block, 1);
  } else if (IsOne(o->m_Off)) {
    o->m_Output = 0;
    StoreOutput(o->m_Block, 0);
  } else if (o->m_Trigger) {
    if (LogicsSlot_BOOL(o->m_Trigger) == 1) {
      // Toggles once per rise of Trigger. The flag is not updated while On or Off is 1, so it can
      // change only on passes that reach this branch. After a restart the output is the value last
      // stored by On or Off.
      if (!o->m_TriggerEdge) {
        // A trigger toggle is deliberately not stored.
        o->m_TriggerEdge = 1;
        o->m_Output = o->m_Output ? 0 : 1;
      }
    } else {
      o->m_TriggerEdge = 0;
    }
  }
}

void Logics_OnOff_Dispose(void* instance) { delete static_cast<LogicsOnOff*>(instance); }

// --- Hand0Auto ------------------------------------------------------------------------

int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** instance) {
  auto* h = LogicsBlocks_NewInstance<LogicsHand0Auto>(block);
  if (!h) return -1;
  *instance = h;
  return 0;
}

int Logics_Hand0Auto_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kHand0AutoInputs, std::size(kHand0AutoInputs), instance, kind, name, slot);
}

int Logics_Hand0Auto_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kHand0AutoOutputs, std::size(kHand0AutoOutputs), instance, kind, name, value);
}

void Logics_Hand0Auto_Work(void* instance, int32_t, double) {
  auto* h = static_cast<LogicsHand0Auto*>(instance);
  // Clearing everything first lets each branch below set just its own flags and return. Value
  // codes the mode as 0 for hand, 1 for off and 2 for auto, so the hand branches need not write
  // it.
  h->m_Hand = h->m_Off = h->m_Auto = h->m_Overriden = 0;
  h->m_Value = 0;

  // The override inputs are tested in the order hand, off, auto, and the first one set wins over
  // OverrideValue and the normal mode inputs.
  if (IsOne(h->m_HandOverride)) {
    h->m_Hand = h->m_Overriden = 1;
    return;
  }
  if (IsOne(h->m_OffOverride)) {
    h->m_Off = h->m_Overriden = 1;
    h->m_Value = 1;
    return;
  }
  if (IsOne(h->m_AutoOverride)) {
    h->m_Auto = h->m_Overriden = 1;
    h->m_Value = 2;
    return;
  }
  if (h->m_OverrideValue) {
    // Saturating truncation: a huge value is still "auto", NaN reads as 0 (hand).
    int32_t v = Logics_DoubleToInt32(LogicsSlot_DEC(h->m_OverrideValue, 0));
    // A negative number means no override and falls through to the mode inputs. Truncation comes
    // first, so -0.5 becomes 0 and selects hand, while -1 falls through.
    if (v >= 0) {
      h->m_Overriden = 1;
      // Value shows the number as given, so 7 sets Auto and puts out 7, not 2.
      h->m_Value = v;
      h->m_Hand = v == 0;
      h->m_Off = v == 1;
      h->m_Auto = v >= 2;
      return;
    }
  }

  // With several mode inputs set, hand goes before off and off before auto.
  if (IsOne(h->m_HandInput)) {
    h->m_Hand = 1;
  } else if (IsOne(h->m_OffInput)) {
    h->m_Off = 1;
    h->m_Value = 1;
  } else if (IsOne(h->m_AutoInput)) {
    h->m_Auto = 1;
    h->m_Value = 2;
  } else {
    // An unconnected mode input counts as selected; with all three connected and none
    // set, the block falls back to automatic.
    h->m_Hand = !h->m_HandInput;
    // More than one flag can be set here: with Hand and Off unconnected and Auto connected but 0,
    // both Hand and Off become 1.
    h->m_Off = !h->m_OffInput;
    h->m_Auto = !h->m_AutoInput;
    // Value can hold one mode only, so auto goes before off and off before hand, the reverse of
    // the order for set inputs. If Hand alone is set, Value keeps the 0 from the start of the
    // pass.
    if (h->m_Auto) {
      h->m_Value = 2;
    } else if (h->m_Off) {
      h->m_Value = 1;
    } else if (!h->m_Hand) {
      h->m_Auto = 1;
      h->m_Value = 2;
    }
  }
}

void Logics_Hand0Auto_Dispose(void* instance) { delete static_cast<LogicsHand0Auto*>(instance); }
