#pragma once
#include <cstdint>

#include "dide/link.hpp"
#include "dide/serial_link.hpp"
#include "foundation/fileeeprom.hpp"
#include "foundation/serialport.hpp"
#include "hardware/fs/hardwarememory.hpp"
#include "hardware/fs/hwfs.hpp"
#include "hardware/hardware.hpp"
#include "hardware/master.hpp"

// Native application "Hardware": owns the I/O-module line (setting "hardware_port",
// 115200 baud 8N1), the module file system on "hardware.dat" and the hardware record.

struct App;

inline constexpr const char HARDWARE_APP_ID[] = "0efaeefa-135f-487b-aea1-4067078e4d5f";
inline constexpr const char HARDWARE_APP_NAME[] = "Hardware";
inline constexpr const char HARDWARE_APP_ICON[] = "5807222";
inline constexpr const char HARDWARE_DAMAGED_COPY[] = "hardware.dat.bad";

struct HardwareNAPP {
  App* m_App;
  SerialPort m_Port;
  dIdeLink m_Link;
  FileEEPROM m_EEPROM;
  HardwareMemory m_Memory;
  HWFS m_Fs;
  HardwareMaster m_Master;
  uint8_t m_Started;
};

extern HardwareNAPP g_HardwareNAPP;
// The hardware record while the application runs with hardware; null otherwise.
extern Hardware* g_Hardware;

// 0; -1 the application is not registered. Without a usable hardware.dat the application
// runs without hardware (g_Hardware stays null).
int HardwareNAPP_Start(void* userData);
// 0; -1 the application is not registered.
int HardwareNAPP_Stop(void* userData);
