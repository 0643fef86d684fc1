// HTTPClient over the shared libcurl engine, against tests/net/http_testserver.py.
#include <gtest/gtest.h>

#include <string>

#include "http_testenv.hpp"
#include "net/httpclient.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using httptest::Drive;
using httptest::FileExists;
using httptest::ReadFile;

struct Outcome {
  int m_Event = 0;
  int m_Progress = 0;
  long m_Code = 0;
  CURLcode m_Result = CURLE_OK;
  std::string m_Body;
};

void Record(HTTPClient* client, int event, void*, void* context) {
  auto* o = static_cast<Outcome*>(context);
  if (event == HTTPClient_Event_Progress) {
    ++o->m_Progress;
    return;
  }
  o->m_Event = event;
  o->m_Code = client->m_ResponseCode;
  o->m_Result = client->m_CurlResult;
  o->m_Body.assign(reinterpret_cast<const char*>(client->m_Body.m_Buffer), client->m_Body.m_DataSize);
}

class CurlHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-http-curl-"));
    StateMachineWorker_Reset();
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    ASSERT_EQ(HTTPClient_Initialize(&m_Client), 0);
  }
  void TearDown() override {
    HTTPClient_Dispose(m_Client);
    CurlGlobal_Dispose();
    m_Plain.Stop();
    m_Tls.Stop();
    StateMachineWorker_Reset();
    Args_Dispose();
  }
  void StartPlain() { ASSERT_TRUE(m_Plain.Start(m_Dir.Path(), false)); }
  void StartTls(const char* bundle) {
    ASSERT_TRUE(httptest::MakeCertificates(m_Dir.Path()));
    ASSERT_TRUE(m_Tls.Start(m_Dir.Path(), true));
    Args_Add("ca_bundle", (m_Dir.Path() + "/" + bundle).c_str());
  }
  Outcome Get(const std::string& url, uint32_t timeout = 3000, uint64_t limitMs = 8000) {
    Outcome o;
    EXPECT_EQ(HTTPClient_GET_Internal(m_Client, url.c_str(), &o, timeout, Record, SystemMonotonicMS(nullptr)), 0)
        << url;
    EXPECT_TRUE(Drive([&] { return o.m_Event != 0; }, limitMs)) << url;
    return o;
  }
  std::string Path(const std::string& name) const { return m_Dir.Path() + "/" + name; }

  TestTempDir m_Dir;
  httptest::Server m_Plain;
  httptest::Server m_Tls;
  HTTPClient* m_Client = nullptr;
};

TEST_F(CurlHTTP, GetEndsWithTheRightEvent) {
  StartPlain();
  struct Case {
    const char* path;
    int event;
    long code;
    CURLcode result;
    const char* body;
  } cases[] = {
      {"/ok", HTTPClient_Event_Done, 200, CURLE_OK, "hello world"},
      {"/chunked", HTTPClient_Event_Done, 200, CURLE_OK, "chunked body in three parts"},
      {"/status/404", HTTPClient_Event_Failed, 404, CURLE_OK, "status 404"},
      {"/status/201", HTTPClient_Event_Failed, 201, CURLE_OK, "status 201"},
      // A cut body keeps its 200; only libcurl's result shows the loss.
      {"/trunc", HTTPClient_Event_Failed, 200, CURLE_PARTIAL_FILE, nullptr},
  };
  for (const Case& c : cases) {
    Outcome o = Get(m_Plain.Url(c.path));
    EXPECT_EQ(o.m_Event, c.event) << c.path;
    EXPECT_EQ(o.m_Code, c.code) << c.path;
    EXPECT_EQ(o.m_Result, c.result) << c.path;
    if (c.body) {
      EXPECT_EQ(o.m_Body, c.body) << c.path;
    }
  }
  // No length: the body runs to the end of the stream.
  Outcome nolen = Get(m_Plain.Url("/nolen"));
  EXPECT_EQ(nolen.m_Event, HTTPClient_Event_Done);
  EXPECT_EQ(nolen.m_Body.size(), 1603u);
  // The request said "Connection: close" and named the client.
  EXPECT_NE(ReadFile(Path("requests.log")).find("GET /ok HTTP/1.1 | ARDE-HTTPClient/1.0 | close\n"), std::string::npos)
      << ReadFile(Path("requests.log"));
}

TEST_F(CurlHTTP, EngineSleepsWhenIdle) {
  StartPlain();
  ASSERT_NE(g_CurlGlobal.m_Task, nullptr);
  EXPECT_EQ(g_CurlGlobal.m_Task->m_WakeMono, UINT64_MAX);
  Outcome o;
  ASSERT_EQ(HTTPClient_GET_Internal(m_Client, m_Plain.Url("/ok").c_str(), &o, 3000, Record,
                                    SystemMonotonicMS(nullptr)),
            0);
  EXPECT_EQ(g_CurlGlobal.m_Task->m_WakeMono, 0u);
  // A second GET on a busy client is refused, not queued over the first.
  EXPECT_EQ(HTTPClient_GET_Internal(m_Client, m_Plain.Url("/ok").c_str(), &o, 3000, Record, 0), -5);
  ASSERT_TRUE(Drive([&] { return o.m_Event != 0; }, 8000));
  EXPECT_EQ(o.m_Event, HTTPClient_Event_Done);
  EXPECT_EQ(g_CurlGlobal.m_Transfers.m_Count, 0);
  EXPECT_EQ(g_CurlGlobal.m_Task->m_WakeMono, UINT64_MAX);
}

TEST_F(CurlHTTP, HttpsChecksTheCertificate) {
  StartTls("ca.crt");
  Outcome ok = Get(m_Tls.Url("/ok", true));
  EXPECT_EQ(ok.m_Event, HTTPClient_Event_Done);
  EXPECT_EQ(ok.m_Body, "hello world");
  Args_Dispose();
  Args_Add("ca_bundle", Path("other.crt").c_str());
  Outcome refused = Get(m_Tls.Url("/ok", true));
  EXPECT_EQ(refused.m_Event, HTTPClient_Event_Failed);
  EXPECT_EQ(refused.m_Result, CURLE_PEER_FAILED_VERIFICATION);
  Args_Dispose();
  Args_Add("ca_bundle", Path("no-such-bundle.crt").c_str());
  Outcome missing = Get(m_Tls.Url("/ok", true));
  EXPECT_EQ(missing.m_Event, HTTPClient_Event_Failed);
  EXPECT_NE(missing.m_Result, CURLE_OK);
}

TEST_F(CurlHTTP, DownloadReplacesTheTargetOnlyOnSuccess) {
  StartPlain();
  const std::string target = Path("module.ofw");
  ASSERT_EQ(HTTPClient_SetOutputFile(m_Client, target.c_str()), 0);
  httptest::WriteFile(target, "old contents");
  Outcome ok = Get(m_Plain.Url("/blob?size=500000"));
  EXPECT_EQ(ok.m_Event, HTTPClient_Event_Done);
  EXPECT_GT(ok.m_Progress, 0);
  EXPECT_EQ(ReadFile(target), httptest::Pattern(500000));
  EXPECT_FALSE(FileExists(target + ".part"));

  struct Case {
    const char* path;
    uint32_t timeout;
    int event;
  } failures[] = {
      {"/status/404", 3000, HTTPClient_Event_Failed},
      {"/trunc", 3000, HTTPClient_Event_Failed},
      {"/stall", 400, HTTPClient_Event_Timeout},
  };
  for (const Case& c : failures) {
    httptest::WriteFile(target, "old contents");
    Outcome o = Get(m_Plain.Url(c.path), c.timeout);
    EXPECT_EQ(o.m_Event, c.event) << c.path;
    EXPECT_EQ(ReadFile(target), "old contents") << c.path;
    EXPECT_FALSE(FileExists(target + ".part")) << c.path;
  }
}

TEST_F(CurlHTTP, TrickleIsActivityButSilenceTimesOut) {
  StartPlain();
  Outcome trickle = Get(m_Plain.Url("/trickle?n=3"), 2000);
  EXPECT_EQ(trickle.m_Event, HTTPClient_Event_Done);
  EXPECT_EQ(trickle.m_Body, "abc");
  Outcome stall = Get(m_Plain.Url("/stallhead"), 300);
  EXPECT_EQ(stall.m_Event, HTTPClient_Event_Timeout);
  EXPECT_EQ(g_CurlGlobal.m_Transfers.m_Count, 0);
}

TEST_F(CurlHTTP, TimeOutFollowsTheGivenClock) {
  StartPlain();
  Outcome o;
  const uint64_t start = 5000000;
  ASSERT_EQ(HTTPClient_GET_Internal(m_Client, m_Plain.Url("/stallhead").c_str(), &o, 10000, Record, start), 0);
  uint64_t now = start;
  for (int i = 0; i < 400 && o.m_Event == 0; ++i) {
    StateMachineWorker_Pass(now, now);
    usleep(500);
    now += 100;
  }
  EXPECT_EQ(o.m_Event, HTTPClient_Event_Timeout);
  EXPECT_GE(now, start + 10000);
}

TEST_F(CurlHTTP, RefusedUrlsStartNothing) {
  const char* urls[] = {"http://127.0.0.1/a b", "http://127.0.0.1/x\r\nX-Evil: 1", "file:///etc/passwd",
                        "ftp://127.0.0.1/x", "gopher://127.0.0.1/", ""};
  for (const char* url : urls) {
    Outcome o;
    EXPECT_EQ(HTTPClient_GET_Internal(m_Client, url, &o, 1000, Record, 0), -1) << url;
    EXPECT_EQ(g_CurlGlobal.m_Transfers.m_Count, 0) << url;
  }
  EXPECT_EQ(HTTPClient_GET_Internal(m_Client, nullptr, nullptr, 1000, Record, 0), -1);
}

TEST_F(CurlHTTP, WithoutTheEngineNothingStarts) {
  CurlGlobal_Dispose();
  Outcome o;
  EXPECT_EQ(HTTPClient_GET_Internal(m_Client, "http://127.0.0.1:1/ok", &o, 1000, Record, 0), -2);
}

TEST_F(CurlHTTP, LogsMaskUserInformationAndQuery) {
  StartPlain();
  const std::string url =
      "http://admin:s3cret@127.0.0.1:" + std::to_string(m_Plain.Port()) + "/status/500?sig=abc123";
  LogCapture_Start();
  Outcome o = Get(url);
  const std::string out = LogCapture_Stop();
  EXPECT_EQ(o.m_Code, 500);
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
  EXPECT_NE(out.find("http://***@127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("/status/500?***"), std::string::npos) << out;
}

TEST_F(CurlHTTP, ClientMayBeDisposedInItsCallback) {
  StartPlain();
  struct Ctx {
    HTTPClient** m_Client;
    int m_Event;
  } ctx{&m_Client, 0};
  auto cb = [](HTTPClient* client, int event, void*, void* context) {
    if (event == HTTPClient_Event_Progress) return;
    auto* c = static_cast<Ctx*>(context);
    c->m_Event = event;
    HTTPClient_Dispose(client);
    *c->m_Client = nullptr;
  };
  ASSERT_EQ(HTTPClient_GET_Internal(m_Client, m_Plain.Url("/ok").c_str(), &ctx, 3000, cb, SystemMonotonicMS(nullptr)),
            0);
  ASSERT_TRUE(Drive([&] { return ctx.m_Event != 0; }, 8000));
  EXPECT_EQ(ctx.m_Event, HTTPClient_Event_Done);
  EXPECT_EQ(m_Client, nullptr);
}

}  // namespace
