// DOWNLOAD of 10 MB from a loopback server (tests/net/http_testserver.py) over HTTP and
// HTTPS, with the own client (SimpleHTTPClient) and the libcurl engine (HTTPClient); and
// a large answer into memory, refused at the caller's limit or kept whole.
// Reported per run: MB/s, the client's CPU seconds (getrusage, this process only: the
// server is another process) and that CPU as a percent of the wall time. The scheduler
// runs without its pause, so the figures are the clients' own cost.
// KIVO_BENCH_SMOKE=1: 1 MB.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/clock.hpp"
#include "net/curlglobal.hpp"
#include "net/httpclient.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

namespace {

// User plus system time. RUSAGE_SELF leaves out child processes, so the servers do not add to it.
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

// The presence of the variable decides, not its value. Both the URL and the checks of the
// downloaded file use this function, so they agree on the size.
size_t Size() { return getenv("KIVO_BENCH_SMOKE") ? (size_t{1} << 20) : 10u * 1000u * 1000u; }

// One server per protocol for the whole program, stopped by pid at exit.
struct Servers {
  std::string m_Dir;
  // Index 0 is the plain server and index 1 the TLS one, in m_Port as well. A pid of -1 means not
  // started, and the destructor skips it.
  pid_t m_Pid[2] = {-1, -1};
  int m_Port[2] = {0, 0};
  bool m_Ok = false;

  // Creates a throwaway CA and a server certificate, then starts both servers. m_Ok becomes true
  // only at the very end, so each early return leaves the benchmarks to skip themselves.
  Servers() {
    char tmpl[] = "/tmp/kivo-bench-http-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    // Two steps up from this source file lead to the root of the source tree. The path is fixed
    // when compiling, so the tree must still be in that place when the benchmark runs.
    const std::string script =
        std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/tests/net/http_testserver.py";
    {
      std::ofstream ext(m_Dir + "/server.ext");
      ext << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd = "cd '" + m_Dir + "' && openssl req -x509" + ec +
                            " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE"
                            " 2>/dev/null >/dev/null && openssl req" + ec +
                            " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null >/dev/null"
                            " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                            " -out server.crt -days 2 -extfile server.ext 2>/dev/null >/dev/null";
    if (system(cmd.c_str()) != 0) return;
    for (int tls = 0; tls < 2; ++tls) {
      const std::string portFile = m_Dir + (tls ? "/port.tls" : "/port.plain");
      pid_t pid = fork();
      if (pid == 0) {
        // The kernel sends SIGTERM to the server when its parent ends. This setting survives
        // execl, so the server also stops if the benchmark is killed and the destructor does not
        // run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string cert = m_Dir + "/server.crt", key = m_Dir + "/server.key";
        if (tls)
          execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", portFile.c_str(), "--record",
                m_Dir.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), static_cast<char*>(nullptr));
        else
          execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", portFile.c_str(), "--record",
                m_Dir.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit avoids running the exit handlers and flushing the
        // output buffers that the child inherited from the benchmark.
        _exit(127);
      }
      m_Pid[tls] = pid;
      // The port stays 0 until the server has written its file, so 0 means not ready. The wait is
      // limited to 500 * 10 ms = 5 s.
      for (int i = 0; i < 500 && m_Port[tls] == 0; ++i) {
        std::ifstream in(portFile);
        in >> m_Port[tls];
        if (m_Port[tls] == 0) usleep(10000);
      }
      if (m_Port[tls] == 0) return;
    }
    Args_Add("ca_bundle", (m_Dir + "/ca.crt").c_str());
    m_Ok = true;
  }
  // Each server is stopped and waited for before the folder is deleted, which also removes the
  // certificates and downloaded files.
  ~Servers() {
    for (pid_t pid : m_Pid)
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
  }
  std::string Url(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_Port[tls]) +
           "/blob?size=" + std::to_string(Size());
  }
};

// The servers start on the first call and are stopped when the program exits. A failed start is
// not retried: later benchmarks get the same object with m_Ok false.
Servers& TheServers() {
  static Servers servers;
  return servers;
}

// Takes the place of the scheduler's wait and returns at once. The passes therefore follow each
// other without sleeping, and the processor time includes passes that found nothing to do.
int NoPause(pollfd*, int, uint64_t) { return 0; }

// Called at the start of each iteration, so every request begins with a reset scheduler. The hook
// is set after the reset so that the reset cannot undo it.
void Prepare() {
  StateMachineWorker_Reset();
  g_StateMachineWorker.m_Hooks.m_Wait = NoPause;
}

// The flag is taken by reference because a callback sets it during a pass; a copy would never
// change. There is no time limit here, so the loop relies on the request reporting its end, be it
// success or failure.
void RunUntil(const bool& done) {
  while (!done) {
    const uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Pass(now, now);
  }
}

void Report(benchmark::State& state, double wall, double cpu, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = wall > 0 ? static_cast<double>(bytes) / 1e6 / wall : 0;
  state.counters["client_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["client_cpu_%"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void BM_SimpleDownload(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.m_Ok) {
    state.SkipWithError("no loopback server");
    return;
  }
  const bool tls = state.range(0) != 0;
  const std::string url = s.Url(tls), target = s.m_Dir + "/download.bin";
  // stdout carries the client's progress lines; the figures go to stderr's report.
  double wall = 0, cpu = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Prepare();
    struct Ctx {
      bool m_Done = false;
      int m_Event = -1;
    } ctx;
    // The request holds pointers to the URL, the context and the target path. All three live until
    // RunUntil has returned, which is after the callback has set m_Done.
    SimpleHTTPClient_Request r{url.c_str(), &ctx,
                               [](void* c, int event, SimpleHTTPClient*) {
                                 static_cast<Ctx*>(c)->m_Done = true;
                                 static_cast<Ctx*>(c)->m_Event = event;
                               },
                               10000, target.c_str(), nullptr, 0, 0};
    const double w0 = MonoSeconds(), c0 = CpuSeconds();
    if (SimpleHTTPClient_DOWNLOAD(&r) != 0) {
      state.SkipWithError("DOWNLOAD did not start");
      return;
    }
    RunUntil(ctx.m_Done);
    wall += MonoSeconds() - w0;
    cpu += CpuSeconds() - c0;
    // Checked after both clocks have been read, so it costs the figures nothing. The size is
    // compared as well as the event, so a short file also counts as a failure.
    if (ctx.m_Event != SimpleHTTPClient_Event_Done || std::filesystem::file_size(target) != Size()) {
      state.SkipWithError("download failed");
      return;
    }
    bytes += Size();
  }
  Report(state, wall, cpu, bytes);
}

void BM_CurlDownload(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.m_Ok) {
    state.SkipWithError("no loopback server");
    return;
  }
  const bool tls = state.range(0) != 0;
  const std::string url = s.Url(tls), target = s.m_Dir + "/curl.bin";
  double wall = 0, cpu = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Prepare();
    // Set up again for each iteration but before the clocks start, so the figures cover the
    // request alone, not the library's start and stop.
    CurlGlobal_Initialize();
    HTTPClient* client = nullptr;
    HTTPClient_Initialize(&client);
    HTTPClient_SetOutputFile(client, target.c_str());
    struct Ctx {
      bool m_Done = false;
      int m_Event = 0;
    } ctx;
    auto cb = [](HTTPClient*, int event, void*, void* c) {
      // Progress events arrive while the transfer is still going on; taking one for the end would
      // stop RunUntil early.
      if (event == HTTPClient_Event_Progress) return;
      static_cast<Ctx*>(c)->m_Done = true;
      static_cast<Ctx*>(c)->m_Event = event;
    };
    const double w0 = MonoSeconds(), c0 = CpuSeconds();
    if (HTTPClient_GET_Internal(client, url.c_str(), &ctx, 10000, cb, SystemMonotonicMS(nullptr)) != 0) {
      state.SkipWithError("GET did not start");
      return;
    }
    RunUntil(ctx.m_Done);
    wall += MonoSeconds() - w0;
    cpu += CpuSeconds() - c0;
    // The client goes before the global curl state. The file size is looked at only after this,
    // once the client has let go of its output file.
    HTTPClient_Dispose(client);
    CurlGlobal_Dispose();
    if (ctx.m_Event != HTTPClient_Event_Done || std::filesystem::file_size(target) != Size()) {
      state.SkipWithError("download failed");
      return;
    }
    bytes += Size();
  }
  Report(state, wall, cpu, bytes);
}

// A GET into memory of a large answer (40 MB announced; 1 MB for the smoke run), as the
// version list of a hostile download server: with the updater's 64 KiB limit the answer
// is refused at its head; with a 64 MiB limit the whole body is kept (growth of the
// response buffer). Reported: scheduler passes per second while the request runs, bytes
// taken into memory, wall time.
void BM_SimpleGetIntoMemory(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.m_Ok) {
    state.SkipWithError("no loopback server");
    return;
  }
  // The argument is in KiB: 64 gives 65,536 bytes and 64 * 1024 gives 67,108,864. A body of
  // 40,000,000 bytes lies between the two, and so does the smoke size of 1,048,576, so both
  // outcomes are exercised in either run.
  const uint64_t limit = static_cast<uint64_t>(state.range(0)) * 1024;
  const size_t size = getenv("KIVO_BENCH_SMOKE") ? (size_t{1} << 20) : 40u * 1000u * 1000u;
  const std::string url = "http://127.0.0.1:" + std::to_string(s.m_Port[0]) + "/flood?size=" + std::to_string(size);
  double wall = 0;
  uint64_t passes = 0, taken = 0;
  for (auto _ : state) {
    Prepare();
    struct Ctx {
      bool m_Done = false;
      int m_Event = -1;
      uint64_t m_Bytes = 0;
    } ctx;
    SimpleHTTPClient_Request r{url.c_str(), &ctx,
                               [](void* c, int event, SimpleHTTPClient* client) {
                                 auto* x = static_cast<Ctx*>(c);
                                 x->m_Done = true;
                                 x->m_Event = event;
                                 // The amount is read inside the callback, where the client is at
                                 // hand; the code after the loop has no pointer to it.
                                 x->m_Bytes = client->m_Response.m_DataSize;
                               },
                               20000, nullptr, nullptr, 0, limit};
    const double w0 = MonoSeconds();
    if (SimpleHTTPClient_GET(&r) != 0) {
      state.SkipWithError("GET did not start");
      return;
    }
    while (!ctx.m_Done) {
      const uint64_t now = SystemMonotonicMS(nullptr);
      StateMachineWorker_Pass(now, now);
      ++passes;
    }
    wall += MonoSeconds() - w0;
    taken += ctx.m_Bytes;
    const bool kept = limit >= size;
    // The request must succeed exactly when the limit covers the size. Success with the small
    // limit is an error just as failure with the large one is.
    if ((ctx.m_Event == SimpleHTTPClient_Event_Done) != kept) {
      state.SkipWithError(kept ? "the body was not taken" : "the body was not refused");
      return;
    }
  }
  state.counters["passes_per_s"] = wall > 0 ? static_cast<double>(passes) / wall : 0;
  state.counters["bytes_taken"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgIterations);
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}

}  // namespace

// A single iteration for each limit, so the large body is fetched once per run.
BENCHMARK(BM_SimpleGetIntoMemory)->ArgName("limit_KiB")->Arg(64)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);
// The argument chooses the protocol, 0 for HTTP and 1 for HTTPS. Real time is used because the
// server's share of the work happens in another process and would be missing from this one's
// processor time.
BENCHMARK(BM_SimpleDownload)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
