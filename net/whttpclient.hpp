#pragma once
#include <cstdint>

#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"
#include "net/httpconn.hpp"
#include "net/httputil.hpp"

// A keep-alive capable HTTP/1.1 client over a TCP connection, for owners that drive it
// from their own task and write the request bytes themselves. The response head is parsed
// into a header list; the body (chunked bodies decoded, a body without Content-Length
// read to the end of the stream) is left in m_Response.

enum wHTTPClient_State : int {
  wHTTPClient_State_Idle = 0,
  wHTTPClient_State_Connect = 1,
  wHTTPClient_State_Send = 2,
  wHTTPClient_State_Headers = 3,
  wHTTPClient_State_Body = 4,
  wHTTPClient_State_Done = 5,
  wHTTPClient_State_Failed = 6,
};

enum : int {
  wHTTPClient_Event_Sent = 0,
  wHTTPClient_Event_Progress = 1,  // fraction of Content-Length received
  wHTTPClient_Event_Done = 2,
  wHTTPClient_Event_Failed = 3,
};

inline constexpr int wHTTPClient_BadStatus = -100;
inline constexpr uint32_t wHTTPClient_MaxHead = 16384;

struct wHTTPClient_Header {
  wString m_Name;
  wString m_Value;
};

struct wHTTPClient;
// A result of 1 asks for the client to be disposed at its next step.
typedef int (*wHTTPClient_Callback)(wHTTPClient* client, int event, void* context, double fraction);

struct wHTTPClient {
  void* m_Tcp;                                  // owned stream
  const HTTPConnection_Functions* m_Functions;
  uint8_t m_KeepAlive;
  int m_State;
  uint8_t* m_Request;        // owned copy
  uint32_t m_RequestLength;
  uint32_t m_RequestSent;
  wString m_Response;        // the head while it arrives, then the body
  LinkedList m_Headers;      // wHTTPClient_Header*, owned
  int m_StatusCode;          // -100 when the status line does not parse
  int64_t m_ContentLength;   // -1 when absent
  double m_Fraction;
  uint32_t m_Timeout;        // ms of silence
  uint64_t m_Deadline;
  wHTTPClient_Callback m_Callback;
  void* m_Context;
  uint8_t m_Dispose;
  // Body framing
  uint8_t m_Chunked;
  uint8_t m_BodyToEnd;       // neither length nor chunks: the end of the stream ends it
  uint8_t m_CloseAfter;      // the connection cannot carry another request
  uint64_t m_Received;       // body bytes (decoded)
  HTTPChunked m_Chunk;
  uint8_t m_Freed;
  uint8_t m_Open;            // the stream is connected (kept from an earlier request or new)
  uint8_t m_Reused;          // this request went out on a kept connection
  uint8_t m_Retried;
  uint32_t m_MaxBody;        // 0: no limit; else a longer body (announced or received) fails
  uint8_t m_BodyTooLarge;    // the last request failed on m_MaxBody
};

// A client for host:port (a name goes through the controller's resolver) in state 0.
// 0; -1 no memory or a bad host.
int wHTTPClient_Initialize(wHTTPClient* client, const char* host, uint16_t port, uint32_t timeout,
                           wHTTPClient_Callback callback, void* context);
// Starts a request with these bytes (copied) at `now`. 0; -1 no memory; -2 a request is
// still running.
int wHTTPClient_Request(wHTTPClient* client, const uint8_t* data, uint32_t length, uint64_t now);
// One step. 1 when the client has just freed what it held (dispose flag), else 0.
int wHTTPClient_Work(wHTTPClient* client, uint64_t now);
// Frees header lists, buffers and the connection (the record itself is the owner's).
void wHTTPClient_Dispose(wHTTPClient* client);

// Replaces the value of the header of that name (case-insensitive) or appends a pair.
// 0 with *out set to the entry (out may be null); -1 without memory.
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out);
// The value of a header, or null.
const char* wHTTPClient_GetHeader(const wHTTPClient* client, const char* name);
// Parses a response head (the bytes up to and including the blank line) into the status
// code, the header list and the body framing. 0; -1 no memory.
int wHTTPClient_ParseHead(wHTTPClient* client, const char* head, uint32_t length);
