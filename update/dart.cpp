#include "update/dart.hpp"

#include <jansson.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "cloud/cloudclient.hpp"
#include "dide/device.hpp"
#include "dide/message.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/buffer.hpp"
#include "foundation/files.hpp"
#include "foundation/hex.hpp"
#include "foundation/log.hpp"
#include "foundation/url.hpp"
#include "foundation/uuid.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/eventhooks.hpp"
#include "runtime/scheduler.hpp"

dartClient* g_DartClient = nullptr;

const char* const dartClientFile_State_PRI[dartClientFile_State_Count] = {
    "Init",          "NoLocalFile", "Send",  "SendTimeout", "SendRequested", "SendAccepted", "SendRejected",
    "SendNotNeeded", "Sending",     "Sent",  "Timeout",     "Failed",        "Restart",      "Error",
    "Done"};

const char* dartClientFile_StateName(uint32_t state) {
  return state < dartClientFile_State_Count ? dartClientFile_State_PRI[state] : "?";
}

namespace {

bool PathExists(const char* path) {
  struct stat st{};
  return path && path[0] && stat(path, &st) == 0;
}

// A ":port" in the URL's authority (after any user info).
bool HasExplicitPort(const char* url) {
  const char* start = std::strstr(url, "://");
  if (!start) return false;
  start += 3;
  size_t length = std::strcspn(start, "/?#");
  const char* at = static_cast<const char*>(std::memchr(start, '@', length));
  if (at) {
    length -= static_cast<size_t>(at + 1 - start);
    start = at + 1;
  }
  return std::memchr(start, ':', length) != nullptr;
}

// The encrypted child of the client's session, once the handshake is through.
dIdeSession* EncryptedChild(const dartClient* c) {
  dIdeSession* s = c->m_Session ? c->m_Session->m_Session : nullptr;
  if (!s || s->m_EncryptionState != dIdeSession_Encryption_Established) return nullptr;
  return s->m_EncryptedChild;
}

const char* PathText(const dartClientFile* f) { return f->m_Path.m_Str ? f->m_Path.m_Str : ""; }

void SetState(dartClientFile* f, uint32_t state) { f->m_State = state; }

// Size and MD5 of the file as it is now. 0, or the failing step's code (logged).
int MeasureFile(const char* path, int64_t* size, uint8_t md5[16]) {
  FILE* fp = nullptr;
  if (File_Open(&fp, path, "rb") != 0 || !fp) {
    wrintf("File_Open(\"%s\") failed! (%i)", path, -1);
    return -1;
  }
  int32_t n = File_GetSize(fp);
  int rc = n < 0 ? -3 : File_Hash(fp, path, md5);
  std::fclose(fp);
  if (rc != 0) {
    wrintf("File_Hash: %i", rc);
    return -2;
  }
  *size = n;
  return 0;
}

// ---- The session ----------------------------------------------------------------------


int OpenSession(dartClient* c) {
  ComValue function{}, dst{};
  ComValue_SetString(&function, dartClient_Function, 0);
  uint8_t service[uuid_OutputSize];
  uuid_Parse(service, dartClient_ServiceId);
  ComValue_SetUUID(&dst, service);
  int rc = CloudClientNetwork_OpenSession(c->m_Network, &function, nullptr, &dst, &c->m_Session);
  ComValue_Clear(&function);
  if (rc != 0 || !c->m_Session) {
    wrintf("CloudClientNetwork_OpenSession: %i", rc);
    c->m_Session = nullptr;
    return -1;
  }
  dIdeSession* s = c->m_Session->m_Session;
  // First in the list: the client learns of its encrypted child before anybody else.
  auto* hook = new (std::nothrow) EventHook{EVENTHOOK_ANY, c, dartClient_SessionEvent};
  if (hook && LinkedList_AddFirst(&s->m_EventHooks, hook) == 0) c->m_Hook = hook;
  else delete hook;
  wrintf("dIdeSession_Encrypt: %i", dIdeSession_Encrypt(s));
  s->m_FuncOut.m_Context = c;
  s->m_FuncOut.received = dartClient_MessageReceived;
  s->m_FuncOut.json = dartClient_JSONMessageReceived;
  s->m_FuncOut.next = nullptr;
  return 0;
}

// ---- The file steps -------------------------------------------------------------------

void StepSend(dartClientFile* f) {
  dIdeSession* child = EncryptedChild(f->m_Client);
  if (!child) return;  // wait for the encrypted session
  ComMessage* m = nullptr;
  int rc = dIdeSession_CreateMessage(child, nullptr, ComMessage_Type_Request, dartClient_RequestMethod, -1, &m);
  if (rc != 0 || !m) {
    wrintf("dIdeSession_CreateMessage: %i", rc);
    return;
  }
  if (dartClientFile_WriteRequest(f, &m->body) != 0) {
    dIdeSession_DestroyMessage(child->m_Device, m);
    SetState(f, dartClientFile_State_Error);
    return;
  }
  rc = dIdeSession_SendMessage(child, m, dartClientFile_RequestTimeoutMs, dartClientFile_RequestTransmissions,
                               dartClientFile_req_callback, f);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i", rc);
    wrintf("dIdeSession_SendMessage: %i", -1);
    dIdeSession_DestroyMessage(child->m_Device, m);
    SetState(f, dartClientFile_State_Error);
    return;
  }
  f->m_Client->m_Requests++;
  SetState(f, dartClientFile_State_SendRequested);
}

void PrintUrlParts(const char* url) {
  yuarel u{};
  if (yuarel_init(&u, url) != 0) return;
  auto text = [](const char* s) { return s ? s : "NULL"; };
  wrintf("----------yuarel-----------\r");
  wrintf("scheme: %s\r\n", text(u.m_Scheme));
  wrintf("username: %s\r\n", text(u.m_User));
  wrintf("password: %s\r\n", u.m_Password ? "******" : "NULL");
  wrintf("host: %s\r\n", text(u.m_Host));
  wrintf("port: %i\r\n", u.m_Port);
  wrintf("path: %s\r\n", text(u.m_Path));
  wrintf("query: %s\r\n", text(u.m_Query));
  wrintf("fragment: %s\r\n", text(u.m_Fragment));
  wrintf("---------------------------\r");
  yuarel_dispose(&u);
}

// The upload of exactly what the request announced: a file that changed since is not
// sent (a new request announces the new content).
void StepSendAccepted(dartClientFile* f) {
  const char* url = f->m_Url.m_Str ? f->m_Url.m_Str : "";
  PrintUrlParts(url);
  char upload[dartClientFile_MaxUrl + 64];
  if (dartClientFile_UploadUrl(url, f->m_WriteKey, upload, sizeof upload) != 0) {
    wrintf("dartClientFile: refused upload URL from the service");
    SetState(f, dartClientFile_State_Failed);
    return;
  }
  int64_t size = -1;
  uint8_t md5[16];
  if (MeasureFile(PathText(f), &size, md5) != 0 || size != f->m_AnnouncedSize ||
      std::memcmp(md5, f->m_AnnouncedMD5, 16) != 0) {
    wrintf("dartClientFile: \"%s\" changed since it was announced", PathText(f));
    SetState(f, dartClientFile_State_Failed);
    return;
  }
  char shown[dartClientFile_MaxUrl + 64];
  std::snprintf(shown, sizeof shown, "%.*s******", static_cast<int>(std::strlen(upload) - 2 * dartClientFile_KeyBytes),
                upload);
  wrintf("dartClientFile_PostCallback: Uploading file \"%s\" to URL: \"%s\"\r\n", PathText(f), shown);
  SimpleHTTPClient_Request r{};
  r.m_Url = upload;
  r.m_Context = f;
  r.m_Callback = dartClientFile_UPLOAD_Callback;
  r.m_Timeout = dartClientFile_UploadTimeoutMs;
  r.m_FilePath = PathText(f);
  r.m_Handle = &f->m_Upload;
  // An upload that does not start has no callback: it fails here instead of hanging in Sending.
  if (SimpleHTTPClient_PUT(&r) != 0) {
    f->m_Upload = nullptr;
    SetState(f, dartClientFile_State_Failed);
    return;
  }
  f->m_Client->m_Uploads++;
  SetState(f, dartClientFile_State_Sending);
}

void StepState(dartClientFile* f, uint64_t now) {
  switch (f->m_State) {
    case dartClientFile_State_NoLocalFile:
      if (!f->m_NoPath && PathExists(PathText(f))) SetState(f, dartClientFile_State_Send);
      break;
    case dartClientFile_State_Restart:
      SetState(f, dartClientFile_State_Send);
      break;
    case dartClientFile_State_Send:
      StepSend(f);
      break;
    case dartClientFile_State_SendTimeout:
      wrintf("dartClient failed to send file! Timeout occured when requesting to send file!");
      SetState(f, dartClientFile_State_Send);
      break;
    case dartClientFile_State_SendRejected:
      SetState(f, dartClientFile_State_Error);
      break;
    case dartClientFile_State_SendAccepted:
      StepSendAccepted(f);
      break;
    case dartClientFile_State_SendNotNeeded:
    case dartClientFile_State_Sent:
      SetState(f, dartClientFile_State_Done);
      break;
    case dartClientFile_State_Failed:
      SetState(f, dartClientFile_State_Restart);
      f->m_ResumeAt = now + dartClientFile_RetryMs;
      break;
    default:
      break;
  }
}

void DisposeFile(dartClientFile* f) {
  wrintf("dartClientFile_Dispose(%p)", static_cast<void*>(f));
  if (f->m_Upload) SimpleHTTPClient_Dispose(f->m_Upload);  // no callback follows
  f->m_Upload = nullptr;
  if (f->m_Client && EncryptedChild(f->m_Client)) dIdeSession_RemoveCallbacks(EncryptedChild(f->m_Client), f);
  for (LinkedList_Node* n = f->m_Holders.m_First; n; n = n->m_Next) {
    *static_cast<dartClientFile**>(n->m_Value) = nullptr;  // nobody keeps a freed record
  }
  LinkedList_Dispose(&f->m_Holders);
  wString_Dispose(&f->m_Path);
  wString_Dispose(&f->m_Url);
  delete f;
}

dartClientFile* FindFile(dartClient* c, const char* path) {
  for (LinkedList_Node* n = c->m_Files.m_First; n; n = n->m_Next) {
    auto* f = static_cast<dartClientFile*>(n->m_Value);
    if (std::strcmp(PathText(f), path) == 0) return f;
  }
  return nullptr;
}

int NewFile(dartClient* c, const char* path, dartClientFile** out) {
  if (c->m_Files.m_Count >= static_cast<int32_t>(dartClient_MaxFiles)) {
    wrintf("dartClientFile_Initialize: %i\r\n", -1);
    wrintf("dartClientFile_InitializePtr: %i", -2);
    return -1;
  }
  int32_t size = 0;
  FILE* fp = std::fopen(path, "rb");
  if (fp) {
    size = File_GetSize(fp);
    std::fclose(fp);
    if (size < 0 || size > dartClient_MaxFileSize) {
      wrintf("dartClientFile_Initialize: %i\r\n", -2);
      wrintf("dartClientFile_InitializePtr: %i", -2);
      return -1;
    }
  }
  auto* f = new (std::nothrow) dartClientFile{};
  if (!f || wString_Initialize(&f->m_Path, 64) != 0 || wString_Initialize(&f->m_Url, 64) != 0 ||
      wString_Set(&f->m_Path, path) != 0) {
    if (f) {
      wString_Dispose(&f->m_Path);
      wString_Dispose(&f->m_Url);
    }
    delete f;
    wrintf("dartClientFile_InitializePtr: %i", -1);
    return -1;
  }
  f->m_Client = c;
  f->m_Size = size;
  f->m_NoPath = path[0] ? 0 : 1;
  LinkedList_Initialize(&f->m_Holders);
  bool exists = fp != nullptr;
  f->m_State = exists ? dartClientFile_State_Send : dartClientFile_State_NoLocalFile;
  wrintf("dartClientFile_Send: %i", exists ? 0 : -2);
  wrintf("dartClientFile_Initialize(%p): \"%s\" > %s", static_cast<void*>(f), path, dartClientFile_StateName(f->m_State));
  if (LinkedList_AddLast(&c->m_Files, f) != 0) {
    DisposeFile(f);
    return -1;
  }
  *out = f;
  return 0;
}

bool ReadKey(Buffer* body, uint8_t key[dartClientFile_KeyBytes]) {
  if (body->m_BytesLeft < dartClientFile_KeyBytes) return false;
  std::memcpy(key, body->m_ReadPtr, dartClientFile_KeyBytes);
  Buffer_Read(body, nullptr, dartClientFile_KeyBytes);
  return true;
}

// The answer to "req"; the new state.
uint32_t ReadAnswer(dartClientFile* f, ComMessage* answer) {
  // URL and keys count only from the encrypted session: anything else could be anybody's.
  if (!answer || !answer->cryptography.AES_Decrypted) return dartClientFile_State_Failed;
  Buffer* body = &answer->body;
  uint8_t version = 0, code = dartClient_Answer_Upload;
  if (body->m_BytesLeft == 0 || Buffer_ReadUInt8(body, &version) != 0 || version != dartClient_BodyVersion) {
    return dartClientFile_State_Failed;
  }
  if (body->m_BytesLeft > 0) Buffer_ReadUInt8(body, &code);
  if (code > dartClient_Answer_NotNeeded) {
    wrintf("Failed to request a dartTransfer! Server returned errorcode: %i", code);
    return dartClientFile_State_Failed;
  }
  std::memset(f->m_ReadKey, 0, sizeof f->m_ReadKey);
  std::memset(f->m_WriteKey, 0, sizeof f->m_WriteKey);
  const void* nul = body->m_BytesLeft ? std::memchr(body->m_ReadPtr, 0, body->m_BytesLeft) : nullptr;
  if (!nul) {
    wrintf("Failed to read url from dartServer response!");
    return dartClientFile_State_Failed;
  }
  const char* url = reinterpret_cast<const char*>(body->m_ReadPtr);
  size_t length = static_cast<const uint8_t*>(nul) - body->m_ReadPtr;
  wrintf("URL: \"%s\"", url);
  wString_Set(&f->m_Url, url);
  Buffer_Read(body, nullptr, static_cast<uint32_t>(length + 1));
  if (!ReadKey(body, f->m_ReadKey)) {
    wrintf("Failed to read readKey from dartServer response!");
    return dartClientFile_State_Failed;
  }
  if (code == dartClient_Answer_NotNeeded) {
    wrintf("dartTransfer not neccessary!");
    return dartClientFile_State_SendNotNeeded;
  }
  if (!ReadKey(body, f->m_WriteKey)) {
    wrintf("Failed to read writeKey from dartServer response!");
    return dartClientFile_State_Failed;
  }
  return dartClientFile_State_SendAccepted;
}

}  // namespace

// ---- Public operations ------------------------------------------------------------------

int dartClient_Initialize() {
  if (g_DartClient) return 0;
  auto* c = new (std::nothrow) dartClient{};
  if (!c) return -1;
  uint8_t id[uuid_OutputSize];
  uuid_Parse(id, dartClient_NetworkId);
  ComValue_SetUUID(&c->m_Identifier, id);
  LinkedList_Initialize(&c->m_Files);
  c->m_Task = StateMachineWorker_CreateTask(c, dartClient_Work, "dartClient", nullptr);
  if (!c->m_Task) {
    delete c;
    return -1;
  }
  g_DartClient = c;
  dartClient_Start(c);
  return 0;
}

void dartClient_Start(dartClient* c) {
  wrintf("dartClient_Start()");
  if (!c || c->m_Network) return;
  int rc = CloudClient_NewNetwork(nullptr, &c->m_Identifier, &c->m_Network);
  if (rc != 0 || !c->m_Network) {
    wrintf("CloudClient_NewNetwork: %i", rc);
    c->m_Network = nullptr;
    return;
  }
  if (c->m_Session) return;
  OpenSession(c);
}

void dartClient_DisposeGlobal() {
  dartClient* c = g_DartClient;
  if (!c) return;
  while (c->m_Files.m_Count > 0) DisposeFile(static_cast<dartClientFile*>(LinkedList_RemoveFirst(&c->m_Files)));
  LinkedList_Dispose(&c->m_Files);
  if (c->m_Session) CloudClientSession_Close(c->m_Session);  // its hook goes with its hook list
  if (c->m_Network) CloudClient_RemoveNetwork(c->m_Network);
  if (c->m_Task) c->m_Task->m_Dispose = 1;
  ComValue_Clear(&c->m_Identifier);
  delete c;
  g_DartClient = nullptr;
}

int dartClient_OpenFile(const char* path, dartClientFile** handle) {
  if (!handle || !path) return -1;
  if (dartClient_Initialize() != 0 || !g_DartClient) return -1;
  dartClient* c = g_DartClient;
  dartClientFile* f = FindFile(c, path);
  if (!f && NewFile(c, path, &f) != 0) return -1;
  f->m_Deadline = 0;
  if (!LinkedList_Contains(&f->m_Holders, handle)) LinkedList_AddLast(&f->m_Holders, handle);
  *handle = f;
  return 0;
}

void dartClientFile_Release(dartClientFile** handle) {
  if (!handle || !*handle) return;
  LinkedList_Remove(&(*handle)->m_Holders, handle);
  *handle = nullptr;
}

const char* dartClientFile_GetURL(dartClientFile* f) {
  static char text[2048];
  char key[2 * dartClientFile_KeyBytes + 1];
  hex_encode(f->m_ReadKey, dartClientFile_KeyBytes, key, sizeof key);
  std::snprintf(text, sizeof text, "%s?key=%s", f->m_Url.m_Str ? f->m_Url.m_Str : "", key);
  return text;
}

int dartClientFile_WriteRequest(dartClientFile* f, Buffer* body) {
  int64_t size = -1;
  if (MeasureFile(PathText(f), &size, f->m_AnnouncedMD5) != 0) return -1;
  f->m_AnnouncedSize = size;
  const char* path = PathText(f);
  int w = Buffer_AddUInt8(body, dartClient_BodyVersion);
  w |= Buffer_AddUInt32(body, static_cast<uint32_t>(size));
  w |= Buffer_AddUInt8(body, dartClient_HashKind);
  w |= Buffer_AddBuffer(body, f->m_AnnouncedMD5, 16);
  w |= Buffer_AddBuffer(body, path, static_cast<uint32_t>(std::strlen(path) + 1));
  return w == 0 ? 0 : -1;
}

int dartClientFile_UploadUrl(const char* downloadUrl, const uint8_t key[dartClientFile_KeyBytes], char* out,
                             uint32_t outSize) {
  if (!downloadUrl || std::strlen(downloadUrl) > dartClientFile_MaxUrl) return -1;
  for (const char* p = downloadUrl; *p; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return -1;  // CR, LF, blanks, control bytes
  }
  yuarel u{};
  if (yuarel_init(&u, downloadUrl) != 0) return -1;
  int rc = -1;
  char hex[2 * dartClientFile_KeyBytes + 1];
  bool hasPort = HasExplicitPort(downloadUrl);
  if (u.m_Host && u.m_Host[0] && hex_encode(key, dartClientFile_KeyBytes, hex, sizeof hex) > 0) {
    // The scheme and port the service gave are kept: a TLS server stays TLS.
    int n = hasPort ? std::snprintf(out, outSize, "%s://%s:%i/%s?key=%s", u.m_Scheme, u.m_Host, u.m_Port,
                                    u.m_Path ? u.m_Path : "", hex)
                    : std::snprintf(out, outSize, "%s://%s/%s?key=%s", u.m_Scheme, u.m_Host, u.m_Path ? u.m_Path : "", hex);
    rc = n > 0 && static_cast<uint32_t>(n) < outSize ? 0 : -1;
  }
  yuarel_dispose(&u);
  return rc;
}

void dartClient_Work(StateMachineTask* task, uint64_t now) {
  auto* c = static_cast<dartClient*>(task->m_Context);
  for (LinkedList_Node* n = c->m_Files.m_First; n;) {
    LinkedList_Node* next = n->m_Next;
    auto* f = static_cast<dartClientFile*>(n->m_Value);
    dartClientFile_Work(f, now);
    if (f->m_State == dartClientFile_State_Timeout) {
      LinkedList_Remove(&c->m_Files, f);
      DisposeFile(f);
    }
    n = next;
  }
}

void dartClientFile_Work(dartClientFile* f, uint64_t now) {
  if (f->m_Deadline == 0) f->m_Deadline = now + dartClientFile_ExpiryMs;
  if (f->m_ResumeAt) {
    if (now < f->m_ResumeAt) return;
    f->m_ResumeAt = 0;
  }
  StepState(f, now);
  if (f->m_Holders.m_Count > 0 || now < f->m_Deadline) return;
  if (f->m_State == dartClientFile_State_SendRequested || f->m_State == dartClientFile_State_Sending) {
    f->m_Deadline = now + dartClientFile_ExpiryMs;
    wrintf("Pushed dartFile timeout 10 seconds forward!");
  } else {
    SetState(f, dartClientFile_State_Timeout);
  }
}

int dartClientFile_req_callback(void* file, int event, ComMessage* /*request*/, ComMessage* answer,
                                uint64_t /*now*/) {
  auto* f = static_cast<dartClientFile*>(file);
  switch (event) {
    case ComMessage_Event_TIMEOUT:
      SetState(f, dartClientFile_State_SendTimeout);
      return 0;
    case ComMessage_Event_ERROR:
      SetState(f, dartClientFile_State_Error);
      return 0;
    case ComMessage_Event_RESPONSE:
      SetState(f, ReadAnswer(f, answer));
      return 1;
    default:
      return 0;
  }
}

void dartClientFile_UPLOAD_Callback(void* file, int event, SimpleHTTPClient* /*client*/) {
  auto* f = static_cast<dartClientFile*>(file);
  f->m_Upload = nullptr;
  if (event != SimpleHTTPClient_Event_Done) {
    SetState(f, dartClientFile_State_Failed);
    return;
  }
  // What was sent must still be what was announced; a file rewritten meanwhile goes again.
  int64_t size = -1;
  uint8_t md5[16];
  if (MeasureFile(PathText(f), &size, md5) != 0 || size != f->m_AnnouncedSize ||
      std::memcmp(md5, f->m_AnnouncedMD5, 16) != 0) {
    wrintf("dartClientFile: \"%s\" changed during the upload", PathText(f));
    SetState(f, dartClientFile_State_Failed);
    return;
  }
  f->m_Progress = 100;
  SetState(f, dartClientFile_State_Sent);
}

int dartClient_SessionEvent(LinkedList* /*list*/, int32_t event, EventHook* hook, void* data) {
  auto* c = static_cast<dartClient*>(hook->m_Context);
  auto* session = static_cast<dIdeSession*>(data);
  wrintf("dartClient_SessionEvent: %s",
         event >= 0 && event < dIdeSession_Event_Count ? dIdeSession_Event_PRI[event] : "?");
  switch (event) {
    case dIdeSession_Event_Encrypted:
      c->m_EncryptedChild = session;
      break;
    case dIdeSession_Event_EncryptFailed:
    case dIdeSession_Event_Uncrypted:
      c->m_EncryptedChild = nullptr;
      break;
    case dIdeSession_Event_Disposed:
      c->m_EncryptedChild = nullptr;
      c->m_Hook = nullptr;
      if (c->m_Session && c->m_Session->m_Session == session) c->m_Session = nullptr;
      break;
    default:
      break;
  }
  return 0;
}

int dartClient_MessageReceived(void* /*client*/, ComMessage* message, uint64_t /*now*/) {
  ComMessage_Print("dartClient_MessageReceived", message);
  wrintf("\r");
  return 0;
}

int dartClient_JSONMessageReceived(void* /*client*/, ComMessage* message, json_t* request, json_t** /*reply*/) {
  if (message->method.m_Type == ComValue_Type_STRING) {
    char* text = request ? json_dumps(request, JSON_COMPACT) : nullptr;
    wrintf("dartClient_JSONMessageReceived(%s): %s\r\n", message->method.m_Value.string, text ? text : "");
    std::free(text);
  } else {
    ComMessage_Print("dartClient_JSONMessageReceived", message);
  }
  return 0;
}
