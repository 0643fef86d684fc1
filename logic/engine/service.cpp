/*
 * Runs the Logics service: it loads applications from a base folder, keeps them in one list, and
 * answers JSON requests about them. LogicsNAPP_Start leads to Logics_InitializeAt, which prepares
 * folders, settings, an optional session and a task before loading the applications, and undoes a
 * partial start through Logics_Dispose. Requests pass from Logics_JSONMessageReceived to
 * Logics_HandleJSON and on to a handler, which returns a code and fills the reply. Canonical
 * lower-case UUID text is the key throughout, both for list look-ups and for file names.
 */
#include "logic/engine/service.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/docio.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/tasks.hpp"
#include "logic/engine/values.hpp"

// Zeroed at start, so a hook is null until the program fills it in; test a hook before calling it.
LogicsBinding g_LogicsBinding = {};
// Created by LogicsNAPP_Initialize and kept after a stop; LogicsNAPP_Stop clears only its
// m_Logics.
LogicsNAPP* g_LogicsNAPP = nullptr;

namespace {

std::string Base(Logics* s) { return std::string(s->m_BaseFolder); }

json_t* Text(const char* t) { return json_string(t); }

// The request's "version" must be the integer 1.
bool VersionOk(json_t* request) {
  json_t* v = json_object_get(request, "version");
  // A real 1.0 or the string "1" fails, because only JSON integers pass; a missing key gives null
  // and fails too.
  return json_is_integer(v) && json_integer_value(v) == 1;
}

// Request UUIDs are used only in canonical lower-case text.
bool CanonicalUuid(json_t* request, char out[37]) {
  uint8_t u[16];
  json_t* v = json_object_get(request, "uuid");
  if (!json_is_string(v) || LogicsUuid_Parse(json_string_value(v), u) != 0) return false;
  // Parsing accepts either case and this writes lower case, so the result can be compared with
  // m_UuidText by strcmp.
  LogicsUuid_Text(u, out);
  return true;
}

// True when the document's "file"."uuid" is the application `canon`.
bool DocumentIs(json_t* document, const char* canon) {
  // json_object_get returns null for a null or non-object argument, so a missing "file" simply
  // fails the string check below.
  json_t* u = json_object_get(json_object_get(document, "file"), "uuid");
  uint8_t raw[16];
  char text[37];
  if (!json_is_string(u) || LogicsUuid_Parse(json_string_value(u), raw) != 0) return false;
  LogicsUuid_Text(raw, text);
  return std::strcmp(text, canon) == 0;
}

// Lets a handler set its answer and return in one statement. The caller owns the new JSON string;
// a null `reply` means that only the code is wanted.
int Reply(json_t** reply, const char* text, int code) {
  if (reply) *reply = Text(text);
  return code;
}

// Common checks of the requests that name an application: version, uuid, look-up.
int FindFromRequest(Logics* s, json_t* request, json_t** reply, LogicsApp** app) {
  *app = nullptr;
  if (!VersionOk(request)) return Reply(reply, "Unknown request version!", -1);
  if (!json_is_string(json_object_get(request, "uuid"))) return Reply(reply, "No uuid in request!", -2);
  char canon[37];
  // A UUID that does not parse gets the same answer as an unknown application, -3.
  LogicsApp* found = CanonicalUuid(request, canon) ? Logics_FindApp(s, canon) : nullptr;
  if (!found) return Reply(reply, "Failed to find app!", -3);
  *app = found;
  return 0;
}

// Returns an empty string instead of null, because json_pack fails as a whole when an "s" argument
// is null.
const char* ConfigText(const char* key) {
  const char* v = g_LogicsBinding.m_ConfigString ? g_LogicsBinding.m_ConfigString(key) : nullptr;
  return v ? v : "";
}

int HandleDiscover(json_t** reply) {
  if (reply)
    *reply = json_pack("{s:s, s:i, s:s, s:s}", "uuid", ConfigText("id"), "version", 4, "name", ConfigText("name"), "area",
                       ConfigText("area"));
  return 0;
}

// An application is left out, without an error, when its document cannot be read or lacks a string
// name, a string description or a hash object.
int HandleOverview(Logics* s, json_t** reply) {
  json_t* apps = json_array();
  for (LinkedList_Node* n = s->m_Apps.m_First; n; n = n->m_Next) {
    LogicsApp* app = static_cast<LogicsApp*>(n->m_Value);
    json_t* doc = LogicsApp_GetFileData(app);
    if (!doc) continue;
    json_t* file = json_object_get(doc, "file");
    json_t* name = json_object_get(file, "name");
    json_t* desc = json_object_get(file, "description");
    json_t* hash = json_object_get(doc, "hash");
    if (json_is_string(name) && json_is_string(desc) && json_is_object(hash)) {
      // "O" takes a new reference to each value, so the entry stays valid after `doc` is released
      // below.
      json_array_append_new(apps, json_pack("{s:s, s:O, s:O, s:O}", "uuid", app->m_UuidText, "name", name, "description",
                                            desc, "hash", hash));
    }
    json_decref(doc);
  }
  // "o" hands the array's reference to the reply, so it is released here only when nobody wants
  // the reply.
  if (reply) *reply = json_pack("{s:o}", "apps", apps);
  else json_decref(apps);
  return 0;
}

// Creates or updates an application. An existing one is only saved, and committing is left to a
// separate "Commit" request; a new one is saved and committed in the same call.
int HandleSetFileData(Logics* s, json_t* request, json_t** reply) {
  if (!VersionOk(request)) return Reply(reply, "Unknown request version!", -1);
  if (!json_is_string(json_object_get(request, "uuid"))) return Reply(reply, "No uuid in request!", -2);
  char canon[37];
  if (!CanonicalUuid(request, canon)) return Reply(reply, "Failed to parse appUUID!", -3);
  json_t* file = json_object_get(request, "file");
  if (!json_is_object(file)) return Reply(reply, "Failed to read file node from json request!", -4);
  // The file is named after the request's uuid; a document naming another application
  // would give one file two identities (listed twice, found under neither).
  if (json_is_object(json_object_get(file, "file")) && !DocumentIs(file, canon))
    return Reply(reply, "File uuid differs from request uuid!", -6);

  LogicsApp* app = Logics_FindApp(s, canon);
  if (app) {
    int rc = LogicsApp_SetFileData(app, file);
    if (rc != 0) {
      Log_Printf("LogicsApp_SetFileData: %i\r\n", rc);
      return Reply(reply, "Failed to save file to disk!", -5);
    }
    return Reply(reply, "App saved to disk", 0);
  }

  int rc = LogicsApp_Initialize(s, nullptr, file, nullptr, nullptr, nullptr, &app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Initialize: %i\r\n", rc);
    return Reply(reply, "Failed to create app!", -5);
  }
  LinkedList_AddLast(&s->m_Apps, app);
  // The application was initialized without a path, so it gets one named after its UUID before
  // anything is saved.
  Logics_AppPath(s, canon, &app->m_Path);
  rc = LogicsApp_SetFileData(app, file);
  if (rc != 0) {
    Log_Printf("LogicsApp_SetFileData: %i\r\n", rc);
    return Reply(reply, "Failed to save file to disk!", -5);
  }
  rc = LogicsApp_Commit(app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Commit: %i\r\n", rc);
    return Reply(reply, "Failed to commit .save file!", -4);
  }
  return Reply(reply, "App created on disk", 0);
}

int HandleRPD(Logics* s, json_t* request, json_t** reply) {
  LogicsApp* app;
  int rc = FindFromRequest(s, request, reply, &app);
  if (rc != 0) return rc;
  // An application with a parent is refused with the same answer as settings that cannot be read.
  if (app->m_Parent) return Reply(reply, "Failed to load file from disk!", -5);
  // Settings are loaded on first demand, and the field itself is tested afterwards to see whether
  // that worked.
  if (!app->m_Settings) LogicsApp_GetSettingsData(app);
  if (!app->m_Settings) return Reply(reply, "Failed to load file from disk!", -5);
  // The reply shares the live settings object instead of copying it, so the receiver must not
  // modify it.
  if (reply) *reply = json_incref(app->m_Settings);
  return 0;
}

// Replaces an application's settings and restarts it with them. The file is written first, so a
// failed write leaves the running application as it was.
int HandleWPD(Logics* s, json_t* request, json_t** reply) {
  LogicsApp* app;
  int rc = FindFromRequest(s, request, reply, &app);
  if (rc != 0) return rc;
  json_t* data = json_object_get(request, "data");
  if (!json_is_object(data)) return Reply(reply, "No data node in request!", -4);
  if (app->m_Parent || !app->m_Path.m_Length) return Reply(reply, "Failed to write data to disk!", -7);
  // The suffix is added to the full file name, giving "<uuid>.wlogic.settings" beside the
  // document.
  std::string path = std::string(app->m_Path.m_Str) + ".settings";
  rc = LogicsDoc_Write(path.c_str(), data, 0644);
  if (rc != 0) {
    Log_Printf("jansson_dump_file(%s): %i\r\n", path.c_str(), rc);
    return Reply(reply, "Failed to write data to disk!", -7);
  }
  // The order matters: blocks hold borrowed entries of the old settings, so they are unloaded
  // before the settings are read again, and the new settings must be in place before the reload
  // because a block looks up its entry while it is initialized.
  LogicsApp_Unload(app);
  if (!LogicsApp_GetSettingsData(app)) return Reply(reply, "Failed to write data to disk!", -7);
  if (LogicsApp_Reload(app) != 0) return Reply(reply, "Failed to write data to disk!", -7);
  return Reply(reply, "OK", 0);
}

}  // namespace

// Builds the bare service without touching the disk; Logics_InitializeAt does the rest. A null
// folder means "Logics".
Logics* Logics_Create(const char* baseFolder) {
  if (!baseFolder) baseFolder = "Logics";
  // The name must leave at least 32 bytes spare in m_BaseFolder, so the copy below cannot be cut
  // short.
  if (std::strlen(baseFolder) >= sizeof(Logics::m_BaseFolder) - 32) return nullptr;
  Logics* s = new (std::nothrow) Logics{};
  if (!s) return nullptr;
  std::snprintf(s->m_BaseFolder, sizeof s->m_BaseFolder, "%s", baseFolder);
  if (wString_Initialize(&s->m_FolderText, 64) != 0) {
    // The list is not initialized yet, so the record is deleted directly instead of going through
    // Logics_Dispose.
    delete s;
    return nullptr;
  }
  wString_Set(&s->m_FolderText, (Base(s) + "/storage").c_str());
  LinkedList_Initialize(&s->m_Apps);
  return s;
}

// With the base folder "Logics" this gives "Logics/apps/<uuid>.wlogic". Pass canonical text, since
// it becomes the file name unchanged.
void Logics_AppPath(Logics* s, const char* uuidText, wString* out) {
  std::string p = Base(s) + "/apps/" + uuidText + ".wlogic";
  wString_Set(out, p.c_str());
}

// The comparison is exact, so an upper-case UUID finds nothing; convert outside text with
// LogicsUuid_Text first.
LogicsApp* Logics_FindApp(Logics* s, const char* uuidText) {
  if (!s || !uuidText) return nullptr;
  for (LinkedList_Node* n = s->m_Apps.m_First; n; n = n->m_Next) {
    LogicsApp* app = static_cast<LogicsApp*>(n->m_Value);
    if (std::strcmp(app->m_UuidText, uuidText) == 0) return app;
  }
  return nullptr;
}

int Logics_Save(Logics* s) {
  if (!s) return 1;
  // The default is built only when no settings are held; otherwise the held document is written as
  // it is.
  if (!s->m_ServiceSettings) s->m_ServiceSettings = json_pack("{s:i}", "version", 4);
  std::string path = Base(s) + "/settings.json";
  if (LogicsDoc_Write(path.c_str(), s->m_ServiceSettings, 0644) != 0) return 1;
  Log_Printf("Logics settings saved to \"%s\"\r\n", path.c_str());
  return 0;
}

// Settings problems do not stop the start: a file that is missing or does not parse leads to the
// default from Logics_Save, and a failed save is only logged.
static void Logics_LoadSettings(Logics* s) {
  std::string path = Base(s) + "/settings.json";
  json_error_t err;
  json_t* doc = nullptr;
  int rc = LogicsDoc_Load(path.c_str(), &doc, &err);
  int saved = 0;
  if (rc != 0) {
    if (rc == -1) {
      Log_Printf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path.c_str(), LogicsDoc_ErrorCode(&err), err.line,
             err.text);
      // Kept for inspection instead of being overwritten by the default.
      AtomicFile_SetAside(path.c_str());
    } else {
      Log_Printf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path.c_str());
    }
    wrintf("Failed to load Logics settings, standard settings is used!");
    saved = Logics_Save(s);
  } else {
    // The service takes over the reference from the load; Logics_Dispose releases it.
    s->m_ServiceSettings = doc;
    json_t* v = json_object_get(doc, "version");
    if (!json_is_integer(v) || json_integer_value(v) != 4) {
      wrintf("Error %i when reading Logics settings, standard settings is used!", -2);
      saved = Logics_Save(s);
    }
  }
  if (saved != 0) wrintf("Failed to save Logics settings! Errorcode: %i", saved);
}

// Fails only when the folder cannot be created or opened. A file that does not load is logged and
// skipped, and the result is still 0.
int Logics_LoadApplications(Logics* s) {
  if (!s) return -2;
  std::string apps = Base(s) + "/apps";
  wString_Set(&s->m_FolderText, apps.c_str());
  int rc = Logics_FolderCreate(apps.c_str());
  // m_FolderText names the apps folder only during the creation above; it is restored before rc is
  // tested so that both outcomes leave it at the storage folder.
  wString_Set(&s->m_FolderText, (Base(s) + "/storage").c_str());
  if (rc != 0) return -2;
  DIR* dir = opendir(apps.c_str());
  if (!dir) return -2;
  while (struct dirent* e = readdir(dir)) {
    size_t len = std::strlen(e->d_name);
    // Only names that end in ".wlogic" with something before it pass. "ab.wlogic" has length 9 and
    // is compared from position 2, while "ab.wlogic.settings" is skipped.
    if (len <= 7 || std::strcmp(e->d_name + len - 7, ".wlogic") != 0) continue;
    std::string path = apps + "/" + e->d_name;
    LogicsApp* app = nullptr;
    int r = LogicsApp_Initialize(s, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
    // `app` is looked at only after a successful initialization. readdir promises no order, so
    // which of two duplicates counts as first depends on the directory.
    if (r == 0 && Logics_FindApp(s, app->m_UuidText)) {
      // Two files with one UUID would share storage and file names; the first one wins.
      wrintf("Logics application \"%s\" has the UUID %s of an application already loaded", path.c_str(),
             app->m_UuidText);
      LogicsApp_Dispose(app);
      r = -3;
    }
    if (r == 0) {
      LinkedList_AddLast(&s->m_Apps, app);
      Log_Printf("wLogicApp \"%s\" loaded from disk\r\n", path.c_str());
    } else {
      Log_Printf("LogicsApp_Initialize: %i\r\n", r);
      Log_Printf("Failed to initiate wLogicApp \"%s\", errorcode: %i\r\n", path.c_str(), -1);
    }
  }
  closedir(dir);
  return 0;
}

// The service's own task has nothing to do on a pass; applications are run by LogicsApp_TaskWork.
void Logics_Work(StateMachineTask*, uint64_t) {}

// Also cleans up after a start that failed halfway, so members not reached yet may still be null.
// The task goes first, so that it cannot run on a service being taken apart.
void Logics_Dispose(Logics* s) {
  if (!s) return;
  LogicsTask_Dispose(s->m_Task);
  s->m_Task = nullptr;
  LinkedList_Node* n = s->m_Apps.m_First;
  while (n) {
    // Read before the application is disposed, so the walk does not depend on the node afterwards.
    LinkedList_Node* next = n->m_Next;
    LogicsApp_Dispose(static_cast<LogicsApp*>(n->m_Value));
    n = next;
  }
  if (s->m_Session) {
    Log_Printf("dIdeDevice_DestroySession(%p)\r\n", s->m_Session);
    Log_Printf("dIdeDevice_RemoveSession(%p)\r\n", s->m_Session);
    if (g_LogicsBinding.m_SessionDestroy) g_LogicsBinding.m_SessionDestroy(s->m_Session);
    s->m_Session = nullptr;
  }
  // Unregisters only what was registered: the flag is set only when m_RegisterModel returned 0.
  if (s->m_ModelRegistered && g_LogicsBinding.m_UnregisterModel) g_LogicsBinding.m_UnregisterModel(s);
  LinkedList_Dispose(&s->m_Apps);
  if (s->m_ServiceSettings) json_decref(s->m_ServiceSettings);
  wString_Dispose(&s->m_FolderText);
  delete s;
}

// The negative result names the step that failed: -1 creation, -2 base folder, -3 apps folder, -4
// storage folder, -5 session, -6 task, -7 loading the applications. `*out` stays null in those
// cases.
int Logics_InitializeAt(const char* baseFolder, Logics** out) {
  *out = nullptr;
  Logics* s = Logics_Create(baseFolder);
  if (!s) return -1;
  // The base folder comes before its subfolders because Logics_FolderCreate makes one level only.
  if (Logics_FolderCreate(s->m_BaseFolder) != 0) {
    Logics_Dispose(s);
    return -2;
  }
  if (g_LogicsBinding.m_RegisterModel) {
    int r = g_LogicsBinding.m_RegisterModel(s);
    // A refused registration is logged, and the start goes on without it.
    if (r == 0) s->m_ModelRegistered = 1;
    else wrintf("VirtualManager_RegisterModel: %i", r);
  }
  if (Logics_FolderCreate((Base(s) + "/apps").c_str()) != 0) {
    Logics_Dispose(s);
    return -3;
  }
  if (Logics_FolderCreate((Base(s) + "/storage").c_str()) != 0) {
    Logics_Dispose(s);
    return -4;
  }
  // Needs the base folder to exist, since it may write a default settings.json there.
  Logics_LoadSettings(s);
  // A session is required only when a cloud device exists; then a missing hook or a failed
  // creation ends the start.
  if (g_LogicsBinding.m_CloudDeviceExists && g_LogicsBinding.m_CloudDeviceExists()) {
    if (!g_LogicsBinding.m_SessionCreate || g_LogicsBinding.m_SessionCreate(s, &s->m_Session) != 0) {
      // Cleared so that Logics_Dispose does not try to destroy a session that was never created.
      s->m_Session = nullptr;
      Log_Printf("Failed to initialize session for Logics!\r\n");
      Logics_Dispose(s);
      return -5;
    }
  }
  s->m_Task = LogicsTask_Create(s, Logics_Work, "Logics", "Logics");
  if (!s->m_Task) {
    Logics_Dispose(s);
    return -6;
  }
  if (Logics_LoadApplications(s) != 0) {
    Logics_Dispose(s);
    return -7;
  }
  *out = s;
  return 0;
}

int Logics_Initialize(Logics** service) { return Logics_InitializeAt("Logics", service); }

// A result of 0 does not prove that the request was handled: an unknown method also returns 0,
// with a null reply.
int Logics_HandleJSON(Logics* s, const char* method, json_t* request, json_t** reply) {
  if (reply) *reply = nullptr;
  if (!s || !method) return 0;
  if (std::strcmp(method, "Discover") == 0) return HandleDiscover(reply);
  if (std::strcmp(method, "GetOverviewData") == 0) return HandleOverview(s, reply);
  if (std::strcmp(method, "SetFileData") == 0) return HandleSetFileData(s, request, reply);
  if (std::strcmp(method, "RPD") == 0) return HandleRPD(s, request, reply);
  if (std::strcmp(method, "WPD") == 0) return HandleWPD(s, request, reply);
  bool getFile = std::strcmp(method, "GetFileData") == 0;
  bool commit = std::strcmp(method, "Commit") == 0;
  bool del = std::strcmp(method, "Delete") == 0;
  bool values = std::strcmp(method, "GetValues") == 0;
  if (!getFile && !commit && !del && !values) {
    Log_Printf("Logics_JSONMessageReceived: %s\r\n", method);
    return 0;
  }
  // The four remaining methods all name an application, so they share the version, UUID and
  // look-up checks.
  LogicsApp* app;
  int rc = FindFromRequest(s, request, reply, &app);
  if (rc != 0) return rc;
  if (values) return LogicsApp_Values(app, request, reply);
  if (getFile) {
    json_t* doc = LogicsApp_GetFileData(app);
    if (!doc) return Reply(reply, "Failed to read app from disk!", -4);
    // The document's reference passes to the caller, or is released here when no reply is wanted.
    if (reply) *reply = doc;
    else json_decref(doc);
    return 0;
  }
  rc = commit ? LogicsApp_Commit(app) : LogicsApp_Delete(app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Commit: %i\r\n", rc);
    return Reply(reply, "Failed to commit .save file!", -4);
  }
  return Reply(reply, "OK", 0);
}

int Logics_JSONMessageReceived(Logics* s, ComMessage* message, json_t* request, json_t** reply) {
  // Cleared here as well because the return for a missing method does not reach Logics_HandleJSON.
  if (reply) *reply = nullptr;
  const char* method = g_LogicsBinding.m_MessageMethod ? g_LogicsBinding.m_MessageMethod(message) : nullptr;
  if (!method) return 0;
  return Logics_HandleJSON(s, method, request, reply);
}

// Creates, saves and commits an application from a document, taking the UUID from the document
// itself. Returns 0, 1 when the application already exists (it is left unchanged), -3 for a bad
// UUID or failed initialization, -2 for a failed save and -1 for a failed commit.
int Logics_CreateHandle(Logics* s, json_t* document, void** device) {
  if (device) *device = nullptr;
  if (!s) return -3;
  json_t* u = json_object_get(json_object_get(document, "file"), "uuid");
  uint8_t raw[16];
  if (!json_is_string(u) || LogicsUuid_Parse(json_string_value(u), raw) != 0) {
    Log_Printf("LogicsApp_Initialize: %i\r\n", -3);
    return -3;
  }
  char canon[37];
  LogicsUuid_Text(raw, canon);
  if (Logics_FindApp(s, canon)) return 1;
  LogicsApp* app = nullptr;
  int rc = LogicsApp_Initialize(s, nullptr, document, nullptr, nullptr, nullptr, &app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Initialize: %i\r\n", rc);
    return -3;
  }
  LinkedList_AddLast(&s->m_Apps, app);
  Logics_AppPath(s, canon, &app->m_Path);
  rc = LogicsApp_SetFileData(app, document);
  if (rc != 0) {
    Log_Printf("LogicsApp_SetFileData: %i\r\n", rc);
    return -2;
  }
  rc = LogicsApp_Commit(app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Commit: %i\r\n", rc);
    return -1;
  }
  // Handed out only after the commit succeeded; in the other cases `*device` stays null.
  if (device) *device = app->m_Device;
  return 0;
}

// The caller owns the deep copy and may change it without affecting the running application. Null
// means an unknown UUID or no document in memory.
json_t* Logics_GetHandle(Logics* s, const char* uuidText) {
  LogicsApp* app = Logics_FindApp(s, uuidText);
  return app && app->m_Doc ? json_deep_copy(app->m_Doc) : nullptr;
}

// Returns 1 for an unknown UUID, so callers can tell that apart from a failed deletion, -2.
int Logics_DestroyHandle(Logics* s, const char* uuidText) {
  LogicsApp* app = Logics_FindApp(s, uuidText);
  if (!app) return 1;
  int rc = LogicsApp_Delete(app);
  if (rc != 0) {
    Log_Printf("LogicsApp_Delete: %i\r\n", rc);
    return -2;
  }
  return 0;
}

// Must run before LogicsNAPP_Start. A second call returns 1 and keeps the existing record.
int LogicsNAPP_Initialize() {
  if (g_LogicsNAPP) return 1;
  g_LogicsNAPP = new (std::nothrow) LogicsNAPP{};
  return g_LogicsNAPP ? 0 : -1;
}

int LogicsNAPP_Start(void*) {
  Log_Printf("LogicsNAPP_Start();\r\n");
  if (!g_LogicsNAPP) return -1;
  // Starting a running service succeeds without doing anything; after a failed start m_Logics is
  // null, so the start can be tried again.
  if (g_LogicsNAPP->m_Logics) return 0;
  int rc = Logics_Initialize(&g_LogicsNAPP->m_Logics);
  if (rc != 0) {
    Log_Printf("Failed to initialize Logics! Errorcode: %i\r\n", rc);
    g_LogicsNAPP->m_Logics = nullptr;
    return -1;
  }
  return 0;
}

// Keeps the outer record, so a later start needs no new LogicsNAPP_Initialize. Stopping twice is
// harmless.
int LogicsNAPP_Stop(void*) {
  Log_Printf("LogicsNAPP_Stop();\r\n");
  if (g_LogicsNAPP && g_LogicsNAPP->m_Logics) {
    Logics_Dispose(g_LogicsNAPP->m_Logics);
    g_LogicsNAPP->m_Logics = nullptr;
  }
  return 0;
}

// Ignores the message and leaves an empty reply; JSON requests are answered through
// Logics_JSONMessageReceived.
int LogicsNAPP_MessageReceived(void*, ComMessage*, json_t*, json_t** reply, uint64_t) {
  if (reply) *reply = nullptr;
  return 0;
}
