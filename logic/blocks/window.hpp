#pragma once
#include <cstdint>

#include "foundation/comvalue.hpp"
#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Window (1201): sends an on/off flag, a brightness and four levels (Red, Green, Blue,
// Clear) to a remote device over a dIde session of its own, every "Interval" seconds and
// at once when a setting changes, and watches the confirmations: "Error" follows the last
// answer, "Online" drops four intervals after the last confirmation.

struct ComMessage;
struct dIdeDevice;
struct dIdeSession;

// The device of the cloud network, for a window whose "NetworkID" is "*". Filled by the
// assembly (the cloud client sits above the blocks); null or a null answer: none.
struct LogicsWindowBinding {
  dIdeDevice* (*m_CloudDevice)();
};
extern LogicsWindowBinding g_LogicsWindowBinding;

// The session UUID of every window's session.
inline constexpr const char* LogicsWindow_SessionUuid = "490ee04b-c1fd-11c5-b9c6-0a5bdaa285ae";
inline constexpr const char* LogicsWindow_Method = "SET";
inline constexpr int32_t LogicsWindow_BodyBytes = 7;
inline constexpr uint64_t LogicsWindow_TimeoutMs = 1000;
inline constexpr int LogicsWindow_Retries = 1;

// The settings a message carries.
struct LogicsWindowLevels {
  uint8_t m_Activate;
  double m_Interval, m_Brightness, m_Red, m_Green, m_Blue, m_Clear;
};

struct LogicsWindow {
  LogicsBlock* m_Block;
  const void* m_ActivateIn;   // BOOL "Activate"
  const void* m_ColorIn;      // STRING "Color" (kept, never sent)
  const void* m_BrightnessIn; // DEC "Brightness"
  const void* m_RedIn;        // DEC "Red"
  const void* m_GreenIn;      // DEC "Green"
  const void* m_BlueIn;       // DEC "Blue"
  const void* m_ClearIn;      // DEC "Clear"
  const void* m_IntervalIn;   // DEC "Interval"
  uint8_t m_Online;
  uint8_t m_Error;
  wString m_NetworkID, m_FunctionID, m_ChannelID, m_DeviceID, m_Color;
  dIdeDevice* m_Device;
  uint8_t m_OwnDevice;        // created by this block (else the cloud network's)
  dIdeSession* m_Session;
  double m_NextSend;          // seconds; 0 at start
  double m_OnlineDeadline;    // seconds; 0 at start
  uint8_t m_InFlight;
  LogicsWindowLevels m_Current;
  LogicsWindowLevels m_Sent;       // what the message in flight carries
  LogicsWindowLevels m_Confirmed;  // what the device confirmed last
};

// The 7-byte body of a "SET" message for these settings.
void Logics_Window_FillBody(const LogicsWindowLevels* levels, uint8_t body[LogicsWindow_BodyBytes]);

int Logics_Window_Initialize(LogicsBlock* block, void** instance);
int Logics_Window_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Window_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Window_Work(void* instance, int32_t pulse, double now);
void Logics_Window_Dispose(void* instance);
// The event callback of the window's messages (context: the window; `now` in ms).
int Logics_Window_SetCallback(void* window, int event, ComMessage* message, ComMessage* related, uint64_t now);
