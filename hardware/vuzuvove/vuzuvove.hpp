#pragma once
#include <cstdint>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/comid.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// VuzuvOve field devices on their own serial line: a private dIde stack over the port,
// devices that bind themselves to the controller ("Bind"), one JSON file per device with
// its peripherals (binary points named by UUID), each peripheral's value mirrored both
// ways ("Peripheral"), and every device and peripheral shown as a virtual device and a
// virtual point.
//
//   VuzuvOve/<remote text>.json   {"version": 1, "function", "channel", "power", "remote",
//                                  "peripherals": [{"id", "local", "remote"}]}

struct VirtualManager;
struct VirtualDevice;
struct VirtualPoint;
struct StateMachineTask;

namespace VuzuvOveWire {
inline constexpr const char NetworkSessionId[] = "4dadc5de-c799-4c85-bbbc-f03003ed7241";
inline constexpr const char DeviceSessionId[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";
// Every device on the line shares this node identifier, so the transports route to each other.
inline constexpr const char LineNetwork[] = "VuzuvOve";
inline constexpr const char MethodBind[] = "Bind";
inline constexpr const char MethodHeartbeat[] = "Heartbeat";
inline constexpr const char MethodPeripheral[] = "Peripheral";
inline constexpr uint8_t BodyVersion = 1;       // first byte of "Peripheral" and of the answers
inline constexpr uint8_t PeripheralMarker = 1;  // the two bytes after the peripheral UUID
inline constexpr uint64_t AnswerTimeoutMs = 1000;
inline constexpr int AnswerRetries = 1;
}  // namespace VuzuvOveWire

inline constexpr const char VuzuvOve_Folder[] = "VuzuvOve";
inline constexpr const char VuzuvOve_DefaultPort[] = "/dev/ttyUSB0";
inline constexpr int VuzuvOve_BaudRate = 9600;
inline constexpr int VuzuvOve_FileVersion = 1;

// Cost bounds of what the line can make the service hold.
inline constexpr uint32_t VuzuvOve_MaxDevices = 64;             // devices on one line
inline constexpr uint32_t VuzuvOveDevice_MaxPeripherals = 64;   // peripherals of one device
inline constexpr int VuzuvOve_MaxFolderDepth = 4;               // subfolders walked when loading

// Timings (ms).
inline constexpr uint64_t VuzuvOveDevice_SavePeriodMs = 60000;
inline constexpr uint64_t VuzuvOvePeripheral_SendDelayMs = 1000;
inline constexpr uint64_t VuzuvOvePeripheral_RefreshMs = 60000;

enum VuzuvOveDevice_Type : uint32_t { VuzuvOveDevice_Unknown = 0, VuzuvOveDevice_Master = 1, VuzuvOveDevice_Slave = 2 };
enum VuzuvOveDevice_PowerKind : uint32_t { VuzuvOvePower_Unknown = 0, VuzuvOvePower_Constant = 1, VuzuvOvePower_Battery = 2 };
const char* VuzuvOveDevice_Type_String(uint32_t type);
const char* VuzuvOveDevice_Power_String(uint32_t power);

struct VuzuvOve;
struct VuzuvOveDevice;

struct VuzuvOvePeripheral {
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  ComID m_Id;
  uint8_t m_Index;             // ComID index (byte 9): even = the point pushes, odd = it pulls
  ComValue m_LocalValue;       // NONE until known
  ComValue m_RemoteValue;
  VuzuvOveDevice* m_Device;
  VirtualPoint* m_Point;
  uint64_t m_SendDelay;
  uint64_t m_RefreshPeriod;
  uint64_t m_LastSend;         // monotonic ms, 0 at creation
  uint8_t m_Dirty;
};

// What a new device starts from (and the part of a device its file holds).
struct VuzuvOveDevice_Template {
  uint32_t m_Type;          // VuzuvOveDevice_Type
  ComValue m_NetworkId;     // written for type Slave only
  ComValue m_Function;
  ComValue m_Channel;
  ComValue m_Remote;        // the device's dIde address
  uint32_t m_Power;         // VuzuvOveDevice_PowerKind
};

struct VuzuvOveDevice : VuzuvOveDevice_Template {
  VuzuvOve* m_Network;
  char m_File[512];
  VirtualDevice* m_VirtualDevice;
  dIdeSession* m_Session;
  uint64_t m_LastHeartbeat;
  uint8_t m_SavePending;
  uint8_t m_SaveNow;
  uint64_t m_LastSave;         // wall-clock ms, 0 never
  uint32_t m_Saves;            // files written (diagnostics)
  LinkedList m_Peripherals;    // VuzuvOvePeripheral*, owned
};

// Clock used for the save throttle (wall-clock ms); tests may replace it.
using VuzuvOve_ClockFunction = uint64_t (*)(void* context);

struct VuzuvOve {
  char m_Folder[256];
  dIdeLink* m_Link;             // not owned
  dIdeNetwork m_Network;
  dIdeTransport m_Transport;
  dIdeDevice* m_Device;
  dIdeSession* m_Session;
  ComValue m_Identifier;        // the controller's identifier value (the "Bind" answer)
  VirtualManager* m_VirtualManager;  // may be null
  LinkedList m_Devices;         // VuzuvOveDevice*, owned
  StateMachineTask* m_Task;
  VuzuvOve_ClockFunction m_Clock;
  void* m_ClockContext;
  uint64_t m_Now;               // monotonic ms of the latest step
  // Counters for diagnostics and tests.
  uint32_t m_BindsRefused;
  uint32_t m_Malformed;
  uint32_t m_ValuesIn;
  uint32_t m_ValuesOut;
};

// Builds the stack on `link` (not owned) in `folder`, the controller's device with the
// identity `idText` ("UUID(...)" form) and `identifier` (the controller's identifier
// value, the "Bind" answer), then loads the device files. 0; -2 the stack or a session
// could not be made (255 logged for memory, 254 otherwise).
int VuzuvOve_Initialize(VuzuvOve* v, const char* folder, dIdeLink* link, const ComValue* id,
                        const ComValue* identifier, VirtualManager* manager, uint64_t now);
void VuzuvOve_Dispose(VuzuvOve* v);
// Walks the folder; every "*.json" file is a device.
int VuzuvOve_Load(VuzuvOve* v);
// 0 created (*out); -1 refused (cap); -2 initialisation failed.
int VuzuvOve_CreateDevice(VuzuvOve* v, const char* file, const VuzuvOveDevice_Template* t, VuzuvOveDevice** out);
VuzuvOveDevice* VuzuvOve_FindDevice(VuzuvOve* v, const ComValue* remote);
// One step: link, transport, then saving and sending for every device.
void VuzuvOve_Work(VuzuvOve* v, uint64_t now);
// 1 when the text may stand in a file name (no "/", no "..", no control characters, not empty).
int VuzuvOve_NameUsable(const char* text);

// Session callbacks.
int VuzuvOve_MessageReceived(void* v, ComMessage* message, uint64_t now);
int VuzuvOve_NextMessage(void* v, ComMessage* message, uint64_t now);
int VuzuvOveDevice_MessageReceived(void* device, ComMessage* message, uint64_t now);
int VuzuvOveDevice_NextMessage(void* device, ComMessage* message, uint64_t now);

// 0; -1 missing file; -2 network; -3 function; -4 channel; -5 remote; -6 unreadable JSON.
int VuzuvOveDevice_Initialize(VuzuvOveDevice* d, VuzuvOve* v, const char* file, const VuzuvOveDevice_Template* t);
void VuzuvOveDevice_Dispose(VuzuvOveDevice* d);
// 1 deferred (pending); 0 written; -2 the write failed (still pending).
int VuzuvOveDevice_Save(VuzuvOveDevice* d, int force);
VuzuvOvePeripheral* VuzuvOveDevice_FindPeripheral(VuzuvOveDevice* d, const uint8_t uuid[16]);
// A new peripheral (with its virtual point); null when refused (cap) or out of memory.
VuzuvOvePeripheral* VuzuvOveDevice_AddPeripheral(VuzuvOveDevice* d, const uint8_t uuid[16]);

// Only a different value is taken; it asks for a throttled save. 1 taken, 0 equal.
int VuzuvOvePeripheral_SetLocalValue(VuzuvOvePeripheral* p, const ComValue* value);
int VuzuvOvePeripheral_SetRemoteValue(VuzuvOvePeripheral* p, const ComValue* value);

// "Peripheral" body: u8 1, 16-byte UUID, u8 1, u8 1, local, remote. 0; -1 malformed.
int VuzuvOve_ReadPeripheralBody(Buffer* body, uint8_t uuid[16], ComValue* local, ComValue* remote);
int VuzuvOve_WritePeripheralBody(Buffer* body, const uint8_t uuid[16], const ComValue* local, const ComValue* remote);
// "Bind" body: u8, function, channel. 0; -1 malformed.
int VuzuvOve_ReadBindBody(Buffer* body, ComValue* function, ComValue* channel);
