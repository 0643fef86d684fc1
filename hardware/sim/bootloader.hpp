#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dide/message.hpp"

// The simulated module's firmware and boot loader, and the firmware files it takes.
//
// The module's flash starts at a base address; the firmware image at its start begins
// with a descriptor (magic "QFW1", u32 version, u32 image length, u16 CRC of the rest of
// the image, u16 zero). At power-up a valid descriptor runs the firmware (heartbeats in
// firmware mode with that version); anything else stays in the boot loader. The boot
// loader takes "Erase" (flash to 0xFF; a running firmware enters the boot loader first),
// "Program" lines (u8 n, then u32 address and n - 4 data bytes, written like NOR flash:
// bits only cleared), "Verify" (the CRC of a range) and "Reboot". Faults can be armed:
// a step that is not answered, a module that goes silent, or one that reboots.

struct IOModule;

enum IOModuleBoot_Fault : int {
  IOModuleBoot_Fault_None = 0,
  IOModuleBoot_Fault_Fail = 1,    // the step is not answered (a failed verify, a refused line)
  IOModuleBoot_Fault_Silent = 2,  // the module stops hearing and answering (for m_FaultMs, 0: until told)
  IOModuleBoot_Fault_Reboot = 3,  // the module reboots instead of answering
};
enum IOModuleBoot_Step : int {
  IOModuleBoot_Step_Erase = 0,
  IOModuleBoot_Step_Program = 1,
  IOModuleBoot_Step_Verify = 2,
};

inline constexpr uint32_t IOModuleBoot_DescriptorSize = 16;
inline constexpr uint32_t IOModuleBoot_DefaultBase = 0x08004000u;
inline constexpr uint32_t IOModuleBoot_DefaultFlash = 256 * 1024;
inline constexpr uint64_t IOModuleBoot_RebootMs = 300;        // silent while it restarts
inline constexpr uint64_t IOModuleBoot_DefaultHeartbeatMs = 2000;
// While the controller drives the boot loader it sends no heartbeats.
inline constexpr uint64_t IOModuleBoot_BusyMs = 2000;

struct IOModuleBoot {
  uint8_t m_Mode = 2;             // BootWire::Mode_Firmware or Mode_Bootloader
  uint8_t m_ModelID = 3;
  std::string m_ModelName = "KivoIO";
  uint8_t m_HwVersion = 1;
  uint8_t m_HwBeta = 0;
  uint32_t m_FwVersion = 0;       // of the running firmware
  uint32_t m_Base = IOModuleBoot_DefaultBase;
  std::vector<uint8_t> m_Flash = std::vector<uint8_t>(IOModuleBoot_DefaultFlash, 0xFF);
  uint32_t m_ImageEnd = 0;        // bytes from the base up to the highest programmed byte
  uint64_t m_HeartbeatMs = IOModuleBoot_DefaultHeartbeatMs;
  uint64_t m_NextHeartbeat = 0;
  uint64_t m_RebootAt = 0;        // rebooting: the module is back at this time (0: not rebooting)
  uint64_t m_SilentUntil = 0;     // a silent fault with a duration
  uint64_t m_LastCommand = 0;
  // One armed fault, cleared when it strikes.
  int m_FaultKind = IOModuleBoot_Fault_None;
  int m_FaultStep = IOModuleBoot_Step_Erase;
  uint32_t m_FaultAfter = 0;      // program lines taken before a program fault strikes
  uint64_t m_FaultMs = 0;
  uint32_t m_Lines = 0;           // lines taken since the last erase
  // Counters.
  uint32_t m_Erases = 0, m_Programs = 0, m_Verifies = 0, m_Reboots = 0, m_Refused = 0;
  uint8_t m_ImageChanged = 0;     // set when the flash changed; the owner may save it and clear it
};

// CRC of the verify record and the descriptor: the system's CRC-16 table, preset 0xFFFF.
uint16_t IOModuleBoot_Crc(const uint8_t* data, uint32_t length);
// Starts the module from its flash: firmware when the descriptor is valid, else the boot loader.
void IOModuleBoot_PowerUp(IOModuleBoot* boot);
// The version in a valid descriptor at the start of the flash, 0 when there is none.
uint32_t IOModuleBoot_ImageVersion(const IOModuleBoot* boot);
// The flash from the base up to the highest programmed byte.
std::vector<uint8_t> IOModuleBoot_Image(const IOModuleBoot* boot);
// Loads flash content (from the base). false when it does not fit.
bool IOModuleBoot_LoadImage(IOModuleBoot* boot, const std::vector<uint8_t>& image);
// Arms a fault ("fail", "silent", "reboot" at "erase", "program", "verify"). false for unknown names.
bool IOModuleBoot_Arm(IOModuleBoot* boot, const std::string& kind, const std::string& step, uint32_t after,
                      uint64_t ms);

// The module's side, called by the IOModule: heartbeats and reboots, and a message on
// "QSR-BTL"/"BTL".
void IOModuleBoot_Work(IOModule* module, uint64_t now);
int IOModuleBoot_Received(IOModule* module, ComMessage* message, uint64_t now);
// 1 while the module runs its boot loader or restarts (no firmware traffic).
int IOModuleBoot_InLoader(const IOModule* module);

// A firmware file for this module: the descriptor and payload as its image, in program
// lines of at most `chunk` data bytes (1..251) from the base address, with the header and
// the verify record. `image` receives the image the module should end up with.
struct IOModuleBoot_FileDesc {
  uint32_t m_Version = 2;
  std::string m_ModelName = "KivoIO";
  uint8_t m_ModelID = 3;
  std::string m_Release = "stable";
  std::string m_SwName = "kivo-io";
  std::string m_Build = "production";
  uint32_t m_CompileTime = 1700000000;
  uint32_t m_Base = IOModuleBoot_DefaultBase;
  uint32_t m_Chunk = 128;
};
std::vector<uint8_t> IOModuleBoot_MakeFile(const IOModuleBoot_FileDesc& desc, const std::vector<uint8_t>& payload,
                                           std::vector<uint8_t>* image);
