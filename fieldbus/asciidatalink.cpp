#include "fieldbus/asciidatalink.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"

namespace {

// Indexed by ASCIICom_State, so the order must follow the enum. The null entry is READ (5), for
// which LogState prints nothing.
const char* const kStateText[] = {
    "ASCIICom_STATE_INITIALIZED\r\n", "ASCIICom_STATE_CONNECT\r\n",      "ASCIICom_STATE_CONNECTING\r\n",
    "ASCIICom_STATE_CONNECTED\r\n",   "ASCIICom_STATE_WORKING\r\n",      nullptr,
    "ASCIICom_STATE_WRITE\r\n",       "ASCIICom_STATE_FAILED\r\n",       "ASCIICom_STATE_DISCONNECTING\r\n",
    "ASCIICom_STATE_DISCONNECTED\r\n",
};

// The state's name, once per entry into it rather than on every step.
void LogState(ASCIICom* com) {
  if (com->m_State == com->m_LoggedState) return;
  com->m_LoggedState = com->m_State;
  if (com->m_State >= 0 && com->m_State < static_cast<int32_t>(std::size(kStateText)) && kStateText[com->m_State])
    Log_Puts(kStateText[com->m_State]);
}

void Restart(ASCIICom* com) {
  com->m_Length = 0;
  com->m_Buffer[0] = 0;
}

void Gather(ASCIICom* com, const uint8_t* bytes, int n) {
  Log_Printf("restart_read\r\n");
  const size_t termLen = std::strlen(com->m_Termination);
  for (int i = 0; i < n; ++i) {
    Log_Printf("%c", static_cast<char>(bytes[i]));
    com->m_Buffer[com->m_Length++] = static_cast<char>(bytes[i]);
    com->m_Buffer[com->m_Length] = 0;
    // A termination counts once one more character follows it.
    const char* hit = std::strstr(com->m_Buffer, com->m_Termination);
    if (hit && static_cast<int32_t>(hit - com->m_Buffer + termLen) < com->m_Length) {
      com->m_Buffer[hit - com->m_Buffer] = 0;
      Log_Printf("Message: \"%s\"\r\n", com->m_Buffer);
      Restart(com);
      continue;
    }
    if (com->m_Length >= ASCIICom_BufferSize - 1) {
      Log_Printf("Warning! ASCIICom buffer full!\r\n");
      Log_Printf("Message: \"%s\"\r\n", com->m_Buffer);
      Restart(com);
    }
  }
}

}  // namespace

void ASCIICom_Initialize(ASCIICom* com, const LogicsCarrierLine* carrier, const ComMessage_FuncOut* upper) {
  *com = ASCIICom{};
  com->m_Termination[0] = ' ';
  com->m_Timeout = 5000;
  com->m_Carrier = *carrier;
  if (upper) com->m_Upper = *upper;
  // -1 matches no state, so the first step logs INITIALIZED too.
  com->m_LoggedState = -1;
}

void ASCIICom_Work(ASCIICom* com, uint64_t now) {
  LogState(com);
  const LogicsCarrierLine& c = com->m_Carrier;
  switch (com->m_State) {
    case ASCIICom_STATE_INITIALIZED:
      // Later states call these callbacks unchecked, so the machine stays here until the context
      // and all four are set.
      if (c.m_Context && c.open && c.read && c.write && c.close) com->m_State = ASCIICom_STATE_CONNECT;
      break;
    case ASCIICom_STATE_CONNECT:
      // A failed open also passes through DISCONNECTING, so close is called even for a carrier
      // that did not open.
      com->m_State = c.open(c.m_Context) == 0 ? ASCIICom_STATE_CONNECTING : ASCIICom_STATE_FAILED;
      com->m_Deadline = now + 1000;
      break;
    case ASCIICom_STATE_CONNECTING: {
      uint8_t discard[8];
      com->m_State = c.read(c.m_Context, discard, sizeof discard) < 0 ? ASCIICom_STATE_FAILED
                                                                     : ASCIICom_STATE_CONNECTED;
      com->m_Deadline = now + 1000;
      break;
    }
    case ASCIICom_STATE_CONNECTED: {
      const int len = static_cast<int>(std::strlen(com->m_Termination));
      int w = c.write(c.m_Context, reinterpret_cast<const uint8_t*>(com->m_Termination), len);
      // A short write counts as a failure. The 5 s set next are the first span in which READ
      // tolerates errors or, after a failure, the wait before disconnecting.
      com->m_State = w == len ? ASCIICom_STATE_WORKING : ASCIICom_STATE_FAILED;
      com->m_Deadline = now + 5000;
      break;
    }
    case ASCIICom_STATE_WORKING:
      Restart(com);
      com->m_State = ASCIICom_STATE_READ;
      break;
    case ASCIICom_STATE_READ: {
      uint8_t bytes[8];
      int n = c.read(c.m_Context, bytes, sizeof bytes);
      if (n < 0) {
        if (now >= com->m_Deadline) {
          com->m_State = ASCIICom_STATE_FAILED;
          com->m_Deadline = now + 1000;
        }
        break;
      }
      // Zero bytes also count as a successful read, so a quiet line does not time out. With 5000
      // ms, a read at 10000 moves the deadline to 15000: an error at 14999 is ignored, one at
      // 15000 fails.
      com->m_Deadline = now + com->m_Timeout;
      // Keeps Gather inside the 8-byte array should the carrier report more than was asked for.
      if (n > static_cast<int>(sizeof bytes)) n = sizeof bytes;
      if (n > 0) Gather(com, bytes, n);
      break;
    }
    case ASCIICom_STATE_WRITE:
      break;
    case ASCIICom_STATE_FAILED:
      if (now >= com->m_Deadline) com->m_State = ASCIICom_STATE_DISCONNECTING;
      break;
    case ASCIICom_STATE_DISCONNECTING:
      c.close(c.m_Context);
      com->m_Deadline = now + 1000;
      com->m_State = ASCIICom_STATE_DISCONNECTED;
      break;
    case ASCIICom_STATE_DISCONNECTED:
      if (now >= com->m_Deadline) com->m_State = ASCIICom_STATE_CONNECT;
      break;
    default:
      com->m_State = ASCIICom_STATE_FAILED;
      break;
  }
}

namespace {

const LogicsPort kInputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsASCIIDataLink, m_CarrierIn)},
};
const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsASCIIDataLink, m_Network)},
};

}  // namespace

int Logics_ASCIIDataLink_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsASCIIDataLink>(block);
  if (!b) return -1;
  b->m_Termination = LogicsBlocks_ConstSTRING(block, "Termination", "");
  b->m_MaxMessageSize = LogicsBlocks_ConstDEC(block, "MaxMessageSize", 512);
  *instance = b;
  return 0;
}

int Logics_ASCIIDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kInputs, std::size(kInputs), instance, kind, name, slot);
}

int Logics_ASCIIDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_ASCIIDataLink_Work(void* instance, int32_t, double now) {
  auto* b = static_cast<LogicsASCIIDataLink*>(instance);
  if (b->m_Inert) return;
  if (!b->m_Com) {
    const LogicsCarrierLine* c = LogicsSlot_CARRIER_LINE(b->m_CarrierIn);
    if (!c) return;
    b->m_Com = new (std::nothrow) ASCIICom{};
    if (!b->m_Com) {
      // A failed allocation is final: later cycles return at once instead of trying again.
      b->m_Inert = 1;
      return;
    }
    ASCIICom_Initialize(b->m_Com, c, &b->m_Network.m_Upper);
  }
  // Seconds become whole milliseconds, 1.5 giving 1500. Negative times become 0, because
  // converting them to an unsigned type is undefined.
  const double ms = now * 1000.0;
  ASCIICom_Work(b->m_Com, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

void Logics_ASCIIDataLink_Dispose(void* instance) {
  auto* b = static_cast<LogicsASCIIDataLink*>(instance);
  delete b->m_Com;
  delete b;
}
