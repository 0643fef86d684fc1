// Schedule evaluation costs, in microseconds:
//  - the worst case of one item's recompute: a weekly item on every day whose month-day
//    range never matches and that carries three excluded ranges, so the scan examines all
//    365 days before it gives up;
//  - one manager evaluation of 200 schedules of 10 items each, every schedule due, every
//    item on its fast path (waiting or active, nothing to recompute).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "schedules/schedule.hpp"
#include "foundation/log_quiet.hpp"

namespace {

// Setup and recomputes log a line each; the figures are printed on the saved stdout.

struct Folder {
  std::string m_Dir;
  std::string m_Old;
  Folder() {
    char tmpl[] = "/tmp/bench_schedules.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    m_Dir = tmpl;
    m_Old = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir);
    std::filesystem::create_directories("wSchedules");
  }
  ~Folder() {
    std::filesystem::current_path(m_Old);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
};

std::string ItemText(int n, const char* days, const char* ranges, const char* excludes) {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "aaaaaaaa-0000-4000-8000-%012d", n);
  return std::string("{\"uuid\":\"") + uuid + "\",\"title\":\"t\",\"description\":\"\",\"startDate\":\"2026-01-01\"," +
         "\"holidays\":\"ignore\",\"priority\":0,\"outputs\":[\"Heat\"],\"value\":{\"enabled\":false,\"value\":0}," +
         "\"excludes\":" + excludes + ",\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":" + days +
         ",\"time\":[{\"start\":\"06:00:00\",\"end\":\"07:00:00\"},{\"start\":\"08:00:00\",\"end\":\"17:00:00\"}," +
         "{\"start\":\"18:00:00\",\"end\":\"22:00:00\"}],\"range\":" + ranges + "}}";
}

wScheduleV2* Schedule(wSchedulesV2* manager, int index, const std::string& items) {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "11111111-2222-4333-8444-%012d", index);
  std::string text = std::string("{\"version\":2,\"uuid\":\"") + uuid + "\",\"name\":\"b\",\"items\":[" + items + "]}";
  const char* names[8] = {"Heat", "Light", "", "", "", "", "", ""};
  wScheduleV2* s = wScheduleV2_Create(manager, uuid, "b", names);
  if (!s || wScheduleV2_Read(s, text.data(), text.size()) != 0) abort();
  return s;
}

void BM_WorstCaseRecompute(benchmark::State& state) {
  setenv("TZ", "Europe/Stockholm", 1);
  Folder folder;
  wSchedulesV2 manager{};
  wString_Initialize(&manager.m_Folder, 16);
  wString_Set(&manager.m_Folder, "wSchedules");
  wScheduleV2* s;
  {
    LogQuiet q;
    s = Schedule(&manager, 1,
                 ItemText(1, "[\"all\"]", "[{\"start\":\"feb,30\",\"end\":\"feb,30\"}]",
                          "{\"range\":[{\"start\":\"2020-01-01\",\"end\":\"2020-02-01\"},"
                          "{\"start\":\"2021-01-01\",\"end\":\"2021-02-01\"},"
                          "{\"start\":\"2022-01-01\",\"end\":\"2022-02-01\"}],\"event\":[]}"));
  }
  auto* item = static_cast<wScheduleV2Item*>(s->m_Items.m_First->m_Value);
  const uint64_t now = 1772442000;  // 2026-03-02 10:00 local
  for (auto _ : state) {
    item->m_State = wScheduleV2Item_State_Ended;  // so no "itemEnded" line is appended each time
    wScheduleV2Item_Recompute(item, now);
    benchmark::DoNotOptimize(item->m_NextStart.m_Epoch);
  }
  if (item->m_State != wScheduleV2Item_State_Ended) state.SkipWithError("the scan found an occurrence");
  state.SetLabel("one item, 365 days scanned");
  wScheduleV2_Dispose(s);
  wString_Dispose(&manager.m_Folder);
}
BENCHMARK(BM_WorstCaseRecompute)->Unit(benchmark::kMicrosecond);

void BM_Evaluate200x10(benchmark::State& state) {
  setenv("TZ", "Europe/Stockholm", 1);
  Folder folder;
  wSchedulesV2 manager{};
  wString_Initialize(&manager.m_Folder, 16);
  wString_Set(&manager.m_Folder, "wSchedules");
  const uint64_t now = 1772442000;  // Monday 2026-03-02 10:00 local: half the items active
  uint64_t m = 1000;
  {
    LogQuiet q;
    for (int i = 0; i < 200; ++i) {
      std::string items;
      for (int k = 0; k < 10; ++k) {
        if (k) items += ",";
        items += ItemText(k, k % 2 ? "[\"mon\",\"wed\"]" : "[\"tue\",\"sat\"]", "[]", "{\"range\":[],\"event\":[]}");
      }
      LinkedList_AddLast(&manager.m_Schedules, Schedule(&manager, i, items));
    }
    // The first pass arms each schedule, the second computes every item.
    wSchedulesV2_Evaluate(&manager, m, now);
    m += 1000;
    wSchedulesV2_Evaluate(&manager, m, now);
  }
  for (auto _ : state) {
    m += 1000;
    wSchedulesV2_Evaluate(&manager, m, now);
  }
  state.SetLabel("200 schedules x 10 items");
  for (LinkedList_Node* n = manager.m_Schedules.m_First; n; n = n->m_Next)
    wScheduleV2_Dispose(static_cast<wScheduleV2*>(n->m_Value));
  LinkedList_Dispose(&manager.m_Schedules);
  wString_Dispose(&manager.m_Folder);
}
BENCHMARK(BM_Evaluate200x10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
