#pragma once
#include <cstdint>

#include "foundation/linkedlist.hpp"

// The authentication client: keeps the controller's keys in step with the remote
// authentication service over an encrypted session of its own cloud network, and is the
// controller's source of other parties' public keys (the dIde sessions look keys up
// through it).

struct CloudClientNetwork;
struct CloudClientSession;
struct dIdeSession;
struct ComPrivateKey;
struct ComPublicKey;
struct StateMachineTask;
struct SimpleHTTPClient;
struct ComMessage;
struct EventHook;
struct AuthClient;

inline constexpr const char Auth_Client_NetworkId[] = "d1a199ae-22d0-47fa-bcff-130f29a76cd4";
inline constexpr const char Auth_Client_ServiceId[] = "53455256-0000-0000-0000-ff2a05746b16";
inline constexpr uint64_t Auth_Client_KeyIntervalMs = 10000;
inline constexpr uint64_t Auth_Client_RequestTimeoutMs = 4000;
inline constexpr int Auth_Client_RequestTransmissions = 4;
inline constexpr const char Auth_Client_DefaultCertUrl[] = "https://127.0.0.1";
// Peer keys that messages name but that are held neither here nor on disk: fetched from
// the service once each, never kept as key records unless the service has them. A flood
// of made-up key ids costs at most this many pending fetches, each forgotten after a
// minute (and not asked again within it).
inline constexpr int32_t Auth_Client_MaxPendingKeys = 16;
inline constexpr uint64_t Auth_Client_PendingKeyMs = 60000;

enum Auth_ClientKey_Mode : int {
  Auth_ClientKey_Own = 0,   // a key of this controller, uploaded when the service lacks it
  Auth_ClientKey_Peer = 1,  // another party's key, only fetched
};

enum Auth_ClientKey_State : int {
  Auth_ClientKey_Idle = 0,
  Auth_ClientKey_GetKeyPending = 1,
  Auth_ClientKey_SetKeyPending = 2,
};

struct AuthClientKey {
  AuthClient* m_Client;
  uint8_t m_UUID[16];
  char m_UUIDText[37];
  ComPrivateKey* m_PrivateKey;
  ComPublicKey* m_PublicKey;
  int m_Mode;
  int m_State;
  uint64_t m_Interval;
  uint64_t m_LastRequest;
  uint8_t m_RequestedOnce;  // the first "GetKey" does not wait for the interval
  uint8_t m_Pending;        // on the pending list: asked for by a message, not held yet
  uint64_t m_Added;         // pending keys: ms they were first worked on (0 not yet)
};

struct AuthClient {
  CloudClientNetwork* m_Network;
  CloudClientSession* m_Session;
  uint8_t m_HookAdded;
  dIdeSession* m_EncryptedChild;
  LinkedList m_Keys;  // AuthClientKey*, owned
  LinkedList m_Pending;  // AuthClientKey*, owned: peer keys being fetched (at most Auth_Client_MaxPendingKeys)
  StateMachineTask* m_Task;
  uint64_t m_NextWork;
  uint8_t m_NetworkId[16];
  uint8_t m_ServiceId[16];
  uint8_t m_Started;
  uint8_t m_Downloading;  // the service key file is being fetched
  SimpleHTTPClient* m_Download;
  // Counters for diagnostics and tests.
  uint32_t m_GetKeys;
  uint32_t m_SetKeys;
  uint32_t m_KeysStored;
};

extern AuthClient* g_AuthClient;

// Allocates g_AuthClient and runs Auth_Client_Initialize (logged). 0, 1 when it exists,
// or the failure.
int Auth_Client_InitializeGlobal();
// The identifiers, the folder "certs", the service key file when missing, the task
// "Auth_Client", and the key lookup of the dIde sessions. 0; -1 the folder.
int Auth_Client_Initialize(AuthClient* client);
void Auth_Client_DisposeGlobal();

// The key record of uuidText (files loaded again when it exists). 0, or -2.
int Auth_Client_AddKey(const char* uuidText, int mode, AuthClientKey** out);
// 0 and the result codes of the notification request (see the log line).
int Auth_Client_SendNotification(const uint8_t recipient[16], const char* firstText, const char* secondText);

void Auth_Client_Work(AuthClient* client, uint64_t now);
void Auth_Client_TaskWork(StateMachineTask* task, uint64_t now);
int Auth_Client_SessionEvent(LinkedList* list, int32_t event, EventHook* hook, void* data);
int Auth_ClientKet_GetKey_Callback(void* key, int event, ComMessage* message, ComMessage* related, uint64_t now);
int Auth_ClientKet_SetKey_Callback(void* key, int event, ComMessage* message, ComMessage* related, uint64_t now);
int Auth_Client_SetPublicKey_Callback(void* client, int event, ComMessage* message, ComMessage* related, uint64_t now);
int Auth_Client_SendNotification_Callback(void* client, int event, ComMessage* message, ComMessage* related,
                                          uint64_t now);

// The bodies (for the service side and tests). 0, or -1 when a key cannot be serialised.
struct Buffer;
int Auth_Client_WriteGetKeyBody(AuthClientKey* key, Buffer* body);
int Auth_Client_WriteSetKeyBody(AuthClientKey* key, Buffer* body);
