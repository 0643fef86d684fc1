#pragma once
#include <cstdint>
#include <vector>

#include <jansson.h>

#include "foundation/comvalue.hpp"
#include "foundation/wstring.hpp"
#include "points/z2ur_wire.hpp"
#include "runtime/points_api.hpp"

// Shared points: values that logic applications and services publish and receive, on this
// controller and between controllers of a building. Each point has a UUID, a fixed value
// type, a direction, a scope and a JSON data file in "Z2UR"; its bindings name other points
// by UUID. An output pushes its value to what it is bound to, locally by a direct call and
// remotely by "Events" requests to the controller that answered its "Search". Points may log
// into a history file (points/history) and are read, written and configured remotely
// (points/z2ur_methods.cpp).
//
// The service owns every point record; holders know a point only by its handle
// (runtime/points_api.hpp).

struct dIdeDevice;
struct dIdeSession;
struct ComMessage;
struct StateMachineTask;
struct VireveVA;
struct Z2UR;
struct Z2URDevice;

// One binding of a point to another point.
struct Z2UR_Connection {
  Z2UR* m_Point;          // owner
  uint8_t m_TimedOut;
  uint8_t m_Dynamic;      // made by an incoming event, not by configuration
  uint8_t m_InFlight;     // a "Search" or "Events" request of this connection is out
  uint8_t m_Marked;       // while a new binding list is applied
  uint8_t m_Cleared;      // set for dynamic connections whenever a binding list is applied
  uint32_t m_SendCount;   // events sent since (re)established
  ComValue m_OtherId;
  uint32_t m_Mode;        // Z2UR_Mode_*
  uint8_t m_Events;       // not yet sent
  int32_t m_LocalLink;    // the other point's slot on this controller, -1 none
  ComValue m_RemoteAddress;  // who answered the "Search" (NONE until then)
  uint64_t m_LastSend;    // also the time of the last search while resolving
  uint64_t m_Expiry;      // 0 unset
};

struct Z2UR_Connections {
  uint8_t m_Busy;            // a broadcast of the point is outstanding
  uint8_t m_Requeue;         // moved to the end of the broadcast order after the walk
  uint8_t m_Broadcast;       // broadcast at least once
  std::vector<Z2UR_Connection*> m_List;  // owned
  uint8_t m_PendingEvents;   // for the next broadcast
  uint64_t m_LastBroadcast;
};

struct Z2UR {
  Z2URDevice* m_Device;
  uint8_t m_Registered;
  bool m_Writable;
  ComValue m_Id;           // UUID
  char m_IdText[37];
  int32_t m_Direction;     // 0 output, else input
  int32_t m_Scope;
  json_t* m_Data;          // the data file (owned)
  ComValue m_Value;        // its type never changes
  uint8_t m_PendingEvents; // not yet saved
  uint64_t m_LastSave;
  Z2UR_Connections m_Connections;
  VireveVA* m_History;     // when logging
  uint64_t m_NextLog;      // wall-clock ms of the next sample
  ComValue m_TimerValue;   // restored when the timer expires
  uint64_t m_TimerTime;    // wall-clock ms, 0 none
  uint8_t m_TimerExpired;  // in this pass
  uint64_t m_LastWriteSeconds;  // of the last remote write (clock reversal check)
  int32_t m_Slot;
  // The holder of the handle.
  PointApi_NotifyFunction m_Notify;
  void* m_NotifyContext;
  uint8_t m_NotifyPending;  // the value was changed by someone else since the last call
};

struct Z2URDevice_Slot {
  int32_t m_Count;        // the point itself and every local link to it
  Z2UR* m_Point;
  uint32_t m_Generation;  // bumped whenever the slot is taken
};

// What the service needs from the assembly, filled in before it starts. Empty slots: the
// system clocks, no configuration, no file transfer.
struct Z2UR_FileStatus {
  uint32_t m_State;       // file-transfer state number
  double m_Progress;      // percent, while sending
  char m_Url[1024];       // download address, when done (the client's longest fits)
};
struct Z2UR_Host {
  dIdeDevice* (*m_CloudDevice)();                       // the device the two sessions open on
  const char* (*m_ConfigString)(const char* key);       // "name", "rights"
  uint64_t (*m_WallClockMS)();
  uint64_t (*m_MonotonicMS)();
  // The file-transfer client: opens (or finds) the upload of a local file and reports its
  // state. 0 with *status filled; negative when the file cannot be offered. Null until a
  // file-transfer client registers itself.
  int (*m_FileTransferOpen)(void* context, const char* path, Z2UR_FileStatus* status);
  void* m_FileTransferContext;
};
extern Z2UR_Host g_Z2URHost;

struct Z2URDevice {
  wString m_Folder;
  wString m_Name;
  wString m_Rights;
  StateMachineTask* m_Task;
  dIdeDevice* m_Device;
  dIdeSession* m_SessionA;
  dIdeSession* m_SessionB;
  Z2URDevice_Slot m_Slots[Z2UR_Slots];
  std::vector<int32_t> m_BroadcastOrder;  // slot numbers
  uint64_t m_NextBroadcast;   // 0 before the first pass
  uint8_t m_AnnounceStatus;
  uint64_t m_LastAnnounce;    // 0 never
  uint64_t m_LastAnnounceTry;
  uint64_t m_HighspeedSince;  // 0 off
  uint8_t m_Started;          // the first pass ran
  uint64_t m_Now;             // of the latest pass or message
  uint32_t m_Generation;      // of the device, for the handles
  // Counters for diagnostics, tests and the benchmark.
  uint64_t m_EventsSent;
  uint64_t m_EventsReceived;
  uint64_t m_Searches;
  uint64_t m_Broadcasts;
  uint64_t m_Saves;
};

extern Z2URDevice* g_Z2URDevice;

// Native application 3: the registry's App pointer first.
struct App;
struct Z2URNAPP {
  App* m_App;
};
extern Z2URNAPP g_G2IONAPP;

// ---- service -----------------------------------------------------------------------------

// Folders "Z2UR" and "Z2UR/write" (-1, -3), sessions A (-4) and B (-5) on the device (may
// be null: no sessions, for tests of the point logic alone), the rights, the task (-6 when
// withTask and it cannot be made). 0.
int Z2URDevice_Initialize(Z2URDevice* device, dIdeDevice* dide, const char* name, const char* rights, int withTask);
// Every point goes (its holder is told), the sessions are destroyed, the task marked.
void Z2URDevice_Dispose(Z2URDevice* device);
// g_Z2URDevice from the host: 0; 254 initialisation failed; 255 out of memory; 1 exists.
int Z2URDevice_InitializeGlobal();
void Z2URDevice_DisposeGlobal();

int G2IONAPP_Start(void* userData);
// The application's own configuration: {"points": [{"id", "dir": "output"|"input", "type"
// (a value type name), "scope" (3 to 5, default 4), "path", "unit", "writable"}]} (at most
// 256; entries that cannot make a point are dropped). A new reference.
json_t* G2IONAPP_Configure(void* userData, json_t* appConfig);
// Registers the configured points (again) on g_Z2URDevice / forgets their handles.
void Z2URDevice_RegisterConfigured();
void Z2URDevice_ForgetConfigured();
int G2IONAPP_Stop(void* userData);

// One pass: highspeed, announcement, every point (timer, save, history, connections),
// broadcasts. `wall` is the wall clock in ms.
void Z2URDevice_Work(Z2URDevice* device, uint64_t now, uint64_t wall);
void Z2URDevice_TaskWork(StateMachineTask* task, uint64_t now);

// ---- points --------------------------------------------------------------------------------

// Registers a point (data file loaded, initial data applied, value restored, timer, bindings,
// history, a slot). The PointApi codes: 0 with *out; -1 memory; -2 bad description; -3 duplicate id;
// -4 no free slot.
int Z2URDevice_Add(Z2URDevice* device, const PointApi_Desc* desc, uint64_t now, uint64_t wall, Z2UR** out);
// Saves what is pending, releases the slot (kept while local links count on it), bindings and
// history, frees the record.
void Z2URDevice_Remove(Z2URDevice* device, Z2UR* point);
// The registered point with this id (a UUID value), or null.
Z2UR* Z2URDevice_Find(Z2URDevice* device, const ComValue* id);
Z2UR* Z2URDevice_FindText(Z2URDevice* device, const char* idText);
// The registered point of a handle, or null.
Z2UR* Z2URDevice_FromHandle(Z2URDevice* device, uint32_t handle);
uint32_t Z2URDevice_Handle(const Z2URDevice* device, const Z2UR* point);
// Offers / withdraws the handle operations (runtime/points_api.hpp) for this device.
void Z2URDevice_ProvideApi(Z2URDevice* device);

void Z2UR_SetEvent(Z2UR* point, uint8_t events);
// 0, or -2 when the file could not be written.
int Z2UR_Save(Z2UR* point);
// 1 when the stored "value" text differs from the current value's text.
int Z2UR_HasChanged(Z2UR* point);
// Writable flag set and no live exclusive binding.
int Z2UR_GetWritable(Z2UR* point);
// A value from another point: -1 the target is an output; 1 collision with a static binding
// to another source; -2 wrong value type; 0 taken (or equal).
int Z2UR_RemoteEvents(Z2UR* target, const ComValue* otherId, uint8_t events, uint32_t mode, const ComValue* value,
                      uint64_t now);
// Sets a data key when different; every key but "value" raises event 16. 0 changed, 1 same.
int Z2UR_SetData_String(Z2UR* point, const char* key, const char* text);
int Z2UR_SetData_Integer(Z2UR* point, const char* key, json_int_t number);
// History logging from "log_enabled"/"log_interval" (opened, re-created, or closed).
void Z2UR_Setup(Z2UR* point, uint64_t wall);
// The point's value set by its holder or a remote write (type checked: FLOAT and DOUBLE
// convert). 0 changed, 1 equal, -2 wrong type.
int Z2UR_SetValue(Z2UR* point, const ComValue* value, uint8_t events);
// A value as the type (FLOAT and DOUBLE convert). 0, or -2 another type.
int Z2UR_ConvertValue(uint8_t type, const ComValue* in, ComValue* out);
// The "value" text form of a value.
const char* Z2UR_ValueText(const ComValue* value, char* out, uint32_t size);

// ---- bindings -----------------------------------------------------------------------------

// Applies a binding list ("con"): the connections not in it go, new ones come, modes follow;
// dynamic connections of every point are marked cleared. Not initial and changed: stored as
// "con" with event 16. 1 changed, 0 not.
int Z2UR_Connections_SetList(Z2UR* point, json_t* list, int initial);
// A new connection (null when the point holds Z2UR_MaxConnections or memory runs out).
Z2UR_Connection* Z2UR_Connections_Add(Z2UR* point, const ComValue* id, uint32_t mode, uint8_t dynamic);
void Z2UR_Connection_Dispose(Z2UR_Connection* connection);
void Z2UR_Connections_Dispose(Z2UR* point);

// ---- methods (points/z2ur_methods.cpp) ----------------------------------------------------

int Z2URDevice_MessageReceived(void* device, ComMessage* message, uint64_t now);
int Z2URDevice_JSONMessageReceived(void* device, ComMessage* message, json_t* request, json_t** out);
// 1 when the rights string lets the signer (16 bytes) write.
int Z2UR_RightsAllowWrite(const char* rights, const uint8_t signer[16]);

// Callbacks of the requests the service sends.
int Z2UR_Connection_BroadcastCallback(void* connection, int event, ComMessage* message, ComMessage* related,
                                      uint64_t now);
int Z2UR_Connection_EventsCallback(void* connection, int event, ComMessage* message, ComMessage* related,
                                   uint64_t now);
int Z2UR_Connections_BroadcastCallback(void* point, int event, ComMessage* message, ComMessage* related,
                                       uint64_t now);
