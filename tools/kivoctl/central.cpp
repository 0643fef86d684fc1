#include "central.hpp"

#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comid.hpp"
#include "foundation/hex.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "files.hpp"
#include "keys.hpp"
#include "runtime/eventhooks.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "security/random.hpp"

namespace kivoctl {

namespace {

constexpr uint64_t kAnswerTimeoutMs = 2000;
// A call is repeated a few times within its time-out; the controller answers a repeated
// request from its kept answer, so a commit or a delete still runs once.
constexpr int kCallTransmissions = 5;
// Relayed messages sent in a row before the service's own transport gets a turn.
constexpr int kRelayBurst = 4;
constexpr int kLinkStepsPerWork = 4;

bool IsSharedNetwork(const ComValue* v) {
  if (v->m_Type != ComValue_Type_UUID) return false;
  char text[uuid_TextLength + 1];
  uuid_ToString(v->m_Value.uuid, text);
  return std::strcmp(text, kHeartbeatNetworkId) == 0 || std::strcmp(text, kAuthNetworkId) == 0;
}

// "2.4.156" from the packed major * 65536 + minor * 256 + patch.
std::string VersionText(json_int_t packed) {
  char text[32];
  snprintf(text, sizeof(text), "%lld.%lld.%lld", static_cast<long long>(packed >> 16),
           static_cast<long long>((packed >> 8) & 0xFF), static_cast<long long>(packed & 0xFF));
  return text;
}

std::string BareText(const ComValue* v) {
  if (v->m_Type == ComValue_Type_UUID) {
    char text[uuid_TextLength + 1];
    uuid_ToString(v->m_Value.uuid, text);
    return text;
  }
  return ValueText(v);
}

}  // namespace

CentralLink::CentralLink(ServiceKeys& keys, CentralOwner& owner, int fd, const std::string& address, uint64_t now)
    : m_Keys(keys), m_Owner(owner), m_Address(address) {
  m_ConnectedSince = WallSeconds();
  Build(fd, now);
}

CentralLink::~CentralLink() { Dispose(); }

int CentralLink::Fd() const { return m_Up && m_Tcp && m_Tcp->m_Socket ? m_Tcp->m_Socket->m_Fd : -1; }

dIdeSession* CentralLink::OpenSession(dIdeDevice* device, const ComValue* function, const ComValue* channel,
                                      const ComValue* dst) {
  dIdeSession* s = nullptr;
  if (dIdeDevice_CreateSession(device, nullptr, function, channel, dst, &s) != 0) return nullptr;
  m_Sessions.push_back(s);
  return s;
}

void CentralLink::Build(int fd, uint64_t now) {
  TCPClient_InitializePtr("peer", 0, &m_Tcp);
  TCPClient_Attach(m_Tcp, fd);
  dIdeTransport_Initialize(&m_Transport);
  dIdeTransport_SetNow(&m_Transport, now);
  // A new connection must not reuse the ids of the last one: the controller answers a
  // repeated (sender, id, body) from its kept answer.
  uint8_t seed[2] = {0, 0};
  Random_Bytes(seed, sizeof(seed));
  m_Transport.m_MessageId = static_cast<uint16_t>((seed[0] << 8) | seed[1]);
  dIdeNetwork_Initialize(&m_Network);
  m_Network.m_RequestState = 0;  // the service answers the dialogue, it does not ask
  // Link without a connect function: the accepted stream is there until it closes.
  dIdeLink_Internal_Initialize(&m_Link, m_Tcp, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr, now);
  // Our own steps sit between the layers (message log, routing to other controllers).
  ComMessage_FuncOut_Bind(&m_Link.m_FuncOut, this, NetNext, NetReceived);
  ComMessage_FuncIn_Bind(&m_Network.m_FuncIn, &m_Link, dIdeLink_GetMaxSize);
  ComMessage_FuncOut_Bind(&m_Network.m_FuncOut, this, FilterNext, FilterReceived);
  ComMessage_FuncIn_Bind(&m_Transport.m_FuncIn, &m_Network, dIdeNetwork_GetMaxSize);

  ComValue central{}, auth{}, files{};
  UuidValue(kCentralId, &central);
  UuidValue(kAuthServiceId, &auth);
  UuidValue(kFileServiceId, &files);
  dIdeTransport_CreateDevice(&m_Transport, nullptr, &central, &m_Central);
  dIdeTransport_CreateDevice(&m_Transport, nullptr, &auth, &m_Auth);
  dIdeTransport_CreateDevice(&m_Transport, nullptr, &files, &m_Files);
  // The service's devices take messages of any controller node.
  ComValue_Clear(&m_Central->network);
  ComValue_Clear(&m_Auth->network);
  ComValue_Clear(&m_Files->network);
  m_Files->m_PrivateKey = m_Keys.LoadOwnPrivate(kFileServiceId);
  m_Central->m_FuncOut.m_Context = this;
  m_Central->m_FuncOut.received = CentralDeviceReceived;
  m_Auth->m_PrivateKey = m_Keys.LoadOwnPrivate();

  ComValue f{};
  ComValue_SetString(&f, "Central", 0);
  dIdeSession* s = OpenSession(m_Central, &f, nullptr, nullptr);
  if (s != nullptr) {
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.received = CentralReceived;
  }
  ComValue_SetString(&f, "Auth", 0);
  s = OpenSession(m_Auth, &f, nullptr, nullptr);
  if (s != nullptr) {
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.received = AuthReceived;
    // Encrypted sub-sessions answer through the same handler.
    dIdeSession_AddEventHook(s, dIdeSession_Event_NewEncryptSpawn, this, SpawnHook);
  }
  ComValue_SetString(&f, kFileFunction, 0);
  s = OpenSession(m_Files, &f, nullptr, nullptr);
  if (s != nullptr) {
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.received = FilesReceived;
    dIdeSession_AddEventHook(s, dIdeSession_Event_NewEncryptSpawn, this, SpawnHook);
  }
  ComValue_Clear(&f);
  m_Up = true;
}

void CentralLink::Dispose() {
  if (!m_Up) return;
  m_Up = false;
  for (PendingCall& c : m_Calls) {
    dIdeTransport_RemoveCallbacks(&m_Transport, &c);
    if (!c.m_Finished && c.m_Done) c.m_Done(nullptr, "the controller disconnected");
    c.m_Finished = true;
  }
  m_Calls.clear();
  for (dIdeSession* s : m_Sessions) dIdeSession_Dispose(s);
  m_Sessions.clear();
  m_CallSessions.clear();
  dIdeTransport_Dispose(&m_Transport);
  dIdeNetwork_Dispose(&m_Network);
  TCPClient_DisposePtr(m_Tcp);
  m_Tcp = nullptr;
  m_Central = m_Auth = m_Files = nullptr;
  for (ComMessage* m : m_RelayQueue) ComMessage_DisposePtr(m);
  m_RelayQueue.clear();
}

void CentralLink::Close(const char* reason) {
  if (!m_Up) return;
  Event(json_pack("{s:s, s:s}", "event", "disconnected", "reason", reason), true);
  Dispose();
}

bool CentralLink::Step(uint64_t now) {
  if (!m_Up) return false;
  for (int i = 0; i < kLinkStepsPerWork; ++i) dIdeLink_Work(&m_Link, now);
  dIdeTransport_Work(&m_Transport, now);
  dIdeLink_Work(&m_Link, now);
  if (!m_Link.m_Connected) {
    Close("closed or silent");
    return false;
  }
  return true;
}

// ---- identity ------------------------------------------------------------------------------

bool CentralLink::Owns(const ComValue* dst) const {
  if (dst->m_Type == ComValue_Type_NONE) return false;
  if (Identified() && ComValue_Compare(dst, &m_ControllerNetwork) == 0) return true;
  if (m_ControllerId.m_Type != ComValue_Type_NONE && ComValue_Compare(dst, &m_ControllerId) == 0) return true;
  for (const ComValue& d : m_Devices) {
    if (ComValue_Compare(dst, &d) == 0) return true;
  }
  return false;
}

bool CentralLink::Matches(const std::string& who) const {
  if (who.empty()) return false;
  if (!m_Name.empty() && who == m_Name) return true;
  if (Identified() && (who == ValueText(&m_ControllerNetwork) || who == BareText(&m_ControllerNetwork))) return true;
  return m_ControllerId.m_Type != ComValue_Type_NONE &&
         (who == ValueText(&m_ControllerId) || who == BareText(&m_ControllerId));
}

std::string CentralLink::Label() const {
  if (!m_Name.empty()) return m_Name;
  return Identified() ? BareText(&m_ControllerNetwork) : m_Address;
}

json_t* CentralLink::Describe() const {
  json_t* o = json_object();
  json_object_set_new(o, "network", Identified() ? json_string(BareText(&m_ControllerNetwork).c_str()) : json_null());
  json_object_set_new(o, "device",
                      m_ControllerId.m_Type != ComValue_Type_NONE ? json_string(BareText(&m_ControllerId).c_str())
                                                                   : json_null());
  json_object_set_new(o, "name", json_string(m_Name.c_str()));
  json_object_set_new(o, "area", json_string(m_Area.c_str()));
  json_object_set_new(o, "address", json_string(m_Address.c_str()));
  json_object_set_new(o, "version", json_string(m_Version.c_str()));
  json_object_set_new(o, "connected_since", json_integer(m_ConnectedSince));
  json_object_set_new(o, "last_heartbeat", m_LastHeartbeat ? json_integer(m_LastHeartbeat) : json_null());
  json_object_set_new(o, "messages_in", json_integer(static_cast<json_int_t>(m_Counters.m_In)));
  json_object_set_new(o, "messages_out", json_integer(static_cast<json_int_t>(m_Counters.m_Out)));
  json_object_set_new(o, "relayed_to", json_integer(static_cast<json_int_t>(m_Counters.m_Relayed)));
  json_object_set_new(o, "relay_dropped", json_integer(static_cast<json_int_t>(m_Counters.m_RelayDropped)));
  return o;
}

void CentralLink::Learn(const ComMessage* m) {
  // Every device the controller speaks from routes to it (bounded), except the networks
  // all controllers share.
  if (m->src.m_Type != ComValue_Type_NONE && !IsSharedNetwork(&m->src) && m_Devices.size() < kDevicesPerController) {
    bool known = false;
    for (const ComValue& d : m_Devices) known = known || ComValue_Compare(&d, &m->src) == 0;
    if (!known) m_Devices.push_back(m->src);
  }
  if (Identified()) return;
  if (m->src.m_Type != ComValue_Type_UUID || m->network.m_Type != ComValue_Type_UUID) return;
  if (IsSharedNetwork(&m->src)) {
    if (m_ControllerId.m_Type == ComValue_Type_NONE) m_ControllerId = m->network;
    return;
  }
  m_ControllerNetwork = m_Forced.m_Type != ComValue_Type_NONE ? m_Forced : m->src;
  m_ControllerId = m->network;
  char idText[uuid_TextLength + 1];
  uuid_ToString(m_ControllerId.m_Value.uuid, idText);
  ComID device{};
  if (ComID_Parse(idText, &device) == 1) m_Network.m_DeviceId = device;
  m_Network.m_Network = m_ControllerNetwork;
  if (m_PendingIds != 0) {
    m_Network.m_RequestState = static_cast<uint64_t>(m_PendingIds);
    m_PendingIds = 0;
  }
  Event(json_pack("{s:s, s:s, s:s}", "event", "identifiers", "network", ValueText(&m_ControllerNetwork).c_str(),
                  "device", idText),
        true);
}

// ---- layers -----------------------------------------------------------------------------

int CentralLink::NetNext(void* context, ComMessage* message, uint64_t now) {
  return dIdeNetwork_NextMessage(&static_cast<CentralLink*>(context)->m_Network, message, now);
}

// The controller asks for its identifiers at once; they are answered with its own
// configured ones as soon as its first messages have shown them.
int CentralLink::NetReceived(void* context, ComMessage* message, uint64_t now) {
  auto* self = static_cast<CentralLink*>(context);
  dIdeNetwork* net = &self->m_Network;
  int r = dIdeNetwork_MessageReceived(net, message, now);
  if ((net->m_RequestState == 1 || net->m_RequestState == 2) && !self->Identified()) {
    self->m_PendingIds = static_cast<int>(net->m_RequestState);
    net->m_RequestState = 0;
  }
  return r;
}

bool CentralLink::Relay(const ComMessage* message) {
  if (!m_Up || m_RelayQueue.size() >= kRelayQueueLimit) {
    ++m_Counters.m_RelayDropped;
    return false;
  }
  const Buffer* b = &message->body;
  const uint32_t n = b->m_Buffer != nullptr ? b->m_BytesLeft : 0;
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(message->type, n > 0 ? static_cast<int32_t>(n) : 0, &copy) != 0) return false;
  ComMessage_Set(copy, message);
  // Delivered on this controller's node: its transport takes messages of its own network
  // (or of none), and its bus refuses a broadcast that names neither network nor dst.
  if (m_ControllerId.m_Type != ComValue_Type_NONE) copy->network = m_ControllerId;
  if (n > 0) Buffer_AddBuffer(&copy->body, b->m_ReadPtr, n);
  m_RelayQueue.push_back(copy);
  ++m_Counters.m_Relayed;
  return true;
}

bool CentralLink::TakeRelayed(ComMessage* message) {
  if (m_RelayQueue.empty()) return false;
  ComMessage* m = m_RelayQueue.front();
  m_RelayQueue.pop_front();
  ComMessage_Set(message, m);
  Buffer_Clear(&message->body);
  bool ok = m->body.m_Buffer == nullptr || m->body.m_BytesLeft == 0 ||
            Buffer_AddBuffer(&message->body, m->body.m_ReadPtr, m->body.m_BytesLeft) == 0;
  ComMessage_DisposePtr(m);
  return ok;
}

int CentralLink::FilterNext(void* context, ComMessage* message, uint64_t now) {
  auto* self = static_cast<CentralLink*>(context);
  int r = 0;
  // Relayed messages first, but the service's own answers (heartbeats) get every few turns.
  if (!self->m_RelayQueue.empty() && self->m_RelayTurns < kRelayBurst) {
    ++self->m_RelayTurns;
    r = self->TakeRelayed(message) ? 1 : 0;
  } else {
    self->m_RelayTurns = 0;
    r = dIdeTransport_NextMessage(&self->m_Transport, message, now);
    if (r != 1 && self->TakeRelayed(message)) r = 1;
  }
  if (r == 1) {
    ++self->m_Counters.m_Out;
    self->m_Owner.OnMessage(self, "out", message);
  }
  return r;
}

int CentralLink::FilterReceived(void* context, ComMessage* message, uint64_t now) {
  auto* self = static_cast<CentralLink*>(context);
  ++self->m_Counters.m_In;
  self->m_Owner.OnMessage(self, "in", message);
  self->Learn(message);
  if (self->m_Owner.OnRoute(self, message, now)) return 1;
  return dIdeTransport_MessageReceived(&self->m_Transport, message, now);
}

int CentralLink::SpawnHook(LinkedList*, int32_t event, EventHook* hook, void* data) {
  auto* self = static_cast<CentralLink*>(hook->m_Context);
  if (event != dIdeSession_Event_NewEncryptSpawn) return 0;
  auto* spawned = static_cast<dIdeSession*>(data);
  self->Event(json_pack("{s:s, s:s}", "event", "encrypted", "peer", ValueText(&spawned->dst).c_str()), true);
  return 1;  // the spawned session takes the parent's handler
}

void CentralLink::Answer(dIdeDevice* device, ComMessage* request, const std::vector<uint8_t>& body) {
  // The session the request came through (an encrypted one answers encrypted).
  dIdeSession* s = dIdeDevice_FindSession(device, &request->function, &request->channel, nullptr);
  while (s != nullptr && s->dst.m_Type != ComValue_Type_NONE && ComValue_Compare(&s->dst, &request->src) != 0)
    s = dIdeDevice_FindSession(device, &request->function, &request->channel, s);
  if (s == nullptr) return;
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(s, -1, request, &r) != 0 || r == nullptr) return;
  r->content = ComMessage_Content_RAW;
  if (!body.empty()) Buffer_AddBuffer(&r->body, body.data(), static_cast<uint32_t>(body.size()));
  if (dIdeSession_SendMessage(s, r, kAnswerTimeoutMs, 1, nullptr, nullptr) != 0) r->state = ComMessage_State_REMOVE;
}

// ---- the central service's own sessions --------------------------------------------------

int CentralLink::CentralReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* self = static_cast<CentralLink*>(context);
  if (MethodIs(m, "Heartbeat") && m->type == ComMessage_Type_Request) {
    self->OnHeartbeat(m);
    return 1;
  }
  if (MethodIs(m, "Data")) {
    self->OnData(m);
    return 1;
  }
  if (MethodIs(m, "Update")) {
    self->OnUpdate(m);
    return 1;
  }
  return 0;
}

int CentralLink::CentralDeviceReceived(void* context, ComMessage* m, uint64_t now) {
  // What no session of the central device takes: updates from any service session.
  return MethodIs(m, "Update") ? CentralReceived(context, m, now) : 0;
}

void CentralLink::OnUpdate(ComMessage* m) {
  Buffer* b = &m->body;
  json_t* body = nullptr;
  const void* nul = b->m_BytesLeft > 0 ? std::memchr(b->m_ReadPtr, 0, b->m_BytesLeft) : nullptr;
  if (nul != nullptr) {
    json_error_t error;
    body = json_loadb(reinterpret_cast<const char*>(b->m_ReadPtr),
                      static_cast<size_t>(static_cast<const uint8_t*>(nul) - b->m_ReadPtr), JSON_DECODE_ANY, &error);
  }
  Event(json_pack("{s:s, s:s, s:s, s:o}", "event", "update", "function", ValueText(&m->function).c_str(), "src",
                  ValueText(&m->src).c_str(), "body", body ? body : json_string(Hex(b->m_ReadPtr, b->m_BytesLeft).c_str())),
        true);
}

void CentralLink::OnHeartbeat(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, has = 0, md5[16] = {};
  Buffer_ReadUInt8(b, &version);
  const bool withDigest = Buffer_ReadUInt8(b, &has) == 0 && has == 1 && Buffer_Read(b, md5, 16) == 0;
  m_HeartbeatMD5 = withDigest ? Hex(md5, 16) : "";
  const bool wants = withDigest && m_HeartbeatMD5 != m_LastDataMD5;
  Answer(m_Central, m, {1, 0, static_cast<uint8_t>(wants ? 1 : 0)});
  m_LastHeartbeat = WallSeconds();
  Event(json_pack("{s:s, s:s, s:b}", "event", "heartbeat", "md5", m_HeartbeatMD5.c_str(), "wants_data", wants), true);
}

void CentralLink::OnData(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const char* text = reinterpret_cast<const char*>(b->m_ReadPtr);
  const void* nul = std::memchr(text, 0, b->m_BytesLeft);
  if (nul == nullptr) return;
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - text);
  uint8_t md5[16];
  MD5_Hash(text, n, md5);
  m_LastDataMD5 = Hex(md5, 16);
  json_error_t error;
  json_t* doc = json_loadb(text, n, 0, &error);
  if (json_is_object(doc)) {
    if (json_is_string(json_object_get(doc, "name"))) m_Name = json_string_value(json_object_get(doc, "name"));
    if (json_is_string(json_object_get(doc, "area"))) m_Area = json_string_value(json_object_get(doc, "area"));
    if (json_is_integer(json_object_get(doc, "firmware")))
      m_Version = VersionText(json_integer_value(json_object_get(doc, "firmware")));
  }
  Event(json_pack("{s:s, s:s, s:b, s:o}", "event", "data", "md5", m_LastDataMD5.c_str(), "md5_matches_heartbeat",
                  m_LastDataMD5 == m_HeartbeatMD5, "document", doc ? doc : json_null()),
        true);
}

// ---- the file-transfer service ---------------------------------------------------------------

int CentralLink::FilesReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* self = static_cast<CentralLink*>(context);
  // Keys go out only over the encrypted session: a plain "req" is not answered.
  if (!MethodIs(m, "req") || !m->cryptography.AES_Decrypted) return 0;
  FileService* files = self->m_Owner.Files();
  std::string note = "no file service";
  std::vector<uint8_t> answer = {1, kFileRefused};
  if (files) answer = files->Answer(BareText(&self->m_ControllerNetwork), m->body.m_ReadPtr, m->body.m_BytesLeft, &note);
  self->Event(json_pack("{s:s, s:i, s:s}", "event", "file", "code", answer.size() > 1 ? answer[1] : 2, "note",
                        note.c_str()),
              true);
  self->Answer(self->m_Files, m, answer);
  return 1;
}

// ---- the authentication service ------------------------------------------------------------

int CentralLink::AuthReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* self = static_cast<CentralLink*>(context);
  dIdeDevice* device = self->m_Auth;
  if (MethodIs(m, "GetKey") && m->cryptography.AES_Decrypted) {
    self->OnGetKey(device, m);
    return 1;
  }
  if (MethodIs(m, "SetKey") && m->cryptography.AES_Decrypted) {
    self->OnSetKey(device, m);
    return 1;
  }
  if (MethodIs(m, "SetPublicKey")) {
    self->OnSetPublicKey(m);
    return 1;
  }
  if (MethodIs(m, "SendNotification")) {
    self->OnNotification(device, m);
    return 1;
  }
  return 0;
}

void CentralLink::OnGetKey(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, uuid[16] = {}, flag = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || Buffer_Read(b, uuid, 16) != 0) return;
  uint8_t md5Private[16] = {}, md5Public[16] = {}, isSigned = 0, isSelf = 0;
  const bool withDigests = Buffer_ReadUInt8(b, &flag) == 0 && flag == 1 && Buffer_ReadUInt8(b, &isSigned) == 0 &&
                           Buffer_ReadUInt8(b, &isSelf) == 0 && Buffer_Read(b, md5Private, 16) == 0 &&
                           Buffer_Read(b, md5Public, 16) == 0;
  char id[uuid_TextLength + 1];
  uuid_ToString(uuid, id);
  std::vector<uint8_t> priv, pub, answer;
  const bool own = ServiceKeys::IsOwn(id);
  const bool havePublic = ReadWholeFile(m_Keys.KeyPath(id, "public"), pub);
  const bool havePrivate = !own && ReadWholeFile(m_Keys.KeyPath(id, "private"), priv);
  const char* result;
  if (own) {
    // The service's own key: only its public half ever leaves.
    answer = {2, 0, 0, 1};
    answer.insert(answer.end(), pub.begin(), pub.end());
    result = "public";
  } else if (havePrivate && havePublic) {
    uint8_t a[16], c[16];
    KeyFile_Digest(priv.data(), priv.size(), a);
    KeyFile_Digest(pub.data(), pub.size(), c);
    if (withDigests && std::memcmp(a, md5Private, 16) == 0 && std::memcmp(c, md5Public, 16) == 0) {
      answer = {1, 1};
      result = "unchanged";
    } else {
      answer = {1, 0};
      answer.insert(answer.end(), priv.begin(), priv.end());
      answer.insert(answer.end(), pub.begin(), pub.end());
      result = "stored copy";
    }
  } else {
    answer = {1, 2};  // no current key: the controller uploads its own
    result = "none";
  }
  Answer(device, m, answer);
  Event(json_pack("{s:s, s:s, s:s}", "event", "getkey", "key", id, "answer", result), true);
}

void CentralLink::OnSetKey(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const size_t privLength = KeyFile_ImageLength(b->m_ReadPtr, b->m_BytesLeft);
  const size_t pubLength = privLength ? KeyFile_ImageLength(b->m_ReadPtr + privLength, b->m_BytesLeft - privLength) : 0;
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  ComPrivateKey_InitializePtr(nullptr, &priv);
  ComPublicKey_InitializePtr(nullptr, &pub);
  bool ok = privLength && pubLength && priv && pub && ComPrivateKey_FromBytes(priv, b->m_ReadPtr, privLength) == 0 &&
            ComPublicKey_FromBytes(pub, b->m_ReadPtr + privLength, pubLength) == 0 &&
            std::memcmp(priv->m_ID, pub->m_ID, 16) == 0;
  std::string id = ok ? priv->m_IDText : "";
  // Kept byte for byte as the controller sent them: its own files.
  if (ok) {
    ok = KeyFile_WriteSecret(m_Keys.KeyPath(id, "private").c_str(), b->m_ReadPtr, privLength) == 0 &&
         KeyFile_WriteSecret(m_Keys.KeyPath(id, "public").c_str(), b->m_ReadPtr + privLength, pubLength) == 0;
  }
  ComPrivateKey_DisposePtr(&priv);
  ComPublicKey_DisposePtr(&pub);
  if (ok) m_Keys.Replace(id, nullptr);
  Answer(device, m, {1, static_cast<uint8_t>(ok ? 0 : 1)});
  Event(json_pack("{s:s, s:s, s:I, s:I, s:b}", "event", "setkey", "key", id.c_str(), "private_bytes",
                  static_cast<json_int_t>(privLength), "public_bytes", static_cast<json_int_t>(pubLength), "stored", ok),
        true);
}

void CentralLink::OnSetPublicKey(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const size_t n = KeyFile_ImageLength(b->m_ReadPtr, b->m_BytesLeft);
  ComPublicKey* pub = nullptr;
  ComPublicKey_InitializePtr(nullptr, &pub);
  bool ok = n > 0 && pub != nullptr && ComPublicKey_FromBytes(pub, b->m_ReadPtr, n) == 0;
  std::string id = ok ? pub->m_IDText : "";
  if (ok) ok = KeyFile_WriteSecret(m_Keys.KeyPath(id, "public").c_str(), b->m_ReadPtr, n) == 0;
  if (ok) {
    m_Keys.Replace(id, pub);
    pub = nullptr;
  }
  ComPublicKey_DisposePtr(&pub);
  Event(json_pack("{s:s, s:s, s:b}", "event", "setpublickey", "key", id.c_str(), "stored", ok), true);
}

void CentralLink::OnNotification(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, recipient[16] = {};
  if (Buffer_ReadUInt8(b, &version) != 0 || Buffer_Read(b, recipient, 16) != 0) return;
  const char* first = reinterpret_cast<const char*>(b->m_ReadPtr);
  const void* end1 = std::memchr(first, 0, b->m_BytesLeft);
  std::string a = end1 ? std::string(first, static_cast<const char*>(end1)) : "";
  std::string c;
  if (end1 != nullptr) {
    const char* second = static_cast<const char*>(end1) + 1;
    const size_t left = b->m_BytesLeft - (static_cast<size_t>(second - first));
    const void* end2 = std::memchr(second, 0, left);
    if (end2) c.assign(second, static_cast<const char*>(end2));
  }
  char id[uuid_TextLength + 1];
  uuid_ToString(recipient, id);
  if (m->type == ComMessage_Type_Request) Answer(device, m, {1, 0});
  Event(json_pack("{s:s, s:s, s:s, s:s}", "event", "notification", "recipient", id, "first", a.c_str(), "second",
                  c.c_str()),
        true);
}

// ---- calls ------------------------------------------------------------------------------------

dIdeSession* CentralLink::CallSession(const ComValue* function, const ComValue* channel) {
  for (dIdeSession* s : m_CallSessions) {
    if (ComValue_Compare(&s->function, function) == 0 && ComValue_Compare(&s->channel, channel) == 0) return s;
  }
  dIdeSession* s = OpenSession(m_Central, function, channel, &m_ControllerNetwork);
  if (s != nullptr) {
    // A service's own updates ("Update" of the alarm registry) come on its function and
    // channel too: they are events, not answers.
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.json = CallSessionJSON;
    m_CallSessions.push_back(s);
  }
  return s;
}

dIdeSession* CentralLink::ServiceSession(const std::string& name) {
  ComValue function{}, channel{};
  if (!m_Up || !ParseSession(name, &function, &channel)) return nullptr;
  return CallSession(&function, &channel);
}

int CentralLink::CallSessionJSON(void* context, ComMessage* m, json_t* document, json_t** out) {
  auto* self = static_cast<CentralLink*>(context);
  *out = nullptr;
  if (MethodIs(m, "Update")) {
    self->Event(json_pack("{s:s, s:s, s:s, s:O}", "event", "update", "function", ValueText(&m->function).c_str(), "src",
                          ValueText(&m->src).c_str(), "body", document ? document : json_null()),
                true);
  }
  return 0;
}

void CentralLink::FinishCall(PendingCall* call, json_t* answer, const std::string& error) {
  if (call->m_Finished) return;
  call->m_Finished = true;
  if (call->m_Done) call->m_Done(answer, error);
}

int CentralLink::CallCallback(void* context, int event, ComMessage* /*message*/, ComMessage* related,
                              uint64_t /*now*/) {
  auto* call = static_cast<PendingCall*>(context);
  CentralLink* self = call->m_Link;
  if (event == ComMessage_Event_RESPONSE && related != nullptr && call->m_Binary) {
    const Buffer& b = related->body;
    json_t* doc = json_pack("{s:s}", "body_hex", b.m_Buffer != nullptr ? Hex(b.m_ReadPtr, b.m_BytesLeft).c_str() : "");
    self->FinishCall(call, doc, "");
    json_decref(doc);
    return 1;
  }
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    json_t* doc = ComMessage_ReadJSON(related);
    self->FinishCall(call, doc, doc ? "" : "the answer is not JSON");
    json_decref(doc);
    return 1;
  }
  if (event == ComMessage_Event_REMOVED) {
    // No answer within the request's time-out (the transport already repeated it).
    self->FinishCall(call, nullptr, "no answer in time");
    self->m_Calls.remove_if([call](const PendingCall& c) { return &c == call; });
  }
  return 0;
}

// The signature block (key id, its length, the signature over the body) goes in front of
// the body; the controller checks it against the service's public key.
bool CentralLink::SignBody(ComMessage* m) {
  ComPrivateKey* key = m_Keys.LoadOwnPrivate();
  ComKey* k = key != nullptr ? ComPrivateKey_SoftUnlock(key) : nullptr;
  uint8_t signature[2 * dIdeSession_SignatureBytes];
  size_t n = sizeof(signature);
  bool ok = k != nullptr &&
            ComKey_CreateSignature(k, m->body.m_Buffer, m->body.m_DataSize, signature, &n) == 0 &&
            n == dIdeSession_SignatureBytes &&
            Buffer_PushDataForward(&m->body, dIdeSession_SignatureBlock) == 0;
  if (ok) {
    const uint8_t length = static_cast<uint8_t>(n);
    Buffer_WriteBuffer(&m->body, 0, key->m_ID, 16);
    Buffer_WriteBuffer(&m->body, 16, &length, 1);
    Buffer_WriteBuffer(&m->body, 17, signature, static_cast<uint32_t>(n));
    Buffer_ResetRead(&m->body);
    m->cryptography.RSA_Signed = 1;
  }
  ComPrivateKey_DisposePtr(&key);
  return ok;
}

bool CentralLink::Call(const CallRequest& r, CallDone done, int* usedId) {
  ComValue function{}, channel{};
  if (!m_Up || !Identified() || !ParseSession(r.m_Session, &function, &channel)) return false;
  if (m_Calls.size() >= kCallsPerController) return false;
  dIdeSession* s = CallSession(&function, &channel);
  ComMessage* m = nullptr;
  if (s == nullptr || dIdeSession_CreateMessage(s, nullptr, ComMessage_Type_Request, r.m_Method.c_str(), -1, &m) != 0)
    return false;
  if (r.m_RequestId >= 0) ComValue_SetUInt16(&m->id, static_cast<uint16_t>(r.m_RequestId));
  if (usedId != nullptr) *usedId = m->id.m_Type == ComValue_Type_UI16 ? m->id.m_Value.ui16 : -1;
  if (r.m_Binary) {
    m->content = ComMessage_Content_RAW;
    if (!r.m_Body.empty()) Buffer_AddBuffer(&m->body, r.m_Body.data(), static_cast<uint32_t>(r.m_Body.size()));
  } else {
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->body, r.m_Argument.c_str(), static_cast<uint32_t>(r.m_Argument.size() + 1));
  }
  if (r.m_Sign && !SignBody(m)) {
    dIdeSession_DestroyMessage(m_Central, m);
    return false;
  }
  m_Calls.push_back(PendingCall{this, std::move(done), r.m_Binary});
  PendingCall* call = &m_Calls.back();
  if (dIdeSession_SendMessage(s, m, r.m_TimeoutMs, kCallTransmissions, CallCallback, call) != 0) {
    m->state = ComMessage_State_REMOVE;
    dIdeTransport_RemoveCallbacks(&m_Transport, call);
    m_Calls.pop_back();
    return false;
  }
  return true;
}

bool CentralLink::Call(const std::string& session, const std::string& method, const std::string& argument,
                       uint64_t timeoutMs, int requestId, CallDone done, int* usedId) {
  CallRequest r;
  r.m_Session = session;
  r.m_Method = method;
  r.m_Argument = argument;
  r.m_TimeoutMs = timeoutMs;
  r.m_RequestId = requestId;
  return Call(r, std::move(done), usedId);
}

bool CentralLink::CallRaw(const std::string& session, const std::string& method, const std::vector<uint8_t>& body,
                          bool json, uint64_t timeoutMs, RawCallDone done) {
  if (json) return false;
  CallRequest r;
  r.m_Session = session;
  r.m_Method = method;
  r.m_Binary = true;
  r.m_Body = body;
  r.m_TimeoutMs = timeoutMs;
  return Call(r, [done = std::move(done)](json_t* answer, const std::string& error) {
    const char* hex = json_string_value(json_object_get(answer, "body_hex"));
    if (hex == nullptr) {
      done(nullptr, 0, error.empty() ? "no answer" : error);
      return;
    }
    const size_t length = std::strlen(hex) / 2;
    std::vector<uint8_t> bytes(length);
    int consumed = 0;
    const int n = length ? hex_parse_string(hex, bytes.data(), static_cast<int>(length), &consumed) : 0;
    static const uint8_t kEmpty = 0;
    if (n < 0) done(nullptr, 0, "the answer is not hex");
    else done(n > 0 ? bytes.data() : &kEmpty, static_cast<size_t>(n), "");
  });
}

}  // namespace kivoctl
