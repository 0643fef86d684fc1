#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "fieldbus/mstp.hpp"
#include "logic/engine/block.hpp"

// MSTPDataLink (type 1111): an MS/TP master station on a serial carrier. Its "Network"
// output carries dIde network messages, one per frame of type 202; the token passing and
// the polls run in the block's own priority task.

enum LogicsMSTPTaskState : int32_t {
  MSTP_Task_Initialize = 0,
  MSTP_Task_Open = 1,
  MSTP_Task_Receive = 2,
  MSTP_Task_Run = 3,
  MSTP_Task_Restart = 4,
  MSTP_Task_Stop = 5,
  MSTP_Task_Stopped = 6,
};

struct LogicsMSTPDataLink {
  LogicsBlock* m_Block;
  const void* m_CarrierIn;      // CARRIER_LINE
  const void* m_DisableIn;      // BOOL
  LogicsNetworkLine m_Network;  // output "Network"
  int32_t m_Address;            // "Address"
  int32_t m_MaxMaster;          // "MaxMaster": kept, the station always polls up to 127
  ComMessage_FuncOut m_Upper;   // copied from the "Network" line every cycle
  MSTPStation m_Station;
  struct StateMachineTask* m_Task;
  int32_t m_TaskState;
  uint64_t m_RetryTime;         // us before which a failed carrier is not opened again
};

int Logics_MSTPDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_MSTPDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_MSTPDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_MSTPDataLink_Work(void* instance, int32_t pulse, double now);
void Logics_MSTPDataLink_Dispose(void* instance);
// The priority task: steps on the monotonic clock while the station moves on (a frame
// that completes is answered in the same run), then asks to be woken by the line or by the
// station's next deadline.
void Logics_MSTPDataLink_TaskWork(struct StateMachineTask* task, uint64_t nowMs);
// One step on its own at `nowUs` (monotonic us), for tests: `link` is the block instance.
void Logics_MSTPDataLink_Step(LogicsMSTPDataLink* link, uint64_t nowUs);

// The station's hooks towards the network layer on the "Network" line (`now` in us; the
// layer above gets milliseconds).
int Logics_MSTPDataLink_NextFrame(void* link, MSTPFrame* frame, uint64_t now);
int Logics_MSTPDataLink_FrameReceived(void* link, const MSTPFrame* frame, MSTPFrame* reply, uint64_t now);
// 200: the largest message the link offers the network layer.
int MSTP_GetMaxSize(void* link, ComMessage* message);
