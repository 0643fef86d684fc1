#pragma once
#include <cstdint>

#include <jansson.h>

// The self-updater, native application "Updater": asks the download server over HTTPS
// which versions the release channel has, downloads one, checks its MD5 against the
// server's hash file, installs it over the program file and has the process end 5 s
// later, so that the supervisor starts the new program.
//
// Server layout below the base URL ("url", default: the download_url setting followed
// by "/devices"):
//   <base>/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/<channel>/?json=true  version list
//   <base>/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/<channel>/<version>.bin  program
//   <base>/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/<channel>/<version>.bin.hash  MD5

struct StateMachineTask;
struct SimpleHTTPClient;
struct ComMessage;
struct App;

inline constexpr const char UPDATER_APP_ID[] = "80e122a8-9a80-419f-925b-37e23ce5cf04";
inline constexpr const char UPDATER_APP_NAME[] = "Updater";
inline constexpr const char UPDATER_APP_ICON[] = "5614465";

inline constexpr const char UPDATER_DEVICE_TYPE[] = "50469327-b707-45bf-b54c-c5d8fd31c66c";
inline constexpr unsigned UPDATER_HARDWARE = 0;
inline constexpr const char UPDATER_DOWNLOAD_FILE[] = "/tmp/update.bin";
inline constexpr const char UPDATER_DEFAULT_PROGRAM[] = "./KivoController";
inline constexpr const char UPDATER_DEFAULT_CHANNEL[] = "stable";
inline constexpr const char UPDATER_DEFAULT_SERVER[] = "https://127.0.0.1";

// Timing (ms).
inline constexpr uint64_t UPDATER_FIRST_RUN_MS = 2000;     // after the start
inline constexpr uint64_t UPDATER_PERIOD_MS = 1000;        // between two runs of the task
inline constexpr uint64_t UPDATER_CHECK_PERIOD_MS = 10000; // between two version checks
inline constexpr uint64_t UPDATER_RETRY_MS = 10000;        // after a failure, before the next request
inline constexpr uint32_t UPDATER_LIST_TIMEOUT_MS = 5000;
inline constexpr uint32_t UPDATER_DOWNLOAD_TIMEOUT_MS = 30000;
inline constexpr uint32_t UPDATER_HASH_TIMEOUT_MS = 5000;
inline constexpr uint64_t UPDATER_EXIT_DELAY_MS = 5000;    // install to process end
// Versions are packed major*65536 + minor*256 + patch; nothing larger is a version.
inline constexpr uint32_t UPDATER_MAX_VERSION = 0xFFFFFF;
// A download larger than this is refused: an announced length above it before a byte is
// written, a transfer without one as soon as it passes it (a program file is a few MB).
inline constexpr int64_t UPDATER_MAX_PROGRAM = 256ll * 1024 * 1024;
// Answers kept in memory: the version list and the hash file are a few hundred bytes.
inline constexpr uint64_t UPDATER_MAX_LIST = 64 * 1024;
inline constexpr uint64_t UPDATER_MAX_HASH = 1024;

enum Updater_State : uint32_t {
  Updater_State_Idle = 0,
  Updater_State_ListRequested = 1,
  Updater_State_ListReceived = 2,
  Updater_State_Downloading = 3,
  Updater_State_Downloaded = 4,
  Updater_State_HashRequested = 5,
  Updater_State_HashMatched = 6,
  Updater_State_Replacing = 7,
  Updater_State_Replaced = 8,
  Updater_State_ExitScheduled = 9,
  Updater_State_Failed = 10,
};

// What the updater needs from the assembly, filled in before the application starts.
struct Updater_Host {
  uint32_t m_RunningVersion;                        // the version of the running program
  void (*m_SetExitDeadline)(uint64_t deadlineMs);   // the process ends at this monotonic time
  const char* (*m_MessageMethod)(const ComMessage* message);  // a message's STRING method, or null
  const char* m_DownloadFile;                       // null: "/tmp/update.bin"
  int64_t m_MaxProgram;                             // 0: UPDATER_MAX_PROGRAM
};
extern Updater_Host g_UpdaterHost;

typedef int (*Updater_EventCallback)(void* context, int event, const char* text);

struct UpdaterNAPP;

struct Updater {
  UpdaterNAPP* m_Napp;
  StateMachineTask* m_Task;
  json_t* m_Config;          // the normalised "app" object (owned reference)
  uint32_t m_State;
  uint64_t m_LastCheck;      // monotonic ms of the last completed version check
  uint32_t m_LatestVersion;  // 0 none
  uint32_t m_DownloadVersion;
  uint32_t m_ValidateVersion;
  Updater_EventCallback m_EventCallback;
  void* m_EventContext;
  // Beside the record's own fields:
  SimpleHTTPClient* m_Request;  // the request in flight, cancelled at the stop
  uint64_t m_RetryAt;           // no request before this monotonic time (after a failure)
  uint64_t m_Now;               // of the current run
  uint8_t m_Checked;            // a version check has completed (its answer is known)
  char m_Hash[33];              // the hash the download was validated against
};

// Native application 2: the registry's App pointer first, then the service.
struct UpdaterNAPP {
  App* m_App;
  Updater* m_Updater;
  json_t* m_Config;  // the last configuration handed over (owned reference)
};
extern UpdaterNAPP g_UpdaterNAPP;

int UpdaterNAPP_EventCallback(void* context, int event, const char* text);

// 0; -1 the application is not registered; -2 no memory (record or task).
int UpdaterNAPP_Start(void* userData);
// The normalised configuration as a new reference (never null for an object); nothing
// is handed over yet.
json_t* UpdaterNAPP_Configure(void* userData, json_t* configuration);
// Hands a normalised configuration (once saved) to the updater and keeps it for the start.
void UpdaterNAPP_Apply(void* userData, json_t* effective);
int UpdaterNAPP_MessageReceived(void* userData, ComMessage* message, json_t* document, json_t** out,
                                uint64_t nowMs);
// Cancels a request in flight, ends the task and frees the record. 0.
int UpdaterNAPP_Stop(void* userData);

// The configuration keys with defaults for missing or mistyped values, in table order:
// "version", "url" (https only), "channel" ([A-Za-z0-9._-], no ".."), "release"
// (0 .. 0xFFFFFF). A new object.
json_t* Updater_Normalize(const json_t* configuration);

void Updater_Work(Updater* updater, uint64_t now);
void Updater_TaskFunc(StateMachineTask* task, uint64_t now);

int Updater_CheckForUpdate(Updater* updater);
int Updater_DownloadVersion(Updater* updater, uint32_t version);
int Updater_ValidateVersion(Updater* updater, uint32_t version);
void Updater_GetLatest_Callback(void* context, int event, SimpleHTTPClient* client);
void Updater_DownloadVersion_Callback(void* context, int event, SimpleHTTPClient* client);
void Updater_ValidateVersion_Callback(void* context, int event, SimpleHTTPClient* client);
// State 6: installs the validated download over the program file.
void Updater_PerformVersion(Updater* updater);

// The largest version among the "list" names of the form <digits>.bin (value at most
// 0xFFFFFF); 0 when there is none.
uint32_t Updater_LatestFromList(const json_t* document);
// The program file ("filename" setting) and the download file.
const char* Updater_ProgramPath();
const char* Updater_DownloadFile();
// The largest program file taken (m_MaxProgram, or UPDATER_MAX_PROGRAM).
int64_t Updater_MaxProgram();
