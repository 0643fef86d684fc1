#pragma once
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>

// Daemon mode: a short-lived starter forks the supervisor, the supervisor forks one
// worker at a time, watches its heartbeat (SIGUSR1 once a second) and replaces it when
// the heartbeat stops or when it is told to (signal 35). Signal 34 ends the supervisor.

inline constexpr int KIVO_HEARTBEAT_SIGNAL = SIGUSR1;
inline constexpr int KIVO_SHUTDOWN_SIGNAL = 34;
inline constexpr int KIVO_STOP_THREAD_SIGNAL = 35;

inline constexpr int64_t DAEMON_HEARTBEAT_TIMEOUT_MS = 10000;
inline constexpr int64_t DAEMON_HEARTBEAT_PERIOD_MS = 1000;
// How long the supervisor waits for a worker told to stop before it kills it.
inline constexpr int64_t DAEMON_STOP_WAIT_MS = 10000;

// Set in a worker that the supervisor started by executing a changed program file: the
// supervisor's pid, so the new image knows to run as that supervisor's worker.
inline constexpr const char DAEMON_WORKER_ENV[] = "KIVO_DAEMON_SUPERVISOR";

static_assert(std::atomic<int64_t>::is_always_lock_free, "the deadline is written by a signal handler");

struct Daemon {
  // Flags written by the signal handlers; everything else happens in the loops.
  volatile sig_atomic_t m_Stop;
  volatile sig_atomic_t m_Running;
  volatile sig_atomic_t m_IsSupervisor;
  volatile sig_atomic_t m_Shutdown;
  std::atomic<int64_t> m_Deadline;  // monotonic ms by which the next heartbeat is due
  std::atomic<int64_t> m_LastHeartbeat;  // monotonic ms of the current worker's last beat
  void (*m_ControllerInit)();
  void (*m_ControllerDispose)();
  // Supervisor: the current worker (0 = none); heartbeats from other pids do not count.
  volatile sig_atomic_t m_WorkerPid;
  // Texts the handlers leave for the loops to print.
  volatile sig_atomic_t m_NoteShutdown;
  volatile sig_atomic_t m_NoteStopSupervisor;
  volatile sig_atomic_t m_NoteStopWorker;
};

extern Daemon g_Daemon;

// Called in every new worker process before the controller starts (the random
// generators reseed here, so no two workers draw the same stream). Defaults to the
// generator's own reseed when the security library provides one.
extern void (*g_Daemon_OnNewWorker)();

// The program file a worker is started from once it has changed on disk (after a
// self-update) and the arguments to start it with. Unset: workers are always forked.
void Daemon_SetProgram(const char* path, char* const* argv);

// The handler for SIGUSR1, 34 and 35 in both processes; `sender` is the signalling pid.
void Daemon_HandleSignal(int signalNumber, pid_t sender);
// The same with the sender taken to be the current worker.
void Daemon_Signal(int signalNumber);
// Prints the texts the handlers left; returns how many.
int Daemon_PrintNotes();

enum Daemon_Action {
  Daemon_Action_None = 0,        // healthy: wait
  Daemon_Action_Start,           // no worker: fork one
  Daemon_Action_KillTimedOut,    // heartbeat missed: "Child signal timeout!", kill, replace
  Daemon_Action_KillUnwanted,    // told to replace the worker: kill, replace
  Daemon_Action_StopAndExit,     // shutting down with a worker: signal 35, wait, leave
  Daemon_Action_Exit,            // shutting down, no worker: leave
};
// What one supervisor cycle does at `now` with the current worker `worker` (<= 0: none).
Daemon_Action Daemon_Decide(int64_t now, pid_t worker);

// Daemon mode from the starter on. Never returns.
[[noreturn]] void Daemon_Init(void (*controllerInit)(), void (*controllerDispose)());
// The worker's life: signals, the controller's start, the loop with its heartbeat, the
// controller's end, exit 0. Never returns.
[[noreturn]] void Daemon_RunWorker(void (*controllerInit)(), void (*controllerDispose)());
// 1 when this process was started by a supervisor executing the changed program file
// (the marker is then removed from the environment), else 0.
int Daemon_IsExecutedWorker();
