#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"

// The device side of a VuzuvOve line, for the simulator, the tests and the benchmark:
// devices that bind themselves to the controller, report their peripherals and take the
// values the controller sends. A peripheral whose UUID index byte is odd is driven by the
// controller (the device takes the controller's value), an even one by the device.

struct VuzuvOveSim;

using VuzuvOveSim_EventFunction = void (*)(void* context, const std::string& json);

struct VuzuvOveSim_Peripheral {
  uint8_t m_Uuid[16];
  ComValue m_Local;
  ComValue m_Remote;
  uint8_t m_Dirty;
  uint64_t m_LastSend;
};

struct VuzuvOveSim_Device {
  VuzuvOveSim* m_Sim;
  dIdeDevice* m_Device;
  dIdeSession* m_BindSession;   // no function, no channel
  dIdeSession* m_Session;       // the device's function and channel
  ComValue m_Id;
  ComValue m_Function;
  ComValue m_Channel;
  uint8_t m_Bound;
  int8_t m_Known;               // the controller's answer: 1 known, 0 created now, -1 none yet
  uint8_t m_BindOutstanding;
  uint64_t m_NextBind;
  uint64_t m_NextHeartbeat;
  std::vector<VuzuvOveSim_Peripheral> m_Peripherals;
};

struct VuzuvOveSim {
  int m_Fd = -1;
  uint8_t m_Unplugged = 0;      // neither reads nor writes; the devices hold their reports
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  std::vector<VuzuvOveSim_Device*> m_Devices;
  uint64_t m_Now = 0;
  uint64_t m_SendGapMs = 100;   // least time between two reports of one peripheral
  VuzuvOveSim_EventFunction m_Event = nullptr;
  void* m_EventContext = nullptr;
  uint32_t m_ValuesIn = 0, m_ValuesOut = 0, m_Binds = 0;
};

// The device id of device `n` (a UUID from the seed and n), and its peripheral UUIDs.
void VuzuvOveSim_DeviceId(uint32_t seed, uint32_t n, ComValue* id);
void VuzuvOveSim_PeripheralUuid(uint32_t seed, uint32_t device, uint32_t n, uint8_t out[16]);

// Sets the line up on `fd` (not owned). 0, or -1.
int VuzuvOveSim_Initialize(VuzuvOveSim* sim, int fd, uint64_t now);
// Adds a device with `peripherals` BOOL peripherals (false). Null on failure.
VuzuvOveSim_Device* VuzuvOveSim_AddDevice(VuzuvOveSim* sim, const ComValue* id, const char* function,
                                          const char* channel, uint32_t seed, uint32_t index, uint32_t peripherals);
void VuzuvOveSim_Dispose(VuzuvOveSim* sim);
void VuzuvOveSim_Work(VuzuvOveSim* sim, uint64_t now);
// A new value at the device: reported at once. -1 no such peripheral.
int VuzuvOveSim_SetValue(VuzuvOveSim_Device* device, uint32_t peripheral, const ComValue* value);
