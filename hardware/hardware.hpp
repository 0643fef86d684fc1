#pragma once
#include <cstdint>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/linkedlist.hpp"
#include "hardware/devicerecord.hpp"
#include "hardware/fs/hwfs.hpp"
#include "hardware/peripheral.hpp"

// The controller's copy of its I/O module: the device settings and one record per
// peripheral in the module file system, kept in step with the module over a private dIde
// stack on the hardware line (link -> network -> transport -> device -> session), and the
// live peripheral values both ways.

// What the module last reported about itself (shared with the firmware loader).
struct QuasarBootloader_HWInfo {
  uint8_t mode;       // 1 boot loader, 2 firmware; above 3 stored as 0
  uint8_t modelID;
  char modelName[33];
  uint8_t hwVersion;
  bool hwBeta;
  uint32_t fwVersion;
  uint32_t fwTarget;
  char fwRelease[17];
};

// The firmware loader's side of the line, filled in by the loader when it exists.
// state(): the loader's state; 7..15 (erasing to restarting) means it owns the line.
struct Hardware_LoaderOps {
  void (*m_Work)(void* loader, uint64_t now);
  int (*m_State)(void* loader);
  int (*m_Next)(void* loader, ComMessage* message, uint64_t now);       // 1 filled
  int (*m_Received)(void* loader, ComMessage* message, uint64_t now);   // 1 taken
};
inline constexpr int Hardware_LoaderOwnsLineFirst = 7;
inline constexpr int Hardware_LoaderOwnsLineLast = 15;

inline constexpr int32_t Hardware_ModeMaster = 1;

struct Hardware {
  int32_t m_Mode;                 // always master
  HWFS* m_Hwfs;
  HardwareDeviceRecord m_Settings;  // SaveTime, Peripherals, FW Target, FW Release
  int32_t m_SyncTimerState;       // 0 not started, 1 running
  uint8_t m_DeviceSynced;
  uint64_t m_SyncDeadline;
  dIdeLink* m_Link;
  dIdeNetwork m_Network;
  dIdeTransport m_Transport;
  dIdeDevice* m_Device;
  dIdeSession* m_Session;         // no function, no channel
  dIdeSession* m_LoaderSession;   // "QSR-BTL"/"BTL", for the firmware loader
  Peripheral* m_InFlight;
  int32_t m_LastSyncedId;         // id of the peripheral sent last (-1 none): the next walk starts after it
  LinkedList m_PeripheralList;    // Peripheral*, owned, ordered by id
  LinkedList_Node* m_SendCursor;
  QuasarBootloader_HWInfo m_HWInfo;
  void* m_Loader;                 // the firmware loader, or null
  const Hardware_LoaderOps* m_LoaderOps;
  // Liveness of the module (monotonic ms), for the silent-module log lines.
  uint64_t m_LastHeard;
  uint64_t m_StartedAt;
  uint8_t m_Silent;
  // Raised whenever peripherals are added, removed or re-typed: users holding an id look
  // their record up again (never keep a pointer across a change).
  uint32_t m_Generation;
  // Counters for diagnostics and tests.
  uint32_t m_ValuesIn;
  uint32_t m_ValuesOut;
  uint32_t m_Refused;             // module messages refused by a parser
};

// Builds the record on a mounted file system and a link (not owned): the dIde stack, the
// folder "/PIO", the device settings read from "device" (or written fresh), the
// peripherals. 0; -1 no memory (the stack); -2 the settings could not be saved (the record
// is cleaned up: the application runs without hardware).
int Hardware_Initialize(Hardware* hardware, HWFS* hwfs, dIdeLink* link, uint64_t now);
// Frees the peripherals and the stack.
void Hardware_Dispose(Hardware* hardware);

// Writes "device"; updateTime 1 first sets SaveTime to now. 0; -2 open failed; -3 write failed.
int Hardware_Save(Hardware* hardware, const char* reason, int updateTime);
// Makes the peripheral list match Peripherals (only at its end). 0, or -2 when a
// peripheral could not be set up.
int Hardware_ConfigurePeripherals(Hardware* hardware);
// Adopts a device record taken from the module (all four settings) and saves it.
// 0, or the save's failure.
int Hardware_TakeSettings(Hardware* hardware, const HardwareDeviceRecord* record, const char* reason);

// Peripheral files. Load: 0; -1 open; -2 read; -3 malformed; -4 invalid type. Save: 0;
// -1 open or write failed; -2 type data cannot be encoded.
int Peripheral_Load(Peripheral* peripheral);
int Peripheral_Save(Peripheral* peripheral);

// Look-ups by id, name, or type/channel/direction; null when none.
Peripheral* Hardware_FindPeripheral(Hardware* hardware, uint16_t id);
Peripheral* Hardware_FindPeripheralByName(Hardware* hardware, const char* name);
Peripheral* Hardware_FindPeripheralFor(Hardware* hardware, uint8_t type, uint8_t channel, uint8_t direction);
// Claims for `owner`: 0 taken (or already held by it); -1 held by another user.
int Peripheral_Claim(Peripheral* peripheral, void* owner);
void Peripheral_Release(Peripheral* peripheral, void* owner);
// Sets the local value; a changed value goes out at the next opportunity. 1 changed, 0 not.
int Peripheral_SetLocalValue(Peripheral* peripheral, const ComValue* value);
// A configuration change by a user (for example the analogue input type): stamps
// saveTime, saves, and marks the record for synchronisation. Peripheral_Save's result.
int Peripheral_ConfigurationChanged(Peripheral* peripheral);

// Session callbacks (the user pointer is the hardware record).
int Hardware_MessageReceived(void* hardware, ComMessage* message, uint64_t now);
int Hardware_NextMessage(void* hardware, ComMessage* message, uint64_t now);

// Synchronisation: the work step's part and the answer callbacks.
void Hardware_SyncStep(Hardware* hardware, uint64_t now);
int Hardware_Sync_Device_Callback(void* hardware, int event, ComMessage* message, ComMessage* related, uint64_t now);
int Peripheral_Sync_Callback(void* peripheral, int event, ComMessage* message, ComMessage* related, uint64_t now);
// The module's "Device" and "Peripheral" requests.
void Hardware_DeviceRequest(Hardware* hardware, ComMessage* message);
void Hardware_PeripheralRequest(Hardware* hardware, ComMessage* message);

// One work step of the line: link, transport, loader, then the sync timer and the
// synchronisation.
void Hardware_Work(Hardware* hardware, uint64_t now);
// 1 while the firmware loader owns the line.
int Hardware_LoaderOwnsLine(const Hardware* hardware);
