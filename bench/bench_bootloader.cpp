// Programming the I/O module's firmware over the paced hardware line (115200 baud): the
// time from "Erase" to the module's "Verified" for a 64 KiB image in lines of 128 bytes,
// next to what the line itself allows (the bytes that crossed it, both ways, at 11.5 KB/s:
// 10 bits a byte). The file is already in "HW"; no server is involved.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_hardware_rig.hpp"
#include "foundation/log_quiet.hpp"
#include "hardware/bootloader.hpp"

namespace {

// Bytes through the controller's link, both ways: its counters start again every second
// (the finished second's figures move to m_*LastSecond), so a reset is bridged with them.
struct WireBytes {
  uint64_t m_Total = 0;
  uint32_t m_Tx = 0, m_Rx = 0;
  void Start(const dIdeLink& l) {
    m_Tx = l.m_TxStats.m_Bytes;
    m_Rx = l.m_RxStats.m_Bytes;
  }
  void Sample(const dIdeLink& l) {
    Add(l.m_TxStats.m_Bytes, l.m_TxLastSecond.m_Bytes, &m_Tx);
    Add(l.m_RxStats.m_Bytes, l.m_RxLastSecond.m_Bytes, &m_Rx);
  }
  void Add(uint32_t now, uint32_t lastSecond, uint32_t* seen) {
    m_Total += now >= *seen ? now - *seen : (lastSecond - *seen) + now;
    *seen = now;
  }
};

void BM_Program64KiB(benchmark::State& state) {
  for (auto _ : state) {
    LogQuiet quiet;
    Rig rig("DI");
    if (!rig.m_Ok) {
      state.SkipWithError("the line did not come up");
      return;
    }
    const uint32_t imageBytes = Smoke() ? 8192 : 65536;
    IOModuleBoot_FileDesc desc;
    desc.m_Version = 3;
    std::vector<uint8_t> payload(imageBytes - IOModuleBoot_DescriptorSize);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    std::vector<uint8_t> image;
    const std::vector<uint8_t> file = IOModuleBoot_MakeFile(desc, payload, &image);
    const std::string folder = std::string(rig.m_Dir) + "/HW";
    mkdir(folder.c_str(), 0755);
    const std::string local = folder + "/KivoIO_v3_stable_stable_3.ofw";
    FILE* f = fopen(local.c_str(), "wb");
    if (f == nullptr || fwrite(file.data(), 1, file.size(), f) != file.size()) {
      state.SkipWithError("cannot write the firmware file");
      if (f) fclose(f);
      return;
    }
    fclose(f);
    QuasarBootloaderClient client{};
    QuasarBootloaderClient_Initialize(&client, rig.m_Hw->m_LoaderSession, folder.c_str(),
                                      "https://127.0.0.1:1/KivoController/firmware2", &rig.m_Hw->m_HWInfo);
    rig.m_Hw->m_Loader = &client;
    rig.m_Hw->m_LoaderOps = &QuasarBootloaderClient_LoaderOps;
    rig.m_Module->m_Settings.m_FWTarget = 3;  // the module asks for version 3
    HardwareDeviceRecord_SetRelease(&rig.m_Module->m_Settings, "stable");

    const double limit = Bench_MonoSeconds() + 120;
    while (client.m_State != QuasarBootloaderClient_State_Erasing && Bench_MonoSeconds() < limit) {
      rig.Step();
      usleep(100);
    }
    WireBytes wire;
    wire.Start(rig.m_Link);
    const double t0 = Bench_MonoSeconds();
    while (client.m_State < QuasarBootloaderClient_State_Restart && client.m_State != QuasarBootloaderClient_State_ERROR &&
           client.m_State != QuasarBootloaderClient_State_ERRORWAIT && Bench_MonoSeconds() < limit) {
      rig.Step();
      wire.Sample(rig.m_Link);
      usleep(100);
    }
    const double seconds = Bench_MonoSeconds() - t0;
    const double bytes = static_cast<double>(wire.m_Total);
    const bool ok = client.m_State >= QuasarBootloaderClient_State_Restart &&
                    client.m_State <= QuasarBootloaderClient_State_Restarting &&
                    IOModuleBoot_Image(&rig.m_Module->m_Boot) == image;
    rig.m_Hw->m_Loader = nullptr;
    rig.m_Hw->m_LoaderOps = nullptr;
    QuasarBootloaderClient_Dispose(&client);
    if (!ok) {
      fprintf(stderr, "bootloader: ended in state %s (error %i)\n", QuasarBootloaderClient_State_Str[client.m_State],
              static_cast<int>(client.m_ErrorCode));
      state.SkipWithError("the module was not programmed");
      return;
    }
    const double bound = bytes / 11520.0;
    state.counters["program_s"] = seconds;
    state.counters["line_bound_s"] = bound;
    state.counters["wire_bytes"] = bytes;
    fprintf(stderr, "bootloader: %u-byte image (%u lines) erased, programmed and verified in %.2f s at 115200 baud; "
                    "%.0f bytes crossed the line, whose bound is %.2f s (%.0f%% of the line)\n",
            imageBytes, client.m_LinesTotal, seconds, bytes, bound, 100.0 * bound / seconds);
  }
}

}  // namespace

BENCHMARK(BM_Program64KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
