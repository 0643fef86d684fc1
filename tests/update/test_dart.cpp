// The file-transfer client: its records (shared per path, capped, expiring), the answers
// of the file-transfer service to "req" (a table of bodies), the upload URL it builds, and
// uploads over HTTPS to a real server on loopback (tests/update/upload_server.py), with a
// refusing, stalled, cut-off and wrongly certified server and a file that changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dide/message.hpp"
#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"
#include "update/dart.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kReadKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const uint8_t kWriteKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr const char kWriteKeyHex[] = "0123456789abcdeffedcba9876543210";

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class DartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-dart-"));
    StateMachineWorker_Reset();
  }
  void TearDown() override {
    dartClient_DisposeGlobal();
    m_Server.Stop();
    StateMachineWorker_Reset();
    Args_Dispose();
  }
  std::string Path(const std::string& name) const { return m_Dir.Path() + "/" + name; }

  dartClientFile* Open(const std::string& path, dartClientFile** handle) {
    EXPECT_EQ(dartClient_OpenFile(path.c_str(), handle), 0);
    return *handle;
  }

  // Runs scheduler passes on the real clock (plus `skew` after `skewAfterMs`, so a silent
  // server meets the client's time-out without the test waiting for it) until done().
  bool Drive(const std::function<bool()>& done, uint64_t limitMs = 15000, uint64_t skewAfterMs = UINT64_MAX,
             uint64_t skew = 0) {
    const uint64_t start = SystemMonotonicMS(nullptr);
    while (!done()) {
      const uint64_t now = SystemMonotonicMS(nullptr);
      if (now - start > limitMs) return false;
      StateMachineWorker_Pass(now + m_Skew + (now - start >= skewAfterMs ? skew : 0), SystemTimeMS(nullptr));
      usleep(200);
    }
    return true;
  }

  void StartServer(const std::string& cert = "server") {
    const std::string src = KIVO_SOURCE_DIR;
    ASSERT_EQ(net_test::Run("sh '" + src + "/tests/update/make_certs.sh' '" + m_Dir.Path() + "'"), 0);
    ASSERT_EQ(net_test::Run("mkdir -p '" + Path("store") + "'"), 0);
    m_Port = net_test::FreePort(1);
    ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", src + "/tests/update/upload_server.py", "--root", Path("store"),
                                "--port", std::to_string(m_Port), "--key", kWriteKeyHex, "--cert",
                                Path(cert + ".crt"), "--keyfile", Path(cert + ".key")},
                               Path("server.log")));
    ASSERT_TRUE(net_test::WaitTcpPort(m_Port, 5000));
    Args_Add("ca_bundle", Path("ca.crt").c_str());
  }

  // A record for `local` as the service's acceptance leaves it: announced, with the URL
  // and keys of a decrypted answer, in SendAccepted.
  dartClientFile* Accepted(const std::string& local, const std::string& mode, dartClientFile** handle) {
    dartClientFile* f = Open(local, handle);
    if (!f) return nullptr;
    Buffer body{};
    Buffer_Initialize(&body, -1);
    EXPECT_EQ(dartClientFile_WriteRequest(f, &body), 0);
    Buffer_Dispose(&body);
    const std::string url = "https://127.0.0.1:" + std::to_string(m_Port) + "/" + mode + "/" + Name(local);
    wString_Set(&f->m_Url, url.c_str());
    std::memcpy(f->m_WriteKey, kWriteKey, 16);
    std::memcpy(f->m_ReadKey, kReadKey, 16);
    f->m_State = dartClientFile_State_SendAccepted;
    return f;
  }
  static std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  bool Ends(dartClientFile* f) {
    return f->m_State == dartClientFile_State_Done || f->m_State == dartClientFile_State_Failed ||
           f->m_State == dartClientFile_State_Restart || f->m_State == dartClientFile_State_Error;
  }

  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  uint16_t m_Port = 0;
  uint64_t m_Skew = 0;
};

TEST_F(DartTest, RecordsAreSharedPerPathCappedAndSizeLimited) {
  const std::string a = Path("a.json");
  WriteBytes(a, "{}");
  dartClientFile *h1 = nullptr, *h2 = nullptr;
  dartClientFile* f = Open(a, &h1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->m_State, dartClientFile_State_Send);
  EXPECT_EQ(Open(a, &h2), f) << "the same path is the same record";
  EXPECT_EQ(f->m_Holders.m_Count, 2);
  dartClientFile_Release(&h1);
  EXPECT_EQ(h1, nullptr);
  EXPECT_EQ(f->m_Holders.m_Count, 1);

  dartClientFile* held[10] = {};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Open(Path("n" + std::to_string(i)), &held[i]));
  EXPECT_EQ(held[0]->m_State, dartClientFile_State_NoLocalFile);
  dartClientFile* twelfth = nullptr;
  EXPECT_EQ(dartClient_OpenFile(Path("twelfth").c_str(), &twelfth), -1);
  EXPECT_EQ(twelfth, nullptr);
  EXPECT_EQ(g_DartClient->m_Files.m_Count, 11);

  // Disposing the client clears every holder's handle.
  dartClient_DisposeGlobal();
  EXPECT_EQ(held[3], nullptr);
  EXPECT_EQ(h2, nullptr);
  // Over 10 MiB: refused, nothing kept.
  dartClientFile* last = nullptr;
  const std::string big = Path("big");
  WriteBytes(big, std::string(static_cast<size_t>(dartClient_MaxFileSize) + 1, 'x'));
  EXPECT_EQ(dartClient_OpenFile(big.c_str(), &last), -1);
  ASSERT_TRUE(g_DartClient);
  EXPECT_EQ(g_DartClient->m_Files.m_Count, 0);
  WriteBytes(big, std::string(static_cast<size_t>(dartClient_MaxFileSize), 'x'));
  EXPECT_EQ(dartClient_OpenFile(big.c_str(), &last), 0) << "exactly 10 MiB is taken";
}

TEST_F(DartTest, RecordsFollowTheirFileAndExpireWithoutHolders) {
  const std::string p = Path("later.json");
  dartClientFile* h = nullptr;
  dartClientFile* f = Open(p, &h);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->m_State, dartClientFile_State_NoLocalFile);
  dartClientFile_Work(f, 1000);
  EXPECT_EQ(f->m_State, dartClientFile_State_NoLocalFile);
  WriteBytes(p, "{\"a\":1}");
  dartClientFile_Work(f, 1100);
  EXPECT_EQ(f->m_State, dartClientFile_State_Send) << "the file appeared";

  // Done and no longer polled: gone 10 s after the last open.
  f->m_State = dartClientFile_State_Done;
  dartClientFile_Release(&h);
  f->m_Deadline = 0;
  dartClientFile_Work(f, 5000);
  dartClientFile_Work(f, 14999);
  EXPECT_EQ(f->m_State, dartClientFile_State_Done);
  dartClientFile_Work(f, 15000);
  EXPECT_EQ(f->m_State, dartClientFile_State_Timeout);

  // A request in flight is not dropped: the deadline moves on.
  f->m_State = dartClientFile_State_SendRequested;
  dartClientFile_Work(f, 15000);
  EXPECT_EQ(f->m_State, dartClientFile_State_SendRequested);
  EXPECT_EQ(f->m_Deadline, 25000u);
}

// An answer to "req" as the encrypted session hands it up.
struct Answer {
  Bytes m_Body;
  bool m_Decrypted = true;
};

Bytes Body(uint8_t version, int code, const char* url, size_t keyBytes) {
  Bytes b{version};
  if (code >= 0) b.push_back(static_cast<uint8_t>(code));
  if (url) b.insert(b.end(), url, url + std::strlen(url) + 1);
  for (size_t i = 0; i < keyBytes; ++i) b.push_back(static_cast<uint8_t>(i < 16 ? kReadKey[i] : kWriteKey[i - 16]));
  return b;
}

TEST_F(DartTest, AnswersToTheTransferRequest) {
  const std::string p = Path("page.json");
  WriteBytes(p, "{}");
  struct Case {
    const char* what;
    Answer answer;
    uint32_t state;
  };
  const char* url = "https://files.example.invalid:8443/d/page.json";
  const Case cases[] = {
      {"upload wanted", {Body(1, 0, url, 32)}, dartClientFile_State_SendAccepted},
      {"not needed: done without an upload", {Body(1, 1, url, 16)}, dartClientFile_State_SendNotNeeded},
      {"refused by the service", {Body(1, 2, url, 32)}, dartClientFile_State_Failed},
      {"first byte not 1", {Body(2, 0, url, 32)}, dartClientFile_State_Failed},
      {"empty body", {Bytes{}}, dartClientFile_State_Failed},
      {"URL without its NUL", {Bytes{1, 0, 'h', 't', 't', 'p'}}, dartClientFile_State_Failed},
      {"no read key", {Body(1, 0, url, 15)}, dartClientFile_State_Failed},
      {"only 20 bytes after the URL: no write key", {Body(1, 0, url, 20)}, dartClientFile_State_Failed},
      {"keys from an answer that did not come encrypted", {Body(1, 0, url, 32), false},
       dartClientFile_State_Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dartClientFile* h = nullptr;
    dartClientFile* f = Open(p, &h);
    ASSERT_TRUE(f);
    f->m_State = dartClientFile_State_SendRequested;
    ComMessage m{};
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Response, -1), 0);
    if (!c.answer.m_Body.empty()) {
      Buffer_AddBuffer(&m.body, c.answer.m_Body.data(), static_cast<uint32_t>(c.answer.m_Body.size()));
    }
    m.cryptography.AES_Decrypted = c.answer.m_Decrypted ? 1 : 0;
    EXPECT_EQ(dartClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &m, 1000), 1);
    ComMessage_Dispose(&m);
    EXPECT_EQ(f->m_State, c.state) << dartClientFile_StateName(f->m_State);
    if (c.state == dartClientFile_State_SendNotNeeded) {
      dartClientFile_Work(f, 1000);
      EXPECT_EQ(f->m_State, dartClientFile_State_Done);
      EXPECT_STREQ(dartClientFile_GetURL(f), "https://files.example.invalid:8443/d/page.json?key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    }
    if (c.state == dartClientFile_State_SendAccepted) {
      EXPECT_EQ(std::memcmp(f->m_WriteKey, kWriteKey, 16), 0);
    }
    if (c.state == dartClientFile_State_Failed) {
      // Tried again 5 s later.
      dartClientFile_Work(f, 2000);
      EXPECT_EQ(f->m_State, dartClientFile_State_Restart);
      dartClientFile_Work(f, 6999);
      EXPECT_EQ(f->m_State, dartClientFile_State_Restart);
      dartClientFile_Work(f, 7000);
      EXPECT_EQ(f->m_State, dartClientFile_State_Send);
    }
    f->m_State = dartClientFile_State_Timeout;  // the next case starts a fresh record
    dartClientFile_Release(&h);
    dartClient_Work(g_DartClient->m_Task, 7000);
  }
  dartClientFile* h = nullptr;
  dartClientFile* f = Open(p, &h);
  dartClientFile_req_callback(f, ComMessage_Event_TIMEOUT, nullptr, nullptr, 1);
  EXPECT_EQ(f->m_State, dartClientFile_State_SendTimeout);
  dartClientFile_req_callback(f, ComMessage_Event_ERROR, nullptr, nullptr, 1);
  EXPECT_EQ(f->m_State, dartClientFile_State_Error);
}

TEST(DartUploadUrl, KeepsSchemeAndPortAndRefusesBadUrls) {
  struct Case {
    const char* download;
    const char* upload;  // null: refused
  };
  const Case cases[] = {
      {"https://files.example.invalid:8443/d/x.json", "https://files.example.invalid:8443/d/x.json?key=0123456789abcdeffedcba9876543210"},
      {"http://127.0.0.1/u/y", "http://127.0.0.1/u/y?key=0123456789abcdeffedcba9876543210"},
      {"https://user:pw@127.0.0.1:9000/z", "https://127.0.0.1:9000/z?key=0123456789abcdeffedcba9876543210"},
      {"https://127.0.0.1/a b", nullptr},
      {"https://127.0.0.1/a\r\nHost: x", nullptr},
      {"https://127.0.0.1/a\x01", nullptr},
      {"https:///nohost", nullptr},
      {"https://127.0.0.1:70000/p", nullptr},
      {"not a url", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download);
    char out[1024];
    int rc = dartClientFile_UploadUrl(c.download, kWriteKey, out, sizeof out);
    if (c.upload) {
      EXPECT_EQ(rc, 0) << c.download;
      EXPECT_STREQ(out, c.upload);
    } else {
      EXPECT_EQ(rc, -1) << c.download;
    }
  }
  std::string huge = "https://127.0.0.1/" + std::string(2000, 'p');
  char out[4096];
  EXPECT_EQ(dartClientFile_UploadUrl(huge.c_str(), kWriteKey, out, sizeof out), -1);
}

TEST_F(DartTest, UploadsOfEverySizeArriveWhole) {
  StartServer();
  for (size_t size : {size_t{0}, size_t{1}, size_t{1u << 20}, static_cast<size_t>(dartClient_MaxFileSize)}) {
    SCOPED_TRACE(size);
    const std::string local = Path("file-" + std::to_string(size));
    const std::string bytes = Pattern(size, static_cast<unsigned>(size));
    WriteBytes(local, bytes);
    dartClientFile* h = nullptr;
    dartClientFile* f = Accepted(local, "ok", &h);
    ASSERT_TRUE(f);
    ASSERT_TRUE(Drive([&] { return Ends(f); }, 30000)) << dartClientFile_StateName(f->m_State);
    ASSERT_EQ(f->m_State, dartClientFile_State_Done) << m_Server.Log();
    EXPECT_EQ(f->m_Progress, 100);
    EXPECT_EQ(net_test::ReadText(Path("store/" + Name(local))), bytes);
    dartClientFile_Release(&h);
  }
}

TEST_F(DartTest, FailedUploadsLeaveTheRecordFailedAndNothingPublished) {
  StartServer();
  const std::string local = Path("page.json");
  WriteBytes(local, Pattern(200000, 7));
  struct Case {
    const char* mode;
    uint64_t skewAfterMs;  // the stalled server: time-out without the wait
  };
  for (const Case& c : {Case{"forbidden", UINT64_MAX}, Case{"cut", UINT64_MAX}, Case{"stall", 1500}}) {
    SCOPED_TRACE(c.mode);
    dartClientFile* h = nullptr;
    dartClientFile* f = Accepted(local, c.mode, &h);
    ASSERT_TRUE(f);
    ASSERT_TRUE(Drive([&] { return Ends(f); }, 20000, c.skewAfterMs, dartClientFile_UploadTimeoutMs + 1000));
    EXPECT_TRUE(f->m_State == dartClientFile_State_Failed || f->m_State == dartClientFile_State_Restart)
        << dartClientFile_StateName(f->m_State);
    EXPECT_FALSE(Exists(Path("store/page.json")));
    f->m_State = dartClientFile_State_Timeout;
    dartClientFile_Release(&h);
    m_Skew += c.skewAfterMs == UINT64_MAX ? 0 : dartClientFile_UploadTimeoutMs + 1000;
    Drive([&] { return g_DartClient->m_Files.m_Count == 0; }, 2000);
  }
}

TEST_F(DartTest, AServerOfAnotherCAIsRefused) {
  StartServer("other-server");
  const std::string local = Path("page.json");
  WriteBytes(local, "{\"a\":1}");
  dartClientFile* h = nullptr;
  dartClientFile* f = Accepted(local, "ok", &h);
  ASSERT_TRUE(f);
  ASSERT_TRUE(Drive([&] { return Ends(f); }));
  EXPECT_NE(f->m_State, dartClientFile_State_Done);
  EXPECT_FALSE(Exists(Path("store/page.json")));
}

TEST_F(DartTest, AFileChangedAfterItsAnnouncementOrDuringTheUploadIsNotDone) {
  StartServer();
  const std::string local = Path("log.csv");
  WriteBytes(local, Pattern(4096, 1));
  dartClientFile* h = nullptr;
  dartClientFile* f = Accepted(local, "ok", &h);
  ASSERT_TRUE(f);
  WriteBytes(local, Pattern(4096, 2));  // same size, other bytes
  ASSERT_TRUE(Drive([&] { return Ends(f); }));
  EXPECT_NE(f->m_State, dartClientFile_State_Done);
  EXPECT_EQ(g_DartClient->m_Uploads, 0u) << "not sent at all";
  f->m_State = dartClientFile_State_Timeout;
  dartClientFile_Release(&h);
  Drive([&] { return g_DartClient->m_Files.m_Count == 0; }, 2000);

  WriteBytes(local, Pattern(400000, 3));
  f = Accepted(local, "slow", &h);
  ASSERT_TRUE(f);
  ASSERT_TRUE(Drive([&] { return f->m_State == dartClientFile_State_Sending; }));
  WriteBytes(local, Pattern(400000, 4));  // rewritten while the server reads it slowly
  ASSERT_TRUE(Drive([&] { return Ends(f); }, 60000));
  EXPECT_NE(f->m_State, dartClientFile_State_Done);
}

}  // namespace
