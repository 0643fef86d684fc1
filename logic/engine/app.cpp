/*
 * Turns a logic application's JSON document into a running set of blocks and puts changed
 * documents back on disk. LogicsApp_Initialize and LogicsApp_Reload take the same path: load or
 * adopt the document, read its header fields, build the blocks, connect them, and save when
 * LogicsApp_Read returned 2. Blocks and m_Hash borrow from m_Doc, so LogicsApp_Unload disposes the
 * blocks before it releases the document. An edit goes first to "<path>.save" through
 * LogicsApp_SetFileData; LogicsApp_Commit then validates it, swaps it in by rename and reloads.
 * Block storage lives in separate files named by block UUID.
 */
#include "logic/engine/app.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <unistd.h>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/docio.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "logic/engine/tasks.hpp"

namespace {

// Gives the caller its own copy, which stays valid when m_Path is replaced or the application is
// freed. A null buffer becomes empty text.
std::string PathOf(const LogicsApp* app) { return app->m_Path.m_Str ? std::string(app->m_Path.m_Str) : std::string(); }

// The returned text belongs to the application, so it must be used before the path or name
// changes. Documents held in memory have no path and show their name.
const char* ShownName(LogicsApp* app) {
  if (app->m_Path.m_Length) return app->m_Path.m_Str;
  return app->m_Name.m_Str ? app->m_Name.m_Str : "";
}

// The "file" scope of a document: "file" when it is an object; a child without one uses
// the root.
json_t* ScopeOf(json_t* doc, bool isChild) {
  json_t* file = json_object_get(doc, "file");
  if (json_is_object(file)) return file;
  // The null for a top-level document is what LogicsApp_ValidateDocument reports as -3.
  return isChild ? doc : nullptr;
}

// Integers and reals both count. A missing key or another kind, such as the string "5", gives the
// default.
double NumberOr(json_t* obj, const char* key, double dflt) {
  json_t* v = json_object_get(obj, key);
  return json_is_number(v) ? json_number_value(v) : dflt;
}

// The edit counter after a save. The old value comes from the file: a real is truncated
// into the integer range and the counter saturates instead of overflowing.
json_int_t NextVersion(json_t* ver) {
  constexpr json_int_t kMax = std::numeric_limits<json_int_t>::max();
  constexpr json_int_t kMin = std::numeric_limits<json_int_t>::min();
  json_int_t old = 0;
  if (json_is_integer(ver)) {
    old = json_integer_value(ver);
  } else if (json_is_real(ver)) {
    // The range is tested before the cast because converting NaN or an out-of-range double to an
    // integer is undefined in C++.
    double d = json_real_value(ver);
    // 2^63 is the first double above the range; -2^63 is exactly representable.
    old = std::isnan(d) ? 0 : (d >= 9223372036854775808.0 ? kMax : (d <= -9223372036854775808.0 ? kMin : (json_int_t)d));
  }
  // Integer 7 gives 8, real 7.9 is cut to 7 and gives 8, 1e30 stays at kMax, and a missing or
  // non-numeric value counts as 0 and gives 1.
  return old == kMax ? kMax : old + 1;
}

void PrintLoadError(const char* path, const json_error_t& err, int rc) {
  // The line and text in err are printed for a parse error (-1) alone; other codes get the plain
  // message.
  if (rc == -1)
    Log_Printf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, LogicsDoc_ErrorCode(&err), err.line, err.text);
  else
    Log_Printf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path);
}

}  // namespace

int LogicsApp_ValidateDocument(const json_t* document, int isChild) {
  if (!json_is_object(document)) return -1;
  // The cast serves ScopeOf, which takes a non-const pointer; nothing is modified here.
  json_t* doc = const_cast<json_t*>(document);
  json_t* version = json_object_get(doc, "version");
  if (!json_is_integer(version) || (json_integer_value(version) != 3 && json_integer_value(version) != 4)) return -2;
  json_t* scope = ScopeOf(doc, isChild != 0);
  if (!scope) return -3;
  // Only a literal false disables. A disabled document passes without a "block" array, in the same
  // order as LogicsApp_Read tests it.
  if (json_is_false(json_object_get(scope, "enabled"))) return 0;
  if (!json_is_array(json_object_get(scope, "block"))) return -4;
  return 0;
}

int LogicsApp_Load(LogicsApp* app) {
  if (!app) return -2;
  // The old document goes first, so after a failed load m_Doc is null. Blocks hold borrowed
  // pointers into it and must already be disposed, which is why LogicsApp_Reload unloads before it
  // loads.
  if (app->m_Doc) {
    json_decref(app->m_Doc);
    app->m_Doc = nullptr;
    app->m_Hash = nullptr;
  }
  Log_Printf("LogicsApp_Load(%s)\r\n", app->m_Path.m_Str ? app->m_Path.m_Str : "");
  json_error_t err;
  json_t* doc = nullptr;
  int rc = LogicsDoc_Load(app->m_Path.m_Str, &doc, &err);
  if (rc != 0) {
    PrintLoadError(app->m_Path.m_Str ? app->m_Path.m_Str : "", err, rc);
    return rc;
  }
  app->m_Doc = doc;
  return 0;
}

int LogicsApp_Read(LogicsApp* app) {
  if (!app || !app->m_Doc) return -1;
  json_t* doc = app->m_Doc;
  json_t* version = json_object_get(doc, "version");
  if (!json_is_integer(version) || (json_integer_value(version) != 3 && json_integer_value(version) != 4)) return -2;

  json_t* hash = json_object_get(doc, "hash");
  app->m_Hash = json_is_object(hash) ? hash : nullptr;
  // A child takes over its parent's flag before its own "template" is looked at, so a page read
  // during the parent's import counts as part of that import.
  if (app->m_Parent) app->m_ImportTemplate = app->m_Parent->m_ImportTemplate;

  json_t* tmpl = json_object_get(doc, "template");
  // "active" must be the JSON value true; a number such as 1 does not start an import.
  if (json_is_object(tmpl) && json_is_true(json_object_get(tmpl, "active"))) {
    app->m_ImportTemplate = 1;
    json_t* tu = json_object_get(tmpl, "uuid");
    Log_Printf("Found logic template. Importing from \"%s\"...\r\n", json_is_string(tu) ? json_string_value(tu) : "");
  }

  json_t* file = json_object_get(doc, "file");
  json_t* scope = nullptr;
  if (json_is_object(file)) {
    scope = file;
    // An import ignores the UUID in the document. The new one is also written into "file", so the
    // saved content agrees with the file name that LogicsApp_Save derives from m_UuidText.
    if (app->m_ImportTemplate) {
      LogicsUuid_New(app->m_Uuid);
      LogicsUuid_Text(app->m_Uuid, app->m_UuidText);
      json_object_set_new(file, "uuid", json_string(app->m_UuidText));
    } else {
      json_t* u = json_object_get(file, "uuid");
      // A missing or unparsable UUID is replaced in memory; this branch leaves the document as it
      // is. The text is then made from the bytes, so m_UuidText does not depend on the document's
      // spelling.
      if (!json_is_string(u) || LogicsUuid_Parse(json_string_value(u), app->m_Uuid) != 0) LogicsUuid_New(app->m_Uuid);
      LogicsUuid_Text(app->m_Uuid, app->m_UuidText);
    }
    app->m_PulseInterval = NumberOr(file, "pulseInterval", 1.0);
    app->m_StorageInterval = NumberOr(file, "storageInterval", 60.0);
  } else if (app->m_Parent) {
    scope = doc;
    json_t* u = json_object_get(doc, "uuid");
    if (!json_is_string(u) || LogicsUuid_Parse(json_string_value(u), app->m_Uuid) != 0) LogicsUuid_New(app->m_Uuid);
    LogicsUuid_Text(app->m_Uuid, app->m_UuidText);
    // A page without its own "file" runs at its parent's intervals, so the parent must have been
    // read before.
    app->m_PulseInterval = app->m_Parent->m_PulseInterval;
    app->m_StorageInterval = app->m_Parent->m_StorageInterval;
  } else {
    return -3;
  }

  app->m_Enabled = json_is_false(json_object_get(scope, "enabled")) ? 0 : 1;
  // A child keeps the name its page gave it; everything else takes the document's.
  if (!(app->m_Parent && app->m_Name.m_Length && std::strcmp(app->m_Name.m_Str, "NotSetYet") != 0)) {
    // "NotSetYet" is the placeholder from LogicsApp_Initialize, so a child created without a name
    // ends up here too.
    json_t* name = json_object_get(scope, "name");
    wString_Set(&app->m_Name, json_is_string(name) ? json_string_value(name) : "NoName!");
  }
  app->m_FullName.m_Length = 0;  // recomputed on demand

  // This comes before the "block" test because a disabled application needs no blocks.
  if (!app->m_Enabled) return 0;
  if (!json_is_array(json_object_get(scope, "block"))) return -4;

  if (app->m_ImportTemplate && json_is_object(tmpl)) {
    // Clearing "active" keeps the next load of the saved document from importing again. The result
    // 2 asks the caller to save once the blocks are built.
    json_object_set_new(tmpl, "active", json_false());
    // The import flag stays set until the blocks are built, so every block of the
    // template receives a new UUID too; the builder clears it.
    Log_Printf("needSave: %i\r\n", 2);
    return 2;
  }
  // Without a template of its own, a child keeps the flag for as long as its parent is importing.
  if (!app->m_Parent || !app->m_Parent->m_ImportTemplate) app->m_ImportTemplate = 0;
  return 0;
}

int LogicsApp_Save(LogicsApp* app) {
  if (!app || !app->m_Doc) return -1;
  json_t* file = json_object_get(app->m_Doc, "file");
  if (!json_is_object(file)) return -1;
  // This counter inside "file" is separate from the top-level "version", which must be 3 or 4 for
  // the document to be read.
  json_object_set_new(file, "version", json_integer(NextVersion(json_object_get(file, "version"))));

  json_t* hash = json_object_get(app->m_Doc, "hash");
  if (json_is_object(hash)) {
    char md5[33];
    json_object_set_new(hash, "t", json_integer(SystemTime()));
    // The digest covers "file" alone, so it has to follow the counter change above; the members of
    // "hash" do not influence it. If it cannot be computed, the previous "h" stays.
    if (LogicsDoc_MD5Hex(file, md5) == 0) json_object_set_new(hash, "h", json_string(md5));
  }

  std::string path = PathOf(app);
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return -6;
  // The file is named after the UUID: with path "/d/apps/tmpl.wlogic" and a new UUID U, the target
  // is "/d/apps/U.wlogic". In the usual case the target equals the path and the file is replaced.
  std::string target = path.substr(0, slash) + "/" + app->m_UuidText + ".wlogic";
  int rc = LogicsDoc_Write(target.c_str(), app->m_Doc, 0644);
  if (rc != 0) {
    Log_Printf("LogicsApp_Save(%s): %i\r\n", target.c_str(), rc);
    return -1;
  }
  // The old name is removed only after the new file has been written, so a crash in between leaves
  // two files rather than none.
  if (target != path) {
    unlink(path.c_str());
    Logics_SyncFolderOf(path.c_str());
    wString_Set(&app->m_Path, target.c_str());
  }
  return 0;
}

int LogicsApp_Reload(LogicsApp* app) {
  if (!app) return -1;
  // Unloading flushes changed block storage before the blocks are rebuilt. Path, settings, device
  // and task survive it, so the same application object goes on.
  LogicsApp_Unload(app);
  int rc = LogicsApp_Load(app);
  if (rc != 0) return -2;
  rc = LogicsApp_Read(app);
  if (rc < 0) {
    wrintf("Failed to read Logics application \"%s\"! Errorcode: %i", ShownName(app), rc);
    return -3;
  }
  LogicsApp_ReadBlocks(app);
  // The flag must last through LogicsApp_ReadBlocks, because the blocks take new UUIDs while it is
  // set. A child of an importing parent keeps it.
  if (!app->m_Parent || !app->m_Parent->m_ImportTemplate) app->m_ImportTemplate = 0;
  LogicsApp_ConnectBlocks(app);
  // Saving waits until the blocks are built, so that the written document matches them.
  if (rc == 2) {
    int s = LogicsApp_Save(app);
    if (s != 0) {
      Log_Printf("LogicsApp_Save: %i\r\n", s);
      return -5;
    }
  }
  return 0;
}

int LogicsApp_Commit(LogicsApp* app) {
  if (!app) return -1;
  std::string path = PathOf(app);
  Log_Printf("LogicsApp_Commit(%s): \"%s\";\r\n", app->m_UuidText, path.c_str());
  if (path.empty()) return -1;
  std::string savePath = path + ".save";
  // The temporary file is in the same folder as the active one, because rename cannot cross file
  // systems.
  std::string tmpPath = path + ".tmp";

  json_error_t err;
  json_t* doc = nullptr;
  int rc = LogicsDoc_Load(savePath.c_str(), &doc, &err);
  if (rc != 0) {
    Log_Printf("Failed to read \"%s\" for commit! Error %i in line: %i > %s\r\n", savePath.c_str(), LogicsDoc_ErrorCode(&err),
           err.line, err.text);
    return -1;
  }
  // Everything is checked before a file moves: a staged document that could not run is
  // refused and the active one stays.
  json_t* hash = json_object_get(doc, "hash");
  if (!json_is_object(doc) || !json_is_object(hash) || LogicsApp_ValidateDocument(doc, app->m_Parent != nullptr) != 0) {
    json_decref(doc);
    return -2;
  }
  // The hash object is borrowed from doc, so releasing doc on each way out covers both.
  if (json_object_set_new(hash, "s", json_false()) != 0) {
    json_decref(doc);
    return -3;
  }
  rc = LogicsDoc_Write(tmpPath.c_str(), doc, 0644);
  // The document is no longer needed in memory: LogicsApp_Reload parses it again from the active
  // path.
  json_decref(doc);
  if (rc != 0) {
    unlink(tmpPath.c_str());
    return -4;
  }

  // The backup is a second name of the active file, so the active name is never missing:
  // the rename below replaces it in one step.
  char stamp[32];
  // At time 1700000000 the backup of "x.wlogic" is "x.wlogic.1700000000.commit". With a 32-bit
  // value the stamp takes at most 1 + 10 + 7 characters and the terminator, 19 of the 32 bytes.
  snprintf(stamp, sizeof stamp, ".%u.commit", SystemTime());
  std::string backup = path + stamp;
  bool haveBackup = false;
  if (Logics_PathExists(path.c_str())) {
    // link() fails when the target name exists, so a backup made within the same second is removed
    // first. ENOENT is the normal case.
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
      Log_Printf("Rename failed: %s\r\n", strerror(errno));
      unlink(tmpPath.c_str());
      return LOGICSAPP_COMMIT_RENAME_FAILED;
    }
    if (link(path.c_str(), backup.c_str()) != 0) {
      Log_Printf("Rename failed: %s\r\n", strerror(errno));
      unlink(tmpPath.c_str());
      return LOGICSAPP_COMMIT_RENAME_FAILED;
    }
    haveBackup = true;
  } else {
    // A new application has nothing to back up.
    Log_Printf("Rename failed: %s\r\n", strerror(ENOENT));
  }
  if (rename(tmpPath.c_str(), path.c_str()) != 0) {
    Log_Printf("Rename failed: %s\r\n", strerror(errno));
    unlink(tmpPath.c_str());
    // The active name still refers to the old document, so dropping its second name loses nothing.
    if (haveBackup) unlink(backup.c_str());
    Logics_SyncFolderOf(path.c_str());
    return LOGICSAPP_COMMIT_RENAME_FAILED;
  }
  // The folder is synced before ".save" is removed, so the staged copy disappears only after the
  // rename has been pushed to disk.
  Logics_SyncFolderOf(path.c_str());
  unlink(savePath.c_str());
  Logics_SyncFolderOf(path.c_str());

  // A failed reload is not rolled back: the new document stays active and the old one remains in
  // the backup.
  rc = LogicsApp_Reload(app);
  return rc == 0 ? 0 : LOGICSAPP_COMMIT_RELOAD_FAILED;
}

int LogicsApp_Delete(LogicsApp* app) {
  if (!app) return -1;
  std::string path = PathOf(app);
  Log_Printf("LogicsApp_Delete(%s): \"%s\";\r\n", app->m_UuidText, path.c_str());
  char stamp[32];
  snprintf(stamp, sizeof stamp, ".%u.delete", SystemTime());
  std::string target = path + stamp;
  // The document is renamed, not erased, so its content stays on disk. On failure the application
  // remains usable; after a 0 the caller's pointer is dead.
  if (path.empty() || rename(path.c_str(), target.c_str()) != 0) {
    // With an empty path rename() was not called and errno means nothing, so ENOENT stands in for
    // it.
    Log_Printf("Rename failed: %s\r\n", strerror(path.empty() ? ENOENT : errno));
    return -1;
  }
  unlink((path + ".save").c_str());
  Logics_SyncFolderOf(path.c_str());
  // The list entry has to go before the object is freed, or the service would keep a dangling
  // pointer.
  if (app->m_Logics) LinkedList_Remove(&app->m_Logics->m_Apps, app);
  LogicsApp_Dispose(app);
  return 0;
}

void LogicsApp_Unload(LogicsApp* app) {
  if (!app) return;
  // The page is removed by m_UuidText, so this must happen before another LogicsApp_Read can
  // change that text.
  if (app->m_DisplayRegistered) {
    if (g_LogicsBinding.m_DisplayRemove) g_LogicsBinding.m_DisplayRemove(app->m_UuidText);
    app->m_DisplayRegistered = 0;
  }
  if (app->m_DisplayPage) {
    json_decref(app->m_DisplayPage);
    app->m_DisplayPage = nullptr;
  }
  app->m_DisplayReported = 0;
  // Storage documents belong to the blocks, so they are written out before the blocks are
  // disposed.
  LogicsApp_FlushStorage(app);
  LogicsApp_DisposeBlocks(app);
  // The document goes after the blocks because their JSON pointers are borrowed from it.
  if (app->m_Doc) {
    json_decref(app->m_Doc);
    app->m_Doc = nullptr;
  }
  app->m_Hash = nullptr;
}

// Also cleans up after a failed LogicsApp_Initialize, where the device, task or document may still
// be null. The name is logged first, while its strings still exist.
void LogicsApp_Dispose(LogicsApp* app) {
  if (!app) return;
  Log_Printf("LogicsApp_Dispose(%s);\r\n", ShownName(app));
  LogicsApp_Unload(app);
  if (app->m_Device && g_LogicsBinding.m_DestroyDevice) g_LogicsBinding.m_DestroyDevice(app->m_Device);
  app->m_Device = nullptr;
  LinkedList_Dispose(&app->m_Blocks);
  LogicsTask_Dispose(app->m_Task);
  app->m_Task = nullptr;
  wString_Dispose(&app->m_Path);
  wString_Dispose(&app->m_Name);
  wString_Dispose(&app->m_FullName);
  if (app->m_Settings) json_decref(app->m_Settings);
  delete app;
}

json_t* LogicsApp_GetFileData(LogicsApp* app) {
  if (!app || !app->m_Path.m_Length) return nullptr;
  std::string path = PathOf(app);
  std::string save = path + ".save";
  json_t* doc = nullptr;
  // An existing ".save" decides the result: if it does not load, the caller gets null and the
  // active document is not tried.
  if (Logics_PathExists(save.c_str())) {
    LogicsDoc_Load(save.c_str(), &doc, nullptr);
    return doc;
  }
  LogicsDoc_Load(path.c_str(), &doc, nullptr);
  return doc;
}

json_t* LogicsApp_GetSettingsData(LogicsApp* app) {
  if (!app || !app->m_Path.m_Length) return nullptr;
  std::string path = PathOf(app) + ".settings";
  json_t* doc = nullptr;
  if (LogicsDoc_Load(path.c_str(), &doc, nullptr) != 0) return nullptr;
  // The held settings are replaced only after the new file has loaded. The returned pointer is
  // borrowed from m_Settings. Blocks borrow their settings entries from it as well, so
  // LogicsApp_Initialize calls this before building them.
  if (app->m_Settings) json_decref(app->m_Settings);
  app->m_Settings = doc;
  return doc;
}

// Climbs to the top-level application and joins the names with "/": a page "Sub" in "Page" in
// "Home" gives "Home/Page/Sub". The text is rebuilt for a child on every call and belongs to the
// application, so an earlier result must not be kept.
const char* LogicsApp_GetFullName(LogicsApp* app) {
  if (!app) return "";
  if (!app->m_Parent) return app->m_Name.m_Str ? app->m_Name.m_Str : "";
  wString_Set(&app->m_FullName, "");
  wString_Append(&app->m_FullName, LogicsApp_GetFullName(app->m_Parent), 0);
  wString_Append(&app->m_FullName, "/", 1);
  wString_Append(&app->m_FullName, app->m_Name.m_Str, 0);
  return app->m_FullName.m_Str;
}

// The running application and its active file are untouched until a commit. The content is not
// checked here; LogicsApp_Commit does that. The caller keeps its reference to the document.
int LogicsApp_SetFileData(LogicsApp* app, json_t* document) {
  if (!app || !app->m_Path.m_Length) return -1;
  std::string save = PathOf(app) + ".save";
  return LogicsDoc_Write(save.c_str(), document, 0644) == 0 ? 0 : -2;
}

json_t* LogicsApp_GetBlockStorage(Logics* logics, const char* blockUuidText) {
  uint8_t u[16];
  if (!logics || LogicsUuid_Parse(blockUuidText, u) != 0) return nullptr;
  char canon[37];
  // The file name is made from the parsed bytes, so different spellings of one UUID lead to the
  // same file and text that does not parse never reaches the path.
  LogicsUuid_Text(u, canon);
  std::string path = std::string(logics->m_BaseFolder) + "/storage/" + canon + ".json";
  json_t* doc = nullptr;
  // A damaged file is kept for inspection; the block starts over and its next save would
  // otherwise replace it.
  int rc = LogicsDoc_Load(path.c_str(), &doc, nullptr);
  if (rc == 0 && doc && !json_is_object(doc)) {
    // Valid JSON that is not a storage object is as unusable as a torn file.
    json_decref(doc);
    doc = nullptr;
    rc = -1;
  }
  // A file that cannot be read, such as one that does not exist yet, gives another code and is not
  // set aside.
  if (rc == -1) AtomicFile_SetAside(path.c_str());
  return doc;
}

int LogicsApp_SetBlockStorage(Logics* logics, const char* blockUuidText, json_t* document) {
  uint8_t u[16];
  if (!logics || LogicsUuid_Parse(blockUuidText, u) != 0) return -1;
  char canon[37];
  // The name is formed exactly as in LogicsApp_GetBlockStorage; the two must stay alike or stored
  // values would not be found again.
  LogicsUuid_Text(u, canon);
  std::string path = std::string(logics->m_BaseFolder) + "/storage/" + canon + ".json";
  Log_Printf("LogicsApp_SetBlockStorage(%s)\r\n", path.c_str());
  int rc = LogicsDoc_Write(path.c_str(), document, 0644);
  if (rc != 0) {
    Log_Printf("jansson_dump_file(%s): %i\r\n", path.c_str(), rc);
    return -1;
  }
  return 0;
}

int LogicsApp_Initialize(Logics* logics, const char* path, json_t* document, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out) {
  if (out) *out = nullptr;
  if (!logics) return -1;
  // Value initialisation zeroes the fields, so LogicsApp_Dispose can tell what has been set up at
  // each failure below.
  LogicsApp* app = new (std::nothrow) LogicsApp{};
  if (!app) return -1;
  app->m_Logics = logics;
  app->m_Parent = parent;
  app->m_PulseInterval = 1.0;
  app->m_StorageInterval = 60.0;
  wString_Initialize(&app->m_Path, 64);
  wString_Initialize(&app->m_Name, 16);
  wString_Initialize(&app->m_FullName, 16);
  wString_Set(&app->m_Name, parent && name ? name : "NotSetYet");
  LinkedList_Initialize(&app->m_Blocks);

  // Taking a reference leaves the caller's own intact; LogicsApp_Dispose releases this one.
  if (settings) app->m_Settings = json_incref(settings);
  if (path) {
    wString_Set(&app->m_Path, path);
    if (LogicsApp_Load(app) != 0) {
      wrintf("Failed to load Logics application \"%s\"!", path);
      LogicsApp_Dispose(app);
      return -2;
    }
    // The result is ignored because an application may have no settings file yet.
    if (!parent && !settings) LogicsApp_GetSettingsData(app);
  } else {
    if (!document) {
      wrintf("Failed to load Logics application \"%s\"!", ShownName(app));
      LogicsApp_Dispose(app);
      return -2;
    }
    // The matching release is in LogicsApp_Unload.
    app->m_Doc = json_incref(document);
  }

  int rc = LogicsApp_Read(app);
  if (rc < 0) {
    wrintf("Failed to read Logics application \"%s\"! Errorcode: %i", ShownName(app), rc);
    LogicsApp_Dispose(app);
    return -3;
  }

  if (!parent && g_LogicsBinding.m_CreateDevice) {
    const char* shown = app->m_UuidText;
    // Declared outside the block below because shown may point into it until json_pack has copied
    // the text. "/d/apps/a.wlogic" is shown as "a.wlogic".
    std::string base;
    if (app->m_Path.m_Length) {
      base = PathOf(app);
      size_t slash = base.find_last_of('/');
      if (slash != std::string::npos) base = base.substr(slash + 1);
      shown = base.c_str();
    }
    json_t* desc = json_pack("{s:s, s:s, s:s, s:s}", "type", "process", "id", app->m_UuidText, "model", "Logics",
                             "name", shown);
    int d = desc ? g_LogicsBinding.m_CreateDevice(desc, &app->m_Device) : -1;
    // A failed device is logged and the application runs without one.
    if (d != 0) {
      wrintf("VirtualManager_CreateDevice failed: %i", d);
      app->m_Device = nullptr;
    }
    json_decref(desc);
  }

  LogicsApp_ReadBlocks(app);
  if (!parent || !parent->m_ImportTemplate) app->m_ImportTemplate = 0;
  LogicsApp_ConnectBlocks(app);

  // As in a reload, an imported template is saved after its blocks are built. A failed save ends
  // the start, since the new UUIDs would not be on disk.
  if (rc == 2) {
    int s = LogicsApp_Save(app);
    if (s != 0) {
      Log_Printf("Failed to save Logics application! Errorcode: %i\r\n", s);
      LogicsApp_Dispose(app);
      return -5;
    }
  }

  // The task comes last, so its work function cannot meet blocks that are not yet connected. A
  // child gets no task of its own.
  if (!parent) {
    app->m_Task = LogicsTask_Create(app, LogicsApp_TaskWork, "LogicsApp", app->m_Path.m_Str);
    if (!app->m_Task) {
      LogicsApp_Dispose(app);
      return -6;
    }
  }
  *out = app;
  return 0;
}
