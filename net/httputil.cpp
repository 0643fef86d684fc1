/*
 * Checks and masks URLs, and decodes chunked HTTP bodies piece by piece. The URL functions keep no
 * state, while the decoder keeps its whole position in the caller's HTTPChunked, so the input may
 * be split at any byte between two calls. That record has to be initialised once per body and is
 * then fed until its state is HTTPChunked_Done. Data bytes go to the sink straight from the
 * caller's input, without a copy in between.
 */
#include "net/httputil.hpp"

#include <cstring>

#include "net/tlsclient.hpp"

const char* HTTP_CaBundle() { return TLSClient_ConfiguredCABundle(); }

int HTTP_UrlIsSafe(const char* url) {
  if (!url || !*url) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
    if (*p <= 0x20 || *p == 0x7f) return 0;
  }
  return 1;
}

namespace {

struct Out {
  char* m_Buf;
  size_t m_Size;
  size_t m_Len;
  // One byte stays free, so the caller can write the terminator at m_Len even when the text was
  // cut.
  void Put(char c) {
    if (m_Len + 1 < m_Size) m_Buf[m_Len++] = c;
  }
  void Put(const char* s) {
    while (*s) Put(*s++);
  }
};

}  // namespace

// Works through the URL in order: scheme, host without its user information, then path and query.
// After the scheme, u:p@h/a?k=v#f comes out as ***@h/a?***#f.
const char* HTTP_MaskUrl(const char* url, char* out, size_t size) {
  if (!out || size == 0) return out;
  Out o{out, size, 0};
  if (!url) {
    o.Put("(null)");
    out[o.m_Len] = '\0';
    return out;
  }
  const char* p = url;
  // Authority starts after "scheme://"; a relative URL has none.
  const char* authority = nullptr;
  if (const char* sep = strstr(url, "://")) {
    const char* firstSpecial = strpbrk(url, "/?#");
    if (!firstSpecial || firstSpecial > sep) authority = sep + 3;
  }
  if (authority) {
    for (; p < authority; ++p) o.Put(*p);
    const char* end = authority + strcspn(authority, "/?#");
    // The last '@' of the authority ends the user information.
    const char* at = nullptr;
    for (const char* q = authority; q < end; ++q)
      if (*q == '@') at = q;
    if (at) {
      o.Put("***@");
      p = at + 1;
    }
  }
  bool inQuery = false;
  for (; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '#') inQuery = false;
    if (inQuery) continue;
    o.Put(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    if (c == '?') {
      o.Put("***");
      inQuery = true;
    }
  }
  out[o.m_Len] = '\0';
  return out;
}

void HTTPChunked_Initialize(HTTPChunked* chunked) { memset(chunked, 0, sizeof *chunked); }

namespace {

constexpr uint32_t kMaxSizeDigits = 10;   // 16^10 = 2^40 bytes
constexpr uint32_t kMaxExtension = 1024;
constexpr uint32_t kMaxTrailerLine = 8192;

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Runs a state machine over the input and stops at the first bad byte or sink failure, with *used
// counting the bytes taken before it. The sink may already have received data in the same call, so
// -1 does not mean that nothing was delivered.
int64_t HTTPChunked_Feed(HTTPChunked* c, const uint8_t* data, uint32_t length, HTTPChunked_Sink sink, void* context,
                         uint32_t* used) {
  int64_t delivered = 0;
  uint32_t i = 0;
  auto fail = [&]() -> int64_t {
    if (used) *used = i;
    return -1;
  };
  while (i < length && c->m_State != HTTPChunked_Done) {
    const uint8_t b = data[i];
    switch (c->m_State) {
      case HTTPChunked_Size: {
        const int v = HexValue(b);
        if (v >= 0) {
          // Leading zeros count as digits too. The limit keeps m_Left from overflowing; "1A" gives
          // 1 * 16 + 10 = 26.
          if (++c->m_Digits > kMaxSizeDigits) return fail();
          c->m_Left = c->m_Left * 16 + static_cast<uint64_t>(v);
          ++i;
        } else if (c->m_Digits == 0) {
          return fail();
        } else if (b == ';' || b == ' ' || b == '\t') {
          c->m_State = HTTPChunked_Ext;
          c->m_Extension = 0;
          ++i;
        } else if (b == '\r') {
          c->m_State = HTTPChunked_SizeLF;
          ++i;
        } else {
          return fail();
        }
        break;
      }
      case HTTPChunked_Ext:
        if (b == '\r') {
          c->m_State = HTTPChunked_SizeLF;
        } else if (b == '\n' || ++c->m_Extension > kMaxExtension) {
          return fail();
        }
        ++i;
        break;
      case HTTPChunked_SizeLF:
        if (b != '\n') return fail();
        ++i;
        // m_Left needs no reset for the next size line, because the data state is left only when
        // it has counted down to 0.
        c->m_Digits = 0;
        if (c->m_Left == 0) {
          c->m_State = HTTPChunked_Trailer;
          c->m_LineLength = 0;
        } else {
          c->m_State = HTTPChunked_Data;
        }
        break;
      case HTTPChunked_Data: {
        // The piece ends with the input or the chunk, whichever is nearer: with 100 bytes waiting
        // and 26 left in the chunk, the sink gets 26.
        uint64_t n = length - i;
        if (n > c->m_Left) n = c->m_Left;
        if (sink && sink(context, data + i, static_cast<uint32_t>(n)) != 0) return fail();
        delivered += static_cast<int64_t>(n);
        c->m_Left -= n;
        i += static_cast<uint32_t>(n);
        if (c->m_Left == 0) c->m_State = HTTPChunked_DataCR;
        break;
      }
      case HTTPChunked_DataCR:
        if (b != '\r') return fail();
        c->m_State = HTTPChunked_DataLF;
        ++i;
        break;
      case HTTPChunked_DataLF:
        if (b != '\n') return fail();
        c->m_State = HTTPChunked_Size;
        ++i;
        break;
      case HTTPChunked_Trailer:
        if (b == '\r') {
          c->m_State = HTTPChunked_TrailerLF;
        } else if (b == '\n' || ++c->m_LineLength > kMaxTrailerLine) {
          return fail();
        }
        ++i;
        break;
      case HTTPChunked_TrailerLF:
        if (b != '\n') return fail();
        ++i;
        // An empty line ends the trailers and the body.
        c->m_State = c->m_LineLength == 0 ? HTTPChunked_Done : HTTPChunked_Trailer;
        c->m_LineLength = 0;
        break;
      default:
        return fail();
    }
  }
  if (used) *used = i;
  return delivered;
}
