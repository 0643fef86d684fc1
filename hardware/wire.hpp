#pragma once
#include <cstdint>

// What travels between the controller and its I/O module on the hardware line, and what
// the controller keeps of it in the module file system: record versions and sizes,
// methods, answer codes, peripheral types and the timing of the exchange. Both ends (the
// hardware service and the module side used by the simulator) use these names only.

namespace HardwareWire {

// ---- Records -------------------------------------------------------------------------------

// Device settings record (file "device" and body of "Device"):
//   0 version 4 | 1 SaveTime u64 | 9 Peripherals u16 | 11 FW Target u32 | 15 FW Release 17 bytes
inline constexpr uint8_t DeviceVersion = 4;
inline constexpr uint32_t DeviceRecordSize = 32;
inline constexpr uint32_t ReleaseSize = 17;  // NUL-padded, always terminated inside
inline constexpr const char* DefaultRelease = "stable";

// Peripheral record (file "/PIO/<id>.pio" and, after a u16 id, body of "Peripheral"):
//   0 version 2 | 1 saveTime u64 | 9 type | 10 channel | 11 direction | 12 option |
//   13 name NUL-terminated (at most 32) | type data (version byte 1 first)
inline constexpr uint8_t PeripheralVersion = 2;
inline constexpr uint32_t PeripheralHeaderMax = 46;
inline constexpr uint32_t NameMax = 32;
inline constexpr uint32_t PeripheralRecordMax = PeripheralHeaderMax + 34;  // largest type data: 34
inline constexpr uint8_t TypeDataVersion = 1;

// The module addresses peripherals by a u16 id; a module never has more than this many (a
// "Device" record announcing more is refused: each peripheral costs a record and a file).
inline constexpr uint16_t MaxPeripherals = 64;

// Files in the module file system.
inline constexpr const char* DeviceFile = "device";
inline constexpr const char* PeripheralFolder = "/PIO";
inline constexpr const char* PeripheralFileFormat = "/PIO/%u.pio";

// ---- Peripheral types, directions and special names ---------------------------------------

enum PeripheralType : uint8_t {
  Type_None = 0,
  Type_DigitalInput = 2,
  Type_DigitalOutput = 3,
  Type_AnalogInput = 5,
  Type_AnalogOutput = 6,
  Type_RGB = 9,
  Type_RTC = 10,
};
inline constexpr uint8_t TypeMax = 10;     // a larger type from the wire or a file is refused
inline constexpr int TypeCount = TypeMax + 1;

inline constexpr uint8_t DirectionInput = 1;   // the module reports the value
inline constexpr uint8_t DirectionOutput = 2;  // the controller sets it

inline constexpr const char* NameRTC = "INT/RTC";
inline constexpr const char* NameKnob = "INT/Knob";
inline constexpr const char* NameLogo = "INT/Logo";
inline constexpr const char* NameA5VEnable = "INT/A5V_OUT_ENABLE";

// ---- Messages ------------------------------------------------------------------------------

inline constexpr const char* MethodDevice = "Device";
inline constexpr const char* MethodPeripheral = "Peripheral";
inline constexpr const char* MethodFirmware = "Firmware";  // module -> controller, information
// A value report has no method: u16 id, then one ComValue in its binary form.

inline constexpr uint8_t FirmwareInfoVersion = 1;
inline constexpr uint32_t ModelNameMax = 32;

// The dIde node both ends of the line give their device, so that each routes the other's
// messages (a node UUID would also name key files, which this private line has none of).
inline constexpr const char* LineNetwork = "Hardware";

// ---- Answer codes of "Device" and "Peripheral" (one signed byte) -------------------------

enum SyncCode : int8_t {
  Sync_OK = 0,              // the receiver took the sender's newer record
  Sync_NoChange = 1,        // both hold the same record
  Sync_ReceiverNewer = 2,   // followed by the receiver's record
  Sync_CountDiffers = 3,    // "Device" only, from the module: followed by its record
  Sync_Unreadable = -2,     // 254: the request body cannot be read ("Device")
  Sync_SaveFailed = -1,     // 255: the newer record cannot be saved
};
// Codes 128..255 are errors in general.
inline constexpr uint8_t SyncErrorFirst = 128;

// ---- Discovery by other controllers (session "Hardware"/1 on the cloud device) ----------

inline constexpr const char* DiscoverSessionId = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
inline constexpr const char* DiscoverFunction = "Hardware";
inline constexpr uint8_t DiscoverChannel = 1;
inline constexpr const char* MethodDiscover = "Discover";
inline constexpr uint8_t DiscoverVersion = 1;

// ---- Timing (monotonic ms unless said otherwise) --------------------------------------------

inline constexpr uint64_t SyncStartDelayMs = 1000;     // first sync step after the start
inline constexpr uint64_t DeviceRetryMs = 1000;        // next device request when sending failed
inline constexpr uint64_t DeviceWaitMs = 6000;         // next device request after an accepted send
inline constexpr uint64_t DeviceTimeoutMs = 5000;
inline constexpr uint64_t PeripheralTimeoutMs = 1000;
inline constexpr uint64_t ValueRepeatMs = 10000;       // every local value is repeated this often
inline constexpr uint64_t DiscoverTimeoutMs = 1000;
inline constexpr uint64_t NtpPeriodMs = 3600000;       // module clock against NTP, hourly
inline constexpr uint64_t ClockToleranceMs = 4000;     // clocks closer than this are left alone
// A module clock report older than this is never used to set the controller's clock.
inline constexpr uint64_t RtcReportFreshMs = 10000;
// Nothing heard from the module for this long: logged once as silent.
inline constexpr uint64_t ModuleSilentMs = 15000;
// Line settings.
inline constexpr int32_t BaudRate = 115200;
inline constexpr const char* DefaultPort = "/dev/ttyUSB4";

}  // namespace HardwareWire
