#include "core/daemon.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/kivocore.hpp"
#include "foundation/clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Rows share one global record, so flags and pending notes of one row would otherwise change the
// result of the next.
void ResetDaemon() {
  g_Daemon.m_Stop = 0;
  g_Daemon.m_Running = 0;
  g_Daemon.m_IsSupervisor = 0;
  g_Daemon.m_Shutdown = 0;
  g_Daemon.m_Deadline = 0;
  g_Daemon.m_WorkerPid = 0;
  g_Daemon.m_NoteShutdown = 0;
  g_Daemon.m_NoteStopSupervisor = 0;
  g_Daemon.m_NoteStopWorker = 0;
}

TEST(Daemon, SupervisorCycleDecision) {
  struct Case {
    const char* name;
    int shutdown, running;
    int64_t deadline, now;
    pid_t worker;
    Daemon_Action expected;
  };
  // With a worker and deadline 10000, now 9999 gives None and now 10000 gives KillTimedOut, so the
  // deadline itself already counts as late. A late worker that is also unwanted is reported as
  // timed out, and shutdown takes precedence over lateness.
  const Case cases[] = {
      {"first cycle: no worker, deadline 0", 0, 0, 0, 500, 0, Daemon_Action_Start},
      {"healthy", 0, 1, 10000, 9999, 42, Daemon_Action_None},
      {"heartbeat missed", 0, 1, 10000, 10000, 42, Daemon_Action_KillTimedOut},
      {"told to replace", 0, 0, 10000, 5000, 42, Daemon_Action_KillUnwanted},
      {"told to replace and late", 0, 0, 10000, 12000, 42, Daemon_Action_KillTimedOut},
      {"no worker, not wanted, deadline ahead", 0, 0, 10000, 5000, 0, Daemon_Action_Start},
      {"no worker after a failed fork, still running", 0, 1, 10000, 5000, 0, Daemon_Action_None},
      {"shutdown with a worker", 1, 1, 10000, 5000, 42, Daemon_Action_StopAndExit},
      {"shutdown with a late worker", 1, 1, 10000, 20000, 42, Daemon_Action_StopAndExit},
      {"shutdown before the first worker", 1, 0, 0, 500, 0, Daemon_Action_Exit},
  };
  for (const Case& c : cases) {
    ResetDaemon();
    g_Daemon.m_Shutdown = c.shutdown;
    g_Daemon.m_Running = c.running;
    g_Daemon.m_Deadline = c.deadline;
    EXPECT_EQ(Daemon_Decide(c.now, c.worker), c.expected) << c.name;
  }
}

int64_t Mono() { return static_cast<int64_t>(SystemMonotonicMS(nullptr)); }

TEST(Daemon, SignalHandling) {
  const pid_t worker = 4242;
  struct Case {
    const char* name;
    int isSupervisor;
    int sig;
    pid_t sender;
    int stop, running, shutdown;
    bool deadlineMoved;
    const char* note;  // printed afterwards by the loop, "%d" = this pid
  };
  const Case cases[] = {
      {"shutdown to the supervisor", 1, 34, 1, 0, 1, 1, false,
       "KivoHealtDaemon(%d): Received signal: KIVO_SHUTDOWN_SIGNAL\r\n"},
      {"shutdown to a worker is ignored", 0, 34, 1, 0, 1, 0, false, ""},
      {"stop to the supervisor", 1, 35, 1, 0, 0, 0, false,
       "KivoHealtDaemon(%d): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n"},
      {"stop to a worker", 0, 35, 1, 1, 1, 0, false, "KivoDaemon(%d): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n"},
      {"heartbeat from the worker", 1, SIGUSR1, worker, 0, 1, 0, true, ""},
      {"heartbeat from another process", 1, SIGUSR1, worker + 1, 0, 1, 0, false, ""},
      {"heartbeat without a sender", 1, SIGUSR1, 0, 0, 1, 0, false, ""},
      {"heartbeat in a worker", 0, SIGUSR1, worker, 0, 1, 0, false, ""},
  };
  for (const Case& c : cases) {
    ResetDaemon();
    g_Daemon.m_IsSupervisor = c.isSupervisor;
    g_Daemon.m_Running = 1;
    g_Daemon.m_WorkerPid = worker;
    g_Daemon.m_Deadline = 7;
    int64_t before = Mono();
    Daemon_HandleSignal(c.sig, c.sender);
    int64_t after = Mono();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g_Daemon.m_Stop, c.stop);
    EXPECT_EQ(g_Daemon.m_Running, c.running);
    EXPECT_EQ(g_Daemon.m_Shutdown, c.shutdown);
    if (c.deadlineMoved) {
      EXPECT_GE(g_Daemon.m_Deadline.load(), before + 10000);
      EXPECT_LE(g_Daemon.m_Deadline.load(), after + 10000);
    } else {
      EXPECT_EQ(g_Daemon.m_Deadline.load(), 7);
    }
    LogCapture_Start();
    int printed = Daemon_PrintNotes();
    std::string out = LogCapture_Stop();
    char expected[128];
    snprintf(expected, sizeof expected, c.note, static_cast<int>(getpid()));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(printed, c.note[0] ? 1 : 0);
    // Printed once only.
    LogCapture_Start();
    EXPECT_EQ(Daemon_PrintNotes(), 0);
    EXPECT_EQ(LogCapture_Stop(), "");
  }
  ResetDaemon();
}

// --- a real worker in a child process -----------------------------------------------

int g_Pipe = -1;

// The pid in each line shows which process ran the hook. A failed or short write ends the child
// with status 3, which the tests' check for status 0 catches.
void Emit(const char* what) {
  char line[64];
  int n = snprintf(line, sizeof line, "%s %d\n", what, static_cast<int>(getpid()));
  if (write(g_Pipe, line, static_cast<size_t>(n)) != n) _exit(3);
}
void OnNewWorker() { Emit("reseed"); }
void InitRunOnce() {
  Emit("init");
  g_KivoCore.m_RestartRequested = 1;  // the loop ends after its first iteration
}
// Leaves m_RestartRequested alone, so the loop runs until a signal stops it.
void InitRunOn() { Emit("init"); }
void Dispose() { Emit("dispose"); }

// End of file arrives only when every write end is closed, so calling this while the child lives
// would block. A read error other than EINTR also ends it and returns what came so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// Forks a worker whose stdout and probe lines go to pipes. The heartbeat arrives here as
// a blocked SIGUSR1 that the test collects with sigtimedwait.
struct WorkerChild {
  pid_t pid = -1;
  int probe = -1;
  int out = -1;
  sigset_t usr1{};

  explicit WorkerChild(void (*init)()) {
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked before the fork, so an early heartbeat stays pending instead of ending the test
    // process by the default action.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    int p[2], o[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(pipe(o), 0);
    // Text still buffered here would be copied into the child and could appear in its pipe ahead
    // of the "Started" line, which is expected at position 0.
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      close(o[0]);
      dup2(o[1], STDOUT_FILENO);
      g_Pipe = p[1];
      g_Daemon_OnNewWorker = OnNewWorker;
      // The worker must deliver signal 35 even though the parent blocks signals here.
      Daemon_RunWorker(init, Dispose);
    }
    // If the parent kept these write ends open, ReadAll would never see end of file.
    close(p[1]);
    close(o[1]);
    probe = p[0];
    out = o[0];
  }
  // The pid of the next heartbeat sender, or -1 after `seconds`.
  pid_t Heartbeat(int seconds) {
    timespec ts{seconds, 0};
    siginfo_t info{};
    int sig = sigtimedwait(&usr1, &info, &ts);
    return sig == SIGUSR1 ? info.si_pid : -1;
  }
  // Polls 100 times at 50 ms, about 5 seconds, then kills and reaps the child. The -1 returned
  // then does not satisfy WIFEXITED, so a hanging worker fails the test instead of blocking it.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  ~WorkerChild() {
    close(probe);
    close(out);
    // Drop heartbeats still pending, then let SIGUSR1 through again.
    timespec zero{0, 0};
    // The zero timeout only polls. Unblocking SIGUSR1 with one still pending would end the test
    // process.
    while (sigtimedwait(&usr1, nullptr, &zero) == SIGUSR1) {
    }
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  }
};

TEST(DaemonWorker, StartsWithReseedThenControllerAndEndsOnRestart) {
  WorkerChild w(InitRunOnce);
  ASSERT_GT(w.pid, 0);
  EXPECT_EQ(w.Heartbeat(10), w.pid);
  int status = w.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string p = std::to_string(w.pid);
  // Reseeded in the worker process itself, before the controller starts.
  EXPECT_EQ(ReadAll(w.probe), "reseed " + p + "\ninit " + p + "\ndispose " + p + "\n");
  std::string out = ReadAll(w.out);
  EXPECT_EQ(out.find("KivoDaemon(" + p + "): Started. ppid " + std::to_string(getpid()) + "\r\n"), 0u) << out;
  EXPECT_NE(out.find("Rebooting...\r\n"), std::string::npos) << out;
}

TEST(DaemonWorker, StopSignalEndsTheLoopAndHeartbeatsRepeat) {
  WorkerChild w(InitRunOn);
  ASSERT_GT(w.pid, 0);
  // Taken before the first heartbeat is collected, so the gap includes start-up as well as one
  // full interval.
  int64_t first = Mono();
  ASSERT_EQ(w.Heartbeat(10), w.pid);
  ASSERT_EQ(w.Heartbeat(5), w.pid);
  int64_t gap = Mono() - first;
  EXPECT_GE(gap, 900);  // about once a second, not once a pass
  EXPECT_LE(gap, 5000);
  // Two heartbeats have shown that the loop is running, so this tests leaving the loop and not a
  // stop during start-up.
  ASSERT_EQ(kill(w.pid, KIVO_STOP_THREAD_SIGNAL), 0);
  int status = w.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string p = std::to_string(w.pid);
  EXPECT_EQ(ReadAll(w.probe), "reseed " + p + "\ninit " + p + "\ndispose " + p + "\n");
  std::string out = ReadAll(w.out);
  EXPECT_NE(out.find("KivoDaemon(" + p + "): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n"), std::string::npos)
      << out;
}

}  // namespace
