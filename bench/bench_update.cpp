// The self-updater's own work for a 5 MB program over loopback HTTPS
// (tests/update/update_server.py): version list, download, hash check and install, each
// step taken as soon as the previous request has ended. Reported per run: seconds from
// the version list seen to the program installed, the download's seconds and MB/s, and
// the controller's CPU seconds during the download (getrusage, this process only: the
// server is another process). In the controller the steps follow the updater task's
// 1 s cadence, then the process ends 5 s after the install and the supervisor starts the
// new program at its next heartbeat deadline; tests/system/update_daemon.sh prints that
// whole figure. KIVO_BENCH_SMOKE=1: 256 KB.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/md5.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "update/updater.hpp"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double MonoSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t Size() { return getenv("KIVO_BENCH_SMOKE") ? (size_t{256} << 10) : size_t{5} << 20; }

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

struct Rig {
  std::string m_Dir;
  pid_t m_Pid = -1;
  int m_Port = 0;
  bool m_Ok = false;

  Rig() {
    char tmpl[] = "/tmp/kivo-bench-update-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    const std::string src = std::filesystem::path(__FILE__).parent_path().parent_path().string();
    if (system(("sh '" + src + "/tests/update/make_certs.sh' '" + m_Dir + "'").c_str()) != 0) return;
    const std::string channel = m_Dir + "/www/devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable";
    std::filesystem::create_directories(channel);
    std::string program(Size(), '\0');
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 3);
    WriteFile(channel + "/132396.bin", program);
    uint8_t d[16];
    char hex[33];
    MD5_Hash(program.data(), program.size(), d);
    MD5_DigestToHex(d, hex);
    WriteFile(channel + "/132396.bin.hash", hex);
    const std::string portFile = m_Dir + "/port";
    m_Pid = fork();
    if (m_Pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string script = src + "/tests/update/update_server.py", root = m_Dir + "/www",
                        cert = m_Dir + "/server.crt", key = m_Dir + "/server.key";
      execl("/usr/bin/python3", "python3", script.c_str(), "--root", root.c_str(), "--port-file", portFile.c_str(),
            "--cert", cert.c_str(), "--key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && m_Port == 0; ++i) {
      std::ifstream in(portFile);
      in >> m_Port;
      if (m_Port == 0) usleep(10000);
    }
    if (m_Port == 0) return;
    Args_Add("ca_bundle", (m_Dir + "/ca.crt").c_str());
    Args_Add("download_url", ("https://127.0.0.1:" + std::to_string(m_Port)).c_str());
    Args_Add("filename", (m_Dir + "/KivoController").c_str());
    m_Ok = true;
  }
  ~Rig() {
    if (m_Pid > 0) {
      kill(m_Pid, SIGTERM);
      waitpid(m_Pid, nullptr, 0);
    }
    if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
    Args_Dispose();
  }
};

int NoPause(pollfd*, int, uint64_t) { return 0; }

// Runs the scheduler (without its pause) until the updater has no request in flight.
bool Settle(Updater* u) {
  const double end = MonoSeconds() + 60;
  while (u->m_Request) {
    if (MonoSeconds() > end) return false;
    StateMachineWorker_Pass(SystemMonotonicMS(nullptr), SystemTimeMS(nullptr));
  }
  return true;
}

void BM_UpdateListToInstalled(benchmark::State& state) {
  static Rig rig;
  if (!rig.m_Ok) {
    state.SkipWithError("download server did not start");
    return;
  }
  const std::string download = rig.m_Dir + "/update.bin";
  g_UpdaterHost = {132252, nullptr, nullptr, download.c_str(), 0};
  StateMachineWorker_Reset();
  g_StateMachineWorker.m_Hooks.m_Wait = NoPause;
  double listToInstalled = 0, downloadSeconds = 0, downloadCpu = 0;
  int runs = 0;
  for (auto _ : state) {
    auto* u = static_cast<Updater*>(calloc(1, sizeof(Updater)));
    u->m_Config = Updater_Normalize(nullptr);
    uint64_t now = 1000000;
    Updater_Work(u, now);  // the version list
    bool ok = Settle(u) && u->m_State == Updater_State_ListReceived;
    const double t0 = MonoSeconds();
    double d0 = 0, c0 = 0, d1 = 0, c1 = 0;
    if (ok) {
      d0 = MonoSeconds();
      c0 = CpuSeconds();
      Updater_Work(u, now += 1000);  // the download
      ok = Settle(u) && u->m_State == Updater_State_Downloaded;
      d1 = MonoSeconds();
      c1 = CpuSeconds();
    }
    for (int i = 0; ok && i < 3 && u->m_State != Updater_State_Replaced; ++i) {
      Updater_Work(u, now += 1000);  // hash, check, install
      ok = Settle(u);
    }
    ok = ok && u->m_State == Updater_State_Replaced;
    const double t1 = MonoSeconds();
    json_decref(u->m_Config);
    free(u);
    if (!ok) {
      state.SkipWithError("the update did not complete");
      break;
    }
    listToInstalled += t1 - t0;
    downloadSeconds += d1 - d0;
    downloadCpu += c1 - c0;
    ++runs;
  }
  if (runs == 0) return;
  const double mb = static_cast<double>(Size()) / 1e6;
  state.counters["list_to_installed_s"] = listToInstalled / runs;
  state.counters["download_s"] = downloadSeconds / runs;
  state.counters["download_MBps"] = mb * runs / downloadSeconds;
  state.counters["download_cpu_s"] = downloadCpu / runs;
  state.counters["download_cpu_pct"] = 100.0 * downloadCpu / downloadSeconds;
  g_UpdaterHost = {0, nullptr, nullptr, nullptr, 0};
  StateMachineWorker_Reset();
}

BENCHMARK(BM_UpdateListToInstalled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
