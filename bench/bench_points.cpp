// Shared points between controllers, in process (frames encoded and decoded by real network
// layers, forwarded as a relaying central service forwards them; no line delay):
//  - propagation A -> B: events per second of processing, and the median latency in stack
//    time from the change on A to the value on B;
//  - one controller with 1,000 output points bound to 1,000 inputs elsewhere, every value
//    changing once a second: processor time per second and bytes per second on A's link;
//  - 1,000 points logging history at 60 s: processor time per minute (the task's passes
//    included, 100 per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_clocks.hpp"
#include "foundation/log_quiet.hpp"
#include "foundation/uuid.hpp"
#include "points/history/vireveva.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "tests/support/z2ur_site.hpp"

using namespace z2ur_test;

namespace {

// Each benchmark builds a fresh simulated site, creates its points, and then measures real
// processor time while the site's own clock is advanced step by step, so a simulated minute takes
// only as long as its work. Where two controllers take part, output points on A are bound to input
// points on B, and the site runs until the bindings have settled before the baseline readings are
// taken, which keeps setup out of the figures. Each benchmark asks for a single iteration because
// the loops inside it fix the amount of work. KIVO_BENCH_SMOKE shrinks those loops and the point
// counts.
bool Smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }

// The index is split over two bytes so that more than 256 points of one kind keep distinct ids.
// Index 300 (0x012c) passes 0x2c to UuidOf and puts 0x01 in byte 14; without the second step it
// would get the same id as index 44.
ComValue IdOf(uint8_t kind, int i) {
  ComValue id = UuidOf(kind, static_cast<uint8_t>(i));
  id.m_Value.uuid[14] = static_cast<uint8_t>(i >> 8);
  return id;
}

// Gives `from` a connection list with one entry, the id of `to` as text. The buffer holds the 36
// characters of a UUID and the terminator. The list reference made by json_pack is released here
// after the call.
void Bind(Z2UR* from, const ComValue& to) {
  char text[37];
  uuid_ToString(to.m_Value.uuid, text);
  json_t* list = json_pack("[{s:s, s:i}]", "id", text, "mode", 1);
  Z2UR_Connections_SetList(from, list, 0);
  json_decref(list);
}

void BM_PropagationThroughRelay(benchmark::State& state) {
  LogQuiet quiet;
  KivoCoreTestDir dir;
  Site site;
  Node& a = site.AddController("A", 1);
  Node& b = site.AddController("B", 2);
  Z2UR* out = site.AddPoint(a, Desc(IdOf(0x11, 1), 0, ComValue_Type_DOUBLE));
  Z2UR* in = site.AddPoint(b, Desc(IdOf(0x11, 2), 1, ComValue_Type_DOUBLE));
  Bind(out, in->m_Id);
  // Timing starts after the connection has learnt its remote address, otherwise the first latency
  // would include the search for the other point.
  site.RunUntil([&] { return out->m_Connections.m_List[0]->m_RemoteAddress.m_Type != ComValue_Type_NONE; }, 5000);
  std::vector<uint64_t> latencies;
  double value = 1.0;
  const int events = Smoke() ? 5 : 200;
  const double cpu0 = Bench_CpuSeconds(), mono0 = Bench_MonoSeconds();
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) {
      site.RunUntil([] { return false; }, 1000);  // one change a second, as a measured value moves
      // Steps of 0.5 are exact in binary (1.5, 2.0, 2.5 and so on), so the equality test on B's
      // value below can be met exactly.
      value += 0.5;
      ComValue v = Dbl(value);
      Z2UR_SetValue(out, &v, Z2UR_Event_ValueChanged);
      const uint64_t t0 = site.m_Now;
      // Steps of 1 ms here, so the latency is resolved to a millisecond of site time.
      site.RunUntil([&] { return in->m_Value.m_Value.d == value; }, 5000, 1);
      latencies.push_back(site.m_Now - t0);
    }
  }
  const double cpu = Bench_CpuSeconds() - cpu0, wall = Bench_MonoSeconds() - mono0;
  std::sort(latencies.begin(), latencies.end());
  // With an even count this takes the upper of the two middle samples: 200 latencies give index
  // 100, and the 5 of a smoke run give index 2.
  state.counters["median_latency_stack_ms"] = static_cast<double>(latencies[latencies.size() / 2]);
  state.counters["max_latency_stack_ms"] = static_cast<double>(latencies.back());
  state.counters["events_per_cpu_second"] = static_cast<double>(latencies.size()) / cpu;
  // One event is sent per simulated second, so the number of events stands for the seconds; the
  // short waits for arrival are left out. 0.4 s of processor time over 200 events gives 2 ms.
  state.counters["cpu_ms_per_simulated_second"] = 1000.0 * cpu / (static_cast<double>(latencies.size()) * 1.0);
  std::fprintf(stderr, "propagation A->B: %zu events, median %llu ms, max %llu ms of stack time; %.0f events per "
               "processor second (%.1f s wall)\n", latencies.size(),
               static_cast<unsigned long long>(latencies[latencies.size() / 2]),
               static_cast<unsigned long long>(latencies.back()), static_cast<double>(latencies.size()) / cpu, wall);
}
BENCHMARK(BM_PropagationThroughRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThousandPointsChangingEverySecond(benchmark::State& state) {
  LogQuiet quiet;
  KivoCoreTestDir dir;
  Site site;
  Node& a = site.AddController("A", 1);
  Node& b = site.AddController("B", 2);
  const int n = Smoke() ? 50 : 1000;
  std::vector<Z2UR*> outs;
  for (int i = 0; i < n; ++i) {
    Z2UR* out = site.AddPoint(a, Desc(IdOf(0x21, i), 0, ComValue_Type_DOUBLE));
    Z2UR* in = site.AddPoint(b, Desc(IdOf(0x22, i), 1, ComValue_Type_DOUBLE));
    Bind(out, in->m_Id);
    outs.push_back(out);
  }
  site.RunUntil([] { return false; }, 10000, 10);  // every binding found
  const int seconds = Smoke() ? 2 : 30;
  // Traffic and event counters run from the start of the site, so their values after binding are
  // subtracted later.
  const uint64_t bytes0 = a.m_BytesOut, frames0 = a.m_FramesOut;
  const uint64_t sent0 = a.m_Z2UR->m_EventsSent;
  const double cpu0 = Bench_CpuSeconds();
  for (auto _ : state) {
    for (int s = 0; s < seconds; ++s) {
      for (int i = 0; i < n; ++i) {
        // Each point moves by 1000 from one second to the next, so every round is a real change:
        // point 7 gets 7, then 1007, then 2007.
        ComValue v = Dbl(s * 1000.0 + i);
        Z2UR_SetValue(outs[static_cast<size_t>(i)], &v, Z2UR_Event_ValueChanged);
      }
      site.RunUntil([] { return false; }, 1000, 10);  // 100 passes a second
    }
  }
  const double cpu = Bench_CpuSeconds() - cpu0;
  const double perSecond = 1.0 / seconds;
  state.counters["cpu_ms_per_second_A_B_and_relay"] = 1000.0 * cpu * perSecond;
  state.counters["bytes_per_second_A_link"] = static_cast<double>(a.m_BytesOut - bytes0) * perSecond;
  state.counters["frames_per_second_A_link"] = static_cast<double>(a.m_FramesOut - frames0) * perSecond;
  state.counters["events_per_second_A"] = static_cast<double>(a.m_Z2UR->m_EventsSent - sent0) * perSecond;
  std::fprintf(stderr, "%d points changing every second: %.1f ms processor per second (A, B and the relay), "
               "%.0f bytes/s and %.0f frames/s on A's link, %.0f events/s sent\n", n, 1000.0 * cpu * perSecond,
               static_cast<double>(a.m_BytesOut - bytes0) * perSecond,
               static_cast<double>(a.m_FramesOut - frames0) * perSecond,
               static_cast<double>(a.m_Z2UR->m_EventsSent - sent0) * perSecond);
}
BENCHMARK(BM_ThousandPointsChangingEverySecond)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HistoryThousandPointsAt60s(benchmark::State& state) {
  LogQuiet quiet;
  KivoCoreTestDir dir;
  Site site;
  Node& a = site.AddController("A", 1);
  const int n = Smoke() ? 50 : 1000;
  std::vector<Z2UR*> points;
  for (int i = 0; i < n; ++i) {
    Z2UR* p = site.AddPoint(a, Desc(IdOf(0x31, i), 1, ComValue_Type_DOUBLE, 3));
    // Both settings have to be in m_Data before Z2UR_Setup runs on the point again. The interval
    // is in milliseconds, and json_object_set_new takes over the new references.
    json_object_set_new(p->m_Data, "log_enabled", json_true());
    json_object_set_new(p->m_Data, "log_interval", json_integer(60000));
    Z2UR_Setup(p, site.m_Wall);
    points.push_back(p);
  }
  const int minutes = Smoke() ? 1 : 5;
  uint64_t samples = 0;
  const double cpu0 = Bench_CpuSeconds();
  for (auto _ : state) {
    for (int m = 0; m < minutes; ++m) {
      for (int i = 0; i < n; ++i) {
        ComValue v = Dbl(m + i * 0.001);
        Z2UR_SetValue(points[static_cast<size_t>(i)], &v, Z2UR_Event_ValueChanged);
      }
      // 100 passes a second, as the scheduler gives the task.
      for (int pass = 0; pass < 6000; ++pass) {
        // The clocks are moved by hand instead of through RunUntil, so only A's device work is
        // run. 6000 passes of 10 ms make 60000 ms, one logging interval, and both clocks must move
        // together.
        site.m_Now += 10;
        site.m_Wall += 10;
        Z2URDevice_Work(a.m_Z2UR, site.m_Now, site.m_Wall);
      }
    }
  }
  const double cpu = Bench_CpuSeconds() - cpu0;
  // The number comes from the file size, with integer division: a size of 652 counts as 60. A
  // point without a history adds nothing.
  for (Z2UR* p : points) samples += p->m_History != nullptr ? (p->m_History->m_File.m_Size - 52) / 10 : 0;
  state.counters["cpu_ms_per_minute"] = 1000.0 * cpu / minutes;
  std::fprintf(stderr, "%d points logging at 60 s: %.0f ms processor per minute (6000 task passes included), "
               "files hold ~%llu sample slots\n", n, 1000.0 * cpu / minutes, static_cast<unsigned long long>(samples));
}
BENCHMARK(BM_HistoryThousandPointsAt60s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
