#include "hardware/sim/iomodule.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "hardware/bootloader_wire.hpp"

using namespace HardwareWire;

namespace {

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

void Emit(IOModule* m, const std::string& json) {
  if (m->m_Event != nullptr) m->m_Event(m->m_EventContext, json);
}

std::string Quote(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    if (static_cast<unsigned char>(*p) < 0x20) continue;
    out += *p;
  }
  return out + "\"";
}

// ---- The byte stream, with optional line noise --------------------------------------------

uint32_t NextRandom(IOModule* m) {
  m->m_NoiseSeed = m->m_NoiseSeed * 1103515245u + 12345u;
  return m->m_NoiseSeed >> 8;
}

// The terminal is always there: after a silence the line is simply taken up again.
int PortConnect(void*) { return 0; }

int PortRead(void* context, uint8_t* buffer, int capacity) {
  auto* m = static_cast<IOModule*>(context);
  ssize_t n = read(m->m_Fd, buffer, static_cast<size_t>(capacity));
  if (n <= 0) return 0;
  if (m->m_Silent) return 0;  // a silent module hears nothing either
  return static_cast<int>(n);
}

int PortWrite(void* context, const uint8_t* data, int length) {
  auto* m = static_cast<IOModule*>(context);
  if (m->m_Silent) return length;
  uint8_t bytes[dIdeWire::FrameMaxSize + 16];
  if (length > static_cast<int>(sizeof bytes)) length = sizeof bytes;
  std::memcpy(bytes, data, static_cast<size_t>(length));
  if (m->m_NoiseRate > 0) {
    for (int i = 0; i < length; ++i)
      if ((NextRandom(m) % 1000000) < static_cast<uint32_t>(m->m_NoiseRate * 1000000)) {
        bytes[i] ^= static_cast<uint8_t>(1u << (NextRandom(m) % 8));
        ++m->m_BitsFlipped;
      }
  }
  ssize_t n = write(m->m_Fd, bytes, static_cast<size_t>(length));
  return n < 0 ? 0 : static_cast<int>(n);
}

// ---- Reports and requests -----------------------------------------------------------------

void Report(IOModule* m, IOModule_Channel* c) {
  ComMessage* msg = nullptr;
  if (dIdeSession_CreateMessage(m->m_Session, nullptr, ComMessage_Type_UnAck, "", -1, &msg) != 0) {
    if (msg != nullptr) dIdeSession_DestroyMessage(m->m_Device, msg);
    return;
  }
  if (c->m_Record.m_Type == Type_RTC) ComValue_SetUInt64(&c->m_Value, IOModule_Clock(m, m->m_WallNow));
  Buffer_AddUInt16(&msg->body, c->m_Record.m_Id);
  Buffer_AddComValue(&msg->body, &c->m_Value);
  if (dIdeSession_SendMessage(m->m_Session, msg, 1000, 0, nullptr, nullptr) != 0) {
    dIdeSession_DestroyMessage(m->m_Device, msg);
    return;
  }
  c->m_NextReport = m->m_Now + ValueRepeatMs;
  ++m->m_ValuesOut;
}

void AnswerSync(IOModule* m, ComMessage* request, int8_t code, const HardwareDeviceRecord* device, const Peripheral* p) {
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(m->m_Session, -1, request, &r) != 0 || r == nullptr) return;
  Buffer_AddInt8(&r->body, code);
  if (device != nullptr) HardwareDeviceRecord_Write(device, &r->body);
  if (p != nullptr) Peripheral_WriteRecord(p, &r->body);
  if (dIdeSession_SendMessage(m->m_Session, r, 1000, 0, nullptr, nullptr) != 0) dIdeSession_DestroyMessage(m->m_Device, r);
  ++m->m_SyncAnswers;
}

void DeviceRequest(IOModule* m, ComMessage* msg) {
  HardwareDeviceRecord r{};
  if (HardwareDeviceRecord_Read(&msg->body, &r) != 0) {
    AnswerSync(m, msg, Sync_Unreadable, nullptr, nullptr);
    return;
  }
  int8_t code;
  const char* outcome;
  if (r.m_Peripherals != m->m_Settings.m_Peripherals) {
    code = Sync_CountDiffers;  // the module has what it has
    outcome = "count differs";
  } else if (m->m_Settings.m_SaveTime < r.m_SaveTime) {
    const uint16_t count = m->m_Settings.m_Peripherals;
    m->m_Settings = r;
    m->m_Settings.m_Peripherals = count;
    m->m_SettingsDirty = 0;
    code = Sync_OK;
    outcome = "taken";
  } else if (m->m_Settings.m_SaveTime == r.m_SaveTime) {
    m->m_SettingsDirty = 0;
    code = Sync_NoChange;
    outcome = "same";
  } else {
    code = Sync_ReceiverNewer;
    outcome = "module newer";
  }
  AnswerSync(m, msg, code, code >= Sync_ReceiverNewer ? &m->m_Settings : nullptr, nullptr);
  std::ostringstream o;
  o << "{\"event\":\"device\",\"from\":\"controller\",\"code\":" << static_cast<int>(code) << ",\"outcome\":\"" << outcome
    << "\",\"save_time\":" << m->m_Settings.m_SaveTime << ",\"peripherals\":" << m->m_Settings.m_Peripherals << "}";
  Emit(m, o.str());
}

void PeripheralRequest(IOModule* m, ComMessage* msg) {
  uint16_t id = 0;
  if (Buffer_ReadUInt16(&msg->body, &id) != 0) return;
  IOModule_Channel* c = IOModule_Find(m, id);
  if (c == nullptr) return;
  Peripheral_Header h{};
  if (Peripheral_ReadRecord(&msg->body, &h) != 0) return;
  int8_t code;
  if (c->m_Record.m_SaveTime < h.m_SaveTime) {
    code = Peripheral_TakeRecord(&c->m_Record, &h, &msg->body) == 0 ? Sync_OK : Sync_SaveFailed;
    c->m_Dirty = 0;
  } else if (c->m_Record.m_SaveTime == h.m_SaveTime) {
    code = Sync_NoChange;
    c->m_Dirty = 0;
  } else {
    code = Sync_ReceiverNewer;
  }
  AnswerSync(m, msg, code, nullptr, code == Sync_ReceiverNewer ? &c->m_Record : nullptr);
  std::ostringstream o;
  o << "{\"event\":\"peripheral\",\"from\":\"controller\",\"id\":" << id << ",\"code\":" << static_cast<int>(code)
    << ",\"save_time\":" << c->m_Record.m_SaveTime << ",\"name\":" << Quote(c->m_Record.m_Name) << "}";
  Emit(m, o.str());
}

void ValueFromController(IOModule* m, ComMessage* msg) {
  uint16_t id = 0;
  ComValue v{};
  if (Buffer_ReadUInt16(&msg->body, &id) != 0 || Buffer_ReadComValue(&msg->body, &v) != 0) return;
  IOModule_Channel* c = IOModule_Find(m, id);
  if (c == nullptr || v.m_Type == ComValue_Type_NONE || c->m_Record.m_Direction != DirectionOutput) return;
  ++m->m_ValuesIn;
  if (c->m_Record.m_Type == Type_RTC) {
    // The controller repeats its value every 10 s: only a new value sets the clock.
    if (v.m_Type != ComValue_Type_UI64 || v.m_Value.ui64 == c->m_LastRtcWrite) return;
    c->m_LastRtcWrite = v.m_Value.ui64;
    m->m_ClockOffsetMs = static_cast<int64_t>(v.m_Value.ui64) - static_cast<int64_t>(m->m_WallNow);
    Emit(m, "{\"event\":\"rtc_set\",\"ms\":" + std::to_string(v.m_Value.ui64) + "}");
    Report(m, c);
    return;
  }
  const bool changed = ComValue_Compare(&v, &c->m_Value) != 0 || v.m_Type != c->m_Value.m_Type;
  c->m_Value = v;
  if (changed)
    Emit(m, "{\"event\":\"value\",\"from\":\"controller\",\"id\":" + std::to_string(id) +
                ",\"value\":" + IOModule_ValueJson(&v) + "}");
  Report(m, c);  // feedback: what the output now is
}

int Received(void* context, ComMessage* msg, uint64_t) {
  auto* m = static_cast<IOModule*>(context);
  if (IOModuleBoot_InLoader(m)) return 1;  // the boot loader knows none of this
  if (msg->method.m_Type != ComValue_Type_STRING || msg->method.m_Value.string[0] == 0) {
    ValueFromController(m, msg);
  } else if (MethodIs(msg, MethodDevice)) {
    DeviceRequest(m, msg);
  } else if (MethodIs(msg, MethodPeripheral)) {
    PeripheralRequest(m, msg);
  }
  return 1;
}

int BootReceived(void* context, ComMessage* msg, uint64_t now) {
  return IOModuleBoot_Received(static_cast<IOModule*>(context), msg, now);
}

// The answer to the module's own request: the controller's code (and record).
int ModuleRequestCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* m = static_cast<IOModule*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr && related->body.m_BytesLeft > 0) {
    int8_t code = 0;
    Buffer_ReadInt8(&related->body, &code);
    Emit(m, "{\"event\":\"answer\",\"code\":" + std::to_string(code) + "}");
    m->m_RequestOutstanding = 0;
    return 1;
  }
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_REMOVED) m->m_RequestOutstanding = 0;
  return 1;
}

int SendRequest(IOModule* m, const char* method, const Peripheral* p) {
  ComMessage* msg = nullptr;
  if (dIdeSession_CreateMessage(m->m_Session, nullptr, ComMessage_Type_Request, method, -1, &msg) != 0) {
    if (msg != nullptr) dIdeSession_DestroyMessage(m->m_Device, msg);
    return -1;
  }
  if (p == nullptr) {
    HardwareDeviceRecord_Write(&m->m_Settings, &msg->body);
  } else {
    Buffer_AddUInt16(&msg->body, p->m_Id);
    Peripheral_WriteRecord(p, &msg->body);
  }
  if (dIdeSession_SendMessage(m->m_Session, msg, 2000, 1, ModuleRequestCallback, m) != 0) {
    dIdeSession_DestroyMessage(m->m_Device, msg);
    return -1;
  }
  m->m_RequestOutstanding = 1;
  ++m->m_SyncRequests;
  return 0;
}

// The module announces its device record at start (and after a change) until the
// controller has seen it, then every changed peripheral, one request at a time.
void ModuleRequests(IOModule* m) {
  if (m->m_RequestOutstanding) return;
  if (m->m_SettingsDirty) {
    if (m->m_Now < m->m_NextDeviceRequest) return;
    m->m_NextDeviceRequest = m->m_Now + 3000;
    SendRequest(m, MethodDevice, nullptr);
    return;
  }
  for (IOModule_Channel& c : m->m_Channels) {
    if (!c.m_Dirty) continue;
    if (SendRequest(m, MethodPeripheral, &c.m_Record) == 0) c.m_Dirty = 0;
    return;
  }
}

struct KindRow {
  const char* m_Kind;
  uint8_t m_Type;
  uint8_t m_Direction;
};
constexpr KindRow kKinds[] = {
    {"DI", Type_DigitalInput, DirectionInput},   {"DO", Type_DigitalOutput, DirectionOutput},
    {"AI", Type_AnalogInput, DirectionInput},    {"AO", Type_AnalogOutput, DirectionOutput},
    {"RTC", Type_RTC, DirectionOutput},
    // The built-in lights, set by the controller as one 16-byte value each.
    {"LOGO", Type_RGB, DirectionOutput},        {"KNOB", Type_RGB, DirectionOutput},
};

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

bool IOModule_ParseKinds(const std::string& desc, uint64_t saveTime, std::vector<IOModule_Channel>* channels) {
  channels->clear();
  std::stringstream in(desc);
  std::string item;
  uint8_t perType[TypeCount] = {};
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    std::string kind = item;
    long count = 1;
    size_t colon = item.find(':');
    if (colon != std::string::npos) {
      kind = item.substr(0, colon);
      char* end = nullptr;
      count = std::strtol(item.c_str() + colon + 1, &end, 10);
      if (end == nullptr || *end != 0 || count < 1 || count > MaxPeripherals) return false;
    }
    const KindRow* row = nullptr;
    for (const KindRow& r : kKinds)
      if (kind == r.m_Kind) row = &r;
    if (row == nullptr) return false;
    for (long i = 0; i < count; ++i) {
      if (channels->size() >= MaxPeripherals) return false;
      IOModule_Channel c{};
      Peripheral_Initialize(&c.m_Record, nullptr, static_cast<uint16_t>(channels->size()));
      Peripheral_SetupType(&c.m_Record, row->m_Type, nullptr);
      c.m_Record.m_Type = row->m_Type;
      c.m_Record.m_Channel = ++perType[row->m_Type];
      c.m_Record.m_Direction = row->m_Direction;
      c.m_Record.m_SaveTime = saveTime;
      if (row->m_Type == Type_RTC)
        std::snprintf(c.m_Record.m_Name, sizeof c.m_Record.m_Name, "%s", NameRTC);
      else if (row->m_Type == Type_RGB)
        std::snprintf(c.m_Record.m_Name, sizeof c.m_Record.m_Name, "%s",
                      std::strcmp(row->m_Kind, "LOGO") == 0 ? NameLogo : NameKnob);
      else
        std::snprintf(c.m_Record.m_Name, sizeof c.m_Record.m_Name, "%s%u", row->m_Kind,
                      static_cast<unsigned>(c.m_Record.m_Channel));
      IOModule_DefaultValue(c.m_Record, &c.m_Value);
      channels->push_back(c);
    }
  }
  return !channels->empty();
}

int IOModule_Initialize(IOModule* m, int fd, std::vector<IOModule_Channel> channels, const HardwareDeviceRecord& settings,
                        uint64_t now) {
  m->m_Fd = fd;
  m->m_Channels = std::move(channels);
  for (IOModule_Channel& c : m->m_Channels) {
    // Records were copied: the type data points back at the copy.
    if (c.m_Record.m_TypeData != nullptr) c.m_Record.m_TypeData->m_Peripheral = &c.m_Record;
  }
  m->m_Settings = settings;
  m->m_Settings.m_Peripherals = static_cast<uint16_t>(m->m_Channels.size());
  m->m_Now = now;
  dIdeLink_Internal_Initialize(&m->m_Link, m, PortConnect, PortRead, PortWrite, nullptr, now);
  dIdeNetwork_Initialize(&m->m_Network);
  m->m_Network.m_RequestState = 0;  // the controller is the master of the line: the module asks nothing
  dIdeNetwork_BindLink(&m->m_Network, &m->m_Link);
  dIdeTransport_Initialize(&m->m_Transport);
  dIdeTransport_BindNetwork(&m->m_Transport, &m->m_Network);
  dIdeTransport_SetNow(&m->m_Transport, now);
  ComValue network{};
  ComValue_SetString(&network, LineNetwork, 0);
  if (dIdeTransport_CreateDevice(&m->m_Transport, &network, nullptr, &m->m_Device) != 0) return -1;
  if (dIdeDevice_CreateSession(m->m_Device, nullptr, nullptr, nullptr, nullptr, &m->m_Session) != 0) return -1;
  m->m_Session->m_FuncOut.m_Context = m;
  m->m_Session->m_FuncOut.received = Received;
  ComValue function{}, channel{};
  ComValue_SetString(&function, BootWire::Function, 0);
  ComValue_SetString(&channel, BootWire::Channel, 0);
  if (dIdeDevice_CreateSession(m->m_Device, nullptr, &function, &channel, nullptr, &m->m_BootSession) != 0) return -1;
  m->m_BootSession->m_FuncOut.m_Context = m;
  m->m_BootSession->m_FuncOut.received = BootReceived;
  m->m_Boot.m_NextHeartbeat = now;
  return 0;
}

void IOModule_Dispose(IOModule* m) {
  if (m->m_Session != nullptr) dIdeSession_Dispose(m->m_Session);
  if (m->m_BootSession != nullptr) dIdeSession_Dispose(m->m_BootSession);
  m->m_Session = m->m_BootSession = nullptr;
  dIdeTransport_Dispose(&m->m_Transport);
  dIdeNetwork_Dispose(&m->m_Network);
  for (IOModule_Channel& c : m->m_Channels) Peripheral_Dispose(&c.m_Record);
  m->m_Channels.clear();
  m->m_Device = nullptr;
}

void IOModule_Work(IOModule* m, uint64_t now, uint64_t wallNow) {
  m->m_Now = now;
  m->m_WallNow = wallNow;
  dIdeLink_Work(&m->m_Link, now);
  dIdeTransport_Work(&m->m_Transport, now);
  IOModuleBoot_Work(m, now);
  if (m->m_Silent || IOModuleBoot_InLoader(m)) return;
  ModuleRequests(m);
  for (IOModule_Channel& c : m->m_Channels)
    if (now >= c.m_NextReport) Report(m, &c);
}

int IOModule_SetValue(IOModule* m, uint16_t id, const ComValue* value) {
  IOModule_Channel* c = IOModule_Find(m, id);
  if (c == nullptr) return -1;
  c->m_Value = *value;
  c->m_NextReport = 0;
  return 0;
}

int IOModule_Configure(IOModule* m, uint16_t id, const char* name, int option, int lead, uint64_t wallNow) {
  IOModule_Channel* c = IOModule_Find(m, id);
  if (c == nullptr) return -1;
  if (name != nullptr) {
    std::memset(c->m_Record.m_Name, 0, sizeof c->m_Record.m_Name);
    std::snprintf(c->m_Record.m_Name, NameMax + 1, "%s", name);
  }
  if (option >= 0) c->m_Record.m_Option = static_cast<uint8_t>(option);
  if (lead >= 0 && c->m_Record.m_TypeData != nullptr) c->m_Record.m_TypeData->m_Lead = static_cast<uint8_t>(lead);
  c->m_Record.m_SaveTime = wallNow;
  c->m_Dirty = 1;
  return 0;
}

uint64_t IOModule_Clock(const IOModule* m, uint64_t wallNow) {
  return static_cast<uint64_t>(static_cast<int64_t>(wallNow) + m->m_ClockOffsetMs);
}

IOModule_Channel* IOModule_Find(IOModule* m, uint16_t id) {
  return id < m->m_Channels.size() ? &m->m_Channels[id] : nullptr;
}

void IOModule_DefaultValue(const Peripheral& record, ComValue* value) {
  ComValue_Clear(value);
  switch (record.m_Type) {
    case Type_DigitalInput:
    case Type_DigitalOutput: ComValue_SetBool(value, 0); break;
    case Type_AnalogInput:
    case Type_AnalogOutput: ComValue_SetDouble(value, 0); break;
    case Type_RTC: ComValue_SetUInt64(value, 0); break;
    case Type_RGB: {
      const uint8_t dark[16] = {};
      ComValue_SetBuffer(value, dark, sizeof dark);
      break;
    }
    default: break;
  }
}

bool IOModule_ParseValue(const Peripheral& record, const std::string& text, ComValue* value) {
  switch (record.m_Type) {
    case Type_DigitalInput:
    case Type_DigitalOutput:
      if (text == "true" || text == "1" || text == "on") ComValue_SetBool(value, 1);
      else if (text == "false" || text == "0" || text == "off") ComValue_SetBool(value, 0);
      else return false;
      return true;
    case Type_AnalogInput:
    case Type_AnalogOutput: {
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (text.empty() || end == nullptr || *end != 0 || !std::isfinite(d)) return false;
      ComValue_SetDouble(value, d);
      return true;
    }
    case Type_RTC: {
      char* end = nullptr;
      unsigned long long ms = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || end == nullptr || *end != 0) return false;
      ComValue_SetUInt64(value, ms);
      return true;
    }
    default: return false;
  }
}

std::string IOModule_ValueJson(const ComValue* v) {
  char text[64];
  switch (v->m_Type) {
    case ComValue_Type_BOOL: return v->m_Value.boolean ? "true" : "false";
    case ComValue_Type_DOUBLE: std::snprintf(text, sizeof text, "%.17g", v->m_Value.d); return text;
    case ComValue_Type_FLOAT: std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v->m_Value.f)); return text;
    case ComValue_Type_UI64: return std::to_string(v->m_Value.ui64);
    case ComValue_Type_NONE: return "null";
    default: return std::string("\"") + ComValue_ToString(v) + "\"";
  }
}
