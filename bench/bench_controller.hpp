#pragma once
// The whole controller in one benchmark process: core initialisation and the controller
// application in a fresh working directory (its start-up log kept out of the table), then
// the main loop with the controller's own tasks. BenchController_Settle brings the pause
// control to its steady state (100 sweeps per second) the quick way and reports how long
// that took, so a figure is taken where a running controller spends its life. Its ports
// are its own (BenchController_OwnPorts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_clocks.hpp"
#include "core/kivocontroller.hpp"
#include "core/kivocore.hpp"
#include "core/work.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

// The controller's log (standard output) goes to "controller.log" in the working directory
// from here until BenchController_LogBack gets what this returned: a controller that logs
// every command to a file, as the installed program does, without the lines in the table.
inline int BenchController_LogToFile() {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0) return -1;
  if (!freopen("controller.log", "a", stdout)) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return -1;
  }
  return saved;
}

inline void BenchController_LogBack(int saved) {
  if (saved < 0) return;
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

// A port number of the kernel's choice on `address`; `keep` leaves the socket bound (and
// not listening, so connections to it are refused) for the life of the process.
inline uint16_t BenchController_FreePort(uint32_t address, bool keep) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (!keep || port == 0) close(fd);
  return port;
}

// The controller's own loopback ports unless the benchmark chose them: a smart-plug
// callback port nobody else holds, and a central service that refuses. Whatever else
// listens on this machine then never shows in a figure.
inline void BenchController_OwnPorts() {
  if (!Args_Has("shelly_port")) {
    const uint16_t port = BenchController_FreePort(INADDR_ANY, false);
    if (port) Args_Add("shelly_port", std::to_string(port).c_str());
  }
  if (!Args_Has("cloud_port")) {
    const uint16_t port = BenchController_FreePort(INADDR_LOOPBACK, true);
    if (port) {
      Args_Add("cloud_host", "127.0.0.1");
      Args_Add("cloud_port", std::to_string(port).c_str());
    }
  }
}

inline bool BenchController_Init() {
  static bool initialized = false;
  static std::string dir;
  if (initialized) return true;
  char tmpl[] = "/tmp/kivo-bench-controller-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
  dir = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  BenchController_OwnPorts();
  const int saved = BenchController_LogToFile();
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  KivoCore_Init(mac);
  KivoController_Init();
  // Let the first sweeps start the applications before anything is measured.
  for (int i = 0; i < 2000; ++i) KivoCore_Work();
  BenchController_LogBack(saved);
  g_KivoCore.m_OtaNoticeShown = 1;  // its one line would land in the table
  initialized = true;
  return true;
}

// Runs the main loop for `seconds`.
inline void BenchController_Run(double seconds) {
  const double t0 = Bench_MonoSeconds();
  while (Bench_MonoSeconds() - t0 < seconds) KivoCore_Work();
}

// Runs the main loop until `done` holds (asked every 20 ms) or `seconds` have passed;
// whether it held.
template <typename Done>
bool BenchController_RunUntil(Done done, double seconds) {
  const double t0 = Bench_MonoSeconds();
  while (!done()) {
    if (Bench_MonoSeconds() - t0 > seconds) return false;
    BenchController_Run(0.02);
  }
  return true;
}

// The pause for 100 sweeps per second from a short measurement of what a pass costs
// besides its pause, then the control's own windows until one leaves the pause where it
// was. Seconds it took (the control alone climbs 10 us a second: a minute and more).
inline double BenchController_Settle(double maxSeconds = 10.0) {
  StateMachineWorker& w = g_StateMachineWorker;
  const double t0 = Bench_MonoSeconds();
  StateMachineWorker_ResetThrottle();
  const uint64_t passes0 = w.m_TotalPasses;
  const double m0 = Bench_MonoSeconds();
  BenchController_Run(0.5);
  const double passUs = (Bench_MonoSeconds() - m0) * 1e6 / static_cast<double>(w.m_TotalPasses - passes0);
  const double tasks = w.m_Tasks.m_Count ? w.m_Tasks.m_Count : 1;
  const double neededUs = 1e6 / (100.0 * tasks) - (passUs - w.m_SleepUs);
  w.m_SleepUs = neededUs > 10 ? static_cast<uint32_t>(neededUs) : 10;
  uint32_t before = 0;
  while (Bench_MonoSeconds() - t0 < maxSeconds && before != w.m_SleepUs) {
    before = w.m_SleepUs;
    BenchController_Run(1.05);  // one window of the control
  }
  return Bench_MonoSeconds() - t0;
}
