// RSA-1024 through LibTomCrypt with each big-number provider (LibTomMath, GMP):
// key generation, signing and verification as the controller does them, next to
// `openssl speed rsa1024` (sign, verify) and timed `openssl genpkey` runs (key
// generation, process start-up subtracted) on the same machine. Printed at the end as
// microseconds per operation and as ratios to OpenSSL (lower is better).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "security/comkey.hpp"

namespace {

// Only the presence of the variable counts, so an empty value or "0" also selects the short run.
// It shortens the openssl comparison below, not the registered benchmarks.
bool Smoke() { return getenv("KIVO_BENCH_SMOKE") != nullptr; }

// The array length fixes the signed size, not the text: the text is a little shorter, and the zero
// bytes that fill it up to 64 are signed and verified too.
const uint8_t kData[64] = "heartbeat body signed by the controller, 64 bytes long........";

// Selects the provider before any key work and leaves it selected, so the caller's later
// operations run on it as well. The caller owns the key. After a failure the callers' null test
// relies on ComKey_DisposePtr having cleared k.
ComKey* MakeKey(int provider) {
  LUM_RSA_InitializeLib();
  if (LUM_RSA_SetMathProvider(provider) != 0) return nullptr;
  ComKey* k = nullptr;
  if (ComKey_InitializePtr(&k) != 0 || ComKey_Generate(k, 1024) != 0) ComKey_DisposePtr(&k);
  return k;
}

void BM_KeyGen(benchmark::State& state) {
  ComKey* k = MakeKey(static_cast<int>(state.range(0)));
  if (k == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  // Each iteration generates into the same ComKey; the first key, made by MakeKey, falls outside
  // the timing. The prime search is random, so single iterations differ widely and only the mean
  // is useful.
  for (auto _ : state) {
    if (ComKey_Generate(k, 1024) != 0) state.SkipWithError("generation failed");
  }
  ComKey_DisposePtr(&k);
  state.SetLabel(LUM_RSA_MathProviderName(static_cast<int>(state.range(0))));
}

void BM_Sign(benchmark::State& state) {
  ComKey* k = MakeKey(static_cast<int>(state.range(0)));
  if (k == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  // A 1024-bit RSA signature takes 128 bytes, so this buffer has room to spare.
  uint8_t sig[256];
  for (auto _ : state) {
    // The length goes in as capacity and comes back as the signature's size, so it is set again
    // for every call.
    size_t len = sizeof sig;
    if (ComKey_CreateSignature(k, kData, sizeof kData, sig, &len) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  ComKey_DisposePtr(&k);
  state.SetLabel(LUM_RSA_MathProviderName(static_cast<int>(state.range(0))));
}

void BM_Verify(benchmark::State& state) {
  ComKey* k = MakeKey(static_cast<int>(state.range(0)));
  if (k == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  uint8_t sig[256];
  size_t len = sizeof sig;
  // Signed once ahead of the loop, so that only the verification is timed.
  if (ComKey_CreateSignature(k, kData, sizeof kData, sig, &len) != 0) state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (ComKey_VerifySignature(k, kData, sizeof kData, sig, len) != 0) state.SkipWithError("verify failed");
  }
  ComKey_DisposePtr(&k);
  state.SetLabel(LUM_RSA_MathProviderName(static_cast<int>(state.range(0))));
}

// The argument becomes part of the run's name, as in "BM_Sign/" plus the provider number. main
// looks the results up under exactly that name, so another argument or a name-changing option here
// would make its lookups miss.
BENCHMARK(BM_KeyGen)->Arg(LUM_MATH_LTM)->Arg(LUM_MATH_GMP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign)->Arg(LUM_MATH_LTM)->Arg(LUM_MATH_GMP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->Arg(LUM_MATH_LTM)->Arg(LUM_MATH_GMP)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      // The accumulated time is in seconds over all iterations, whatever unit is displayed: 0.5 s
      // over 2000 iterations gives 250 us.
      double us = r.real_accumulated_time * 1e6 / static_cast<double>(r.iterations);
      m_Micros[r.benchmark_name()] = us;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_Micros;
};

// The exit status is dropped and a failed popen gives an empty string, so the caller has to judge
// success by the text.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Seconds per sign and per verify from "rsa 1024 bits 0.000101s 0.000006s 9946.0 171292.0"
// (the operations per second carry more digits than the rounded times).
bool OpensslSpeed(double* sign, double* verify) {
  std::string out = Capture(std::string("openssl speed -seconds ") + (Smoke() ? "1" : "3") + " rsa1024 2>/dev/null");
  size_t at = out.find("rsa 1024 bits ");
  if (at == std::string::npos) return false;
  double t1 = 0, t2 = 0, signs = 0, verifies = 0;
  // The two times are read only to get past them to the rates. With the line above, 1 / 9946.0
  // gives 100.5 us per signature where the rounded column says 101, and 1 / 171292.0 gives 5.84 us
  // where it says 6.
  if (sscanf(out.c_str() + at, "rsa 1024 bits %lfs %lfs %lf %lf", &t1, &t2, &signs, &verifies) != 4) return false;
  if (signs <= 0 || verifies <= 0) return false;
  *sign = 1.0 / signs;
  *verify = 1.0 / verifies;
  return true;
}

// Mean wall time in seconds per run, including the shell that system starts. One failing run makes
// the whole result -1.
double TimeRuns(const std::string& cmd, int runs) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    if (system(cmd.c_str()) != 0) return -1;
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() / runs;
}

// Key generation in openssl, one process per key, minus a process doing no RSA work.
double OpensslKeyGen() {
  int runs = Smoke() ? 3 : 30;
  double gen = TimeRuns("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out /dev/null 2>/dev/null", runs);
  double idle = TimeRuns("openssl version >/dev/null 2>&1", runs);
  if (gen < 0 || idle < 0) return -1;
  // Both figures contain the same shell and process start, which cancels out: 25 ms against 5 ms
  // leaves 20 ms. Noise can bring the difference to zero or below, so main tests the sign before
  // dividing.
  return gen - idle;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int buildDefault = LUM_RSA_GetMathProvider();  // before the benchmarks switch it
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  double sslSign = 0, sslVerify = 0;
  bool haveSpeed = OpensslSpeed(&sslSign, &sslVerify);
  double sslGen = OpensslKeyGen();
  printf("\nRSA-1024, microseconds per operation (ratio to OpenSSL; target for sign and verify: within 3x)\n");
  printf("%-12s %14s %14s %14s\n", "", "keygen", "sign", "verify");
  if (haveSpeed)
    printf("%-12s %14.1f %14.1f %14.2f\n", "OpenSSL", sslGen * 1e6, sslSign * 1e6, sslVerify * 1e6);
  else
    printf("OpenSSL: `openssl speed rsa1024` gave no figures\n");
  for (int provider : {LUM_MATH_LTM, LUM_MATH_GMP}) {
    std::string suffix = "/" + std::to_string(provider);
    // -1 marks a benchmark without a recorded time. The count test comes first because operator[]
    // would insert a zero for a missing name.
    double gen = collector.m_Micros.count("BM_KeyGen" + suffix) ? collector.m_Micros["BM_KeyGen" + suffix] : -1;
    double sign = collector.m_Micros.count("BM_Sign" + suffix) ? collector.m_Micros["BM_Sign" + suffix] : -1;
    double ver = collector.m_Micros.count("BM_Verify" + suffix) ? collector.m_Micros["BM_Verify" + suffix] : -1;
    if (gen < 0 && sign < 0 && ver < 0) continue;  // filtered out
    printf("%-12s %14.1f %14.1f %14.2f\n", LUM_RSA_MathProviderName(provider), gen, sign, ver);
    if (haveSpeed && sslSign > 0 && sslVerify > 0) {
      // A keygen ratio of 0.00 means that one of the two times was not available.
      printf("%-12s %13.2fx %13.2fx %13.2fx%s\n", "  ratio", sslGen > 0 && gen > 0 ? gen / (sslGen * 1e6) : 0.0,
             sign / (sslSign * 1e6), ver / (sslVerify * 1e6),
             provider == buildDefault ? "   (build default)" : "");
    }
  }
  return 0;
}
