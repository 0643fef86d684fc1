#include "core/daemon_notify.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef KIVO_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "core/daemon.hpp"
#include "foundation/log.hpp"

DaemonNotify g_DaemonNotify;

namespace {

void Send(const char* state) {
#ifdef KIVO_HAVE_LIBSYSTEMD
  if (sd_notify(0, state) > 0) return;
#endif
  // A manager that went away is not worth a line per keep-alive.
  if (g_DaemonNotify.m_Failures++ == 0) wrintf("Daemon: service manager notification failed (%s)\r\n", state);
}

}  // namespace

int DaemonNotify_Init() {
  g_DaemonNotify = DaemonNotify{};
  const char* socket = getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return 0;
#ifdef KIVO_HAVE_LIBSYSTEMD
  g_DaemonNotify.m_Enabled = 1;
  uint64_t usec = 0;
  // Asks for keep-alives only when WATCHDOG_PID (if set) names this process.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    g_DaemonNotify.m_IntervalMs = static_cast<int64_t>(usec / 2000);
    if (g_DaemonNotify.m_IntervalMs < 1) g_DaemonNotify.m_IntervalMs = 1;
  }
  wrintf("Daemon: notifying the service manager, keep-alive every %lld ms\r\n",
         static_cast<long long>(g_DaemonNotify.m_IntervalMs));
  return 1;
#else
  wrintf("Daemon: NOTIFY_SOCKET is set but this build has no libsystemd\r\n");
  return 0;
#endif
}

int DaemonNotify_Healthy(int64_t now, pid_t worker) {
  DaemonNotify& n = g_DaemonNotify;
  if (worker != n.m_SeenWorker) {
    n.m_SeenWorker = worker;
    n.m_BeatFloor = now;
  }
  if (worker <= 0 || !g_Daemon.m_Running || g_Daemon.m_Shutdown) return 0;
  const int64_t beat = g_Daemon.m_LastHeartbeat;
  return beat > 0 && beat >= n.m_BeatFloor && now - beat <= DAEMON_NOTIFY_FRESH_MS ? 1 : 0;
}

void DaemonNotify_Work(int64_t now, pid_t worker) {
  DaemonNotify& n = g_DaemonNotify;
  if (!n.m_Enabled) return;
  if (g_Daemon.m_Shutdown) {
    DaemonNotify_Stopping();
    return;
  }
  if (!DaemonNotify_Healthy(now, worker)) return;
  if (!n.m_ReadySent) {
    n.m_ReadySent = 1;
    Send("READY=1");
  }
  if (n.m_IntervalMs > 0 && now >= n.m_NextKeepAlive) {
    Send("WATCHDOG=1");
    n.m_NextKeepAlive = now + n.m_IntervalMs;
  }
}

int64_t DaemonNotify_NextDue(int64_t now) {
  const DaemonNotify& n = g_DaemonNotify;
  if (!n.m_Enabled || n.m_IntervalMs <= 0 || n.m_NextKeepAlive <= now) return INT64_MAX;
  return n.m_NextKeepAlive;
}

void DaemonNotify_Stopping() {
  if (!g_DaemonNotify.m_Enabled || g_DaemonNotify.m_StoppingSent) return;
  g_DaemonNotify.m_StoppingSent = 1;
  Send("STOPPING=1");
}

void DaemonNotify_ForgetInWorker() {
  g_DaemonNotify = DaemonNotify{};
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}
