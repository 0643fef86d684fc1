#pragma once
#include <sys/types.h>

#include <cstdint>

// Readiness and watchdog keep-alives for a service manager that started the supervisor
// and waits for its notifications (systemd with Type=notify and WatchdogSec=). Without a
// notification socket in the environment every call here does nothing.

// The worker counts as healthy while its last heartbeat is at most this old: one missed
// beat is tolerated, a stopped or hung worker stops the keep-alives within two seconds.
inline constexpr int64_t DAEMON_NOTIFY_FRESH_MS = 2000;

struct DaemonNotify {
  int m_Enabled;            // a notification socket was given
  int64_t m_IntervalMs;     // keep-alive period, half of what the manager asks; 0 = none
  int m_ReadySent;
  int m_StoppingSent;
  int64_t m_NextKeepAlive;  // monotonic ms
  pid_t m_SeenWorker;       // the worker the beats below belong to
  int64_t m_BeatFloor;      // beats before this time came from an earlier worker
  int m_Failures;           // sends that failed (logged once)
};

extern DaemonNotify g_DaemonNotify;

// At supervisor start: reads the manager's settings from the environment. 1 when a
// manager waits for notifications (the process must then stay the service's main
// process), 0 otherwise.
int DaemonNotify_Init();
// The worker is up and healthy by its heartbeat: a beat from `worker` since it was first
// seen, at most DAEMON_NOTIFY_FRESH_MS old, and the worker neither unwanted nor being
// shut down.
int DaemonNotify_Healthy(int64_t now, pid_t worker);
// One look at the worker: READY=1 once it is first healthy, WATCHDOG=1 every interval
// while it stays healthy, STOPPING=1 once a shutdown has begun.
void DaemonNotify_Work(int64_t now, pid_t worker);
// When Work next has a keep-alive to send (INT64_MAX: only a heartbeat or the next
// supervisor cycle can change anything).
int64_t DaemonNotify_NextDue(int64_t now);
// The supervisor is ending: STOPPING=1 if not sent yet.
void DaemonNotify_Stopping();
// In a worker: the manager's variables leave the environment, so neither this process nor
// a program it runs talks to the manager.
void DaemonNotify_ForgetInWorker();
