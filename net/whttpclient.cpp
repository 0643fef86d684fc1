/*
 * Runs one HTTP request at a time over a kept or new connection, one step per Work call. Request
 * copies the bytes and sets the Connect state; Work then moves through Send, Headers and Body, and
 * Finish returns to Idle and tells the callback. m_Response serves twice, first for the raw head
 * and then for the decoded body. Bytes sent or received push m_Deadline forward, so the time-out
 * measures silence and not the whole request.
 */
#include "net/whttpclient.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.hpp"

namespace {

// Callers use the list again afterwards without initializing it, so it has to be left empty and
// usable.
void FreeHeaders(LinkedList* list) {
  while (auto* h = static_cast<wHTTPClient_Header*>(LinkedList_RemoveFirst(list))) {
    wString_Dispose(&h->m_Name);
    wString_Dispose(&h->m_Value);
    free(h);
  }
  LinkedList_Dispose(list);
}

// Ends the connection but keeps the stream object, so m_Connect can open it again. With m_Open at
// 0 the next request does not count as reused.
void CloseTcp(wHTTPClient* c) {
  if (c->m_Tcp) c->m_Functions->m_Disconnect(c->m_Tcp);
  c->m_Open = 0;
}

// Body bytes past the framing go to the response text.
int AppendBody(void* context, const uint8_t* data, uint32_t length) {
  auto* c = static_cast<wHTTPClient*>(context);
  // Checked before storing: with m_MaxBody 100 and 90 bytes received, a block of 11 is refused
  // whole. Bodies without an announced length are limited only here.
  if (c->m_MaxBody && c->m_Received + length > c->m_MaxBody) {
    c->m_BodyTooLarge = 1;
    return -1;
  }
  if (wString_Append(&c->m_Response, reinterpret_cast<const char*>(data), length) != 0) return -1;
  c->m_Received += length;
  return 0;
}

// 0, or -1 on bad framing or memory.
int TakeBody(wHTTPClient* c, const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  if (c->m_Chunked) return HTTPChunked_Feed(&c->m_Chunk, data, length, AppendBody, c, nullptr) < 0 ? -1 : 0;
  if (c->m_ContentLength >= 0) {
    // Bytes past Content-Length are dropped: with a length of 10 and 8 received, a block of 5 is
    // cut to 2. The cut keeps m_Received at or below the length, so this subtraction cannot wrap.
    const uint64_t left = static_cast<uint64_t>(c->m_ContentLength) - c->m_Received;
    if (length > left) length = static_cast<uint32_t>(left);
  }
  return AppendBody(c, data, length);
}

bool BodyComplete(const wHTTPClient* c) {
  if (c->m_Chunked) return HTTPChunked_IsDone(&c->m_Chunk);
  // Received bytes cannot show that such a body is complete; WorkBody ends it when the stream
  // ends.
  if (c->m_BodyToEnd) return false;
  return c->m_Received >= static_cast<uint64_t>(c->m_ContentLength);
}

// A kept connection that the server closed while it was idle fails on its first write
// or read. Such a request is sent once more on a new connection; anything after a byte
// of the answer is a real failure.
bool RetryOnNewConnection(wHTTPClient* c, uint64_t now) {
  if (!c->m_Reused || c->m_Retried || c->m_Response.m_Length > 0) return false;
  c->m_Retried = 1;
  c->m_Reused = 0;
  CloseTcp(c);
  // The request goes out again from its first byte; m_Request still holds the whole copy.
  c->m_RequestSent = 0;
  c->m_Deadline = now + c->m_Timeout;
  c->m_State = wHTTPClient_State_Connect;
  return true;
}

void Finish(wHTTPClient* c, int state) {
  const int event = state == wHTTPClient_State_Done ? wHTTPClient_Event_Done : wHTTPClient_Event_Failed;
  // Idle is set before the callback runs, so the callback may start the next request on this
  // client. For that reason the step functions touch nothing more after Finish.
  c->m_State = wHTTPClient_State_Idle;
  // A connection left in the middle of a response cannot carry the next one.
  if (!c->m_KeepAlive || c->m_CloseAfter || state == wHTTPClient_State_Failed) CloseTcp(c);
  if (c->m_Callback && c->m_Callback(c, event, c->m_Context, c->m_Fraction) == 1) c->m_Dispose = 1;
}

bool Silent(const wHTTPClient* c, uint64_t now) { return now >= c->m_Deadline; }

}  // namespace

int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next) {
    auto* h = static_cast<wHTTPClient_Header*>(n->m_Value);
    if (strcasecmp(h->m_Name.m_Str, name) == 0) {
      if (wString_Set(&h->m_Value, value) != 0) return -1;
      if (out) *out = h;
      return 0;
    }
  }
  auto* h = static_cast<wHTTPClient_Header*>(calloc(1, sizeof(wHTTPClient_Header)));
  if (!h) return -1;
  // Joining the list is the last part of the condition, so on failure the list does not hold the
  // entry and it can be freed here.
  if (wString_Initialize(&h->m_Name, 16) != 0 || wString_Initialize(&h->m_Value, 16) != 0 ||
      wString_Set(&h->m_Name, name) != 0 || wString_Set(&h->m_Value, value) != 0 || LinkedList_AddLast(list, h) != 0) {
    wString_Dispose(&h->m_Name);
    wString_Dispose(&h->m_Value);
    free(h);
    return -1;
  }
  if (out) *out = h;
  return 0;
}

const char* wHTTPClient_GetHeader(const wHTTPClient* c, const char* name) {
  for (LinkedList_Node* n = c->m_Headers.m_First; n; n = n->m_Next) {
    auto* h = static_cast<wHTTPClient_Header*>(n->m_Value);
    if (strcasecmp(h->m_Name.m_Str, name) == 0) return h->m_Value.m_Str;
  }
  return nullptr;
}

int wHTTPClient_ParseHead(wHTTPClient* c, const char* head, uint32_t length) {
  // Clears what an earlier head set: after an interim answer the parser runs again within the same
  // request.
  FreeHeaders(&c->m_Headers);
  c->m_StatusCode = wHTTPClient_BadStatus;
  c->m_ContentLength = -1;
  c->m_Chunked = 0;
  c->m_BodyToEnd = 0;
  c->m_CloseAfter = 0;
  bool http10 = false;
  const std::string text(head, length);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    if (line.compare(0, 5, "HTTP/") == 0) {
      http10 = line.compare(0, 8, "HTTP/1.0") == 0;
      // The code is the second blank-separated word: three digits, nothing else.
      size_t sp = line.find(' ');
      int code = wHTTPClient_BadStatus;
      if (sp != std::string::npos) {
        size_t start = line.find_first_not_of(' ', sp);
        size_t end = start == std::string::npos ? std::string::npos : line.find(' ', start);
        std::string word = start == std::string::npos ? "" : line.substr(start, end == std::string::npos ? end : end - start);
        // "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 2000" leaves wHTTPClient_BadStatus. The
        // digit test also keeps std::stoi from throwing.
        if (word.size() == 3 && word.find_first_not_of("0123456789") == std::string::npos) code = std::stoi(word);
      }
      c->m_StatusCode = code;
      continue;
    }
    size_t colon = line.find(':');
    // A line without a name before a colon is passed over and does not fail the head.
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    size_t v = line.find_first_not_of(" \t", colon + 1);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (wHTTPClient_Internal_SetHeader(&c->m_Headers, name.c_str(), value.c_str(), nullptr) != 0) return -1;
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      int64_t n = 0;
      // Digits only, and at most 15 of them, keep std::stoll from throwing and the result within
      // int64_t.
      bool digits = !value.empty() && value.size() <= 15 && value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) n = std::stoll(value);
      c->m_ContentLength = n;  // 0 when it does not parse
    } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      c->m_Chunked = strcasecmp(value.c_str(), "chunked") == 0;
    } else if (strcasecmp(name.c_str(), "Connection") == 0) {
      if (strcasecmp(value.c_str(), "close") == 0) c->m_CloseAfter = 1;
    }
  }
  // HTTP/1.0 closes by default. When a Connection header is present, its value alone decided in
  // the loop above.
  if (http10 && !wHTTPClient_GetHeader(c, "Connection")) c->m_CloseAfter = 1;
  const int code = c->m_StatusCode;
  // These answers carry no body, whatever their headers say; a length of 0 makes BodyComplete true
  // at once.
  if ((code >= 100 && code < 200) || code == 204 || code == 304) {
    c->m_ContentLength = 0;
    c->m_Chunked = 0;
  }
  // Chunked framing wins over an announced length; -1 also turns off the progress reports in
  // WorkBody.
  if (c->m_Chunked) c->m_ContentLength = -1;
  c->m_BodyToEnd = !c->m_Chunked && c->m_ContentLength < 0;
  if (c->m_BodyToEnd) c->m_CloseAfter = 1;
  // The decoder has to start afresh before TakeHeads feeds it the bytes that arrived behind the
  // head.
  HTTPChunked_Initialize(&c->m_Chunk);
  return 0;
}

int wHTTPClient_Initialize(wHTTPClient* c, const char* host, uint16_t port, uint32_t timeout,
                           wHTTPClient_Callback callback, void* context) {
  // This leaves m_KeepAlive and m_MaxBody at 0, so an owner that wants kept connections or a body
  // limit sets them after this call.
  memset(c, 0, sizeof *c);
  if (HTTPConnection_Create(host, port, 0, &c->m_Tcp, &c->m_Functions) != 0 ||
      wString_Initialize(&c->m_Response, 2048) != 0) {
    if (c->m_Tcp) c->m_Functions->m_Dispose(c->m_Tcp);
    c->m_Tcp = nullptr;
    return -1;
  }
  LinkedList_Initialize(&c->m_Headers);
  c->m_Timeout = timeout;
  c->m_Callback = callback;
  c->m_Context = context;
  c->m_StatusCode = wHTTPClient_BadStatus;
  c->m_ContentLength = -1;
  return 0;
}

int wHTTPClient_Request(wHTTPClient* c, const uint8_t* data, uint32_t length, uint64_t now) {
  if (c->m_State != wHTTPClient_State_Idle || c->m_Freed) return -2;
  // malloc(0) may return null, which would look like a lack of memory, so an empty request asks
  // for one byte. Nothing has changed yet, so a failure leaves the client as it was.
  auto* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!copy) return -1;
  memcpy(copy, data, length);
  free(c->m_Request);
  c->m_Request = copy;
  c->m_RequestLength = length;
  c->m_RequestSent = 0;
  // The previous body and headers are gone from here on; the owner has to take what it needs
  // before starting another request.
  wString_Clear(&c->m_Response);
  FreeHeaders(&c->m_Headers);
  c->m_StatusCode = wHTTPClient_BadStatus;
  c->m_ContentLength = -1;
  c->m_Fraction = 0;
  c->m_Received = 0;
  c->m_Reused = 0;
  c->m_Retried = 0;
  c->m_BodyTooLarge = 0;
  c->m_Deadline = now + c->m_Timeout;
  c->m_State = wHTTPClient_State_Connect;
  return 0;
}

namespace {

void WorkConnect(wHTTPClient* c, uint64_t now) {
  // m_Open still being set means an earlier request left its connection standing.
  if (!c->m_Retried && c->m_Open) c->m_Reused = 1;
  // Called again at each step while the result is pending. The deadline is not moved here, so name
  // lookup and connecting share one time-out.
  int rc = c->m_Functions->m_Connect(c->m_Tcp);
  if (rc == HTTPConnection_Connected) {
    c->m_Open = 1;
    c->m_State = wHTTPClient_State_Send;
  } else if (rc != HTTPConnection_Pending || Silent(c, now)) {
    Finish(c, wHTTPClient_State_Failed);
  }
}

void WorkSend(wHTTPClient* c, uint64_t now) {
  if (c->m_RequestSent < c->m_RequestLength) {
    // The stream may take only a part: if 200 of 500 bytes went out, the next step offers the
    // remaining 300.
    int n = c->m_Functions->m_Write(c->m_Tcp, c->m_Request + c->m_RequestSent, c->m_RequestLength - c->m_RequestSent);
    if (n < 0) {
      if (RetryOnNewConnection(c, now)) return;
      Finish(c, wHTTPClient_State_Failed);
      return;
    }
    if (n > 0) {
      c->m_RequestSent += static_cast<uint32_t>(n);
      c->m_Deadline = now + c->m_Timeout;
    } else if (Silent(c, now)) {
      Finish(c, wHTTPClient_State_Failed);
      return;
    }
  }
  // Tested outside the block above, so an empty request moves on too, and the last write leads to
  // Headers in the same step.
  if (c->m_RequestSent >= c->m_RequestLength) {
    // The state is still Send during this callback, so a new Request made from it gets -2.
    if (c->m_Callback && c->m_Callback(c, wHTTPClient_Event_Sent, c->m_Context, 0) == 1) c->m_Dispose = 1;
    c->m_Deadline = now + c->m_Timeout;
    c->m_State = wHTTPClient_State_Headers;
  }
}

// Takes every complete head the buffer holds: an interim answer ("100 Continue") is
// passed over and the next head may already be behind it in the same read; the final
// head starts the body.
void TakeHeads(wHTTPClient* c) {
  for (;;) {
    const char* end = static_cast<const char*>(memmem(c->m_Response.m_Str, c->m_Response.m_Length, "\r\n\r\n", 4));
    if (!end) {
      // A read adds at most 2048 bytes, so a head without its blank line is given up at 18432
      // bytes at the latest.
      if (c->m_Response.m_Length > wHTTPClient_MaxHead) Finish(c, wHTTPClient_State_Failed);
      return;
    }
    const uint32_t headLength = static_cast<uint32_t>(end - c->m_Response.m_Str) + 4;
    if (wHTTPClient_ParseHead(c, c->m_Response.m_Str, headLength) != 0) {
      Finish(c, wHTTPClient_State_Failed);
      return;
    }
    // The header bytes leave the Buffer; what follows them is body (or the next head).
    std::string rest(c->m_Response.m_Str + headLength, c->m_Response.m_Length - headLength);
    // The bytes behind the head had to be copied first, because the buffer is emptied here to take
    // the body.
    wString_Clear(&c->m_Response);
    // 101 is not passed over: no further HTTP head follows a protocol switch. ParseHead gave it
    // length 0, so it finishes below with an empty body.
    if (c->m_StatusCode >= 100 && c->m_StatusCode < 200 && c->m_StatusCode != 101) {
      if (wString_Append(&c->m_Response, rest.data(), static_cast<uint32_t>(rest.size())) != 0) {
        Finish(c, wHTTPClient_State_Failed);
        return;
      }
      continue;
    }
    c->m_Received = 0;
    // A length announced above the limit fails before any body byte is stored. Bodies without one
    // have -1 here and are left to the count in AppendBody.
    if (c->m_MaxBody && c->m_ContentLength > static_cast<int64_t>(c->m_MaxBody)) {
      c->m_BodyTooLarge = 1;
      Finish(c, wHTTPClient_State_Failed);
      return;
    }
    if (TakeBody(c, reinterpret_cast<const uint8_t*>(rest.data()), static_cast<uint32_t>(rest.size())) != 0) {
      Finish(c, wHTTPClient_State_Failed);
      return;
    }
    c->m_State = wHTTPClient_State_Body;
    // A short body can arrive whole with its head. Waiting for another read would then run into
    // the time-out on a kept connection.
    if (BodyComplete(c)) Finish(c, wHTTPClient_State_Done);
    return;
  }
}

void WorkHeaders(wHTTPClient* c, uint64_t now) {
  char buf[2048];
  int n = c->m_Functions->m_Read(c->m_Tcp, reinterpret_cast<uint8_t*>(buf), sizeof buf);
  if (n < 0) {
    if (RetryOnNewConnection(c, now)) return;
    Finish(c, wHTTPClient_State_Failed);
    return;
  }
  if (n == 0) {
    if (Silent(c, now)) Finish(c, wHTTPClient_State_Failed);
    return;
  }
  c->m_Deadline = now + c->m_Timeout;
  if (wString_Append(&c->m_Response, buf, static_cast<uint32_t>(n)) != 0) {
    Finish(c, wHTTPClient_State_Failed);
    return;
  }
  TakeHeads(c);
}

void WorkBody(wHTTPClient* c, uint64_t now) {
  uint8_t buf[2047];
  int n = c->m_Functions->m_Read(c->m_Tcp, buf, sizeof buf);
  // The end of the stream is a success only for a body with neither length nor chunks.
  if (n == HTTPConnection_ReadEnd && c->m_BodyToEnd) {
    Finish(c, wHTTPClient_State_Done);
    return;
  }
  if (n < 0) {
    Finish(c, wHTTPClient_State_Failed);
    return;
  }
  if (n == 0) {
    if (Silent(c, now)) Finish(c, wHTTPClient_State_Failed);
    return;
  }
  c->m_Deadline = now + c->m_Timeout;
  if (TakeBody(c, buf, static_cast<uint32_t>(n)) != 0) {
    Finish(c, wHTTPClient_State_Failed);
    return;
  }
  // A length above 0 also rules out a division by zero. 512 of 2048 bytes gives 0.25, and bytes
  // that came with the head are counted in.
  if (c->m_ContentLength > 0) {
    c->m_Fraction = static_cast<double>(c->m_Received) / static_cast<double>(c->m_ContentLength);
    if (c->m_Callback && c->m_Callback(c, wHTTPClient_Event_Progress, c->m_Context, c->m_Fraction) == 1)
      c->m_Dispose = 1;
  }
  if (BodyComplete(c)) Finish(c, wHTTPClient_State_Done);
}

}  // namespace

int wHTTPClient_Work(wHTTPClient* c, uint64_t now) {
  if (c->m_Freed) return 0;
  // Disposal waits for a new step because the code around a callback still uses the client after
  // it returns.
  if (c->m_Dispose) {
    wHTTPClient_Dispose(c);
    return 1;
  }
  switch (c->m_State) {
    case wHTTPClient_State_Connect:
      WorkConnect(c, now);
      break;
    case wHTTPClient_State_Send:
      WorkSend(c, now);
      break;
    case wHTTPClient_State_Headers:
      WorkHeaders(c, now);
      break;
    case wHTTPClient_State_Body:
      WorkBody(c, now);
      break;
    case wHTTPClient_State_Done:
    case wHTTPClient_State_Failed:
      Finish(c, c->m_State);
      break;
    default:
      break;
  }
  return 0;
}

void wHTTPClient_Dispose(wHTTPClient* c) {
  // A second call does nothing. m_Freed also stops Work and Request, so the owner may go on
  // polling the record after Work has freed its contents.
  if (c->m_Freed) return;
  FreeHeaders(&c->m_Headers);
  wString_Dispose(&c->m_Response);
  free(c->m_Request);
  c->m_Request = nullptr;
  if (c->m_Tcp) {
    c->m_Functions->m_Disconnect(c->m_Tcp);
    c->m_Functions->m_Dispose(c->m_Tcp);
  }
  c->m_Tcp = nullptr;
  c->m_Freed = 1;
}
