#include "fieldbus/modbusmaster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "fieldbus/modbus_wire.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"

// The dispatcher one line's ModbusMaster blocks share: it is the line's upper layer, picks
// the next block that has a due write or poll (in block order, round robin), and hands the
// one answer back to the block that asked.
struct ModbusMasterHub {
  // Serves only as the key that finds the hub; it is compared and not dereferenced.
  LogicsNetworkLine* m_Line;
  // Not owned: Detach takes a block out before it is deleted.
  std::vector<LogicsModbusMaster*> m_Members;  // block order
  // May equal the member count after the last block was served; NextDue wraps it by modulo.
  size_t m_Cursor = 0;
  uint16_t m_IdCounter = 0;
  // The transaction in flight.
  LogicsModbusMaster* m_Busy = nullptr;
  uint16_t m_BusyId = 0;
  uint8_t m_BusyFunction = 0;
  // Stays valid after m_Busy is cleared, because FailBusy reads it when an answer is rejected.
  uint8_t m_BusyIsWrite = 0;
  uint8_t m_BusyEcho[4] = {};           // what a write answer must repeat
  // The values as they were sent. The inputs may change before the answer comes, and only what the
  // slave confirmed may count as written.
  double m_BusyValues[ModbusMaster_MaxValues] = {};
  uint64_t m_BusyDeadline = 0;
};

namespace {

// One hub per network line, found by the line's address.
std::vector<ModbusMasterHub*>& Hubs() {
  // Built on the first call, so it does not depend on the order in which other static objects are
  // initialized.
  static std::vector<ModbusMasterHub*> hubs;
  return hubs;
}

// A late answer is dropped by the link itself (its own wait ends at the request's
// time-out); the dispatcher gives up a little after, so the two never disagree.
constexpr uint64_t kHubMarginMs = 100;

bool IsBits(const LogicsModbusMaster* m) {
  return m->m_Function == ModbusWire::ReadCoils || m->m_Function == ModbusWire::ReadDiscreteInputs;
}
bool Is32(const LogicsModbusMaster* m) { return m->m_Format >= ModbusMaster_U32; }
bool CanWrite(const LogicsModbusMaster* m) {
  return m->m_Function == ModbusWire::ReadCoils || m->m_Function == ModbusWire::ReadHoldingRegisters;
}

int ExpectedBytes(const LogicsModbusMaster* m) {
  int q = ModbusMaster_Quantity(m);
  return IsBits(m) ? (q + 7) / 8 : ModbusWire::RegisterBytes * q;
}

void Fail(LogicsModbusMaster* m) {
  // The last read values stay on the outputs and m_HaveGood is kept, so Age goes on growing while
  // Valid is 0.
  m->m_ErrorOut = 1;
  m->m_Valid = 0;
}

// A failed transaction; a failed write waits an interval, so polls go on meanwhile.
void FailBusy(ModbusMasterHub* hub, LogicsModbusMaster* m, uint64_t nowMs) {
  Fail(m);
  if (hub->m_BusyIsWrite) m->m_NextWriteMs = nowMs + m->m_IntervalMs;
}

// A value as the register form of the block's format: (v - Offset) / Scale, rounded and
// saturated; NaN gives 0.
uint32_t RawOf(const LogicsModbusMaster* m, double v) {
  // With Scale 0.1 and Offset 0, a value of 23.5 becomes raw 235. A Scale of 0 gives raw 0 instead
  // of a division by zero.
  double r = m->m_Scale != 0 ? (v - m->m_Offset) / m->m_Scale : 0;
  switch (m->m_Format) {
    case ModbusMaster_U16:
      return static_cast<uint32_t>(ComValue_DoubleToUInt64(std::nearbyint(r), 0, 0xFFFF, 0));
    case ModbusMaster_S16:
      // The cast to 16 bits keeps the two's complement pattern: -5 is sent as 0xFFFB. The upper
      // half stays clear.
      return static_cast<uint16_t>(ComValue_DoubleToInt64(std::nearbyint(r), -32768, 32767, 0));
    case ModbusMaster_U32:
      return static_cast<uint32_t>(ComValue_DoubleToUInt64(std::nearbyint(r), 0, 0xFFFFFFFFu, 0));
    case ModbusMaster_S32:
      return static_cast<uint32_t>(ComValue_DoubleToInt64(std::nearbyint(r), INT32_MIN, INT32_MAX, 0));
    default: {
      // The clamp keeps the value within the finite range of a float, so an oversized or infinite
      // input is sent as a large finite number.
      float f = std::isnan(r) ? 0.0f : static_cast<float>(std::clamp(r, -3.4e38, 3.4e38));
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
  }
}

double ValueOf(const LogicsModbusMaster* m, uint32_t raw) {
  // The inverse of RawOf. Raw 0xFFFE is 65534 as u16 but -2 as s16, which Scale 0.1 turns into
  // -0.2.
  double v;
  switch (m->m_Format) {
    case ModbusMaster_U16: v = static_cast<uint16_t>(raw); break;
    case ModbusMaster_S16: v = static_cast<int16_t>(static_cast<uint16_t>(raw)); break;
    case ModbusMaster_U32: v = raw; break;
    case ModbusMaster_S32: v = static_cast<int32_t>(raw); break;
    default: {
      float f;
      std::memcpy(&f, &raw, sizeof f);
      v = f;
      break;
    }
  }
  return v * m->m_Scale + m->m_Offset;
}

// Modbus sends the high byte of a register first, whatever the byte order of the host.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// A due member from the cursor on, or null. *write tells which kind of request it wants.
LogicsModbusMaster* NextDue(ModbusMasterHub* hub, uint64_t nowMs, bool* write) {
  const size_t n = hub->m_Members.size();
  // With three members and the cursor at 2, the order tried is 2, 0, 1. An empty list skips the
  // loop, so the modulo never sees zero.
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (hub->m_Cursor + i) % n;
    LogicsModbusMaster* m = hub->m_Members[idx];
    if (m->m_Inert) continue;
    // A due write goes before the same block's poll. After a failed write m_NextWriteMs holds it
    // back, and the block can poll in the meantime.
    const bool writeDue = m->m_WriteWanted && nowMs >= m->m_NextWriteMs;
    if (writeDue || nowMs >= m->m_NextPollMs) {
      *write = writeDue;
      // The next search starts behind this block, so one with a short interval cannot starve the
      // others.
      hub->m_Cursor = idx + 1;
      return m;
    }
  }
  return nullptr;
}

// The values a write sends: the connected Write inputs, the last read value elsewhere.
// False when nothing is connected, or an unconnected value has never been read.
bool WriteValues(const LogicsModbusMaster* m, double out[]) {
  bool any = false;
  for (int i = 0; i < m->m_Count; ++i) {
    if (m->m_Write[i]) {
      out[i] = LogicsSlot_DEC(m->m_Write[i], 0);
      if (std::isnan(out[i])) return false;  // NaN never settles as "written"
      any = true;
    } else {
      // Coils and registers are written as one contiguous range, so a gap between connected inputs
      // must be filled with what the slave last reported. Until a first good read, such a write
      // has to wait.
      if (!m->m_HaveGood) return false;
      out[i] = m->m_Value[i];
    }
  }
  return any;
}

int HubNext(void* context, ComMessage* msg, uint64_t nowMs) {
  auto* hub = static_cast<ModbusMasterHub*>(context);
  if (hub->m_Busy) {
    if (nowMs < hub->m_BusyDeadline) return 0;
    FailBusy(hub, hub->m_Busy, nowMs);  // no answer in time: the next block is served
    hub->m_Busy = nullptr;
  }
  bool write = false;
  LogicsModbusMaster* m = NextDue(hub, nowMs, &write);
  if (!m) return 0;
  uint8_t body[ModbusMaster_MaxValues * 4 + 8];
  int len = 0;
  uint8_t function = m->m_Function;
  if (write) {
    double values[ModbusMaster_MaxValues] = {};
    if (!WriteValues(m, values) || (len = ModbusMaster_EncodeWrite(m, values, body, &function)) < 0) {
      m->m_WriteWanted = 0;
      return 0;
    }
    std::copy(values, values + ModbusMaster_MaxValues, hub->m_BusyValues);
    std::memcpy(hub->m_BusyEcho, body, ModbusWire::WriteEchoSize);
  } else {
    Put16(body, m->m_Address);
    Put16(body + 2, static_cast<uint16_t>(ModbusMaster_Quantity(m)));
    len = 4;  // address and quantity
    m->m_NextPollMs = nowMs + m->m_IntervalMs;
  }
  msg->type = ComMessage_Type_Request;
  msg->proto = ComMessage_ProtoType_MODBUS;
  ComValue_SetUInt8(&msg->dst, m->m_Slave);
  ComValue_SetUInt8(&msg->method, function);
  if (++hub->m_IdCounter == 0) hub->m_IdCounter = 1;
  ComValue_SetUInt16(&msg->id, hub->m_IdCounter);
  msg->timeout = m->m_TimeoutMs;
  for (int i = 0; i < len; ++i)
    if (Buffer_AddUInt8(&msg->body, body[i]) != 0) return 0;
  hub->m_Busy = m;
  hub->m_BusyId = hub->m_IdCounter;
  hub->m_BusyFunction = function;
  hub->m_BusyIsWrite = write ? 1 : 0;
  hub->m_BusyDeadline = nowMs + m->m_TimeoutMs + kHubMarginMs;
  return 1;
}

void TakeWriteAnswer(ModbusMasterHub* hub, LogicsModbusMaster* m, const uint8_t* body, uint32_t len,
                     uint64_t nowMs) {
  if (len != ModbusWire::WriteEchoSize || std::memcmp(body, hub->m_BusyEcho, ModbusWire::WriteEchoSize) != 0) {
    FailBusy(hub, m, nowMs);
    return;
  }
  std::copy(hub->m_BusyValues, hub->m_BusyValues + ModbusMaster_MaxValues, m->m_Written);
  m->m_HaveWritten = 1;
  m->m_WriteWanted = 0;
  m->m_ErrorOut = 0;
  m->m_ExceptionCode = 0;
}

int HubReceived(void* context, ComMessage* msg, uint64_t nowMs) {
  auto* hub = static_cast<ModbusMasterHub*>(context);
  // Unsolicited frames and idle notices are not ours.
  if (msg->type != ComMessage_Type_Response || !hub->m_Busy) return 0;
  if (msg->id.m_Type != ComValue_Type_UI16 || msg->id.m_Value.ui16 != hub->m_BusyId) return 0;
  LogicsModbusMaster* m = hub->m_Busy;
  hub->m_Busy = nullptr;
  const uint8_t* body = msg->body.m_ReadPtr;
  const uint32_t len = msg->body.m_BytesLeft;
  if (msg->src.m_Type != ComValue_Type_UI8 || msg->src.m_Value.ui8 != m->m_Slave ||
      msg->method.m_Type != ComValue_Type_UI8) {
    FailBusy(hub, m, nowMs);
    return 1;
  }
  const uint8_t method = msg->method.m_Value.ui8;
  if (method == (hub->m_BusyFunction | ModbusWire::ExceptionBit)) {
    m->m_ExceptionCode = len >= 1 ? body[0] : 0;
    FailBusy(hub, m, nowMs);
    return 1;
  }
  if (method != hub->m_BusyFunction) {
    FailBusy(hub, m, nowMs);
    return 1;
  }
  if (hub->m_BusyIsWrite) {
    TakeWriteAnswer(hub, m, body, len, nowMs);
    return 1;
  }
  if (ModbusMaster_DecodeRead(m, body, len) != 0) {
    FailBusy(hub, m, nowMs);
    return 1;
  }
  m->m_Valid = 1;
  m->m_ErrorOut = 0;
  m->m_ExceptionCode = 0;
  m->m_HaveGood = 1;
  m->m_LastGoodMs = nowMs;
  return 1;
}

void Attach(LogicsModbusMaster* m, LogicsNetworkLine* line) {
  ModbusMasterHub* hub = nullptr;
  for (ModbusMasterHub* h : Hubs())
    if (h->m_Line == line) hub = h;
  if (!hub) {
    hub = new (std::nothrow) ModbusMasterHub{};
    if (!hub) return;
    hub->m_Line = line;
    Hubs().push_back(hub);
  }
  hub->m_Members.push_back(m);
  m->m_Hub = hub;
  // The link copies the line's upper binding at its next cycle.
  ComMessage_FuncOut_Bind(&line->m_Upper, hub, HubNext, HubReceived);
}

// The line itself is not touched: its block may already be gone (an application's blocks
// are disposed together, the link's task is marked before any pass runs again).
void Detach(LogicsModbusMaster* m) {
  ModbusMasterHub* hub = m->m_Hub;
  if (!hub) return;
  // The hub must not keep a pointer to a block about to be deleted. HubReceived ignores the answer
  // if it still arrives, because nothing is busy.
  if (hub->m_Busy == m) hub->m_Busy = nullptr;
  auto& members = hub->m_Members;
  members.erase(std::remove(members.begin(), members.end(), m), members.end());
  m->m_Hub = nullptr;
  if (!members.empty()) return;
  auto& hubs = Hubs();
  hubs.erase(std::remove(hubs.begin(), hubs.end(), hub), hubs.end());
  delete hub;
}

const char* const kWriteNames[ModbusMaster_MaxValues] = {"Write1", "Write2", "Write3", "Write4",
                                                         "Write5", "Write6", "Write7", "Write8"};
const char* const kValueNames[ModbusMaster_MaxValues] = {"Value1", "Value2", "Value3", "Value4",
                                                         "Value5", "Value6", "Value7", "Value8"};

// Integer constants in a range; a value outside it makes the block inert (logged once).
int32_t Ranged(LogicsBlock* block, const char* name, int32_t fallback, int32_t lo, int32_t hi, uint8_t* inert) {
  double d = LogicsBlocks_ConstDEC(block, name, fallback);
  int32_t v = Logics_DoubleToInt32(d);
  if (std::isnan(d) || v < lo || v > hi || static_cast<double>(v) != d) {
    wrintf("ModbusMaster: \"%s\" must be a whole number from %i to %i\r\n", name, lo, hi);
    *inert = 1;
    return fallback;
  }
  return v;
}

}  // namespace

int ModbusMaster_Quantity(const LogicsModbusMaster* m) {
  return (!IsBits(m) && Is32(m)) ? 2 * m->m_Count : m->m_Count;
}

int ModbusMaster_DecodeRead(LogicsModbusMaster* m, const uint8_t* body, uint32_t length) {
  const int expected = ExpectedBytes(m);
  // The length is checked in full before the first value is stored, so a bad answer changes none
  // of them. Two u16 values need a count byte of 4 and a body of 5 bytes.
  if (length < 1 || body[0] != expected || length != static_cast<uint32_t>(expected) + 1) return -1;
  const uint8_t* d = body + 1;
  for (int i = 0; i < m->m_Count; ++i) {
    if (IsBits(m)) {
      // The lowest address sits in the lowest bit of the first byte.
      m->m_Value[i] = (d[i / 8] >> (i % 8)) & 1;
      continue;
    }
    uint32_t raw;
    if (Is32(m)) {
      // The word order concerns the two registers only; the bytes inside each are always high
      // first. Registers 0x0001 and 0x0002 give 65538 in big order and 131073 in little order.
      const uint16_t first = static_cast<uint16_t>(d[4 * i] << 8 | d[4 * i + 1]);
      const uint16_t second = static_cast<uint16_t>(d[4 * i + 2] << 8 | d[4 * i + 3]);
      raw = m->m_LittleWordOrder ? (static_cast<uint32_t>(second) << 16 | first)
                                 : (static_cast<uint32_t>(first) << 16 | second);
    } else {
      raw = static_cast<uint16_t>(d[2 * i] << 8 | d[2 * i + 1]);
    }
    m->m_Value[i] = ValueOf(m, raw);
  }
  return 0;
}

int ModbusMaster_EncodeWrite(const LogicsModbusMaster* m, const double values[], uint8_t* out, uint8_t* function) {
  if (!CanWrite(m)) return -1;
  Put16(out, m->m_Address);
  if (m->m_Function == ModbusWire::ReadCoils) {
    if (m->m_Count == 1) {
      *function = ModbusWire::WriteSingleCoil;
      Put16(out + 2, values[0] != 0 ? ModbusWire::CoilOn : ModbusWire::CoilOff);
      return 4;
    }
    *function = ModbusWire::WriteMultipleCoils;
    Put16(out + 2, m->m_Count);
    out[4] = static_cast<uint8_t>((m->m_Count + 7) / 8);
    std::memset(out + 5, 0, out[4]);
    for (int i = 0; i < m->m_Count; ++i)
      if (values[i] != 0) out[5 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    return 5 + out[4];
  }
  const int quantity = ModbusMaster_Quantity(m);
  uint8_t* w = out + 2;
  if (quantity == 1) {
    *function = ModbusWire::WriteSingleRegister;
    Put16(w, static_cast<uint16_t>(RawOf(m, values[0])));
    return 4;
  }
  *function = ModbusWire::WriteMultipleRegisters;
  Put16(out + 2, static_cast<uint16_t>(quantity));
  out[4] = static_cast<uint8_t>(ModbusWire::RegisterBytes * quantity);
  w = out + 5;
  for (int i = 0; i < m->m_Count; ++i) {
    uint32_t raw = RawOf(m, values[i]);
    if (!Is32(m)) {
      Put16(w + 2 * i, static_cast<uint16_t>(raw));
      continue;
    }
    const uint16_t hi = static_cast<uint16_t>(raw >> 16), lo = static_cast<uint16_t>(raw & 0xFFFF);
    Put16(w + 4 * i, m->m_LittleWordOrder ? lo : hi);
    Put16(w + 4 * i + 2, m->m_LittleWordOrder ? hi : lo);
  }
  return 5 + out[4];
}

int Logics_ModbusMaster_Initialize(LogicsBlock* block, void** instance) {
  auto* m = LogicsBlocks_NewInstance<LogicsModbusMaster>(block);
  if (!m) return -1;
  m->m_Slave = static_cast<uint8_t>(
      Ranged(block, "Slave", 1, ModbusWire::SlaveAddressMin, ModbusWire::SlaveAddressMax, &m->m_Inert));
  m->m_Function = static_cast<uint8_t>(Ranged(block, "Function", ModbusWire::ReadHoldingRegisters,
                                               ModbusWire::ReadCoils, ModbusWire::ReadInputRegisters, &m->m_Inert));
  m->m_Address = static_cast<uint16_t>(Ranged(block, "Address", 0, 0, 65535, &m->m_Inert));
  m->m_Count = static_cast<uint8_t>(Ranged(block, "Count", 1, 1, ModbusMaster_MaxValues, &m->m_Inert));
  m->m_IntervalMs = static_cast<uint32_t>(Ranged(block, "Interval", 1000, 10, 86400000, &m->m_Inert));
  // The link waits at most 5 s for an answer.
  m->m_TimeoutMs = static_cast<uint32_t>(Ranged(block, "Timeout", 500, 1, 5000, &m->m_Inert));
  const char* format = LogicsBlocks_ConstSTRING(block, "Format", "u16");
  static const char* const kFormats[] = {"u16", "s16", "u32", "s32", "f32"};
  m->m_Format = 0xFF;
  for (uint8_t i = 0; i < std::size(kFormats); ++i)
    if (std::strcmp(format, kFormats[i]) == 0) m->m_Format = i;
  if (m->m_Format == 0xFF) {
    wrintf("ModbusMaster: unknown \"Format\" %s\r\n", format);
    m->m_Format = ModbusMaster_U16;
    m->m_Inert = 1;
  }
  const char* order = LogicsBlocks_ConstSTRING(block, "WordOrder", "big");
  if (std::strcmp(order, "little") == 0) {
    m->m_LittleWordOrder = 1;
  } else if (std::strcmp(order, "big") != 0) {
    wrintf("ModbusMaster: unknown \"WordOrder\" %s\r\n", order);
    m->m_Inert = 1;
  }
  m->m_Scale = LogicsBlocks_ConstDEC(block, "Scale", 1);
  m->m_Offset = LogicsBlocks_ConstDEC(block, "Offset", 0);
  if (!std::isfinite(m->m_Scale) || !std::isfinite(m->m_Offset)) {
    wrintf("ModbusMaster: \"Scale\" and \"Offset\" must be finite\r\n");
    m->m_Inert = 1;
  }
  // A read of Count 32-bit values must fit one answer.
  static_assert(2 * ModbusMaster_MaxValues <= ModbusWire::ReadRegistersMax);
  m->m_Age = -1;
  *instance = m;
  return 0;
}

int Logics_ModbusMaster_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  auto* m = static_cast<LogicsModbusMaster*>(instance);
  if (Logics_IsPort(kind, name, LOGICS_KIND_NETWORK_LINE, "Network")) {
    *slot = &m->m_NetworkIn;
    return 1;
  }
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "WriteEnable")) {
    *slot = &m->m_WriteEnable;
    return 1;
  }
  for (int i = 0; i < ModbusMaster_MaxValues; ++i) {
    if (Logics_IsPort(kind, name, LOGICS_KIND_DEC, kWriteNames[i])) {
      *slot = &m->m_Write[i];
      return 1;
    }
  }
  return 0;
}

int Logics_ModbusMaster_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  auto* m = static_cast<LogicsModbusMaster*>(instance);
  struct Named {
    const char* kind;
    const char* name;
    void* value;
  };
  const Named fixed[] = {
      {LOGICS_KIND_BOOL, "Valid", &m->m_Valid},
      {LOGICS_KIND_BOOL, "Error", &m->m_ErrorOut},
      {LOGICS_KIND_DEC, "ExceptionCode", &m->m_ExceptionCode},
      {LOGICS_KIND_DEC, "Age", &m->m_Age},
  };
  for (const Named& n : fixed) {
    if (Logics_IsPort(kind, name, n.kind, n.name)) {
      *value = n.value;
      return 1;
    }
  }
  for (int i = 0; i < ModbusMaster_MaxValues; ++i) {
    if (Logics_IsPort(kind, name, LOGICS_KIND_DEC, kValueNames[i])) {
      *value = &m->m_Value[i];
      return 1;
    }
  }
  return 0;
}

void Logics_ModbusMaster_Work(void* instance, int32_t, double now) {
  auto* m = static_cast<LogicsModbusMaster*>(instance);
  // An inert block never joins a hub, so it takes no turn on the line.
  if (m->m_Inert) return;
  if (!m->m_Hub) {
    if (LogicsNetworkLine* line = LogicsSlot_NETWORK_LINE(m->m_NetworkIn)) Attach(m, line);
  }
  if (CanWrite(m) && LogicsSlot_BOOL(m->m_WriteEnable)) {
    double values[ModbusMaster_MaxValues] = {};
    // On false an earlier mark stays as it is; HubNext tests the values again before sending.
    if (WriteValues(m, values)) {
      bool changed = !m->m_HaveWritten;
      // Only connected inputs are compared, so a polled change in an unconnected value does not
      // trigger a write. Before the first successful write everything counts as changed.
      for (int i = 0; i < m->m_Count && !changed; ++i) changed = m->m_Write[i] && values[i] != m->m_Written[i];
      m->m_WriteWanted = changed ? 1 : 0;
    }
  } else {
    // Withdraws a write that has not been sent. m_Written is kept, so enabling again with the same
    // values writes nothing.
    m->m_WriteWanted = 0;
  }
  const double nowMs = now * 1000.0;
  // The time passed to Work must run on the same clock as the link's nowMs. The lower bound of 0
  // covers an answer stamped slightly later than this cycle's time.
  m->m_Age = m->m_HaveGood ? std::max(0.0, (nowMs - static_cast<double>(m->m_LastGoodMs)) / 1000.0) : -1;
}

void Logics_ModbusMaster_Dispose(void* instance) {
  auto* m = static_cast<LogicsModbusMaster*>(instance);
  Detach(m);
  delete m;
}
