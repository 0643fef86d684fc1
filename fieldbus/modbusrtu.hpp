#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "fieldbus/lines.hpp"
#include "fieldbus/modbus_wire.hpp"
#include "foundation/comvalue.hpp"
#include "logic/engine/block.hpp"

// Modbus RTU data link: turns a serial carrier into a frame-level link. Outgoing messages
// of protocol MODBUS become RTU frames (address, function, data, CRC); good frames read
// from the line go up as Requests, or as the Response to the one request outstanding.
// One priority task alternates a read phase and a write phase. Waits (the silence that
// ends a frame, the gap after sending) are deadlines kept across scheduler passes, so the
// link never holds the thread for a frame gap (at 1200 baud that gap is 417 ms). Gaps are
// timed in nanoseconds of the monotonic clock; the task asks the scheduler to wake it at
// the end of a gap and when the line has bytes, and reads the line only then.

inline constexpr int ModbusRTU_FrameMax = ModbusWire::FrameMax;
inline constexpr int ModbusRTU_DataMax = ModbusWire::DataMax;
inline constexpr int ModbusRTU_MaxSize = 255;       // what the link reports to the layer above
inline constexpr uint64_t ModbusRTU_GapCharacters = 50;
inline constexpr uint64_t ModbusRTU_ServiceTickMs = 1000;
inline constexpr uint64_t ModbusRTU_OpenRetryMs = 1000;
inline constexpr uint64_t ModbusRTU_DefaultResponseMs = 1000;
inline constexpr uint64_t ModbusRTU_MaxResponseMs = 5000;
// Read errors in a row after which the carrier is closed and opened again.
inline constexpr int ModbusRTU_ReadErrorsBeforeReopen = 3;

// The task's states: the carrier is opened once, then read and write phases alternate.
enum ModbusRTU_TaskState : int32_t {
  ModbusRTU_Task_Start = 0,    // the first pass
  ModbusRTU_Task_Open = 1,     // open the carrier (again after a failure, once the retry time is reached)
  ModbusRTU_Task_Opened = 2,
  ModbusRTU_Task_Read = 3,     // read steps until the read phase is over
  ModbusRTU_Task_Write = 4,    // write steps until the write phase is over
};

enum ModbusRTU_ReadState : int32_t {
  ModbusRTU_Read_Idle = 0,       // waiting for a first byte
  ModbusRTU_Read_Gathering = 1,  // bytes came; the frame ends at one frame gap of silence
};

enum ModbusRTU_WriteState : int32_t {
  ModbusRTU_Write_Idle = 0,      // ask the layer above for a message
  ModbusRTU_Write_Sending = 1,   // frame bytes still to write
  ModbusRTU_Write_Gap = 2,       // all written; the line must stay silent for a frame gap
};

struct ModbusRTU {
  ComValue m_Channel;
  LogicsCarrierLine m_Carrier;   // copied from "Carrier" once it is connected
  ComMessage_FuncOut m_Upper;    // from the "Network" line
  uint8_t m_Frame[ModbusRTU_FrameMax];
  int32_t m_FramePos;            // next byte to send
  int32_t m_FrameCount;          // bytes held
  int32_t m_ReadState;
  int32_t m_WriteState;
  uint64_t m_CharacterNs;        // one 10-bit character
  uint64_t m_GapNs;              // ModbusRTU_GapCharacters characters
  uint64_t m_GapDeadlineNs;      // monotonic ns at which the current gap ends
  uint16_t m_PendingId;          // id of the Request sent last, 0 when none is outstanding
  uint64_t m_ResponseDeadline;   // ms until which its response is awaited
  uint16_t m_RequestCounter;     // ids of received frames taken as requests
  uint64_t m_ServiceTick;        // ms of the next idle notice
  int32_t m_TaskState;           // ModbusRTU_TaskState
  uint64_t m_RetryTime;          // ms before which the task does nothing
  int32_t m_ReadErrors;          // read errors in a row
  int32_t m_LastBaud;
  uint64_t m_NowNs;              // monotonic ns of the current step
};

// The link record with its channel (NONE becomes UI8 1); everything else clear.
void ModbusRTU_Initialize(ModbusRTU* link, const ComValue* channel);
// One step of the read phase at monotonic `nowMs`. 1 when the phase is over.
int ModbusRTU_Read(ModbusRTU* link, uint64_t nowMs);
// One step of the write phase. 1 when the phase is over.
int ModbusRTU_Write(ModbusRTU* link, uint64_t nowMs);
// 255 (the size function published on the network line).
int ModbusRTU_GetMaxSize(void* link, ComMessage* message);
// The task's step at monotonic `nowNs`: open the carrier, then read and write phases in turn.
void ModbusRTU_StepNs(ModbusRTU* link, uint64_t nowNs);
// The same at whole milliseconds.
void ModbusRTU_Step(ModbusRTU* link, uint64_t nowMs);
// What the link waits for, asked of the scheduler for `task`: the line's descriptor while
// it is open, and the end of the gap it is in.
void ModbusRTU_AskWake(const ModbusRTU* link, struct StateMachineTask* task);

// The block (type 1115).
struct LogicsModbusRTU {
  LogicsBlock* m_Block;
  const void* m_CarrierIn;       // CARRIER_LINE
  LogicsNetworkLine m_Network;   // output "Network"
  uint8_t m_Error;               // output "Error", always false
  ModbusRTU m_Link;
  struct StateMachineTask* m_Task;
  uint8_t m_HaveCarrier;
};

int Logics_ModbusRTU_Initialize(LogicsBlock* block, void** instance);
int Logics_ModbusRTU_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_ModbusRTU_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_ModbusRTU_Work(void* instance, int32_t pulse, double now);
void Logics_ModbusRTU_Dispose(void* instance);
void Logics_ModbusRTU_TaskWork(struct StateMachineTask* task, uint64_t nowMs);
