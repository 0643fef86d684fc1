// Cost of running logic applications: ns per block per pass for 100 / 1,000 / 5,000
// blocks of the ordinary block types, heap allocations per pass in steady state, and
// load + connect time and resident memory for an application of about 1 MB, and connect
// alone at 2,500 and 10,000 blocks (with its goal line). Every block builds and every input
// connects, or the run fails.
// `bench_logic_engine --write-document N FILE` writes the document of N blocks instead, for
// `kivo-logic check FILE`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bench_goal.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "foundation/log_quiet.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through a macro of its own. The two
// tests are nested because a compiler without __has_feature could not parse the inner one.
#define KIVO_BENCH_NO_MALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_BENCH_NO_MALLOC_COUNT 1
#endif

// Heap calls are counted by wrapping the C allocator of this program (not with a
// sanitizer, which brings its own).
static unsigned long g_Allocs = 0;
#ifndef KIVO_BENCH_NO_MALLOC_COUNT
// glibc's own entry points. The wrappers below need them because calling malloc from inside malloc
// would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Replaces malloc for the whole program, so library calls are counted too. Only requests count,
// not frees, and a realloc adds one whether or not the block moves.
extern "C" void* malloc(size_t n) {
  ++g_Allocs;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ++g_Allocs;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  ++g_Allocs;
  return __libc_realloc(p, n);
}
#endif

namespace {

// Zero-padded to the usual 36 characters, so 7 ends in 000000000007. An unsigned has at most ten
// digits, so the result always fits the buffer.
std::string Uuid(unsigned n) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012u", n);
  return b;
}

// One connection into a block: kind, the input's name, the source block and its output.
std::string Input(const char* kind, const char* name, unsigned block, const char* output) {
  return std::string("{\"type\":\"") + kind + "\",\"name\":\"" + name + "\",\"block\":" + std::to_string(block) +
         ",\"output\":\"" + output + "\"}";
}

// A mix of ordinary blocks in groups of five (Min, Average, If, AND, Math), each reading
// blocks before it; all nine connections of a group are of a kind and name the blocks
// have, so connecting and running do real work. Where no earlier block of the type exists
// (the first group) the input reads a later one, so values also circulate from pass to
// pass. Needs n >= 10.
std::string Blocks(unsigned n) {
  auto back = [](unsigned i, unsigned k) { return i > k ? i - k : i - k + 5; };
  std::string s = "[";
  for (unsigned i = 1; i <= n; ++i) {
    std::string b = "{\"id\":" + std::to_string(i) + ",\"uuid\":\"" + Uuid(i) + "\",";
    switch (i % 5) {
      case 0:  // Math, Add: an Average's output plus 1
        b += "\"type\":701,\"constant\":{\"Type\":0,\"Input2\":1},\"input\":[" +
             Input("DEC", "Input1", back(i, 3), "Output") + "]";
        break;
      case 1:  // Min of a Math and an Average
        b += "\"type\":704,\"constant\":{\"Input2\":1000},\"input\":[" + Input("DEC", "Input1", back(i, 1), "Output") +
             "," + Input("DEC", "Input2", back(i, 4), "Output") + "]";
        break;
      case 2:  // Average of a Min and a Math
        b += "\"type\":711,\"constant\":{\"Input2\":3,\"Percent\":25},\"input\":[" +
             Input("DEC", "Input1", back(i, 1), "Output") + "," + Input("DEC", "Input2", back(i, 2), "Output") + "]";
        break;
      case 3:  // If, greater: an Average against a Min
        b += "\"type\":702,\"constant\":{\"Type\":1,\"Input2\":10},\"input\":[" +
             Input("DEC", "Input1", back(i, 1), "Output") + "," + Input("DEC", "Input2", back(i, 2), "Output") + "]";
        break;
      default:  // AND of an If and a Min's "Selected"
        b += "\"type\":201,\"input\":[" + Input("BOOL", "Input1", back(i, 1), "Output") + "," +
             Input("BOOL", "Input2", back(i, 3), "Selected") + "]";
    }
    s += b + "}";
    if (i < n) s += ",";
  }
  return s + "]";
}

std::string Document(unsigned n) {
  // Block uuids run from 1 to n, so 999999 stays distinct at the sizes used here. BM_Load1MB names
  // its file with the same uuid.
  return "{\"version\":4,\"hash\":{},\"file\":{\"uuid\":\"" + Uuid(999999) +
         "\",\"name\":\"bench\",\"description\":\"\",\"block\":" + Blocks(n) + "}}";
}


// Owns a temporary directory and the service working in it. The service goes first on destruction,
// then its files. Applications built on it must be disposed before it leaves scope.
struct Folder {
  std::string m_Dir;
  Logics* m_Logics;
  Folder() {
    char tmpl[] = "/tmp/bench_logic.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    m_Dir = tmpl;
    std::filesystem::create_directories(m_Dir + "/Logics/apps");
    std::filesystem::create_directories(m_Dir + "/Logics/storage");
    m_Logics = Logics_Create((m_Dir + "/Logics").c_str());
  }
  ~Folder() {
    Logics_Dispose(m_Logics);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
};

LogicsApp* Build(Folder& f, unsigned n, const std::string& path = "") {
  LogicsApp* app = nullptr;
  LogQuiet q;
  if (path.empty()) {
    json_t* doc = json_loads(Document(n).c_str(), 0, nullptr);
    LogicsApp_Initialize(f.m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &app);
    json_decref(doc);
  } else {
    LogicsApp_Initialize(f.m_Logics, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
  }
  return app;
}

// A figure measured on a document where some blocks are missing or some inputs stay
// unconnected measures less than it claims; such a run fails (the exit status too, which
// SkipWithError alone does not change).
bool g_Failed = false;

bool Complete(benchmark::State& state, LogicsApp* app, unsigned n) {
  std::string why;
  if (!app) {
    why = "the application did not load";
  } else if (app->m_Blocks.m_Count != static_cast<int32_t>(n)) {
    why = std::to_string(app->m_Blocks.m_Count) + " of " + std::to_string(n) + " blocks built";
  } else {
    LogQuiet q;
    int unconnected = LogicsApp_ConnectBlocks(app);
    if (unconnected != 0) why = std::to_string(unconnected) + " inputs did not connect";
  }
  if (why.empty()) return true;
  g_Failed = true;
  state.SkipWithError(why.c_str());
  return false;
}

long ResidentKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  // The second field of statm counts resident pages: with 4096-byte pages, 2500 pages give 10000
  // KiB. An unreadable file gives 0.
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Pass(benchmark::State& state) {
  LogicsBlocks_Register();
  Folder f;
  unsigned n = static_cast<unsigned>(state.range(0));
  LogicsApp* app = Build(f, n);
  if (!Complete(state, app, n)) {
    LogQuiet q;
    LogicsApp_Dispose(app);
    return;
  }
  double now = 0;
  for (int i = 0; i < 100; ++i) LogicsApp_Work(app, -1, now += 0.01);  // warm up
  unsigned long allocs0 = g_Allocs;
  uint64_t passes = 0;
  for (auto _ : state) {
    LogicsApp_Work(app, -1, now += 0.01);
    ++passes;
  }
  unsigned long allocs = g_Allocs - allocs0;
  state.SetItemsProcessed(static_cast<int64_t>(passes) * n);
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(passes) * n,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
#ifndef KIVO_BENCH_NO_MALLOC_COUNT
  state.counters["allocs_per_pass"] = passes ? static_cast<double>(allocs) / static_cast<double>(passes) : 0;
#else
  (void)allocs;
#endif
  LogQuiet q;
  LogicsApp_Dispose(app);
}
BENCHMARK(BM_Pass)->Arg(100)->Arg(1000)->Arg(5000);

// Load + connect of about 1 MB of document, from its file.
void BM_Load1MB(benchmark::State& state) {
  LogicsBlocks_Register();
  Folder f;
  unsigned n = 100;
  while (Document(n).size() < 1000000) n += n / 10;
  std::string path = f.m_Dir + "/Logics/apps/" + Uuid(999999) + ".wlogic";
  std::string doc = Document(n);
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(doc.data(), 1, doc.size(), out);
  fclose(out);
  double ms = 0, kib = 0, loadAllocs = 0;
  for (auto _ : state) {
    long before = ResidentKiB();
    unsigned long a0 = g_Allocs;
    auto t0 = std::chrono::steady_clock::now();
    LogicsApp* app = Build(f, n, path);
    auto t1 = std::chrono::steady_clock::now();
    // Freed memory stays with the process, so the first load shows the growth.
    loadAllocs = static_cast<double>(g_Allocs - a0);
    kib = std::max(kib, static_cast<double>(ResidentKiB() - before));
    ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.PauseTiming();
    bool complete = Complete(state, app, n);
    {
      LogQuiet q;
      LogicsApp_Dispose(app);
    }
    if (!complete) return;  // no resuming after an error: the run ends here
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["blocks"] = n;
  state.counters["load_connect_ms"] = ms;
  state.counters["rss_growth_KiB"] = kib;
#ifndef KIVO_BENCH_NO_MALLOC_COUNT
  // Shows the allocation counter is live (the per-pass figure above is 0 by design).
  state.counters["allocs_per_load"] = loadAllocs;
#else
  (void)loadAllocs;
#endif
}
BENCHMARK(BM_Load1MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Connecting alone, at N and 4N blocks: a linear connect takes about 4 times as long. The
// input entries are indexed when the blocks are read (inside BM_Load1MB's figure); this is
// what every connect costs, at load and whenever an inline page builds or drops its child.
// ns per block by block count, for the goal line printed after the run.
std::map<unsigned, double> g_ConnectNsPerBlock;

void BM_Connect(benchmark::State& state) {
  LogicsBlocks_Register();
  Folder f;
  unsigned n = static_cast<unsigned>(state.range(0));
  LogicsApp* app = Build(f, n);
  if (!Complete(state, app, n)) {
    LogQuiet q;
    LogicsApp_Dispose(app);
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    LogQuiet q;
    benchmark::DoNotOptimize(LogicsApp_ConnectBlocks(app));
  }
  auto t1 = std::chrono::steady_clock::now();
  double blocks = static_cast<double>(state.iterations()) * n;
  g_ConnectNsPerBlock[n] = std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks;
  state.counters["ns_per_block"] =
      benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  LogQuiet q;
  LogicsApp_Dispose(app);
}
BENCHMARK(BM_Connect)->Arg(2500)->Arg(10000);

void ConnectGoal() {
  auto small = g_ConnectNsPerBlock.find(2500), large = g_ConnectNsPerBlock.find(10000);
  if (small == g_ConnectNsPerBlock.end() || large == g_ConnectNsPerBlock.end()) return;
  char detail[160];
  std::snprintf(detail, sizeof detail, "%.0f ns/block at 2,500 blocks, %.2fx that at 10,000 (1.8 inputs per block)",
                small->second, large->second / small->second);
  Bench_Goal("logic connect at 10,000 blocks", large->second, 0, " ns/block", Bench_GoalIs::AtMost, 200, detail);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write-document") == 0) {
    unsigned n = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    std::string doc = Document(n < 10 ? 10 : n);
    FILE* out = std::fopen(argv[3], "wb");
    bool ok = out && std::fwrite(doc.data(), 1, doc.size(), out) == doc.size();
    if (out && std::fclose(out) != 0) ok = false;
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ConnectGoal();
  return g_Failed ? 1 : 0;
}
