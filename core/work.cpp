#include "core/work.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/kivocore.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

namespace {
constexpr uint64_t kOtaNoticeAfterMs = 30000;
}

void KivoCore_Work() {
  // One reading of each clock for the pass and the checks after it (a pass is short).
  const uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Pass(now, SystemTimeMS(nullptr));
  if (g_KivoCore.m_ExitDeadline != 0 && now >= g_KivoCore.m_ExitDeadline) exit(0);
  if (!g_KivoCore.m_OtaNoticeShown && now - g_KivoCore.m_StartTime >= kOtaNoticeAfterMs) {
    g_KivoCore.m_OtaNoticeShown = 1;
    Log_Printf("Checking for OTA updates...\r\n");
  }
}
