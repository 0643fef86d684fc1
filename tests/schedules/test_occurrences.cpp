// The week rule's occurrences against an independent table computed by dateutil's rrule
// (tests/schedules/occurrences.py) in three zones, across the spring and autumn
// daylight-saving changes: every occurrence from 1 March to 15 November 2026 is found by
// recomputing at the end of the previous one.

#include <cstdio>
#include <string>

#include "schedules/schedule.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/schedules_rig.hpp"

using namespace schedules_test;

namespace {

// Kept in step with ITEMS in occurrences.py.
struct ItemSpec {
  const char* m_Name;
  const char* m_Repeat;
  const char* m_Excludes;
};
// D's yearly range starts in December and ends in September, so it runs across the turn of the
// year, and its excluded fortnight in July falls inside it.
const ItemSpec kItems[] = {
    {"A",
     R"({"type":"week","days":["all"],"time":[{"start":"08:00:00","end":"17:00:00"},{"start":"00:00:00","end":"06:00:00"}],"range":[]})",
     R"({"range":[],"event":[]})"},
    {"B", R"({"type":"week","days":["sun"],"time":[{"start":"00:30:00","end":"04:00:00"}],"range":[]})",
     R"({"range":[],"event":[]})"},
    {"C",
     R"({"type":"week","days":["mon","wed","fri"],"time":[{"start":"12:00:00","end":"13:00:00"}],"range":[{"start":"mar,15","end":"apr,15"},{"start":"okt,20","end":"nov,5"}]})",
     R"({"range":[],"event":[]})"},
    {"D",
     R"({"type":"week","days":["tue","sat"],"time":[{"start":"22:00:00","end":"23:30:00"}],"range":[{"start":"dec,1","end":"sep,1"}]})",
     R"({"range":[{"start":"2026-07-01","end":"2026-07-15"}],"event":[]})"},
};

// Builds one line per occurrence, "name start end" in epoch seconds, item after item in the order
// of kItems. Local() turns wall-clock text into epochs under the current zone, so SetZone must
// have run before the call.
std::string Table() {
  std::string out;
  int64_t from = Local("2026-03-01 00:00:00");
  int64_t limit = Local("2026-11-15 00:00:00");
  for (const ItemSpec& entry : kItems) {
    const char* uuid = "11111111-2222-4333-8444-555555555555";
    std::string file = std::string("{\"version\":2,\"uuid\":\"") + uuid +
                       "\",\"name\":\"n\",\"items\":[{\"uuid\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"title\":\"" +
                       entry.m_Name + "\",\"startDate\":\"2026-01-01\",\"excludes\":" + entry.m_Excludes +
                       ",\"repeat\":" + entry.m_Repeat + "}]}";
    wSchedulesV2 manager{};
    wString_Initialize(&manager.m_Folder, 16);
    wString_Set(&manager.m_Folder, "wSchedules");
    wScheduleV2* s = wScheduleV2_Create(&manager, uuid, "n", nullptr);
    EXPECT_EQ(wScheduleV2_Read(s, file.data(), file.size()), 0);
    EXPECT_EQ(s->m_Items.m_Count, 1);
    // EXPECT is used above because ASSERT cannot return from a function with a result, so this
    // check keeps an empty item list from being dereferenced.
    if (s->m_Items.m_Count == 1) {
      auto* item = static_cast<wScheduleV2Item*>(s->m_Items.m_First->m_Value);
      int64_t now = from;
      // The cap stops the test from hanging if a recompute fails to move forward. Item A needs the
      // most rounds: 259 days from 1 March to 15 November with two windows each make 518, far
      // below 2000.
      for (int guard = 0; guard < 2000; ++guard) {
        wScheduleV2Item_Recompute(item, static_cast<uint64_t>(now));
        if (item->m_State == wScheduleV2Item_State_Ended) break;
        int64_t st = static_cast<int64_t>(item->m_NextStart.m_Epoch);
        int64_t en = static_cast<int64_t>(item->m_NextEnd.m_Epoch);
        if (st >= limit) break;
        out += std::string(entry.m_Name) + " " + std::to_string(st) + " " + std::to_string(en) + "\n";
        // The end of a window counts as outside it, so recomputing at that instant must give the
        // next window. If it gave the same one again, the line would repeat until the cap.
        now = en;
      }
    }
    // The schedule was created with a pointer to the manager, so it goes first and the manager's
    // folder string after it.
    wScheduleV2_Dispose(s);
    wString_Dispose(&manager.m_Folder);
  }
  return out;
}

// Runs the script and returns its whole output, or an empty string if no process could be started.
// The command names no zone; the child inherits this process's environment.
std::string Python() {
  std::string cmd = std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR + "/tests/schedules/occurrences.py";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << "the python script failed (python3-dateutil installed?)";
  return out;
}

class Occurrences : public Workdir {};

TEST_F(Occurrences, WeekRuleMatchesRruleInThreeZones) {
  for (const char* zone : {"Europe/Stockholm", "America/New_York", "UTC"}) {
    SCOPED_TRACE(zone);
    SetZone(zone);
    LogCapture_Start();
    std::string ours = Table();
    LogCapture_Stop();
    std::string theirs = Python();
    // Without this check two empty tables would compare equal and the test would pass with nothing
    // compared.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
    // The table crosses both changes: two of A's windows are not 6 or 9 hours long,
    // except in UTC.
    int odd = 0;
    size_t at = 0;
    while ((at = ours.find("A ", at)) != std::string::npos) {
      long long st = 0, en = 0;
      // In Stockholm the night window lasts 5 hours (18000 s) on 29 March and 7 hours (25200 s) on
      // 25 October, which gives two odd ones. New York gets its two on 8 March and 1 November.
      if (sscanf(ours.c_str() + at, "A %lld %lld", &st, &en) == 2 && en - st != 6 * 3600 && en - st != 9 * 3600) ++odd;
      at += 2;
    }
    EXPECT_EQ(odd, std::string(zone) == "UTC" ? 0 : 2);
  }
}

// The night window on the change days, spelled out for one zone.
TEST_F(Occurrences, NightWindowOnStockholmChangeDays) {
  SetZone("Europe/Stockholm");
  LogCapture_Start();
  std::string ours = Table();
  LogCapture_Stop();
  // The leading "A " and the closing line break make the search match a complete line of item A,
  // not a part of a longer number.
  auto has = [&](const char* s, const char* e) {
    return ours.find("A " + std::to_string(Local(s)) + " " + std::to_string(Local(e)) + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("2026-03-29 00:00:00", "2026-03-29 06:00:00"));
  EXPECT_EQ(Local("2026-03-29 06:00:00") - Local("2026-03-29 00:00:00"), 5 * 3600);
  EXPECT_TRUE(has("2026-10-25 00:00:00", "2026-10-25 06:00:00"));
  EXPECT_EQ(Local("2026-10-25 06:00:00") - Local("2026-10-25 00:00:00"), 7 * 3600);
}

}  // namespace
