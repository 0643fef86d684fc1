// The program entry: arguments, device identity, core initialisation, then either the
// interactive loop (single keys from the terminal) or daemon mode.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/apps.hpp"
#include "core/daemon.hpp"
#include "core/kivocontroller.hpp"
#include "core/kivocore.hpp"
#include "core/mac.hpp"
#include "core/settings.hpp"
#include "core/work.hpp"
#include "foundation/log.hpp"
#include "net/curlglobal.hpp"
#include "net/dnsclient.hpp"
#include "net/ntpclient.hpp"
#include "net/tlsclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/timers.hpp"

namespace {

// Ctrl-C (or SIGTERM) in the interactive loop ends it as 'q' does, so the shutdown runs
// and the terminal is left as it was found.
volatile sig_atomic_t g_QuitRequested = 0;

void OnQuitSignal(int) { g_QuitRequested = 1; }

void InstallQuitHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void RunClear() {
  Log_Flush();
  if (system("clear") == -1) {
    // No shell: the text still follows, only not on a clean screen.
  }
}

// Keys from the terminal. Standard input is switched to non-canonical, no-echo mode once
// for the whole loop (and back at every way out), and a key is read only when the
// scheduler's wait found standard input readable: no terminal or descriptor calls on a
// pass without a key. When standard input is no terminal the settings calls are skipped.
struct KeyReader {
  termios m_Saved{};
  bool m_HaveSettings = false;
  bool m_Open = true;       // cleared at end of input: stdin is no longer watched
  int m_Pending = EOF;      // a key read by the task, handled by the loop
  StateMachineTask* m_Task = nullptr;
};
KeyReader g_Keys;

void RestoreTerminal() {
  if (g_Keys.m_HaveSettings) tcsetattr(STDIN_FILENO, TCSANOW, &g_Keys.m_Saved);
  g_Keys.m_HaveSettings = false;
}

void RawTerminal() {
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &g_Keys.m_Saved) != 0) return;
  termios raw = g_Keys.m_Saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_Keys.m_HaveSettings = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  // The self-updater's exit and every other exit path leave the terminal as it was found.
  if (g_Keys.m_HaveSettings) atexit(RestoreTerminal);
}

// The key task (priority: it runs every pass, but only reads when the wait said so).
void KeysWork(StateMachineTask* task, uint64_t) {
  if (!g_Keys.m_Open) return;
  if (g_Keys.m_Pending == EOF && StateMachineTask_FdReady(task, STDIN_FILENO)) {
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      g_Keys.m_Pending = c;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      g_Keys.m_Open = false;  // end of input: nothing more to watch
      return;
    }
  }
  StateMachineTask_WatchReadable(task, STDIN_FILENO);
}

int TakeKey() {
  const int c = g_Keys.m_Pending;
  g_Keys.m_Pending = EOF;
  return c;
}

// 1 when the key ends the loop.
int HandleKey(int c) {
  StateMachineWorker& w = g_StateMachineWorker;
  switch (c) {
    case 'q':
      return 1;
    case 'c':
      RunClear();
      break;
    case 's':
      if (w.m_StatsShown || w.m_StatsEnabled) {
        w.m_StatsEnabled = 0;
        w.m_StatsShown = 0;
        RunClear();
        Log_Printf("StateMachineWorker stats disabled!\r\n");
      } else {
        RunClear();
        Log_Printf("StateMachineWorker stats enabled!\r\n");
        w.m_StatsEnabled = 1;
        w.m_StatsShown = 1;
      }
      Log_Flush();
      break;
    default:
      break;
  }
  return 0;
}

void InteractiveLoop() {
  InstallQuitHandlers();
  RawTerminal();
  g_Keys.m_Task = StateMachineWorker_CreatePrio(&g_Keys, KeysWork);
  for (;;) {
    KivoCore_Work();
    bool end = false;
    if (g_KivoCore.m_RestartRequested == 1) {
      wrintf("Rebooting...\r\n");
      end = true;
    }
    if (g_QuitRequested) break;
    int c = TakeKey();
    if (c != EOF && HandleKey(c)) break;
    if (end) break;
  }
  if (g_Keys.m_Task) g_Keys.m_Task->m_Dispose = 1;
  RestoreTerminal();
}

// In the reverse order of start-up; each service's end releases what it owns.
[[noreturn]] void Shutdown() {
  KivoController_Dispose();
  Apps_Dispose();
  KivoCore_DisposeCloud();
  // The NTP, HTTP and DNS clients, in that order, then the TLS chains they shared.
  NTPClient_DisposeGlobal();
  CurlGlobal_Dispose();
  Kivo_DNSClient_Dispose();
  TLSClient_FreeSharedCAChains();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  KivoCore_Dispose();
  Args_Dispose();
  Log_Flush();
  exit(0);
}

int ReadMac(uint8_t mac[6]) {
  const char* only = Args_Get("interface");
  if (only && *only) {
    if (get_mac_address(only, mac) == 0) return 0;
    wrintf("Failed to get MAC address of interface '%s'.\r\n", only);
    return -1;
  }
  if (get_mac_address("eth0", mac) == 0 || get_mac_address("enp3s0", mac) == 0) return 0;
  wrintf(
      "Failed to get MAC address. Ensure you are running this on a Linux system with a network interface named "
      "'eth0' or 'enp3s0'.\r\n");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KIVO_RUNNING_VERSION
  // Test builds stand for another release of the program.
  g_KivoController_RunningVersion = KIVO_RUNNING_VERSION;
#endif
  // "help" alone only prints: no identity, no folders, nothing written.
  if (argc == 2 && argv[1] && strcmp(argv[1], "help") == 0) {
    KivoSettings_Print(stdout);
    return 0;
  }

  // Lines reach a log file or pipe as they are written, not when a buffer fills, and a
  // killed worker loses nothing it has printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  LinkedList_Initialize(&g_Args);
  Args_Add("app_path", argc > 0 && argv[0] ? argv[0] : "./KivoController");
  for (int i = 0; i < argc; ++i) Args_AddWord(argv[i]);

  uint8_t mac[6] = {};
  if (ReadMac(mac) != 0) {
    Log_Flush();
    exit(1);
  }

  KivoCore_Init(mac);

  if (Args_GetBool("stats", 0)) {
    g_StateMachineWorker.m_StatsEnabled = 1;
    g_StateMachineWorker.m_StatsShown = 1;
  }

  if (Daemon_IsExecutedWorker()) Daemon_RunWorker(KivoController_Init, KivoController_Dispose);
  if (Args_Has("daemon")) {
    Daemon_SetProgram(Args_GetString("filename", "./KivoController"), argv);
    Daemon_Init(KivoController_Init, KivoController_Dispose);
  }

  KivoController_Init();
  InteractiveLoop();
  Shutdown();
}
