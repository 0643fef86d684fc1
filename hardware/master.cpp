/*
 * Runs the hardware record as a scheduled task, answers discovery requests on a cloud session and
 * keeps the clocks of controller and module in step. HardwareMaster_Work drives the line and asks
 * for network time once the module has first reported its clock; a repeating timer asks again
 * later. Each answer ends in HardwareMaster_ClockSync, which may set the local clock from the
 * module and then the module's clock from network time. HardwareMaster_Initialize must come before
 * all of this, and HardwareMaster_Dispose clears m_Hardware so that late callbacks find nothing to
 * work on.
 */
#include "hardware/master.hpp"

#include <time.h>

#include <cstring>

#include "foundation/clock.hpp"
#include "foundation/datetime.hpp"
#include "foundation/log.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/timers.hpp"

using namespace HardwareWire;

// Hooks supplied by the host program. Each one is tested before use, and a missing hook means a
// fallback or a skipped step.
Hardware_Host g_HardwareHost;

namespace {

int SystemSetWallClock(uint64_t ms) {
  timespec ts{};
  // Splits milliseconds into whole seconds and nanoseconds: 1,234,567 ms gives 1234 s and
  // 567,000,000 ns.
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

// Subtracts the smaller from the larger because unsigned values would wrap: 3 and 5 give 2 either
// way round.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// A missing hook or key gives an empty string, so callers can use strlen on the result.
const char* ConfigText(const char* key) {
  const char* v = g_HardwareHost.m_ConfigString != nullptr ? g_HardwareHost.m_ConfigString(key) : nullptr;
  return v != nullptr ? v : "";
}

void AnswerDiscover(HardwareMaster* master, ComMessage* request) {
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(master->m_Session, -1, request, &r) != 0 || r == nullptr) {
    wrintf("Failed to create reponse message!\r");
    return;
  }
  // Without an identity hook these 16 bytes go out as zeros, which keeps the fields after them in
  // place.
  uint8_t identity[16] = {};
  if (g_HardwareHost.m_Identity != nullptr) g_HardwareHost.m_Identity(identity);
  const char* name = ConfigText("name");
  const char* area = ConfigText("area");
  Buffer_AddUInt8(&r->body, DiscoverVersion);
  Buffer_AddBuffer(&r->body, identity, sizeof identity);
  // The extra 1 sends the terminator too, which separates the name from the area behind it.
  Buffer_AddBuffer(&r->body, name, static_cast<uint32_t>(std::strlen(name) + 1));
  Buffer_AddBuffer(&r->body, area, static_cast<uint32_t>(std::strlen(area) + 1));
  int rc = dIdeSession_SendMessage(master->m_Session, r, DiscoverTimeoutMs, 1, nullptr, nullptr);
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i\r\n", rc);
    // A message that could not be sent is still ours and is destroyed here; after a successful
    // send it is not touched again.
    dIdeSession_DestroyMessage(master->m_Session->m_Device, r);
    return;
  }
  ++master->m_Discovers;
}

// Step 2: the controller's clock from the module's. Never from a stale report, never
// when NTP answered within the hour (NTP is the better source), never against set_clock=0.
void LocalFromModule(HardwareMaster* master, int failed, uint64_t moduleClock, uint64_t age, uint64_t now,
                     uint64_t wallNow) {
  // A small difference is left alone, so the clock is not set again for every slight drift.
  if (Distance(wallNow, moduleClock) <= ClockToleranceMs) return;
  // An answer that has just succeeded counts as recent by itself, because m_NtpSuccessAt is stored
  // only after this function returns.
  const bool ntpRecent = !failed || (master->m_NtpSuccessAt != 0 && now - master->m_NtpSuccessAt < NtpPeriodMs);
  if (age > RtcReportFreshMs) {
    wrintf("RTC: Module clock report is %llu ms old, local time left alone\r\n", static_cast<unsigned long long>(age));
  } else if (ntpRecent) {
    wrintf("RTC: NTP time known, local time left alone\r\n");
  } else if (!Args_GetBool("set_clock", 1)) {
    wrintf("RTC: set_clock=0, local time left alone\r\n");
  } else {
    int (*set)(uint64_t) = g_HardwareHost.m_SetWallClock != nullptr ? g_HardwareHost.m_SetWallClock : SystemSetWallClock;
    if (set(moduleClock) == 0)
      wrintf("RTC: Synced local time to remote time\r");
    else
      wrintf("RTC: Setting local time failed\r\n");
  }
}

}  // namespace

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware) {
  std::memset(master, 0, sizeof(*master));
  master->m_Hardware = hardware;
  if (g_HardwareHost.m_OpenCloudSession != nullptr) {
    ComValue function{}, channel{};
    ComValue_SetString(&function, DiscoverFunction, 0);
    ComValue_SetUInt8(&channel, DiscoverChannel);
    master->m_Session = g_HardwareHost.m_OpenCloudSession(DiscoverSessionId, &function, &channel, &master->m_SessionHandle);
    // The session is optional: without it there is no discovery, but the task and the timer are
    // still set up.
    if (master->m_Session != nullptr) {
      master->m_Session->m_FuncOut.m_Context = master;
      master->m_Session->m_FuncOut.received = HardwareMaster_MessageReceived;
    }
  }
  master->m_Task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  if (master->m_Task == nullptr) return -1;
  // A timer that cannot be added is not an error; the flag records it, so HardwareMaster_Dispose
  // removes only a timer that exists.
  master->m_TimerAdded = Scheduler_AddTimer(master, HardwareMaster_SchedulerTask, NtpPeriodMs, SchedulerTimer_Repeat) == 0;
  return 0;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
  if (master->m_TimerAdded) Scheduler_RemoveTimer(master);
  master->m_TimerAdded = 0;
  // The task is only marked for disposal. Should it run once more, it finds m_Hardware null and
  // returns.
  if (master->m_Task != nullptr) master->m_Task->m_Dispose = 1;
  master->m_Task = nullptr;
  if (master->m_Session != nullptr) {
    // The callbacks are cleared before the session is closed, so a message arriving meanwhile
    // cannot reach this master.
    master->m_Session->m_FuncOut.received = nullptr;
    master->m_Session->m_FuncOut.m_Context = nullptr;
    if (g_HardwareHost.m_CloseCloudSession != nullptr) g_HardwareHost.m_CloseCloudSession(master->m_SessionHandle);
  }
  master->m_Session = nullptr;
  master->m_SessionHandle = nullptr;
  master->m_Hardware = nullptr;
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now) {
  auto* master = static_cast<HardwareMaster*>(task->m_Context);
  if (master->m_Hardware == nullptr) return;
  Hardware_Work(master->m_Hardware, now);
  if (!master->m_ClockChecked) {
    Peripheral* rtc = Hardware_FindPeripheralByName(master->m_Hardware, NameRTC);
    if (rtc != nullptr && rtc->m_RemoteValue.m_Type == ComValue_Type_UI64) {
      // Set before the request so that later passes do not ask again; from then on the timer takes
      // over.
      master->m_ClockChecked = 1;
      HardwareMaster_SchedulerTask(master, now, 0, 0);
    }
  }
}

int HardwareMaster_MessageReceived(void* context, ComMessage* message, uint64_t /*now*/) {
  auto* master = static_cast<HardwareMaster*>(context);
  if (master == nullptr || message->method.m_Type != ComValue_Type_STRING) return 0;
  if (std::strcmp(message->method.m_Value.string, MethodDiscover) != 0) {
    ComMessage_Print("HardwareMaster_MessageReceived", message);
    return 0;
  }
  uint8_t version = 0;
  // A discover message of the wrong type or version is taken but gets no answer; other methods
  // return 0 as not taken.
  if (message->type != ComMessage_Type_Request || Buffer_ReadUInt8(&message->body, &version) != 0 ||
      version != DiscoverVersion)
    return 1;
  AnswerDiscover(master, message);
  return 1;
}

// Called by the timer and directly by HardwareMaster_Work, which can pass zeros because the time
// arguments are not used.
void HardwareMaster_SchedulerTask(void* context, uint64_t, uint64_t, uint64_t) {
  int rc = g_HardwareHost.m_NtpGet != nullptr ? g_HardwareHost.m_NtpGet(HardwareMaster_NTP_Callback, context)
                                              : NTPClient_GetConfigured(HardwareMaster_NTP_Callback, context);
  wrintf("NTPClient_Get: %i\r\n", rc);
}

void HardwareMaster_NTP_Callback(NTPClient*, uint64_t now, int status, void* context, uint64_t timeMs) {
  HardwareMaster_ClockSync(static_cast<HardwareMaster*>(context), status != 0, timeMs, now, SystemTimeMS(nullptr));
}

void HardwareMaster_ClockSync(HardwareMaster* master, int failed, uint64_t ntpMs, uint64_t now, uint64_t wallNow) {
  Hardware* h = master != nullptr ? master->m_Hardware : nullptr;
  // A null record gives a null peripheral, so an answer that comes after HardwareMaster_Dispose
  // ends at the check below.
  Peripheral* rtc = Hardware_FindPeripheralByName(h, NameRTC);
  if (rtc == nullptr) {
    wrintf("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n");
    return;
  }
  if (rtc->m_RemoteValue.m_Type == ComValue_Type_UI64) master->m_ClockChecked = 1;
  uint64_t moduleClock = 0;
  if (rtc->m_RemoteValue.m_Type == ComValue_Type_UI64) {
    // The module's clock has moved on since it reported.
    const uint64_t age = now >= rtc->m_RemoteTime ? now - rtc->m_RemoteTime : 0;
    // A clock reported as 10,000 at time 500 is taken as 10,200 at time 700.
    moduleClock = rtc->m_RemoteValue.m_Value.ui64 + age;
    wrintf("Remote time: %s\r\n", ms_time_to_string(nullptr, rtc->m_RemoteValue.m_Value.ui64, 1));
    // Each report is used once. With the value cleared, the next report is stored with a new
    // arrival time and does not look like a repeat.
    ComValue_Clear(&rtc->m_RemoteValue);
    LocalFromModule(master, failed, moduleClock, age, now, wallNow);
  }
  // The local clock was handled above because the module's clock is the fallback when network time
  // fails; the rest needs a valid network time.
  if (failed) return;
  // Zero stands for no success yet, so a success at time 0 is stored as 1.
  master->m_NtpSuccessAt = now != 0 ? now : 1;
  wrintf("NTP time: %s\r\n", ms_time_to_string(nullptr, ntpMs, 1));
  // Without a module report moduleClock is still 0, and the network time is then sent without a
  // comparison.
  if (moduleClock != 0 && Distance(ntpMs, moduleClock) <= ClockToleranceMs) return;
  // The claim is held only while the value is set; if another user holds the peripheral, this
  // round is skipped.
  if (Peripheral_Claim(rtc, master) != 0) {
    wrintf("Failed to take ownership of RTC!\r\n");
    return;
  }
  ComValue v{};
  ComValue_SetUInt64(&v, ntpMs);
  Peripheral_SetLocalValue(rtc, &v);
  wrintf("RTC: Synced remote time to NTP time\r");
  Peripheral_Release(rtc, master);
}
