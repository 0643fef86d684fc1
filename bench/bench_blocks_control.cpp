// Cost of the regulators, timers, pulses and counters: ns per block per pass for an
// application of 1,000 of these blocks (a mix of all 21 types, fed by sine waves and pulse
// trains), and the same figure for 1,000 blocks of each type alone. Passes are 10 ms apart
// with a pulse every 100th pass, as with a pulse interval of 1 s; the pulse-bound text
// blocks therefore cost their share of one pass in a hundred. Storage writes (the first
// pulse's, a MinOnMinOff hold's) happen during the warm-up, outside the measurement.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "foundation/log_quiet.hpp"

namespace {

std::string Uuid(unsigned n) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012u", n);
  return b;
}

std::string In(const char* kind, const char* name, unsigned block, const char* output) {
  return std::string("{\"type\":\"") + kind + "\",\"name\":\"" + name + "\",\"block\":" + std::to_string(block) +
         ",\"output\":\"" + output + "\"}";
}

// One block of `type` whose inputs read the sine wave `sine` and the pulse train `pulser`.
std::string Block(unsigned id, uint32_t type, unsigned sine, unsigned pulser) {
  std::string c = "{}", in;
  auto dec = [&](const char* name) { return In("DEC", name, sine, "Output"); };
  auto bl = [&](const char* name) { return In("BOOL", name, pulser, "State"); };
  switch (type) {
    case 310: c = R"({"Stage1_ON":10,"Stage1_OFF":5,"Stage2_ON":30,"Stage2_OFF":20})"; in = dec("Input"); break;
    case 501: in = dec("Input"); break;
    case 504: c = R"({"Format":"%H:%M:%S","UTC":true})"; in = dec("Time"); break;
    case 601: c = R"({"Type":2,"Time":0.5})"; in = bl("Enabled"); break;
    case 602: c = R"({"OnPeriod":0.3,"OffPeriod":0.2})"; break;
    case 606: c = R"({"Interval":2,"MinWidth":0.1})"; in = dec("Duty"); break;
    case 607: c = R"({"Time":1})"; in = dec("Input"); break;
    case 610: c = R"({"Stage1Time":0.4,"Stage2Time":0.3,"Delay":0.1})"; break;
    case 611: in = bl("Active"); break;
    // Every change of a MinOnMinOff is saved at once (a file write with fsync); with hours
    // of hold the figure is its pass cost, not the disk's.
    case 614: c = R"({"MinOn":3600,"MinOff":3600})"; in = bl("Input"); break;
    case 706: in = bl("Input"); break;
    case 709: c = R"({"Span":10,"Time":1})"; in = dec("Input"); break;
    case 712: in = dec("Value"); break;
    case 713: c = R"({"Frequency":0.5,"Amplitude":50,"Offset":50})"; break;
    case 1001: in = dec("Temperature"); break;
    case 1002:
    case 1003: c = R"({"SetPoint":50,"SampleTime":0.1})"; in = dec("Temperature"); break;
    default: break;  // the clock outputs have no inputs
  }
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + Uuid(id) +
         "\",\"constant\":" + c + ",\"input\":[" + in + "]}";
}

const uint32_t kTypes[] = {310, 501, 504, 601, 602, 603, 604, 606, 607, 610, 611,
                           612, 613, 614, 706, 709, 712, 713, 1001, 1002, 1003};

// n blocks: every 50 blocks start with a sine wave and a pulser that the next 48 read.
// `only` = 0: the 21 types in turn; otherwise that type alone.
std::string Document(unsigned n, uint32_t only) {
  std::string s = "[";
  unsigned sine = 1, pulser = 2, k = 0;
  for (unsigned id = 1; id <= n; ++id) {
    uint32_t type;
    if ((id - 1) % 50 == 0) {
      sine = id;
      type = 713;
    } else if ((id - 1) % 50 == 1) {
      pulser = id;
      type = 602;
    } else {
      type = only ? only : kTypes[k++ % std::size(kTypes)];
    }
    if (id > 1) s += ",";
    s += Block(id, type, sine, pulser);
  }
  s += "]";
  return "{\"version\":4,\"file\":{\"uuid\":\"" + Uuid(999999) +
         "\",\"name\":\"bench\",\"pulseInterval\":1,\"storageInterval\":3600,\"block\":" + s + "}}";
}


struct Folder {
  std::string m_Dir;
  Logics* m_Logics;
  Folder() {
    // Storage files on tmpfs when there is one: the warm-up's storage writes (one fsync per
    // counter) would otherwise take longer than the measurement.
    char shm[] = "/dev/shm/bench_control.XXXXXX";
    char tmp[] = "/tmp/bench_control.XXXXXX";
    char* tmpl = mkdtemp(shm);
    if (!tmpl) tmpl = mkdtemp(tmp);
    if (!tmpl) abort();
    m_Dir = tmpl;
    std::filesystem::create_directories(m_Dir + "/Logics/storage");
    m_Logics = Logics_Create((m_Dir + "/Logics").c_str());
  }
  ~Folder() {
    Logics_Dispose(m_Logics);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
};

void RunPasses(benchmark::State& state, uint32_t only) {
  LogicsBlocks_Register();
  Folder f;
  const unsigned n = 1000;
  LogicsApp* app = nullptr;
  {
    LogQuiet q;
    json_t* doc = json_loads(Document(n, only).c_str(), 0, nullptr);
    LogicsApp_Initialize(f.m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &app);
    json_decref(doc);
  }
  if (!app || app->m_Blocks.m_Count != static_cast<int32_t>(n)) {
    state.SkipWithError("the application did not build completely");
    LogQuiet q;
    if (app) LogicsApp_Dispose(app);
    return;
  }
  uint64_t nowMs = 1000000;
  auto step = [&] {
    nowMs += 10;
    LogicsApp_Step(app, nowMs);
  };
  {
    LogQuiet q;  // the first pulse writes the counters' storage once
    for (int i = 0; i < 200; ++i) step();
  }
  uint64_t passes = 0;
  for (auto _ : state) {
    step();
    ++passes;
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(passes) * n,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
  LogQuiet q;
  LogicsApp_Dispose(app);
}

// All 21 types in turn.
void BM_ControlMix1000(benchmark::State& state) { RunPasses(state, 0); }
BENCHMARK(BM_ControlMix1000);

// One type (the argument) in every slot but the two sources per 50 blocks.
void BM_ControlType1000(benchmark::State& state) { RunPasses(state, static_cast<uint32_t>(state.range(0))); }

}  // namespace

int main(int argc, char** argv) {
  // The smoke run (CI) builds a few of the per-type applications only: each one costs a
  // second of set-up under the sanitizers, and they share every line with the mix.
  bool smoke = std::getenv("KIVO_BENCH_SMOKE") != nullptr;
  auto* types = benchmark::RegisterBenchmark("BM_ControlType1000", BM_ControlType1000);
  for (uint32_t t : kTypes)
    if (!smoke || t == 614 || t == 1003 || t == 504) types->Arg(t);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
