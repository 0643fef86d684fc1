#include "core/apps.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/cloudclient.hpp"
#include "dide/message.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "runtime/scheduler.hpp"

// Set as the last step of Apps_Initialize, so Apps_Register and Apps_Find refuse to work until the
// registry is complete.
Apps* g_Apps = nullptr;

namespace {

// A failing start or stop is retried every sweep (about 100 times a second); its line is
// logged at most this often so that one broken service cannot flood the log.
constexpr uint64_t kFailLogIntervalMs = 1000;

// Gives up one reference rather than freeing the value, so a value that is also held elsewhere
// survives.
struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

std::string ConfigPath(const App* app) { return std::string("apps/") + app->m_IdText + "/config.json"; }

// Copies at most max characters and always terminates.
void CopyBounded(char* dst, const char* src, size_t max) {
  // dst needs room for max + 1 bytes: with max 3, "abcdef" is stored as "abc" plus the terminator.
  // A null src gives an empty string.
  size_t n = src ? strnlen(src, max) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Returns a new reference that the caller owns. Only the enabled flag varies; "app" starts as an
// empty object.
json_t* NewDefaultConfig(uint8_t enabled) {
  return json_pack("{s:i, s:b, s:{}}", "version", 1, "enabled", enabled ? 1 : 0, "app");
}

// The "app" object of the document; a document that lacks one gets an empty one, so that
// callers always see an object.
json_t* AppObject(App* app) {
  if (!app->m_Config) return nullptr;
  json_t* obj = json_object_get(app->m_Config, "app");
  if (!json_is_object(obj)) {
    json_object_set_new(app->m_Config, "app", json_object());
    obj = json_object_get(app->m_Config, "app");
  }
  return obj;
}

// Shared by start and stop failures. After a line logged at 5000, a failure at 5999 is suppressed
// and one at 6000 is logged. A time earlier than the last logged one also counts as due, so a
// clock that moves back cannot silence the log. The flag is needed because a time of 0 is a valid
// timestamp.
bool FailLogDue(App* app, uint64_t nowMs) {
  if (app->m_FailLogged && nowMs >= app->m_FailLoggedAt && nowMs - app->m_FailLoggedAt < kFailLogIntervalMs)
    return false;
  app->m_FailLogged = 1;
  app->m_FailLoggedAt = nowMs;
  return true;
}

// Kept means the document now sits in m_Config and m_Enabled follows it. The other two leave both
// fields untouched, and they differ in whether the default may be written to disk or is held in
// memory only.
enum class LoadResult { Kept, Replace, KeepFileUseDefault };

// Reads the application's config.json. Keeps it when it is a version-1 document with a
// boolean "enabled"; otherwise the caller writes the default. A file that exists but does
// not parse is set aside first.
LoadResult LoadConfig(App* app) {
  const std::string path = ConfigPath(app);
  json_error_t error;
  // Without the decode-any flag the parser accepts an object or an array at the top level, so an
  // array loads and has to be refused by the object check.
  JsonPtr doc(json_load_file(path.c_str(), 0, &error));
  if (!doc || !json_is_object(doc.get())) {
    wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->m_IdText,
           doc ? "not a JSON object" : error.text);
    // A damaged file is kept for inspection; when it cannot be moved aside it is left in
    // place and the application runs on the default.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link with a missing target still counts as
    // something to set aside.
    if (lstat(path.c_str(), &st) != 0) return LoadResult::Replace;  // nothing to keep
    return AtomicFile_SetAside(path.c_str()) < 0 ? LoadResult::KeepFileUseDefault : LoadResult::Replace;
  }
  // Read as an integer (a real is truncated); out-of-range numbers are clamped rather
  // than converted, so a hostile file cannot cause an undefined conversion.
  int version = 1;
  // A missing version counts as 1. A real 1.9 is cut to 1 and accepted, 1e20 is clamped to INT_MAX
  // and refused, and a value that is not a number, such as a string, becomes 0 and is refused.
  json_t* v = json_object_get(doc.get(), "version");
  if (v) {
    const double d = json_is_integer(v) ? static_cast<double>(json_integer_value(v))
                                        : (json_is_real(v) ? json_real_value(v) : 0.0);
    version = d >= INT_MAX ? INT_MAX : (d <= INT_MIN ? INT_MIN : (d == d ? static_cast<int>(d) : 0));
  }
  if (version != 1) {
    wrintf("App_LoadConfig(%s): Unknown version > %i\r\n", app->m_IdText, version);
    return LoadResult::Replace;
  }
  json_t* enabled = json_object_get(doc.get(), "enabled");
  if (!json_is_boolean(enabled)) return LoadResult::Replace;
  app->m_Enabled = json_is_true(enabled) ? 1 : 0;
  // The old document is released first, then doc hands its reference over to the application, so
  // nothing is freed when doc goes out of scope.
  json_decref(app->m_Config);
  app->m_Config = doc.release();
  return LoadResult::Kept;
}

// Clears the slot even when the cloud network is already gone, because the network owns its
// sessions and the pointer would then be stale. A second call on the same slot does nothing.
void CloseSession(void** slot) {
  if (*slot != nullptr && g_CloudNetwork != nullptr)
    CloudClientNetwork_CloseSession(g_CloudNetwork, static_cast<CloudClientSession*>(*slot));
  *slot = nullptr;
}

// The session goes first because it holds the application as its handler context; a request must
// not reach an application that is being freed.
void FreeApp(App* app) {
  if (!app) return;
  CloseSession(&app->m_Session);
  App_Dispose(app);
  delete app;
}

int SetEnabled(App* app, uint8_t enabled) {
  const char* op = enabled ? "App_Enable" : "App_Disable";
  if (app->m_Enabled == enabled) return 0;
  const uint8_t before = app->m_Enabled;
  if (!app->m_Config) app->m_Config = NewDefaultConfig(enabled);
  json_t* oldFlag = json_object_get(app->m_Config, "enabled");
  const bool hadFlag = json_is_boolean(oldFlag);
  const bool oldValue = json_is_true(oldFlag);
  app->m_Enabled = enabled;
  json_object_set_new(app->m_Config, "enabled", json_boolean(enabled));
  int rc = App_SaveConfig(app, 0);
  if (rc != 0) {
    wrintf("%s(%s): Failed to save config.json > Errorcode = %i\r\n", op, app->m_IdText, rc);
    wrintf(enabled ? "Failed to enable app %s! Errorcode: %i" : "Failed to disable app %s! Errorcode: %i",
           app->m_IdText, -2);
    // The caller is told that nothing changed, so nothing may change: otherwise the next
    // sweep would act on a state that the next start forgets.
    app->m_Enabled = before;
    if (hadFlag)
      json_object_set_new(app->m_Config, "enabled", json_boolean(oldValue));
    else
      json_object_del(app->m_Config, "enabled");
    return -3;
  }
  Log_Printf("%s(%s): %s\r\n", op, app->m_IdText, app->m_Name);
  return 0;
}

}  // namespace

// Clears the whole structure, so the hooks must be set after this call. The enabled argument is
// only a default: a valid config.json overrides it. Returns -1 for bad arguments and -2 when the
// default cannot be saved; a session that cannot be opened is no error.
int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, uint8_t enabled) {
  if (!app || !uuidText) return -1;
  // The canonical text (not the caller's) names the folder, so a crafted id can never
  // reach outside "apps".
  uint8_t parsed[16 + 37];
  if (strlen(uuidText) != 36 || uuid_Parse(parsed, uuidText) != 0) return -1;
  memset(app, 0, sizeof(*app));
  memcpy(app->m_Uuid, parsed, 16);
  memcpy(app->m_IdText, parsed + 16, 37);
  CopyBounded(app->m_Name, name, APP_NAME_MAX);
  CopyBounded(app->m_Icon, icon, APP_ICON_MAX);

  // Has to come before the load, because a missing config.json leads straight to writing the
  // default into this folder.
  Folder_Create((std::string("apps/") + app->m_IdText).c_str());

  app->m_Enabled = enabled ? 1 : 0;
  app->m_Started = 0;

  const LoadResult loaded = LoadConfig(app);
  if (loaded == LoadResult::KeepFileUseDefault) {
    app->m_Config = NewDefaultConfig(app->m_Enabled);
  } else if (loaded == LoadResult::Replace) {
    app->m_Enabled = enabled ? 1 : 0;
    int rc = App_SaveConfig(app, 1);
    if (rc != 0) {
      wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->m_IdText, rc);
      App_Dispose(app);
      return -2;
    }
  } else {
    AppObject(app);
  }
  // Its own session on the device's cloud network: function UUID(<app id>), channel UI8(0).
  app->m_Session = nullptr;
  // Checked just once, here. Without a cloud network the application still runs, but it has no
  // session through which it can be configured.
  if (g_CloudNetwork != nullptr) {
    ComValue function{}, channel{};
    ComValue_SetUUID(&function, app->m_Uuid);
    ComValue_SetUInt8(&channel, 0);
    CloudClientSession* session = nullptr;
    // The session keeps the raw app pointer as its context, so the application must stay at this
    // address until FreeApp has closed the session.
    if (CloudClientNetwork_OpenServiceSession(g_CloudNetwork, nullptr, &function, &channel, App_SessionJSONReceived,
                                              app, &session) == 0)
      app->m_Session = session;
  }
  wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->m_IdText, app->m_Name,
         app->m_Enabled ? "True" : "False");
  return 0;
}

// Releases the configuration only; FreeApp deals with the session and the memory. Clearing the
// pointer makes a repeated call harmless.
void App_Dispose(App* app) {
  if (!app) return;
  json_decref(app->m_Config);
  app->m_Config = nullptr;
}

// With reset 1, or with no document in memory, a default is built from m_Enabled and any "app"
// settings are dropped. Otherwise the document is written as it stands. Returns 0 or -2.
int App_SaveConfig(App* app, int reset) {
  if (reset == 1 || !app->m_Config) {
    json_decref(app->m_Config);
    app->m_Config = NewDefaultConfig(app->m_Enabled);
  }
  const std::string path = ConfigPath(app);
  int rc = app->m_Config ? Json_SaveAtomic(app->m_Config, path.c_str(), JSON_INDENT(1), AtomicFile_ModeDefault) : AtomicFile_ErrArgs;
  if (rc != 0) {
    wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->m_IdText, rc);
    return -2;
  }
  return 0;
}

int App_SetConfig(App* app, json_t* appConfig) {
  if (!app->m_Configure) return -1;
  json_t* current = AppObject(app);
  const bool fromFile = appConfig != nullptr && appConfig == current;
  const std::string oldText = JSON_CompactText(current, "null");
  Log_Printf("old_config: %s\r\n", oldText.c_str());

  JsonPtr empty;
  if (!appConfig) {
    empty.reset(json_object());
    appConfig = empty.get();
  }
  JsonPtr result(app->m_Configure(app->m_UserData, appConfig));
  if (!result) {
    wrintf("Failed to configure app %s!", app->m_IdText);
    return -2;
  }
  const std::string newText = JSON_CompactText(result.get(), "null");
  Log_Printf("new_config: %s\r\n", newText.c_str());
  if (newText == oldText) {
    Log_Printf("no change in config!\r\n");
    if (app->m_Apply) app->m_Apply(app->m_UserData, AppObject(app));
    return 1;
  }
  // Saved first, applied after: a failed save leaves the document, the file and the
  // running service as they were.
  JsonPtr previous(json_incref(json_object_get(app->m_Config, "app")));
  json_object_set(app->m_Config, "app", result.get());
  int rc = App_SaveConfig(app, 0);
  if (rc != 0) {
    if (previous) json_object_set(app->m_Config, "app", previous.get());
    else json_object_del(app->m_Config, "app");
    wrintf("Failed to save app config! Errorcode: %i", rc);
    // The stored settings themselves (the start): the service runs on them as read,
    // normalised, though the normalised form could not be written back.
    if (fromFile && app->m_Apply) app->m_Apply(app->m_UserData, result.get());
    return -3;
  }
  if (app->m_Apply) app->m_Apply(app->m_UserData, result.get());
  return 0;
}

// The "O" format adds a reference, so the reply can be released independently, but it shares the
// live object instead of copying it.
static json_t* ConfigReply(App* app) {
  return json_pack("{s:s, s:O}", "id", app->m_IdText, "config", AppObject(app));
}

// Handles the two configuration methods itself and passes everything else, including a null
// method, to the application's own hook. Without a hook such a request returns 0 and leaves the
// reply null.
int App_MessageReceived(App* app, ComMessage* message, const char* method, json_t* request, json_t** reply,
                        uint64_t nowMs) {
  if (reply) *reply = nullptr;
  if (!app) return 0;
  if (method && strcmp(method, "read_config") == 0) {
    if (reply) *reply = ConfigReply(app);
    return 0;
  }
  if (method && strcmp(method, "write_config") == 0) {
    json_t* config = json_is_object(request) ? json_object_get(request, "config") : nullptr;
    if (!json_is_object(config)) return -3;
    if (App_SetConfig(app, config) != 0) return -4;
    if (reply) *reply = ConfigReply(app);
    return 0;
  }
  if (app->m_MessageReceived) return app->m_MessageReceived(app->m_UserData, message, request, reply, nowMs);
  return 0;
}

int Apps_Initialize() {
  if (g_Apps) return 1;
  int rc = Folder_Create("apps");
  Log_Printf("Folder_Create(%s): %i\r\n", "apps", rc);
  auto* apps = new (std::nothrow) Apps{};
  if (!apps) return -1;
  LinkedList_Initialize(&apps->m_List);
  apps->m_Task = StateMachineWorker_CreateTask(apps, Apps_Work, "Apps", nullptr);
  if (!apps->m_Task) {
    delete apps;
    return -2;
  }
  // The registry's own session "Services" on the device's cloud network.
  apps->m_Session = nullptr;
  if (g_CloudNetwork != nullptr) {
    ComValue function{}, channel{};
    ComValue_SetString(&function, "Services", 0);
    ComValue_SetUInt8(&channel, 0);
    CloudClientSession* session = nullptr;
    if (CloudClientNetwork_OpenServiceSession(g_CloudNetwork, APPS_SERVICE_ID, &function, &channel,
                                              Apps_SessionJSONReceived, apps, &session) == 0)
      apps->m_Session = session;
  }
  g_Apps = apps;
  return 0;
}

// Runs in two passes: every started application with a stop hook is stopped, then all are freed in
// list order, even one whose stop failed.
void Apps_Dispose() {
  Apps* apps = g_Apps;
  if (!apps) return;
  for (LinkedList_Node* node = apps->m_List.m_First; node; node = node->m_Next) {
    auto* app = static_cast<App*>(node->m_Value);
    wrintf("App_Dispose(%s): %s\r\n", app->m_IdText, app->m_Name);
    if (app->m_Started && app->m_Stop) {
      int rc = app->m_Stop(app->m_UserData);
      if (rc != 0)
        wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->m_IdText, rc);
      else
        app->m_Started = 0;
    }
  }
  // A stop operation may still look other applications up, so nothing is freed before
  // every stop has run.
  while (apps->m_List.m_Count > 0) FreeApp(static_cast<App*>(LinkedList_RemoveFirst(&apps->m_List)));
  LinkedList_Dispose(&apps->m_List);
  // Closed before the registry is deleted, since this session holds the registry as its handler
  // context.
  CloseSession(&apps->m_Session);
  if (apps->m_Task) apps->m_Task->m_Dispose = 1;
  g_Apps = nullptr;
  delete apps;
}

// The registry owns the application, and appSlot receives a borrowed pointer through which the
// hooks can be set. Set them before the next sweep: an application without a start hook is simply
// marked as started, and a hook added later is then not called.
int Apps_Register(const char* uuidText, const char* name, const char* icon, App** appSlot) {
  auto* app = g_Apps ? new (std::nothrow) App{} : nullptr;
  if (!app) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
    return -1;
  }
  int rc = App_Initialize(app, uuidText, name, icon, 1);
  if (rc != 0) {
    wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", rc);
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -2);
    // A plain delete is enough here, because App_Initialize fails before it opens a session and
    // has already released the configuration. Once it has succeeded, FreeApp is needed, as in the
    // branch below.
    delete app;
    return -2;
  }
  if (LinkedList_AddLast(&g_Apps->m_List, app) != 0) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
    FreeApp(app);
    return -1;
  }
  if (appSlot) *appSlot = app;
  return 0;
}

// Compares with the canonical text exactly, so another spelling of the same UUID finds nothing.
// The returned pointer is borrowed and ends with Apps_Dispose.
App* Apps_Find(const char* idText) {
  if (!g_Apps || !idText) return nullptr;
  for (LinkedList_Node* node = g_Apps->m_List.m_First; node; node = node->m_Next) {
    auto* app = static_cast<App*>(node->m_Value);
    if (strcmp(app->m_IdText, idText) == 0) return app;
  }
  return nullptr;
}

// Answers requests to the registry itself. For enable and disable, -1 means no id string, -2 an
// unknown application and -3 a failed save. An unknown method returns 0 with a null reply.
int Apps_JSONMessageReceived(Apps* apps, ComMessage* message, const char* method, json_t* request,
                             json_t** reply) {
  if (reply) *reply = nullptr;
  if (message) ComMessage_Print("Apps_JSONMessageReceived", message);
  if (!apps || !method) return 0;
  if (strcmp(method, "Discover") == 0) {
    if (reply) *reply = json_object();
    return 0;
  }
  if (strcmp(method, "list") == 0) {
    json_t* list = json_array();
    for (LinkedList_Node* node = apps->m_List.m_First; node && list; node = node->m_Next) {
      auto* app = static_cast<App*>(node->m_Value);
      // The append takes over the packed object. If packing fails, it refuses the null, so that
      // one application is left out and the list goes on.
      json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b}", "id", app->m_IdText, "name", app->m_Name,
                                            "icon", app->m_Icon, "enabled", app->m_Enabled ? 1 : 0));
    }
    // The caller takes over the list; when it wants no reply, the list has to be released here.
    if (reply)
      *reply = list;
    else
      json_decref(list);
    return 0;
  }
  const bool enable = strcmp(method, "enable") == 0;
  if (enable || strcmp(method, "disable") == 0) {
    json_t* id = json_is_object(request) ? json_object_get(request, "id") : nullptr;
    if (!json_is_string(id)) return -1;
    App* app = nullptr;
    for (LinkedList_Node* node = apps->m_List.m_First; node; node = node->m_Next) {
      auto* candidate = static_cast<App*>(node->m_Value);
      if (strcmp(candidate->m_IdText, json_string_value(id)) == 0) {
        app = candidate;
        break;
      }
    }
    if (!app) return -2;
    int rc = SetEnabled(app, enable ? 1 : 0);
    if (rc != 0) return rc;
    if (reply) *reply = json_pack("{s:s, s:b}", "id", app->m_IdText, "enabled", app->m_Enabled ? 1 : 0);
    return 0;
  }
  return 0;
}

// The text belongs to the message and is valid only as long as the message is. A method of any
// other type gives null, which both receivers accept.
const char* Apps_MessageMethod(const ComMessage* message) {
  if (!message || message->method.m_Type != ComValue_Type_STRING) return nullptr;
  return message->method.m_Value.string;
}

int Apps_SessionJSONReceived(void* apps, ComMessage* message, json_t* request, json_t** reply) {
  return Apps_JSONMessageReceived(static_cast<Apps*>(apps), message, Apps_MessageMethod(message), request, reply);
}

// Reads the clock itself because the session's handler signature carries no time, while the
// application's hook expects one.
int App_SessionJSONReceived(void* app, ComMessage* message, json_t* request, json_t** reply) {
  uint64_t now = 0;
  SystemMonotonicMS(&now);
  return App_MessageReceived(static_cast<App*>(app), message, Apps_MessageMethod(message), request, reply, now);
}

// Brings each application's running state in line with its enabled flag. A freshly started
// application also gets its first work call in the same sweep.
void Apps_WorkList(Apps* apps, uint64_t nowMs) {
  if (!apps) return;
  // The successor is read after each application has been handled: a start operation
  // may append applications, and they are to start in this same walk.
  for (LinkedList_Node* node = apps->m_List.m_First; node; node = node->m_Next) {
    auto* app = static_cast<App*>(node->m_Value);
    if (app->m_Enabled) {
      if (!app->m_Started) {
        // Hands the stored configuration to the application before it starts, and again before
        // each retry. The result is ignored on purpose of flow: an application without a configure
        // hook gets -1 here and must still start.
        App_SetConfig(app, AppObject(app));
        int rc = app->m_Start ? app->m_Start(app->m_UserData) : 0;
        if (rc != 0) {
          if (FailLogDue(app, nowMs))
            wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->m_IdText, rc);
          continue;
        }
        app->m_Started = 1;
        // Cleared on success so that the next failure is logged at once instead of falling into
        // the old interval.
        app->m_FailLogged = 0;
      }
      if (app->m_Work) app->m_Work(app->m_UserData, nowMs);
    } else if (app->m_Started && app->m_Stop) {
      int rc = app->m_Stop(app->m_UserData);
      // On failure m_Started stays set, which makes the next sweep try the stop again.
      if (rc == 0) {
        app->m_Started = 0;
        app->m_FailLogged = 0;
      } else if (FailLogDue(app, nowMs)) {
        wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->m_IdText, rc);
      }
    }
  }
}

// Uses the registry stored in the task, or the global one when called without a task;
// Apps_WorkList accepts null if neither exists.
void Apps_Work(StateMachineTask* task, uint64_t nowMs) {
  Apps_WorkList(task ? static_cast<Apps*>(task->m_Context) : g_Apps, nowMs);
}
