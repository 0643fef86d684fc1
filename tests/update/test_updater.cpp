// The self-updater against a real HTTPS download server on loopback
// (tests/update/update_server.py). Updater_Work runs on an injected clock; the HTTP
// requests run on the real scheduler between two steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/md5.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"
#include "update/updater.hpp"

namespace {

// The version the updater is told it is running. The offers 131000 and 132000 lie below it, 132300
// above it.
constexpr uint32_t kRunning = 132252;
constexpr uint64_t kT0 = 1000000;  // the injected clock's start

// The last deadline passed to the host callback. SetUp clears it, so 0 means that no exit has been
// scheduled in this test.
uint64_t g_Deadline = 0;
void RecordDeadline(uint64_t deadline) { g_Deadline = deadline; }
// The test's messages are their method texts.
const char* MethodOf(const ComMessage* message) { return reinterpret_cast<const char*>(message); }

std::string Md5Hex(const std::string& data) {
  uint8_t d[16];
  MD5_Hash(data.data(), data.size(), d);
  // 16 digest bytes become 32 hex digits, plus one place for the terminator.
  char hex[33];
  MD5_DigestToHex(d, hex);
  return hex;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling link left behind is noticed too.
  return lstat(path.c_str(), &st) == 0;
}

// Tasks marked m_Dispose can still be linked in the worker's list, so they are left out. A request
// that has ended or been cancelled must not show up in this count.
int LiveTasks() {
  int n = 0;
  for (LinkedList_Node* node = g_StateMachineWorker.m_Tasks.m_First; node; node = node->m_Next)
    if (!static_cast<StateMachineTask*>(node->m_Value)->m_Dispose) ++n;
  return n;
}

// Runs scheduler passes on the real clock (plus `skew` once `skewAfterMs` have passed,
// so a silent server meets the client's time-out without waiting for it) until done().
bool Drive(const std::function<bool()>& done, uint64_t limitMs = 8000, uint64_t skewAfterMs = UINT64_MAX,
           uint64_t skew = 0) {
  const uint64_t start = SystemMonotonicMS(nullptr);
  // done() is asked before the first pass, so a step that started no request returns at once.
  while (!done()) {
    const uint64_t now = SystemMonotonicMS(nullptr);
    // The limit is measured on the real clock; the skew does not use it up.
    if (now - start > limitMs) return false;
    // Only the monotonic time is shifted. With skewAfterMs 1500 and skew 40000, a pass 1600 ms
    // after the start runs as if 41600 ms had gone by. The default UINT64_MAX is not reached, so
    // no skew is added.
    StateMachineWorker_Pass(now + (now - start >= skewAfterMs ? skew : 0), SystemTimeMS(nullptr));
    usleep(200);
  }
  return true;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-updater-"));
    StateMachineWorker_Reset();
    const std::string src = KIVO_SOURCE_DIR;
    ASSERT_EQ(net_test::Run("sh '" + src + "/tests/update/make_certs.sh' '" + m_Dir.Path() + "'"), 0);
    m_Channel = Path("www/devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable");
    ASSERT_EQ(net_test::Run("mkdir -p '" + m_Channel + "' '" + Path("bin") + "'"), 0);
    m_Program = Path("bin/KivoController");
    net_test::WriteText(m_Program, m_OldProgram);
    m_Download = Path("update.bin");
    g_UpdaterHost = {kRunning, RecordDeadline, MethodOf, nullptr, 0};
    g_UpdaterHost.m_DownloadFile = m_Download.c_str();
    g_Deadline = 0;
    Args_Add("filename", m_Program.c_str());
  }
  void TearDown() override {
    if (m_Updater) {
      if (m_Updater->m_Request) SimpleHTTPClient_Dispose(m_Updater->m_Request);
      json_decref(m_Updater->m_Config);
      free(m_Updater);
    }
    m_Server.Stop();
    StateMachineWorker_Reset();
    Args_Dispose();
    g_UpdaterHost = {0, nullptr, nullptr, nullptr, 0};
  }
  std::string Path(const std::string& name) const { return m_Dir.Path() + "/" + name; }

  // The server; `serverCert` "other-server" shows a certificate of another CA.
  void StartServer(const std::string& serverCert = "server") {
    m_Port = net_test::FreePort(1);
    ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tests/update/update_server.py",
                                "--root", Path("www"), "--port", std::to_string(m_Port), "--cert",
                                Path(serverCert + ".crt"), "--key", Path(serverCert + ".key")},
                               Path("server.log")));
    // Without this wait the first Step could meet a port nobody listens on yet and fail for the
    // wrong reason.
    ASSERT_TRUE(net_test::WaitTcpPort(m_Port, 5000));
    Args_Add("ca_bundle", Path("ca.crt").c_str());
    // The port is known only now. Updater_Normalize takes its default base from this argument, so
    // StartServer must come before MakeUpdater.
    Args_Add("download_url", ("https://127.0.0.1:" + std::to_string(m_Port)).c_str());
  }
  // A version on the server; hashText null: the right hash.
  void Offer(uint32_t version, const std::string& content, const char* hashText = nullptr,
             const char* fault = nullptr) {
    const std::string base = m_Channel + "/" + std::to_string(version) + ".bin";
    net_test::WriteText(base, content);
    // The hash file holds the bare hex digits with no line feed, which is the form the updater
    // accepts.
    net_test::WriteText(base + ".hash", hashText ? hashText : Md5Hex(content));
    // A ".fault" file beside a file makes the server misbehave when that file is asked for: "404",
    // "truncate" or "stall".
    if (fault) net_test::WriteText(base + ".fault", fault);
  }
  // The record as UpdaterNAPP_Start makes it, without the task: the test runs the steps.
  void MakeUpdater(json_t* appConfig = nullptr) {
    // The zeroed memory gives the starting state: no request, no known version. Members not set
    // here rely on that.
    m_Updater = static_cast<Updater*>(calloc(1, sizeof(Updater)));
    m_Updater->m_EventCallback = UpdaterNAPP_EventCallback;
    m_Updater->m_Config = Updater_Normalize(appConfig);
    // Takes over the caller's reference, so a json_pack result can be passed directly. The
    // normalized config is a separate reference, held by the record. Null is fine for both calls.
    json_decref(appConfig);
  }
  // One step at injected time `now`, then the request it started runs to its end.
  uint32_t Step(uint64_t now, uint64_t skewAfterMs = UINT64_MAX) {
    // `now` decides what Updater_Work considers due, while the request itself runs on real time.
    // The 40000 ms skew takes effect only when the caller passes skewAfterMs. The returned state
    // is therefore the one after the request's callback, for example ListReceived and not the
    // state of waiting for the list.
    Updater_Work(m_Updater, now);
    EXPECT_TRUE(Drive([&] { return m_Updater->m_Request == nullptr; }, 8000, skewAfterMs, 40000));
    return m_Updater->m_State;
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::string text = net_test::ReadText(Path("www/requests.log"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without a line feed still counts as a request.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // "GET /devices/<type>/hw0/stable/NAME HTTP/1.1" -> NAME
      size_t s = line.find("/stable/"), e = line.rfind(" HTTP/");
      // 8 is the length of "/stable/". A line without both marks is kept whole, so an unexpected
      // request makes the comparison fail instead of vanishing.
      out.push_back(s != std::string::npos && e != std::string::npos ? line.substr(s + 8, e - s - 8) : line);
      pos = end + 1;
    }
    return out;
  }
  std::string Program() const { return net_test::ReadText(m_Program); }

  // Declared first so that it is destroyed last, after the server process that writes into the
  // folder.
  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  uint16_t m_Port = 0;
  std::string m_Channel, m_Program, m_Download;
  const std::string m_OldProgram = "#!/bin/sh\necho old program\n";
  // Stays null when UpdaterNAPP_Start makes the record; TearDown then has nothing to free.
  Updater* m_Updater = nullptr;
};

TEST(UpdaterConfig, NormalizeFillsDefaultsAndRefusesUnsafeValues) {
  Args_Add("download_url", "https://updates.example:8443");
  // A value that is mistyped or out of range falls back to its own default and leaves the others
  // alone. Release 16777215 (2^24 - 1) is kept, 16777216 becomes 0. The unknown key "extra" is
  // dropped, and version 7 is written back as 1.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"release":132300,"channel":"beta","url":"https://h/r","extra":1})",
       R"({"version":1,"url":"https://h/r","channel":"beta","release":132300})"},
      // Plain http, a scheme only, spaces: mistyped, the default base.
      {R"({"url":"http://h/r"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"url":"https://"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"url":"https://h/a b"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      // The channel becomes a path element.
      {R"({"channel":"../../etc"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"channel":"a/b"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"channel":"production-2.x"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"production-2.x","release":0})"},
      {R"({"release":"132300"})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"release":-1})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"release":16777216})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":0})"},
      {R"({"version":7,"release":16777215})", R"({"version":1,"url":"https://updates.example:8443/devices","channel":"stable","release":16777215})"},
  };
  for (const Case& c : cases) {
    json_t* in = json_loads(c.in, 0, nullptr);
    ASSERT_TRUE(in) << c.in;
    json_t* out = Updater_Normalize(in);
    // The comparison is textual, so the order of the keys is part of the expectation: version,
    // url, channel, release.
    char* text = json_dumps(out, JSON_COMPACT | JSON_PRESERVE_ORDER);
    EXPECT_STREQ(text, c.out) << c.in;
    free(text);
    json_decref(out);
    json_decref(in);
  }
  // Clears the first download_url, so that the setting added below is the only one.
  Args_Dispose();
  // A plain http download server setting is no base either.
  Args_Add("download_url", "http://10.0.0.1");
  // A null config is treated like an empty one. With the http setting refused, the base falls back
  // to the loopback address over https.
  json_t* out = Updater_Normalize(nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(out, "url")), "https://127.0.0.1/devices");
  json_decref(out);
  Args_Dispose();
}

TEST(UpdaterConfig, VersionListTakesOnlyDigitsDotBin) {
  // A name counts when it is digits followed by exactly ".bin" and its value is at most 16777215;
  // 0 means that no version was found. Leading zeros are accepted: "0132001.bin" gives 132001.
  // Entries of the wrong shape are skipped without spoiling the rest, but a "list" that is not an
  // array gives 0.
  struct Case {
    const char* doc;
    uint32_t latest;
  } cases[] = {
      {R"({"list":[{"name":"132000.bin"},{"name":"132300.bin"},{"name":"notes.txt"}]})", 132300},
      {R"({"list":[{"name":"132300.bin.hash"},{"name":"x132400.bin"},{"name":"132500.BIN"},{"name":"132600.bin "}]})", 0},
      {R"({"list":[{"name":"+132300.bin"},{"name":"-1.bin"},{"name":" 5.bin"},{"name":".bin"},{"name":"1.2.bin"}]})", 0},
      {R"({"list":[{"name":"16777216.bin"},{"name":"99999999999999999999.bin"},{"name":"16777215.bin"}]})", 16777215},
      {R"({"list":[{"name":"0132001.bin"},{"name":7},{"nom":"132999.bin"},"132998.bin",null]})", 132001},
      {R"({"list":{"name":"132300.bin"}})", 0},
      {R"({"files":[{"name":"132300.bin"}]})", 0},
      {R"([{"name":"132300.bin"}])", 0},
  };
  for (const Case& c : cases) {
    json_t* doc = json_loads(c.doc, 0, nullptr);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(Updater_LatestFromList(doc), c.latest) << c.doc;
    json_decref(doc);
  }
}

TEST_F(UpdaterTest, NewerVersionIsDownloadedCheckedAndInstalled) {
  StartServer();
  const std::string next = "#!/bin/sh\necho new program\n" + std::string(300000, 'x');
  Offer(132000, "older");
  Offer(132300, next);
  net_test::WriteText(m_Channel + "/notes.txt", "not a version");
  MakeUpdater();
  // One step per stage, a second apart: list, program, hash, replacement, exit. Each Step returns
  // once its request has ended, so the states can be checked one by one.
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(m_Updater->m_LatestVersion, 132300u);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Downloaded);
  // The download is the controller's own file: a regular file, mode 0600.
  struct stat st {};
  ASSERT_EQ(lstat(m_Download.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old program stays in place until the hash has matched.
  EXPECT_EQ(Program(), m_OldProgram);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_HashMatched);
  EXPECT_EQ(Step(kT0 + 3000), Updater_State_Replaced);
  EXPECT_EQ(Program(), next);
  ASSERT_EQ(stat(m_Program.c_str(), &st), 0);
  // The download was 0600; the installed program needs the execute bit and is still open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(Exists(m_Download));
  EXPECT_EQ(g_Deadline, 0u);
  EXPECT_EQ(Step(kT0 + 4000), Updater_State_ExitScheduled);
  // The exit is asked for in the step after the replacement, 5 s ahead: the step at 1004000 gives
  // the deadline 1009000.
  EXPECT_EQ(g_Deadline, kT0 + 4000 + 5000);
  // This state is final. Even 56 s later no new check begins, which the list of three requests
  // below confirms.
  EXPECT_EQ(Step(kT0 + 60000), Updater_State_ExitScheduled);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"?json=true", "132300.bin", "132300.bin.hash"}));
  // Nothing but the program is left beside it.
  std::string listing;
  net_test::Run("ls -A '" + Path("bin") + "'", &listing);
  EXPECT_EQ(listing, "KivoController\n");
}

TEST_F(UpdaterTest, HashMismatchDeletesTheDownloadAndTheCycleStartsAgain) {
  StartServer();
  const std::string next = "new program";
  // The right digits with a line feed behind them are no match.
  Offer(132300, next, (Md5Hex(next) + "\n").c_str());
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Downloaded);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_Failed);
  EXPECT_FALSE(Exists(m_Download));
  // Failed lasts for one step and then becomes Idle; this step sends nothing.
  EXPECT_EQ(Step(kT0 + 3000), Updater_State_Idle);
  // No request while failing back off, then the whole cycle again.
  EXPECT_EQ(Step(kT0 + 4000), Updater_State_Idle);
  // Still the list, program and hash requests of the first cycle.
  EXPECT_EQ(Requests().size(), 3u);
  // The wait counts from the failure at kT0 + 2000, not from the return to Idle at kT0 + 3000.
  EXPECT_EQ(Step(kT0 + 2000 + UPDATER_RETRY_MS), Updater_State_ListReceived);
  // These fixed times must lie after the retry step above. With UPDATER_RETRY_MS over 11000 the
  // injected clock would run backwards here.
  EXPECT_EQ(Step(kT0 + 13000), Updater_State_Downloaded);
  EXPECT_EQ(Step(kT0 + 14000), Updater_State_Failed);
  EXPECT_EQ(Program(), m_OldProgram);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"?json=true", "132300.bin", "132300.bin.hash", "?json=true",
                                                  "132300.bin", "132300.bin.hash"}));
}

// Every failure on the way ends in state 10 with the old program in place and no
// download left behind.
TEST_F(UpdaterTest, FailuresKeepTheOldProgram) {
  struct Case {
    const char* name;
    const char* fault;       // of the program file
    const char* hashFault;   // of the hash file
    const char* list;        // list.json content, or null
    uint32_t failAt;         // the state whose step fails: 1 list, 3 download, 5 hash
  } cases[] = {
      {"program 404", "404", nullptr, nullptr, 3},
      {"truncated program", "truncate", nullptr, nullptr, 3},
      {"stalled program", "stall", nullptr, nullptr, 3},
      {"hash 404", nullptr, "404", nullptr, 5},
      {"list not JSON", nullptr, nullptr, "<html>", 1},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the case before, with its ".fault" files and list.json, which would
    // otherwise spoil this case too.
    net_test::Run("rm -f '" + m_Channel + "'/*");
    Offer(132300, std::string(200000, 'n'), nullptr, c.fault);
    if (c.hashFault) net_test::WriteText(m_Channel + "/132300.bin.hash.fault", c.hashFault);
    // A list.json in the channel folder is sent as the answer to the list request.
    if (c.list) net_test::WriteText(m_Channel + "/list.json", c.list);
    MakeUpdater();
    uint64_t now = kT0;
    uint32_t state = 0;
    // The latest failure comes in the third step, at the hash, so eight steps are ample, and the
    // bound ends the loop if the failure never comes. After 1500 ms of real time the scheduler's
    // clock jumps 40 s ahead, which brings the stalled download to its time-out quickly.
    for (int i = 0; i < 8 && state != Updater_State_Failed; ++i, now += 1000) state = Step(now, 1500);
    EXPECT_EQ(state, Updater_State_Failed);
    EXPECT_EQ(Program(), m_OldProgram);
    EXPECT_FALSE(Exists(m_Download));
    // The body is collected under the ".part" name while a download runs, so a broken transfer
    // could leave that file behind.
    EXPECT_FALSE(Exists(m_Download + ".part"));
    EXPECT_EQ(Step(now), Updater_State_Idle);
    // The next case needs a fresh record. Step has waited for the request to end, so only the
    // config and the memory are left to free. The null keeps TearDown from freeing them again.
    json_decref(m_Updater->m_Config);
    free(m_Updater);
    m_Updater = nullptr;
  }
  // The failed requests, the timed-out one included, must not leave a task in the scheduler.
  EXPECT_EQ(LiveTasks(), 0);
}

// A server that announces or sends more than a program, a version list or a hash can
// be is cut off at once: nothing large reaches the disk or the memory, and the server is
// left with most of its flood unsent.
TEST_F(UpdaterTest, OversizedAnswersAreCutOff) {
  struct Case {
    const char* name;
    const char* fault;       // of the program file
    const char* hashFault;   // of the hash file
    size_t listEntries;      // a list.json of this many names, or 0
    int64_t maxProgram;      // 0: the real limit
    uint32_t failAt;
  } cases[] = {
      {"300 MB announced", "announce 314572800", nullptr, 0, 0, Updater_State_Downloading},
      {"endless program", "endless", nullptr, 0, 2 << 20, Updater_State_Downloading},
      {"announced hash", nullptr, "announce 100000", 0, 0, Updater_State_HashRequested},
      {"endless hash", nullptr, "endless", 0, 0, Updater_State_HashRequested},
      {"1 MB version list", nullptr, nullptr, 40000, 0, Updater_State_ListRequested},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::Run("rm -f '" + m_Channel + "'/*");
    Offer(132300, "#!/bin/sh\necho new\n", nullptr, c.fault);
    if (c.hashFault) net_test::WriteText(m_Channel + "/132300.bin.hash.fault", c.hashFault);
    if (c.listEntries) {
      std::string list = "{\"list\":[";
      for (size_t i = 0; i < c.listEntries; ++i) list += "{\"name\":\"" + std::to_string(132300 + i % 2) + ".bin\"},";
      list.back() = ']';
      net_test::WriteText(m_Channel + "/list.json", list + "}");
    }
    g_UpdaterHost.m_MaxProgram = c.maxProgram;
    MakeUpdater();
    testing::internal::CaptureStdout();
    uint64_t now = kT0;
    uint32_t state = 0, waiting = 0;  // waiting: the state the failed request was made in
    for (int i = 0; i < 8 && state != Updater_State_Failed; ++i, now += 1000) {
      Updater_Work(m_Updater, now);
      waiting = m_Updater->m_State;
      EXPECT_TRUE(Drive([&] { return m_Updater->m_Request == nullptr; }, 8000, UINT64_MAX, 0));
      state = m_Updater->m_State;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state, Updater_State_Failed);
    EXPECT_EQ(waiting, c.failAt);
    EXPECT_NE(out.find("SimpleHTTPClient: Error occurred: 8 (Body too large)"), std::string::npos);
    EXPECT_EQ(Program(), m_OldProgram);
    EXPECT_FALSE(Exists(m_Download));
    EXPECT_FALSE(Exists(m_Download + ".part"));
    const std::string sent = m_Channel + (c.hashFault ? "/132300.bin.hash.sent" : "/132300.bin.sent");
    if (c.fault || c.hashFault) {
      ASSERT_TRUE(Drive([&] { return Exists(sent); }, 5000));
      EXPECT_LT(std::stoll(net_test::ReadText(sent)), 32ll << 20);
    }
    json_decref(m_Updater->m_Config);
    free(m_Updater);
    m_Updater = nullptr;
  }
  EXPECT_EQ(LiveTasks(), 0);
}

TEST_F(UpdaterTest, ListWithoutVersionsStaysIdle) {
  StartServer();
  // None of the three names is a version: one has no number, one is a hash file, and 99999999 is
  // above the limit of 16777215.
  net_test::WriteText(m_Channel + "/list.json",
                      R"({"list":[{"name":"KivoController"},{"name":"132300.bin.hash"},{"name":"99999999.bin"}]})");
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(m_Updater->m_LatestVersion, 0u);
  // An answer without versions is an answer: the next check comes 10 s later.
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Idle);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_Idle);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Step(kT0 + 11000), Updater_State_ListReceived);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"?json=true", "?json=true"}));
  EXPECT_EQ(Program(), m_OldProgram);
}

TEST_F(UpdaterTest, CertificateOfAnotherCaIsRefused) {
  // The ca_bundle argument still names ca.crt; only the certificate shown by the server differs.
  StartServer("other-server");
  Offer(132300, "new program");
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_Failed);
  EXPECT_EQ(Program(), m_OldProgram);
  // Refused in the handshake: the server never saw a request.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UpdaterTest, PinnedReleaseOfTheRunningVersionMakesNoRequest) {
  StartServer();
  Offer(132300, "new program");
  // The pin equals the running version, so there is nothing to fetch although 132300 is on offer.
  MakeUpdater(json_pack("{s:i}", "release", static_cast<int>(kRunning)));
  // 40 steps 3 s apart reach kT0 + 117000, far beyond the 10 s between checks, so a check that was
  // merely late would show up.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Step(kT0 + 1000u * static_cast<uint64_t>(i) * 3), Updater_State_Idle);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Program(), m_OldProgram);
}

TEST_F(UpdaterTest, PinnedReleaseIsInstalledEvenWhenLower) {
  StartServer();
  Offer(132300, "newest");
  Offer(131000, "older pinned program");
  MakeUpdater(json_pack("{s:i}", "release", 131000));
  // A pinned release needs no list, so the first step already downloads and the later states each
  // come one step earlier. The pin also overrides the order of versions: 131000 is installed over
  // 132252.
  EXPECT_EQ(Step(kT0), Updater_State_Downloaded);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_HashMatched);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_Replaced);
  EXPECT_EQ(Program(), "older pinned program");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"131000.bin", "131000.bin.hash"}));
}

TEST_F(UpdaterTest, PlantedLinksAtTheDownloadPathAreNotWrittenThrough) {
  StartServer();
  const std::string victim = Path("victim");
  net_test::WriteText(victim, "precious");
  // Both names the updater writes to lead to the victim. Opening either one for writing in the
  // plain way would follow the link and overwrite that file.
  ASSERT_EQ(symlink(victim.c_str(), m_Download.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (m_Download + ".part").c_str()), 0);
  Offer(132300, "new program");
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Downloaded);
  struct stat st {};
  // stat would follow a link and report the victim as a regular file; lstat shows whether the link
  // itself was replaced.
  ASSERT_EQ(lstat(m_Download.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(net_test::ReadText(victim), "precious");
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_HashMatched);
  EXPECT_EQ(Step(kT0 + 3000), Updater_State_Replaced);
  // Checked again because the install handles the download path once more.
  EXPECT_EQ(net_test::ReadText(victim), "precious");
  EXPECT_EQ(Program(), "new program");
}

TEST_F(UpdaterTest, DownloadChangedAfterValidationIsNotInstalled) {
  StartServer();
  Offer(132300, "new program");
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Downloaded);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_HashMatched);
  // The file changes between the step that matched the hash and the step that installs. The
  // install can notice this only by checking the content again, so the earlier HashMatched state
  // is not enough.
  net_test::WriteText(m_Download, "something else");
  EXPECT_EQ(Step(kT0 + 3000), Updater_State_Failed);
  EXPECT_EQ(Program(), m_OldProgram);
  EXPECT_FALSE(Exists(m_Download));
}

TEST_F(UpdaterTest, InstallIntoAMissingFolderFails) {
  StartServer();
  Offer(132300, "new program");
  // Args_Dispose drops the arguments from SetUp and StartServer as well, so all three are given
  // again, with a filename whose folder does not exist.
  Args_Dispose();
  const std::string elsewhere = Path("gone/KivoController");
  Args_Add("filename", elsewhere.c_str());
  Args_Add("ca_bundle", Path("ca.crt").c_str());
  Args_Add("download_url", ("https://127.0.0.1:" + std::to_string(m_Port)).c_str());
  MakeUpdater();
  EXPECT_EQ(Step(kT0), Updater_State_ListReceived);
  EXPECT_EQ(Step(kT0 + 1000), Updater_State_Downloaded);
  EXPECT_EQ(Step(kT0 + 2000), Updater_State_HashMatched);
  // The download and the hash were good, so this covers a failure in the replacement alone. The
  // checks below show that the download is deleted in that case too.
  EXPECT_EQ(Step(kT0 + 3000), Updater_State_Failed);
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_FALSE(Exists(m_Download));
}

// The application's own life: start, configure, "Discover", and a stop while the
// download is running (under ASan a callback into the freed record would be reported).
TEST_F(UpdaterTest, StopWhileARequestIsInFlightCancelsIt) {
  StartServer();
  Offer(132300, std::string(400000, 's'), nullptr, "stall");
  EXPECT_EQ(UpdaterNAPP_Start(nullptr), -1);  // not registered
  alignas(8) static char fakeApp[8];
  g_UpdaterNAPP.m_App = reinterpret_cast<App*>(fakeApp);
  json_t* given = json_pack("{s:i}", "release", 132300);
  json_t* cfg = UpdaterNAPP_Configure(nullptr, given);
  ASSERT_TRUE(cfg);
  UpdaterNAPP_Apply(nullptr, cfg);
  json_decref(cfg);
  json_decref(given);
  ASSERT_EQ(UpdaterNAPP_Start(nullptr), 0);
  Updater* u = g_UpdaterNAPP.m_Updater;
  ASSERT_TRUE(u);
  EXPECT_EQ(json_integer_value(json_object_get(u->m_Config, "release")), 132300);
  json_t* reply = nullptr;
  EXPECT_EQ(UpdaterNAPP_MessageReceived(nullptr, reinterpret_cast<ComMessage*>(const_cast<char*>("Discover")),
                                        nullptr, &reply, 0),
            0);
  char* text = json_dumps(reply, JSON_COMPACT);
  EXPECT_STREQ(text, R"({"version":1})");
  free(text);
  json_decref(reply);
  // The first run is 2 s after the start; the test takes the step itself.
  Updater_Work(u, kT0);
  ASSERT_EQ(u->m_State, Updater_State_Downloading);
  ASSERT_TRUE(u->m_Request);
  // Half the body is in the part file, the rest never comes.
  EXPECT_TRUE(Drive([&] {
    struct stat st {};
    return stat((m_Download + ".part").c_str(), &st) == 0 && st.st_size >= 200000;
  }));
  EXPECT_EQ(UpdaterNAPP_Stop(nullptr), 0);
  EXPECT_EQ(g_UpdaterNAPP.m_Updater, nullptr);
  // Well past the client's time-out: a live request would call back now.
  Drive([] { return false; }, 500, 0, 60000);
  EXPECT_EQ(LiveTasks(), 0);
  EXPECT_FALSE(Exists(m_Download + ".part"));
  EXPECT_FALSE(Exists(m_Download));
  EXPECT_EQ(Program(), m_OldProgram);
  json_decref(g_UpdaterNAPP.m_Config);
  g_UpdaterNAPP = {nullptr, nullptr, nullptr};
}

}  // namespace
