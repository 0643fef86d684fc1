#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// Virtual devices: devices that are not dIde devices (logic applications, smart plugs,
// VuzuvOve devices) in one shape. A device has named points, each holding a value; a point
// may be connected to points of other devices, and the manager's task moves values along
// those connections. Device kinds (models) are registered by the integrations that own
// them; the central service lists devices, creates and deletes them through their model,
// and connects points, through the manager's session.
//
//   virtual/config.json        {"version": 1}
//   virtual/<device id>.json   the device data with its "connections" ("point>uuid.point")

struct StateMachineTask;
struct ComMessage;
struct CloudClientNetwork;
struct CloudClientSession;
struct VirtualManager;
struct VirtualDevice;

inline constexpr const char VirtualManager_Folder[] = "virtual";
inline constexpr const char VirtualManager_SessionId[] = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
inline constexpr const char VirtualManager_SessionFunction[] = "Virtual";
inline constexpr uint8_t VirtualManager_SessionChannel = 0;

// Cost bounds of what the central service and device files can make the manager hold.
inline constexpr uint32_t VirtualPoint_MaxConnections = 16;
inline constexpr uint32_t VirtualPoint_MaxNameLength = 127;            // characters
inline constexpr uint32_t VirtualPoint_DestinationSize = 36 + 1 + VirtualPoint_MaxNameLength + 1;
inline constexpr uint32_t VirtualDevice_MaxPoints = 4096;
inline constexpr uint32_t VirtualManager_MaxDevices = 1024;
// Stored connections read from one device file (16 per point of a large device).
inline constexpr uint32_t VirtualDevice_MaxStoredConnections = 4096;

// Transfer periods (monotonic ms).
inline constexpr uint64_t VirtualPoint_PushPeriodMs = 500;
inline constexpr uint64_t VirtualPoint_PullPeriodMs = 1000;
// A device file that could not be written is tried again after this long.
inline constexpr uint64_t VirtualDevice_SaveRetryMs = 1000;

inline constexpr int32_t VirtualPoint_Pull = 0;  // fetches the values of its connections
inline constexpr int32_t VirtualPoint_Push = 1;  // sends its value to its connections

// Codes of VirtualPoint_ReceivedValue.
inline constexpr int VirtualPoint_Received_Taken = 0;
inline constexpr int VirtualPoint_Received_Equal = 1;
inline constexpr int VirtualPoint_Received_Refused = 2;   // a pull point with connections of its own
inline constexpr int VirtualPoint_Received_WrongType = -1;

// Codes of the "connect" and "disconnect" requests beyond the operation's own.
inline constexpr int VirtualManager_Connect_BadUuid = -2;
inline constexpr int VirtualManager_Connect_NoName = -3;
inline constexpr int VirtualManager_Connect_NameTooShort = -4;
inline constexpr int VirtualManager_Connect_NameTooLong = -5;

struct VirtualPoint {
  VirtualDevice* m_Device;
  int32_t m_Direction;                 // VirtualPoint_Pull / VirtualPoint_Push
  char m_Name[VirtualPoint_MaxNameLength + 1];
  char m_Connections[VirtualPoint_MaxConnections][VirtualPoint_DestinationSize];  // "" = free
  ComValue m_Value;                    // its type is the point's type
  ComValue m_ReceivedValue;            // last delivered by a connection or an integration
  uint64_t m_LastTransfer;             // monotonic ms
  uint8_t m_TransferStarted;           // m_LastTransfer holds a time
  uint8_t m_Changed;                   // set by the owner: a push point sends its value
  uint8_t m_Connected;                 // at least one connection
  ComValue m_RestoreValue;             // NONE: no restore pending
  uint64_t m_RestoreTime;              // monotonic ms
};

struct VirtualDevice {
  VirtualManager* m_Manager;
  json_t* m_Data;                      // "id", "type", "name", optionally "model", "connections"
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  LinkedList m_Points;                 // VirtualPoint*, owned
  uint8_t m_Dirty;                     // the file must be written
  uint64_t m_SaveTime;                 // monotonic ms before which a failed save waits
};

// A model's operations; any may be null. Create returns 0 with *device (or null when the
// model made none), a negative code on failure; Get a new reference or null; Set and
// Delete 0, or negative on failure (1: nothing to do).
struct VirtualModel_Ops {
  int (*m_Create)(void* context, json_t* data, VirtualDevice** device);
  json_t* (*m_Get)(void* context, const char* id);
  int (*m_Set)(void* context, const char* id, json_t* data);
  int (*m_Delete)(void* context, const char* id);
};

struct VirtualModel {
  void* m_Context;
  char m_Type[64];
  char m_ModelId[64];
  char m_Name[64];
  VirtualModel_Ops m_Ops;
};

struct VirtualManager {
  char m_Folder[256];
  CloudClientSession* m_Session;
  StateMachineTask* m_Task;
  json_t* m_Config;
  LinkedList m_Models;                 // VirtualModel*, owned
  LinkedList m_Devices;                // VirtualDevice*, owned
  uint8_t m_Initialized;
};

extern VirtualManager* g_VirtualManager;

// ---- manager ---------------------------------------------------------------------------

// 0; -1 no cloud network; -2 the session; -4 the folder; -5 the configuration file; -6 the
// task. `folder` null: "virtual"; `network` null: no session (for tests of the manager alone).
int VirtualManager_Open(VirtualManager* manager, const char* folder, CloudClientNetwork* network);
// On g_CloudNetwork in "virtual".
int VirtualManager_Initialize(VirtualManager* manager);
// g_VirtualManager: 0 created; 1 exists; the failure of VirtualManager_Initialize.
// Logs "VirtualManager_InitializeGlobal: %i".
int VirtualManager_InitializeGlobal();
void VirtualManager_Dispose(VirtualManager* manager);
void VirtualManager_DisposeGlobal();

// 0 added; -1 no type or model id, or a text too long; -2 memory; 1 the same type and model
// id are registered already.
int VirtualManager_AddModel(VirtualManager* manager, void* context, const char* type, const char* modelId,
                            const char* displayName, const VirtualModel_Ops* ops);
// Removes every model registered with this context.
void VirtualManager_RemoveModels(VirtualManager* manager, void* context);
// The model, or null ("type" null means "device").
VirtualModel* VirtualManager_GetModel(VirtualManager* manager, const char* type, const char* modelId);

// 0 created; 1 an existing device returned; -1 no type; -2 no name, or the device cannot be
// set up (also: too many devices). `data` is copied.
int VirtualManager_CreateDevice(VirtualManager* manager, json_t* data, VirtualDevice** out);
// Removes and frees the device and its points (the file stays).
void VirtualManager_DestroyDevice(VirtualManager* manager, VirtualDevice* device);
VirtualDevice* VirtualManager_GetDevice(VirtualManager* manager, const char* uuidText);

// One pass of the transfers at monotonic `now`.
void VirtualManager_Work(VirtualManager* manager, uint64_t now);
void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now);

// Session handlers: binary messages are not handled (0).
int VirtualManager_Received(void* manager, ComMessage* message, uint64_t now);
int VirtualManager_JSON_Received(void* manager, ComMessage* message, json_t* request, json_t** result);
// The methods by name (the session handler's body).
int VirtualManager_HandleJSON(VirtualManager* manager, const char* method, json_t* request, json_t** result);

// "uuid.name" split: 0; -4 no "."; -5 no UUID before it (or a name that does not fit).
int VirtualManager_ParseDestination(const char* destination, char uuidText[37], char name[VirtualPoint_MaxNameLength + 1]);

// Fills the logic engine's virtual-device slots (model registration, one device per
// application) with g_VirtualManager's operations.
void VirtualManager_BindLogics();

// "<folder>/config.json" read, or created as {"version": 1} (a file that does not parse is
// set aside first). 0; -1 unreadable; -2 memory; -3 the file cannot be written.
int Virtual_ReadVersionConfig(const char* folder, json_t** config);

// ---- devices ---------------------------------------------------------------------------

// {"name", "value", "direction", "type"}: 0; -1 no name (or a name too long); -2 memory (or
// the device holds VirtualDevice_MaxPoints).
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* data, VirtualPoint** out);
// Frees the point and clears *point.
void VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
VirtualPoint* VirtualDevice_GetPoint(LinkedList* points, const char* name);
// {"id", "type", "model", "name", "points": [...]}, a new reference.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// 0, or the atomic write's negative code.
int VirtualDevice_SaveFile(VirtualDevice* device);
// "%s/%s.json" of the device.
int VirtualDevice_FilePath(const VirtualDevice* device, char* out, uint32_t size);

// ---- points ----------------------------------------------------------------------------

// 0 added; 1 already present; -1 no free slot; -3 not a destination ("uuid.name").
int VirtualPoint_Connect(VirtualPoint* point, const char* destination);
// 0 removed; 1 it was not there.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination);
// 0 changed; 1 equal; -1 another type.
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// A value delivered by a connection (VirtualPoint_Received_*).
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
