#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "logic/engine/block.hpp"

// ASCIIDataLink (type 1113): a line of text messages on a carrier. It gathers at most 7
// characters, ends a message at a single space (found once one more character follows it)
// and logs each message; nothing is handed to its network line. "Termination" and
// "MaxMessageSize" are read but not used: peers on installed lines rely on this form.

inline constexpr int ASCIICom_BufferSize = 8;  // 7 characters and the terminator

enum ASCIICom_State : int32_t {
  ASCIICom_STATE_INITIALIZED = 0,
  ASCIICom_STATE_CONNECT = 1,
  ASCIICom_STATE_CONNECTING = 2,
  ASCIICom_STATE_CONNECTED = 3,
  ASCIICom_STATE_WORKING = 4,
  ASCIICom_STATE_READ = 5,
  ASCIICom_STATE_WRITE = 6,
  ASCIICom_STATE_FAILED = 7,
  ASCIICom_STATE_DISCONNECTING = 8,
  ASCIICom_STATE_DISCONNECTED = 9,
};

struct ASCIICom {
  char m_Termination[2];
  uint64_t m_Timeout;       // ms without a successful read after an error that count as failure
  char m_Buffer[ASCIICom_BufferSize];
  int32_t m_Length;
  LogicsCarrierLine m_Carrier;
  ComMessage_FuncOut m_Upper;
  int32_t m_State;
  int32_t m_LoggedState;    // the state whose name was logged last (-1 none)
  uint64_t m_Deadline;
};

void ASCIICom_Initialize(ASCIICom* com, const LogicsCarrierLine* carrier, const ComMessage_FuncOut* upper);
// One step at `nowMs`.
void ASCIICom_Work(ASCIICom* com, uint64_t nowMs);

struct LogicsASCIIDataLink {
  LogicsBlock* m_Block;
  const void* m_CarrierIn;      // CARRIER_LINE
  LogicsNetworkLine m_Network;  // output "Network"
  const char* m_Termination;    // "Termination" (read, unused)
  double m_MaxMessageSize;      // "MaxMessageSize" (read, unused)
  ASCIICom* m_Com;
  uint8_t m_Inert;
};

int Logics_ASCIIDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_ASCIIDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_ASCIIDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_ASCIIDataLink_Work(void* instance, int32_t pulse, double now);
void Logics_ASCIIDataLink_Dispose(void* instance);
