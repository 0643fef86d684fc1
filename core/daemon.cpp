#include "core/daemon.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/kivocore.hpp"
#include "core/work.hpp"
#include "core/daemon_notify.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"

#include "security/random.hpp"

Daemon g_Daemon;

void (*g_Daemon_OnNewWorker)() = Random_ReseedAfterFork;

namespace {

// The signals a daemon process does not want to be stopped or ended by.
constexpr int kIgnored[] = {SIGALRM, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};

struct ProgramFile {
  const char* m_Path = nullptr;
  char* const* m_Argv = nullptr;
  bool m_Known = false;  // m_Path existed when the supervisor started
  ino_t m_Ino = 0;
  timespec m_Mtime{};
};
ProgramFile g_Program;
// The loop's own record of the worker; m_WorkerPid holds the same pid for the signal handler, and
// the two are set and cleared together.
pid_t g_Worker = 0;  // supervisor: the current worker

int64_t MonotonicNow() {
  // clock_gettime is async-signal-safe; the handlers use this too.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345: the part below a millisecond is dropped.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Ignore(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The handler can interrupt code between a failed call and its look at errno, as in WorkerGone, so
// errno is put back.
void SignalEntry(int sig, siginfo_t* info, void*) {
  int saved = errno;
  Daemon_HandleSignal(sig, info ? info->si_pid : 0);
  errno = saved;
}

// SA_SIGINFO supplies the sender's pid, which the heartbeat check needs.
void Install(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = SignalEntry;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The list includes SIGUSR1, the heartbeat signal, so the supervisor must install its heartbeat
// handler after this call or it would stay ignored.
void IgnoreDaemonSignals() {
  for (int sig : kIgnored) Ignore(sig);
}

// Blocked signals stay pending and arrive on unblocking. The mask survives both fork and execv, so
// parent and child each have to unblock for themselves.
void BlockDaemonSignals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, KIVO_HEARTBEAT_SIGNAL);
  sigaddset(&set, KIVO_SHUTDOWN_SIGNAL);
  sigaddset(&set, KIVO_STOP_THREAD_SIGNAL);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The supervisor's pause: `ms` in all, printing what handlers leave meanwhile (the
// heartbeat interrupts the sleep every second) and waking early for a keep-alive due to
// the service manager.
void SupervisorSleep(int64_t ms) {
  const int64_t end = MonotonicNow() + ms;
  for (;;) {
    Daemon_PrintNotes();
    int64_t now = MonotonicNow();
    DaemonNotify_Work(now, g_Worker);
    if (now >= end) return;
    const int64_t until = std::min(end, DaemonNotify_NextDue(now));
    timespec at{static_cast<time_t>(until / 1000), static_cast<long>(until % 1000) * 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
}

bool ProgramStat(struct stat* st) { return g_Program.m_Path && stat(g_Program.m_Path, st) == 0; }

// Runs once per supervisor, so after an update each later worker is started by execv, not only the
// first.
void RememberProgram() {
  struct stat st {};
  g_Program.m_Known = ProgramStat(&st);
  if (g_Program.m_Known) {
    g_Program.m_Ino = st.st_ino;
    g_Program.m_Mtime = st.st_mtim;
  }
}

// The program file was replaced since the supervisor started (the self-updater renames
// a new file over it): new workers must run the new file, not this process's image.
bool ProgramChanged() {
  if (!g_Program.m_Path || !g_Program.m_Argv) return false;
  struct stat st {};
  // While the file is missing there is nothing to execute, so workers are forked from the running
  // image.
  if (!ProgramStat(&st)) return false;
  if (!g_Program.m_Known) return true;
  // A rename over the path shows in the inode, a rewrite in place in the modification time.
  return st.st_ino != g_Program.m_Ino || st.st_mtim.tv_sec != g_Program.m_Mtime.tv_sec ||
         st.st_mtim.tv_nsec != g_Program.m_Mtime.tv_nsec;
}

// Runs in the forked child with the daemon signals still blocked; a stop signal sent during execv
// therefore waits until the new image has its handler.
[[noreturn]] void ExecProgram(pid_t supervisor) {
  char marker[32];
  snprintf(marker, sizeof marker, "%d", static_cast<int>(supervisor));
  setenv(DAEMON_WORKER_ENV, marker, 1);
  execv(g_Program.m_Path, g_Program.m_Argv);
  // Saved first, since the calls that follow may change errno.
  int err = errno;
  unsetenv(DAEMON_WORKER_ENV);
  // The old image still works: run it rather than leave the device without a worker.
  wrintf("Daemon: execv(%s) failed > %s\r\n", g_Program.m_Path, strerror(err));
  Daemon_RunWorker(g_Daemon.m_ControllerInit, g_Daemon.m_ControllerDispose);
}

void StartWorker(int64_t now) {
  g_Daemon.m_Deadline = now + DAEMON_HEARTBEAT_TIMEOUT_MS;
  const bool exec = ProgramChanged();
  Log_Flush();
  // Held back until each side knows its role: the parent must know the new pid before a
  // heartbeat counts, the child must have its worker handlers before signal 35 arrives.
  BlockDaemonSignals(true);
  pid_t pid = fork();
  if (pid < 0) {
    BlockDaemonSignals(false);
    Log_Printf("KivoHealthDeamon(%d): Failed to fork a new Kivo daemon!\r\n", static_cast<int>(getpid()));
    Log_Flush();
    return;
  }
  if (pid == 0) {
    if (exec) ExecProgram(getppid());
    Daemon_RunWorker(g_Daemon.m_ControllerInit, g_Daemon.m_ControllerDispose);
  }
  g_Worker = pid;
  g_Daemon.m_WorkerPid = pid;
  g_Daemon.m_Running = 1;
  g_Daemon.m_IsSupervisor = 1;
  BlockDaemonSignals(false);
  Log_Printf("KivoHealthDeamon(%d): Started a new child process %d\r\n", static_cast<int>(getpid()),
         static_cast<int>(pid));
  Log_Flush();
}

void KillWorker() {
  int self = static_cast<int>(getpid());
  if (g_Daemon.m_Running)
    Log_Printf("KivoHealthDeamon(%d): killing pid %i\r\n", self, static_cast<int>(g_Worker));
  else
    Log_Printf("KivoHealthDeamon(%d) running = false: killing pid %i\r\n", self, static_cast<int>(g_Worker));
  Log_Flush();
  kill(g_Worker, SIGKILL);
  g_Worker = 0;
  g_Daemon.m_WorkerPid = 0;
}

// With SIGCHLD ignored the kernel reaps the worker itself; waitpid then reports ECHILD
// once it is gone.
bool WorkerGone(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Polls every 50 ms and tests before looking at the time, so even a wait of 0 checks once.
bool WaitWorker(pid_t pid, int64_t ms) {
  int64_t end = MonotonicNow() + ms;
  while (!WorkerGone(pid)) {
    if (MonotonicNow() >= end) return false;
    SupervisorSleep(50);
  }
  return true;
}

void StopWorkerForShutdown(int64_t now) {
  int self = static_cast<int>(getpid());
  if (now >= g_Daemon.m_Deadline) Log_Printf("KivoHealthDeamon(%d): Child signal timeout!\r\n", self);
  Log_Printf("KivoHealthDeamon(%d): shutting down pid %i\r\n", self, static_cast<int>(g_Worker));
  Log_Flush();
  pid_t pid = g_Worker;
  kill(pid, KIVO_STOP_THREAD_SIGNAL);
  // A hung or stopped worker never acts on signal 35.
  if (!WaitWorker(pid, DAEMON_STOP_WAIT_MS)) {
    kill(pid, SIGKILL);
    WaitWorker(pid, 2000);
  }
  g_Worker = 0;
  g_Daemon.m_WorkerPid = 0;
}

[[noreturn]] void Supervise() {
  for (;;) {
    Daemon_PrintNotes();
    int64_t now = MonotonicNow();
    bool leave = false;
    const Daemon_Action action = Daemon_Decide(now, g_Worker);
    switch (action) {
      case Daemon_Action_StopAndExit:
        StopWorkerForShutdown(now);
        leave = true;
        break;
      case Daemon_Action_Exit:
        leave = true;
        break;
      case Daemon_Action_Start:
        StartWorker(now);
        break;
      case Daemon_Action_KillTimedOut:
        Log_Printf("KivoHealthDeamon(%d): Child signal timeout!\r\n", static_cast<int>(getpid()));
        [[fallthrough]];
      case Daemon_Action_KillUnwanted:
        KillWorker();
        if (g_Daemon.m_Shutdown)
          leave = true;
        else
          StartWorker(now);
        break;
      case Daemon_Action_None:
        break;
    }
    if (leave) break;
    SupervisorSleep(1000);
  }
  DaemonNotify_Stopping();
  Log_Printf("KivoHealthDeamon(%d): Kill/shutdown detected! Exiting application\r\n", static_cast<int>(getpid()));
  wrintf("Daemon_Init: Failed to initialize daemon\r\n");
  Log_Flush();
  exit(1);
}

// The starter: forks the supervisor and ends, so the supervisor is detached from whoever
// started it.
void ForkStarter() {
  pid_t pid = fork();
  if (pid < 0) {
    Log_Printf("KivoHealtDaemon starter process: Failed to fork!\r\n");
    wrintf("Daemon_Init: Failed to initialize daemon\r\n");
    Log_Flush();
    exit(1);
  }
  if (pid > 0) {
    Log_Printf("KivoHealtDaemon starter process: A child pid is forked, shutting down\r\n");
    Log_Flush();
    // _exit: the starter shares the initialised state with the supervisor, and nothing
    // of it (files, sockets) may be torn down by exit handlers here.
    _exit(0);
  }
}

}  // namespace

void Daemon_SetProgram(const char* path, char* const* argv) {
  g_Program.m_Path = path;
  g_Program.m_Argv = argv;
}

void Daemon_HandleSignal(int sig, pid_t sender) {
  if (sig == KIVO_SHUTDOWN_SIGNAL) {
    if (g_Daemon.m_IsSupervisor) {
      g_Daemon.m_Shutdown = 1;
      g_Daemon.m_NoteShutdown = 1;
    }
  } else if (sig == KIVO_STOP_THREAD_SIGNAL) {
    if (g_Daemon.m_IsSupervisor) {
      g_Daemon.m_Running = 0;
      g_Daemon.m_NoteStopSupervisor = 1;
    } else {
      g_Daemon.m_Stop = 1;
      g_Daemon.m_NoteStopWorker = 1;
    }
  } else if (sig == KIVO_HEARTBEAT_SIGNAL) {
    if (g_Daemon.m_IsSupervisor && g_Daemon.m_WorkerPid > 0 && sender == g_Daemon.m_WorkerPid) {
      const int64_t now = MonotonicNow();
      g_Daemon.m_LastHeartbeat = now;
      g_Daemon.m_Deadline = now + DAEMON_HEARTBEAT_TIMEOUT_MS;
    }
  }
}

void Daemon_Signal(int sig) { Daemon_HandleSignal(sig, static_cast<pid_t>(g_Daemon.m_WorkerPid)); }

int Daemon_PrintNotes() {
  // Called after every pass of the worker: nothing but flag tests unless a note waits.
  if (!g_Daemon.m_NoteShutdown && !g_Daemon.m_NoteStopSupervisor && !g_Daemon.m_NoteStopWorker) return 0;
  int printed = 0;
  int self = static_cast<int>(getpid());
  if (g_Daemon.m_NoteShutdown) {
    g_Daemon.m_NoteShutdown = 0;
    Log_Printf("KivoHealtDaemon(%d): Received signal: KIVO_SHUTDOWN_SIGNAL\r\n", self);
    printed++;
  }
  if (g_Daemon.m_NoteStopSupervisor) {
    g_Daemon.m_NoteStopSupervisor = 0;
    Log_Printf("KivoHealtDaemon(%d): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n", self);
    printed++;
  }
  if (g_Daemon.m_NoteStopWorker) {
    g_Daemon.m_NoteStopWorker = 0;
    Log_Printf("KivoDaemon(%d): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n", self);
    printed++;
  }
  if (printed) Log_Flush();
  return printed;
}

// Shutdown outranks a missed deadline, which outranks m_Running. With the last heartbeat at 50000
// the deadline is 60000: 59999 gives None, 60000 gives KillTimedOut. The initial deadline of 0
// makes the first cycle start a worker.
Daemon_Action Daemon_Decide(int64_t now, pid_t worker) {
  const bool haveWorker = worker > 0;
  if (g_Daemon.m_Shutdown) return haveWorker ? Daemon_Action_StopAndExit : Daemon_Action_Exit;
  if (now >= g_Daemon.m_Deadline) return haveWorker ? Daemon_Action_KillTimedOut : Daemon_Action_Start;
  if (g_Daemon.m_Running) return Daemon_Action_None;
  return haveWorker ? Daemon_Action_KillUnwanted : Daemon_Action_Start;
}

void Daemon_RunWorker(void (*controllerInit)(), void (*controllerDispose)()) {
  g_Daemon.m_IsSupervisor = 0;
  g_Daemon.m_ControllerInit = controllerInit;
  g_Daemon.m_ControllerDispose = controllerDispose;
  g_Daemon.m_Stop = 0;
  g_Daemon.m_WorkerPid = 0;
  g_Daemon.m_NoteShutdown = 0;
  g_Daemon.m_NoteStopSupervisor = 0;
  g_Daemon.m_NoteStopWorker = 0;
  DaemonNotify_ForgetInWorker();
  const pid_t supervisor = getppid();
  Log_Printf("KivoDaemon(%d): Started. ppid %d\r\n", static_cast<int>(getpid()), static_cast<int>(supervisor));
  Log_Flush();
  IgnoreDaemonSignals();
  Ignore(KIVO_HEARTBEAT_SIGNAL);
  Ignore(KIVO_SHUTDOWN_SIGNAL);
  Install(KIVO_STOP_THREAD_SIGNAL);
  BlockDaemonSignals(false);
  if (g_Daemon_OnNewWorker) g_Daemon_OnNewWorker();
  if (g_Daemon.m_ControllerInit) g_Daemon.m_ControllerInit();
  g_Daemon.m_Running = 1;
  int64_t nextHeartbeat = 0;
  while (!g_Daemon.m_Stop) {
    int64_t now = MonotonicNow();
    if (now >= nextHeartbeat) {
      // Once the supervisor is gone the parent is some other process, which must not
      // receive our heartbeats.
      if (getppid() == supervisor) kill(supervisor, KIVO_HEARTBEAT_SIGNAL);
      nextHeartbeat = now + DAEMON_HEARTBEAT_PERIOD_MS;
    }
    KivoCore_Work();
    Daemon_PrintNotes();
    if (g_KivoCore.m_RestartRequested == 1) {
      wrintf("Rebooting...\r\n");
      g_Daemon.m_Stop = 1;
    }
  }
  Daemon_PrintNotes();
  g_Daemon.m_Running = 0;
  if (g_Daemon.m_ControllerDispose) g_Daemon.m_ControllerDispose();
  exit(0);
}

int Daemon_IsExecutedWorker() {
  const char* marker = getenv(DAEMON_WORKER_ENV);
  if (!marker) return 0;
  // Read before unsetenv, which may invalidate the pointer. Text that is not a number gives 0 and
  // is rejected below.
  long supervisor = strtol(marker, nullptr, 10);
  unsetenv(DAEMON_WORKER_ENV);
  // A marker inherited by some other descendant does not match its parent's pid, so that process
  // is not taken for a worker.
  return supervisor > 0 && supervisor == static_cast<long>(getppid()) ? 1 : 0;
}

void Daemon_Init(void (*controllerInit)(), void (*controllerDispose)()) {
  g_Daemon.m_ControllerInit = controllerInit;
  g_Daemon.m_ControllerDispose = controllerDispose;
  IgnoreDaemonSignals();
  Install(KIVO_HEARTBEAT_SIGNAL);
  Install(KIVO_SHUTDOWN_SIGNAL);
  Install(KIVO_STOP_THREAD_SIGNAL);
  g_Daemon.m_Stop = 0;
  g_Daemon.m_Running = 0;
  g_Daemon.m_IsSupervisor = 0;
  g_Daemon.m_Shutdown = 0;
  g_Daemon.m_Deadline = 0;
  g_Daemon.m_LastHeartbeat = 0;

  Log_Printf("Starting KivoCore v%u.%u.%u in daemon mode...\r\n", KIVOCORE_VERSION_MAJOR, KIVOCORE_VERSION_MINOR,
         KIVOCORE_VERSION_PATCH);
  Log_Flush();
  // A service manager that waits for our notifications started this process as the
  // service itself, which must not end: it stays the supervisor without a starter.
  if (!DaemonNotify_Init()) ForkStarter();
  // Set at once, so a shutdown signal is honoured before the first worker exists.
  g_Daemon.m_IsSupervisor = 1;
  Log_Printf("KivoHealtDaemon(%d): Started\r\n", static_cast<int>(getpid()));
  Log_Flush();
  g_Worker = 0;
  RememberProgram();
  Supervise();
}
