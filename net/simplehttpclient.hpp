#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"
#include "foundation/url.hpp"
#include "net/httpconn.hpp"
#include "net/httputil.hpp"

// One-shot HTTP/1.1 client over a TCP or TLS stream: GET into memory, DOWNLOAD into a
// file, PUT of a file. Each request runs in a task of its own ("SimpleHTTPClient") and
// ends with one callback, after which the client frees itself.
//
// A DOWNLOAD writes "<path>.part", fsyncs it and renames it over the target only after a
// 2xx status and a complete body; on any failure the part file is removed and the target
// is left as it was. Bodies are framed by Content-Length, by chunked transfer coding, or
// (with neither) by the end of the stream; a stream that ends early is a read failure.

enum SimpleHTTPClient_State : int {
  SimpleHTTPClient_State_Init = 0,
  SimpleHTTPClient_State_Prepare = 1,
  SimpleHTTPClient_State_Connect = 2,
  SimpleHTTPClient_State_Connected = 3,
  SimpleHTTPClient_State_Send = 4,
  SimpleHTTPClient_State_ReceiveHeaders = 5,
  SimpleHTTPClient_State_ParseHeaders = 6,
  SimpleHTTPClient_State_OpenFile = 7,
  SimpleHTTPClient_State_ReceiveBody = 8,
  SimpleHTTPClient_State_Done = 9,
  SimpleHTTPClient_State_Error = 10,
  SimpleHTTPClient_State_Dispose = 11,
};

// Internal error codes; above them the error code is the HTTP status.
enum : int {
  SimpleHTTPClient_Error_Timeout = 1,
  SimpleHTTPClient_Error_ConnectionFailed = 2,
  SimpleHTTPClient_Error_WriteFailed = 3,
  SimpleHTTPClient_Error_ReadFailed = 4,
  SimpleHTTPClient_Error_OutOfMemory = 5,
  SimpleHTTPClient_Error_InvalidCode = 6,
  SimpleHTTPClient_Error_InvalidHeader = 7,
  SimpleHTTPClient_Error_TooLarge = 8,  // the body is larger than the caller's limit
  SimpleHTTPClient_Error_InvalidContentType = 9,
  SimpleHTTPClient_Error_InvalidJSON = 10,
  SimpleHTTPClient_Error_FailedOnSave = 11,
  SimpleHTTPClient_Error_LocalFileNotExists = 12,
};

enum : int {
  SimpleHTTPClient_Method_GET = 0,  // GET and DOWNLOAD
  SimpleHTTPClient_Method_PUT = 1,
};

enum : int {
  SimpleHTTPClient_Event_Done = 0,
  SimpleHTTPClient_Event_Error = 1,
};

enum : int {
  SimpleHTTPClient_ContentOther = 2,
  SimpleHTTPClient_ContentJSON = 3,
};

inline constexpr uint32_t SimpleHTTPClient_DefaultTimeout = 10000;  // ms of silence
inline constexpr uint32_t SimpleHTTPClient_MaxUrl = 1024;
inline constexpr int SimpleHTTPClient_MaxHeaders = 16;
inline constexpr uint32_t SimpleHTTPClient_MaxHead = 16384;  // status line and headers
inline constexpr uint32_t SimpleHTTPClient_ChunkSize = 10240;
// Bodies kept in memory (a GET, or an error page of a DOWNLOAD) when the caller names no
// limit of its own: a server cannot make the controller hold more than this.
inline constexpr uint64_t SimpleHTTPClient_DefaultMemoryLimit = 1u << 20;

// Code and reason phrase: the internal codes, then every accepted HTTP status.
struct SimpleHTTPClient_ErrorString {
  int m_Code;
  const char* m_Text;
};
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[];
inline constexpr int SimpleHTTPClient_HTTPStatusCodeCount = 62;
extern const int SimpleHTTPClient_HTTPStatusCodes[SimpleHTTPClient_HTTPStatusCodeCount];
// The text of a code, "Unknown error" for one not in the table.
const char* SimpleHTTPClient_ErrorText(int code);
// 1 when the status code is in the accepted table.
int SimpleHTTPClient_IsAcceptedStatus(int code);

struct SimpleHTTPClient_Header {
  char m_Name[64];    // lowercase
  char m_Value[256];  // leading blanks skipped; longer values are cut
};

// The parsed status line and headers of a response.
struct SimpleHTTPClient_Head {
  int m_Code;
  char m_Reason[64];
  SimpleHTTPClient_Header m_Headers[SimpleHTTPClient_MaxHeaders];
  int m_HeaderCount;
  int m_ContentType;        // SimpleHTTPClient_ContentOther / _ContentJSON
  int64_t m_ContentLength;  // -1 when absent
  uint8_t m_Chunked;        // Transfer-Encoding: chunked
  uint32_t m_HeadLength;    // bytes up to and including the blank line
};

// Parses a response head. data must hold the whole head up to "\r\n\r\n".
// 0; 6 (SimpleHTTPClient_Error_InvalidCode) a well-formed status line whose code is not
// accepted; 7 (SimpleHTTPClient_Error_InvalidHeader) a malformed status line or header,
// no blank line, a Content-Length that is not a number or appears twice with different
// values, or a transfer coding other than chunked.
int SimpleHTTPClient_ParseHead(const uint8_t* data, uint32_t length, SimpleHTTPClient_Head* head);

struct SimpleHTTPClient;
typedef void (*SimpleHTTPClient_Callback)(void* context, int event, SimpleHTTPClient* client);

struct StateMachineTask;

struct SimpleHTTPClient {
  yuarel m_Url;
  void* m_Connection;                           // owned
  const HTTPConnection_Functions* m_Functions;  // connect, read, write, disconnect, dispose
  int m_Method;
  SimpleHTTPClient_Callback m_Callback;
  void* m_Context;
  uint64_t m_LastActivity;
  uint32_t m_Timeout;
  char* m_FilePath;   // download target (owned), or null
  char* m_PartPath;   // "<target>.part" (owned)
  StateMachineTask* m_Task;
  int m_State;
  int m_Error;
  SimpleHTTPClient_Head m_Head;
  Buffer m_Request;
  Buffer m_Response;
  uint64_t m_Transferred;   // body bytes received (decoded), or request bytes sent
  int m_File;               // download target or upload source; -1 none
  // Sending
  uint32_t m_RequestSent;   // bytes of m_Request written
  uint64_t m_ToSend;        // request head plus upload length
  uint64_t m_UploadSize;
  uint64_t m_Uploaded;
  // Receiving
  HTTPChunked m_Chunk;
  uint8_t m_BodyToEnd;      // no length and not chunked: read to the end of the stream
  uint8_t m_StreamEnded;
  uint8_t m_HeadRest;       // body bytes that came with the head wait in m_Response
  HTTP_MaskedUrl* m_LogUrl;  // owned
  uint32_t m_FileMode;       // see SimpleHTTPClient_Request
  uint64_t m_MaxBody;        // see SimpleHTTPClient_Request
};

struct SimpleHTTPClient_Request {
  const char* m_Url;         // up to 1024 characters
  void* m_Context;
  SimpleHTTPClient_Callback m_Callback;
  uint32_t m_Timeout;        // ms; 0 = 10000
  const char* m_FilePath;    // DOWNLOAD target, PUT source
  // Optional. Receives the client once it is running: the caller clears it in the
  // callback, or cancels the request by SimpleHTTPClient_Dispose (no callback then).
  SimpleHTTPClient** m_Handle;
  // DOWNLOAD: 0 creates the part file 0644; otherwise it is created exclusively
  // (O_EXCL, after removing an old one) with exactly this mode.
  uint32_t m_FileMode;
  // Largest body taken, in bytes: a Content-Length above it is refused before any body
  // byte is read, and a transfer without one stops as soon as it passes it (error 8,
  // a download's part file removed). 0: SimpleHTTPClient_DefaultMemoryLimit for a body
  // kept in memory, no limit for one written to a file. An error page of a DOWNLOAD is
  // kept in memory under min(limit, SimpleHTTPClient_DefaultMemoryLimit).
  uint64_t m_MaxBody;
};

// The client in state 0 with its task, or null (logged): URL refused (null, over 1024
// characters, spaces or control characters, no "scheme://host"), connection or memory.
SimpleHTTPClient* SimpleHTTPClient_Initiate(int method, const char* url);
// 0; -1 the client could not be initiated; -3 the request could not be written.
int SimpleHTTPClient_GET(const SimpleHTTPClient_Request* request);
// 0; -2 the client could not be initiated (or no file path); -3 the request could not be written.
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Request* request);
// Uploads m_FilePath. 0; -1 the client could not be initiated; -3 the request could not
// be written; -4 the local file does not exist or cannot be read (logged with error 12).
int SimpleHTTPClient_PUT(const SimpleHTTPClient_Request* request);
// Opens the file a PUT sends after its request head. Its size, or -1 (the file does not
// exist, is no regular file, or is larger than 4 GiB).
int64_t SimpleHTTPClient_SetUploadFile(SimpleHTTPClient* client, const char* path);

// One step of the state machine at monotonic ms `now`; the task runs it.
void SimpleHTTPClient_Work(SimpleHTTPClient* client, uint64_t now);
void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now);

// Ends the task and frees everything; a download's part file is removed.
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);
