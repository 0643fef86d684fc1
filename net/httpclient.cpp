/*
 * Runs one GET at a time per client on the shared libcurl multi handle and gives the outcome to a
 * callback. A GET prepares the easy handle and hands the transfer to CurlGlobal; libcurl then
 * feeds headers and body into the client through the receive functions, and the closing event
 * settles the result. The body goes to a memory buffer or, when an output path is set, to a part
 * file that is renamed over the target after success. The active flag ties these steps together:
 * while it is set, neither a new GET nor a new output path is accepted.
 */
#include "net/httpclient.hpp"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "net/httputil.hpp"

namespace {

// libcurl passes one header line per call, not terminated, so it is copied to get a terminator.
// The full n is returned even for lines that are skipped, because any other count would make
// libcurl abort the transfer.
size_t ReceiveHeader(char* data, size_t size, size_t count, void* context) {
  auto* c = static_cast<HTTPClient*>(context);
  size_t n = size * count;
  size_t len = n;
  while (len > 0 && (data[len - 1] == '\r' || data[len - 1] == '\n')) --len;
  // Skips the blank line that ends a header block, and lines that would not fit the stack buffer
  // with their terminator.
  if (len == 0 || len > 8192) return n;
  char line[8193];
  memcpy(line, data, len);
  line[len] = '\0';
  // A new status line (after a redirect or an interim answer) starts a new list.
  if (strncmp(line, "HTTP/", 5) == 0) {
    curl_slist_free_all(c->m_ResponseHeaders);
    c->m_ResponseHeaders = nullptr;
    return n;
  }
  // A failed append returns null and leaves the old list intact, so the header is dropped and the
  // list is not lost.
  if (curl_slist* l = curl_slist_append(c->m_ResponseHeaders, line)) c->m_ResponseHeaders = l;
  return n;
}

// Does nothing without an open part file, so memory transfers and repeated calls pass through
// harmlessly.
void ClosePart(HTTPClient* c, bool keep) {
  if (c->m_OutputFile < 0) return;
  bool saved = false;
  if (keep && !c->m_WriteFailed) {
    // The data is flushed before the rename, so that a crash cannot leave the target name pointing
    // at incomplete contents.
    int rc = fsync(c->m_OutputFile);
    if (close(c->m_OutputFile) != 0) rc = -1;
    c->m_OutputFile = -1;
    if (rc == 0 && rename(c->m_PartPath, c->m_OutputPath) == 0) {
      AtomicFile_SyncFolderOf(c->m_OutputPath);
      saved = true;
    } else {
      wrintf("HTTPClient: Failed to save file (%i): %s\r\n", errno, c->m_OutputPath);
    }
  } else {
    close(c->m_OutputFile);
    c->m_OutputFile = -1;
  }
  if (!saved) unlink(c->m_PartPath);
}

}  // namespace

int HTTPClient_Initialize(HTTPClient** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* c = static_cast<HTTPClient*>(calloc(1, sizeof(HTTPClient)));
  if (!c) return -1;
  // Zero is a valid descriptor, so the zeroed record needs -1 here before ClosePart or
  // HTTPClient_Dispose may see it.
  c->m_OutputFile = -1;
  if (wString_Initialize(&c->m_Url, 64) != 0 || Buffer_Initialize(&c->m_Body, -1) != 0) {
    wString_Dispose(&c->m_Url);
    free(c);
    return -1;
  }
  c->m_Transfer.m_Easy = curl_easy_init();
  if (!c->m_Transfer.m_Easy) {
    wrintf("Failed to initialize a new CurlGlobal handle!");
    HTTPClient_Dispose(c);
    return -2;
  }
  c->m_Transfer.m_Client = c;
  c->m_Transfer.m_HandleEvent = HTTPClient_HandleEvent;
  *out = c;
  return 0;
}

int HTTPClient_SetHeader(HTTPClient* c) {
  if (!c) return -1;
  // The request list survives from one GET to the next, so this search keeps the header from
  // piling up. A Connection header already in the list wins, in any letter case.
  for (curl_slist* l = c->m_RequestHeaders; l; l = l->next)
    if (strncasecmp(l->data, "Connection:", 11) == 0) return 0;
  char line[64];
  snprintf(line, sizeof line, "%s: %s", "Connection", "close");
  curl_slist* l = curl_slist_append(c->m_RequestHeaders, line);
  if (!l) return -1;
  c->m_RequestHeaders = l;
  return 0;
}

int HTTPClient_SetOutputFile(HTTPClient* c, const char* path) {
  if (!c || c->m_Active) return -1;
  free(c->m_OutputPath);
  free(c->m_PartPath);
  c->m_OutputPath = nullptr;
  c->m_PartPath = nullptr;
  if (!path) return 0;
  c->m_OutputPath = strdup(path);
  // Six extra bytes hold ".part" and the terminator: "a.txt" has 5 characters and needs 11 bytes.
  c->m_PartPath = static_cast<char*>(malloc(strlen(path) + 6));
  if (!c->m_OutputPath || !c->m_PartPath) {
    free(c->m_OutputPath);
    free(c->m_PartPath);
    c->m_OutputPath = nullptr;
    c->m_PartPath = nullptr;
    return -1;
  }
  sprintf(c->m_PartPath, "%s.part", path);
  return 0;
}

int HTTPClient_GET_Internal(HTTPClient* c, const char* url, void* context, uint32_t timeout,
                            HTTPClient_Callback callback, uint64_t now) {
  if (!c || !url) return -1;
  if (c->m_Active) return -5;
  // Masked before the URL is checked, so that even the refusal below logs only the masked form.
  HTTP_MaskUrl(url, c->m_LogUrl, sizeof c->m_LogUrl);
  if (!HTTP_UrlIsSafe(url) || (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)) {
    wrintf("HTTPClient: refused URL \"%s\"\r\n", c->m_LogUrl);
    return -1;
  }
  if (!g_CurlGlobal.m_Multi) return -2;
  Buffer_Clear(&c->m_Body);
  c->m_ErrorText[0] = '\0';
  c->m_ResponseCode = 0;
  c->m_CurlResult = CURLE_OK;
  c->m_WriteFailed = 0;
  curl_slist_free_all(c->m_ResponseHeaders);
  c->m_ResponseHeaders = nullptr;
  if (wString_Set(&c->m_Url, url) != 0) return -3;
  c->m_Context = context;
  c->m_Callback = callback;

  CURL* e = c->m_Transfer.m_Easy;
  // Drops the options of the previous GET, which is why all of them are set again below. Following
  // redirects stays off, libcurl's default, so a 302 ends as a failed event.
  curl_easy_reset(e);
  bool ok = true;
  // Remembers the first failure: later options are still applied, but ok stays false.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, c->m_Url.m_Str));
  set(curl_easy_setopt(e, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
#if LIBCURL_VERSION_NUM >= 0x075500
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
  // Certificate checks are never relaxed.
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_CAINFO, HTTP_CaBundle()));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, HTTPClient_UserAgent));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, HTTPClient_ReceiveData));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, c));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ReceiveHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, c));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, HTTPClient_ProgressCallback));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, c));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->m_ErrorText));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, c));
  // Must run before the list is handed over, since appending to an empty list creates its head.
  // libcurl does not copy the list, so it has to outlive the transfer.
  if (ok && HTTPClient_SetHeader(c) != 0) ok = false;
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->m_RequestHeaders));
  if (!ok) {
    wrintf("HTTPClient: cannot set up the transfer of \"%s\"\r\n", c->m_LogUrl);
    return -3;
  }
  if (c->m_OutputPath) {
    // Removes a leftover from an earlier run; O_NOFOLLOW then makes the open fail if a symbolic
    // link stands at that path.
    unlink(c->m_PartPath);
    c->m_OutputFile = open(c->m_PartPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (c->m_OutputFile < 0) {
      wrintf("HTTPClient: Failed to open file (%i): %s\r\n", errno, c->m_PartPath);
      return -3;
    }
  }
  c->m_Transfer.m_Timeout = timeout;
  if (CurlGlobal_Add(&c->m_Transfer, now) != 0) {
    ClosePart(c, false);
    return -4;
  }
  // Set only once CurlGlobal has accepted the transfer, so HTTPClient_Dispose removes only what
  // was added.
  c->m_Active = 1;
  return 0;
}

size_t HTTPClient_ReceiveData(char* data, size_t size, size_t count, void* context) {
  auto* c = static_cast<HTTPClient*>(context);
  const size_t n = size * count;
  // Receiving counts as activity: the time-out measures silence, not duration.
  c->m_Transfer.m_Deadline = g_CurlGlobal.m_Now + c->m_Transfer.m_Timeout;
  if (c->m_OutputFile >= 0) {
    const char* p = data;
    size_t left = n;
    while (left > 0) {
      // A write may take less than asked: of 16384 bytes it may accept 10000, and the next pass
      // writes the other 6384.
      ssize_t w = write(c->m_OutputFile, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        c->m_WriteFailed = 1;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return n;
  }
  if (n > UINT32_MAX || Buffer_AddBuffer(&c->m_Body, data, static_cast<uint32_t>(n)) != 0) {
    c->m_WriteFailed = 1;
    return 0;
  }
  return n;
}

int HTTPClient_ProgressCallback(void* context, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow) {
  auto* c = static_cast<HTTPClient*>(context);
  HTTPClient_Progress p{};
  curl_easy_getinfo(c->m_Transfer.m_Easy, CURLINFO_TOTAL_TIME, &p.m_TotalTime);
  p.m_DownloadPercent = dlTotal > 0 ? 100.0 * static_cast<double>(dlNow) / static_cast<double>(dlTotal) : 0.0;
  p.m_UploadPercent = ulTotal > 0 ? 100.0 * static_cast<double>(ulNow) / static_cast<double>(ulTotal) : 0.0;
  // Silent until a percentage rises above zero, so a download of unknown size reports no progress.
  // With 50 of 200 bytes received, it reports 25.
  if ((p.m_DownloadPercent > 0 || p.m_UploadPercent > 0) && c->m_Callback)
    c->m_Callback(c, HTTPClient_Event_Progress, &p, c->m_Context);
  return 0;
}

void HTTPClient_HandleEvent(CurlGlobal_Transfer* t, int event, uint64_t) {
  HTTPClient* c = t->m_Client;
  // Cleared before the callback runs, so the client no longer counts as busy there. The callback
  // comes last in both branches because it may dispose the client.
  c->m_Active = 0;
  if (event == CurlGlobal_Event_TimedOut) {
    ClosePart(c, false);
    wrintf("HTTPClient: time-out on \"%s\"\r\n", c->m_LogUrl);
    if (c->m_Callback) c->m_Callback(c, HTTPClient_Event_Timeout, nullptr, c->m_Context);
    return;
  }
  c->m_CurlResult = t->m_Result;
  curl_easy_getinfo(t->m_Easy, CURLINFO_RESPONSE_CODE, &c->m_ResponseCode);
  // A status alone is no success: a cut body still carries its 200.
  const bool ok = c->m_CurlResult == CURLE_OK && c->m_ResponseCode == 200 && !c->m_WriteFailed;
  ClosePart(c, ok);
  if (!ok)
    wrintf("HTTPClient: \"%s\" ended with %ld (%i: %s)\r\n", c->m_LogUrl, c->m_ResponseCode,
           static_cast<int>(c->m_CurlResult), c->m_ErrorText[0] ? c->m_ErrorText : curl_easy_strerror(c->m_CurlResult));
  if (c->m_Callback) c->m_Callback(c, ok ? HTTPClient_Event_Done : HTTPClient_Event_Failed, nullptr, c->m_Context);
}

void HTTPClient_Dispose(HTTPClient* c) {
  if (!c) return;
  if (c->m_Active) {
    // The easy handle must leave the multi handle before it is cleaned up below.
    CurlGlobal_Remove(&c->m_Transfer);
    c->m_Active = 0;
  }
  // Needs m_PartPath to delete the unfinished file, so it comes before the paths are freed.
  ClosePart(c, false);
  wString_Dispose(&c->m_Url);
  Buffer_Dispose(&c->m_Body);
  curl_slist_free_all(c->m_RequestHeaders);
  curl_slist_free_all(c->m_ResponseHeaders);
  if (c->m_Transfer.m_Easy) curl_easy_cleanup(c->m_Transfer.m_Easy);
  free(c->m_OutputPath);
  free(c->m_PartPath);
  free(c);
}
