/*
 * Plays the devices on a VuzuvOve line over a file descriptor, with its own link, network and
 * transport. Each device first sends a bind request on one session; once BindAnswer accepts the
 * reply, DeviceStep sends heartbeats and peripheral reports on the other. DeviceReceived takes the
 * controller's values and marks a peripheral dirty when the two sides disagree, which leads to the
 * next report. VuzuvOveSim_Work must be called repeatedly to move any of this along.
 */
#include "hardware/vuzuvove/sim.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/log.hpp"
#include "hardware/vuzuvove/vuzuvove.hpp"

using namespace VuzuvOveWire;

namespace {

inline constexpr uint64_t BindRetryMs = 1000;
inline constexpr uint64_t HeartbeatMs = 10000;

int PortConnect(void*) { return 0; }

int PortRead(void* context, uint8_t* buffer, int capacity) {
  auto* sim = static_cast<VuzuvOveSim*>(context);
  ssize_t n = read(sim->m_Fd, buffer, static_cast<size_t>(capacity));
  // The read comes before the test, so bytes arriving while unplugged are taken off the descriptor
  // and dropped instead of turning up after the line is back. End of file and errors count as
  // nothing read.
  if (n <= 0 || sim->m_Unplugged) return 0;
  return static_cast<int>(n);
}

int PortWrite(void* context, const uint8_t* data, int length) {
  auto* sim = static_cast<VuzuvOveSim*>(context);
  // Claims the full length, so the link takes the bytes as sent and they are lost, as on a pulled
  // cable.
  if (sim->m_Unplugged) return length;
  ssize_t n = write(sim->m_Fd, data, static_cast<size_t>(length));
  return n < 0 ? 0 : static_cast<int>(n);
}

bool MethodIs(const ComMessage* m, const char* name) {
  // The type is tested first because m_Value.string may be read only when the value holds a
  // string.
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

bool Same(const ComValue* a, const ComValue* b) { return a->m_Type == b->m_Type && ComValue_Compare(a, b) == 0; }

void Emit(VuzuvOveSim* sim, const std::string& json) {
  if (sim->m_Event != nullptr) sim->m_Event(sim->m_EventContext, json);
}

std::string ValueText(const ComValue* v) {
  char out[300];
  return ComValue_Format(v, out, sizeof out) < 0 ? std::string("?") : std::string(out);
}

int BindAnswer(void* context, int event, ComMessage* /*message*/, ComMessage* related, uint64_t now) {
  auto* d = static_cast<VuzuvOveSim_Device*>(context);
  // The next bind goes out BindRetryMs later: a timeout at 5000 allows a new one from 6000.
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
    d->m_BindOutstanding = 0;
    d->m_NextBind = now + BindRetryMs;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || related == nullptr) return 0;
  uint8_t version = 0;
  int8_t known = -1;
  ComValue controller{};
  d->m_BindOutstanding = 0;
  // The body is version, known flag and the controller's identifier. The identifier is not kept;
  // reading it only proves that the body is complete. A bad body is treated like a timeout.
  if (Buffer_ReadUInt8(&related->body, &version) != 0 || Buffer_ReadInt8(&related->body, &known) != 0 ||
      Buffer_ReadComValue(&related->body, &controller) != 0 || version != BodyVersion) {
    d->m_NextBind = now + BindRetryMs;
    return 0;
  }
  d->m_Bound = 1;
  d->m_Known = known;
  ++d->m_Sim->m_Binds;
  Emit(d->m_Sim, "{\"event\":\"bound\",\"device\":\"" + ValueText(&d->m_Id) + "\",\"known\":" + std::to_string(known) + "}");
  return 0;
}

void SendBind(VuzuvOveSim_Device* d, uint64_t now) {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(d->m_BindSession, nullptr, ComMessage_Type_Request, MethodBind, -1, &m) != 0) return;
  Buffer_AddUInt8(&m->body, BodyVersion);
  Buffer_AddComValue(&m->body, &d->m_Function);
  Buffer_AddComValue(&m->body, &d->m_Channel);
  if (dIdeSession_SendMessage(d->m_BindSession, m, AnswerTimeoutMs, AnswerRetries, BindAnswer, d) == 0)
    d->m_BindOutstanding = 1;
  // Set whether or not the send worked, so a refused send also waits a second. A failed create
  // returns earlier and is tried again on the next step.
  d->m_NextBind = now + BindRetryMs;
}

void SendHeartbeat(VuzuvOveSim_Device* d) {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(d->m_Session, nullptr, ComMessage_Type_Request, MethodHeartbeat, -1, &m) != 0) return;
  Buffer_AddUInt8(&m->body, BodyVersion);
  dIdeSession_SendMessage(d->m_Session, m, AnswerTimeoutMs, AnswerRetries, nullptr, nullptr);
}

bool SendPeripheral(VuzuvOveSim_Device* d, VuzuvOveSim_Peripheral* p) {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(d->m_Session, nullptr, ComMessage_Type_UnAck, MethodPeripheral, -1, &m) != 0) return false;
  VuzuvOve_WritePeripheralBody(&m->body, p->m_Uuid, &p->m_Local, &p->m_Remote);
  // Sent unacknowledged and without retries. A lost report is made good by the periodic refresh or
  // by the controller's next message showing an old value.
  return dIdeSession_SendMessage(d->m_Session, m, AnswerTimeoutMs, 0, nullptr, nullptr) == 0;
}

int DeviceReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* d = static_cast<VuzuvOveSim_Device*>(context);
  if (!MethodIs(m, MethodPeripheral)) return 0;
  uint8_t uuid[16];
  ComValue local{}, remote{};
  // Malformed bodies and unknown UUIDs still return 1, since the method was ours; only a foreign
  // method returns 0.
  if (VuzuvOve_ReadPeripheralBody(&m->body, uuid, &local, &remote) != 0) return 1;
  for (size_t i = 0; i < d->m_Peripherals.size(); ++i) {
    VuzuvOveSim_Peripheral& p = d->m_Peripherals[i];
    if (std::memcmp(p.m_Uuid, uuid, 16) != 0) continue;
    ++d->m_Sim->m_ValuesIn;
    // The names cross over: what is local to the controller is remote to the device.
    p.m_Remote = local;
    // The controller drives odd peripherals: its value becomes the device's own.
    if ((uuid[9] % 2) == 1 && local.m_Type == ComValue_Type_BOOL && !Same(&p.m_Local, &local)) {
      p.m_Local = local;
      // Reporting the adopted value back lets the controller see that both sides now agree.
      p.m_Dirty = 1;
      Emit(d->m_Sim, "{\"event\":\"value\",\"device\":\"" + ValueText(&d->m_Id) + "\",\"peripheral\":" +
                         std::to_string(i) + ",\"value\":" + (local.m_Value.boolean ? "true" : "false") + "}");
    } else if (!Same(&remote, &p.m_Local)) {
      // The controller still holds an old copy. If the device has true and the message says false
      // for it, the value is sent again.
      p.m_Dirty = 1;
    }
    return 1;
  }
  return 1;
}

void DeviceStep(VuzuvOveSim_Device* d, uint64_t now) {
  // A device off the line holds its reports until it is back.
  if (d->m_Sim->m_Unplugged) return;
  if (!d->m_Bound) {
    if (!d->m_BindOutstanding && now >= d->m_NextBind) SendBind(d, now);
    return;
  }
  if (now >= d->m_NextHeartbeat) {
    SendHeartbeat(d);
    d->m_NextHeartbeat = now + HeartbeatMs;
  }
  for (VuzuvOveSim_Peripheral& p : d->m_Peripherals) {
    // A dirty value waits for the send gap: last sent at 1000 with a gap of 100, it goes out from
    // 1100 on. A clean one is repeated once the refresh period has passed.
    const bool due = now - p.m_LastSend >= VuzuvOvePeripheral_RefreshMs;
    if ((p.m_Dirty && now - p.m_LastSend >= d->m_Sim->m_SendGapMs) || due) {
      // A failed send ends the pass with the peripheral still dirty, so the next step tries again.
      if (!SendPeripheral(d, &p)) return;
      p.m_Dirty = 0;
      p.m_LastSend = now;
      ++d->m_Sim->m_ValuesOut;
    }
  }
}

}  // namespace

void VuzuvOveSim_DeviceId(uint32_t seed, uint32_t n, ComValue* id) {
  uint8_t b[16] = {0x76, 0x7a, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0};
  // The seed fills bytes 2 to 5 and n bytes 12 to 15, in host byte order, so the same pair gives
  // the same id on each run.
  std::memcpy(b + 2, &seed, 4);
  std::memcpy(b + 12, &n, 4);
  ComValue_SetUUID(id, b);
}

void VuzuvOveSim_PeripheralUuid(uint32_t seed, uint32_t device, uint32_t n, uint8_t out[16]) {
  // Byte 9 is the index whose parity decides who drives the peripheral. It keeps only the low 8
  // bits of n, so 256 would give the same UUID as 0 for the same seed and device.
  const uint8_t b[16] = {0x70, 0x65, 0x72, 0x69, 0, 0, 0, 0, 0, static_cast<uint8_t>(n), 0, 0, 0, 0, 0, 0};
  std::memcpy(out, b, 16);
  std::memcpy(out + 4, &seed, 4);
  std::memcpy(out + 12, &device, 4);
}

int VuzuvOveSim_Initialize(VuzuvOveSim* sim, int fd, uint64_t now) {
  sim->m_Fd = fd;
  sim->m_Now = now;
  dIdeLink_Internal_Initialize(&sim->m_Link, sim, PortConnect, PortRead, PortWrite, nullptr, now);
  dIdeNetwork_Initialize(&sim->m_Network);
  sim->m_Network.m_RequestState = 0;  // the controller is the master of the line
  dIdeNetwork_BindLink(&sim->m_Network, &sim->m_Link);
  dIdeTransport_Initialize(&sim->m_Transport);
  dIdeTransport_BindNetwork(&sim->m_Transport, &sim->m_Network);
  dIdeTransport_SetNow(&sim->m_Transport, now);
  return 0;
}

VuzuvOveSim_Device* VuzuvOveSim_AddDevice(VuzuvOveSim* sim, const ComValue* id, const char* function,
                                          const char* channel, uint32_t seed, uint32_t index, uint32_t peripherals) {
  auto* d = new VuzuvOveSim_Device{};
  d->m_Sim = sim;
  d->m_Id = *id;
  d->m_Known = -1;
  ComValue_SetString(&d->m_Function, function, 1);
  ComValue_SetString(&d->m_Channel, channel, 1);
  ComValue line{};
  ComValue_SetString(&line, LineNetwork, 0);
  // The bind session has neither function nor channel, so a device can use it before the
  // controller knows it.
  if (dIdeTransport_CreateDevice(&sim->m_Transport, &line, id, &d->m_Device) != 0 ||
      dIdeDevice_CreateSession(d->m_Device, NetworkSessionId, nullptr, nullptr, nullptr, &d->m_BindSession) != 0 ||
      dIdeDevice_CreateSession(d->m_Device, DeviceSessionId, &d->m_Function, &d->m_Channel, nullptr, &d->m_Session) != 0) {
    delete d;
    return nullptr;
  }
  ComMessage_FuncOut_Bind(&d->m_Session->m_FuncOut, d, nullptr, DeviceReceived);
  for (uint32_t i = 0; i < peripherals; ++i) {
    VuzuvOveSim_Peripheral p{};
    VuzuvOveSim_PeripheralUuid(seed, index, i, p.m_Uuid);
    ComValue_SetBool(&p.m_Local, 0);
    p.m_Dirty = 1;
    // Counting from now makes the first report wait for the send gap, though it is dirty from the
    // start.
    p.m_LastSend = sim->m_Now;
    d->m_Peripherals.push_back(p);
  }
  sim->m_Devices.push_back(d);
  return d;
}

void VuzuvOveSim_Dispose(VuzuvOveSim* sim) {
  for (VuzuvOveSim_Device* d : sim->m_Devices) {
    // The callbacks go first, because an open bind request still holds `d` as its context and `d`
    // is deleted below.
    dIdeTransport_RemoveCallbacks(&sim->m_Transport, d);
    dIdeSession_Dispose(d->m_Session);
    dIdeSession_Dispose(d->m_BindSession);
    delete d;
  }
  sim->m_Devices.clear();
  dIdeTransport_Dispose(&sim->m_Transport);
  dIdeNetwork_Dispose(&sim->m_Network);
}

void VuzuvOveSim_Work(VuzuvOveSim* sim, uint64_t now) {
  sim->m_Now = now;
  // Link and transport run before the devices, so a bind answer delivered in this call already
  // lets the device report.
  dIdeLink_Work(&sim->m_Link, now);
  dIdeTransport_Work(&sim->m_Transport, now);
  for (VuzuvOveSim_Device* d : sim->m_Devices) DeviceStep(d, now);
}

int VuzuvOveSim_SetValue(VuzuvOveSim_Device* d, uint32_t peripheral, const ComValue* value) {
  if (peripheral >= d->m_Peripherals.size()) return -1;
  VuzuvOveSim_Peripheral& p = d->m_Peripherals[peripheral];
  p.m_Local = *value;
  p.m_Dirty = 1;
  // Zero makes the last report look long past, so the send gap does not hold the new value back.
  p.m_LastSend = 0;
  return 0;
}
