// Load path of a logic application from untrusted bytes: file -> load -> read -> blocks ->
// connect -> 100 passes -> unload.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/log_quiet.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "runtime/scheduler.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {
std::string g_Dir;
Logics* g_Service = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LogicsBlocks_Register();
  // Memory-backed when available: a load that repairs or imports the file saves it, with
  // an fsync.
  std::error_code shm;
  std::string tmpl = (std::filesystem::is_directory("/dev/shm", shm) ? "/dev/shm" : "/tmp") +
                     std::string("/fuzz_logic_load.XXXXXX");
  if (!mkdtemp(tmpl.data())) abort();
  g_Dir = tmpl;
  std::filesystem::create_directories(g_Dir + "/Logics/apps");
  std::filesystem::create_directories(g_Dir + "/Logics/storage");
  g_Service = Logics_Create((g_Dir + "/Logics").c_str());
  if (!g_Service) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_Dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string apps = g_Dir + "/Logics/apps";
  const std::string path = apps + "/00000000-0000-4000-8000-000000000001.wlogic";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  LogicsApp* app = nullptr;
  if (LogicsApp_Initialize(g_Service, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app) == 0) {
    for (uint64_t i = 0; i < 100; ++i) LogicsApp_Step(app, i * 10);
    LogicsApp_Dispose(app);
    // The scheduler frees a disposed task at its next visit; visit them now, so no input
    // leaves memory behind (otherwise the leak check scans the heap after every input).
    const int32_t tasks = g_StateMachineWorker.m_Tasks.m_Count;
    for (int32_t i = 0; i <= tasks; ++i) StateMachineWorker_Pass(1000, 1000);
  }
  // A template import saves under a new name; start every input from an empty folder.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(apps, ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
