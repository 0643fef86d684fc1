#pragma once
#include <cstddef>
#include <cstdint>

// Pieces the three HTTP clients share: URL checks and the log form of a URL, the
// chunked-body decoder, and the one place the CA bundle path comes from.

// The certificate bundle every HTTPS transfer is checked against: the one the TLS client
// takes ("ca_bundle" setting, "/etc/ssl/certs/ca-certificates.crt" by default).
const char* HTTP_CaBundle();

// 1 when the URL may be requested: not null, and no byte below 0x21 or 0x7f (a space
// or a control character would end or split the request line or a header).
int HTTP_UrlIsSafe(const char* url);

// The URL as it may appear in a log: user information and query replaced by "***"
// ("https://***@host/path?***"), bytes outside printable ASCII as '?'. Always
// terminated; cut to the size given. Returns out.
const char* HTTP_MaskUrl(const char* url, char* out, size_t size);

// Log form of a URL in a buffer of its own (HTTP_MaskUrl into a record member).
struct HTTP_MaskedUrl {
  char m_Text[256];
  explicit HTTP_MaskedUrl(const char* url) { HTTP_MaskUrl(url, m_Text, sizeof m_Text); }
  const char* c_str() const { return m_Text; }
};

// Incremental decoder of a chunked body ("size[;ext]\r\n data \r\n ... 0\r\n trailers \r\n").
// Feed it the raw bytes as they arrive; it hands the data bytes to the sink.
enum : int {
  HTTPChunked_Size = 0,      // reading the hex size line
  HTTPChunked_Ext = 1,       // skipping an extension up to the line end
  HTTPChunked_SizeLF = 2,    // '\n' after the size line
  HTTPChunked_Data = 3,
  HTTPChunked_DataCR = 4,    // "\r\n" after the data
  HTTPChunked_DataLF = 5,
  HTTPChunked_Trailer = 6,   // trailer lines up to an empty one
  HTTPChunked_TrailerLF = 7,
  HTTPChunked_Done = 8,
};

struct HTTPChunked {
  int m_State;
  uint64_t m_Left;        // data bytes left in the current chunk
  uint32_t m_Digits;      // digits of the size read so far
  uint32_t m_LineLength;  // characters of the current trailer line
  uint32_t m_Extension;   // characters of the current extension
};

void HTTPChunked_Initialize(HTTPChunked* chunked);
// Returns the data bytes handed to the sink (>= 0), or -1 on malformed framing (bad
// digit, size beyond 2^40, missing CR LF, overlong extension or trailer line) or when
// the sink failed (returned non-zero). Bytes after the end of the body are not consumed;
// *used (optional) tells how many input bytes were taken.
typedef int (*HTTPChunked_Sink)(void* context, const uint8_t* data, uint32_t length);
int64_t HTTPChunked_Feed(HTTPChunked* chunked, const uint8_t* data, uint32_t length, HTTPChunked_Sink sink,
                         void* context, uint32_t* used);
inline bool HTTPChunked_IsDone(const HTTPChunked* chunked) { return chunked->m_State == HTTPChunked_Done; }
