/*
 * Puts each test in a fresh folder with a known time zone and its own schedule manager, and leaves
 * and removes the folder afterwards. The manager's folder name is relative, so it points into the
 * temporary directory only while the process stays there. The text and epoch helpers convert in
 * whatever zone was set last.
 */
#pragma once
// Shared pieces of the schedule tests: a working folder with "wSchedules" (the tests chdir
// into it), a time zone set through TZ, and a local manager record.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "schedules/schedule.hpp"
#include "tests/support/tempdir.hpp"

namespace schedules_test {

inline void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  // The C library takes up the new TZ here, for the whole process.
  tzset();
}

// Local "YYYY-MM-DD HH:MM:SS" to epoch in the current zone.
inline int64_t Local(const char* text) {
  DateTime d{};
  EXPECT_EQ(DateTime_ParseLocal(&d, text), 0) << text;
  return static_cast<int64_t>(d.m_Epoch);
}

inline std::string LocalText(uint64_t epoch) {
  DateTime d{};
  DateTime_SetEpoch(&d, epoch);
  return d.m_Local.m_DateTime;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// `jq -e EXPR FILE` succeeds.
inline bool Jq(const std::string& expr, const std::string& file) {
  // With -e, jq exits non-zero when the last result is false or null, so a missing file, a bad
  // expression and an untrue one all give false. Both arguments stand inside single quotes and
  // must not contain any.
  std::string cmd = "jq -e '" + expr + "' '" + file + "' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

class Workdir : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZone("UTC");
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo_sched_"));
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    m_OldCwd = cwd;
    ASSERT_EQ(chdir(m_Dir.Path().c_str()), 0);
    ASSERT_EQ(system("mkdir -p wSchedules"), 0);
    wString_Initialize(&m_Manager.m_Folder, 16);
    wString_Set(&m_Manager.m_Folder, "wSchedules");
  }
  void TearDown() override {
    wString_Dispose(&m_Manager.m_Folder);
    LinkedList_Dispose(&m_Manager.m_Schedules);
    // TearDown runs even when an ASSERT ended SetUp early, so the old directory may not have been
    // recorded yet.
    if (!m_OldCwd.empty()) {
      EXPECT_EQ(chdir(m_OldCwd.c_str()), 0);
    }
    m_Dir.Remove();
    SetZone("UTC");
  }
  std::string Path(const std::string& rel) const { return m_Dir.Path() + "/" + rel; }

  wScheduleV2* NewSchedule(const char* uuid, const char* name = "App/Sched") {
    const char* names[8] = {"Heat", "Light", "", "", "", "", "", ""};
    return wScheduleV2_Create(&m_Manager, uuid, name, names);
  }

  TestTempDir m_Dir;
  std::string m_OldCwd;
  wSchedulesV2 m_Manager{};
};

}  // namespace schedules_test
