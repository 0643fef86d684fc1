#pragma once
#include <cstdint>

#include "dide/link.hpp"
#include "dide/message.hpp"
#include "fieldbus/lines.hpp"
#include "logic/engine/block.hpp"
#include "net/udpclient.hpp"

// UDPDataLink (type 1114): a network line made of UDP datagrams, each holding exactly one
// dIde link data frame. An empty "GroupIP" broadcasts on the port; any other text is the
// multicast group. The client runs a small state machine of its own (open the receiving
// and the sending socket, then read and write in turn, and after a failure wait and start
// again), stepped by its own task and once more on every logic cycle.

inline constexpr uint16_t UDPDataLink_DefaultPort = 47241;
inline constexpr int UDPDataLink_DefaultMaxSize = 200;

enum UDPDataLink_State : int {
  UDPDataLink_Idle = 1,
  UDPDataLink_ConnectInput = 2,
  UDPDataLink_ConnectOutput = 3,
  UDPDataLink_Read = 4,
  UDPDataLink_Write = 5,
  UDPDataLink_Error = 6,
  UDPDataLink_Wait = 7,
  UDPDataLink_Close = 8,
};

// Step codes of a set-up failure, as the error line reports them.
enum UDPDataLink_Step : int {
  UDPDataLink_StepOutput = 1,   // sending socket not created (broadcast: SO_BROADCAST refused)
  UDPDataLink_StepJoin = 3,     // group join failed (multicast)
  UDPDataLink_StepBind = 4,
  UDPDataLink_StepOption = 5,
  UDPDataLink_StepInput = 6,    // receiving socket not created
};

// The record behind both `UDPBroadcast` and `UDPMulticast`.
struct UDPBroadcast {
  struct StateMachineTask* m_Task;
  int m_State;
  char m_Group[64];          // "GroupIP"; empty for broadcast
  uint16_t m_Port;
  uint8_t m_Multicast;
  uint32_t m_GroupAddress;   // host byte order (multicast)
  UDPClient* m_Input;        // receiving socket
  UDPClient* m_Output;       // sending socket
  uint64_t m_RetryTime;
  ComMessage_FuncOut m_FuncOut;
  ComMessage_FuncIn m_FuncIn;  // never filled
  int m_StepCode;
  int m_Errno;
  dIdeLink_TxFrame m_Tx;
};
using UDPMulticast = UDPBroadcast;

// lower GetMaxSize when bound, else 200.
int UDPBroadcast_GetMaxSize(void* client, ComMessage* message);
int UDPMulticast_GetMaxSize(void* client, ComMessage* message);
// One step of the state machine at monotonic `now` (ms).
void UDPBroadcast_Work(UDPBroadcast* client, uint64_t now);
void UDPMulticast_Work(UDPMulticast* client, uint64_t now);
void UDPBroadcast_WorkTask(struct StateMachineTask* task, uint64_t now);
void UDPMulticast_WorkTask(struct StateMachineTask* task, uint64_t now);
// Hands one checked frame body up.
void UDPBroadcast_HandlePacket(UDPBroadcast* client, uint8_t* body, uint32_t length, uint64_t now);
void UDPMulticast_HandlePacket(UDPMulticast* client, uint8_t* body, uint32_t length, uint64_t now);
// Checks one received datagram as a frame and hands a good one up (logs a bad one).
// 1 handed up, 0 dropped.
int UDPDataLink_CheckDatagram(UDPBroadcast* client, uint8_t* data, int length, uint64_t now);

struct LogicsUDPDataLink {
  LogicsBlock* m_Block;
  const char* m_GroupText;      // "GroupIP"
  double m_PortValue;           // "Port"
  LogicsNetworkLine m_Network;  // output "Network"
  uint8_t m_Error;              // output "Error"
  UDPBroadcast* m_Client;
};

int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_UDPDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_UDPDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_UDPDataLink_Work(void* instance, int32_t pulse, double now);
void Logics_UDPDataLink_Dispose(void* instance);
