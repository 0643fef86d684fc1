// Alarm registry costs:
//  - raising and clearing 1,000 alarms: every state change (raise, condition gone, sign
//    back to idle) with its file written through the atomic helper (fsync included),
//    its "Update" queued on the session and its notification handed to the
//    authentication hook; printed as microseconds per state change;
//  - the registry's task with 1,000 quiet alarms at 100 passes a second: printed as
//    microseconds of work per second and as the share of one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "alarms/alarms.hpp"
#include "foundation/log_quiet.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/uuid.hpp"

namespace {

dIdeDevice* g_Device = nullptr;
uint32_t g_Notifications = 0;

int OpenSession(const char* uuid, const ComValue* function, const ComValue* channel, ComMessage_JSONFunction handler,
                void* context, dIdeSession** session, void** handle) {
  dIdeSession* s = nullptr;
  if (dIdeDevice_CreateSession(g_Device, uuid, function, channel, nullptr, &s) != 0) return -1;
  s->m_FuncOut.m_Context = context;
  s->m_FuncOut.json = handler;
  *session = s;
  *handle = s;
  return 0;
}
void CloseSession(void* handle) { dIdeSession_Dispose(static_cast<dIdeSession*>(handle)); }
int Notify(const uint8_t*, const char*, const char*) {
  ++g_Notifications;
  return 0;
}
const char* Config(const char* key) {
  if (std::string(key) == "rights") return "U-0b6f2d4e-1c3a-4e5f-8a7b-9c0d1e2f3a4b#rwxsa;";
  return std::string(key) == "area" ? "Hus A" : "Styr 1";
}
const char* DeviceId() { return "50469327-0000-0000-0000-020000000001"; }

// A registry with `count` block-style alarms in a temporary folder, its session on a
// private transport whose queue the link "sends" (empties) as the controller's would.
struct Rig {
  std::string m_Dir, m_Old;
  dIdeTransport m_Transport{};
  wAlarms m_Registry{};
  std::vector<wAlarm*> m_Alarms;
  LogQuiet m_Quiet;

  explicit Rig(int count) {
    char tmpl[] = "/tmp/bench_alarms.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    m_Dir = tmpl;
    m_Old = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir);
    dIdeTransport_Initialize(&m_Transport);
    ComValue network{}, id{};
    uint8_t n[uuid_OutputSize];
    uuid_Generate(n);
    ComValue_SetUUID(&network, n);
    uuid_Generate(n);
    ComValue_SetUUID(&id, n);
    if (dIdeTransport_CreateDevice(&m_Transport, &network, &id, &g_Device) != 0) abort();
    static const wAlarms_Host host = {OpenSession, CloseSession, Notify, Config, DeviceId, nullptr};
    wAlarms_Bind(&host);
    if (wAlarms_Initialize(&m_Registry, "alarms", DeviceId(), "Hus A", "Styr 1", 0) != 0) abort();
    for (int i = 0; i < count; ++i) {
      char text[40];
      snprintf(text, sizeof text, "7d3c1e0a-2b4f-4c6d-8e9f-%012d", i);
      wAlarm* a = nullptr;
      if (wAlarm_Initialize(&m_Registry, text, 1, &a) < 0 || wAlarms_RegisterAlarm(&m_Registry, a) != 0) abort();
      a->m_Title = "Larm " + std::to_string(i);
      a->m_Path = "Bench";
      m_Alarms.push_back(a);
    }
  }
  ~Rig() {
    for (wAlarm* a : m_Alarms) {
      wAlarms_UnregisterAlarm(&m_Registry, a);
      wAlarm_Dispose(a);
    }
    wAlarms_Dispose(&m_Registry);
    Drain();
    dIdeTransport_Dispose(&m_Transport);
    wAlarms_Bind(nullptr);
    std::filesystem::current_path(m_Old);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
  void Drain() {
    while (m_Transport.m_Queue.m_Count > 0)
      ComMessage_DisposePtr(static_cast<ComMessage*>(LinkedList_RemoveFirst(&m_Transport.m_Queue)));
  }
};

void BM_RaiseAndClearAlarms(benchmark::State& state) {
  const int count = std::getenv("KIVO_BENCH_SMOKE") ? 20 : 1000;
  Rig rig(count);
  uint64_t changes = 0, now = 100;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (wAlarm* a : rig.m_Alarms) {
      wAlarm_SetState(a, 1, now);  // idle -> alarming
      rig.Drain();
    }
    for (wAlarm* a : rig.m_Alarms) {
      wAlarm_SetState(a, 0, now);  // alarming -> returned
      rig.Drain();
    }
    for (wAlarm* a : rig.m_Alarms) {
      wAlarm_SetSigned(a, 1);  // returned -> idle
      rig.Drain();
    }
    changes += 3u * static_cast<uint64_t>(count);
    ++now;
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["us_per_change"] = changes ? us / static_cast<double>(changes) : 0;
  state.counters["updates"] = rig.m_Registry.m_UpdatesSent;
  state.counters["notifications"] = g_Notifications;
  if (rig.m_Registry.m_SaveFailures != 0) state.SkipWithError("a save failed");
}
BENCHMARK(BM_RaiseAndClearAlarms)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuietAlarmsTask(benchmark::State& state) {
  const int count = std::getenv("KIVO_BENCH_SMOKE") ? 20 : 1000;
  Rig rig(count);
  uint64_t nowMs = 1000000;
  const std::clock_t cpu = std::clock();
  // One simulated second: 100 passes of the task, 10 ms apart.
  for (auto _ : state) {
    for (int pass = 0; pass < 100; ++pass) {
      wAlarms_Work(&rig.m_Registry, nowMs);
      nowMs += 10;
    }
  }
  const double us = 1e6 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  const double perSecond = state.iterations() ? us / static_cast<double>(state.iterations()) : 0;
  state.counters["alarms"] = count;
  state.counters["cpu_us_per_s"] = perSecond;
  state.counters["core_percent"] = perSecond / 1e4;
}
BENCHMARK(BM_QuietAlarmsTask)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
