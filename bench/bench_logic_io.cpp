// Cost of the point blocks in a running application:
//  - PointBlocksPass/scope/changing: ns per pass of an application of 1,000 point blocks
//    (500 DecimalInput, 500 DecimalOutput each reading one input's value, or, with
//    "changing", a value the benchmark moves every pass). Scope 0 keeps the values inside
//    the application; scope 4 publishes each as a shared point of the controller's own
//    point service and as a point of the application's virtual device.
// The end-to-end latency (module input -> controller A -> controller B -> module output)
// is measured with the programs by bench/io_loop.sh.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/log_quiet.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/points.hpp"
#include "points/z2ur.hpp"
#include "virtual/virtual.hpp"

namespace {

std::string Uuid(unsigned n) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012u", n);
  return b;
}

std::string Doc(const std::string& blocks) {
  return "{\"version\":4,\"hash\":{},\"file\":{\"uuid\":\"" + Uuid(999999) +
         "\",\"name\":\"bench\",\"description\":\"\",\"block\":[" + blocks + "]}}";
}

// Pairs of blocks: input 2k-1 and output 2k reading its value.
std::string PointBlocks(unsigned pairs, int scope) {
  std::string s;
  for (unsigned k = 1; k <= pairs; ++k) {
    unsigned in = 2 * k - 1, out = 2 * k;
    std::string name = std::to_string(k);
    if (k > 1) s += ",";
    s += "{\"id\":" + std::to_string(in) + ",\"type\":4,\"uuid\":\"" + Uuid(in) + "\",\"constant\":{\"Name\":\"in" +
         name + "\",\"Scope\":" + std::to_string(scope) + ",\"Value\":1}},";
    s += "{\"id\":" + std::to_string(out) + ",\"type\":5,\"uuid\":\"" + Uuid(out) + "\",\"constant\":{\"Name\":\"out" +
         name + "\",\"Scope\":" + std::to_string(scope) +
         "},\"input\":[{\"type\":\"DEC\",\"name\":\"Value\",\"block\":" + std::to_string(in) +
         ",\"output\":\"Value\"}]}";
  }
  return s;
}

// A working folder with the logic service, the point service and the virtual devices.
struct Site {
  std::string m_Dir, m_Old;
  Logics* m_Logics = nullptr;
  Z2URDevice m_Points{};
  VirtualManager m_Virtual{};
  bool m_Ok = false;
  Site() {
    char tmpl[] = "/tmp/bench_logic_io.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    m_Old = std::filesystem::current_path().string();
    std::error_code ec;
    std::filesystem::current_path(m_Dir, ec);
    if (ec) return;
    LogQuiet q;
    LogicsBlocks_Register();
    LogicsIO_Register();
    if (VirtualManager_Open(&m_Virtual, nullptr, nullptr) != 0) return;
    g_VirtualManager = &m_Virtual;
    VirtualManager_BindLogics();
    if (Z2URDevice_Initialize(&m_Points, nullptr, "bench", nullptr, 0) != 0) return;
    Z2URDevice_ProvideApi(&m_Points);
    m_Ok = Logics_InitializeAt("Logics", &m_Logics) == 0;
  }
  ~Site() {
    LogQuiet q;
    if (m_Logics) Logics_Dispose(m_Logics);
    Z2URDevice_Dispose(&m_Points);
    VirtualManager_Dispose(&m_Virtual);
    g_VirtualManager = nullptr;
    std::error_code ec;
    std::filesystem::current_path(m_Old, ec);
    std::filesystem::remove_all(m_Dir, ec);
  }
  LogicsApp* Load(const std::string& blocks) {
    LogQuiet q;
    LogicsApp* app = nullptr;
    json_t* d = json_loads(Doc(blocks).c_str(), 0, nullptr);
    LogicsApp_Initialize(m_Logics, nullptr, d, nullptr, nullptr, nullptr, &app);
    json_decref(d);
    return app;
  }
};

void Report(benchmark::State& state, uint64_t passes) {
  state.counters["ns_per_pass"] = benchmark::Counter(static_cast<double>(passes),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::OneK::kIs1000);
}

void BM_PointBlocksPass(benchmark::State& state) {
  const int scope = static_cast<int>(state.range(0));
  const bool changing = state.range(1) != 0;
  Site site;
  LogicsApp* app = site.m_Ok ? site.Load(PointBlocks(500, scope)) : nullptr;
  if (!app || app->m_Blocks.m_Count != 1000) {
    state.SkipWithError("the application did not build");
    if (app) LogicsApp_Dispose(app);
    return;
  }
  double drive = 0;
  if (changing) {
    for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
      auto* b = static_cast<LogicsBlock*>(n->m_Value);
      const void** slot = nullptr;
      if (b->m_Type == LOGICS_TYPE_DECIMALOUTPUT && b->m_GetInputPtr(b->m_Instance, "DEC", "Value", &slot) == 1)
        *slot = &drive;
    }
  }
  double now = 1;
  uint64_t passes = 0;
  {
    LogQuiet q;
    for (int i = 0; i < 10; ++i) LogicsApp_Work(app, -1, now += 0.01);
    for (auto _ : state) {
      drive += 1;  // every published value moves (well past the point's 0.0001)
      LogicsApp_Work(app, -1, now += 0.01);
      ++passes;
    }
  }
  Report(state, passes);
  state.counters["blocks"] = app->m_Blocks.m_Count;
  LogQuiet q;
  LogicsApp_Dispose(app);
}
BENCHMARK(BM_PointBlocksPass)->Args({0, 0})->Args({4, 0})->Args({4, 1})->ArgNames({"scope", "changing"});

}  // namespace

BENCHMARK_MAIN();
