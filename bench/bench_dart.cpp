// Upload through the file-transfer client over loopback HTTPS: MB/s and processor time per
// MB of the controller's side (the client's request and upload on the real scheduler),
// next to `curl -T` of the same file to the same server (tests/update/upload_server.py
// with the tests' CA). The server is the same for both, so its own speed bounds both
// figures alike; the processor time is the uploader's own (this process, or curl).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/net_servers.hpp"
#include "update/dart.hpp"
#include "foundation/log_quiet.hpp"

namespace {

// The same sixteen bytes as kKey, written as hex text. The server's command line and curl's query
// take this form, while the file-transfer client gets the raw bytes, so the two constants must
// change together.
constexpr const char kKeyHex[] = "0123456789abcdeffedcba9876543210";
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// User plus system time in seconds for `who`. RUSAGE_SELF covers this process with its threads,
// RUSAGE_CHILDREN the children that have ended and been waited for. Both totals grow for the life
// of the process, so callers take the difference of two readings.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A temporary directory with certificates, the file to send and the server's store, plus the
// server process itself. A set-up step that fails leaves m_Ready false, so users check it before
// they ask for a Url.
struct Server {
  std::string m_Dir;
  uint16_t m_Port = 0;
  net_test::ServerProcess m_Process;
  bool m_Ready = false;
  size_t m_Bytes;

  explicit Server(size_t bytes) : m_Bytes(bytes) {
    char tmpl[] = "/tmp/bench_dart.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    const std::string src = KIVO_SOURCE_DIR;
    if (net_test::Run("sh '" + src + "/tests/update/make_certs.sh' '" + m_Dir + "' && mkdir -p '" + m_Dir + "/store'") != 0)
      return;
    std::ofstream out(m_Dir + "/file.bin", std::ios::binary);
    std::string chunk(1 << 16, 'k');
    // Written in 64 KiB pieces, the last one cut to what remains: 10 MiB takes 160 full pieces,
    // the smoke size exactly one.
    for (size_t done = 0; done < bytes; done += chunk.size()) out.write(chunk.data(), std::min(chunk.size(), bytes - done));
    out.close();
    m_Port = net_test::FreePort(1);
    m_Ready = m_Process.Start({"/usr/bin/python3", src + "/tests/update/upload_server.py", "--root", m_Dir + "/store",
                               "--port", std::to_string(m_Port), "--key", kKeyHex, "--cert", m_Dir + "/server.crt",
                               "--keyfile", m_Dir + "/server.key"},
                              m_Dir + "/server.log") &&
              net_test::WaitTcpPort(m_Port, 5000);
  }
  ~Server() {
    // The process stops before its store and log are deleted. m_Dir is empty if the directory was
    // never made, and then there is nothing to remove.
    m_Process.Stop();
    if (!m_Dir.empty()) net_test::Run("rm -rf '" + m_Dir + "'");
  }
  std::string Url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(m_Port) + "/ok/" + name;
  }
};

// The variable's presence decides, whatever its value: 65,536 bytes for a smoke run, otherwise
// 10,485,760.
size_t Bytes() { return std::getenv("KIVO_BENCH_SMOKE") ? (64u << 10) : (10u << 20); }

void Report(benchmark::State& state, double seconds, double cpu, uint64_t bytes) {
  // MB here means 1,000,000 bytes, so three uploads of 10 MiB count as about 31.46 MB. The zero
  // checks below keep a run without a finished upload from dividing by zero.
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["MB_per_s"] = seconds > 0 ? mb / seconds : 0;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1000 / mb : 0;
}

void BM_DartUpload(benchmark::State& state) {
  Server server(Bytes());
  if (!server.m_Ready) {
    state.SkipWithError("no upload server");
    return;
  }
  Args_Add("ca_bundle", (server.m_Dir + "/ca.crt").c_str());
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    LogQuiet q;
    StateMachineWorker_Reset();
    dartClientFile* f = nullptr;
    if (dartClient_OpenFile((server.m_Dir + "/file.bin").c_str(), &f) != 0) break;
    Buffer body{};
    Buffer_Initialize(&body, -1);
    // The request body is thrown away again; the call is made for what it leaves in `f`.
    dartClientFile_WriteRequest(f, &body);  // announces size and MD5, as the request does
    Buffer_Dispose(&body);
    // URL, key and state are filled in by hand in place of a server's answer to the request, and
    // the scheduler then carries on from the accepted state.
    wString_Set(&f->m_Url, server.Url("file.bin").c_str());
    std::memcpy(f->m_WriteKey, kKey, 16);
    f->m_State = dartClientFile_State_SendAccepted;
    // Both clocks start here, so opening the file and preparing the request stay out of the two
    // counters, though they are within the iteration time that the benchmark reports.
    const uint64_t start = SystemMonotonicMS(nullptr);
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    // Done, Restart or 60 seconds ends the loop, and the check after it accepts Done alone.
    // Processor time spent polling for progress counts towards the upload.
    while (f->m_State != dartClientFile_State_Done && f->m_State != dartClientFile_State_Restart &&
           SystemMonotonicMS(nullptr) - start < 60000) {
      StateMachineWorker_Pass(SystemMonotonicMS(nullptr), SystemTimeMS(nullptr));
    }
    cpu += CpuSeconds(RUSAGE_SELF) - cpu0;
    seconds += static_cast<double>(SystemMonotonicMS(nullptr) - start) / 1000.0;
    if (f->m_State != dartClientFile_State_Done) {
      state.SkipWithError("the upload did not finish");
      break;
    }
    bytes += server.m_Bytes;
    dartClientFile_Release(&f);
    dartClient_DisposeGlobal();
  }
  dartClient_DisposeGlobal();
  Args_Dispose();
  Report(state, seconds, cpu, bytes);
}
BENCHMARK(BM_DartUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUpload(benchmark::State& state) {
  Server server(Bytes());
  if (!server.m_Ready || !net_test::Have("curl")) {
    state.SkipWithError("no upload server or no curl");
    return;
  }
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  const std::string command = "curl -sf --cacert '" + server.m_Dir + "/ca.crt' -T '" + server.m_Dir +
                              "/file.bin' '" + server.Url("curl.bin") + "?key=" + kKeyHex + "' -o /dev/null";
  for (auto _ : state) {
    // The certificate script has already added to the children's total, hence the difference. The
    // server is still running at this point and has not been waited for, so its time is not in it.
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const uint64_t start = SystemMonotonicMS(nullptr);
    // With -f curl returns an error code when the server answers with an HTTP error, so a refused
    // upload ends the run instead of being counted as a fast one.
    if (net_test::Run(command) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    seconds += static_cast<double>(SystemMonotonicMS(nullptr) - start) / 1000.0;
    cpu += CpuSeconds(RUSAGE_CHILDREN) - cpu0;  // curl and the shell that starts it
    bytes += server.m_Bytes;
  }
  Report(state, seconds, cpu, bytes);
}
BENCHMARK(BM_CurlUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
