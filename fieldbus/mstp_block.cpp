#include "fieldbus/mstp_block.hpp"

#include <iterator>

#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"
#include "runtime/scheduler.hpp"

namespace {

const LogicsPort kInputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsMSTPDataLink, m_CarrierIn)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsMSTPDataLink, m_DisableIn)},
};
const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsMSTPDataLink, m_Network)},
};

void CloseCarrier(LogicsMSTPDataLink* b) {
  const LogicsCarrierLine& c = b->m_Station.m_Carrier;
  if (c.close) c.close(c.m_Context);
}

}  // namespace

int MSTP_GetMaxSize(void*, ComMessage*) { return MSTP_MaxMessageSize; }

int Logics_MSTPDataLink_NextFrame(void* link, MSTPFrame* frame, uint64_t now) {
  auto* b = static_cast<LogicsMSTPDataLink*>(link);
  if (!b->m_Upper.next) return MSTP_Provide_Nothing;
  ComMessage m{};
  m.proto = ComMessage_ProtoType_DIDE;
  Buffer_Attach(&m.body, frame->m_Data, MSTP_MaxDataLength, 0);
  if (b->m_Upper.next(b->m_Upper.m_Context, &m, now / MSTP_UsPerMs) != 1) return MSTP_Provide_Nothing;
  // The producer must have written into the area it was given and within it.
  if (m.body.m_Buffer != frame->m_Data || m.body.m_DataSize > MSTP_MaxDataLength) return MSTP_Provide_Nothing;
  frame->m_Type = MSTPFrame_Network;
  frame->m_Length = static_cast<uint16_t>(m.body.m_DataSize);
  return MSTP_Provide_Send;
}

int Logics_MSTPDataLink_FrameReceived(void* link, const MSTPFrame* frame, MSTPFrame*, uint64_t now) {
  auto* b = static_cast<LogicsMSTPDataLink*>(link);
  if (frame->m_Type != MSTPFrame_Network || !b->m_Upper.received) return MSTP_Consume_Taken;
  ComMessage m{};
  m.state = ComMessage_State_RECEIVED;
  m.time = now / MSTP_UsPerMs;
  // The message borrows the frame's data for the call.
  Buffer_Attach(&m.body, const_cast<uint8_t*>(frame->m_Data), frame->m_Length, frame->m_Length);
  b->m_Upper.received(b->m_Upper.m_Context, &m, m.time);
  return MSTP_Consume_Taken;
}

int Logics_MSTPDataLink_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsMSTPDataLink>(block);
  if (!b) return -1;
  b->m_Address = Logics_DoubleToInt32(LogicsBlocks_ConstDEC(block, "Address", 255));
  b->m_MaxMaster = Logics_DoubleToInt32(LogicsBlocks_ConstDEC(block, "MaxMaster", 10));
  // The carrier is null because the input is read only in the cycle call, which fills it in before
  // creating the task.
  MSTP_Initialize(&b->m_Station, nullptr, b, Logics_MSTPDataLink_NextFrame, Logics_MSTPDataLink_FrameReceived);
  b->m_TaskState = MSTP_Task_Initialize;
  *instance = b;
  return 0;
}

int Logics_MSTPDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kInputs, std::size(kInputs), instance, kind, name, slot);
}

int Logics_MSTPDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_MSTPDataLink_Work(void* instance, int32_t, double) {
  auto* b = static_cast<LogicsMSTPDataLink*>(instance);
  const LogicsCarrierLine* carrier = LogicsSlot_CARRIER_LINE(b->m_CarrierIn);
  if (!b->m_Task && carrier) {
    b->m_Station.m_Carrier = *carrier;
    b->m_Task = StateMachineWorker_CreatePrio(b, Logics_MSTPDataLink_TaskWork);
  }
  // A layer attached later is picked up at the next cycle.
  b->m_Upper = b->m_Network.m_Upper;
  ComMessage_FuncIn_Bind(&b->m_Network.m_Lower, b, MSTP_GetMaxSize);
  if (b->m_DisableIn) {
    const uint8_t disable = LogicsSlot_BOOL(b->m_DisableIn);
    if (disable && b->m_TaskState != MSTP_Task_Stopped) {
      wrintf("MSTP_State_Disable\r\n");
      b->m_TaskState = MSTP_Task_Stop;
    } else if (!disable && b->m_TaskState == MSTP_Task_Stopped) {
      wrintf("MSTP_State_Enable\r\n");
      b->m_TaskState = MSTP_Task_Restart;
    }
  }
}

void Logics_MSTPDataLink_Step(LogicsMSTPDataLink* b, uint64_t now) {
  MSTPStation* s = &b->m_Station;
  switch (b->m_TaskState) {
    case MSTP_Task_Initialize:
      // An address the station cannot use leaves the block inert (logged by MSTP_Start).
      if (MSTP_Start(s, b->m_Address, now) != 0) {
        b->m_TaskState = MSTP_Task_Stopped;
        return;
      }
      if (s->m_Carrier.getBaud) {
        const int baud = s->m_Carrier.getBaud(s->m_Carrier.m_Context);
        s->m_TurnaroundUs = MSTP_TurnaroundUs(baud > 0 ? static_cast<uint64_t>(baud) : 0);
      }
      b->m_RetryTime = 0;
      b->m_TaskState = MSTP_Task_Open;
      return;
    case MSTP_Task_Open:
      if (now < b->m_RetryTime || !s->m_Carrier.open) return;
      if (s->m_Carrier.open(s->m_Carrier.m_Context) != 0) {
        b->m_RetryTime = now + MSTP_OpenRetryUs;
        return;
      }
      // The line is ours from here; silence counts from the moment the port opened.
      s->m_LastActivity = s->m_LastByteTime = now;
      b->m_TaskState = MSTP_Task_Receive;
      return;
    case MSTP_Task_Receive:
    case MSTP_Task_Run:
      if (MSTP_Step(s, now) < 0) {
        // The carrier keeps failing (hang-up, unplugged adapter): close it and open it again.
        CloseCarrier(b);
        s->m_ReadErrors = 0;
        b->m_RetryTime = now + MSTP_OpenRetryUs;
        b->m_TaskState = MSTP_Task_Open;
      }
      return;
    case MSTP_Task_Restart:
      b->m_TaskState = MSTP_Task_Initialize;
      return;
    case MSTP_Task_Stop:
      CloseCarrier(b);
      b->m_TaskState = MSTP_Task_Stopped;
      return;
    case MSTP_Task_Stopped:
      return;
    default:
      b->m_TaskState = MSTP_Task_Initialize;
      return;
  }
}

void Logics_MSTPDataLink_Dispose(void* instance) {
  auto* b = static_cast<LogicsMSTPDataLink*>(instance);
  if (b->m_Task) b->m_Task->m_Dispose = 1;
  delete b;
}

namespace {

// Steps in one run of the task at most: enough for a frame that came in, the state changes
// it causes and the answer, while a line that keeps talking cannot hold the thread.
constexpr int kStepsPerRun = 8;

// What a step may change; another step follows only when it did.
struct Progress {
  int32_t task, master, readPos, readCount, txCount;
  uint32_t received, sent;
  uint8_t frame;
  bool operator==(const Progress&) const = default;
};
Progress ProgressOf(const LogicsMSTPDataLink* b) {
  const MSTPStation& s = b->m_Station;
  return {b->m_TaskState, s.m_MasterState, s.m_ReadPos, s.m_ReadCount, s.m_TxCount, s.m_FramesReceived,
          s.m_FramesSent, s.m_ReceivedFrame};
}

void AskWake(const LogicsMSTPDataLink* b, StateMachineTask* task) {
  const MSTPStation& s = b->m_Station;
  if (b->m_TaskState == MSTP_Task_Open && b->m_RetryTime) {
    StateMachineTask_WakeAtNs(task, b->m_RetryTime * MSTP_NsPerUs);
    return;
  }
  if (b->m_TaskState != MSTP_Task_Receive && b->m_TaskState != MSTP_Task_Run) return;
  if (s.m_Carrier.getFd) StateMachineTask_WatchReadable(task, s.m_Carrier.getFd(s.m_Carrier.m_Context));
  if (const uint64_t at = MSTP_NextDeadline(&s)) StateMachineTask_WakeAtNs(task, at * MSTP_NsPerUs);
}

}  // namespace

void Logics_MSTPDataLink_TaskWork(StateMachineTask* task, uint64_t) {
  auto* b = static_cast<LogicsMSTPDataLink*>(task->m_Context);
  for (int i = 0; i < kStepsPerRun; ++i) {
    const Progress before = ProgressOf(b);
    Logics_MSTPDataLink_Step(b, SystemMonotonicNS() / MSTP_NsPerUs);
    if (ProgressOf(b) == before) break;
  }
  AskWake(b, task);
}
