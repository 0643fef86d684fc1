#include "cloud/authclient.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cloud/cloudclient.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/eventhooks.hpp"
#include "runtime/scheduler.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

// Owns the client; null means none exists. Callbacks that may arrive late compare their context
// with this pointer before they touch the client.
AuthClient* g_AuthClient = nullptr;

namespace {

// GetKey has its own request version, while its reply may be version 1 or 2. The other three
// bodies written here start with kBodyVersion.
constexpr uint8_t kGetKeyVersion = 2;
constexpr uint8_t kBodyVersion = 1;

// Measures the key image at the read position without consuming it, so a caller can parse it first
// and skip it afterwards. Callers treat 0 as no usable image.
size_t ImageLength(const Buffer* b) { return KeyFile_ImageLength(b->m_ReadPtr, b->m_BytesLeft); }

// A missing or unreadable file counts as different, which leads the caller to save. The sizes are
// compared before memcmp, so it never reads beyond the shorter of the two.
bool SameAsFile(const char* idText, const uint8_t* image, size_t length) {
  char path[KEYFILE_PATH_MAX];
  KeyFile_PublicPath(idText, path, sizeof(path));
  std::vector<uint8_t> bytes;
  int openErrno = 0;
  return KeyFile_ReadAll(path, KEYFILE_MAX_READ, bytes, &openErrno) == 0 && bytes.size() == length &&
         std::memcmp(bytes.data(), image, length) == 0;
}

bool FileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

std::string ServiceKeyPath(const AuthClient* client) {
  char text[uuid_TextLength + 1];
  uuid_ToString(client->m_ServiceId, text);
  char path[KEYFILE_PATH_MAX];
  KeyFile_PublicPath(text, path, sizeof(path));
  return path;
}

// The pointer comparison comes before any field access, since the client may already be gone.
// Clearing m_Downloading after success and failure alike lets a later EnsureServiceKey call start
// again if the file is still missing; nothing here retries by itself.
void DownloadDone(void* context, int event, SimpleHTTPClient* /*client*/) {
  auto* client = static_cast<AuthClient*>(context);
  if (g_AuthClient == client && client != nullptr) {
    client->m_Downloading = 0;
    client->m_Download = nullptr;
  }
  wrintf("Auth_Client: service key download %s", event == SimpleHTTPClient_Event_Done ? "done" : "failed");
}

// The service's own public key comes from the certificate server once, when missing.
void EnsureServiceKey(AuthClient* client) {
  const std::string path = ServiceKeyPath(client);
  if (FileExists(path.c_str())) {
    wrintf("Public key file already exists: %s\r\n", path.c_str());
    return;
  }
  // Each Auth_Client_AddKey call comes through here, so this flag keeps several calls during one
  // transfer from starting several downloads.
  if (client->m_Downloading) return;
  char text[uuid_TextLength + 1];
  uuid_ToString(client->m_ServiceId, text);
  // Trailing slashes are stripped below because the path added next begins with one; a base ending
  // in "/" would otherwise give "//certs/".
  std::string base = Args_GetString("cert_url", Auth_Client_DefaultCertUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/certs/" + text + ".public";
  SimpleHTTPClient_Request request{};
  request.m_Url = url.c_str();
  request.m_Context = client;
  request.m_Callback = DownloadDone;
  request.m_FilePath = path.c_str();
  // The client is handed out, so a shutdown before the answer can end the transfer.
  client->m_Download = nullptr;
  request.m_Handle = &client->m_Download;
  int rc = SimpleHTTPClient_DOWNLOAD(&request);
  // Set only for a transfer that was accepted, so a refused start does not block the next attempt.
  if (rc == 0) client->m_Downloading = 1;
  else wrintf("SimpleHTTPClient_DOWNLOAD: %i", rc);
}

// 1 when the record holds an RSA public key.
bool HasPublic(const AuthClientKey* key) { return key->m_PublicKey != nullptr && key->m_PublicKey->m_Key != nullptr; }
// The length is tested as well because a private record can exist without holding a key.
bool HasPrivate(const AuthClientKey* key) { return key->m_PrivateKey != nullptr && key->m_PrivateKey->m_KeyLength > 0; }

// Brings a live record up to date with its files. It refreshes only the halves the record already
// has an object for.
void ReloadKey(AuthClientKey* key) {
  if (key->m_PrivateKey != nullptr) {
    ComPrivateKey* fresh = nullptr;
    // The replacement is built before the old record is freed, so a failed load keeps the current
    // key. Pointers to the old private record are dead after the swap.
    if (ComPrivateKey_InitializePtr(key->m_UUIDText, &fresh) >= 0 && fresh != nullptr) {
      ComPrivateKey_DisposePtr(&key->m_PrivateKey);
      key->m_PrivateKey = fresh;
    }
  }
  // The public record may be borrowed by sessions: it is reloaded in place.
  if (key->m_PublicKey != nullptr) ComPublicKey_LoadFromFile(key->m_PublicKey);
}

// The comparison is exact and the stored text is in uuid_ToString form, so a different spelling of
// the same id is not found. LookupKey converts its input for this reason.
AuthClientKey* FindKey(AuthClient* client, const char* uuidText) {
  for (LinkedList_Node* n = client->m_Keys.m_First; n != nullptr; n = n->m_Next) {
    auto* k = static_cast<AuthClientKey*>(n->m_Value);
    if (std::strcmp(k->m_UUIDText, uuidText) == 0) return k;
  }
  return nullptr;
}

void SendGetKey(AuthClientKey* key, uint64_t now);

AuthClientKey* FindPending(AuthClient* client, const char* uuidText) {
  for (LinkedList_Node* n = client->m_Pending.m_First; n != nullptr; n = n->m_Next) {
    auto* k = static_cast<AuthClientKey*>(n->m_Value);
    if (std::strcmp(k->m_UUIDText, uuidText) == 0) return k;
  }
  return nullptr;
}

void FreeKey(AuthClientKey* key) {
  ComPrivateKey_DisposePtr(&key->m_PrivateKey);
  ComPublicKey_DisposePtr(&key->m_PublicKey);
  delete key;
}

// A key id a message named: fetched from the service, without a key record until the
// service gave the key. Nothing when the pending list is full.
void AddPending(AuthClient* client, const uint8_t uuid[16], const char* canonical) {
  if (FindPending(client, canonical) != nullptr || client->m_Pending.m_Count >= Auth_Client_MaxPendingKeys) return;
  auto* key = new (std::nothrow) AuthClientKey{};
  if (key == nullptr) return;
  key->m_Client = client;
  std::memcpy(key->m_UUID, uuid, 16);
  std::memcpy(key->m_UUIDText, canonical, sizeof(key->m_UUIDText));
  key->m_Mode = Auth_ClientKey_Peer;
  key->m_Interval = Auth_Client_KeyIntervalMs;
  key->m_Pending = 1;
  if (ComPublicKey_InitializePtr(nullptr, &key->m_PublicKey) < 0 || ComPublicKey_SetID(key->m_PublicKey, canonical) != 0 ||
      LinkedList_AddLast(&client->m_Pending, key) != 0) {
    FreeKey(key);
  }
}

// The dIde sessions' key lookup. A key already held is given without touching the disk
// (signed messages look keys up often); one whose file is on disk becomes a record; any
// other id (it comes from the wire) is only asked of the service (mode 1).
int LookupKey(void* /*context*/, const char* uuidText, int mode, ComPublicKey** out) {
  *out = nullptr;
  if (g_AuthClient == nullptr || uuidText == nullptr) return -1;
  uint8_t parsed[uuid_OutputSize];
  if (uuid_Parse(parsed, uuidText) != 0) return -1;
  char canonical[uuid_TextLength + 1];
  uuid_ToString(parsed, canonical);
  AuthClientKey* key = FindKey(g_AuthClient, canonical);
  if (key == nullptr || !HasPublic(key)) {
    // The service's own key is fetched again while it is missing (the certificate server
    // may not have answered at start).
    if (!FileExists(ServiceKeyPath(g_AuthClient).c_str())) EnsureServiceKey(g_AuthClient);
  }
  if (key == nullptr) {
    char path[KEYFILE_PATH_MAX];
    KeyFile_PublicPath(canonical, path, sizeof(path));
    if (!FileExists(path)) {
      if (mode == 1) AddPending(g_AuthClient, parsed, canonical);
      return -1;
    }
    if (Auth_Client_AddKey(canonical, Auth_ClientKey_Peer, &key) != 0) return -1;
  } else if (!HasPublic(key) && Auth_Client_AddKey(canonical, key->m_Mode, &key) != 0) {
    return -1;
  }
  if (!HasPublic(key)) return -1;
  *out = key->m_PublicKey;
  return 0;
}

// Pending keys: asked for once, promoted to records when the service gave them, forgotten
// a minute after they were added.
void WorkPending(AuthClient* client, uint64_t now) {
  for (LinkedList_Node* n = client->m_Pending.m_First; n != nullptr;) {
    auto* key = static_cast<AuthClientKey*>(n->m_Value);
    n = n->m_Next;
    if (key->m_Added == 0) key->m_Added = now;
    if (HasPublic(key) && key->m_State == Auth_ClientKey_Idle) {
      LinkedList_Remove(&client->m_Pending, key);
      key->m_Pending = 0;
      if (LinkedList_AddLast(&client->m_Keys, key) != 0) FreeKey(key);
      continue;
    }
    if (now >= key->m_Added + Auth_Client_PendingKeyMs) {
      if (client->m_Session != nullptr && client->m_Session->m_Session != nullptr)
        dIdeSession_RemoveCallbacks(client->m_Session->m_Session, key);
      LinkedList_Remove(&client->m_Pending, key);
      FreeKey(key);
      continue;
    }
    if (client->m_EncryptedChild != nullptr && key->m_State == Auth_ClientKey_Idle && !key->m_RequestedOnce)
      SendGetKey(key, now);
  }
}

// Uploads both halves of a key. A failure leaves the key's state alone, so when the GetKey message
// that led here is removed, the key becomes idle and is asked for again after its interval.
int SendSetKey(AuthClientKey* key, uint64_t now) {
  AuthClient* client = key->m_Client;
  // The body carries the private key, so it goes only over the encrypted child.
  if (client->m_EncryptedChild == nullptr) return -1;
  ComMessage* m = nullptr;
  int rc = dIdeSession_CreateMessage(client->m_EncryptedChild, nullptr, ComMessage_Type_Request, "SetKey", -1, &m);
  if (rc != 0) {
    wrintf("dIdeSession_CreateMessage: %i", rc);
    return -1;
  }
  if (Auth_Client_WriteSetKeyBody(key, &m->body) != 0) {
    dIdeSession_DestroyMessage(client->m_EncryptedChild->m_Device, m);
    return -1;
  }
  rc = dIdeSession_SendMessage(client->m_EncryptedChild, m, Auth_Client_RequestTimeoutMs,
                               Auth_Client_RequestTransmissions, Auth_ClientKet_SetKey_Callback, key);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i", rc);
    m->state = ComMessage_State_REMOVE;
    return -1;
  }
  // Set after the send was accepted. This state also tells the GetKey callback not to mark the key
  // idle while the upload is under way.
  key->m_State = Auth_ClientKey_SetKeyPending;
  key->m_LastRequest = now;
  client->m_SetKeys++;
  return 0;
}

void SendGetKey(AuthClientKey* key, uint64_t now) {
  AuthClient* client = key->m_Client;
  // Stamped before anything can fail: a failed attempt then waits a full interval, where an
  // unstamped one would be repeated on every scheduler pass.
  key->m_LastRequest = now;
  key->m_RequestedOnce = 1;
  ComMessage* m = nullptr;
  int rc = dIdeSession_CreateMessage(client->m_EncryptedChild, nullptr, ComMessage_Type_Request, "GetKey", -1, &m);
  if (rc != 0) {
    wrintf("dIdeSession_CreateMessage: %i", rc);
    return;
  }
  if (Auth_Client_WriteGetKeyBody(key, &m->body) != 0) {
    m->state = ComMessage_State_REMOVE;
    return;
  }
  rc = dIdeSession_SendMessage(client->m_EncryptedChild, m, Auth_Client_RequestTimeoutMs,
                               Auth_Client_RequestTransmissions, Auth_ClientKet_GetKey_Callback, key);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i", rc);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  // Only an accepted message makes the key pending, because only such a message can bring the
  // REMOVED event that ends the state.
  key->m_State = Auth_ClientKey_GetKeyPending;
  client->m_GetKeys++;
}

// Builds the network and the encrypted session when they are missing.
void EnsureSetup(AuthClient* client) {
  if (client->m_Network == nullptr) {
    ComValue id{};
    ComValue_SetUUID(&id, client->m_NetworkId);
    int rc = CloudClient_NewNetwork(nullptr, &id, &client->m_Network);
    if (rc != 0) {
      if (rc != -1) wrintf("CloudClientNetwork_InitializePtr: %i", rc);
      wrintf("CloudClient_NewNetwork: %i", rc);
      client->m_Network = nullptr;
      return;
    }
  }
  if (client->m_Session == nullptr) {
    ComValue function{}, dst{};
    ComValue_SetString(&function, "Auth", 0);
    ComValue_SetUUID(&dst, client->m_ServiceId);
    int rc = CloudClientNetwork_OpenSession(client->m_Network, &function, nullptr, &dst, &client->m_Session);
    if (rc != 0) {
      wrintf("CloudClientNetwork_OpenSession: %i", rc);
      client->m_Session = nullptr;
      return;
    }
    dIdeSession* s = client->m_Session->m_Session;
    // First in the list: the client learns of an encrypted child before anybody else.
    auto* hook = new (std::nothrow) EventHook{EVENTHOOK_ANY, client, Auth_Client_SessionEvent};
    if (hook != nullptr && LinkedList_AddFirst(&s->m_EventHooks, hook) == 0) {
      client->m_HookAdded = 1;
    } else {
      delete hook;
    }
    const int encrypt = dIdeSession_Encrypt(s);
    if (encrypt != 0) wrintf("dIdeSession_Encrypt: %i", encrypt);
  }
}

}  // namespace

// Writes the version, the 16-byte id and a flag telling whether both halves are held. If they are,
// the signed and self-signed flags and two 16-byte hashes follow, so the body is 18 bytes without
// keys and 52 with them. The service gets hashes here, not key material. Results are collected in
// w, so one failed append fails the whole body.
int Auth_Client_WriteGetKeyBody(AuthClientKey* key, Buffer* body) {
  int w = Buffer_AddUInt8(body, kGetKeyVersion);
  w |= Buffer_AddBuffer(body, key->m_UUID, 16);
  if (HasPrivate(key) && HasPublic(key)) {
    uint8_t privateHash[16], publicHash[16];
    ComPrivateKey_GetHash(key->m_PrivateKey, privateHash);
    ComPublicKey_GetHash(key->m_PublicKey, publicHash);
    w |= Buffer_AddUInt8(body, 1);
    w |= Buffer_AddUInt8(body, key->m_PublicKey->m_IsSigned ? 1 : 0);
    w |= Buffer_AddUInt8(body, key->m_PublicKey->m_IsSelfSigned ? 1 : 0);
    w |= Buffer_AddBuffer(body, privateHash, 16);
    w |= Buffer_AddBuffer(body, publicHash, 16);
  } else {
    w |= Buffer_AddUInt8(body, 0);
  }
  return w == 0 ? 0 : -1;
}

// The body is a version byte, the private image and then the public image, with no length field
// between them; a reader finds the second image from the length in the first one's header. Without
// both halves nothing is written.
int Auth_Client_WriteSetKeyBody(AuthClientKey* key, Buffer* body) {
  if (!HasPrivate(key) || !HasPublic(key)) return -1;
  uint8_t bytes[KEYFILE_WRITE_BUFFER];
  size_t length = sizeof(bytes);
  if (ComPrivateKey_ToBytes(key->m_PrivateKey, bytes, &length) != 0) return -1;
  int w = Buffer_AddUInt8(body, kBodyVersion);
  w |= Buffer_AddBuffer(body, bytes, static_cast<uint32_t>(length));
  // Wiped before w is examined, so this stack copy of the private key is also cleared when the
  // append failed.
  KeyFile_Wipe(bytes, sizeof(bytes));
  size_t publicLength = 0;
  if (w != 0 || ComPublicKey_ToBuffer(key->m_PublicKey, body, &publicLength) != 0) return -1;
  return 0;
}

// Finds or creates the record for an id, creating the global client first if needed. For an id
// already held the files are reloaded and the mode argument is ignored. The record given out stays
// owned by the client. Returns 0, or -2 on failure.
int Auth_Client_AddKey(const char* uuidText, int mode, AuthClientKey** out) {
  if (out != nullptr) *out = nullptr;
  if (g_AuthClient == nullptr && Auth_Client_InitializeGlobal() < 0) return -2;
  AuthClient* client = g_AuthClient;
  EnsureServiceKey(client);
  if (uuidText != nullptr) {
    if (AuthClientKey* existing = FindKey(client, uuidText)) {
      ReloadKey(existing);
      if (out != nullptr) *out = existing;
      return 0;
    }
  }
  wrintf("Auth_ClientKey_Initialize: %s\r\n", uuidText ? uuidText : "");
  auto* key = new (std::nothrow) AuthClientKey{};
  if (key == nullptr) {
    wrintf("Auth_ClientKey_InitializePtr: %i", -1);
    return -2;
  }
  key->m_Client = client;
  uint8_t parsed[uuid_OutputSize];
  if (uuidText == nullptr || uuid_Parse(parsed, uuidText) != 0) {
    wrintf("Auth_ClientKey_Initialize: %i\r\n", -1);
    wrintf("Auth_ClientKey_InitializePtr: %i", -2);
    delete key;
    return -2;
  }
  std::memcpy(key->m_UUID, parsed, 16);
  uuid_ToString(parsed, key->m_UUIDText);
  // A private key that cannot be loaded is logged and tolerated, as a peer normally has only a
  // public one. A failure to set up the public record below ends the call.
  int rc = ComPrivateKey_InitializePtr(key->m_UUIDText, &key->m_PrivateKey);
  if (rc < 0) wrintf("ComPrivateKey_InitializePtr: %i", rc);
  rc = ComPublicKey_InitializePtr(key->m_UUIDText, &key->m_PublicKey);
  if (rc < 0) {
    wrintf("ComPublicKey_InitializePtr: %i", rc);
    wrintf("Auth_ClientKey_Initialize: %i\r\n", -2);
    wrintf("Auth_ClientKey_InitializePtr: %i", -2);
    ComPrivateKey_DisposePtr(&key->m_PrivateKey);
    delete key;
    return -2;
  }
  if (key->m_PrivateKey != nullptr) ComPrivateKey_Printf(key->m_PrivateKey);
  ComPublicKey_Printf(key->m_PublicKey);
  key->m_Mode = mode;
  // An idle key that was never requested is due at once, so the first task pass with an encrypted
  // child asks for it.
  key->m_State = Auth_ClientKey_Idle;
  key->m_Interval = Auth_Client_KeyIntervalMs;
  // Linking comes last, so the task never sees a half-built record, and on failure everything can
  // still be freed here.
  if (LinkedList_AddLast(&client->m_Keys, key) != 0) {
    ComPrivateKey_DisposePtr(&key->m_PrivateKey);
    ComPublicKey_DisposePtr(&key->m_PublicKey);
    delete key;
    return -2;
  }
  if (out != nullptr) *out = key;
  return 0;
}

int Auth_Client_Initialize(AuthClient* client) {
  std::memset(client, 0, sizeof(*client));
  LinkedList_Initialize(&client->m_Keys);
  LinkedList_Initialize(&client->m_Pending);
  if (Folder_Create(KEYFILE_FOLDER) < 0) return -1;
  uint8_t parsed[uuid_OutputSize];
  uuid_Parse(parsed, Auth_Client_NetworkId);
  std::memcpy(client->m_NetworkId, parsed, 16);
  uuid_Parse(parsed, Auth_Client_ServiceId);
  std::memcpy(client->m_ServiceId, parsed, 16);
  EnsureServiceKey(client);
  client->m_Task = StateMachineWorker_CreateTask(client, Auth_Client_TaskWork, "Auth_Client", nullptr);
  dIdeSession_SetKeyLookup(client, LookupKey);
  return 0;
}

int Auth_Client_InitializeGlobal() {
  if (g_AuthClient != nullptr) return 1;
  auto* client = new (std::nothrow) AuthClient{};
  wrintf("Auth_Client_InitializePtr(%p)", static_cast<void*>(client));
  if (client == nullptr) return -1;
  g_AuthClient = client;  // the service key download reports back to it
  int rc = Auth_Client_Initialize(client);
  if (rc != 0) {
    Log_Printf("Auth_Client_Initialize: %i\r\n", rc);
    g_AuthClient = nullptr;
    LinkedList_Dispose(&client->m_Keys);
    delete client;
    return rc;
  }
  return 0;
}

void Auth_Client_DisposeGlobal() {
  AuthClient* client = g_AuthClient;
  if (client == nullptr) return;
  dIdeSession_SetKeyLookup(nullptr, nullptr);
  if (client->m_Download != nullptr) SimpleHTTPClient_Dispose(client->m_Download);
  client->m_Download = nullptr;
  if (client->m_Task != nullptr) client->m_Task->m_Dispose = 1;
  // The sessions and the network belong to the cloud client, which closes them; callbacks
  // that still name our keys are cleared first.
  if (client->m_Session != nullptr && client->m_Session->m_Session != nullptr) {
    for (LinkedList_Node* n = client->m_Keys.m_First; n != nullptr; n = n->m_Next)
      dIdeSession_RemoveCallbacks(client->m_Session->m_Session, n->m_Value);
    dIdeSession_RemoveCallbacks(client->m_Session->m_Session, client);
    // Our hook is owned by the session's list: unlink it so nothing calls back into a
    // freed client.
    for (LinkedList_Node* n = client->m_Session->m_Session->m_EventHooks.m_First; n != nullptr; n = n->m_Next) {
      auto* hook = static_cast<EventHook*>(n->m_Value);
      if (hook->m_Context == client) {
        LinkedList_Remove(&client->m_Session->m_Session->m_EventHooks, hook);
        delete hook;
        break;
      }
    }
  }
  for (LinkedList* list : {&client->m_Keys, &client->m_Pending}) {
    if (client->m_Session != nullptr && client->m_Session->m_Session != nullptr && list == &client->m_Pending) {
      for (LinkedList_Node* n = list->m_First; n != nullptr; n = n->m_Next)
        dIdeSession_RemoveCallbacks(client->m_Session->m_Session, n->m_Value);
    }
    while (list->m_Count > 0) FreeKey(static_cast<AuthClientKey*>(LinkedList_RemoveFirst(list)));
    LinkedList_Dispose(list);
  }
  delete client;
  g_AuthClient = nullptr;
}

void Auth_Client_Work(AuthClient* client, uint64_t now) {
  client->m_Started = 1;
  if (now >= client->m_NextWork) {
    client->m_NextWork = now + 1000;
    EnsureSetup(client);
  }
  WorkPending(client, now);
  if (client->m_EncryptedChild == nullptr) return;
  for (LinkedList_Node* n = client->m_Keys.m_First; n != nullptr; n = n->m_Next) {
    auto* key = static_cast<AuthClientKey*>(n->m_Value);
    if (key->m_State != Auth_ClientKey_Idle) continue;
    if (key->m_RequestedOnce && now < key->m_LastRequest + key->m_Interval) continue;
    SendGetKey(key, now);
  }
}

void Auth_Client_TaskWork(StateMachineTask* task, uint64_t now) {
  Auth_Client_Work(static_cast<AuthClient*>(task->m_Context), now);
}

int Auth_ClientKet_GetKey_Callback(void* context, int event, ComMessage* /*message*/, ComMessage* related,
                                   uint64_t now) {
  auto* key = static_cast<AuthClientKey*>(context);
  if (event == ComMessage_Event_REMOVED) {
    key->m_LastRequest = now;
    if (key->m_State != Auth_ClientKey_SetKeyPending) key->m_State = Auth_ClientKey_Idle;
    return ComMessage_Callback_NotHandled;
  }
  if (event != ComMessage_Event_RESPONSE || related == nullptr) return ComMessage_Callback_NotHandled;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&related->body, &version) != 0 || (version != 1 && version != 2)) {
    wrintf("Received unknown response version! > %u", static_cast<unsigned>(version));
    return ComMessage_Callback_Finished;
  }
  int code = -1;
  uint8_t c = 0;
  if (Buffer_ReadUInt8(&related->body, &c) == 0) code = c;
  if (code == 1) return ComMessage_Callback_Finished;
  if (code == 0) {
    Buffer* b = &related->body;
    bool privatePresent = true, publicPresent = true;
    if (version == 2) {
      uint8_t p = 0;
      privatePresent = Buffer_ReadUInt8(b, &p) == 0 && p == 1;
    }
    if (privatePresent) {
      ComPrivateKey* parsed = nullptr;
      ComPrivateKey_InitializePtr(nullptr, &parsed);
      if (parsed != nullptr) ComPrivateKey_SetID(parsed, key->m_UUIDText);
      // The record carries the asked id, so an image of another key is refused.
      const size_t length = ImageLength(b);
      int rc = parsed != nullptr && length > 0 ? ComPrivateKey_FromBytes(parsed, b->m_ReadPtr, length) : -1;
      if (rc != 0) {
        wrintf("ComPrivateKey_FromBytes: %i\r\n", rc);
        wrintf("ComPrivateKey_FromBuffer: %i", -1);
        ComPrivateKey_DisposePtr(&parsed);
        return ComMessage_Callback_Finished;
      }
      // The public image follows the private one, whose length its own header gives.
      const size_t imageLength = ImageLength(b);
      b->m_ReadPtr += imageLength;
      b->m_BytesLeft -= static_cast<uint32_t>(imageLength);
      if (key->m_Mode == Auth_ClientKey_Own) {
        int s = ComPrivateKey_SaveToFile(parsed, nullptr);
        if (s != 0) wrintf("ComPrivateKey_Save: %i", s);
        else key->m_Client->m_KeysStored++;
      }
      ComPrivateKey_DisposePtr(&parsed);
    }
    if (version == 2) {
      uint8_t p = 0;
      publicPresent = Buffer_ReadUInt8(b, &p) == 0 && p == 1;
    }
    if (publicPresent) {
      ComPublicKey* parsed = nullptr;
      ComPublicKey_InitializePtr(nullptr, &parsed);
      if (parsed != nullptr) ComPublicKey_SetID(parsed, key->m_UUIDText);
      const size_t length = ImageLength(b);
      int rc = parsed != nullptr && length > 0 ? ComPublicKey_FromBytes(parsed, b->m_ReadPtr, length) : -1;
      if (rc != 0) {
        wrintf("ComPublicKey_FromBytes: %i\r\n", rc);
        wrintf("ComPublicKey_FromBuffer: %i", -1);
      } else if (SameAsFile(key->m_UUIDText, b->m_ReadPtr, length)) {
        // The copy on disk is this one already (a peer key is sent whole every time).
      } else {
        int s = ComPublicKey_SaveToFile(parsed, nullptr);
        wrintf("ComPublicKey_Save: %i", s);
        if (s == 0) {
          ComPublicKey_Printf(parsed);
          key->m_Client->m_KeysStored++;
        }
      }
      ComPublicKey_DisposePtr(&parsed);
    }
    ReloadKey(key);
    return ComMessage_Callback_Finished;
  }
  wrintf("Auth_ClientKet_GetKey_Callback: server response code = %i", code);
  if (key->m_Mode == Auth_ClientKey_Own && HasPrivate(key) && HasPublic(key)) SendSetKey(key, now);
  return ComMessage_Callback_Finished;
}

// The content of the answer is not examined. Removal makes the key idle with a fresh timestamp, so
// the next GetKey after the interval shows what the service holds.
int Auth_ClientKet_SetKey_Callback(void* context, int event, ComMessage* /*message*/, ComMessage* /*related*/,
                                   uint64_t now) {
  auto* key = static_cast<AuthClientKey*>(context);
  if (event == ComMessage_Event_REMOVED) {
    key->m_LastRequest = now;
    key->m_State = Auth_ClientKey_Idle;
  }
  return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

int Auth_Client_SetPublicKey_Callback(void* context, int event, ComMessage* /*message*/, ComMessage* /*related*/,
                                      uint64_t /*now*/) {
  auto* client = static_cast<AuthClient*>(context);
  // Confirmed: the service now holds our key, so the handshake is tried again.
  if (event == ComMessage_Event_CONFIRMED && client == g_AuthClient && client->m_Session != nullptr &&
      client->m_Session->m_Session != nullptr) {
    dIdeSession* s = client->m_Session->m_Session;
    if (s->m_EncryptionState == dIdeSession_Encryption_None) {
      s->m_EncryptionState = dIdeSession_Encryption_Wanted;
      s->m_NextEncrypt = 0;
    }
  }
  return ComMessage_Callback_NotHandled;
}

int Auth_Client_SendNotification_Callback(void* /*client*/, int event, ComMessage* /*message*/,
                                          ComMessage* /*related*/, uint64_t /*now*/) {
  wrintf("Auth_Client_SendNotification_Callback: %s", ComMessage_EventName(event));
  return 0;
}

// Receives the events of the opened session and of its encrypted child; data is the session
// concerned, which need not be client->m_Session.
int Auth_Client_SessionEvent(LinkedList* /*list*/, int32_t event, EventHook* hook, void* data) {
  auto* client = static_cast<AuthClient*>(hook->m_Context);
  auto* session = static_cast<dIdeSession*>(data);
  wrintf("Auth_Client_SessionEvent: %s",
         event >= 0 && event < dIdeSession_Event_Count ? dIdeSession_Event_PRI[event] : "?");
  switch (event) {
    case dIdeSession_Event_Encrypted:
      // From here on Auth_Client_Work may send key requests, all of them over this child.
      client->m_EncryptedChild = session;
      break;
    case dIdeSession_Event_RemoteMissingPublicKey: {
      // The service cannot complete the handshake without this device's public key. It is sent
      // over the opened session, as there is no encrypted one yet, and the callback asks for
      // encryption again once delivery is confirmed.
      dIdeDevice* device = client->m_Network != nullptr ? client->m_Network->m_Device : nullptr;
      if (device == nullptr || device->m_PublicKey == nullptr || device->m_PublicKey->m_Key == nullptr) {
        wrintf("Warning! Remote auth server wants this device public key, but we do not have it!");
        break;
      }
      ComMessage* m = nullptr;
      int rc = dIdeSession_CreateMessage(client->m_Session->m_Session, nullptr, ComMessage_Type_Ack, "SetPublicKey",
                                         -1, &m);
      if (rc != 0) {
        wrintf("dIdeSession_CreateMessage: %i", rc);
        break;
      }
      size_t length = 0;
      if (Buffer_AddUInt8(&m->body, kBodyVersion) != 0 || ComPublicKey_ToBuffer(device->m_PublicKey, &m->body, &length) != 0) {
        m->state = ComMessage_State_REMOVE;
        break;
      }
      rc = dIdeSession_SendMessage(client->m_Session->m_Session, m, Auth_Client_RequestTimeoutMs,
                                   Auth_Client_RequestTransmissions, Auth_Client_SetPublicKey_Callback, client);
      if (rc != 0) {
        wrintf("dIdeSession_SendMessage: %i", rc);
        m->state = ComMessage_State_REMOVE;
        break;
      }
      // Puts the next EnsureSetup call 4 s off instead of the usual 1 s. Only setup is delayed,
      // not the key scan.
      client->m_NextWork = dIdeTransport_Now(device->m_Transport) + 4000;
      wrintf("Auth_Client_SessionEvent: Sent public key to remote auth server.");
      break;
    }
    case dIdeSession_Event_EncryptFailed:
    case dIdeSession_Event_Uncrypted:
      // With no child, Auth_Client_Work stops sending; keys with a request under way stay pending
      // until their messages are removed.
      client->m_EncryptedChild = nullptr;
      break;
    case dIdeSession_Event_Disposed:
      // The session frees its own hook list.
      client->m_EncryptedChild = nullptr;
      client->m_HookAdded = 0;
      // Only the loss of the opened session clears m_Session, after which the next EnsureSetup
      // opens a new one with a new hook. The disposal of a child leaves it in place.
      if (client->m_Session != nullptr && client->m_Session->m_Session == session) client->m_Session = nullptr;
      break;
    default:
      break;
  }
  return 0;
}

// Sends two texts to a recipient and reports whether the message was handed over, not whether it
// arrived. Returns -1 without client or network, -2 without a session, -3 if no message could be
// created and -4 if filling or sending it failed. It needs only the opened session, not the
// encrypted child.
int Auth_Client_SendNotification(const uint8_t recipient[16], const char* firstText, const char* secondText) {
  int result = 0;
  AuthClient* client = g_AuthClient;
  ComMessage* m = nullptr;
  if (client == nullptr || client->m_Network == nullptr) {
    result = -1;
  } else if (client->m_Session == nullptr || client->m_Session->m_Session == nullptr) {
    result = -2;
  } else {
    int rc = dIdeSession_CreateMessage(client->m_Session->m_Session, nullptr, ComMessage_Type_Request,
                                       "SendNotification", -1, &m);
    if (rc != 0) {
      wrintf("dIdeSession_CreateMessage: %i", rc);
      result = -3;
    } else {
      const char* a = firstText ? firstText : "";
      const char* b = secondText ? secondText : "";
      int w = Buffer_AddUInt8(&m->body, kBodyVersion);
      w |= Buffer_AddBuffer(&m->body, recipient, 16);
      // Each text goes out with its terminating zero, which separates the two; a null text becomes
      // a lone zero. "Hi" and "door" give 1 + 16 + 3 + 5 = 25 bytes.
      w |= Buffer_AddBuffer(&m->body, a, static_cast<uint32_t>(std::strlen(a)) + 1);
      w |= Buffer_AddBuffer(&m->body, b, static_cast<uint32_t>(std::strlen(b)) + 1);
      // A body that could not be filled is not sent; its -7 appears only in the log, and the
      // caller gets -4. The transmission count is 1 here, unlike the key requests.
      rc = w == 0 ? dIdeSession_SendMessage(client->m_Session->m_Session, m, Auth_Client_RequestTimeoutMs, 1,
                                            Auth_Client_SendNotification_Callback, client)
                  : -7;
      if (rc != 0) {
        wrintf("dIdeSession_SendMessage: %i", rc);
        m->state = ComMessage_State_REMOVE;
        result = -4;
      }
    }
  }
  wrintf("Auth_Client_SendNotification: %i\r\n", result);
  return result;
}
