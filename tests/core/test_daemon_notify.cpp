#include "core/daemon_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/daemon.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// A notification socket of the test's own, as a service manager would pass it.
class DaemonNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create(std::string(::testing::TempDir()) + "kivo-notify-"));
    m_Path = m_Dir.Path() + "/notify";
    m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_Fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(m_Path.size(), sizeof sa.sun_path);
    m_Path.copy(sa.sun_path, m_Path.size());
    ASSERT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    g_Daemon.m_Running = 0;
    g_Daemon.m_Shutdown = 0;
    g_Daemon.m_WorkerPid = 0;
    g_Daemon.m_LastHeartbeat = 0;
    g_Daemon.m_IsSupervisor = 1;
  }
  void TearDown() override {
    DaemonNotify_ForgetInWorker();
    if (m_Fd >= 0) close(m_Fd);
    m_Dir.Remove();
  }
  // Init as the supervisor under a manager asking for a keep-alive within `usec`
  // (0: no watchdog); `watchdogPid` 0 names this process.
  int Start(const char* usec, pid_t watchdogPid = 0) {
    setenv("NOTIFY_SOCKET", m_Path.c_str(), 1);
    if (usec) {
      setenv("WATCHDOG_USEC", usec, 1);
      setenv("WATCHDOG_PID", std::to_string(watchdogPid ? watchdogPid : getpid()).c_str(), 1);
    }
    return DaemonNotify_Init();
  }
  // Every notification sent since the last call, one string each.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    char buf[256];
    ssize_t n;
    while ((n = recv(m_Fd, buf, sizeof buf, 0)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  void Beat(int64_t at) { g_Daemon.m_LastHeartbeat = at; }

  using Msgs = std::vector<std::string>;
  TestTempDir m_Dir;
  std::string m_Path;
  int m_Fd = -1;
};

constexpr pid_t kWorker = 4242;

TEST_F(DaemonNotifyTest, ReadyOnceTheWorkerBeatsThenKeepAlivesAtHalfTheWatchdog) {
  ASSERT_EQ(Start("3000000"), 1);  // keep-alive every 1500 ms
  g_Daemon.m_Running = 1;
  g_Daemon.m_WorkerPid = kWorker;
  Beat(900);  // a beat from before this worker was seen does not count
  DaemonNotify_Work(1000, kWorker);
  EXPECT_EQ(Sent(), Msgs{}) << "no beat from the new worker yet";
  Beat(1200);
  DaemonNotify_Work(1200, kWorker);
  EXPECT_EQ(Sent(), (Msgs{"READY=1", "WATCHDOG=1"}));
  EXPECT_EQ(DaemonNotify_NextDue(1200), 2700);
  Beat(2200);
  DaemonNotify_Work(2200, kWorker);
  EXPECT_EQ(Sent(), Msgs{}) << "not due before the interval";
  DaemonNotify_Work(2700, kWorker);
  EXPECT_EQ(Sent(), Msgs{"WATCHDOG=1"});
  // The last beat at 2200 is still fresh at 4200 (one missed beat), stale after.
  DaemonNotify_Work(4200, kWorker);
  EXPECT_EQ(Sent(), Msgs{"WATCHDOG=1"});
  DaemonNotify_Work(5700, kWorker);
  EXPECT_EQ(Sent(), Msgs{}) << "a worker that stopped beating gets no keep-alive";
  EXPECT_EQ(DaemonNotify_NextDue(5700), INT64_MAX) << "only a heartbeat can make one due";
  Beat(6100);
  DaemonNotify_Work(6100, kWorker);
  EXPECT_EQ(Sent(), Msgs{"WATCHDOG=1"}) << "the overdue keep-alive follows the beat, READY is not repeated";
}

TEST_F(DaemonNotifyTest, NoKeepAliveForAnUnwantedReplacedOrStoppingWorker) {
  ASSERT_EQ(Start("2000000"), 1);
  g_Daemon.m_Running = 1;
  Beat(50);
  DaemonNotify_Work(100, kWorker);
  EXPECT_EQ(Sent(), Msgs{}) << "the worker was first seen at 100";
  Beat(150);
  DaemonNotify_Work(150, kWorker);
  EXPECT_EQ(Sent(), (Msgs{"READY=1", "WATCHDOG=1"}));

  g_Daemon.m_Running = 0;  // told to replace it
  Beat(1200);
  DaemonNotify_Work(1200, kWorker);
  EXPECT_EQ(Sent(), Msgs{});

  // The replacement counts only from its own first beat.
  g_Daemon.m_Running = 1;
  DaemonNotify_Work(1300, kWorker + 1);
  EXPECT_EQ(Sent(), Msgs{});
  EXPECT_EQ(DaemonNotify_Healthy(1300, kWorker + 1), 0);
  Beat(1400);
  DaemonNotify_Work(1400, kWorker + 1);
  EXPECT_EQ(Sent(), Msgs{"WATCHDOG=1"});
  DaemonNotify_Work(1500, 0);
  EXPECT_EQ(DaemonNotify_Healthy(1500, 0), 0) << "no worker";

  g_Daemon.m_Shutdown = 1;
  DaemonNotify_Work(3000, kWorker + 1);
  DaemonNotify_Stopping();
  EXPECT_EQ(Sent(), Msgs{"STOPPING=1"}) << "once, and no keep-alive while shutting down";
}

TEST_F(DaemonNotifyTest, WithoutAWatchdogOrManagerOnlyWhatIsAskedFor) {
  // A watchdog meant for another process (WATCHDOG_PID) is not ours to feed.
  ASSERT_EQ(Start("2000000", getpid() + 1), 1);
  g_Daemon.m_Running = 1;
  DaemonNotify_Work(10, kWorker);
  Beat(20);
  DaemonNotify_Work(20, kWorker);
  DaemonNotify_Work(2000, kWorker);
  EXPECT_EQ(Sent(), Msgs{"READY=1"});
  EXPECT_EQ(DaemonNotify_NextDue(20), INT64_MAX);

  // Without a socket (not started by a manager) nothing is sent and nothing changes.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(DaemonNotify_Init(), 0);
  DaemonNotify_Work(30, kWorker);
  DaemonNotify_Stopping();
  EXPECT_EQ(Sent(), Msgs{});
  EXPECT_EQ(DaemonNotify_NextDue(30), INT64_MAX);
}

TEST_F(DaemonNotifyTest, WorkerForgetsTheManagerAndBeatsAreStamped) {
  ASSERT_EQ(Start("2000000"), 1);
  DaemonNotify_ForgetInWorker();
  EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr);
  g_Daemon.m_Running = 1;
  Beat(10);
  DaemonNotify_Work(10, kWorker);
  DaemonNotify_Work(20, kWorker);
  EXPECT_EQ(Sent(), Msgs{}) << "a worker never notifies";

  // The supervisor stamps a beat only from its current worker.
  g_Daemon.m_WorkerPid = kWorker;
  g_Daemon.m_LastHeartbeat = 0;
  Daemon_HandleSignal(KIVO_HEARTBEAT_SIGNAL, kWorker + 1);
  EXPECT_EQ(g_Daemon.m_LastHeartbeat, 0);
  Daemon_HandleSignal(KIVO_HEARTBEAT_SIGNAL, kWorker);
  EXPECT_GT(g_Daemon.m_LastHeartbeat, 0);
}

}  // namespace
