// Cost of the comfort, filter, learning, local alarm, sun, spot-price, booking and preheat blocks:
// µs per Solar evaluation, ns per block per pass for applications of 1,000 blocks of each
// other type (pulse-bound types on a pulse every pass), and ns per learning iteration of the
// network (two sizes), reported apart. The spot-price blocks (1401-1403) have no price
// source here: their figures are the cost of the no-source path (outputs as without prices),
// not of a price table being searched.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logic/blocks/library.hpp"
#include "logic/blocks/neuralnetwork.hpp"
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

struct BlockCase {
  unsigned type;
  const char* constants;
  const char* decInputs[10];
  const char* boolInputs[3];
  bool pulses;  // runs on pulses only
};

const BlockCase kCases[] = {
    {305, R"({"LatchTime":60,"LatchCount":3})", {}, {"Input"}, false},
    {609, R"({"Latitude":59.33,"Longitude":18.07})", {}, {}, true},
    {615, "{}", {"IndoorTemp", "Setpoint", "OutdoorTemp"}, {}, true},
    {707, "{}", {"Temperature", "Humidity"}, {}, false},
    {714, R"({"StartupTime":0})", {"Input"}, {}, false},
    {1303, R"({"Reference":20,"DelayTime":10})", {"Input"}, {}, false},
    {1304, "{}", {"Temperature", "Humidity"}, {}, false},
    {1401, "{}", {}, {}, true},
    {1402, "{}", {}, {}, true},
    {1403, "{}", {}, {}, true},
};

// Constant blocks feeding every input of n blocks of the type: 42.5 into the DEC inputs
// (id 1), true into the BOOL inputs (id 0).
std::string Document(const BlockCase& s, unsigned n, const char* constants) {
  std::string b = "[{\"id\":1,\"type\":708,\"uuid\":\"" + Uuid(1) + "\",\"constant\":{\"Value\":\"42.5\"}}";
  b += ",{\"id\":0,\"type\":708,\"uuid\":\"" + Uuid(0) + "\",\"constant\":{\"Value\":\"true\"}}";
  for (unsigned i = 2; i <= n + 1; ++i) {
    b += ",{\"id\":" + std::to_string(i) + ",\"type\":" + std::to_string(s.type) + ",\"uuid\":\"" + Uuid(i) +
         "\",\"constant\":" + constants + ",\"input\":[";
    bool first = true;
    for (const char* in : s.decInputs) {
      if (!in) break;
      b += std::string(first ? "" : ",") + "{\"type\":\"DEC\",\"name\":\"" + in + "\",\"block\":1,\"output\":\"Decimal\"}";
      first = false;
    }
    for (const char* in : s.boolInputs) {
      if (!in) break;
      b += std::string(first ? "" : ",") + "{\"type\":\"BOOL\",\"name\":\"" + in + "\",\"block\":0,\"output\":\"Boolean\"}";
      first = false;
    }
    b += "]}";
  }
  b += "]";
  return "{\"version\":4,\"file\":{\"uuid\":\"" + Uuid(999999) + "\",\"name\":\"bench\",\"block\":" + b + "}}";
}


// A working directory of its own (the preheat store is made in it).
struct Folder {
  std::string m_Dir;
  std::filesystem::path m_Old;
  Logics* m_Logics;
  Folder() {
    char tmpl[] = "/tmp/bench_comfort.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    m_Dir = tmpl;
    m_Old = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir);
    std::filesystem::create_directories("Logics/apps");
    std::filesystem::create_directories("Logics/storage");
    m_Logics = Logics_Create("Logics");
  }
  ~Folder() {
    Logics_Dispose(m_Logics);
    std::filesystem::current_path(m_Old);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
};

LogicsApp* Build(Folder& f, const std::string& text) {
  LogicsApp* app = nullptr;
  LogQuiet q;
  json_t* doc = json_loads(text.c_str(), 0, nullptr);
  LogicsApp_Initialize(f.m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &app);
  json_decref(doc);
  return app;
}

// The application with its n blocks and the two constant blocks, or null (the benchmark
// skipped) when any block was refused.
LogicsApp* BuildComplete(benchmark::State& state, Folder& f, const std::string& text, unsigned n) {
  LogicsApp* app = Build(f, text);
  if (app && app->m_Blocks.m_Count == static_cast<int32_t>(n + 2)) return app;
  state.SkipWithError("the application did not build completely");
  LogQuiet q;
  if (app) LogicsApp_Dispose(app);
  return nullptr;
}

void RunPasses(benchmark::State& state, const BlockCase& s, unsigned n, const char* constants, double perBlockScale,
               const char* counter) {
  LogicsBlocks_Register();
  Folder f;
  LogicsApp* app = BuildComplete(state, f, Document(s, n, constants), n);
  if (!app) return;
  double now = 0;
  int32_t pulse = 0;
  {
    LogQuiet q;
    for (int i = 0; i < 20; ++i) LogicsApp_Work(app, s.pulses ? ++pulse : -1, now += 0.01);
  }
  uint64_t passes = 0;
  for (auto _ : state) {
    LogicsApp_Work(app, s.pulses ? ++pulse : -1, now += 0.01);
    ++passes;
  }
  state.counters[counter] = benchmark::Counter(static_cast<double>(passes) * n * perBlockScale,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                               benchmark::Counter::OneK::kIs1000);
  LogQuiet q;
  LogicsApp_Dispose(app);
}

void BM_Solar(benchmark::State& state) {
  // Seconds per evaluation, printed with its SI prefix (us).
  RunPasses(state, kCases[1], 1000, kCases[1].constants, 1, "us_per_evaluation");
}
BENCHMARK(BM_Solar);

void BM_BlocksPerPass(benchmark::State& state) {
  const BlockCase& s = kCases[state.range(0)];
  const bool spotPrice = s.type >= 1401 && s.type <= 1403;
  state.SetLabel(std::to_string(s.type) + (spotPrice ? " (no price source: the no-source path)" : ""));
  RunPasses(state, s, 1000, s.constants, 1, "ns_per_block");
}
BENCHMARK(BM_BlocksPerPass)->DenseRange(0, static_cast<int>(std::size(kCases)) - 1);

// The booking block between polls: 200 blocks (each holds a socket while it asks, and a
// process has about a thousand descriptors) whose first poll, to a closed loopback port,
// is over before the measurement starts; the next one is a day of pulses away.
void BM_Booking(benchmark::State& state) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  close(probe);  // nothing listens there from now on: every request is refused at once
  const std::string constants = R"({"Address":"127.0.0.1","Port":)" + std::to_string(ntohs(a.sin_port)) +
                                R"(,"URL":"/booking","UpdateInterval":86400,"UUID":"5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})";
  const BlockCase booking{608, "", {"SetpHigh", "SetpLow", "SetpMax"}, {}, true};
  const unsigned n = 200;
  LogicsBlocks_Register();
  Folder f;
  LogicsApp* app = BuildComplete(state, f, Document(booking, n, constants.c_str()), n);
  if (!app) return;
  double now = 0;
  int32_t pulse = 0;
  uint64_t passes = 0;
  {
    LogQuiet q;
    while (now < 5) LogicsApp_Work(app, ++pulse, now += 0.01);
    for (auto _ : state) {
      LogicsApp_Work(app, ++pulse, now += 0.01);
      ++passes;
    }
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(passes) * n,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
  LogQuiet q;
  LogicsApp_Dispose(app);
}
BENCHMARK(BM_Booking);

// One learning iteration (forward pass, deltas, weight update) of the network the block
// trains, for the default size and the largest allowed, on inputs in 0...1 with targets
// that keep moving so that the network never settles.
void BM_NeuralNetworkIteration(benchmark::State& state) {
  int32_t layers = state.range(0) == 0 ? 1 : 8, size = state.range(0) == 0 ? 2 : 64;
  state.SetLabel(std::to_string(layers) + "x" + std::to_string(size));
  std::srand(1700000000);
  LogicsNeuralNet net{};
  if (LogicsNeuralNet_Create(&net, layers, size) != 0) {
    state.SkipWithError("network not created");
    return;
  }
  const double inputs[8] = {0.1, 0.9, 0.4, 0.6, 0.2, 0.8, 0.3, 0.7};
  uint64_t i = 0;
  for (auto _ : state) {
    LogicsNeuralNet_Train(&net, inputs, (i++ % 7) / 7.0, 0.1);
    benchmark::DoNotOptimize(net.m_Weights[0]);
  }
  state.counters["ns_per_learning_iteration"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  LogicsNeuralNet_Dispose(&net);
}
BENCHMARK(BM_NeuralNetworkIteration)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
