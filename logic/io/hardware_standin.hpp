#pragma once
#include <cstdint>
#include <list>

#include "foundation/comvalue.hpp"
#include "logic/engine/block.hpp"

// A stand-in for the hardware service behind the hardware blocks' binding: peripherals of
// its own, for running applications without an I/O module (kivo-logic run), for the tests
// and for the benchmarks. Outputs report back what they were set to, as a module does.

struct LogicsHardwareStandIn_Peripheral {
  uint16_t m_Id;
  uint8_t m_Type;
  uint8_t m_Channel;
  uint8_t m_Direction;
  char m_Name[36];
  ComValue m_Local;
  ComValue m_Remote;
  const void* m_Owner;
  uint8_t m_HasTypeData;
  uint8_t m_InputType;
  uint32_t m_Saves;          // configuration changes made by a block (the input type)
  uint32_t m_Sends;          // local values that changed
  const void* m_Forced;      // a value of m_ForcedKind that stands for the reading (inputs)
  LogicsValueKind m_ForcedKind;
};

struct LogicsHardwareStandIn {
  std::list<LogicsHardwareStandIn_Peripheral> m_Peripherals;  // a list: slots into it stay put
  uint8_t m_Present = 1;
  uint8_t m_Echo = 1;        // an output's reported value follows the value it was set to
  uint8_t m_AutoCreate = 0;  // a search that finds nothing adds the peripheral searched for
  uint16_t m_NextId = 0;
  uint32_t m_Generation = 1;
  uint32_t m_Finds = 0;      // searches made
};

// Makes the stand-in the service behind g_LogicsHardwareBinding (one at a time) / takes it
// away (the binding is emptied: no hardware).
void LogicsHardwareStandIn_Install(LogicsHardwareStandIn* standIn);
void LogicsHardwareStandIn_Uninstall();

// A new peripheral; its id. Inputs start without a reading, as a module that has not
// reported yet. The generation moves on.
uint16_t LogicsHardwareStandIn_Add(LogicsHardwareStandIn* standIn, uint8_t type, uint8_t channel, uint8_t direction,
                                   const char* name = nullptr, uint8_t hasTypeData = 1);
// Null when there is none with that id.
LogicsHardwareStandIn_Peripheral* LogicsHardwareStandIn_Get(LogicsHardwareStandIn* standIn, uint16_t id);
// Removes one (claims on it go with it); the generation moves on.
void LogicsHardwareStandIn_Remove(LogicsHardwareStandIn* standIn, uint16_t id);
// Changes a peripheral's type as a module's new settings would; the generation moves on.
void LogicsHardwareStandIn_Retype(LogicsHardwareStandIn* standIn, uint16_t id, uint8_t type);
// The service stops (every claim is forgotten) / runs again.
void LogicsHardwareStandIn_Stop(LogicsHardwareStandIn* standIn);
void LogicsHardwareStandIn_Start(LogicsHardwareStandIn* standIn);

// For a hardware input block (DigitalInput BOOL, AnalogInput DEC) and the name "Value":
// the slot whose value stands for the reading of the peripheral the block claims (added
// when the stand-in has none yet). 1 with *slot, else 0.
int LogicsHardwareStandIn_Slot(LogicsHardwareStandIn* standIn, LogicsBlock* block, const char* kind,
                               const char* name, const void*** slot);
