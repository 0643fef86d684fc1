#pragma once
#include <cstdint>

#include <jansson.h>

#include "dide/link.hpp"
#include "dide/message.hpp"
#include "dide/network.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// The controller's one connection to the central service: a TCP client, a dIde link and
// network layer over it, joined to the main bus through the interface "Cloud", so that
// every device on the bus's transport is reachable from the service. On that transport
// the client offers cloud networks (one dIde device per network identifier) and cloud
// sessions on them, and runs the heartbeat dialogue on its own session "Central".

struct TCPClient;
struct wBusInterface;
struct StateMachineTask;
struct dIdeDevice;
struct dIdeSession;
struct CloudClient;
struct CloudClientNetwork;

inline constexpr uint16_t CloudClient_DefaultPort = 8080;
inline constexpr const char CloudClient_DefaultHost[] = "127.0.0.1";
inline constexpr uint64_t CloudClient_WorkPeriodMs = 100;       // bookkeeping period
inline constexpr uint64_t CloudClient_FirstHeartbeatMs = 10000; // after the first run
inline constexpr uint64_t CloudClient_HeartbeatMs = 60000;
inline constexpr uint64_t CloudClient_HeartbeatTimeoutMs = 5000;
inline constexpr uint64_t CloudClient_DataTimeoutMs = 10000;
// The heartbeat network, and the central service's device on it.
inline constexpr const char CloudClient_HeartbeatNetworkId[] = "e783dbb2-759a-4c5d-8226-250fbb24cd88";
inline constexpr const char CloudClient_CentralId[] = "c513baf4-063a-4786-b5d7-63859641fc44";

struct CloudClientSession {
  uint8_t m_Enabled;
  CloudClientNetwork* m_Network;
  dIdeSession* m_Session;
};

struct CloudClientNetwork {
  uint8_t m_Enabled;
  CloudClient* m_Client;
  ComValue m_NetworkId;
  dIdeDevice* m_Device;  // on the main bus's transport (network = controller id, id = m_NetworkId)
  LinkedList m_Sessions;  // CloudClientSession*, owned
};

struct CloudClient {
  uint8_t m_Enabled;
  TCPClient* m_TCPClient;
  dIdeLink m_Link;
  dIdeNetwork m_Network;
  wBusInterface* m_Interface;  // "Cloud"
  ComValue m_ControllerId;     // UUID(<device id text>)
  LinkedList m_Networks;       // CloudClientNetwork*, owned
  StateMachineTask* m_Task;    // priority task
  uint64_t m_NextWork;
  json_t* m_Information;       // the Central information (owned), or null
  uint8_t m_InformationMD5[16];
  CloudClientNetwork* m_HeartbeatNetwork;
  CloudClientSession* m_CentralSession;
  uint64_t m_NextHeartbeat;    // 0 until the first run
  uint8_t m_SendInformation;
  // Counters for diagnostics and tests.
  uint32_t m_Heartbeats;
  uint32_t m_DataSent;
};

extern CloudClient* g_CloudClient;
extern CloudClientNetwork* g_CloudNetwork;

// Sets the client up once: TCP client to host:port, link, network layer, the bus interface
// "Cloud" on the current bus of g_BusHandler, the priority task, the heartbeat network and
// the session "Central"; stores g_CloudClient. 0; -1 no memory; -2 no bus; -3 the TCP
// client; -4 the interface; -5 the task; 1 the client exists already.
int CloudClient_InitializeGlobal(const char* controllerIdText, const char* host, uint16_t port);
// From the settings "cloud_host" (default 127.0.0.1; a name is resolved by the controller's
// own DNS client) and "cloud_port" (default 8080).
int CloudClient_InitializeFromSettings(const char* controllerIdText);
// Closes every network and session, the interface, the link and the TCP client; clears
// both globals.
void CloudClient_DisposeGlobal();

// Replaces the Central information (takes a new reference) and stores the MD5 of its
// compact text. 0, or -1 when the text cannot be made.
int CloudClient_SetInformation(CloudClient* client, json_t* information);

// A network on the client (or g_CloudClient when null) for networkId, appended to the
// client's list. 0; -1 no client; -2 the network could not be made.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// The network record and its device. 0; -1 no memory; -2 the device.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// A session on the network's device. 0, or -1.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* dst, CloudClientSession** out);
// The same with a session UUID and the JSON handler that answers its requests.
int CloudClientNetwork_OpenServiceSession(CloudClientNetwork* network, const char* sessionUuid,
                                          const ComValue* function, const ComValue* channel,
                                          ComMessage_JSONFunction handler, void* context, CloudClientSession** out);
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// Closes the sessions and has the transport delete the device; the record stays.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
// Unlinks the network from g_CloudClient, disposes and frees it.
void CloudClient_RemoveNetwork(CloudClientNetwork* network);
// The network of `session` closes it (the service-session counterpart of OpenServiceSession).
void CloudClientSession_Close(CloudClientSession* session);

int CloudClientSession_Work(CloudClientSession* session, uint64_t now);

// Who may have the device key sign ("Sign"): the central service only, and only over an
// AES session whose handshake proved it (the device asks only then), so the key is no
// signing oracle for anybody else on the bus. Every cloud network's device gets it. 1 yes,
// 0 no.
int CloudClient_SignPolicy(void* context, dIdeDevice* device, const ComMessage* request);

// The task step: link, then every 100 ms the information or the heartbeat.
void CloudClient_Work(CloudClient* client, uint64_t now);
void CloudClient_TaskWork(StateMachineTask* task, uint64_t now);
int KivoCentralHeartbeat_Callback(void* client, int event, ComMessage* request, ComMessage* response, uint64_t now);
