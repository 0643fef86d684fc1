#include "fieldbus/modbusrtu.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "fieldbus/modbus_crc.hpp"
#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/hex.hpp"
#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"
#include "runtime/scheduler.hpp"

namespace {

constexpr uint64_t kNsPerMs = 1000000;

// Gaps are measured on the step's nanosecond clock, not on its whole milliseconds (a
// 4.34 ms gap would last 5).
uint64_t NowNs(const ModbusRTU* link, uint64_t nowMs) { return link->m_NowNs ? link->m_NowNs : nowMs * kNsPerMs; }

int CarrierFd(const ModbusRTU* link) {
  return link->m_Carrier.getFd ? link->m_Carrier.getFd(link->m_Carrier.m_Context) : -1;
}

void ResetFrame(ModbusRTU* link) {
  link->m_FramePos = 0;
  link->m_FrameCount = 0;
}

// Without these three the link cannot work at all. Close is optional and tested where it is
// called.
bool CarrierUsable(const ModbusRTU* link) {
  return link->m_Carrier.open && link->m_Carrier.read && link->m_Carrier.write;
}

void HandUp(ModbusRTU* link, ComMessage* message, uint64_t nowMs) {
  if (link->m_Upper.received) link->m_Upper.received(link->m_Upper.m_Context, message, nowMs);
}

// The idle notice: a Service message with no body, once a second while the line is quiet.
void ServiceTick(ModbusRTU* link, uint64_t nowMs) {
  // Called only when a read finds nothing, so arriving frames postpone the notice.
  if (nowMs < link->m_ServiceTick) return;
  link->m_ServiceTick = nowMs + ModbusRTU_ServiceTickMs;
  ComMessage m{};
  m.type = ComMessage_Type_Service;
  m.proto = ComMessage_ProtoType_MODBUS;
  m.state = ComMessage_State_RECEIVED;
  m.channel = link->m_Channel;
  HandUp(link, &m, nowMs);
}

// A bad frame is one logged line: the complaint, then the frame's bytes on the same line.
// The dump is built only when someone reads the log.
std::string FrameDump(const ModbusRTU* link) {
  if (Log_IsQuiet()) return {};
  return hex_dumpText(link->m_Frame, static_cast<uint32_t>(link->m_FrameCount));
}

// A whole frame has been gathered: check it and hand it up.
void CheckFrame(ModbusRTU* link, uint64_t nowMs) {
  const int n = link->m_FrameCount;
  if (n < ModbusWire::FrameMinSize) {
    wrintf("ModbusRTU SIZE_ERROR! (%i): %s\r", n, FrameDump(link).c_str());
    return;
  }
  const uint16_t read = static_cast<uint16_t>(link->m_Frame[n - 1] * 256 + link->m_Frame[n - 2]);
  const uint16_t calc = ModbusRTU_CRC(link->m_Frame, static_cast<size_t>(n - 2));
  if (read != calc) {
    wrintf("ModbusRTU CRC_ERROR! (read = %u, calc = %u): %s\r", read, calc, FrameDump(link).c_str());
    return;
  }
  ComMessage m{};
  m.proto = ComMessage_ProtoType_MODBUS;
  m.state = ComMessage_State_RECEIVED;
  m.channel = link->m_Channel;
  ComValue_SetUInt8(&m.method, link->m_Frame[1]);
  if (link->m_PendingId != 0) {
    // Whatever its address and function: the one outstanding request is answered.
    m.type = ComMessage_Type_Response;
    ComValue_SetUInt16(&m.id, link->m_PendingId);
    ComValue_SetUInt8(&m.src, link->m_Frame[0]);
    link->m_PendingId = 0;
  } else {
    m.type = ComMessage_Type_Request;
    ComValue_SetUInt16(&m.id, ++link->m_RequestCounter);
    ComValue_SetUInt8(&m.dst, link->m_Frame[0]);
  }
  m.time = nowMs;
  const auto data = static_cast<uint32_t>(n - ModbusWire::FrameMinSize);
  Buffer_Attach(&m.body, link->m_Frame + ModbusWire::FrameHeaderSize, data, data);
  HandUp(link, &m, nowMs);
}

// Reads what the carrier has into the frame buffer. Bytes read (0 none), or -1 on error.
int Gather(ModbusRTU* link, uint64_t nowMs) {
  int room = ModbusRTU_FrameMax - link->m_FrameCount;
  if (room <= 0) return 0;
  // The scheduler's wait watched the line and found nothing: no read call.
  const int fd = CarrierFd(link);
  if (fd >= 0 && StateMachineWorker_FdQuiet(fd)) return 0;
  int n = link->m_Carrier.read(link->m_Carrier.m_Context, link->m_Frame + link->m_FrameCount, room);
  if (n < 0) return -1;
  if (n > room) n = room;  // a carrier never reports more than it was given room for
  if (n > 0) {
    link->m_FrameCount += n;
    link->m_GapDeadlineNs = NowNs(link, nowMs) + link->m_GapNs;
  }
  return n;
}

// Returns 1, "read phase over", so callers can end with it directly.
int EndRead(ModbusRTU* link) {
  ResetFrame(link);
  link->m_ReadState = ModbusRTU_Read_Idle;
  return 1;
}

void NoteReadError(ModbusRTU* link, uint64_t nowMs) {
  if (++link->m_ReadErrors < ModbusRTU_ReadErrorsBeforeReopen) return;
  // A carrier that keeps failing (hang-up, unplugged adapter) is closed and opened again.
  link->m_ReadErrors = 0;
  if (link->m_Carrier.close) link->m_Carrier.close(link->m_Carrier.m_Context);
  link->m_TaskState = ModbusRTU_Task_Open;
  link->m_RetryTime = nowMs + ModbusRTU_OpenRetryMs;
}

bool SendableMessage(const ComMessage& m) {
  // The types matter because Write takes address and function directly from the 8-bit members of
  // the values.
  return m.proto == ComMessage_ProtoType_MODBUS && m.dst.m_Type == ComValue_Type_UI8 &&
         m.method.m_Type == ComValue_Type_UI8 && m.body.m_BytesLeft <= static_cast<uint32_t>(ModbusRTU_DataMax);
}

}  // namespace

void ModbusRTU_Initialize(ModbusRTU* link, const ComValue* channel) {
  *link = ModbusRTU{};
  // Without a usable channel the link gets UI8 1.
  if (channel && channel->m_Type != ComValue_Type_NONE)
    link->m_Channel = *channel;
  else
    ComValue_SetUInt8(&link->m_Channel, 1);
}

int ModbusRTU_GetMaxSize(void*, ComMessage*) { return ModbusRTU_MaxSize; }

int ModbusRTU_Read(ModbusRTU* link, uint64_t nowMs) {
  switch (link->m_ReadState) {
    case ModbusRTU_Read_Idle: {
      int n = Gather(link, nowMs);
      if (n < 0) {
        NoteReadError(link, nowMs);
        return EndRead(link);
      }
      link->m_ReadErrors = 0;
      if (n == 0) {
        ServiceTick(link, nowMs);
        return EndRead(link);
      }
      link->m_ReadState = ModbusRTU_Read_Gathering;
      [[fallthrough]];
    }
    case ModbusRTU_Read_Gathering: {
      for (;;) {
        if (link->m_FrameCount >= ModbusRTU_FrameMax) {
          wrintf("ModbusRTU: Buffer full!\r");
          break;
        }
        int n = Gather(link, nowMs);
        if (n < 0) {
          NoteReadError(link, nowMs);
          break;  // what came so far is still a frame candidate
        }
        if (n == 0) {
          if (NowNs(link, nowMs) < link->m_GapDeadlineNs) return 0;  // the frame may go on
          break;
        }
      }
      CheckFrame(link, nowMs);
      return EndRead(link);
    }
    default:
      wrintf("Warning! ModbusRTU entered in a wrong state!\r");
      return EndRead(link);
  }
}

int ModbusRTU_Write(ModbusRTU* link, uint64_t nowMs) {
  switch (link->m_WriteState) {
    case ModbusRTU_Write_Idle: {
      if (!link->m_Upper.next) return 1;
      if (link->m_PendingId != 0) {
        if (nowMs < link->m_ResponseDeadline) return 1;  // only reading while one is outstanding
        link->m_PendingId = 0;
      }
      uint8_t body[ModbusRTU_DataMax];
      ComMessage m{};
      m.proto = ComMessage_ProtoType_MODBUS;
      m.channel = link->m_Channel;
      Buffer_Attach(&m.body, body, sizeof body, 0);
      if (link->m_Upper.next(link->m_Upper.m_Context, &m, nowMs) != 1 || !SendableMessage(m)) return 1;
      if (m.type == ComMessage_Type_Request) {
        link->m_PendingId = m.id.m_Type == ComValue_Type_UI16 ? m.id.m_Value.ui16
                                                              : static_cast<uint16_t>(ComValue_ToDouble(&m.id));
        if (link->m_PendingId == 0) link->m_PendingId = 1;  // 0 means "none outstanding"
        const uint64_t wait =
            (m.timeout >= 1 && m.timeout <= ModbusRTU_MaxResponseMs) ? m.timeout : ModbusRTU_DefaultResponseMs;
        link->m_ResponseDeadline = nowMs + wait;
      }
      const uint32_t len = m.body.m_BytesLeft;
      link->m_Frame[0] = m.dst.m_Value.ui8;
      link->m_Frame[1] = m.method.m_Value.ui8;
      const uint32_t end = ModbusWire::FrameHeaderSize + len;  // where the CRC goes
      if (len) std::memcpy(link->m_Frame + ModbusWire::FrameHeaderSize, m.body.m_ReadPtr, len);
      const uint16_t crc = ModbusRTU_CRC(link->m_Frame, end);
      link->m_Frame[end] = static_cast<uint8_t>(crc & 0xFF);
      link->m_Frame[end + 1] = static_cast<uint8_t>(crc >> 8);
      link->m_FrameCount = static_cast<int32_t>(end + ModbusWire::FrameCrcSize);
      link->m_FramePos = 0;
      link->m_GapDeadlineNs = NowNs(link, nowMs) + link->m_GapNs;
      link->m_WriteState = ModbusRTU_Write_Sending;
      [[fallthrough]];
    }
    case ModbusRTU_Write_Sending: {
      while (link->m_FramePos < link->m_FrameCount) {
        int n = link->m_Carrier.write(link->m_Carrier.m_Context, link->m_Frame + link->m_FramePos,
                                      link->m_FrameCount - link->m_FramePos);
        if (n < 0) {
          ResetFrame(link);
          link->m_WriteState = ModbusRTU_Write_Idle;
          return 1;
        }
        if (n == 0) {
          if (NowNs(link, nowMs) >= link->m_GapDeadlineNs) {  // no progress for a whole gap
            ResetFrame(link);
            link->m_WriteState = ModbusRTU_Write_Idle;
            return 1;
          }
          return 0;
        }
        link->m_FramePos += n;
        link->m_GapDeadlineNs = NowNs(link, nowMs) + link->m_GapNs;
      }
      link->m_WriteState = ModbusRTU_Write_Gap;
      [[fallthrough]];
    }
    case ModbusRTU_Write_Gap:
      if (NowNs(link, nowMs) < link->m_GapDeadlineNs) return 0;
      ResetFrame(link);
      link->m_WriteState = ModbusRTU_Write_Idle;
      return 1;
    default:
      link->m_WriteState = ModbusRTU_Write_Idle;
      return 1;
  }
}

void ModbusRTU_Step(ModbusRTU* link, uint64_t nowMs) { ModbusRTU_StepNs(link, nowMs * kNsPerMs); }

void ModbusRTU_AskWake(const ModbusRTU* link, StateMachineTask* task) {
  if (link->m_TaskState != ModbusRTU_Task_Read && link->m_TaskState != ModbusRTU_Task_Write) return;
  // While it sends, or keeps the gap after sending, the link does not read: bytes that come
  // meanwhile (the answer) wait for the gap's end instead of ending every wait at once.
  const bool writing = link->m_TaskState == ModbusRTU_Task_Write && link->m_WriteState != ModbusRTU_Write_Idle;
  if (!writing) StateMachineTask_WatchReadable(task, CarrierFd(link));
  const bool inGap = link->m_ReadState == ModbusRTU_Read_Gathering || writing;
  if (inGap) StateMachineTask_WakeAtNs(task, link->m_GapDeadlineNs);
}

void ModbusRTU_StepNs(ModbusRTU* link, uint64_t nowNs) {
  link->m_NowNs = nowNs;
  const uint64_t nowMs = nowNs / kNsPerMs;
  if (!CarrierUsable(link) || nowMs < link->m_RetryTime) return;
  if (link->m_Carrier.getBaud) {
    int baud = link->m_Carrier.getBaud(link->m_Carrier.m_Context);
    if (baud <= 0) return;
    if (baud != link->m_LastBaud) {
      link->m_LastBaud = baud;
      link->m_CharacterNs = ModbusWire::CharacterBits * 1000000000ull / static_cast<uint64_t>(baud);
      link->m_GapNs = ModbusRTU_GapCharacters * link->m_CharacterNs;
    }
  } else {
    return;  // no line speed, no timing
  }
  switch (link->m_TaskState) {
    case ModbusRTU_Task_Start:
      link->m_TaskState = ModbusRTU_Task_Open;
      break;
    case ModbusRTU_Task_Open:
      if (link->m_Carrier.open(link->m_Carrier.m_Context) != 0) {
        link->m_RetryTime = nowMs + ModbusRTU_OpenRetryMs;
        break;
      }
      link->m_TaskState = ModbusRTU_Task_Opened;
      break;
    case ModbusRTU_Task_Opened:
      link->m_TaskState = ModbusRTU_Task_Read;
      break;
    case ModbusRTU_Task_Read:
      // A read error may have sent the task back to open the carrier.
      if (ModbusRTU_Read(link, nowMs) == 1 && link->m_TaskState == ModbusRTU_Task_Read)
        link->m_TaskState = ModbusRTU_Task_Write;
      break;
    case ModbusRTU_Task_Write:
      if (ModbusRTU_Write(link, nowMs) == 1) link->m_TaskState = ModbusRTU_Task_Read;
      break;
    default:
      link->m_TaskState = ModbusRTU_Task_Start;
      break;
  }
}

// ---- The block ------------------------------------------------------------------------

namespace {

// The offsets let the shared port helpers find the fields, so kind and field type must agree in
// each row.
const LogicsPort kInputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsModbusRTU, m_CarrierIn)},
};
const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsModbusRTU, m_Network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsModbusRTU, m_Error)},
};

}  // namespace

int Logics_ModbusRTU_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsModbusRTU>(block);
  if (!b) return -1;
  const char* text = LogicsBlocks_ConstSTRING(block, "Channel", "UI8(1)");
  ComValue channel{};
  int rc = ComValue_Parse(text, &channel);
  if (rc > 0) {
    wrintf("Modbus: Logics_ModbusRTU/ChannelID: %s\r\n", ComValue_ToString(&channel));
  } else {
    wrintf("Modbus: Logics_ModbusRTU: ComValue_Parse Channel (%s) failed! Errorcode: %i\r\n", text, rc);
    ComValue_Clear(&channel);
  }
  ModbusRTU_Initialize(&b->m_Link, &channel);
  wrintf("ModbusRTU_Initialize: %p\r\n", static_cast<void*>(&b->m_Link));
  *instance = b;
  return 0;
}

int Logics_ModbusRTU_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kInputs, std::size(kInputs), instance, kind, name, slot);
}

int Logics_ModbusRTU_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_ModbusRTU_Work(void* instance, int32_t, double) {
  auto* b = static_cast<LogicsModbusRTU*>(instance);
  const LogicsCarrierLine* carrier = LogicsSlot_CARRIER_LINE(b->m_CarrierIn);
  if (carrier && !b->m_HaveCarrier) {
    b->m_Link.m_Carrier = *carrier;
    b->m_HaveCarrier = 1;
    b->m_Task = StateMachineWorker_CreatePrio(&b->m_Link, Logics_ModbusRTU_TaskWork);
  }
  // A layer attached later is picked up at the next cycle.
  b->m_Link.m_Upper = b->m_Network.m_Upper;
  ComMessage_FuncIn_Bind(&b->m_Network.m_Lower, &b->m_Link, ModbusRTU_GetMaxSize);
}

void Logics_ModbusRTU_Dispose(void* instance) {
  auto* b = static_cast<LogicsModbusRTU*>(instance);
  if (b->m_Task) b->m_Task->m_Dispose = 1;
  wrintf("ModbusRTU_Dispose: %p\r\n", static_cast<void*>(&b->m_Link));
  delete b;
}

void Logics_ModbusRTU_TaskWork(StateMachineTask* task, uint64_t) {
  auto* link = static_cast<ModbusRTU*>(task->m_Context);
  const int32_t before = link->m_TaskState;
  ModbusRTU_StepNs(link, SystemMonotonicNS());
  // A phase that ended hands over to the other one in the same pass: the request goes out
  // as soon as the answer is in, the answer is read as soon as the gap after sending ends.
  if (link->m_TaskState != before && before >= ModbusRTU_Task_Read) ModbusRTU_StepNs(link, SystemMonotonicNS());
  ModbusRTU_AskWake(link, task);
}
