#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// ModbusMaster (type 9001, a type of this project): polls and writes one slave's coils or
// registers over the "Network" line of a ModbusRTU block. Several blocks may share one
// line: the first attaches a dispatcher as the line's upper layer and the others join it;
// requests go out in block order, one outstanding at a time. Every answer is checked
// (slave, function, byte count, exception bit) before a value is taken.

inline constexpr int ModbusMaster_MaxValues = 8;

enum ModbusMaster_Format : uint8_t {
  ModbusMaster_U16 = 0,
  ModbusMaster_S16,
  ModbusMaster_U32,
  ModbusMaster_S32,
  ModbusMaster_F32,
};

struct ModbusMasterHub;

struct LogicsModbusMaster {
  LogicsBlock* m_Block;
  // Constants.
  uint8_t m_Slave;             // 1-247
  uint8_t m_Function;          // 1 coils, 2 discrete inputs, 3 holding, 4 input registers
  uint16_t m_Address;
  uint8_t m_Count;             // values, 1-8
  uint32_t m_IntervalMs;
  uint32_t m_TimeoutMs;
  uint8_t m_Format;            // ModbusMaster_Format
  uint8_t m_LittleWordOrder;   // 32-bit values with the low word first
  double m_Scale;
  double m_Offset;
  uint8_t m_Inert;             // constants out of range: the block never sends
  // Inputs.
  const void* m_NetworkIn;     // NETWORK_LINE of a ModbusRTU block
  const void* m_Write[ModbusMaster_MaxValues];  // DEC
  const void* m_WriteEnable;   // BOOL
  // Outputs.
  double m_Value[ModbusMaster_MaxValues];
  uint8_t m_Valid;
  uint8_t m_ErrorOut;
  double m_ExceptionCode;
  double m_Age;                // s since the last good answer; -1 before the first
  // State kept between cycles and the dispatcher's callbacks.
  ModbusMasterHub* m_Hub;
  uint64_t m_NextPollMs;
  uint64_t m_LastGoodMs;
  uint8_t m_HaveGood;
  double m_Written[ModbusMaster_MaxValues];  // the values last written successfully
  uint8_t m_HaveWritten;
  uint8_t m_WriteWanted;       // a changed value waits to be written before the next poll
  uint64_t m_NextWriteMs;      // a refused or unanswered write is tried again an interval later
};

// Registers (or coils) one poll covers: Count, doubled for the 32-bit formats.
int ModbusMaster_Quantity(const LogicsModbusMaster* m);
// Takes the data of a read answer (the byte after the byte count onwards) into the values.
// 0, or -1 when the byte count does not match the request.
int ModbusMaster_DecodeRead(LogicsModbusMaster* m, const uint8_t* body, uint32_t length);
// The request body for the current write values into `out` (at most 252 bytes); its
// function code into *function. The body length, or -1 when the function cannot write.
int ModbusMaster_EncodeWrite(const LogicsModbusMaster* m, const double values[], uint8_t* out, uint8_t* function);

int Logics_ModbusMaster_Initialize(LogicsBlock* block, void** instance);
int Logics_ModbusMaster_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_ModbusMaster_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_ModbusMaster_Work(void* instance, int32_t pulse, double now);
void Logics_ModbusMaster_Dispose(void* instance);
