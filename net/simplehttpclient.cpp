/*
 * Runs HTTP/1.1 GET, download and PUT requests without blocking on the network, as a state machine
 * stepped by a scheduler task. The entry functions build a client and its request bytes;
 * SimpleHTTPClient_Work then takes it through connecting, sending, reading the head, parsing it
 * and receiving the body, one state per call. Body bytes pass through TakeBody, which undoes the
 * framing, and Deliver, which applies the size limit and stores them in memory or in a part file.
 * The steps share m_Response, m_Transferred and m_LastActivity, whose meaning or content changes
 * between phases. Success and failure both end in a callback, after which the client frees itself.
 */
#include "net/simplehttpclient.hpp"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

// Internal errors (1 to 12) and HTTP status codes (100 and up) share one number space, because
// m_Error carries either kind. The entry with a null text ends the scan in
// SimpleHTTPClient_ErrorText and must stay last.
const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {8, "Body too large"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, nullptr},
};

// The status codes a response may carry. Each of them also has a text in the table above, so a
// code added here needs an entry there too, or it is logged as "Unknown error".
const int SimpleHTTPClient_HTTPStatusCodes[SimpleHTTPClient_HTTPStatusCodeCount] = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
    302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
    410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428,
    429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511,
};

const char* SimpleHTTPClient_ErrorText(int code) {
  for (const SimpleHTTPClient_ErrorString* e = g_SimpleHTTPClient_ErrorStrings; e->m_Text; ++e)
    if (e->m_Code == code) return e->m_Text;
  return "Unknown error";
}

// A well-formed code outside the list is refused: 299 makes ParseStatusLine return InvalidCode,
// although Is2xx alone would count it as success.
int SimpleHTTPClient_IsAcceptedStatus(int code) {
  for (int c : SimpleHTTPClient_HTTPStatusCodes)
    if (c == code) return 1;
  return 0;
}

namespace {

// 2^53 is the point up to which a double holds every integer exactly, and the progress output
// converts lengths to double.
constexpr int64_t kMaxContentLength = int64_t{1} << 53;

// The range test has to come first: strchr also finds the terminator, so a zero byte would
// otherwise match the separator list by accident rather than by rule.
bool IsTokenChar(uint8_t c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !strchr("()<>@,;:\\\"/[]?={}", c);
}

// Copies [begin, end) with leading and trailing blanks removed, cut to the size.
void CopyTrimmed(char* out, size_t size, const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  size_t n = static_cast<size_t>(end - begin);
  // Overlong text is cut without an error: with a size of 32, a 40-character value keeps its first
  // 31 characters and the terminator. The size must be at least 1.
  if (n >= size) n = size - 1;
  memcpy(out, begin, n);
  out[n] = '\0';
}

// The lengths are compared before the characters, so neither a prefix nor a longer word matches.
// The range needs no terminator.
bool EqualsNoCase(const char* begin, const char* end, const char* word) {
  size_t n = strlen(word);
  return static_cast<size_t>(end - begin) == n && strncasecmp(begin, word, n) == 0;
}

// The value with blanks around it cut away.
void Trim(const char*& begin, const char*& end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
}

// Returns 0, InvalidHeader for a malformed line, or InvalidCode for a well-formed line whose code
// is not accepted. For "HTTP/1.1 200 OK" the version loop stops at the blank, the digits build 2,
// 20, 200, and the reason becomes "OK".
int ParseStatusLine(const char* line, const char* end, SimpleHTTPClient_Head* head) {
  // Twelve characters is the length of "HTTP/1.1 200", a status line without a reason.
  if (end - line < 12 || strncmp(line, "HTTP/", 5) != 0) return SimpleHTTPClient_Error_InvalidHeader;
  const char* p = line + 5;
  while (p < end && *p != ' ') {
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return SimpleHTTPClient_Error_InvalidHeader;
    ++p;
  }
  // At least one version character is required, and the loop must have stopped at a blank and not
  // at the end of the line.
  if (p == line + 5 || p >= end || *p != ' ') return SimpleHTTPClient_Error_InvalidHeader;
  ++p;
  if (end - p < 3) return SimpleHTTPClient_Error_InvalidHeader;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return SimpleHTTPClient_Error_InvalidHeader;
    code = code * 10 + (p[i] - '0');
  }
  p += 3;
  // The code has exactly three digits: "HTTP/1.1 2000" stops here on the fourth. A line that ends
  // right after the code is accepted and leaves the reason empty.
  if (p < end && *p != ' ') return SimpleHTTPClient_Error_InvalidHeader;
  head->m_Code = code;
  if (p < end) CopyTrimmed(head->m_Reason, sizeof head->m_Reason, p + 1, end);
  for (const char* q = p; q < end; ++q)
    if (static_cast<uint8_t>(*q) < 0x20 && *q != '\t') return SimpleHTTPClient_Error_InvalidHeader;
  return SimpleHTTPClient_IsAcceptedStatus(code) ? 0 : SimpleHTTPClient_Error_InvalidCode;
}

}  // namespace

// Fills the head from a buffer that holds at least one complete head; bytes after the blank line
// are ignored. The framing fields are set only from headers that passed the checks, and a non-zero
// result means the head is to be dropped, since it may be half filled.
int SimpleHTTPClient_ParseHead(const uint8_t* data, uint32_t length, SimpleHTTPClient_Head* head) {
  memset(head, 0, sizeof *head);
  // -1 means that no length was announced, which differs from an announced length of 0.
  // StepParseHeaders uses the difference to decide whether the body runs to the end of the stream.
  head->m_ContentLength = -1;
  head->m_ContentType = SimpleHTTPClient_ContentOther;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = static_cast<const char*>(memmem(text, length, "\r\n\r\n", 4));
  if (!end) return SimpleHTTPClient_Error_InvalidHeader;
  head->m_HeadLength = static_cast<uint32_t>(end - text) + 4;
  // With the last CR LF kept, each line in the range has a line end, so the searches below cannot
  // return null. For "HTTP/1.1 200 OK", "A: b" and the blank line, the match is at 21, the head
  // length is 25 and end is 23; the loop reads the line at 17 and stops at 23.
  end += 2;  // keep the last line's CR LF

  const char* line = text;
  const char* eol = static_cast<const char*>(memmem(line, static_cast<size_t>(end - line), "\r\n", 2));
  int rc = ParseStatusLine(line, eol, head);
  if (rc != 0) return rc;

  for (line = eol + 2; line < end; line = eol + 2) {
    eol = static_cast<const char*>(memmem(line, static_cast<size_t>(end - line), "\r\n", 2));
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(eol - line)));
    // Folded lines and names with blanks are refused: two parsers could disagree on them.
    if (!colon || colon == line) return SimpleHTTPClient_Error_InvalidHeader;
    // The name is checked up to the colon, so "Content-Length : 5" is refused for its blank, as is
    // a folded line that starts with one.
    for (const char* q = line; q < colon; ++q)
      if (!IsTokenChar(static_cast<uint8_t>(*q))) return SimpleHTTPClient_Error_InvalidHeader;
    const char* value = colon + 1;
    const char* valueEnd = eol;
    // A lone CR or LF inside a value is refused here as well, since only the pair CR LF ends a
    // line. Tabs are allowed.
    for (const char* q = value; q < valueEnd; ++q) {
      const uint8_t c = static_cast<uint8_t>(*q);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return SimpleHTTPClient_Error_InvalidHeader;
    }
    Trim(value, valueEnd);

    if (EqualsNoCase(line, colon, "content-length")) {
      if (value == valueEnd) return SimpleHTTPClient_Error_InvalidHeader;
      int64_t n = 0;
      // Only digits are taken, so "+5" and "5, 5" are refused. The bound is tested after each
      // digit: n is at most 2^53 before the next multiplication, which keeps the product far
      // inside 64 bits.
      for (const char* q = value; q < valueEnd; ++q) {
        if (*q < '0' || *q > '9') return SimpleHTTPClient_Error_InvalidHeader;
        n = n * 10 + (*q - '0');
        if (n > kMaxContentLength) return SimpleHTTPClient_Error_InvalidHeader;
      }
      // A repeated header is accepted when it gives the same number; two different lengths would
      // leave the end of the body ambiguous.
      if (head->m_ContentLength >= 0 && head->m_ContentLength != n) return SimpleHTTPClient_Error_InvalidHeader;
      head->m_ContentLength = n;
    } else if (EqualsNoCase(line, colon, "transfer-encoding")) {
      // Chunked is the one coding that can be undone here, so a list such as "gzip, chunked" is
      // refused. When a length is present too, chunked wins, because TakeBody and BodyComplete
      // test it first.
      if (!EqualsNoCase(value, valueEnd, "chunked")) return SimpleHTTPClient_Error_InvalidHeader;
      head->m_Chunked = 1;
    } else if (EqualsNoCase(line, colon, "content-type")) {
      // Parameters are cut off before the comparison, so "application/json; charset=utf-8" counts
      // as JSON. If the header is repeated, the last one decides.
      const char* typeEnd = static_cast<const char*>(memchr(value, ';', static_cast<size_t>(valueEnd - value)));
      if (!typeEnd) typeEnd = valueEnd;
      const char* typeBegin = value;
      Trim(typeBegin, typeEnd);
      head->m_ContentType =
          EqualsNoCase(typeBegin, typeEnd, "application/json") ? SimpleHTTPClient_ContentJSON : SimpleHTTPClient_ContentOther;
    }
    // Headers beyond the table's capacity are not stored, but they have already been checked and
    // have taken effect on the framing above. Stored names are in lower case, so lookups must use
    // lower-case names.
    if (head->m_HeaderCount < SimpleHTTPClient_MaxHeaders) {
      SimpleHTTPClient_Header& h = head->m_Headers[head->m_HeaderCount++];
      CopyTrimmed(h.m_Name, sizeof h.m_Name, line, colon);
      for (char* c = h.m_Name; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
      CopyTrimmed(h.m_Value, sizeof h.m_Value, value, valueEnd);
    }
  }
  return 0;
}

namespace {

// Only records the outcome. Cleanup, logging and the callback happen in the Error case of
// SimpleHTTPClient_Work, so a step must return after calling this and not set another state.
void SetError(SimpleHTTPClient* c, int error) {
  c->m_Error = error;
  c->m_State = SimpleHTTPClient_State_Error;
}

// The method is tested as well as the path, because m_File holds the source file in a PUT and the
// part file in a download.
bool IsDownload(const SimpleHTTPClient* c) { return c->m_Method == SimpleHTTPClient_Method_GET && c->m_FilePath; }

bool Is2xx(int code) { return code >= 200 && code <= 299; }

void RemovePart(SimpleHTTPClient* c) {
  // The descriptor is closed here only for a download; an upload's source file is left to
  // SimpleHTTPClient_Dispose. Calling this again does no harm, since m_File is then -1 and
  // unlinking a missing file just fails.
  if (c->m_File >= 0 && IsDownload(c)) {
    close(c->m_File);
    c->m_File = -1;
  }
  if (c->m_PartPath) unlink(c->m_PartPath);
}

// write may take fewer bytes than asked, so the loop advances by what was taken and goes on. An
// interrupted call is repeated; any other error ends with -1, possibly after part of the data was
// written.
int WriteAll(int fd, const uint8_t* data, uint32_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    length -= static_cast<uint32_t>(n);
  }
  return 0;
}

// The most body bytes this transfer may bring; 0 for no limit.
uint64_t BodyLimit(const SimpleHTTPClient* c) {
  const uint64_t memory = SimpleHTTPClient_DefaultMemoryLimit;
  // In memory an m_MaxBody of 0 means the default limit, while for a successful download it means
  // no limit. The result depends on the status code, so the head must be parsed before this is
  // asked.
  if (!IsDownload(c)) return c->m_MaxBody ? c->m_MaxBody : memory;
  if (Is2xx(c->m_Head.m_Code)) return c->m_MaxBody;
  // A download's error page is kept in memory: never more than the memory default.
  return c->m_MaxBody && c->m_MaxBody < memory ? c->m_MaxBody : memory;
}

// The body bytes go to the download file, or to the end of the response Buffer.
int Deliver(void* context, const uint8_t* data, uint32_t length) {
  auto* c = static_cast<SimpleHTTPClient*>(context);
  const uint64_t limit = BodyLimit(c);
  // A piece that would cross the limit is refused whole, before any of it is stored. With a limit
  // of 100 and 60 bytes taken, 40 more pass and 41 fail.
  if (limit && c->m_Transferred + length > limit) return SimpleHTTPClient_Error_TooLarge;
  if (c->m_File >= 0 && IsDownload(c)) {
    if (WriteAll(c->m_File, data, length) != 0) return SimpleHTTPClient_Error_FailedOnSave;
  } else if (Buffer_AddBuffer(&c->m_Response, data, length) != 0) {
    return SimpleHTTPClient_Error_OutOfMemory;
  }
  c->m_Transferred += length;
  return 0;
}

// HTTPChunked_Feed answers -1 both for bad framing and for a failing sink. The sink leaves its own
// error code here so that TakeBody can tell them apart: a full disk is reported as FailedOnSave,
// while an m_Error still 0 means the framing was malformed.
struct DeliverResult {
  SimpleHTTPClient* m_Client;
  int m_Error;
};

int DeliverChunk(void* context, const uint8_t* data, uint32_t length) {
  auto* r = static_cast<DeliverResult*>(context);
  r->m_Error = Deliver(r->m_Client, data, length);
  return r->m_Error;
}

// Takes raw body bytes: decoded when chunked, cut at Content-Length otherwise.
// 0, or an internal error code.
int TakeBody(SimpleHTTPClient* c, const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  if (c->m_Head.m_Chunked) {
    DeliverResult r{c, 0};
    int64_t n = HTTPChunked_Feed(&c->m_Chunk, data, length, DeliverChunk, &r, nullptr);
    if (n < 0) return r.m_Error ? r.m_Error : SimpleHTTPClient_Error_ReadFailed;
    return 0;
  }
  if (c->m_Head.m_ContentLength >= 0) {
    // The subtraction cannot wrap, because this cut keeps m_Transferred from passing the announced
    // length. With a length of 10, 8 bytes taken and 5 arriving, only 2 are delivered.
    const uint64_t left = static_cast<uint64_t>(c->m_Head.m_ContentLength) - c->m_Transferred;
    if (length > left) length = static_cast<uint32_t>(left);  // anything beyond belongs to no one
  }
  return Deliver(c, data, length);
}

// The three framings are tested in the order chunked, end of stream, length. The last comparison
// is reached only with a length of 0 or more, because m_BodyToEnd covers the case of -1.
bool BodyComplete(const SimpleHTTPClient* c) {
  if (c->m_Head.m_Chunked) return HTTPChunked_IsDone(&c->m_Chunk);
  if (c->m_BodyToEnd) return c->m_StreamEnded;
  return c->m_Transferred >= static_cast<uint64_t>(c->m_Head.m_ContentLength);
}

void PrintDownload(const SimpleHTTPClient* c) {
  const int64_t total = c->m_Head.m_ContentLength;
  // With 50 of 200 bytes taken this shows 150 missing and 25 percent. Chunked bodies and bodies
  // without a length have no known total and show 0 for both.
  const int64_t missing = total > 0 && !c->m_Head.m_Chunked ? total - static_cast<int64_t>(c->m_Transferred) : 0;
  const double percent = total > 0 && !c->m_Head.m_Chunked ? 100.0 * static_cast<double>(c->m_Transferred) / static_cast<double>(total) : 0.0;
  Log_Printf("\rDownloading(%i): %2.2f%%        ", static_cast<int>(missing), percent);
}

// The body is complete: keep it and decide the outcome.
void FinishBody(SimpleHTTPClient* c) {
  Log_Printf("\r\n");
  const int code = c->m_Head.m_Code;
  if (c->m_File >= 0 && IsDownload(c)) {
    // The part file becomes the target only once it is on the disk in full.
    int rc = fsync(c->m_File);
    // A failed close counts as a failed save, because some file systems report a write error only
    // then. The order sync, close, rename means a failure up to the rename leaves the old target
    // in place.
    if (close(c->m_File) != 0) rc = -1;
    c->m_File = -1;
    if (rc != 0 || rename(c->m_PartPath, c->m_FilePath) != 0) {
      wrintf("SimpleHTTPClient: Failed to save file (%i): %s\r\n", errno, c->m_FilePath);
      unlink(c->m_PartPath);
      SetError(c, SimpleHTTPClient_Error_FailedOnSave);
      return;
    }
    AtomicFile_SyncFolderOf(c->m_FilePath);
  } else {
    // Makes room for a terminator so that a callback can read the body as text; an empty body
    // becomes an empty string. m_DataSize still gives the body length alone.
    if (Buffer_Reserve(&c->m_Response, 1) != 0) {
      SetError(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    *c->m_Response.m_WritePtr = 0;  // terminator, not counted
  }
  if (Is2xx(code)) {
    c->m_State = SimpleHTTPClient_State_Done;
  } else {
    // Any status outside 200 to 299 ends as an error with the HTTP code itself in m_Error, so 404
    // is logged as "Not Found". The received error page is still in m_Response during the
    // callback.
    SetError(c, code);
  }
}

// Does one write or one file read per call. First the request buffer is emptied; for a PUT the
// same buffer is then refilled with one piece of the file at a time, until the file is finished
// and the client turns to the response.
void StepSend(SimpleHTTPClient* c, uint64_t now) {
  if (c->m_RequestSent < c->m_Request.m_DataSize) {
    int n = c->m_Functions->m_Write(c->m_Connection, c->m_Request.m_Buffer + c->m_RequestSent,
                                    c->m_Request.m_DataSize - c->m_RequestSent);
    // A result of 0 means the stream takes nothing now: the same bytes are offered again on the
    // next pass, and m_LastActivity stays as it is, so a peer that stops reading runs into the
    // time-out.
    if (n > 0) {
      c->m_RequestSent += static_cast<uint32_t>(n);
      c->m_Transferred += static_cast<uint64_t>(n);
      c->m_LastActivity = now;
      const double percent =
          c->m_ToSend ? 100.0 * static_cast<double>(c->m_Transferred) / static_cast<double>(c->m_ToSend) : 100.0;
      Log_Printf("\rUploading(%i): %2.2f%%              ", static_cast<int>(c->m_Transferred), percent);
    } else if (n < 0) {
      SetError(c, SimpleHTTPClient_Error_WriteFailed);
    }
    return;
  }
  if (c->m_Method == SimpleHTTPClient_Method_PUT && c->m_File >= 0) {
    Buffer_Clear(&c->m_Request);
    c->m_RequestSent = 0;
    uint64_t left = c->m_UploadSize - c->m_Uploaded;
    // Never reads past the size announced in Content-Length, so a file that grew after it was
    // opened sends only its first m_UploadSize bytes.
    uint32_t want = left < SimpleHTTPClient_ChunkSize ? static_cast<uint32_t>(left) : SimpleHTTPClient_ChunkSize;
    ssize_t n = 0;
    if (want > 0) {
      if (Buffer_Reserve(&c->m_Request, want) != 0) {
        SetError(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
      }
      n = read(c->m_File, c->m_Request.m_WritePtr, want);
      if (n < 0) {
        SetError(c, SimpleHTTPClient_Error_ReadFailed);
        return;
      }
      Buffer_ForwardWrite(&c->m_Request, static_cast<uint32_t>(n));
      c->m_Uploaded += static_cast<uint64_t>(n);
    }
    // Reached with nothing left to read, which includes an empty file, or when the file ended
    // early. The check on m_Uploaded below separates the two.
    if (n == 0) {
      close(c->m_File);
      c->m_File = -1;
      // A file that shrank would leave the server waiting for the announced length.
      if (c->m_Uploaded != c->m_UploadSize) {
        SetError(c, SimpleHTTPClient_Error_WriteFailed);
        return;
      }
      Log_Printf("\r\n");
      c->m_State = SimpleHTTPClient_State_ReceiveHeaders;
    }
    return;
  }
  Log_Printf("\r\n");
  c->m_State = SimpleHTTPClient_State_ReceiveHeaders;
}

void StepReceiveHeaders(SimpleHTTPClient* c, uint64_t now) {
  // Takes at most 64 bytes per pass, so a 500-byte head needs at least eight passes. What comes in
  // after the blank line stays in the buffer for StepParseHeaders.
  if (Buffer_Reserve(&c->m_Response, 64) != 0) {
    SetError(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  int n = c->m_Functions->m_Read(c->m_Connection, c->m_Response.m_WritePtr, 64);
  if (n < 0) {
    SetError(c, SimpleHTTPClient_Error_ReadFailed);
    return;
  }
  if (n == 0) return;
  Buffer_ForwardWrite(&c->m_Response, static_cast<uint32_t>(n));
  c->m_LastActivity = now;
  // Search from a little before the new bytes: the blank line may straddle two reads.
  const uint32_t size = c->m_Response.m_DataSize;
  // With 130 bytes held, 64 of them new, the search starts at 63, three bytes before the new ones.
  // Earlier positions were searched on former passes; the test against n + 3 keeps the unsigned
  // subtraction from wrapping on the first read.
  const uint32_t from = size > static_cast<uint32_t>(n) + 3 ? size - static_cast<uint32_t>(n) - 3 : 0;
  if (memmem(c->m_Response.m_Buffer + from, size - from, "\r\n\r\n", 4)) {
    c->m_State = SimpleHTTPClient_State_ParseHeaders;
  } else if (size > SimpleHTTPClient_MaxHead) {
    SetError(c, SimpleHTTPClient_Error_InvalidHeader);
  }
}

void StepParseHeaders(SimpleHTTPClient* c) {
  int rc = SimpleHTTPClient_ParseHead(c->m_Response.m_Buffer, c->m_Response.m_DataSize, &c->m_Head);
  if (rc != 0) {
    SetError(c, rc);
    return;
  }
  // The bytes after the blank line are the start of the body.
  const uint32_t rest = c->m_Response.m_DataSize - c->m_Head.m_HeadLength;
  // The two ranges may overlap, hence memmove. The clear resets the buffer's count, and the moved
  // bytes are then counted in again, so the order of these three lines matters.
  memmove(c->m_Response.m_Buffer, c->m_Response.m_Buffer + c->m_Head.m_HeadLength, rest);
  Buffer_Clear(&c->m_Response);
  Buffer_ForwardWrite(&c->m_Response, rest);

  const int code = c->m_Head.m_Code;
  // The next head may already be complete in the buffer. It has to be looked for here, because
  // StepReceiveHeaders would first wait for new bytes and then search only around those.
  if (code == 100 || code == 102 || code == 103) {
    // An interim answer; the real one follows.
    c->m_State = memmem(c->m_Response.m_Buffer, rest, "\r\n\r\n", 4) ? SimpleHTTPClient_State_ParseHeaders
                                                                      : SimpleHTTPClient_State_ReceiveHeaders;
    return;
  }
  if (code == 101) {
    SetError(c, SimpleHTTPClient_Error_InvalidCode);  // no upgrade was asked for
    return;
  }
  // These answers carry no body whatever their headers announce. A length of 0 makes BodyComplete
  // true at once, instead of waiting for bytes that will not come.
  if (code == 204 || code == 304) {
    c->m_Head.m_ContentLength = 0;
    c->m_Head.m_Chunked = 0;
  }
  const uint64_t limit = BodyLimit(c);
  // An unknown length (-1) passes this test; such a body, like a chunked one, is held to the limit
  // piece by piece in Deliver.
  if (limit && !c->m_Head.m_Chunked && c->m_Head.m_ContentLength > static_cast<int64_t>(limit)) {
    SetError(c, SimpleHTTPClient_Error_TooLarge);  // refused before a byte of it is taken
    return;
  }
  c->m_BodyToEnd = !c->m_Head.m_Chunked && c->m_Head.m_ContentLength < 0;
  c->m_HeadRest = rest > 0;
  HTTPChunked_Initialize(&c->m_Chunk);
  // Until here the counter held the bytes sent; from now on it holds body bytes, which the length,
  // limit and progress computations rely on.
  c->m_Transferred = 0;
  // Only a successful download touches the disk; an error page is kept in memory.
  c->m_State = IsDownload(c) && Is2xx(code) ? SimpleHTTPClient_State_OpenFile : SimpleHTTPClient_State_ReceiveBody;
}

void StepOpenFile(SimpleHTTPClient* c) {
  // Clears a part file left by an earlier run; with O_EXCL below, such a leftover would make the
  // open fail.
  unlink(c->m_PartPath);
  if (c->m_FileMode != 0) {
    // Nobody else's file (or link) planted at the path is ever written through.
    c->m_File = open(c->m_PartPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, c->m_FileMode);
    // The mode given to open is reduced by the process umask: 0660 under a umask of 022 would
    // become 0640. fchmod sets the requested mode exactly, and if that fails the download fails
    // too.
    if (c->m_File >= 0 && fchmod(c->m_File, c->m_FileMode) != 0) {
      close(c->m_File);
      c->m_File = -1;
    }
  } else {
    c->m_File = open(c->m_PartPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (c->m_File < 0) {
    wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, c->m_PartPath);
    SetError(c, SimpleHTTPClient_Error_FailedOnSave);
    return;
  }
  c->m_State = SimpleHTTPClient_State_ReceiveBody;
}

void StepReceiveBody(SimpleHTTPClient* c, uint64_t now) {
  if (c->m_HeadRest) {
    // The bytes that came with the head go through the framing first.
    c->m_HeadRest = 0;
    // Deliver appends to m_Response, so the raw bytes must move to a buffer of their own, or
    // decoded data would land behind them and growth could move the memory being read. If no new
    // buffer can be had, ownership goes back to the client, so the memory is still freed once.
    Buffer pending = c->m_Response;
    if (Buffer_Initialize(&c->m_Response, -1) != 0) {
      c->m_Response = pending;
      SetError(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    int rc = TakeBody(c, pending.m_Buffer, pending.m_DataSize);
    Buffer_Dispose(&pending);
    if (rc != 0) {
      SetError(c, rc);
      return;
    }
  }
  // A few reads per step keep a fast transfer fast without holding the scheduler long.
  const uint64_t before = c->m_Transferred;
  // Completion is tested before each read, so a body that came entirely with the head, or an empty
  // one, finishes without waiting for the peer.
  for (int round = 0; round < 8 && !BodyComplete(c); ++round) {
    uint8_t chunk[SimpleHTTPClient_ChunkSize];
    int n = c->m_Functions->m_Read(c->m_Connection, chunk, sizeof chunk);
    if (n == HTTPConnection_ReadEnd) {
      c->m_StreamEnded = 1;
      // Without any framing the end of the stream ends the body; otherwise it came short.
      if (!c->m_BodyToEnd) {
        Log_Printf("\r\n");
        SetError(c, SimpleHTTPClient_Error_ReadFailed);
        return;
      }
      break;
    }
    if (n < 0) {
      Log_Printf("\r\n");
      SetError(c, SimpleHTTPClient_Error_ReadFailed);
      return;
    }
    // Nothing is waiting: leave the loop and go on at the next pass. m_LastActivity is not
    // renewed, so silence counts towards the time-out.
    if (n == 0) break;
    c->m_LastActivity = now;
    int rc = TakeBody(c, chunk, static_cast<uint32_t>(n));
    if (rc != 0) {
      Log_Printf("\r\n");
      SetError(c, rc);
      return;
    }
  }
  if (c->m_Transferred != before) PrintDownload(c);
  if (BodyComplete(c)) FinishBody(c);
}

// The client is still whole during the callback, but SimpleHTTPClient_Work writes to it and frees
// it right afterwards. The callback must therefore not dispose it, and must copy whatever it wants
// to keep.
void Callback(SimpleHTTPClient* c, int event) {
  if (c->m_Callback) c->m_Callback(c->m_Context, event, c);
}

}  // namespace

// Returns the file's size, 0 included, or -1. On success the client owns the descriptor, which is
// closed when the upload ends or when the client is disposed.
int64_t SimpleHTTPClient_SetUploadFile(SimpleHTTPClient* c, const char* path) {
  if (!c || !path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Only a regular file has a size that can be announced beforehand. The 32-bit bound matches the
  // unsigned Content-Length that SimpleHTTPClient_PUT prints.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    close(fd);
    return -1;
  }
  // An earlier file is given up only after the new one has passed its checks, so a failed call
  // leaves the client unchanged.
  if (c->m_File >= 0) close(c->m_File);
  c->m_File = fd;
  c->m_UploadSize = static_cast<uint64_t>(st.st_size);
  c->m_Uploaded = 0;
  return st.st_size;
}

// Builds a client with connection, buffers and task, but with no request bytes; the caller must
// add them before the Prepare step measures m_Request. Returns null on any failure, with
// everything already freed.
SimpleHTTPClient* SimpleHTTPClient_Initiate(int method, const char* url) {
  HTTP_MaskedUrl shown(url);
  if (!url || strlen(url) > SimpleHTTPClient_MaxUrl || !HTTP_UrlIsSafe(url)) {
    wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", -5, shown.c_str());
    return nullptr;
  }
  auto* c = static_cast<SimpleHTTPClient*>(calloc(1, sizeof(SimpleHTTPClient)));
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
    return nullptr;
  }
  // After calloc the field is 0, which is a valid descriptor; without this line, disposing a
  // half-built client would close descriptor 0.
  c->m_File = -1;
  int rc = yuarel_init(&c->m_Url, url);
  // A relative URL may parse without error but names no server, so a missing scheme or host is
  // treated as a failure as well.
  if (rc == 0 && (!c->m_Url.m_Scheme || !c->m_Url.m_Host)) rc = -4;
  if (rc != 0) {
    wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", rc, shown.c_str());
    yuarel_dispose(&c->m_Url);
    free(c);
    return nullptr;
  }
  const bool tls = strcasecmp(c->m_Url.m_Scheme, "https") == 0;
  if (!tls && strcasecmp(c->m_Url.m_Scheme, "http") != 0) {
    wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", -4, shown.c_str());
    yuarel_dispose(&c->m_Url);
    free(c);
    return nullptr;
  }
  c->m_Method = method;
  c->m_Timeout = SimpleHTTPClient_DefaultTimeout;
  c->m_LogUrl = new (std::nothrow) HTTP_MaskedUrl(url);
  // The chain stops at the first failure. From here on SimpleHTTPClient_Dispose does the cleanup
  // and has to cope with a client whose later parts are still zero.
  if (!c->m_LogUrl ||
      HTTPConnection_Create(c->m_Url.m_Host, static_cast<uint16_t>(c->m_Url.m_Port), tls ? 1 : 0, &c->m_Connection,
                            &c->m_Functions) != 0 || Buffer_Initialize(&c->m_Request, -1) != 0 ||
      Buffer_Initialize(&c->m_Response, -1) != 0) {
    wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  c->m_Task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", c->m_LogUrl->c_str());
  if (!c->m_Task) {
    wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  c->m_State = SimpleHTTPClient_State_Init;
  return c;
}

namespace {

int WriteGetRequest(SimpleHTTPClient* c) {
  const yuarel& u = c->m_Url;
  // m_Path is written after a fixed slash, and the question mark appears only with a query: path
  // "a/b" and query "x=1" give "GET /a/b?x=1 HTTP/1.1", while a missing path gives "GET /
  // HTTP/1.1".
  int n = Buffer_Addsprintf(&c->m_Request, "GET /%s%s%s HTTP/1.1\r\nHost: %s\r\n\r\n", u.m_Path ? u.m_Path : "",
                            u.m_Query ? "?" : "", u.m_Query ? u.m_Query : "", u.m_Host);
  return n < 0 ? -1 : 0;
}

// Copies the plain fields, so they are not read from the descriptor again later. The paths are
// left to the callers, and whatever m_Context points to must stay valid until the callback.
void TakeDescriptor(SimpleHTTPClient* c, const SimpleHTTPClient_Request* r) {
  c->m_Timeout = r->m_Timeout ? r->m_Timeout : SimpleHTTPClient_DefaultTimeout;
  c->m_Callback = r->m_Callback;
  c->m_Context = r->m_Context;
  c->m_FileMode = r->m_FileMode;
  c->m_MaxBody = r->m_MaxBody;
}

// The request is under way: the caller may hold the client from now on.
int Started(SimpleHTTPClient* c, const SimpleHTTPClient_Request* r) {
  // The handle is written only on success and is not reset later: it dangles once the client has
  // freed itself after its callback.
  if (r->m_Handle) *r->m_Handle = c;
  return 0;
}

}  // namespace

// 0 means the request is under way and its outcome comes through the callback. On a negative
// result the client is already freed and no callback follows; DOWNLOAD and PUT keep the same rule.
int SimpleHTTPClient_GET(const SimpleHTTPClient_Request* r) {
  HTTP_MaskedUrl shown(r ? r->m_Url : nullptr);
  wrintf("SimpleHTTPClient_GET(%s)\r\n", shown.c_str());
  SimpleHTTPClient* c = r ? SimpleHTTPClient_Initiate(SimpleHTTPClient_Method_GET, r->m_Url) : nullptr;
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate GET request for URL: %s\r\n", shown.c_str());
    return -1;
  }
  TakeDescriptor(c, r);
  if (WriteGetRequest(c) != 0) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for GET request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -3;
  }
  return Started(c, r);
}

int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Request* r) {
  HTTP_MaskedUrl shown(r ? r->m_Url : nullptr);
  wrintf("SimpleHTTPClient_DOWNLOAD(%s)\r\n", shown.c_str());
  // An empty path is refused like a null one, before a client is built.
  SimpleHTTPClient* c = r && r->m_FilePath && r->m_FilePath[0]
                            ? SimpleHTTPClient_Initiate(SimpleHTTPClient_Method_GET, r->m_Url)
                            : nullptr;
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n", shown.c_str());
    return -2;
  }
  TakeDescriptor(c, r);
  c->m_FilePath = strdup(r->m_FilePath);
  // Six more bytes hold ".part" and the terminator: "/tmp/a" has 6 characters and gets 12 bytes.
  // The part file lies in the target's folder, which keeps the final rename within one directory.
  c->m_PartPath = static_cast<char*>(malloc(strlen(r->m_FilePath) + 6));
  if (c->m_PartPath) sprintf(c->m_PartPath, "%s.part", r->m_FilePath);
  if (!c->m_FilePath || !c->m_PartPath || WriteGetRequest(c) != 0) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -3;
  }
  return Started(c, r);
}

int SimpleHTTPClient_PUT(const SimpleHTTPClient_Request* r) {
  HTTP_MaskedUrl shown(r ? r->m_Url : nullptr);
  wrintf("SimpleHTTPClient_PUT(%s)\r\n", shown.c_str());
  SimpleHTTPClient* c = r ? SimpleHTTPClient_Initiate(SimpleHTTPClient_Method_PUT, r->m_Url) : nullptr;
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate PUT request for URL: %s\r\n", shown.c_str());
    return -1;
  }
  TakeDescriptor(c, r);
  // Also covers a null path, which gives -1. An empty file gives 0 and is sent as a PUT with
  // Content-Length 0.
  int64_t size = SimpleHTTPClient_SetUploadFile(c, r->m_FilePath);
  if (size < 0) {
    wrintf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", SimpleHTTPClient_Error_LocalFileNotExists,
           SimpleHTTPClient_ErrorText(SimpleHTTPClient_Error_LocalFileNotExists));
    SimpleHTTPClient_Dispose(c);
    return -4;
  }
  const yuarel& u = c->m_Url;
  // Only the head goes into the buffer; StepSend reads the file itself piece by piece once the
  // head is out.
  int n = Buffer_Addsprintf(&c->m_Request, "PUT /%s%s%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n\r\n",
                            u.m_Path ? u.m_Path : "", u.m_Query ? "?" : "", u.m_Query ? u.m_Query : "", u.m_Host,
                            static_cast<unsigned>(size));
  if (n < 0) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for PUT request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -3;
  }
  return Started(c, r);
}

void SimpleHTTPClient_Work(SimpleHTTPClient* c, uint64_t now) {
  if (!c) return;
  // The clock has to start here: m_LastActivity is 0 in a new client, and the test below would
  // otherwise report a time-out at once.
  if (c->m_State == SimpleHTTPClient_State_Init) c->m_LastActivity = now;
  // The limit is on silence, not on the whole transfer: with the last activity at 5000 and a
  // time-out of 10000, the first pass at 15000 or later fails. Finished states are left out so
  // that a known result is not replaced by a time-out. An expired client goes straight into the
  // Error case below.
  if (c->m_State != SimpleHTTPClient_State_Done && c->m_State != SimpleHTTPClient_State_Error &&
      c->m_State != SimpleHTTPClient_State_Dispose && now >= c->m_LastActivity + c->m_Timeout) {
    if (c->m_State == SimpleHTTPClient_State_ReceiveBody || c->m_State == SimpleHTTPClient_State_Send) Log_Printf("\r\n");
    SetError(c, SimpleHTTPClient_Error_Timeout);
  }
  switch (c->m_State) {
    case SimpleHTTPClient_State_Init:
      c->m_State = SimpleHTTPClient_State_Prepare;
      break;
    case SimpleHTTPClient_State_Prepare:
      // The total covers the request head as well as the file, matching m_Transferred, which
      // counts both while sending.
      c->m_ToSend = c->m_Request.m_DataSize + c->m_UploadSize;
      c->m_Transferred = 0;
      c->m_State = SimpleHTTPClient_State_Connect;
      break;
    case SimpleHTTPClient_State_Connect: {
      // Called again on each pass while pending. m_LastActivity is not renewed meanwhile, so name
      // lookup, connection and TLS handshake together have one time-out period.
      int rc = c->m_Functions->m_Connect(c->m_Connection);
      if (rc == HTTPConnection_Connected) {
        c->m_State = SimpleHTTPClient_State_Connected;
      } else if (rc == HTTPConnection_Failed || rc < 0) {
        SetError(c, SimpleHTTPClient_Error_ConnectionFailed);
      }
      break;
    }
    case SimpleHTTPClient_State_Connected:
      c->m_LastActivity = now;
      c->m_State = SimpleHTTPClient_State_Send;
      break;
    case SimpleHTTPClient_State_Send:
      StepSend(c, now);
      break;
    case SimpleHTTPClient_State_ReceiveHeaders:
      StepReceiveHeaders(c, now);
      break;
    case SimpleHTTPClient_State_ParseHeaders:
      StepParseHeaders(c);
      break;
    case SimpleHTTPClient_State_OpenFile:
      StepOpenFile(c);
      break;
    case SimpleHTTPClient_State_ReceiveBody:
      StepReceiveBody(c, now);
      break;
    // The client frees itself right after its callback, in the same step, so nothing
    // is left behind for a task that might not run again.
    case SimpleHTTPClient_State_Done:
      Callback(c, SimpleHTTPClient_Event_Done);
      // This state tells SimpleHTTPClient_Dispose that the transfer was dealt with, so it does not
      // go looking for a part file.
      c->m_State = SimpleHTTPClient_State_Dispose;
      SimpleHTTPClient_Dispose(c);
      break;
    case SimpleHTTPClient_State_Error:
      // The part file is removed before the callback, so the callback already finds it gone.
      RemovePart(c);
      wrintf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", c->m_Error, SimpleHTTPClient_ErrorText(c->m_Error));
      Callback(c, SimpleHTTPClient_Event_Error);
      c->m_State = SimpleHTTPClient_State_Dispose;
      SimpleHTTPClient_Dispose(c);
      break;
    case SimpleHTTPClient_State_Dispose:
    default:
      SimpleHTTPClient_Dispose(c);
      break;
  }
}

void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now) {
  // A disposed client clears m_Context, so a task that is run once more afterwards does nothing
  // instead of using freed memory.
  if (!task || !task->m_Context) return;
  SimpleHTTPClient_Work(static_cast<SimpleHTTPClient*>(task->m_Context), now);
}

// May also be called from outside to abandon a running transfer, in which case no callback is
// made. The caller's pointer is invalid afterwards.
void SimpleHTTPClient_Dispose(SimpleHTTPClient* c) {
  if (!c) return;
  wrintf("SimpleHTTPClient_Dispose: %p\r\n", static_cast<void*>(c));
  if (c->m_Task) {
    // The task is not freed here, only marked for disposal and cut off from the client, since this
    // may be running inside the task's own function.
    c->m_Task->m_Context = nullptr;
    c->m_Task->m_Dispose = 1;
    c->m_Task = nullptr;
  }
  // A download that never completed leaves no part file behind.
  if (IsDownload(c) && c->m_State != SimpleHTTPClient_State_Done && c->m_State != SimpleHTTPClient_State_Dispose)
    RemovePart(c);
  // Closes an upload's source file that was not read to its end; for a download, RemovePart or
  // FinishBody has normally closed the descriptor already.
  if (c->m_File >= 0) close(c->m_File);
  c->m_File = -1;
  Buffer_Dispose(&c->m_Request);
  Buffer_Dispose(&c->m_Response);
  if (c->m_Connection) {
    c->m_Functions->m_Disconnect(c->m_Connection);
    c->m_Functions->m_Dispose(c->m_Connection);
  }
  free(c->m_FilePath);
  free(c->m_PartPath);
  delete c->m_LogUrl;
  wrintf("yuarel_dispose: %p", static_cast<void*>(&c->m_Url));
  yuarel_dispose(&c->m_Url);
  free(c);
}
