#include "fieldbus/udpdatalink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "dide/crc16.hpp"
#include "dide/wire.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"
#include "runtime/scheduler.hpp"

namespace {

const char* Name(const UDPBroadcast* c) { return c->m_Multicast ? "UDPMulticast" : "UDPBroadcast"; }

// The pointers are cleared so that a repeated call does nothing and the connect states create new
// clients.
void CloseBoth(UDPBroadcast* c) {
  if (c->m_Input) UDPClient_DisposePtr(c->m_Input);
  if (c->m_Output) UDPClient_DisposePtr(c->m_Output);
  c->m_Input = nullptr;
  c->m_Output = nullptr;
}

bool Open(const UDPClient* u) { return u && u->m_Socket && u->m_Socket->m_Fd >= 0; }

// Records the cause only. The Error state prints it on the next step and starts the retry delay.
void Fail(UDPBroadcast* c, int step, int err) {
  c->m_StepCode = step;
  c->m_Errno = err;
  c->m_State = UDPDataLink_Error;
}

void ConnectInput(UDPBroadcast* c) {
  if (!c->m_Multicast) Log_Printf("UDPBroadcast_State_ConnectInput\r");
  if (Open(c->m_Input)) {
    c->m_State = UDPDataLink_Close;
    return;
  }
  if (!c->m_Input && UDPClient_InitializePtr("", c->m_Port, &c->m_Input) != 0) {
    Fail(c, UDPDataLink_StepInput, ENOMEM);
    return;
  }
  // Broadcast receives on the broadcast address alone; multicast on any address, shared.
  const uint32_t local = c->m_Multicast ? INADDR_ANY : INADDR_BROADCAST;
  const int options = c->m_Multicast ? UDPClient_OptReuseAddress : UDPClient_OptBroadcast;
  errno = 0;
  const int rc = UDPClient_Bind(c->m_Input, local, c->m_Port, options);
  if (rc != 0) {
    Fail(c, rc == -1 ? UDPDataLink_StepInput : rc == -2 ? UDPDataLink_StepOption : UDPDataLink_StepBind, errno);
    return;
  }
  if (c->m_Multicast && UDPClient_JoinGroup(c->m_Input, c->m_GroupAddress, INADDR_ANY) != 0) {
    Fail(c, UDPDataLink_StepJoin, errno);
    return;
  }
  c->m_State = UDPDataLink_ConnectOutput;
}

void ConnectOutput(UDPBroadcast* c) {
  if (!c->m_Multicast) Log_Printf("UDPBroadcast_State_ConnectOutput\r");
  if (Open(c->m_Output)) {
    c->m_State = UDPDataLink_Close;
    return;
  }
  if (!c->m_Output && UDPClient_InitializePtr("", c->m_Port, &c->m_Output) != 0) {
    Fail(c, UDPDataLink_StepOutput, ENOMEM);
    return;
  }
  errno = 0;
  int rc = UDPClient_Bind(c->m_Output, INADDR_ANY, 0, c->m_Multicast ? UDPClient_OptReuseAddress : UDPClient_OptBroadcast);
  // Multicast asks for address reuse on the sending socket but does not depend on it.
  if (rc == -2 && c->m_Multicast) rc = UDPClient_Bind(c->m_Output, INADDR_ANY, 0, 0);
  if (rc != 0) {
    Fail(c, UDPDataLink_StepOutput, errno);
    return;
  }
  c->m_State = UDPDataLink_Read;
}

void ReadStep(UDPBroadcast* c, uint64_t now) {
  uint8_t datagram[dIdeWire::FrameMaxSize];
  uint32_t from = 0;
  uint16_t fromPort = 0;
  errno = 0;
  int n = UDPClient_ReceiveFrom(c->m_Input, datagram, sizeof datagram, &from, &fromPort);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) Log_Printf("RX: %i\r\n", n);
  } else if (n > 0 || Open(c->m_Input)) {
    // A zero from ReceiveFrom is "nothing waiting"; an empty datagram never reaches here
    // as data, so only a real datagram is checked.
    if (n > 0) UDPDataLink_CheckDatagram(c, datagram, n, now);
  }
  c->m_State = UDPDataLink_Write;
}

void WriteStep(UDPBroadcast* c, uint64_t now) {
  c->m_State = UDPDataLink_Read;
  if (!c->m_FuncOut.next) return;
  ComMessage m{};
  m.proto = ComMessage_ProtoType_DIDE;
  Buffer_Attach(&m.body, dIdeLink_FrameBody(&c->m_Tx), dIdeWire::FrameMaxBody, 0);
  if (c->m_FuncOut.next(c->m_FuncOut.m_Context, &m, now) != 1) return;
  c->m_Tx.m_Length = static_cast<uint16_t>(m.body.m_DataSize);
  if (dIdeLink_PrepareBuffer(&c->m_Tx, dIdeWire::FrameData) != 0) return;
  const uint8_t* frame = c->m_Tx.m_Frame + c->m_Tx.m_SendPos;
  const int size = c->m_Tx.m_BytesToSend;
  const uint32_t to = c->m_Multicast ? c->m_GroupAddress : INADDR_BROADCAST;
  errno = 0;
  int sent = UDPClient_SendTo(c->m_Output, to, c->m_Port, frame, size);
  c->m_Tx.m_Pending = 0;
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) Log_Printf("%s TX: %i\r\n", Name(c), sent);
    return;
  }
  if (sent > 0 && sent < size) Fail(c, 0, EMSGSIZE);
}

void Step(UDPBroadcast* c, uint64_t now) {
  switch (c->m_State) {
    case UDPDataLink_Idle:
      if (!c->m_Multicast) Log_Printf("UDPBroadcast_State_Idle\r");
      c->m_State = UDPDataLink_ConnectInput;
      break;
    case UDPDataLink_ConnectInput:
      ConnectInput(c);
      break;
    case UDPDataLink_ConnectOutput:
      ConnectOutput(c);
      break;
    case UDPDataLink_Read:
      ReadStep(c, now);
      break;
    case UDPDataLink_Write:
      WriteStep(c, now);
      break;
    case UDPDataLink_Error:
      Log_Printf("%s_State_Error: %i (%s)\r\n", Name(c), c->m_StepCode, strerror(c->m_Errno));
      c->m_RetryTime = now + (c->m_Multicast ? 4000 : 1000);
      c->m_State = UDPDataLink_Wait;
      break;
    case UDPDataLink_Wait:
      if (now >= c->m_RetryTime) c->m_State = UDPDataLink_Close;
      break;
    case UDPDataLink_Close:
      CloseBoth(c);
      c->m_State = UDPDataLink_Idle;
      break;
    default:
      Fail(c, 0, 0);
      break;
  }
}

// The bytes 0x01 0x2C give 300.
uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int UDPDataLink_CheckDatagram(UDPBroadcast* c, uint8_t* data, int length, uint64_t now) {
  if (length <= 0) {
    if (c->m_Multicast) Log_Printf("Read size error (%i)!\r\n", length);
    return 0;
  }
  if (length < static_cast<int>(dIdeWire::FrameHeaderSize)) {
    Log_Printf("Read size error (%i)!\r\n", length);
    return 0;
  }
  if (data[0] != dIdeWire::FrameData) {
    Log_Printf("Preamble error!\r\n");
    return 0;
  }
  if (dIdeCRC16_Compute(data, 3) != BigEndian16(data + 3)) {
    Log_Printf("CRC_HEADER ERROR!\r\n");
    return 0;
  }
  const int n = BigEndian16(data + 1);
  const int expected = n == 0 ? static_cast<int>(dIdeWire::FrameHeaderSize) : n + 7;
  if (length != expected) {
    Log_Printf("Size error!\r\n");
    return 0;
  }
  if (n > 0 && dIdeCRC16_Compute(data + 5, static_cast<uint32_t>(n)) != BigEndian16(data + 5 + n)) {
    Log_Printf("CRC_BODY ERROR!\r\n");
    return 0;
  }
  if (c->m_Multicast)
    UDPMulticast_HandlePacket(c, data + 5, static_cast<uint32_t>(n), now);
  else
    UDPBroadcast_HandlePacket(c, data + 5, static_cast<uint32_t>(n), now);
  return 1;
}

namespace {
void HandlePacket(UDPBroadcast* c, uint8_t* body, uint32_t length, uint64_t now) {
  if (!c->m_FuncOut.received) return;
  ComMessage m{};
  Buffer_Attach(&m.body, body, length, length);
  int rc = c->m_FuncOut.received(c->m_FuncOut.m_Context, &m, now);
  if (rc < 0) Log_Printf("%s_HandlePacket->m_FuncOut.received: %i\r\n", Name(c), rc);
}
}  // namespace

void UDPBroadcast_HandlePacket(UDPBroadcast* c, uint8_t* body, uint32_t length, uint64_t now) {
  HandlePacket(c, body, length, now);
}
void UDPMulticast_HandlePacket(UDPMulticast* c, uint8_t* body, uint32_t length, uint64_t now) {
  HandlePacket(c, body, length, now);
}

int UDPBroadcast_GetMaxSize(void* client, ComMessage* message) {
  auto* c = static_cast<UDPBroadcast*>(client);
  // Without a client or a size function from m_FuncIn, the default size is reported.
  return c && c->m_FuncIn.GetMaxSize ? c->m_FuncIn.GetMaxSize(c->m_FuncIn.m_Context, message)
                                     : UDPDataLink_DefaultMaxSize;
}
int UDPMulticast_GetMaxSize(void* client, ComMessage* message) { return UDPBroadcast_GetMaxSize(client, message); }

void UDPBroadcast_Work(UDPBroadcast* client, uint64_t now) { Step(client, now); }
void UDPMulticast_Work(UDPMulticast* client, uint64_t now) { Step(client, now); }
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now) {
  UDPBroadcast_Work(static_cast<UDPBroadcast*>(task->m_Context), now);
}
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now) {
  UDPMulticast_Work(static_cast<UDPMulticast*>(task->m_Context), now);
}

// ---- The block ------------------------------------------------------------------------

namespace {

const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsUDPDataLink, m_Network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsUDPDataLink, m_Error)},
};

void FailedClient(LogicsUDPDataLink* b, const char* kind, int code) {
  Log_Printf("LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i\r\n", kind, code);
  b->m_Error = 1;
}

}  // namespace

int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsUDPDataLink>(block);
  if (!b) return -1;
  b->m_GroupText = LogicsBlocks_ConstSTRING(block, "GroupIP", "");
  b->m_PortValue = LogicsBlocks_ConstDEC(block, "Port", UDPDataLink_DefaultPort);
  const uint16_t port = static_cast<uint16_t>(ComValue_DoubleToUInt64(b->m_PortValue, 0, 65535, 0));
  const bool multicast = b->m_GroupText[0] != '\0';
  Log_Printf("%s_Initialize(%s:%u);\r\n", multicast ? "UDPMulticast" : "UDPBroadcast", b->m_GroupText,
         static_cast<unsigned>(port));
  *instance = b;
  auto* c = new (std::nothrow) UDPBroadcast{};
  if (!c) {
    FailedClient(b, multicast ? "UDPMulticast" : "UDPBroadcast", -1);
    return 0;
  }
  c->m_Port = port;
  c->m_Multicast = multicast ? 1 : 0;
  std::snprintf(c->m_Group, sizeof c->m_Group, "%s", b->m_GroupText);
  if (multicast) {
    in_addr group{};
    if (std::strlen(b->m_GroupText) >= sizeof c->m_Group || inet_aton(b->m_GroupText, &group) == 0) {
      Log_Printf("UDPMulticast_Initialize: %i\r\n", -1);
      delete c;
      FailedClient(b, "UDPMulticast", -2);
      return 0;
    }
    c->m_GroupAddress = ntohl(group.s_addr);
  }
  c->m_State = UDPDataLink_Idle;
  c->m_Task = StateMachineWorker_CreateTask(c, multicast ? UDPMulticast_WorkTask : UDPBroadcast_WorkTask,
                                            multicast ? "UDPMulticast" : "UDPBroadcast", nullptr);
  b->m_Client = c;
  return 0;
}

int Logics_UDPDataLink_GetInputPtr(void*, const char*, const char*, const void***) { return 0; }

int Logics_UDPDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_UDPDataLink_Work(void* instance, int32_t, double now) {
  auto* b = static_cast<LogicsUDPDataLink*>(instance);
  if (b->m_Error || !b->m_Client) return;
  UDPBroadcast* c = b->m_Client;
  c->m_FuncOut = b->m_Network.m_Upper;
  ComMessage_FuncIn_Bind(&b->m_Network.m_Lower, c, c->m_Multicast ? UDPMulticast_GetMaxSize : UDPBroadcast_GetMaxSize);
  const double ms = now * 1000.0;
  Step(c, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

void Logics_UDPDataLink_Dispose(void* instance) {
  auto* b = static_cast<LogicsUDPDataLink*>(instance);
  if (UDPBroadcast* c = b->m_Client) {
    Log_Printf("%s_Dispose();\r\n", Name(c));
    CloseBoth(c);
    if (c->m_Task) {
      c->m_Task->m_Dispose = 1;
      c->m_Task->m_Context = nullptr;
    }
    delete c;
  }
  delete b;
}
