// Cost of the light, dimmer and window blocks: ns per block per pass for applications of
// 1,000 blocks of each type. The dimmer is held dimming (its costliest path), the RGB blocks
// rebuild their 16-byte value every pass against a stand-in for the module's lights, and
// the windows sit between intervals after their first sends were confirmed by a second
// dIde stack (the usual state: each pass compares the settings with the confirmed ones).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logic/blocks/library.hpp"
#include "logic/blocks/rgb.hpp"
#include "logic/blocks/window.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "tests/support/dide_transport_pair.hpp"
#include "foundation/log_quiet.hpp"

namespace {

std::string Uuid(unsigned n) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012u", n);
  return b;
}

// n blocks of `type` with `constants`; every input named in `bools` is fed true (block 0),
// every one in `decs` 42.5 (block 1).
std::string Document(unsigned type, unsigned n, const std::string& constants, std::initializer_list<const char*> bools,
                     std::initializer_list<const char*> decs) {
  std::string b = "[{\"id\":1,\"type\":708,\"uuid\":\"" + Uuid(1) + "\",\"constant\":{\"Value\":\"42.5\"}}";
  b += ",{\"id\":0,\"type\":708,\"uuid\":\"" + Uuid(0) + "\",\"constant\":{\"Value\":\"true\"}}";
  for (unsigned i = 2; i <= n + 1; ++i) {
    b += ",{\"id\":" + std::to_string(i) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + Uuid(i) +
         "\",\"constant\":" + constants + ",\"input\":[";
    bool first = true;
    for (const char* in : bools) {
      b += std::string(first ? "" : ",") + "{\"type\":\"BOOL\",\"name\":\"" + in + "\",\"block\":0,\"output\":\"Boolean\"}";
      first = false;
    }
    for (const char* in : decs) {
      b += std::string(first ? "" : ",") + "{\"type\":\"DEC\",\"name\":\"" + in + "\",\"block\":1,\"output\":\"Decimal\"}";
      first = false;
    }
    b += "]}";
  }
  b += "]";
  return "{\"version\":4,\"file\":{\"uuid\":\"" + Uuid(999999) + "\",\"name\":\"bench\",\"block\":" + b + "}}";
}

struct Folder {
  std::string m_Dir;
  Logics* m_Logics;
  Folder() {
    char tmpl[] = "/tmp/bench_lights.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    m_Dir = tmpl;
    std::filesystem::create_directories(m_Dir + "/storage");
    m_Logics = Logics_Create(m_Dir.c_str());
  }
  ~Folder() {
    Logics_Dispose(m_Logics);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
};

LogicsApp* Build(benchmark::State& state, Folder& f, const std::string& text, unsigned n) {
  LogicsApp* app = nullptr;
  LogQuiet q;
  json_t* doc = json_loads(text.c_str(), 0, nullptr);
  LogicsApp_Initialize(f.m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &app);
  json_decref(doc);
  if (app && app->m_Blocks.m_Count == static_cast<int32_t>(n + 2)) return app;
  state.SkipWithError("the application did not build completely");
  if (app) LogicsApp_Dispose(app);
  return nullptr;
}

void Measure(benchmark::State& state, LogicsApp* app, unsigned n, double* now) {
  uint64_t passes = 0;
  for (auto _ : state) {
    LogicsApp_Work(app, -1, *now += 0.01);
    ++passes;
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(passes) * n,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
}

constexpr unsigned kBlocks = 1000;

void BM_Dimmer(benchmark::State& state) {
  LogicsBlocks_Register();
  Folder f;
  LogicsApp* app = Build(state, f, Document(307, kBlocks, R"({"Speed":3600})", {"Push"}, {"Input"}), kBlocks);
  if (!app) return;
  double now = 1;
  Measure(state, app, kBlocks, &now);
  LogQuiet q;
  LogicsApp_Dispose(app);
}
BENCHMARK(BM_Dimmer);

int LightPresent() { return 1; }
int LightClaim(const char*, const void*) { return 0; }
int LightSet(const char*, const void*, const uint8_t*, uint32_t) { return 0; }
void LightRelease(const char*, const void*) {}

void BM_RGB(benchmark::State& state) {
  LogicsBlocks_Register();
  g_LogicsRGBBinding = {LightPresent, LightClaim, LightSet, LightRelease};
  Folder f;
  LogicsApp* app = Build(state, f,
                         Document(105, kBlocks, R"({"Color_LED1":"#FF8000","Color_LED3":"#10:20:30"})", {"Activate"},
                                  {"Brightness", "Speed"}),
                         kBlocks);
  if (app) {
    double now = 1;
    Measure(state, app, kBlocks, &now);
    LogQuiet q;
    LogicsApp_Dispose(app);
  }
  g_LogicsRGBBinding = {};
}
BENCHMARK(BM_RGB);

dIdeDevice* g_BenchDevice = nullptr;
dIdeDevice* BenchDevice() { return g_BenchDevice; }
int Confirm(void*, ComMessage*, uint64_t) { return 1; }

void BM_Window(benchmark::State& state) {
  LogicsBlocks_Register();
  LogQuiet q;
  dide_test::Pair pair;
  pair.b.m_Device->m_FuncOut.received = Confirm;
  g_BenchDevice = pair.a.m_Device;
  g_LogicsWindowBinding.m_CloudDevice = BenchDevice;
  Folder f;
  LogicsApp* app = Build(state, f,
                         Document(1201, kBlocks, R"J({"NetworkID":"*","FunctionID":"STRING(WIN)","ChannelID":"STRING(LVL)","Interval":3600})J",
                                  {"Activate"}, {"Red", "Brightness"}),
                         kBlocks);
  if (app) {
    // Until every window's first message was sent and confirmed (the queue holds 256 at a time).
    double now = 1;
    for (int i = 0; i < 2000; ++i) {
      LogicsApp_Work(app, -1, now);
      pair.Step(10);
      now = static_cast<double>(pair.now) / 1000.0;
    }
    Measure(state, app, kBlocks, &now);
    LogicsApp_Dispose(app);
  }
  g_LogicsWindowBinding.m_CloudDevice = nullptr;
}
BENCHMARK(BM_Window);

}  // namespace

BENCHMARK_MAIN();
