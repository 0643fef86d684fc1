#include "cloud/cloudclient.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "net/tcpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

CloudClient* g_CloudClient = nullptr;
// Points at a network it does not own. Both CloudClient_RemoveNetwork and
// CloudClient_DisposeGlobal reset it, so it is not left pointing at a network they delete.
CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {

// Leaves out untouched and returns false when the text is null or does not parse, so a caller that
// ignores the result keeps whatever value it started with.
bool UuidValue(const char* text, ComValue* out) {
  uint8_t bytes[uuid_OutputSize];
  if (text == nullptr || uuid_Parse(bytes, text) != 0) return false;
  ComValue_SetUUID(out, bytes);
  return true;
}

// Null means the bus is not up yet. Creating a client or a network then fails with -2 instead of
// following a null pointer.
dIdeTransport* BusTransport() {
  if (g_BusHandler == nullptr || g_BusHandler->m_Bus == nullptr) return nullptr;
  return g_BusHandler->m_Bus->m_Transport;
}

// Sends the document as one byte 1 followed by its compact text and a closing NUL. For {"a":1} the
// text has 7 characters, so n is 8 and the body 9 bytes, while the digest from
// CloudClient_SetInformation covers only the 7.
void SendInformation(CloudClient* client) {
  if (client->m_CentralSession == nullptr || client->m_CentralSession->m_Session == nullptr) return;
  ComMessage* m = nullptr;
  int rc = dIdeSession_CreateMessage(client->m_CentralSession->m_Session, nullptr, ComMessage_Type_Ack, "Data", -1, &m);
  if (rc != 0) {
    wrintf("dIdeSession_CreateMessage: %i", rc);
    return;
  }
  // Cleared only once a message exists: if creation fails, the flag stays set and the next work
  // period tries again. A failure after this point is not retried here; it takes another heartbeat
  // reply to raise the flag.
  client->m_SendInformation = 0;
  char* text = client->m_Information != nullptr ? json_dumps(client->m_Information, JSON_COMPACT) : nullptr;
  if (text == nullptr) {
    wrintf("Failed to dump Central JSON-data to string!");
    // A created message is not freed directly on failure. It is marked for removal through its
    // state, as on the other error paths of both send functions.
    m->state = ComMessage_State_REMOVE;
    return;
  }
  m->content = ComMessage_Content_RAW;
  const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;  // with its NUL
  if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, text, n) != 0) {
    std::free(text);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  std::free(text);
  rc = dIdeSession_SendMessage(client->m_CentralSession->m_Session, m, CloudClient_DataTimeoutMs, 1, nullptr, nullptr);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i", rc);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  client->m_DataSent++;
}

// Body layout: byte 1, then byte 1 and the digest when a document is set, or byte 0 alone when
// there is none. The reply arrives in KivoCentralHeartbeat_Callback, which gets the client as its
// context.
void SendHeartbeat(CloudClient* client) {
  if (client->m_CentralSession == nullptr || client->m_CentralSession->m_Session == nullptr) return;
  ComMessage* m = nullptr;
  int rc = dIdeSession_CreateMessage(client->m_CentralSession->m_Session, nullptr, ComMessage_Type_Request,
                                     "Heartbeat", -1, &m);
  if (rc != 0) {
    wrintf("dIdeSession_CreateMessage: %i", rc);
    return;
  }
  m->content = ComMessage_Content_RAW;
  // The results are ORed together, so one check after the last write catches a failure in any of
  // them.
  int w = Buffer_AddUInt8(&m->body, 1);
  if (client->m_Information != nullptr) {
    w |= Buffer_AddUInt8(&m->body, 1);
    w |= Buffer_AddBuffer(&m->body, client->m_InformationMD5, sizeof(client->m_InformationMD5));
  } else {
    w |= Buffer_AddUInt8(&m->body, 0);
  }
  if (w != 0) {
    m->state = ComMessage_State_REMOVE;
    return;
  }
  rc = dIdeSession_SendMessage(client->m_CentralSession->m_Session, m, CloudClient_HeartbeatTimeoutMs, 1,
                               KivoCentralHeartbeat_Callback, client);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i", rc);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  client->m_Heartbeats++;
}

void FreeSession(CloudClientSession* s) {
  wrintf("CloudClientSession_Dispose(%p)", static_cast<void*>(s));
  if (s->m_Session != nullptr) {
    Log_Printf("dIdeDevice_DestroySession(%p)\r\n", static_cast<void*>(s->m_Session));
    Log_Printf("dIdeDevice_RemoveSession(%p)\r\n", static_cast<void*>(s->m_Session));
    dIdeSession_Dispose(s->m_Session);
    s->m_Session = nullptr;
  }
  delete s;
}

}  // namespace

int KivoCentralHeartbeat_Callback(void* context, int event, ComMessage* /*request*/, ComMessage* response,
                                  uint64_t /*now*/) {
  auto* client = static_cast<CloudClient*>(context);
  if (event != ComMessage_Event_RESPONSE || response == nullptr || client == nullptr)
    return ComMessage_Callback_NotHandled;
  // 1, any byte, 1: the service wants the information document.
  uint8_t b[3] = {0, 0, 0};
  if (Buffer_Read(&response->body, b, sizeof(b)) == 0 && b[0] == 1 && b[2] == 1) client->m_SendInformation = 1;
  return ComMessage_Callback_NotHandled;
}

int CloudClient_SetInformation(CloudClient* client, json_t* information) {
  if (client == nullptr) return -1;
  json_decref(client->m_Information);
  client->m_Information = nullptr;
  std::memset(client->m_InformationMD5, 0, sizeof(client->m_InformationMD5));
  if (information == nullptr) return 0;
  // The information travels as its compact text; the digest the service compares is over
  // exactly those bytes.
  const std::string text = JSON_CompactText(information);
  if (text.empty() || MD5_Hash(text.data(), text.size(), client->m_InformationMD5) != 0) return -1;
  client->m_Information = json_incref(information);
  return 0;
}

// Builds a network with its own device on the bus transport but does not link it into the client's
// list; CloudClient_NewNetwork does that. On failure out stays null and nothing is left for the
// caller to free.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  *out = nullptr;
  auto* n = new (std::nothrow) CloudClientNetwork{};
  if (n == nullptr) return -1;
  n->m_Client = client;
  n->m_NetworkId = *networkId;
  LinkedList_Initialize(&n->m_Sessions);
  dIdeTransport* transport = BusTransport();
  int rc = transport != nullptr
               ? dIdeTransport_CreateDevice(transport, &client->m_ControllerId, networkId, &n->m_Device)
               : -1;
  if (rc != 0) {
    wrintf("dIdeTransport_CreateDevice: %i", rc);
    wrintf("CloudClientNetwork_Initialize: %i\r\n", -2);
    delete n;
    return -2;
  }
  dIdeDevice_SetSignPolicy(n->m_Device, CloudClient_SignPolicy, nullptr);
  n->m_Enabled = 1;
  wrintf("CloudClientNetwork_Initialize(%p): %s", static_cast<void*>(n), ComValue_ToString(networkId));
  *out = n;
  return 0;
}

// A null client means the global one, and -1 is returned when that is missing too. The client's
// list owns the new network, so a caller may pass a null out without losing it.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  if (out != nullptr) *out = nullptr;
  if (client == nullptr) client = g_CloudClient;
  if (client == nullptr) return -1;
  CloudClientNetwork* n = nullptr;
  int rc = CloudClientNetwork_InitializePtr(client, networkId, &n);
  if (rc != 0) {
    wrintf("CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  if (LinkedList_AddLast(&client->m_Networks, n) != 0) {
    CloudClientNetwork_Dispose(n);
    delete n;
    return -2;
  }
  if (out != nullptr) *out = n;
  return 0;
}

namespace {

// Both openers: a dIde session on the network's device, recorded among its sessions.
int OpenDeviceSession(CloudClientNetwork* network, const char* sessionUuid, const ComValue* function,
                      const ComValue* channel, const ComValue* dst, CloudClientSession** out) {
  if (out != nullptr) *out = nullptr;
  if (network == nullptr || network->m_Device == nullptr) return -1;
  dIdeSession* ds = nullptr;
  int rc = dIdeDevice_CreateSession(network->m_Device, sessionUuid, function, channel, dst, &ds);
  if (rc != 0) {
    wrintf("dIdeDevice_CreateSession: %i", rc);
    wrintf("CloudClientSession_Initialize: %i\r\n", -1);
    wrintf("CloudClientSession_InitializePtr: %i", -1);
    return -1;
  }
  auto* s = new (std::nothrow) CloudClientSession{1, network, ds};
  if (s == nullptr || LinkedList_AddLast(&network->m_Sessions, s) != 0) {
    delete s;
    dIdeSession_Dispose(ds);
    wrintf("CloudClientSession_InitializePtr: %i", -1);
    return -1;
  }
  wrintf("CloudClientSession_Initialize(%p): %s", static_cast<void*>(s), ComValue_ToString(function));
  wrintf("CloudClientNetwork_OpenSession(%p): %p", static_cast<void*>(network), static_cast<void*>(s));
  if (out != nullptr) *out = s;
  return 0;
}

}  // namespace

int CloudClientNetwork_OpenServiceSession(CloudClientNetwork* network, const char* sessionUuid,
                                          const ComValue* function, const ComValue* channel,
                                          ComMessage_JSONFunction handler, void* context, CloudClientSession** out) {
  CloudClientSession* s = nullptr;
  int rc = OpenDeviceSession(network, sessionUuid, function, channel, nullptr, &s);
  if (rc == 0) ComMessage_FuncOut_Bind(&s->m_Session->m_FuncOut, context, nullptr, nullptr, handler);
  if (out != nullptr) *out = s;
  return rc;
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* dst, CloudClientSession** out) {
  return OpenDeviceSession(network, nullptr, function, channel, dst, out);
}

// Unlinks before freeing, and the session pointer is invalid afterwards. The network's own
// disposal also closes its sessions through here.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (network == nullptr || session == nullptr) return;
  wrintf("CloudClientNetwork_CloseSession(%p): %p", static_cast<void*>(network), static_cast<void*>(session));
  LinkedList_Remove(&network->m_Sessions, session);
  FreeSession(session);
}

void CloudClientSession_Close(CloudClientSession* session) {
  if (session != nullptr) CloudClientNetwork_CloseSession(session->m_Network, session);
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network) {
  if (network == nullptr) return;
  while (network->m_Sessions.m_Count > 0) {
    auto* s = static_cast<CloudClientSession*>(network->m_Sessions.m_First->m_Value);
    CloudClientNetwork_CloseSession(network, s);
  }
  LinkedList_Dispose(&network->m_Sessions);
  wrintf("CloudClientNetwork_Dispose(%p)", static_cast<void*>(network));
  if (network->m_Device != nullptr) {
    Log_Printf("dIdeTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(network->m_Device->m_Transport),
           static_cast<void*>(network->m_Device));
    network->m_Device->m_Remove = 1;
    network->m_Device = nullptr;
  }
  network->m_Enabled = 0;
}

void CloudClient_RemoveNetwork(CloudClientNetwork* network) {
  if (network == nullptr) return;
  if (g_CloudClient != nullptr) LinkedList_Remove(&g_CloudClient->m_Networks, network);
  if (network == g_CloudNetwork) g_CloudNetwork = nullptr;
  CloudClientNetwork_Dispose(network);
  delete network;
}

int CloudClientSession_Work(CloudClientSession* /*session*/, uint64_t /*now*/) { return 0; }

int CloudClient_SignPolicy(void* /*context*/, dIdeDevice* /*device*/, const ComMessage* request) {
  if (request == nullptr || request->src.m_Type != ComValue_Type_UUID) return 0;
  if (!request->cryptography.AES_Decrypted) return 0;
  uint8_t central[uuid_OutputSize];
  if (uuid_Parse(central, CloudClient_CentralId) != 0) return 0;
  return std::memcmp(request->src.m_Value.uuid, central, 16) == 0 ? 1 : 0;
}

void CloudClient_Work(CloudClient* client, uint64_t now) {
  // The link is served on every call, ahead of the period check, so traffic is not slowed to the
  // pace of the heartbeat logic.
  dIdeLink_Work(&client->m_Link, now);
  if (now < client->m_NextWork) return;
  client->m_NextWork = now + CloudClient_WorkPeriodMs;
  // A requested document goes first and ends the pass, so a heartbeat that is due at the same time
  // waits for the next period.
  if (client->m_SendInformation) {
    SendInformation(client);
    return;
  }
  // Zero means no heartbeat has been planned yet. The first pass only sets the time, which delays
  // the first heartbeat by CloudClient_FirstHeartbeatMs.
  if (client->m_NextHeartbeat == 0) {
    client->m_NextHeartbeat = now + CloudClient_FirstHeartbeatMs;
    return;
  }
  if (now >= client->m_NextHeartbeat) {
    // Counted from now and not from the missed due time, so a late pass does not cause a burst of
    // catch-up heartbeats. It is set before sending, so a failed send also waits the full
    // interval.
    client->m_NextHeartbeat = now + CloudClient_HeartbeatMs;
    SendHeartbeat(client);
  }
}

void CloudClient_TaskWork(StateMachineTask* task, uint64_t now) {
  auto* client = static_cast<CloudClient*>(task->m_Context);
  CloudClient_Work(client, now);
  // A frame from the central service ends the scheduler's wait; until one comes the link
  // does not read the socket (the wait said it has nothing).
  StateMachineTask_WatchReadable(task, TCPClient_Fd(client->m_TCPClient));
}

int CloudClient_InitializeGlobal(const char* controllerIdText, const char* host, uint16_t port) {
  if (g_CloudClient != nullptr) return 1;
  auto* c = new (std::nothrow) CloudClient{};
  if (c == nullptr) {
    wrintf("CloudClient_InitializePtr: %i", -1);
    return -1;
  }
  LinkedList_Initialize(&c->m_Networks);
  std::string idValue = std::string("UUID(") + (controllerIdText ? controllerIdText : "") + ")";
  if (ComValue_Parse(idValue.c_str(), &c->m_ControllerId) <= 0) ComValue_Clear(&c->m_ControllerId);
  if (BusTransport() == nullptr) {
    wrintf("CloudClient_InitializePtr: %i", -2);
    delete c;
    return -2;
  }
  if (TCPClient_InitializePtr(host, port, &c->m_TCPClient) != 0) {
    wrintf("CloudClient_InitializePtr: %i", -3);
    delete c;
    return -3;
  }
  dIdeLink_Initialize(&c->m_Link, c->m_TCPClient, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                      TCPClient_PortDisconnect);
  dIdeNetwork_Initialize(&c->m_Network);
  c->m_Network.m_RequestState = dIdeNetwork_RequestStart;
  dIdeNetwork_BindLink(&c->m_Network, &c->m_Link);
  if (wBus_CreateNetworkInterface(g_BusHandler->m_Bus, "Cloud", &c->m_Network, &c->m_Interface) != 0) {
    wrintf("CloudClient_InitializePtr: %i", -4);
    TCPClient_DisposePtr(c->m_TCPClient);
    delete c;
    return -4;
  }
  c->m_Task = StateMachineWorker_CreatePrio(c, CloudClient_TaskWork);
  // An answer queued for the central service goes out at the next pass.
  wBusInterface_BindWakeTask(c->m_Interface, c->m_Task);
  if (c->m_Task == nullptr) {
    wrintf("CloudClient_InitializePtr: %i", -5);
    wBus_DestroyInterface(g_BusHandler->m_Bus, c->m_Interface);
    TCPClient_DisposePtr(c->m_TCPClient);
    delete c;
    return -5;
  }
  g_CloudClient = c;
  ComValue heartbeatId{};
  UuidValue(CloudClient_HeartbeatNetworkId, &heartbeatId);
  int rc = CloudClient_NewNetwork(c, &heartbeatId, &c->m_HeartbeatNetwork);
  if (rc != 0) {
    wrintf("CloudClient_NewNetwork: %i", rc);
  } else {
    ComValue function{}, central{};
    ComValue_SetString(&function, "Central", 0);
    UuidValue(CloudClient_CentralId, &central);
    rc = CloudClientNetwork_OpenSession(c->m_HeartbeatNetwork, &function, nullptr, &central, &c->m_CentralSession);
    if (rc != 0) wrintf("CloudClientNetwork_OpenSession: %i", rc);
  }
  c->m_Enabled = 1;
  return 0;
}

int CloudClient_InitializeFromSettings(const char* controllerIdText) {
  const char* host = Args_GetString("cloud_host", CloudClient_DefaultHost);
  // The bounds 1 and 65535 keep the port within 16 bits, so the cast below does not cut it.
  const int64_t port = Args_GetInteger("cloud_port", CloudClient_DefaultPort, 1, 65535);
  return CloudClient_InitializeGlobal(controllerIdText, host, static_cast<uint16_t>(port));
}

// Goes from the top down: networks with their sessions first, then the interface, and the TCP
// client only after the link has been disconnected. The global pointer is cleared last; without a
// client the call does nothing.
void CloudClient_DisposeGlobal() {
  CloudClient* c = g_CloudClient;
  if (c == nullptr) return;
  while (c->m_Networks.m_Count > 0) {
    auto* n = static_cast<CloudClientNetwork*>(LinkedList_RemoveFirst(&c->m_Networks));
    CloudClientNetwork_Dispose(n);
    delete n;
  }
  LinkedList_Dispose(&c->m_Networks);
  g_CloudNetwork = nullptr;
  if (c->m_Task != nullptr) c->m_Task->m_Dispose = 1;
  if (c->m_Interface != nullptr) {
    // The bus may already be gone at shutdown. The interface is then disposed directly, since
    // there is no bus left to detach it from.
    if (g_BusHandler != nullptr && g_BusHandler->m_Bus != nullptr)
      wBus_DestroyInterface(g_BusHandler->m_Bus, c->m_Interface);
    else
      wBusInterface_DisposePtr(c->m_Interface);
  }
  if (c->m_Link.m_Connected) TCPClient_PortDisconnect(c->m_TCPClient);
  dIdeNetwork_Dispose(&c->m_Network);
  TCPClient_DisposePtr(c->m_TCPClient);
  json_decref(c->m_Information);
  delete c;
  g_CloudClient = nullptr;
}
