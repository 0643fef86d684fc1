// SimpleHTTPClient against tests/net/http_testserver.py on loopback, plain and TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_testenv.hpp"
#include "net/simplehttpclient.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using httptest::Drive;
using httptest::FileExists;
using httptest::ReadFile;

struct Outcome {
  bool m_Called = false;
  int m_Event = -1;
  int m_Error = 0;
  int m_Code = 0;
  int m_ContentType = 0;
  std::string m_Body;
};

void Record(void* context, int event, SimpleHTTPClient* client) {
  auto* o = static_cast<Outcome*>(context);
  o->m_Called = true;
  o->m_Event = event;
  o->m_Error = client->m_Error;
  o->m_Code = client->m_Head.m_Code;
  o->m_ContentType = client->m_Head.m_ContentType;
  if (!client->m_FilePath || event != SimpleHTTPClient_Event_Done)
    o->m_Body.assign(reinterpret_cast<const char*>(client->m_Response.m_Buffer), client->m_Response.m_DataSize);
}

class SimpleHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-http-simple-"));
    StateMachineWorker_Reset();
  }
  void TearDown() override {
    m_Plain.Stop();
    m_Tls.Stop();
    StateMachineWorker_Reset();
    Args_Dispose();
  }
  void StartPlain() { ASSERT_TRUE(m_Plain.Start(m_Dir.Path(), false)); }
  void StartTls(const char* bundle = "ca.crt") {
    ASSERT_TRUE(httptest::MakeCertificates(m_Dir.Path()));
    ASSERT_TRUE(m_Tls.Start(m_Dir.Path(), true));
    Args_Add("ca_bundle", (m_Dir.Path() + "/" + bundle).c_str());
  }
  // Runs one request to its callback; the client is gone afterwards.
  Outcome Run(int (*start)(const SimpleHTTPClient_Request*), const std::string& url, uint32_t timeout = 3000,
              const std::string& file = "", uint64_t limitMs = 8000) {
    Outcome o;
    SimpleHTTPClient_Request r{url.c_str(), &o, Record, timeout, file.empty() ? nullptr : file.c_str(), nullptr, 0, 0};
    EXPECT_EQ(start(&r), 0) << url;
    EXPECT_TRUE(Drive([&] { return o.m_Called; }, limitMs)) << url;
    // The client has freed itself in the step of its callback.
    EXPECT_EQ(httptest::LiveTasks(), 0) << url;
    return o;
  }
  std::string Path(const std::string& name) const { return m_Dir.Path() + "/" + name; }

  TestTempDir m_Dir;
  httptest::Server m_Plain;
  httptest::Server m_Tls;
};

TEST_F(SimpleHTTP, GetAnswersAndFramings) {
  StartPlain();
  struct Case {
    const char* path;
    int event;
    int error;
    std::string body;
  } cases[] = {
      {"/ok", SimpleHTTPClient_Event_Done, 0, "hello world"},
      {"/chunked", SimpleHTTPClient_Event_Done, 0, "chunked body in three parts"},
      {"/nolen", SimpleHTTPClient_Event_Done, 0, [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "no length here, ";
         return s + "end";
       }()},
      {"/interim", SimpleHTTPClient_Event_Done, 0, "after interim"},
      {"/status/404", SimpleHTTPClient_Event_Error, 404, "status 404"},
      {"/status/418", SimpleHTTPClient_Event_Error, 418, "status 418"},
      {"/status/204", SimpleHTTPClient_Event_Done, 0, ""},
      {"/status/299", SimpleHTTPClient_Event_Error, SimpleHTTPClient_Error_InvalidCode, ""},
      {"/trunc", SimpleHTTPClient_Event_Error, SimpleHTTPClient_Error_ReadFailed, std::string(50, 'x')},
  };
  for (const Case& c : cases) {
    Outcome o = Run(SimpleHTTPClient_GET, m_Plain.Url(c.path));
    EXPECT_EQ(o.m_Event, c.event) << c.path;
    EXPECT_EQ(o.m_Error, c.error) << c.path;
    if (c.error != SimpleHTTPClient_Error_InvalidCode) {
      EXPECT_EQ(o.m_Body, c.body) << c.path;
    }
  }
}

TEST_F(SimpleHTTP, ErrorsAreLoggedWithTheirText) {
  StartPlain();
  LogCapture_Start();
  Outcome a = Run(SimpleHTTPClient_GET, m_Plain.Url("/status/404"));
  Outcome b = Run(SimpleHTTPClient_GET, m_Plain.Url("/status/299"));
  const std::string out = LogCapture_Stop();
  EXPECT_EQ(a.m_Error, 404);
  EXPECT_EQ(b.m_Error, 6);
  EXPECT_NE(out.find("SimpleHTTPClient: Error occurred: 404 (Not Found)"), std::string::npos) << out;
  EXPECT_NE(out.find("SimpleHTTPClient: Error occurred: 6 (Invalid code)"), std::string::npos) << out;
  EXPECT_STREQ(SimpleHTTPClient_ErrorText(418), "I'm a teapot");
  EXPECT_STREQ(SimpleHTTPClient_ErrorText(299), "Unknown error");
}

TEST_F(SimpleHTTP, JsonContentIsFlagged) {
  StartPlain();
  Outcome json = Run(SimpleHTTPClient_GET, m_Plain.Url("/json"));
  Outcome text = Run(SimpleHTTPClient_GET, m_Plain.Url("/ok"));
  EXPECT_EQ(json.m_ContentType, SimpleHTTPClient_ContentJSON);
  EXPECT_EQ(json.m_Body, "{\"a\": 1}");
  EXPECT_EQ(text.m_ContentType, SimpleHTTPClient_ContentOther);
}

TEST_F(SimpleHTTP, HttpsWithTheConfiguredCa) {
  StartTls();
  Outcome ok = Run(SimpleHTTPClient_GET, m_Tls.Url("/ok", true));
  EXPECT_EQ(ok.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ok.m_Body, "hello world");
  Outcome chunked = Run(SimpleHTTPClient_GET, m_Tls.Url("/chunked", true));
  EXPECT_EQ(chunked.m_Body, "chunked body in three parts");
  const std::string target = Path("tls.bin");
  Outcome dl = Run(SimpleHTTPClient_DOWNLOAD, m_Tls.Url("/blob?size=200000", true), 3000, target);
  EXPECT_EQ(dl.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadFile(target), httptest::Pattern(200000));
  // The end of the TLS stream ends a length-less body, and cuts a body with a length short.
  Outcome nolen = Run(SimpleHTTPClient_GET, m_Tls.Url("/nolen", true));
  EXPECT_EQ(nolen.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(nolen.m_Body.size(), 1603u);
  httptest::WriteFile(target, "old contents");
  Outcome cut = Run(SimpleHTTPClient_DOWNLOAD, m_Tls.Url("/trunc", true), 3000, target);
  EXPECT_EQ(cut.m_Error, SimpleHTTPClient_Error_ReadFailed);
  EXPECT_EQ(ReadFile(target), "old contents");
  EXPECT_FALSE(FileExists(target + ".part"));
}

TEST_F(SimpleHTTP, CertificateOfAnotherCaIsRefused) {
  StartTls("other.crt");
  Outcome o = Run(SimpleHTTPClient_GET, m_Tls.Url("/ok", true));
  EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.m_Error, SimpleHTTPClient_Error_ConnectionFailed);
  // A bundle that cannot be read never means "no check".
  Args_Dispose();
  Args_Add("ca_bundle", Path("no-such-bundle.crt").c_str());
  Outcome missing = Run(SimpleHTTPClient_GET, m_Tls.Url("/ok", true));
  EXPECT_EQ(missing.m_Error, SimpleHTTPClient_Error_ConnectionFailed);
  // The requests log shows the server never got a request line.
  EXPECT_EQ(ReadFile(Path("requests.log")), "");
}

TEST_F(SimpleHTTP, DownloadReplacesTheTargetOnlyWhenComplete) {
  StartPlain();
  const std::string target = Path("firmware.bin");
  httptest::WriteFile(target, "old contents");
  Outcome ok = Run(SimpleHTTPClient_DOWNLOAD, m_Plain.Url("/blob?size=300000"), 3000, target);
  EXPECT_EQ(ok.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadFile(target), httptest::Pattern(300000));
  EXPECT_FALSE(FileExists(target + ".part"));

  struct Case {
    const char* path;
    uint32_t timeout;
    int error;
  } failures[] = {
      {"/status/404", 3000, 404},
      {"/trunc", 3000, SimpleHTTPClient_Error_ReadFailed},
      {"/stall", 400, SimpleHTTPClient_Error_Timeout},
      {"/status/299", 3000, SimpleHTTPClient_Error_InvalidCode},
  };
  for (const Case& c : failures) {
    httptest::WriteFile(target, "old contents");
    Outcome o = Run(SimpleHTTPClient_DOWNLOAD, m_Plain.Url(c.path), c.timeout, target);
    EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Error) << c.path;
    EXPECT_EQ(o.m_Error, c.error) << c.path;
    EXPECT_EQ(ReadFile(target), "old contents") << c.path;
    EXPECT_FALSE(FileExists(target + ".part")) << c.path;
  }
}

// A server cannot make a caller take more than its limit, in memory or on disk: a
// Content-Length above it is refused at the head, a body without one is cut off as
// soon as it passes it, and the server is left with most of its flood unsent.
TEST_F(SimpleHTTP, BodiesStopAtTheCallersLimit) {
  StartPlain();
  const std::string target = Path("update.bin");
  constexpr uint64_t kFlood = 64u << 20;
  struct Case {
    int framing;         // 0 Content-Length, 1 to the end of the stream, 2 chunked
    bool download;
    uint64_t limit;      // 0: the client's default
  } cases[] = {
      {0, false, 64 * 1024}, {1, false, 64 * 1024}, {2, false, 64 * 1024}, {1, false, 0},
      {0, true, 1u << 20},   {1, true, 1u << 20},   {2, true, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "framing " << c.framing << (c.download ? " download" : " get") << " limit "
                                    << c.limit);
    unlink(Path("flood.sent").c_str());
    httptest::WriteFile(target, "old contents");
    const std::string url = m_Plain.Url("/flood?size=" + std::to_string(kFlood) + "&framing=" + std::to_string(c.framing));
    Outcome o;
    SimpleHTTPClient_Request r{url.c_str(), &o, Record, 3000, c.download ? target.c_str() : nullptr, nullptr, 0, c.limit};
    ASSERT_EQ(c.download ? SimpleHTTPClient_DOWNLOAD(&r) : SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(Drive([&] { return o.m_Called; }, 8000));
    EXPECT_EQ(httptest::LiveTasks(), 0);
    EXPECT_EQ(o.m_Error, SimpleHTTPClient_Error_TooLarge);
    EXPECT_LE(o.m_Body.size(), c.limit ? c.limit : SimpleHTTPClient_DefaultMemoryLimit);
    EXPECT_EQ(ReadFile(target), "old contents");
    EXPECT_FALSE(FileExists(target + ".part"));
    ASSERT_TRUE(Drive([&] { return FileExists(Path("flood.sent")); }, 5000));
    EXPECT_LT(std::stoull(ReadFile(Path("flood.sent"))), kFlood / 4);
  }
  // Exactly the limit is still taken.
  Outcome o;
  const std::string url = m_Plain.Url("/blob?size=65536");
  SimpleHTTPClient_Request r{url.c_str(), &o, Record, 3000, nullptr, nullptr, 0, 65536};
  ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
  ASSERT_TRUE(Drive([&] { return o.m_Called; }, 8000));
  EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.m_Body, httptest::Pattern(65536));
  EXPECT_STREQ(SimpleHTTPClient_ErrorText(SimpleHTTPClient_Error_TooLarge), "Body too large");
}

TEST_F(SimpleHTTP, DownloadIntoAMissingFolderFailsOnSave) {
  StartPlain();
  Outcome o = Run(SimpleHTTPClient_DOWNLOAD, m_Plain.Url("/ok"), 3000, Path("missing/x.bin"));
  EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.m_Error, SimpleHTTPClient_Error_FailedOnSave);
}

TEST_F(SimpleHTTP, PutSendsTheFileWithItsLength) {
  StartPlain();
  const std::string source = Path("upload.src");
  const std::string data = httptest::Pattern(25000);
  httptest::WriteFile(source, data);
  Outcome o = Run(SimpleHTTPClient_PUT, m_Plain.Url("/upload/fw.bin"), 3000, source);
  EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.m_Code, 201);
  EXPECT_EQ(o.m_Body, "{\"length\": 25000}");
  EXPECT_EQ(ReadFile(Path("fw.bin.len")), "25000");
  EXPECT_EQ(ReadFile(Path("fw.bin.body")), data);

  // An empty file is a valid upload of length 0.
  httptest::WriteFile(source, "");
  Outcome empty = Run(SimpleHTTPClient_PUT, m_Plain.Url("/upload/empty"), 3000, source);
  EXPECT_EQ(empty.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadFile(Path("empty.len")), "0");

  const std::string url = m_Plain.Url("/upload/x"), nothing = Path("nothing-here");
  SimpleHTTPClient_Request missing{url.c_str(), nullptr, Record, 3000, nothing.c_str(), nullptr, 0, 0};
  EXPECT_EQ(SimpleHTTPClient_PUT(&missing), -4);
  EXPECT_EQ(httptest::LiveTasks(), 0);
}

TEST_F(SimpleHTTP, TrickleIsActivityButSilenceTimesOut) {
  StartPlain();
  // Three bytes a second apart: longer than the time-out in all, never silent for it.
  Outcome trickle = Run(SimpleHTTPClient_GET, m_Plain.Url("/trickle?n=3"), 2000);
  EXPECT_EQ(trickle.m_Event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(trickle.m_Body, "abc");
  Outcome head = Run(SimpleHTTPClient_GET, m_Plain.Url("/stallhead"), 300);
  EXPECT_EQ(head.m_Error, SimpleHTTPClient_Error_Timeout);
  Outcome body = Run(SimpleHTTPClient_GET, m_Plain.Url("/stall"), 300);
  EXPECT_EQ(body.m_Error, SimpleHTTPClient_Error_Timeout);
}

TEST_F(SimpleHTTP, TimeOutFollowsTheGivenClock) {
  StartPlain();
  // Time moves only through `now`: a stalled server is given up once now passes the
  // time-out, however little real time went by.
  Outcome o;
  const std::string url = m_Plain.Url("/stallhead");
  SimpleHTTPClient_Request r{url.c_str(), &o, Record, 10000, nullptr, nullptr, 0, 0};
  ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
  uint64_t now = 1000000;
  for (int i = 0; i < 2000 && !o.m_Called; ++i) {
    StateMachineWorker_Pass(now, now);
    usleep(500);
    if (i > 200) now += 100;  // connected and sent by then; then 100 ms per pass
  }
  ASSERT_TRUE(o.m_Called);
  EXPECT_EQ(o.m_Error, SimpleHTTPClient_Error_Timeout);
  EXPECT_EQ(httptest::LiveTasks(), 0);
}

TEST_F(SimpleHTTP, ConnectionRefused) {
  StartPlain();
  const std::string url = m_Plain.Url("/ok");
  m_Plain.Stop();
  Outcome o = Run(SimpleHTTPClient_GET, url);
  EXPECT_EQ(o.m_Event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.m_Error, SimpleHTTPClient_Error_ConnectionFailed);
  // A host name goes through the controller's resolver; with none running it is a
  // connect failure, never a lookup through the system.
  Outcome name = Run(SimpleHTTPClient_GET, "http://kivo-http.test:" + std::to_string(m_Plain.Port()) + "/ok");
  EXPECT_EQ(name.m_Error, SimpleHTTPClient_Error_ConnectionFailed);
}

TEST_F(SimpleHTTP, LogsMaskUserInformationAndQuery) {
  StartPlain();
  const std::string url =
      "http://admin:s3cret@127.0.0.1:" + std::to_string(m_Plain.Port()) + "/status/404?token=abc123";
  LogCapture_Start();
  Outcome o = Run(SimpleHTTPClient_GET, url);
  const std::string out = LogCapture_Stop();
  EXPECT_EQ(o.m_Error, 404);
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("admin"), std::string::npos) << out;
  EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
  EXPECT_NE(out.find("SimpleHTTPClient_GET(http://***@127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("/status/404?***)"), std::string::npos) << out;
  // The server still got the query.
  EXPECT_NE(ReadFile(Path("requests.log")).find("GET /status/404?token=abc123 HTTP/1.1"), std::string::npos);
}

TEST_F(SimpleHTTP, UnsafeOrMalformedUrlsAreRefused) {
  const std::string longUrl = "http://127.0.0.1/" + std::string(1100, 'a');
  const char* urls[] = {
      "http://127.0.0.1/a b",        "http://127.0.0.1/a\tb",         "http://127.0.0.1/x\r\nHost: evil",
      "http://127.0.0.1/\x7f",       "ftp://127.0.0.1/file",          "http:/127.0.0.1/x",
      "short",                       "http://127.0.0.1:99999/x",      longUrl.c_str(),
  };
  for (const char* url : urls) {
    SimpleHTTPClient_Request r{url, nullptr, Record, 1000, "/tmp/never-written", nullptr, 0, 0};
    EXPECT_EQ(SimpleHTTPClient_GET(&r), -1) << url;
    EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&r), -2) << url;
    EXPECT_EQ(httptest::LiveTasks(), 0) << url;
  }
  SimpleHTTPClient_Request noFile{"http://127.0.0.1/x", nullptr, Record, 1000, nullptr, nullptr, 0, 0};
  EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&noFile), -2);
}

}  // namespace
