// The VuzuvOve line at 9600 baud (tools/mstp-bus paces a pseudo-terminal pair at line
// speed): values per second from devices to the controller with every peripheral changing
// as fast as the line lets it, and values per second from the controller to a device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_clocks.hpp"
#include "bench_paced_line.hpp"
#include "dide/serial_link.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_quiet.hpp"
#include "hardware/vuzuvove/sim.hpp"
#include "hardware/vuzuvove/vuzuvove.hpp"

namespace {

// Only the exact value "1" shortens the run; unset, empty or "true" keeps the 5 s windows.
bool Smoke() {
  const char* s = getenv("KIVO_BENCH_SMOKE");
  return s && strcmp(s, "1") == 0;
}

// The controller's service and the simulated devices on the two ends of a paced line,
// the device files in a fresh folder.
struct Line {
  // Declared first so that it is destroyed last, after the destructor body has closed both ends of
  // the line.
  Bus m_Bus{2, VuzuvOve_BaudRate};
  char m_Dir[64] = "/tmp/kivo_vz_bench_XXXXXX";
  SerialPort m_Port{};
  dIdeLink m_Link{};
  VuzuvOve m_V{};
  VuzuvOveSim m_Sim{};
  int m_Fd = -1;
  // Set only at the end of the constructor. An early return leaves it false, but the destructor
  // still runs, over members that are zeroed or partly set up.
  bool m_Ok = false;
  explicit Line(uint32_t devices, uint32_t peripherals) {
    if (!m_Bus.ok() || !mkdtemp(m_Dir)) return;
    const uint64_t now = SystemMonotonicMS(nullptr);
    SerialPort_Initialize(&m_Port, m_Bus.Port(0).c_str(), VuzuvOve_BaudRate, 'n', 8, 1);
    dIdeLink_Internal_InitializeSerial(&m_Link, &m_Port, now);
    ComValue id{}, identifier{};
    const uint8_t me[16] = {0x50, 0x46, 0x93, 0x27, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    ComValue_SetUUID(&id, me);
    identifier = id;
    const std::string folder = std::string(m_Dir) + "/VuzuvOve";
    if (VuzuvOve_Initialize(&m_V, folder.c_str(), &m_Link, &id, &identifier, nullptr, now) != 0) return;
    m_Fd = open(m_Bus.Port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_Fd < 0) return;
    termios t{};
    tcgetattr(m_Fd, &t);
    // Without raw mode the terminal layer could echo, translate or act on bytes of the protocol.
    cfmakeraw(&t);
    tcsetattr(m_Fd, TCSANOW, &t);
    VuzuvOveSim_Initialize(&m_Sim, m_Fd, now);
    m_Sim.m_SendGapMs = 0;
    for (uint32_t i = 0; i < devices; ++i) {
      ComValue d{};
      VuzuvOveSim_DeviceId(3, i, &d);
      if (VuzuvOveSim_AddDevice(&m_Sim, &d, "VZ-BENCH", "A", 3, i, peripherals) == nullptr) return;
    }
    m_Ok = true;
  }
  // Each user goes before what it uses: the simulator before its descriptor, the service before
  // the port that its link points to.
  ~Line() {
    VuzuvOveSim_Dispose(&m_Sim);
    VuzuvOve_Dispose(&m_V);
    if (m_Port.m_Open) Serial_Close(&m_Port);
    SerialPort_Dispose(&m_Port);
    if (m_Fd >= 0) close(m_Fd);
    std::error_code ec;
    // Nothing is removed while the name still holds an X, as it does when the constructor returned
    // before mkdtemp filled in the template. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    if (std::strncmp(m_Dir, "/tmp/kivo_vz_bench_", 19) == 0 && std::strchr(m_Dir, 'X') == nullptr)
      std::filesystem::remove_all(m_Dir, ec);
  }
  // Both ends run on the caller's thread with one shared time, so neither moves on unless the
  // caller keeps looping over this.
  void Step() {
    const uint64_t now = SystemMonotonicMS(nullptr);
    VuzuvOve_Work(&m_V, now);
    VuzuvOveSim_Work(&m_Sim, now);
  }
  // Needs both views to agree: every simulated device bound, and as many devices in the
  // controller's list (4 for Line(4, 4)). The last check is repeated after the loop, so a binding
  // completed by the final step still counts.
  bool WaitBound(double seconds) {
    const double end = Bench_MonoSeconds() + seconds;
    auto all = [&] {
      for (VuzuvOveSim_Device* d : m_Sim.m_Devices)
        if (!d->m_Bound) return false;
      return m_V.m_Devices.m_Count == static_cast<int>(m_Sim.m_Devices.size());
    };
    while (!all() && Bench_MonoSeconds() < end) {
      Step();
      usleep(200);
    }
    return all();
  }
};

void BM_DeviceValuesPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Line line(4, 4);
    if (!line.m_Ok || !line.WaitBound(30)) {
      state.SkipWithError("the line or the binding did not come up");
      return;
    }
    const double seconds = Smoke() ? 0.5 : 5;
    // The counter already includes what arrived during binding, so only the difference belongs to
    // the window.
    const uint32_t before = line.m_V.m_ValuesIn;
    const double t0 = Bench_MonoSeconds();
    bool flip = true;
    // The inner loop steps by two: with 4 peripherals it drives indexes 0 and 2, which on 4
    // devices gives the 8 changing peripherals printed below.
    while (Bench_MonoSeconds() < t0 + seconds) {
      // Every peripheral of every device changes whenever its last report has gone out.
      for (VuzuvOveSim_Device* d : line.m_Sim.m_Devices)
        for (uint32_t p = 0; p < d->m_Peripherals.size(); p += 2)
          if (!d->m_Peripherals[p].m_Dirty) {
            ComValue v{};
            ComValue_SetBool(&v, flip ? 1 : 0);
            VuzuvOveSim_SetValue(d, p, &v);
          }
      flip = !flip;
      line.Step();
      usleep(100);
    }
    // Divided by the time really elapsed, since the last pass can overrun the window.
    const double rate = (line.m_V.m_ValuesIn - before) / (Bench_MonoSeconds() - t0);
    state.counters["values_per_s"] = rate;
    fprintf(stderr, "vuzuvove: device values received by the controller at %d baud: %.1f per second "
                    "(4 devices, 8 changing peripherals, %.1f s)\n", VuzuvOve_BaudRate, rate, seconds);
  }
}

void BM_ControllerValuesPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Line line(1, 2);
    if (!line.m_Ok || !line.WaitBound(30)) {
      state.SkipWithError("the line or the binding did not come up");
      return;
    }
    VuzuvOveDevice* d = static_cast<VuzuvOveDevice*>(line.m_V.m_Devices.m_First->m_Value);
    VuzuvOveSim_Device* sd = line.m_Sim.m_Devices[0];
    // A bound device may not have its peripherals listed on the controller yet, so the line is
    // stepped until this one can be found.
    while (VuzuvOveDevice_FindPeripheral(d, sd->m_Peripherals[1].m_Uuid) == nullptr) {
      line.Step();
      usleep(200);
    }
    VuzuvOvePeripheral* p = VuzuvOveDevice_FindPeripheral(d, sd->m_Peripherals[1].m_Uuid);
    const double seconds = Smoke() ? 0.5 : 5;
    const double t0 = Bench_MonoSeconds();
    int taken = 0;
    bool value = true;
    // A new controller value once the device took the last one: one change per send delay.
    while (Bench_MonoSeconds() < t0 + seconds) {
      ComValue v{};
      ComValue_SetBool(&v, value ? 1 : 0);
      // The type is checked before the boolean is read. A value counts once the device holds it:
      // value starts true, so reading 1 makes taken 1 and the next awaited value 0.
      if (sd->m_Peripherals[1].m_Local.m_Type == ComValue_Type_BOOL && sd->m_Peripherals[1].m_Local.m_Value.boolean == (value ? 1 : 0)) {
        ++taken;
        value = !value;
        // Rebuilt so that the flipped value is handed over in this same pass.
        ComValue_SetBool(&v, value ? 1 : 0);
      }
      VuzuvOvePeripheral_SetLocalValue(p, &v);
      line.Step();
      usleep(100);
    }
    const double rate = taken / (Bench_MonoSeconds() - t0);
    state.counters["values_per_s"] = rate;
    fprintf(stderr, "vuzuvove: controller values taken by one device at %d baud: %.2f per second over %.1f s "
                    "(the controller sends a changed value at most once per %llu ms)\n", VuzuvOve_BaudRate, rate,
            seconds, static_cast<unsigned long long>(VuzuvOvePeripheral_SendDelayMs));
  }
}

}  // namespace

// One iteration, because the body times its own window; more would set up and bind a new line each
// time. The reported time includes that setup, so values_per_s is the figure to read.
BENCHMARK(BM_DeviceValuesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerValuesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
