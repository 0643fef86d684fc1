#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>


#include "dide/message.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// The alarm registry (native application "Alarms"): every alarm of the controller, from
// files in the folder "alarms" and from the alarm blocks of logic applications. Each
// state change is written to the alarm's file, reported to the central service as an
// UnAck "Update" on the registry's session, and the notable ones are sent as text
// notifications to the users named in the device configuration's "rights".
//
// State of one alarm (active, condition, signed):
//   idle            0 0 0   condition appears -> alarming, or delayed with a delay
//   delayed         0 1 0   deadline reached -> alarming; condition gone -> idle (silent)
//   alarming        1 1 0   sign -> alarming signed; condition gone -> returned
//   alarming signed 1 1 1   condition gone -> idle; unsign -> alarming
//   returned        1 0 0   sign -> idle; condition again -> alarming, counter + 1
//   blocked         (blocked flag) nothing but the condition flag follows the input

struct dIdeSession;
struct StateMachineTask;
struct App;
struct wAlarms;

inline constexpr const char wAlarms_ServiceId[] = "a6b2a493-b0b3-4978-9f78-3de1417c857d";
inline constexpr const char wAlarms_AppName[] = "Alarms";
inline constexpr const char wAlarms_AppIcon[] = "4737783";
inline constexpr const char wAlarms_SessionFunction[] = "Alarms";
inline constexpr uint8_t wAlarms_SessionChannel = 0;
inline constexpr const char wAlarms_DefaultFolder[] = "alarms";
inline constexpr unsigned wAlarms_MarkerVersion = 1;
inline constexpr unsigned wAlarm_FileVersion = 1;
inline constexpr unsigned wAlarm_PriorityLimit = 255;  // priorities are 0 .. 254

// Cost bounds.
// A path, title or description longer than this (bytes) is cut at a character boundary:
// each of them travels in every list answer and every notification.
inline constexpr size_t wAlarm_TextMax = 4096;
// An alarm file larger than this is not read (it is set aside as not JSON).
inline constexpr size_t wAlarm_FileMax = 1024 * 1024;
// Alarms the registry holds; a block beyond it runs without its alarm.
inline constexpr uint32_t wAlarms_MaxAlarms = 10000;
// Recipients taken from "rights" per notification.
inline constexpr size_t wAlarms_MaxRecipients = 64;
// Updates waiting for room in the transport queue; beyond it the oldest is dropped (logged).
inline constexpr size_t wAlarms_MaxPendingUpdates = 4096;

// Notification events (wAlarm_SetEvent).
enum wAlarm_Event : int {
  wAlarm_Event_Idle = 0,       // back to normal
  wAlarm_Event_Alarming = 1,
  wAlarm_Event_Returned = 2,   // condition gone, not yet acknowledged
  wAlarm_Event_Signed = 3,
  wAlarm_Event_Unsigned = 4,
  wAlarm_Event_Blocked = 5,
  wAlarm_Event_Unblocked = 6,
  wAlarm_Event_Count = 7,
};
extern const char* const wAlarm_Event_String[wAlarm_Event_Count];

// "function" of the Update message.
inline constexpr const char wAlarm_Update_STATE[] = "STATE";
inline constexpr const char wAlarm_Update_ALARMING[] = "ALARMING";
inline constexpr const char wAlarm_Update_ALARMING_DELAYED[] = "ALARMING_DELAYED";
inline constexpr const char wAlarm_Update_RETURNED[] = "RETURNED";
inline constexpr const char wAlarm_Update_SIGNED[] = "SIGNED";
inline constexpr const char wAlarm_Update_UNSIGNED[] = "UNSIGNED";
inline constexpr const char wAlarm_Update_IDLE[] = "IDLE";
inline constexpr const char wAlarm_Update_BLOCKED[] = "BLOCKED";
inline constexpr const char wAlarm_Update_UNBLOCKED[] = "UNBLOCKED";

// Results of reading an alarm file (wAlarm_Initialize, wAlarm_Read).
enum wAlarm_Read : int {
  wAlarm_Read_Complete = 0,
  wAlarm_Read_Incomplete = 1,   // members missing or invalid (defaults kept)
  wAlarm_Read_Absent = 2,       // no file: a new alarm
  wAlarm_Read_NotJSON = 3,      // a new alarm; the file was set aside as ".bad"
  wAlarm_Read_NoMemory = -1,
  wAlarm_Read_WrongVersion = -2,  // no alarm
};

// Results of wAlarm_SetSigned / wAlarm_SetBlocked.
enum wAlarm_Change : int {
  wAlarm_Changed = 0,
  wAlarm_Unchanged = 1,
  wAlarm_Refused = 2,  // an alarm that is not active cannot be signed
};

// Codes of the registry's JSON methods beside 0 and the wAlarm_Change results.
enum wAlarms_Code : int {
  wAlarms_Code_BadUuid = -1,   // "uuid" missing, not a string or not a UUID
  wAlarms_Code_Unknown = -2,   // no alarm with that UUID
};

// What the registry needs from the services above it, given once by the assembly.
struct wAlarms_Host {
  // A session on the cloud device for (uuid, function, channel) whose JSON requests go to
  // handler(context, ...). 0 with the dIde session and a handle for m_CloseSession.
  int (*m_OpenSession)(const char* uuid, const ComValue* function, const ComValue* channel,
                       ComMessage_JSONFunction handler, void* context, dIdeSession** session, void** handle);
  void (*m_CloseSession)(void* handle);
  // The authentication client's notification request; its result is only logged.
  int (*m_SendNotification)(const uint8_t recipient[16], const char* text, const char* description);
  // A string member of the device configuration, or null.
  const char* (*m_ConfigString)(const char* key);
  // The device identifier as text, or null.
  const char* (*m_DeviceIdText)();
  // Monotonic milliseconds for requests that carry no time (null: the system clock).
  uint64_t (*m_MonotonicMS)();
};
// Takes the whole record (a copy). Null clears it.
void wAlarms_Bind(const wAlarms_Host* host);
const wAlarms_Host* wAlarms_GetHost();

struct wAlarm {
  wAlarms* m_Registry;        // null while the registry is gone (a block keeps its alarm)
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  uint8_t m_Internal;         // the alarm of a block (alarms/internal/<uuid>.json)
  std::string m_FilePath;
  uint8_t m_Priority;
  std::string m_Path;         // the grouping shown to users
  std::string m_Title;
  std::string m_Description;
  uint32_t m_Delay;           // whole seconds
  uint8_t m_Active;           // alarming
  uint8_t m_State;            // the condition is present
  uint8_t m_Signed;           // acknowledged
  uint8_t m_Blocked;
  uint8_t m_AlarmSent;        // once-marks, cleared on every return to idle
  uint8_t m_ReturnSent;
  uint32_t m_Counter;         // returns of the condition while still active
  uint64_t m_Deadline;        // monotonic second a pending delay expires; 0 none
  uint8_t m_TextCut;          // a text was cut or repaired while reading
  int m_LastSave;             // result of the last wAlarm_Save
};

struct wAlarms {
  uint8_t m_DeviceUuid[16];
  char m_DeviceUuidText[37];
  std::string m_Area;
  std::string m_Name;
  std::string m_Folder;
  StateMachineTask* m_Task;        // "wAlarms"
  dIdeSession* m_Session;          // function "Alarms", channel UI8 0
  void* m_SessionHandle;
  LinkedList m_Alarms;             // wAlarm*; file alarms are owned, block alarms belong to their block
  uint64_t m_NextSecond;           // the task works again at this monotonic second
  uint32_t m_MaxAlarms;
  std::deque<std::string> m_PendingUpdates;  // compact JSON texts waiting for queue room
  // Counters for diagnostics and tests.
  uint32_t m_UpdatesSent;
  uint32_t m_UpdatesDropped;
  uint32_t m_Notifications;
  uint32_t m_SaveFailures;
};

extern wAlarms* g_Alarms;

// Native application 5: the registry's App pointer first.
struct wAlarmsNAPP {
  App* m_App;
};
extern wAlarmsNAPP g_wAlarmsNAPP;

// Start: reads "name" and "area" of the configuration and the device identifier, builds
// g_Alarms (wAlarms_Initialize). 0, or -1 (logged "wAlarms_Initialize: %i").
int wAlarmsNAPP_Start(void* userData);
// Ends the task, releases the file alarms, detaches the block alarms, closes the session
// and clears g_Alarms. 0.
int wAlarmsNAPP_Stop(void* userData);

// Folder and its "internal" subfolder (-1, -2), device UUID, area and name, the session
// (-4), the task "wAlarms" (-7, only with makeTask), then wAlarms_Load (negative: -8; a
// positive result rewrites the marker file). 0.
int wAlarms_Initialize(wAlarms* registry, const char* folder, const char* deviceIdText, const char* area,
                       const char* name, int makeTask);
void wAlarms_Dispose(wAlarms* registry);

// The marker file, then every "<uuid>.json" of the folder as a file alarm. 0; 2 marker
// missing; 3 marker not JSON (set aside); -2 marker of another version.
int wAlarms_Load(wAlarms* registry);
int wAlarms_WriteMarker(wAlarms* registry);
// 0 registered (logged), 1 already listed (the same record or the same UUID), -1 the
// registry is full.
int wAlarms_RegisterAlarm(wAlarms* registry, wAlarm* alarm);
// 0, or 1 when it was not listed. Logs "wAlarm \"%s\" is unregistered.".
int wAlarms_UnregisterAlarm(wAlarms* registry, wAlarm* alarm);
wAlarm* wAlarms_Find(wAlarms* registry, const char* uuidText);

// The task step: once a second, pending delays that have expired raise their alarms;
// on every pass, waiting updates go out while the transport has room.
void wAlarms_Work(wAlarms* registry, uint64_t nowMs);
void wAlarms_TaskWork(StateMachineTask* task, uint64_t nowMs);
// Sends waiting updates while the transport queue has room.
void wAlarms_FlushUpdates(wAlarms* registry);
// The time the registry reads for requests (host clock, else the system's), in seconds.
uint64_t wAlarms_NowSeconds();

// The session's JSON handler.
int wAlarms_JSONMessageReceived(void* registry, ComMessage* message, json_t* document, json_t** out);

// A new alarm record for uuidText (canonical text) read from its file; see wAlarm_Read.
int wAlarm_Initialize(wAlarms* registry, const char* uuidText, uint8_t internal, wAlarm** out);
// Reads a file's text into the alarm. Complete, Incomplete, NotJSON or WrongVersion.
int wAlarm_Read(wAlarm* alarm, const char* text, size_t length);
// The file's text, with every string JSON-escaped.
void wAlarm_Write(const wAlarm* alarm, std::string* out);
// Writes the file through the atomic helper. 0 or the helper's code (logged).
int wAlarm_Save(wAlarm* alarm);
// Logs "wAlarm_Dispose(%s);" and frees the record (never writes the file).
void wAlarm_Dispose(wAlarm* alarm);

// The condition appears (present = 1) or disappears (0); nowSeconds is monotonic.
void wAlarm_SetState(wAlarm* alarm, uint8_t present, uint64_t nowSeconds);
int wAlarm_SetSigned(wAlarm* alarm, uint8_t value);
int wAlarm_SetBlocked(wAlarm* alarm, uint8_t value, uint64_t nowSeconds);
// A pending delay that has expired raises the alarm. 1 when it did.
int wAlarm_CheckDeadline(wAlarm* alarm, uint64_t nowSeconds);
// The UnAck "Update" {"uuid","function"} on the registry's session. 0 sent; 1 waiting for
// room; -1 no registry or session.
int wAlarm_SendUpdate(wAlarm* alarm, const char* function);
// The notification of event `index` to every recipient of "rights". The number sent.
int wAlarm_SetEvent(wAlarm* alarm, int index);

// The recipients of a "rights" text (each entry "ID#RRRRR;", ID a UUID optionally after
// "A-", "G-", "N-" or "U-"), at most `max`. Their number.
size_t wAlarms_ParseRights(const char* rights, uint8_t (*out)[16], size_t max);
