#pragma once
#include <cstdint>

#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"

// The file-transfer client: publishes local files through the central file-transfer
// service. A caller names a file; the client asks the service over an encrypted dIde
// session of its own cloud network whether it wants the file and where ("req"), uploads
// it by HTTP PUT when asked to, and then offers the caller a download URL. Callers poll:
// each poll opens the record again and reads its state, progress or URL.

struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct EventHook;
struct LinkedList;
struct SimpleHTTPClient;
struct StateMachineTask;
struct dIdeSession;
struct json_t;

inline constexpr const char dartClient_NetworkId[] = "506e99e1-aea1-4ad0-bc63-3a938a01d1ea";
inline constexpr const char dartClient_ServiceId[] = "53455256-0000-0000-0000-444152540a01";
inline constexpr const char dartClient_Function[] = "Global";
inline constexpr const char dartClient_RequestMethod[] = "req";

inline constexpr uint32_t dartClient_MaxFiles = 11;            // records in progress
inline constexpr int64_t dartClient_MaxFileSize = 10485760;    // 10 MiB
inline constexpr uint64_t dartClientFile_ExpiryMs = 10000;     // without a holder
inline constexpr uint64_t dartClientFile_RetryMs = 5000;       // after Failed
inline constexpr uint64_t dartClientFile_RequestTimeoutMs = 4000;
inline constexpr int dartClientFile_RequestTransmissions = 4;
inline constexpr uint32_t dartClientFile_UploadTimeoutMs = 10000;
inline constexpr uint32_t dartClientFile_KeyBytes = 16;
// An upload URL (scheme, host, port, path and the 32-digit key) must fit the HTTP
// client's URL limit; a longer one from the service fails the record.
inline constexpr uint32_t dartClientFile_MaxUrl = 900;

// Request and answer bodies.
inline constexpr uint8_t dartClient_BodyVersion = 1;
inline constexpr uint8_t dartClient_HashKind = 1;  // MD5
enum dartClient_AnswerCode : uint8_t {
  dartClient_Answer_Upload = 0,
  dartClient_Answer_NotNeeded = 1,
  // 2 and above: refused
};

enum dartClientFile_State : uint32_t {
  dartClientFile_State_Init = 0,
  dartClientFile_State_NoLocalFile = 1,
  dartClientFile_State_Send = 2,
  dartClientFile_State_SendTimeout = 3,
  dartClientFile_State_SendRequested = 4,
  dartClientFile_State_SendAccepted = 5,
  dartClientFile_State_SendRejected = 6,
  dartClientFile_State_SendNotNeeded = 7,
  dartClientFile_State_Sending = 8,
  dartClientFile_State_Sent = 9,
  dartClientFile_State_Timeout = 10,
  dartClientFile_State_Failed = 11,
  dartClientFile_State_Restart = 12,
  dartClientFile_State_Error = 13,
  dartClientFile_State_Done = 14,
  dartClientFile_State_Count = 15,
};
extern const char* const dartClientFile_State_PRI[dartClientFile_State_Count];

struct dartClient;

struct dartClientFile {
  dartClient* m_Client;
  wString m_Path;          // local path; the key callers find the record by
  wString m_Url;           // download URL given by the service
  uint32_t m_NoPath;
  int32_t m_Size;          // bytes when the record was opened
  uint32_t m_State;        // dartClientFile_State
  uint64_t m_Deadline;     // ms; 0: set on the next step
  uint64_t m_ResumeAt;     // ms; 0 or the time before which the step does nothing
  uint8_t m_WriteKey[dartClientFile_KeyBytes];
  uint8_t m_ReadKey[dartClientFile_KeyBytes];
  float m_Progress;        // percent
  LinkedList m_Holders;    // addresses of the callers' handle variables
  // What the request announced: the upload sends exactly these bytes or fails.
  int64_t m_AnnouncedSize;
  uint8_t m_AnnouncedMD5[16];
  SimpleHTTPClient* m_Upload;  // the running upload, or null
};

struct dartClient {
  ComValue m_Identifier;
  StateMachineTask* m_Task;
  CloudClientNetwork* m_Network;
  CloudClientSession* m_Session;
  EventHook* m_Hook;
  LinkedList m_Files;            // dartClientFile*, owned
  dIdeSession* m_EncryptedChild; // the session's encrypted child, once established
  // Counters for diagnostics and tests.
  uint32_t m_Requests;
  uint32_t m_Uploads;
};

extern dartClient* g_DartClient;

// Creates the client once: 0 (also when it exists), -1 without memory.
int dartClient_Initialize();
// Sets up the network and the encrypted session; nothing when the network exists.
void dartClient_Start(dartClient* client);
// Ends every upload, frees every record, the session and the network. The record goes.
void dartClient_DisposeGlobal();

// The record for `path`, created when there is none. 0 with *handle set (the address of
// `handle` is added to the holders), or -1 (no memory, 11 records held, a file over 10 MiB).
int dartClient_OpenFile(const char* path, dartClientFile** handle);
// The caller is done with its handle (clears it).
void dartClientFile_Release(dartClientFile** handle);
// "<url>?key=<readKey in hex>", in a static buffer valid until the next call.
const char* dartClientFile_GetURL(dartClientFile* file);
// The state's name, "?" outside the table.
const char* dartClientFile_StateName(uint32_t state);

void dartClient_Work(StateMachineTask* task, uint64_t now);
void dartClientFile_Work(dartClientFile* file, uint64_t now);

int dartClientFile_req_callback(void* file, int event, ComMessage* request, ComMessage* answer, uint64_t now);
void dartClientFile_UPLOAD_Callback(void* file, int event, SimpleHTTPClient* client);

int dartClient_SessionEvent(LinkedList* list, int32_t event, EventHook* hook, void* data);
int dartClient_MessageReceived(void* client, ComMessage* message, uint64_t now);
int dartClient_JSONMessageReceived(void* client, ComMessage* message, json_t* request, json_t** reply);

// Builds the "req" body for a file (size, MD5 and path as announced). 0, or -1.
struct Buffer;
int dartClientFile_WriteRequest(dartClientFile* file, Buffer* body);
// The upload URL of a download URL and a write key: scheme, host and port as given, the
// path, "?key=" and the key in lowercase hex. 0 and the text in `out`, or -1 for a URL
// that is malformed, has CR, LF, blanks or control bytes, an empty host, or does not fit.
int dartClientFile_UploadUrl(const char* downloadUrl, const uint8_t key[dartClientFile_KeyBytes], char* out,
                             uint32_t outSize);
