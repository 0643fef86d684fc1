#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "hardware/devicerecord.hpp"
#include "hardware/peripheral.hpp"
#include "hardware/sim/bootloader.hpp"

// The module side of the hardware line, for the I/O-module simulator and the tests: a
// module with a configurable set of peripherals, its own copy of the settings with change
// times, value reports (inputs on change and every 10 s, the clock every 10 s), output
// feedback, its half of the settings synchronisation, and its boot loader
// (hardware/sim/bootloader.hpp). It runs over any byte stream
// given as a file descriptor (the master side of a pseudo-terminal).

struct IOModule;

// Every event as one JSON object text ({"event":"value",...}).
using IOModule_EventFunction = void (*)(void* context, const std::string& json);

struct IOModule_Channel {
  Peripheral m_Record;       // the module's record of the peripheral (m_Hardware null)
  ComValue m_Value;          // the module's present value
  uint64_t m_NextReport;     // monotonic ms of the next periodic report
  uint64_t m_LastRtcWrite;   // last clock value the controller wrote (a repeat is ignored)
  uint8_t m_Dirty;           // configuration changed here: send it to the controller
};

struct IOModule {
  int m_Fd = -1;
  double m_NoiseRate = 0;     // probability that a written byte gets one bit flipped
  uint8_t m_Silent = 0;       // neither reads nor writes
  uint32_t m_NoiseSeed = 1;
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  dIdeDevice* m_Device = nullptr;
  dIdeSession* m_Session = nullptr;
  dIdeSession* m_BootSession = nullptr;  // "QSR-BTL"/"BTL": heartbeats and the boot loader
  IOModuleBoot m_Boot;
  HardwareDeviceRecord m_Settings{};
  uint8_t m_SettingsDirty = 1;      // announce the device record ("Device" request)
  uint64_t m_NextDeviceRequest = 0;
  uint8_t m_RequestOutstanding = 0; // one module request at a time
  std::vector<IOModule_Channel> m_Channels;
  int64_t m_ClockOffsetMs = 0;      // module clock = wall clock + offset
  uint64_t m_Now = 0;
  uint64_t m_WallNow = 0;           // the wall clock of the last step
  IOModule_EventFunction m_Event = nullptr;
  void* m_EventContext = nullptr;
  // Counters.
  uint32_t m_ValuesIn = 0, m_ValuesOut = 0, m_SyncRequests = 0, m_SyncAnswers = 0, m_BitsFlipped = 0;
};

// Peripheral list text: comma-separated KIND or KIND:COUNT with KIND one of DI, DO, AI,
// AO, RTC ("DI:4,DO:4,AI:2,AO:2,RTC"). Fills `channels` with fresh records (saveTime
// `saveTime`). true when the text is valid and names at most 64 peripherals.
bool IOModule_ParseKinds(const std::string& desc, uint64_t saveTime, std::vector<IOModule_Channel>* channels);

// Sets the module up on `fd` (not owned) with the channels given (their records keep
// their change times) and the device record. 0, or -1.
int IOModule_Initialize(IOModule* module, int fd, std::vector<IOModule_Channel> channels,
                        const HardwareDeviceRecord& settings, uint64_t now);
void IOModule_Dispose(IOModule* module);

// One step at monotonic `now` and wall clock `wallNow`.
void IOModule_Work(IOModule* module, uint64_t now, uint64_t wallNow);

// Sets a present value (an input's new reading, or an output forced at the module): it
// is reported at once. -1 no such peripheral.
int IOModule_SetValue(IOModule* module, uint16_t id, const ComValue* value);
// A configuration change made at the module (name, option, lead byte): stamped with the
// wall clock and sent to the controller. -1 no such peripheral.
int IOModule_Configure(IOModule* module, uint16_t id, const char* name, int option, int lead, uint64_t wallNow);
// The module clock (wall clock + offset).
uint64_t IOModule_Clock(const IOModule* module, uint64_t wallNow);
IOModule_Channel* IOModule_Find(IOModule* module, uint16_t id);

// The value a kind starts with (BOOL false, DOUBLE 0, the clock UI64).
void IOModule_DefaultValue(const Peripheral& record, ComValue* value);
// A value text for a peripheral: "true"/"false"/number for digital and analogue, ms for the clock.
bool IOModule_ParseValue(const Peripheral& record, const std::string& text, ComValue* value);
std::string IOModule_ValueJson(const ComValue* value);
