#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"
#include "logic/engine/app.hpp"

// The logic service: owns every top-level logic application, its folders and settings,
// and answers the cloud's JSON requests ("WLOG"/"HNDL").

struct ComMessage;
struct StateMachineTask;

inline constexpr const char* LOGICS_SESSION_UUID = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
inline constexpr const char* LOGICS_SESSION_FUNCTION = "WLOG";
inline constexpr const char* LOGICS_SESSION_CHANNEL = "HNDL";

struct Logics {
  char m_BaseFolder[512];       // "Logics"
  wString m_FolderText;         // Logics/apps while loading, then Logics/storage
  json_t* m_ServiceSettings;    // Logics/settings.json
  void* m_Session;
  StateMachineTask* m_Task;
  LinkedList m_Apps;            // LogicsApp*
  uint8_t m_ModelRegistered;
};

// A service record with its folder texts only (no folders, session, task or applications).
// `baseFolder` null means "Logics". Null when memory runs out or the path is too long.
Logics* Logics_Create(const char* baseFolder);

// 0; -1 memory; -2 folder "Logics"; -3 Logics/apps; -4 Logics/storage; -5 session;
// -6 task; -7 loading the applications. On failure nothing is left behind.
int Logics_Initialize(Logics** service);
// Same, with another base folder (tools and tests).
int Logics_InitializeAt(const char* baseFolder, Logics** service);
// 0, or -2 (Logics/apps cannot be created).
int Logics_LoadApplications(Logics* service);
// 0, or 1 (the write failed).
int Logics_Save(Logics* service);
void Logics_Dispose(Logics* service);
void Logics_Work(StateMachineTask* task, uint64_t nowMs);

// The session's JSON handler: the message's STRING method selects the request.
int Logics_JSONMessageReceived(Logics* service, ComMessage* message, json_t* request, json_t** reply);
// The request by method text (the handler above after the method was taken from the message).
int Logics_HandleJSON(Logics* service, const char* method, json_t* request, json_t** reply);

// The first application whose UUID text equals `uuidText`, or null.
LogicsApp* Logics_FindApp(Logics* service, const char* uuidText);
// "<base>/apps/<uuid>.wlogic" into `out`.
void Logics_AppPath(Logics* service, const char* uuidText, wString* out);

// Virtual-device handles of the model "Logics".
int Logics_CreateHandle(Logics* logics, json_t* document, void** device);
json_t* Logics_GetHandle(Logics* logics, const char* uuidText);
int Logics_DestroyHandle(Logics* logics, const char* uuidText);

// Native application 7. Its global record: the registry's App pointer first, then the
// service. The registry calls the entry points with the App's user data (null).
struct App;
struct LogicsNAPP {
  App* m_App;
  Logics* m_Logics;
};
extern LogicsNAPP* g_LogicsNAPP;
// Allocates g_LogicsNAPP (zeroed). 0, 1 (already there) or -1.
int LogicsNAPP_Initialize();
// 0, or -1 (no record, or the service failed to initialise; the registry retries).
int LogicsNAPP_Start(void* userData);
// 0: disposes the service.
int LogicsNAPP_Stop(void* userData);
// Application-level messages: none are handled (0, no reply).
int LogicsNAPP_MessageReceived(void* userData, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);

