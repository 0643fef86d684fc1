// The hardware line at 115200 baud (tools/mstp-bus paces a pseudo-terminal pair at line
// speed): round trip of one output change to the module and its feedback, value reports
// per second with 32 peripherals, and the CPU the hardware task takes while the line idles.
#include <benchmark/benchmark.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_clocks.hpp"
#include "bench_hardware_rig.hpp"
#include "foundation/log_quiet.hpp"
#include "dide/serial_link.hpp"
#include "foundation/clock.hpp"
#include "foundation/fileeeprom.hpp"
#include "hardware/hardware.hpp"
#include "hardware/sim/iomodule.hpp"

namespace {

// Sets a new value on the analog output and steps both ends until the module's feedback shows the
// same value in m_RemoteValue. Each round uses a different whole number, so feedback from an
// earlier round cannot end the wait, and whole numbers compare exactly as doubles.
void BM_OutputRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Rig rig("DO,AO");
    if (!rig.m_Ok || !rig.WaitSynced(30)) {
      state.SkipWithError("the line or the synchronisation did not come up");
      return;
    }
    // Peripheral ids follow the order of the description, so in "DO,AO" the analog output has id
    // 1.
    Peripheral* ao = Hardware_FindPeripheral(rig.m_Hw.get(), 1);
    std::vector<double> ms;
    const int rounds = Smoke() ? 5 : 200;
    for (int i = 0; i < rounds; ++i) {
      ComValue v{};
      ComValue_SetDouble(&v, 1.0 + i);
      const double t0 = Bench_MonoSeconds();
      Peripheral_SetLocalValue(ao, &v);
      // After 2 s the wait ends and the round is recorded at about 2000 ms. A lost feedback
      // therefore shows up in the worst figure instead of failing the run.
      while (!(ao->m_RemoteValue.m_Type == ComValue_Type_DOUBLE && ao->m_RemoteValue.m_Value.d == 1.0 + i) &&
             Bench_MonoSeconds() < t0 + 2) {
        rig.Step();
        usleep(50);
      }
      ms.push_back((Bench_MonoSeconds() - t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    // The upper of the two middle values when the count is even: of 200 rounds index 100 is taken,
    // of 5 rounds index 2.
    state.counters["round_trip_median_ms"] = ms[ms.size() / 2];
    state.counters["round_trip_max_ms"] = ms.back();
    fprintf(stderr, "hardware: output change to the module and its feedback at 115200 baud: median %.2f ms, "
                    "worst %.2f ms over %zu changes\n", ms[ms.size() / 2], ms.back(), ms.size());
  }
}

// Changes the inputs on the module's side and counts what arrives on the controller's side. The
// counter is read first after synchronisation, so the reports exchanged before that are left out.
void BM_ValuesPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Rig rig("DI:16,AI:16");
    if (!rig.m_Ok || !rig.WaitSynced(60)) {
      state.SkipWithError("the line or the synchronisation did not come up");
      return;
    }
    // Every input changes on every step: the line is the limit.
    const double seconds = Smoke() ? 0.5 : 5;
    const uint32_t in0 = rig.m_Hw->m_ValuesIn;
    const double t0 = Bench_MonoSeconds(), cpu0 = Bench_CpuSeconds();
    double x = 0;
    while (Bench_MonoSeconds() < t0 + seconds) {
      for (uint16_t id = 0; id < 32; ++id) {
        ComValue v{};
        // The boolean inputs follow the lowest bit of the step counter and the analog ones take
        // the counter itself, so both kinds differ from the step before.
        if (id < 16)
          ComValue_SetBool(&v, static_cast<int>(x) & 1);
        else
          ComValue_SetDouble(&v, x);
        IOModule_SetValue(rig.m_Module.get(), id, &v);
      }
      x += 1;
      rig.Step();
      usleep(200);
    }
    const double wall = Bench_MonoSeconds() - t0, cpu = Bench_CpuSeconds() - cpu0;
    const double rate = (rig.m_Hw->m_ValuesIn - in0) / wall;
    state.counters["values_per_s"] = rate;
    fprintf(stderr, "hardware: %.0f value reports per second reach the controller from 32 changing inputs at "
                    "115200 baud (both ends together %.1f%% of a core)\n", rate, 100.0 * cpu / wall);
  }
}

void BM_IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Rig rig("DI:8,DO:8,AI:4,AO:4,RTC");
    if (!rig.m_Ok || !rig.WaitSynced(60)) {
      state.SkipWithError("the line or the synchronisation did not come up");
      return;
    }
    // The controller's task at the scheduler's rate (a priority task runs every pass, about
    // 100 passes a second); the module keeps reporting every 10 s meanwhile.
    const double seconds = Smoke() ? 0.5 : 10;
    double taskCpu = 0;
    uint64_t calls = 0;
    const double t0 = Bench_MonoSeconds();
    while (Bench_MonoSeconds() < t0 + seconds) {
      const double c0 = Bench_CpuSeconds();
      // Only the controller's step lies between the two processor-time readings. The module is
      // worked separately afterwards, so its cost stays out of taskCpu, though it does count
      // towards the wall time.
      rig.Step(true);
      taskCpu += Bench_CpuSeconds() - c0;
      ++calls;
      IOModule_Work(rig.m_Module.get(), SystemMonotonicMS(nullptr), SystemTimeMS(nullptr));
      usleep(10000);
    }
    const double wall = Bench_MonoSeconds() - t0;
    state.counters["idle_cpu_pct"] = 100.0 * taskCpu / wall;
    state.counters["us_per_pass"] = 1e6 * taskCpu / static_cast<double>(calls);
    fprintf(stderr, "hardware: idle hardware task %.3f%% of a core at %.0f passes/s (%.1f us per pass, 25 "
                    "peripherals)\n", 100.0 * taskCpu / wall, static_cast<double>(calls) / wall,
            1e6 * taskCpu / static_cast<double>(calls));
  }
}

}  // namespace

// One iteration each, because every benchmark here runs its own measuring loop on a freshly
// synchronised rig. The counters are assigned, not summed, so further iterations would overwrite
// the earlier results.
BENCHMARK(BM_OutputRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
