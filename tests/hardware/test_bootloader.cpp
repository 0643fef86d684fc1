// The firmware loader: the client against the simulated module's boot loader over a real
// pseudo-terminal pair, with the firmware files on an HTTPS download server of the test's
// own (tests/update/update_server.py, a test CA). The line and the client run on the real
// monotonic clock plus a skew that the test moves forward to reach a time-out without
// waiting for it; the HTTP engine runs on the same clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dide/serial_link.hpp"
#include "foundation/clock.hpp"
#include "foundation/fileeeprom.hpp"
#include "foundation/md5.hpp"
#include "hardware/bootloader.hpp"
#include "hardware/hardware.hpp"
#include "hardware/sim/iomodule.hpp"
#include "net/curlglobal.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/hardware_store.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/security_tools.hpp"

using namespace BootWire;

namespace {

using State = QuasarBootloaderClient_State;

using Store = HardwareTestStore;

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 31 + seed * 7) ^ (i >> 8));
  return p;
}

// Recomputes the MD5 after a change to the hashed part.
void Rehash(std::vector<uint8_t>* file) { MD5_Hash(file->data() + HashedOffset, file->size() - HashedOffset, file->data()); }

class Bootloader : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::make_unique<SecTempDir>(true);
    StateMachineWorker_Reset();
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    ASSERT_TRUE(m_Pty.Open());
    const std::string src = KIVO_SOURCE_DIR;
    ASSERT_EQ(net_test::Run("sh '" + src + "/tests/update/make_certs.sh' '" + m_Dir->Path() + "'"), 0);
    ASSERT_EQ(mkdir("HW", 0755), 0);
    ASSERT_EQ(mkdir("www", 0755), 0);
    m_Skew = 0;
  }
  void TearDown() override {
    if (m_Hw) {
      m_Hw->m_Loader = nullptr;
      m_Hw->m_LoaderOps = nullptr;
    }
    if (m_ClientUp) QuasarBootloaderClient_Dispose(&m_Client);
    if (m_Hw) Hardware_Dispose(m_Hw.get());
    Serial_Close(&m_Pty.m_Serial);
    if (m_Module) IOModule_Dispose(m_Module.get());
    m_Server.Stop();
    CurlGlobal_Dispose();
    StateMachineWorker_Reset();
    Args_Dispose();
  }

  uint64_t Now() const { return SystemMonotonicMS(nullptr) + m_Skew; }
  std::string Dir(const std::string& model = "KivoIO", unsigned id = 3) const {
    return "www/KivoController/firmware2/" + model + "/v" + std::to_string(id) + "/production/stable";
  }

  void StartServer(const std::string& cert = "server") {
    m_Port = net_test::FreePort(1);
    ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tests/update/update_server.py",
                                "--root", m_Dir->File("www"), "--port", std::to_string(m_Port), "--cert",
                                m_Dir->File(cert + ".crt"), "--key", m_Dir->File(cert + ".key")},
                               m_Dir->File("server.log")));
    ASSERT_TRUE(net_test::WaitTcpPort(m_Port, 5000));
    Args_Add("ca_bundle", m_Dir->File("ca.crt").c_str());
  }
  // A firmware file on the server; returns it (its image in *image).
  std::vector<uint8_t> Offer(uint32_t version, std::vector<uint8_t>* image = nullptr, size_t bytes = 6000) {
    IOModuleBoot_FileDesc desc;
    desc.m_Version = version;
    std::vector<uint8_t> file = IOModuleBoot_MakeFile(desc, Payload(bytes, version), image);
    Put(version, file);
    return file;
  }
  void Put(uint32_t version, const std::vector<uint8_t>& file) {
    ASSERT_EQ(net_test::Run("mkdir -p '" + Dir() + "'"), 0);
    Sec_WriteFile(Dir() + "/" + std::to_string(version) + ".ofw", file);
  }
  std::string Requests() { return net_test::ReadText(m_Dir->File("www/requests.log")); }

  void StartController() {
    m_Store = std::make_unique<Store>();
    ASSERT_TRUE(m_Store->Open());
    dIdeLink_Internal_InitializeSerial(&m_Link, &m_Pty.m_Serial, Now());
    m_Hw = std::make_unique<Hardware>();
    ASSERT_EQ(Hardware_Initialize(m_Hw.get(), m_Store->m_Fs.get(), &m_Link, Now()), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(m_Port) + BasePath;
    ASSERT_EQ(QuasarBootloaderClient_Initialize(&m_Client, m_Hw->m_LoaderSession, Folder, base.c_str(), &m_Hw->m_HWInfo),
              0);
    m_ClientUp = true;
    m_Hw->m_Loader = &m_Client;
    m_Hw->m_LoaderOps = &QuasarBootloaderClient_LoaderOps;
  }
  // A module running firmware `version` (0: in its boot loader, flash erased).
  void StartModule(uint32_t version, uint32_t target = 0, const std::string& model = "KivoIO") {
    std::vector<IOModule_Channel> channels;
    ASSERT_TRUE(IOModule_ParseKinds("DI,DO", 1700000000000ull, &channels));
    HardwareDeviceRecord settings{};
    settings.m_SaveTime = 1700000000000ull;
    settings.m_FWTarget = target;
    HardwareDeviceRecord_SetRelease(&settings, "stable");
    m_Module = std::make_unique<IOModule>();
    ASSERT_EQ(IOModule_Initialize(m_Module.get(), m_Pty.m_Master, channels, settings, Now()), 0);
    m_Module->m_Boot.m_ModelName = model;
    m_Module->m_Boot.m_HeartbeatMs = 500;
    if (version >= 2) {
      std::vector<uint8_t> image;
      IOModuleBoot_FileDesc desc;
      desc.m_Version = version;
      IOModuleBoot_MakeFile(desc, Payload(3000, version), &image);
      IOModuleBoot_LoadImage(&m_Module->m_Boot, image);
    }
    IOModuleBoot_PowerUp(&m_Module->m_Boot);
  }

  void Step() {
    const uint64_t now = Now();
    Hardware_Work(m_Hw.get(), now);
    IOModule_Work(m_Module.get(), now, SystemTimeMS(nullptr));
    StateMachineWorker_Pass(now, SystemTimeMS(nullptr));
    usleep(200);
  }
  // Runs until done() or `realMs` of real time; true when done.
  bool RunUntil(const std::function<bool()>& done, uint64_t realMs = 20000) {
    const uint64_t end = SystemMonotonicMS(nullptr) + realMs;
    while (!done()) {
      if (SystemMonotonicMS(nullptr) > end) return false;
      Step();
    }
    return true;
  }
  bool Reaches(int32_t state, uint64_t realMs = 20000) {
    return RunUntil([&] { return m_Client.m_State == state; }, realMs);
  }
  // Runs through the state's time-out: the skew moves past it.
  void PassTimeout() {
    m_Skew += StateTimeoutMs + 100;
    Step();
    Step();
  }
  // After an error: the wait ends and the module's next heartbeat starts the next run.
  bool NextRun() {
    if (!Reaches(QuasarBootloaderClient_State_ERRORWAIT, 5000)) return false;
    PassTimeout();
    return RunUntil([&] { return m_Client.m_State != QuasarBootloaderClient_State_Idle &&
                                 m_Client.m_State != QuasarBootloaderClient_State_ERRORWAIT; }, 5000);
  }
  bool Updated(uint32_t version) {
    return RunUntil([&] {
      return m_Module->m_Boot.m_Mode == Mode_Firmware && m_Module->m_Boot.m_FwVersion == version &&
             m_Client.m_State == QuasarBootloaderClient_State_Restarting && m_Hw->m_HWInfo.fwVersion == version;
    }, 40000);
  }

  std::unique_ptr<SecTempDir> m_Dir;
  dide_test::PtyLine m_Pty;
  dIdeLink m_Link{};
  std::unique_ptr<Store> m_Store;
  std::unique_ptr<Hardware> m_Hw;
  std::unique_ptr<IOModule> m_Module;
  QuasarBootloaderClient m_Client{};
  bool m_ClientUp = false;
  net_test::ServerProcess m_Server;
  uint16_t m_Port = 0;
  uint64_t m_Skew = 0;
};

// Version 2 with nothing wanted: the server's latest file (a folder named like a newer
// file does not count) is programmed line by line, verified, and the module reboots into
// it; its flash is the file's image byte for byte, and the controller sent nothing else
// while it owned the line.
TEST_F(Bootloader, ProgramsTheLatestListedVersion) {
  StartServer();
  std::vector<uint8_t> image;
  Offer(2);
  Offer(3, &image);
  ASSERT_EQ(net_test::Run("mkdir -p '" + Dir() + "/4.ofw'"), 0);
  net_test::WriteText(Dir() + "/list.json",
                      R"({"list":[{"name":"2.ofw"},{"name":"3.ofw"},{"name":"4.ofw","dir":true},{"name":"9.bin"}]})");
  StartController();
  StartModule(2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_Erasing));
  const uint32_t valuesOut = m_Hw->m_ValuesOut;
  ASSERT_TRUE(Updated(3));
  EXPECT_EQ(m_Hw->m_ValuesOut, valuesOut) << "values went out while the loader owned the line";
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(IOModuleBoot_Image(&m_Module->m_Boot), image);
  EXPECT_EQ(m_Client.m_LinesDone, m_Client.m_LinesTotal);
  EXPECT_NE(log.find("Latest Firmware: 3"), std::string::npos);
  EXPECT_NE(log.find("Updating firmware 100.00%..."), std::string::npos);
  EXPECT_NE(log.find("Firmware verified"), std::string::npos);
  for (const char* state : {"GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
                            "Erase", "Erasing", "InitProgram", "Verify", "Veryfing", "Restart", "Restarting"})
    EXPECT_NE(log.find(std::string("QuasarBootloaderClient_State_") + state + "\r\n"), std::string::npos) << state;
  EXPECT_EQ(log.find("QuasarBootloaderClient_State_Program\r\n"), std::string::npos);
  EXPECT_EQ(m_Module->m_Boot.m_Erases, 1u);
  // Back to Idle, the module on 3 is up to date: one more lookup at most, then none for a minute.
  ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_Restarting));
  PassTimeout();
  ASSERT_TRUE(RunUntil([&] { return m_Client.m_Lookups == 2 && m_Client.m_State == QuasarBootloaderClient_State_Idle; }));
  RunUntil([] { return false; }, 2000);
  EXPECT_EQ(m_Client.m_Lookups, 2u);
  EXPECT_EQ(m_Module->m_Boot.m_Erases, 1u);
}

// A target set in the settings is taken as it is: no list request, the file is fetched
// and programmed; the local copy stays for the next time.
TEST_F(Bootloader, TargetFromTheSettingsNeedsNoList) {
  StartServer();
  std::vector<uint8_t> image;
  Offer(7, &image);
  StartController();
  StartModule(5, 7);
  ASSERT_TRUE(Updated(7));
  EXPECT_EQ(IOModuleBoot_Image(&m_Module->m_Boot), image);
  EXPECT_EQ(Requests().find("json=true"), std::string::npos);
  struct stat st {};
  EXPECT_EQ(stat("HW/KivoIO_v3_stable_stable_7.ofw", &st), 0);
}

// A module in its boot loader at start (an erased flash) is programmed from Idle.
TEST_F(Bootloader, ModuleAlreadyInItsBootLoader) {
  StartServer();
  std::vector<uint8_t> image;
  Offer(4, &image);
  StartController();
  StartModule(0);
  ASSERT_EQ(m_Module->m_Boot.m_Mode, Mode_Bootloader);
  ASSERT_TRUE(Updated(4));
  EXPECT_EQ(IOModuleBoot_Image(&m_Module->m_Boot), image);
}

// Faults on the server's side: each ends in its error, the controller runs on, and once
// the server is put right the next run programs the module.
TEST_F(Bootloader, ServerFaultsEndInAnErrorAndTheNextRunRecovers) {
  StartServer();
  std::vector<uint8_t> good = Offer(3);
  std::vector<uint8_t> badHash = good;
  badHash[0] ^= 0x55;
  std::vector<uint8_t> shortFile(good.begin(), good.end() - 7);
  struct Case {
    const char* name;
    std::function<void()> fault;
    int32_t error;
    const char* line;
  } cases[] = {
      {"md5", [&] { Put(3, badHash); }, QuasarBootloaderClient_Error_FileRefused, "QuasarBootloaderClient: Hash error!"},
      {"short", [&] { Put(3, shortFile); }, QuasarBootloaderClient_Error_FileRefused,
       "Failed to read data from update file!"},
      {"404", [&] { net_test::WriteText(Dir() + "/3.ofw.fault", "404"); }, QuasarBootloaderClient_Error_FileStatus,
       "QuasarBootloaderClient_State_Error: 11"},
  };
  StartController();
  StartModule(2, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    unlink("HW/KivoIO_v3_stable_stable_3.ofw");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RunUntil([&] { return m_Client.m_State == QuasarBootloaderClient_State_ERRORWAIT; }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_Client.m_ErrorCode, c.error);
    EXPECT_NE(log.find(c.line), std::string::npos);
    EXPECT_EQ(m_Module->m_Boot.m_Erases, 0u) << "the module was touched with a bad file";
    struct stat st {};
    EXPECT_NE(stat("HW/KivoIO_v3_stable_stable_3.ofw", &st), 0) << "a refused file was kept";
    unlink((Dir() + "/3.ofw.fault").c_str());
    Put(3, good);
    PassTimeout();
  }
  ASSERT_TRUE(Updated(3));
}

// A server whose certificate comes from another CA is never asked for a file.
TEST_F(Bootloader, ServerOfAnotherCaIsRefused) {
  StartServer("other-server");
  Offer(3);
  StartController();
  StartModule(2);
  ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_ERRORWAIT));
  EXPECT_EQ(m_Client.m_ErrorCode, QuasarBootloaderClient_Error_ListFailed);
  EXPECT_EQ(Requests(), "");
  EXPECT_EQ(m_Module->m_Boot.m_Erases, 0u);
}

// Names from the module that would leave the firmware folder are used nowhere: no request,
// no file, error 18.
TEST_F(Bootloader, NamesThatAreNoIdentifiersAreRefused) {
  StartServer();
  Offer(3);
  StartController();
  for (const char* name : {"../KivoIO", "Kivo/IO", "..", "Kivo IO"}) {
    SCOPED_TRACE(name);
    if (m_Module) IOModule_Dispose(m_Module.get());
    StartModule(2, 3, name);
    ASSERT_TRUE(RunUntil([&] { return m_Client.m_State == QuasarBootloaderClient_State_ERRORWAIT; }));
    EXPECT_EQ(m_Client.m_ErrorCode, QuasarBootloaderClient_Error_BadName);
    PassTimeout();
  }
  EXPECT_EQ(Requests(), "");
  EXPECT_EQ(net_test::Run("test -z \"$(ls HW)\""), 0);
}

// Faults on the module's side. Each run that fails times out (error 5) or recovers on
// its own; the next run programs the module, whose image is then the file's.
TEST_F(Bootloader, ModuleFaultsLeaveItProgrammableAgain) {
  StartServer();
  std::vector<uint8_t> image;
  Offer(3, &image, 20000);
  struct Case {
    const char* kind;
    const char* step;
    uint32_t after;
    bool timesOut;  // the run ends in a time-out (else it recovers by itself)
  } cases[] = {
      {"fail", "verify", 0, true},
      {"silent", "program", 40, true},
      {"reboot", "erase", 0, false},
      {"reboot", "program", 60, false},
  };
  StartController();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at " + c.step);
    if (m_Module) IOModule_Dispose(m_Module.get());
    StartModule(2, 3);
    ASSERT_TRUE(IOModuleBoot_Arm(&m_Module->m_Boot, c.kind, c.step, c.after, 30000));
    if (c.timesOut) {
      ASSERT_TRUE(RunUntil([&] { return m_Module->m_Boot.m_FaultKind == IOModuleBoot_Fault_None; }));
      ASSERT_NE(m_Client.m_State, QuasarBootloaderClient_State_Idle);
      PassTimeout();
      ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_ERRORWAIT, 5000));
      EXPECT_EQ(m_Client.m_ErrorCode, QuasarBootloaderClient_Error_Timeout);
      m_Module->m_Silent = 0;
      m_Module->m_Boot.m_SilentUntil = 0;
      ASSERT_TRUE(NextRun());
    }
    ASSERT_TRUE(Updated(3));
    EXPECT_EQ(IOModuleBoot_Image(&m_Module->m_Boot), image);
    EXPECT_EQ(m_Client.m_Attempts, 0u);
    PassTimeout();
    ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_Idle, 5000));
  }
}

// A file whose verify record the module can never confirm: four attempts, then the client
// halts and stays halted.
TEST_F(Bootloader, HaltsAfterFourAttemptsWithoutAVerify) {
  StartServer();
  std::vector<uint8_t> file = Offer(3);
  file[file.size() - 1] ^= 0x01;  // the verify record's CRC
  Rehash(&file);
  Put(3, file);
  StartController();
  StartModule(2, 3);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_Veryfing));
    EXPECT_EQ(m_Client.m_Attempts, static_cast<uint32_t>(attempt));
    PassTimeout();
    ASSERT_TRUE(NextRun());
  }
  ASSERT_TRUE(Reaches(QuasarBootloaderClient_State_SPRCHALT, 10000));
  const uint32_t erases = m_Module->m_Boot.m_Erases;
  PassTimeout();
  PassTimeout();
  RunUntil([] { return false; }, 1500);
  EXPECT_EQ(m_Client.m_State, QuasarBootloaderClient_State_SPRCHALT);
  EXPECT_EQ(m_Module->m_Boot.m_Erases, erases);
  EXPECT_EQ(erases, 5u);  // the fifth run erases, then finds its attempts spent
}

// ---- The client alone, messages made by hand --------------------------------------------

struct Bare {
  QuasarBootloader_HWInfo m_Info{};
  QuasarBootloaderClient m_Client{};
  Bare() { QuasarBootloaderClient_Initialize(&m_Client, nullptr, "HW", "https://127.0.0.1:1/KivoController/firmware2", &m_Info); }
  ~Bare() { QuasarBootloaderClient_Dispose(&m_Client); }
  int Give(const char* method, const std::vector<uint8_t>& body, uint64_t now) {
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    ComMessage_SetMethodString(&m, method);
    Buffer_AddBuffer(&m.body, body.data(), static_cast<uint32_t>(body.size()));
    int rc = QuasarBootloaderClient_MessageReceived(&m_Client, &m, now);
    ComMessage_Dispose(&m);
    return rc;
  }
  // 1 and the method and body when the client sends.
  bool Next(uint64_t now, std::string* method, std::vector<uint8_t>* body) {
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    bool sent = QuasarBootloaderClient_NextMessage(&m_Client, &m, now) == 1;
    if (sent) {
      *method = m.method.m_Type == ComValue_Type_STRING ? m.method.m_Value.string : "";
      body->assign(m.body.m_Buffer, m.body.m_Buffer + m.body.m_DataSize);
    }
    ComMessage_Dispose(&m);
    return sent;
  }
};

std::vector<uint8_t> HeartbeatBody(uint8_t mode, const std::string& name, uint32_t version, uint32_t target,
                                   const std::string& release = "stable") {
  std::vector<uint8_t> b = {HeartbeatVersion, mode, 3};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  b.push_back(1);  // hwVersion
  b.push_back(0);  // hwBeta
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(version >> s));
  if (mode == Mode_Firmware) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(target >> s));
    b.insert(b.end(), release.begin(), release.end());
    b.push_back(0);
  }
  return b;
}

TEST(BootloaderHeartbeat, StartsARunOnlyWhenTheFirmwareDiffers) {
  SecTempDir dir(true);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool starts;
  } cases[] = {
      {"updates disabled", HeartbeatBody(Mode_Firmware, "KivoIO", 5, TargetDisabled), false},
      {"on its target", HeartbeatBody(Mode_Firmware, "KivoIO", 5, 5), false},
      {"another target", HeartbeatBody(Mode_Firmware, "KivoIO", 5, 6), true},
      {"latest wanted", HeartbeatBody(Mode_Firmware, "KivoIO", 5, TargetLatest), true},
      {"in its boot loader", HeartbeatBody(Mode_Bootloader, "KivoIO", 0, 0), true},
      {"name of 33 characters", HeartbeatBody(Mode_Bootloader, std::string(33, 'A'), 0, 0), false},
      {"version 2 body", [] { auto b = HeartbeatBody(Mode_Bootloader, "KivoIO", 0, 0); b[0] = 2; return b; }(), false},
      {"cut body", [] { auto b = HeartbeatBody(Mode_Firmware, "KivoIO", 5, 6); b.pop_back(); return b; }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bare bare;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bare.Give("Heartbeat", c.body, 1000), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bare.m_Client.m_State == QuasarBootloaderClient_State_Starting, c.starts);
  }
  // A mode above 3 is stored as 0 and counts as firmware; "HeartBeat" is the same message.
  Bare bare;
  auto body = HeartbeatBody(7, "KivoIO", 5, 0);
  testing::internal::CaptureStdout();
  bare.Give("HeartBeat", body, 1000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bare.m_Info.mode, Mode_Unknown);
  EXPECT_NE(out.find("mode: Bootloader\r\nmodelID: 3\r\nmodelName: \"KivoIO\"\r\n"), std::string::npos);
  EXPECT_EQ(bare.m_Client.m_State, QuasarBootloaderClient_State_Starting);
}

// A heartbeat while a run is under way changes nothing of the run.
TEST(BootloaderHeartbeat, RunInProgressIsNotRestarted) {
  SecTempDir dir(true);
  Bare bare;
  bare.m_Client.m_State = QuasarBootloaderClient_State_Programing;
  testing::internal::CaptureStdout();
  bare.Give("Heartbeat", HeartbeatBody(Mode_Bootloader, "KivoIO", 0, 0), 1000);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bare.m_Client.m_State, QuasarBootloaderClient_State_Programing);
}

// The client alone from a good local copy: a module that never answers "Erase" times out
// after 15 s with error 5; one that answers every line ends at 100 %, and a late echo of
// the previous line is not taken as the answer to the next.
TEST(BootloaderSteps, EraseTimeoutAndLineAnswers) {
  SecTempDir dir(true);
  ASSERT_EQ(mkdir("HW", 0755), 0);
  IOModuleBoot_FileDesc desc;
  desc.m_Version = 9;
  desc.m_Chunk = 100;
  Sec_WriteFile("HW/KivoIO_v3_stable_stable_9.ofw", IOModuleBoot_MakeFile(desc, Payload(284, 9), nullptr));  // 3 lines
  Bare bare;
  bare.Give("Heartbeat", HeartbeatBody(Mode_Firmware, "KivoIO", 5, 9), 0);
  uint64_t now = 1000;
  testing::internal::CaptureStdout();
  bare.m_Client.m_State = QuasarBootloaderClient_State_Starting;
  for (int i = 0; i < 4 && bare.m_Client.m_State != QuasarBootloaderClient_State_Erase; ++i)
    QuasarBootloaderClient_Work(&bare.m_Client, now);
  ASSERT_EQ(bare.m_Client.m_State, QuasarBootloaderClient_State_Erase);
  QuasarBootloaderClient_Work(&bare.m_Client, now);
  std::string method;
  std::vector<uint8_t> body;
  ASSERT_TRUE(bare.Next(now, &method, &body));
  EXPECT_EQ(method, "Erase");
  QuasarBootloaderClient_Work(&bare.m_Client, now);  // Erasing, its 15 s from now
  EXPECT_FALSE(bare.Next(now + 100, &method, &body));
  EXPECT_TRUE(bare.Next(now + 500, &method, &body)) << "Erase is repeated every 500 ms";
  QuasarBootloaderClient_Work(&bare.m_Client, now + 14000);
  EXPECT_EQ(bare.m_Client.m_State, QuasarBootloaderClient_State_Erasing);
  QuasarBootloaderClient_Work(&bare.m_Client, now + 15100);
  QuasarBootloaderClient_Work(&bare.m_Client, now + 15100);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("QuasarBootloaderClient TIMEOUT!"), std::string::npos);
  EXPECT_NE(log.find("QuasarBootloaderClient_State_Error: 5"), std::string::npos);
  EXPECT_EQ(bare.m_Client.m_ErrorCode, QuasarBootloaderClient_Error_Timeout);

  // Second run: the module answers.
  now += 40000;
  testing::internal::CaptureStdout();
  bare.m_Client.m_State = QuasarBootloaderClient_State_Starting;
  for (int i = 0; i < 4; ++i) QuasarBootloaderClient_Work(&bare.m_Client, now);
  ASSERT_TRUE(bare.Next(now, &method, &body));
  bare.Give("Erased", {}, now);
  QuasarBootloaderClient_Work(&bare.m_Client, now);  // InitProgram
  QuasarBootloaderClient_Work(&bare.m_Client, now);
  std::vector<std::vector<uint8_t>> lines;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bare.Next(now, &method, &body)) << i;
    ASSERT_EQ(method, "Program");
    std::vector<uint8_t> line(body.begin() + 4, body.end());
    lines.push_back(line);
    if (i == 1) bare.Give("Programmed", lines[0], now);  // late echo of line 1
    EXPECT_EQ(bare.m_Client.m_LinesDone, static_cast<uint32_t>(i));
    bare.Give("Programmed", line, now);
    EXPECT_EQ(bare.m_Client.m_LinesDone, static_cast<uint32_t>(i + 1));
  }
  EXPECT_FALSE(bare.Next(now, &method, &body));  // "DONE PROGRAMING"
  ASSERT_TRUE(bare.Next(now, &method, &body));
  EXPECT_EQ(method, "Verify");
  EXPECT_EQ(body.size(), VerifyRecordSize);
  bare.Give("Verified", {}, now);
  ASSERT_TRUE(bare.Next(now, &method, &body));
  EXPECT_EQ(method, "Reboot");
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("\rUpdating firmware 100.00%..."), std::string::npos);
  EXPECT_NE(log.find("DONE PROGRAMING"), std::string::npos);
  EXPECT_EQ(bare.m_Client.m_Attempts, 0u);
}

// The file checks on their own: every way a file can be wrong is told apart.
TEST(BootloaderFile, ChecksSizeHashFieldsAndLines) {
  IOModuleBoot_FileDesc desc;
  const std::vector<uint8_t> good = IOModuleBoot_MakeFile(desc, Payload(1000, 1), nullptr);
  QuasarBootloader_FileHeader h{};
  ASSERT_EQ(QuasarBootloader_CheckFile(good.data(), static_cast<uint32_t>(good.size()), &h), QuasarBootloader_File_OK);
  EXPECT_STREQ(h.m_ModelName, "KivoIO");
  EXPECT_EQ(h.m_FwVersion, 2u);
  EXPECT_EQ(h.m_LineCount, 8u);  // 1016 image bytes in lines of 128
  auto linesOff = [](std::vector<uint8_t> f) {
    f[f.size() - 10 - 125] += 1;  // the last line (4 + 120 bytes) one byte longer than it is
    Rehash(&f);
    return f;
  };
  auto countOff = [&](std::vector<uint8_t> f) {
    QuasarBootloader_FileHeader g{};
    QuasarBootloader_CheckFile(f.data(), static_cast<uint32_t>(f.size()), &g);
    f[g.m_LinesOffset - 1] += 1;
    Rehash(&f);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int result;
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), QuasarBootloader_File_Short},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), QuasarBootloader_File_Size},
      {"one byte more", [&] { auto f = good; f.push_back(0); return f; }(), QuasarBootloader_File_Size},
      {"a flipped byte", [&] { auto f = good; f[300] ^= 1; return f; }(), QuasarBootloader_File_Hash},
      {"header cut", [&] {
         std::vector<uint8_t> f(good.begin(), good.begin() + 30);
         f[16] = f[17] = f[18] = 0;
         f[19] = 10;
         Rehash(&f);
         return f;
       }(), QuasarBootloader_File_Fields},
      {"line length off", linesOff(good), QuasarBootloader_File_Lines},
      {"line count off", countOff(good), QuasarBootloader_File_Lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuasarBootloader_CheckFile(c.file.data(), static_cast<uint32_t>(c.file.size()), &h), c.result);
  }
}

TEST(BootloaderFile, NamesForPaths) {
  for (const char* ok : {"KivoIO", "io-4.2_b", "A"}) EXPECT_EQ(QuasarBootloader_NameIsSafe(ok), 1) << ok;
  for (const char* bad : {"", "..", "a..b", "../x", "a/b", "a b", "a\\b", "x\n", "%2e"})
    EXPECT_EQ(QuasarBootloader_NameIsSafe(bad), 0) << bad;
}

}  // namespace
