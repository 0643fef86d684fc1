// The parts of the HTTP clients that need no network: URL checks and masking, the chunked
// decoder and both clients' response-head parsers.
#include <gtest/gtest.h>

#include <string>

#include "net/httputil.hpp"
#include "net/simplehttpclient.hpp"
#include "net/whttpclient.hpp"

namespace {

TEST(HttpUrl, MaskHidesUserInformationAndQuery) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://127.0.0.1/fw/v2.bin", "https://127.0.0.1/fw/v2.bin"},
      {"https://user:pw@127.0.0.1:8443/a?token=x&b=2", "https://***@127.0.0.1:8443/a?***"},
      {"http://only@host/x", "http://***@host/x"},
      {"http://a@b@host/x", "http://***@host/x"},
      {"http://host/path?q=1#frag", "http://host/path?***#frag"},
      {"http://host?k=v", "http://host?***"},
      // An '@' in the path or query is not user information.
      {"http://host/a@b", "http://host/a@b"},
      {"http://host/x?next=u:p@evil", "http://host/x?***"},
      {"/relative?secret=1", "/relative?***"},
      {"http://host/\x01\x7f", "http://host/??"},
      {nullptr, "(null)"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_STREQ(HTTP_MaskUrl(c.url, out, sizeof out), c.shown) << (c.url ? c.url : "null");
  }
  char tiny[8];
  EXPECT_STREQ(HTTP_MaskUrl("https://user:pw@host/", tiny, sizeof tiny), "https:/");
}

TEST(HttpUrl, UnsafeUrlsAreRecognised) {
  EXPECT_TRUE(HTTP_UrlIsSafe("https://127.0.0.1/a/b?c=d&e=%20"));
  for (const char* bad : {"", "http://h/a b", "http://h/\t", "http://h/\r\n", "http://h/\x7f", "http://h/\x1b"})
    EXPECT_FALSE(HTTP_UrlIsSafe(bad)) << bad;
  EXPECT_FALSE(HTTP_UrlIsSafe(nullptr));
}

int Collect(void* context, const uint8_t* data, uint32_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
  return 0;
}

TEST(HttpChunked, DecodesInAnySplit) {
  const std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  const std::string body = "Wikipedia in\r\n\r\nchunks.";
  for (size_t split = 0; split <= wire.size(); ++split) {
    HTTPChunked c;
    HTTPChunked_Initialize(&c);
    std::string out;
    uint32_t used1 = 0, used2 = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
    ASSERT_GE(HTTPChunked_Feed(&c, p, static_cast<uint32_t>(split), Collect, &out, &used1), 0) << split;
    ASSERT_GE(HTTPChunked_Feed(&c, p + split, static_cast<uint32_t>(wire.size() - split), Collect, &out, &used2), 0)
        << split;
    EXPECT_TRUE(HTTPChunked_IsDone(&c)) << split;
    EXPECT_EQ(out, body) << split;
    // The bytes after the body are left alone.
    EXPECT_EQ(used1 + used2, wire.size() - 4) << split;
  }
}

TEST(HttpChunked, RefusesBadFraming) {
  const char* bad[] = {
      "x\r\n",                      // not a hex digit
      "\r\n",                       // no size at all
      "4\r\nWikiXX",                // data not followed by CR LF
      "4\nWiki\r\n",                // bare LF after the size
      "fffffffffff\r\n",            // beyond 2^40
      "0\r\nTrailer\n",             // bare LF in the trailer
  };
  for (const char* wire : bad) {
    HTTPChunked c;
    HTTPChunked_Initialize(&c);
    std::string out;
    EXPECT_EQ(HTTPChunked_Feed(&c, reinterpret_cast<const uint8_t*>(wire), static_cast<uint32_t>(strlen(wire)),
                               Collect, &out, nullptr),
              -1)
        << wire;
  }
}

TEST(SimpleHttpHead, ParsesStatusAndHeaders) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length:   42  \r\n"
      "X-Custom:\tvalue with spaces \r\n\r\nBODY";
  SimpleHTTPClient_Head h;
  ASSERT_EQ(SimpleHTTPClient_ParseHead(reinterpret_cast<const uint8_t*>(head.data()),
                                       static_cast<uint32_t>(head.size()), &h),
            0);
  EXPECT_EQ(h.m_Code, 200);
  EXPECT_STREQ(h.m_Reason, "OK");
  EXPECT_EQ(h.m_ContentLength, 42);
  EXPECT_EQ(h.m_ContentType, SimpleHTTPClient_ContentJSON);
  EXPECT_EQ(h.m_HeadLength, head.size() - 4);
  ASSERT_EQ(h.m_HeaderCount, 3);
  EXPECT_STREQ(h.m_Headers[0].m_Name, "content-type");
  EXPECT_STREQ(h.m_Headers[2].m_Name, "x-custom");
  EXPECT_STREQ(h.m_Headers[2].m_Value, "value with spaces");
}

TEST(SimpleHttpHead, ResultTable) {
  struct Case {
    const char* head;
    int result;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 0},
      {"HTTP/1.0 204\r\n\r\n", 0},
      {"HTTP/1.1 418 I'm a teapot\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"HTTP/1.1 299 Odd\r\n\r\n", SimpleHTTPClient_Error_InvalidCode},
      {"HTTP/1.1 600 Beyond\r\n\r\n", SimpleHTTPClient_Error_InvalidCode},
      {"HTTP/1.1 20 Short\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 2000 Long\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTX/1.1 200 OK\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\n Folded: x\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", SimpleHTTPClient_Error_InvalidHeader},
      {"HTTP/1.1 200 OK\r\nX: incomplete\r\n", SimpleHTTPClient_Error_InvalidHeader},
  };
  for (const Case& c : cases) {
    SimpleHTTPClient_Head h;
    EXPECT_EQ(SimpleHTTPClient_ParseHead(reinterpret_cast<const uint8_t*>(c.head),
                                         static_cast<uint32_t>(strlen(c.head)), &h),
              c.result)
        << c.head;
  }
}

TEST(SimpleHttpHead, KeepsSixteenHeadersButReadsAll) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "Content-Length: 7\r\n\r\n";
  SimpleHTTPClient_Head h;
  ASSERT_EQ(SimpleHTTPClient_ParseHead(reinterpret_cast<const uint8_t*>(head.data()),
                                       static_cast<uint32_t>(head.size()), &h),
            0);
  EXPECT_EQ(h.m_HeaderCount, 16);
  EXPECT_EQ(h.m_ContentLength, 7);
}

TEST(SimpleHttpHead, StatusTableHasTheRegisteredCodes) {
  EXPECT_EQ(sizeof(SimpleHTTPClient_HTTPStatusCodes) / sizeof(int), 62u);
  for (int code : SimpleHTTPClient_HTTPStatusCodes) EXPECT_STRNE(SimpleHTTPClient_ErrorText(code), "Unknown error");
  for (int code : {99, 104, 209, 306, 419, 420, 427, 430, 452, 509, 512})
    EXPECT_EQ(SimpleHTTPClient_IsAcceptedStatus(code), 0) << code;
}

TEST(WHttpHead, ParsesCodeHeadersAndFraming) {
  wHTTPClient c;
  ASSERT_EQ(wHTTPClient_Initialize(&c, "127.0.0.1", 9, 1000, nullptr, nullptr), 0);
  struct Case {
    const char* head;
    int code;
    int64_t length;
    int chunked;
    int toEnd;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, 12, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n", 200, -1, 1, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 200, -1, 0, 1},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, 0, 0, 0},
      {"HTTP/1.1 abc Bad\r\n\r\n", wHTTPClient_BadStatus, -1, 0, 1},
      {"HTTP/1.1\r\n\r\n", wHTTPClient_BadStatus, -1, 0, 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n", 200, 0, 0, 0},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(wHTTPClient_ParseHead(&c, k.head, static_cast<uint32_t>(strlen(k.head))), 0) << k.head;
    EXPECT_EQ(c.m_StatusCode, k.code) << k.head;
    EXPECT_EQ(c.m_ContentLength, k.length) << k.head;
    EXPECT_EQ(c.m_Chunked, k.chunked) << k.head;
    EXPECT_EQ(c.m_BodyToEnd, k.toEnd) << k.head;
  }
  const char* twice = "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a:  2 \r\n\r\n";
  ASSERT_EQ(wHTTPClient_ParseHead(&c, twice, static_cast<uint32_t>(strlen(twice))), 0);
  EXPECT_STREQ(wHTTPClient_GetHeader(&c, "X-A"), "2");
  EXPECT_EQ(c.m_Headers.m_Count, 1);
  wHTTPClient_Dispose(&c);
}

}  // namespace
