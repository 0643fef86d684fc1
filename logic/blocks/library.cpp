#include "logic/blocks/library.hpp"

#include "logic/engine/factory.hpp"

#include <iterator>

#include "logic/blocks/analogscaler.hpp"
#include "logic/blocks/arithmetic.hpp"
#include "logic/blocks/binarysequencer.hpp"
#include "logic/blocks/bitstate.hpp"
#include "logic/blocks/converter.hpp"
#include "logic/blocks/gates.hpp"
#include "logic/blocks/memory.hpp"
#include "logic/blocks/selectors.hpp"
#include "logic/blocks/switches.hpp"

namespace {

// Sorted by type number. Shared lookups: OR and XOR take AND's inputs; Math, Min and MAX
// take If's; Min takes MAX's outputs.
const LogicsBlockType kBasicBlocks[] = {
    {201, "AND", Logics_AND_Initialize, Logics_AND_GetInputPtr, Logics_AND_GetOutputPtr, Logics_AND_Work,
     Logics_AND_Dispose},
    {202, "OR", Logics_AND_Initialize, Logics_AND_GetInputPtr, Logics_OR_GetOutputPtr, Logics_OR_Work,
     Logics_OR_Dispose},
    {203, "XOR", Logics_AND_Initialize, Logics_AND_GetInputPtr, Logics_XOR_GetOutputPtr, Logics_XOR_Work,
     Logics_XOR_Dispose},
    {204, "NOT", Logics_NOT_Initialize, Logics_NOT_GetInputPtr, Logics_NOT_GetOutputPtr, Logics_NOT_Work,
     Logics_NOT_Dispose},
    {301, "ToggleSwitch", Logics_ToggleSwitch_Initialize, Logics_ToggleSwitch_GetInputPtr,
     Logics_ToggleSwitch_GetOutputPtr, Logics_ToggleSwitch_Work, Logics_ToggleSwitch_Dispose},
    {302, "DecimalSelector", Logics_DecimalSelector_Initialize, Logics_DecimalSelector_GetInputPtr,
     Logics_DecimalSelector_GetOutputPtr, Logics_DecimalSelector_Work, Logics_DecimalSelector_Dispose},
    {303, "StringSelector", Logics_StringSelector_Initialize, Logics_StringSelector_GetInputPtr,
     Logics_StringSelector_GetOutputPtr, Logics_StringSelector_Work, Logics_StringSelector_Dispose},
    {304, "Inverter", Logics_NOT_Initialize, Logics_Inverter_GetInputPtr, Logics_Inverter_GetOutputPtr,
     Logics_Inverter_Work, Logics_Inverter_Dispose},
    {306, "BinarySequencer", Logics_BinarySequencer_Initialize, Logics_BinarySequencer_GetInputPtr,
     Logics_BinarySequencer_GetOutputPtr, Logics_BinarySequencer_Work, Logics_BinarySequencer_Dispose},
    {308, "OnOff", Logics_OnOff_Initialize, Logics_OnOff_GetInputPtr, Logics_OnOff_GetOutputPtr,
     Logics_OnOff_Work, Logics_OnOff_Dispose},
    {309, "16Bitstate", Logics_16Bitstate_Initialize, Logics_16Bitstate_GetInputPtr,
     Logics_16Bitstate_GetOutputPtr, Logics_16Bitstate_Work, Logics_16Bitstate_Dispose},
    {311, "Hand0Auto", Logics_Hand0Auto_Initialize, Logics_Hand0Auto_GetInputPtr, Logics_Hand0Auto_GetOutputPtr,
     Logics_Hand0Auto_Work, Logics_Hand0Auto_Dispose},
    {503, "Converter", Logics_Converter_Initialize, Logics_Converter_GetInputPtr, Logics_Converter_GetOutputPtr,
     Logics_Converter_Work, Logics_Converter_Dispose},
    {505, "Memory", Logics_Memory_Initialize, Logics_Memory_GetInputPtr, Logics_Memory_GetOutputPtr,
     Logics_Memory_Work, Logics_Memory_Dispose},
    {506, "StringConcat", Logics_StringConcat_Initialize, Logics_StringConcat_GetInputPtr,
     Logics_StringConcat_GetOutputPtr, Logics_StringConcat_Work, Logics_StringConcat_Dispose},
    {701, "Math", Logics_Math_Initialize, Logics_If_GetInputPtr, Logics_Math_GetOutputPtr, Logics_Math_Work,
     Logics_Math_Dispose},
    {702, "If", Logics_If_Initialize, Logics_If_GetInputPtr, Logics_If_GetOutputPtr, Logics_If_Work,
     Logics_If_Dispose},
    {703, "Span", Logics_Span_Initialize, Logics_Span_GetInputPtr, Logics_Span_GetOutputPtr, Logics_Span_Work,
     Logics_Span_Dispose},
    {704, "Min", Logics_Min_Initialize, Logics_If_GetInputPtr, Logics_MAX_GetOutputPtr, Logics_Min_Work,
     Logics_Min_Dispose},
    {705, "MAX", Logics_MAX_Initialize, Logics_If_GetInputPtr, Logics_MAX_GetOutputPtr, Logics_MAX_Work,
     Logics_MAX_Dispose},
    {708, "Constant", Logics_Constant_Initialize, Logics_Constant_GetInputPtr, Logics_Constant_GetOutputPtr,
     nullptr, Logics_Constant_Dispose},
    {710, "AnalogScaler", Logics_AnalogScaler_Initialize, Logics_AnalogScaler_GetInputPtr,
     Logics_AnalogScaler_GetOutputPtr, Logics_AnalogScaler_Work, Logics_AnalogScaler_Dispose},
    {711, "Average", Logics_Average_Initialize, Logics_Average_GetInputPtr, Logics_Average_GetOutputPtr,
     Logics_Average_Work, Logics_Average_Dispose},
};

}  // namespace

// Has the same signature as the other two getters, so that all three can be registered as
// providers. The caller gets a pointer into static constant data and must not free it.
const LogicsBlockType* LogicsBlocks_GetTypes(uint32_t* count) {
  // The number follows the table, at present 23, so a new row needs no change here.
  if (count) *count = static_cast<uint32_t>(std::size(kBasicBlocks));
  return kBasicBlocks;
}

void LogicsBlocks_Register() {
  LogicsFactory_AddProvider(LogicsBlocks_GetTypes);
  LogicsFactory_AddProvider(LogicsBlocks_GetComfortTypes);
  LogicsFactory_AddProvider(LogicsBlocks_GetControlTypes);
  LogicsFactory_AddProvider(LogicsBlocks_GetLightTypes);
}

// Scans the rows in order, so the result does not depend on the sorting, and the first row would
// win if a number occurred twice. Type 702 gives the If row; 305 and 714 belong to the comfort
// table and give null. The row found for 708 has a null work function, which a caller must test
// before calling it.
const LogicsBlockType* LogicsBlocks_FindType(uint32_t type) {
  // The loop variable must stay a reference: its address is returned, and a copy would be gone
  // once the loop step ends.
  for (const LogicsBlockType& entry : kBasicBlocks) {
    if (entry.m_Type == type) return &entry;
  }
  return nullptr;
}
