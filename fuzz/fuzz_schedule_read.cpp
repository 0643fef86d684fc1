// Schedule file reader from untrusted bytes, with a round-trip property: whatever loads is
// written, and that text loads again to the same items and writes the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/log_quiet.hpp"
#include "schedules/schedule.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {
wSchedulesV2 g_Manager;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Stockholm", 1);
  wString_Initialize(&g_Manager.m_Folder, 16);
  wString_Set(&g_Manager.m_Folder, "wSchedules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* uuid = "11111111-2222-4333-8444-555555555555";
  wScheduleV2* first = wScheduleV2_Create(&g_Manager, uuid, "n", nullptr);
  if (!first) return 0;
  int rc = wScheduleV2_Read(first, reinterpret_cast<const char*>(data), size);
  if (rc == 0) {
    std::string text1;
    wScheduleV2_Write(first, &text1);
    wScheduleV2* second = wScheduleV2_Create(&g_Manager, uuid, "n", nullptr);
    if (wScheduleV2_Read(second, text1.data(), text1.size()) != 0) {
      fprintf(stderr, "written text does not load:\n%s\n", text1.c_str());
      abort();
    }
    // An item without a plan reads back with a load code (its "repeat" is written empty),
    // so equal items means the same count and the same written text.
    if (second->m_Items.m_Count != first->m_Items.m_Count) {
      fprintf(stderr, "items %d -> %d:\n%s\n", first->m_Items.m_Count, second->m_Items.m_Count, text1.c_str());
      abort();
    }
    std::string text2;
    wScheduleV2_Write(second, &text2);
    if (text1 != text2) {
      fprintf(stderr, "not stable:\n%s\n---\n%s\n", text1.c_str(), text2.c_str());
      abort();
    }
    wScheduleV2_Dispose(second);
  }
  wScheduleV2_Dispose(first);
  return 0;
}
