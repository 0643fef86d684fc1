#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/linkedlist.hpp"

// Native applications: each service of the controller is an application with a fixed
// UUID, a persisted "apps/<uuid>/config.json" and start/configure/message/work/stop
// callbacks. The registry starts enabled applications, stops disabled ones, gives every
// started one a work call per sweep and routes JSON requests to them.

struct StateMachineTask;
struct ComMessage;

// All callbacks receive App::m_UserData first.
typedef int (*App_StartFunc)(void* userData);  // 0 = started
// The effective configuration for `appConfig` (never null when called), as a NEW
// reference that the registry then owns; null on failure. An implementation that returns
// the given object itself must json_incref it first.
typedef json_t* (*App_ConfigureFunc)(void* userData, json_t* appConfig);
// Puts an effective configuration into use. A service that has it keeps its configure
// operation free of effects: the registry applies a new configuration only once it is
// saved (or found unchanged), so a failed save never leaves the service running on
// settings the file does not hold.
typedef void (*App_ApplyFunc)(void* userData, json_t* effective);
// Requests the registry does not answer itself. `request` is the parsed JSON argument
// (may be null); a reply stored into *reply (a new reference) becomes "data".
typedef int (*App_MessageReceivedFunc)(void* userData, ComMessage* message, json_t* request, json_t** reply,
                                       uint64_t nowMs);
typedef void (*App_WorkFunc)(void* userData, uint64_t nowMs);
typedef int (*App_StopFunc)(void* userData);  // 0 = stopped

inline constexpr int APP_NAME_MAX = 64;
inline constexpr int APP_ICON_MAX = 16;

struct App {
  uint8_t m_Uuid[16];
  char m_IdText[37];
  char m_Name[APP_NAME_MAX + 1];
  char m_Icon[APP_ICON_MAX + 1];
  json_t* m_Config;      // {"version", "enabled", "app"} (owned)
  void* m_Session;       // its session on the cloud network, once sessions exist
  uint8_t m_Enabled;     // wanted state
  uint8_t m_Started;     // actual state
  void* m_UserData;
  App_StartFunc m_Start;
  App_ConfigureFunc m_Configure;
  App_MessageReceivedFunc m_MessageReceived;
  App_WorkFunc m_Work;
  App_StopFunc m_Stop;
  App_ApplyFunc m_Apply;     // optional
  // Registry bookkeeping.
  uint64_t m_FailLoggedAt;   // monotonic ms of the last failed start/stop line
  uint8_t m_FailLogged;      // m_FailLoggedAt is valid
};

struct Apps {
  StateMachineTask* m_Task;   // "Apps", ordinary
  void* m_Session;            // "Services" session, once sessions exist
  LinkedList m_List;          // App*, registration order
};

extern Apps* g_Apps;

// The service id of the registry's own session.
inline constexpr const char APPS_SERVICE_ID[] = "d811ca06-3763-471f-8145-76581cae2e25";

// Creates g_Apps: the folder "apps" and the task "Apps". 0; 1 already present; -1 no
// memory; -2 the task could not be created.
int Apps_Initialize();
// End of the program: stops every started application that has a stop operation, frees
// the records, disposes the task and frees the registry.
void Apps_Dispose();

// Registers an application (enabled by default) and stores the record into *appSlot, the
// first field (App* m_App) of the service's global record; the caller then sets the
// callbacks it has. 0, or -1 (record not allocated) / -2 (App_Initialize failed).
int Apps_Register(const char* uuidText, const char* name, const char* icon, App** appSlot);
// The application whose id text equals `idText`, or null.
App* Apps_Find(const char* idText);

// 0; -1 the UUID text does not parse; -2 config.json cannot be saved.
int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, uint8_t enabled);
// Releases the configuration document (the record itself is the caller's).
void App_Dispose(App* app);
// 0 or -2.
int App_SaveConfig(App* app, int reset);
// 0 changed and saved; 1 no change; -1 no configure operation; -2 configure failed;
// -3 saving failed.
int App_SetConfig(App* app, json_t* appConfig);
// Per-application JSON methods ("read_config", "write_config", then the app's own).
// `method` is the text of the message's STRING method, null when it has none; `request`
// the parsed argument. The int result becomes "code", *reply (new reference or null) "data".
int App_MessageReceived(App* app, ComMessage* message, const char* method, json_t* request,
                        json_t** reply, uint64_t nowMs);

// The registry's methods: "Discover", "list", "enable", "disable". Same conventions as
// App_MessageReceived.
int Apps_JSONMessageReceived(Apps* apps, ComMessage* message, const char* method, json_t* request,
                             json_t** reply);

// Bindings for the session layer (the session JSON handler form: context, message,
// parsed body, reply): the method is taken from the message's STRING method. The
// context is the Apps record or the App record.
const char* Apps_MessageMethod(const ComMessage* message);
int Apps_SessionJSONReceived(void* apps, ComMessage* message, json_t* request, json_t** reply);
int App_SessionJSONReceived(void* app, ComMessage* message, json_t* request, json_t** reply);

// The registry task.
void Apps_Work(StateMachineTask* task, uint64_t nowMs);
// One walk over the applications (the body of Apps_Work).
void Apps_WorkList(Apps* apps, uint64_t nowMs);
