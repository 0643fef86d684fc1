#pragma once
#include <cstdint>

#include <curl/curl.h>

#include "foundation/buffer.hpp"
#include "foundation/wstring.hpp"
#include "net/curlglobal.hpp"

// GET requests through the shared libcurl engine (CurlGlobal). The body goes to memory,
// or, after HTTPClient_SetOutputFile, to "<path>.part", which replaces the file only when
// the transfer ended with CURLE_OK and status 200. HTTPS peers are checked against the
// "ca_bundle" setting, always.

enum : int {
  HTTPClient_Event_Progress = 1,  // data: HTTPClient_Progress*
  HTTPClient_Event_Done = 2,      // CURLE_OK and status 200
  HTTPClient_Event_Timeout = 3,   // silent for the time-out
  HTTPClient_Event_Failed = 4,    // any other status, or a transfer error (m_CurlResult)
};

struct HTTPClient_Progress {
  double m_TotalTime;        // seconds since the start
  double m_DownloadPercent;  // 0 when the total is unknown
  double m_UploadPercent;
};

struct HTTPClient;
// The client stays the caller's: it may be disposed from events 2 to 4, never from event 1.
typedef void (*HTTPClient_Callback)(HTTPClient* client, int event, void* data, void* context);

inline constexpr const char HTTPClient_UserAgent[] = "ARDE-HTTPClient/1.0";

struct HTTPClient {
  CurlGlobal_Transfer m_Transfer;
  char m_ErrorText[CURL_ERROR_SIZE];
  curl_slist* m_RequestHeaders;
  curl_slist* m_ResponseHeaders;  // "Name: value" lines of the last response
  wString m_Url;
  Buffer m_Body;
  void* m_Context;
  HTTPClient_Callback m_Callback;
  int m_OutputFile;       // the open part file, or -1
  long m_ResponseCode;
  // Beside the record's own fields:
  CURLcode m_CurlResult;  // of the last transfer
  char* m_OutputPath;     // target of a download (owned), or null
  char* m_PartPath;       // "<target>.part" (owned)
  uint8_t m_Active;       // a transfer is running
  uint8_t m_WriteFailed;
  char m_LogUrl[256];     // the URL with user information and query masked
};

// 0 with *out set; -1 without memory; -2 no easy handle (logged "Failed to initialize a
// new CurlGlobal handle!").
int HTTPClient_Initialize(HTTPClient** out);
// Adds "Connection: close" to the request headers (once).
int HTTPClient_SetHeader(HTTPClient* client);
// Makes the following GETs download into path (through "<path>.part"); null goes back
// to memory. 0, or -1 (no memory, or a transfer is running).
int HTTPClient_SetOutputFile(HTTPClient* client, const char* path);
// Starts a GET at monotonic ms `now`. 0 started; -1 bad arguments or a URL that is
// refused (not http/https, spaces or control characters); -2 no HTTP engine; -3 the
// transfer could not be set up; -4 the multi handle refused it; -5 a transfer is already
// running on this client. Nothing is started on a failure.
int HTTPClient_GET_Internal(HTTPClient* client, const char* url, void* context, uint32_t timeout,
                            HTTPClient_Callback callback, uint64_t now);
// Stops a running transfer (no callback) and frees everything.
void HTTPClient_Dispose(HTTPClient* client);

// libcurl's write and progress callbacks.
size_t HTTPClient_ReceiveData(char* data, size_t size, size_t count, void* client);
int HTTPClient_ProgressCallback(void* client, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow);
// The transfer's event function.
void HTTPClient_HandleEvent(CurlGlobal_Transfer* transfer, int event, uint64_t now);
