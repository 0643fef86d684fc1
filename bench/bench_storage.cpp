// Storage costs.
// - history_append_1000: one DOUBLE sample (60 s interval) appended to each of 1,000
//   open history files in turn; each iteration is one sample, synced to disk (the time
//   per iteration is the time per sample, wall clock: the sync is most of it). Counters:
//   "us_per_sample", and "bytes_per_day" / "bytes_per_sample" measured on one history
//   filled with a day of samples at 60 s.
// - hwfs_write_readback: a 500-byte file written with "w" (every block read back after
//   it is written, the image synced) and read back whole, on a file-backed image.
// The files live in a temporary folder under /tmp, removed at the end. KIVO_BENCH_SMOKE=1
// uses 50 histories instead of 1,000, so that the smoke run stays short.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fileeeprom.hpp"
#include "hardware/fs/hwfs.hpp"
#include "points/history/vireveva.hpp"
#include "foundation/log_quiet.hpp"

namespace {

bool Smoke() { return getenv("KIVO_BENCH_SMOKE") != nullptr; }

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/kivo_bench_storage_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~Folder() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
  }
};

// The log lines of file creation would dominate the figures.

void HistoryAppend(benchmark::State& state) {
  const size_t count = Smoke() ? 50 : 1000;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < count + 64) {
    lim.rlim_cur = lim.rlim_max < count + 64 ? lim.rlim_max : count + 64;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Folder dir;
  std::vector<VireveVA> dbs(count);
  const uint64_t start = 1700000040000ull, interval = 60000;
  {
    LogQuiet quiet;
    for (VireveVA& db : dbs) {
      if (VireveVA_Initialize(&db, dir.path.c_str(), nullptr) != 1 ||
          VireveVA_Create(&db, start, interval, ComValue_Type_DOUBLE) != 0) {
        state.SkipWithError("cannot create the history files");
        return;
      }
    }
  }
  size_t next = 0;
  uint64_t round = 0;
  uint64_t written = 0;
  {
    LogQuiet quiet;
    for (auto _ : state) {
      ComValue v;
      ComValue_SetDouble(&v, 20.0 + static_cast<double>(written % 97) * 0.25);
      uint64_t t = start + round * interval;
      if (VireveVA_SetValue(&dbs[next], &t, &v) != 0) {
        state.SkipWithError("VireveVA_SetValue failed");
        break;
      }
      ++written;
      if (++next == count) {
        next = 0;
        ++round;
      }
    }
  }
  for (VireveVA& db : dbs) VireveVA_Dispose(&db);
  // The size on disk: one history filled with a whole day of samples.
  const uint64_t perDay = 86400000ull / interval;
  double dayBytes = 0;
  {
    LogQuiet quiet;
    VireveVA day{};
    if (VireveVA_Initialize(&day, dir.path.c_str(), nullptr) == 1 &&
        VireveVA_Create(&day, start, interval, ComValue_Type_DOUBLE) == 0) {
      for (uint64_t k = 0; k < perDay; ++k) {
        ComValue v;
        ComValue_SetDouble(&v, static_cast<double>(k));
        uint64_t t = start + k * interval;
        VireveVA_SetValue(&day, &t, &v);
      }
      struct stat st{};
      if (stat(day.m_Path.m_Str, &st) == 0) dayBytes = static_cast<double>(st.st_size - VireveVA_HeaderSize);
    }
    VireveVA_Dispose(&day);
  }
  state.counters["us_per_sample"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
  state.counters["bytes_per_sample"] = dayBytes / static_cast<double>(perDay);
  state.counters["bytes_per_day"] = dayBytes;
  state.counters["histories"] = static_cast<double>(count);
}

void HwfsWriteReadBack(benchmark::State& state) {
  Folder dir;
  std::string image = dir.path + "/hardware.dat";
  FileEEPROM file{};
  if (FileEEPROM_Initialize(&file, image.c_str()) < 0) {
    state.SkipWithError("cannot open the image");
    return;
  }
  HardwareMemory memory;
  HardwareMemory_InitializeFileEEPROM(&memory, &file);
  static HWFS fs;
  {
    LogQuiet quiet;
    HWFS_Mount(&fs, &memory);
  }
  std::vector<uint8_t> data(500), back(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  for (auto _ : state) {
    int fd = HWFS_Open(&fs, "/device/config", "w");
    if (fd < 0 || HWFS_Write(&fs, fd, data.data(), static_cast<uint32_t>(data.size())) != 0) {
      state.SkipWithError(HWFS_Error_String(fs.m_Error));
      break;
    }
    HWFS_Close(&fs, fd);
    fd = HWFS_Open(&fs, "/device/config", "r");
    int n = fd < 0 ? -1 : HWFS_Read(&fs, fd, back.data(), static_cast<uint32_t>(back.size()));
    HWFS_Close(&fs, fd);
    if (n != static_cast<int>(data.size()) || back != data) {
      state.SkipWithError("read back differs");
      break;
    }
  }
  FileEEPROM_Dispose(&file);
  state.counters["bytes"] = static_cast<double>(data.size());
}

}  // namespace

BENCHMARK(HistoryAppend)->Name("history_append_1000")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(HwfsWriteReadBack)->Name("hwfs_write_readback")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
