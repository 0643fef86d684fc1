#pragma once
#include <cstdint>

#include "hardware/hardware.hpp"
#include "net/ntpclient.hpp"

// The hardware master: the priority task that runs the line, the discovery answers for
// other controllers (a session on the controller's cloud device), and the hourly check of
// the module's clock against NTP time.

struct StateMachineTask;

// What the hardware service needs from the assembly, filled in before it starts. Every
// hook may stay null; the defaults are given.
struct Hardware_Host {
  // A session on the controller's cloud device; *handle closes it. Null: no discovery.
  dIdeSession* (*m_OpenCloudSession)(const char* uuid, const ComValue* function, const ComValue* channel,
                                     void** handle);
  void (*m_CloseCloudSession)(void* handle);
  // The core configuration's text for a key ("name", "area"), or null.
  const char* (*m_ConfigString)(const char* key);
  // The controller's own 16-byte identity for the discovery answer. Null: zeros.
  void (*m_Identity)(uint8_t out[16]);
  // Sets the system wall clock (ms since 1970). 0 done. Null: clock_settime. Only called
  // when the setting set_clock allows it.
  int (*m_SetWallClock)(uint64_t ms);
  // Starts an NTP request. Null: the configured server (setting "ntp").
  int (*m_NtpGet)(NTPClient_Callback callback, void* user);
};
extern Hardware_Host g_HardwareHost;

struct HardwareMaster {
  Hardware* m_Hardware;
  dIdeSession* m_Session;      // "Hardware"/1 on the cloud device, or null
  void* m_SessionHandle;
  StateMachineTask* m_Task;    // priority task
  uint8_t m_TimerAdded;
  uint64_t m_NtpSuccessAt;     // monotonic ms of the last good NTP answer (0 none)
  uint32_t m_Discovers;        // answered
  // The first check ran before the module's clock was known (the records come with the
  // first synchronisation): it runs again as soon as the clock has reported, not an hour later.
  uint8_t m_ClockChecked;
};

// Opens the discovery session, creates the priority task and the hourly timer (first due
// at once). 0; -1 the task could not be created.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware);
// Removes the timer, marks the task for removal, closes the session.
void HardwareMaster_Dispose(HardwareMaster* master);

void HardwareMaster_Work(StateMachineTask* task, uint64_t now);
// The discovery session's message callback (context: the master).
int HardwareMaster_MessageReceived(void* master, ComMessage* message, uint64_t now);
// The hourly timer: asks NTP.
void HardwareMaster_SchedulerTask(void* master, uint64_t now, uint64_t wallNow, uint64_t nextDue);
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, int status, void* master, uint64_t timeMs);
// The clock step behind the callback, with the wall clock given: the controller's clock
// from a fresh module report (only when NTP did not answer within the hour and set_clock
// allows it), then the module's clock from NTP time.
void HardwareMaster_ClockSync(HardwareMaster* master, int failed, uint64_t ntpMs, uint64_t now, uint64_t wallNow);
