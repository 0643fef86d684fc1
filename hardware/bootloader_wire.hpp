#pragma once
#include <cstdint>

// The module's boot loader as both ends of the hardware line see it: the session address,
// the methods and their bodies, the firmware file (".ofw") layout, the download server's
// paths, and the timing of the exchange. The controller's client and the simulated
// module use these names only.

namespace BootWire {

// ---- Session ------------------------------------------------------------------------------

inline constexpr const char* Function = "QSR-BTL";
inline constexpr const char* Channel = "BTL";

// ---- Methods and bodies (all integers big-endian) ---------------------------------------

// Module -> controller, both spellings are in the field:
//   u8 version 1 | u8 mode | u8 modelID | modelName NUL (<= 32) | u8 hwVersion | u8 hwBeta |
//   u32 fwVersion | in firmware mode: u32 fwTarget | fwRelease NUL (<= 16)
inline constexpr const char* MethodHeartbeat = "Heartbeat";
inline constexpr const char* MethodHeartBeat = "HeartBeat";
inline constexpr uint8_t HeartbeatVersion = 1;
inline constexpr uint32_t ModelNameMax = 32;
inline constexpr uint32_t ReleaseMax = 16;

enum Mode : uint8_t {
  Mode_Unknown = 0,     // what a mode above 3 is stored as
  Mode_Bootloader = 1,
  Mode_Firmware = 2,
  Mode_Max = 3,
};

inline constexpr const char* MethodErase = "Erase";            // controller -> module, empty
inline constexpr const char* MethodErased = "Erased";          // module -> controller, ignored
// controller -> module: float progress | u8 n | n bytes of the program line
inline constexpr const char* MethodProgram = "Program";
// module -> controller: u8 n | n bytes (the module echoes the line it wrote)
inline constexpr const char* MethodProgrammed = "Programmed";
// controller -> module: the file's verify record (u32 start, u32 length, u16 CRC)
inline constexpr const char* MethodVerify = "Verify";
inline constexpr const char* MethodVerified = "Verified";      // module -> controller, ignored
inline constexpr const char* MethodReboot = "Reboot";          // controller -> module, empty

// fwTarget values with a meaning of their own; 2 and above name a version.
inline constexpr uint32_t TargetLatest = 0;
inline constexpr uint32_t TargetDisabled = 1;
inline constexpr uint32_t TargetFirstVersion = 2;

// ---- Firmware file ----------------------------------------------------------------------
//   0 MD5 of the L bytes from offset 20 | 16 u32 L | 20 u32 compileTime | release NUL |
//   modelName NUL | swName NUL | u8 modelID | u32 fwVersion | build NUL |
//   u32 FirmwareLineCount | lines (u8 n, n bytes) | last 10: u32 start, u32 length, u16 CRC
inline constexpr uint32_t HashSize = 16;
inline constexpr uint32_t HashedOffset = 20;
inline constexpr uint32_t VerifyRecordSize = 10;
inline constexpr const char* BuildProduction = "production";
// Texts in the header are at most this long; a longer one makes the file unreadable.
inline constexpr uint32_t HeaderTextMax = 64;
// The largest firmware file taken from the server or the disk (module flash is far smaller).
inline constexpr uint32_t FileMax = 1024 * 1024;
// The list answer is a short JSON document; a larger one is refused.
inline constexpr uint32_t ListMax = 64 * 1024;

// ---- Download server ----------------------------------------------------------------------

inline constexpr const char* BasePath = "/KivoController/firmware2";
// base, modelName, modelID, "beta"/"production", fwRelease, version
inline constexpr const char* FileUrlFormat = "%s/%s/v%u/%s/%s/%u.ofw";
inline constexpr const char* ListUrlFormat = "%s/%s/v%u/%s/%s/?json=true";
// folder, modelName, modelID, "beta"/"stable", fwRelease, version
inline constexpr const char* LocalFileFormat = "%s/%s_v%u_%s_%s_%u.ofw";
inline constexpr const char* Folder = "HW";

// ---- Timing (monotonic ms) ----------------------------------------------------------------

inline constexpr uint64_t StateTimeoutMs = 15000;  // every state without progress
inline constexpr uint64_t RepeatMs = 500;          // a command the module has not answered
inline constexpr uint32_t ListTimeoutMs = 5000;    // silence on the list request
inline constexpr uint32_t FileTimeoutMs = 10000;   // silence on the file download
// A module found up to date is not looked up again on the server before this much time
// (it reports itself every few seconds; each lookup is a request to the server).
inline constexpr uint64_t LookupIntervalMs = 60000;
// The module-information block is printed when it changed, else at most this often.
inline constexpr uint64_t InfoPrintMs = 60000;
// Program attempts without a verify before the client halts.
inline constexpr uint32_t MaxAttempts = 3;

}  // namespace BootWire
