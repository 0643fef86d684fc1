#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// A logic application: one .wlogic document, the blocks built from it and the files kept
// beside it.
//
//   Logics/apps/<uuid>.wlogic            the active document
//   <path>.save                          a staged new version (applied by a commit)
//   <path>.settings                      persistent data of the blocks
//   <path>.tmp                           the committed document while it is put in place
//   <path>.<unix time>.commit            the previous active document (backup)
//   <path>.<unix time>.delete            the document of a deleted application
//   Logics/storage/<block uuid>.json     storage of one block
//
// Every file is written through the atomic helper (temporary file, fsync, rename, fsync of
// the folder), so a crash leaves either the old or the new content.

struct Logics;
struct StateMachineTask;

struct LogicsApp {
  Logics* m_Logics;             // the service
  wString m_Path;               // active document's path; empty for a document in memory
  LogicsApp* m_Parent;          // parent of a child application (inline page), else null
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  json_t* m_Doc;                // the loaded document (owned)
  json_t* m_Hash;               // the document's "hash" object (borrowed from m_Doc), or null
  json_t* m_Settings;           // the settings document (owned reference)
  void* m_Device;               // virtual device, top-level only
  int32_t m_PulseCount;
  double m_PulseInterval;       // seconds
  double m_NextPulse;           // monotonic seconds of the next pulse
  double m_StorageInterval;     // seconds
  uint8_t m_Enabled;
  uint8_t m_ImportTemplate;     // a template import is under way
  uint8_t m_DisplayRegistered;
  wString m_Name;
  wString m_FullName;
  StateMachineTask* m_Task;     // top-level only
  LinkedList m_Blocks;          // LogicsBlock*

  // Engine bookkeeping.
  void* m_BlockIndex;           // its LogicsWiring: block ids and input entries, built when the blocks are read
  uint8_t m_DisplayReported;    // "page already registered" was logged for this load
  json_t* m_DisplayPage;        // the page handed to the display service (reference)
};

// Result codes beyond the ones of the original interface, for the crash-safe commit.
inline constexpr int LOGICSAPP_COMMIT_RENAME_FAILED = -5;  // nothing changed; .save kept
inline constexpr int LOGICSAPP_COMMIT_RELOAD_FAILED = -6;  // new document active, blocks not running

// 0; -1 no service; -2 loading failed; -3 reading failed; -5 first save failed; -6 no task.
// With a path the document is loaded from it (and <path>.settings when `settings` is null
// for a top-level application); without one `document` is used (its reference count is
// increased). `settings` is used as given (reference taken). `name` names a child.
int LogicsApp_Initialize(Logics* logics, const char* path, json_t* document, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out);
// 0; -1 parse error; -2 the file cannot be read.
int LogicsApp_Load(LogicsApp* app);
// 0; 2 read and a save is needed; -1 no document; -2 version not 3 or 4; -3 no "file"
// (top-level); -4 enabled but "block" is not an array.
int LogicsApp_Read(LogicsApp* app);
// 0; -1 no "file" or the write failed; -6 the path has no '/'.
int LogicsApp_Save(LogicsApp* app);
// 0; -1 .save missing or unparsable; -2 .save not an object, without "hash", or not a
// valid application; -3 marking it failed; -4 writing .tmp failed; -5 putting it in place
// failed (the old document stays active); -6 the new document is active but did not load.
int LogicsApp_Commit(LogicsApp* app);
// 0, or -1 (the rename failed; the application stays).
int LogicsApp_Delete(LogicsApp* app);
// Removes the display page, flushes changed block storage, disposes every block and
// releases the document.
void LogicsApp_Unload(LogicsApp* app);
void LogicsApp_Dispose(LogicsApp* app);
// The staged .save document if it exists, else the active one (a new reference), or null.
json_t* LogicsApp_GetFileData(LogicsApp* app);
// Loads <path>.settings into m_Settings (replacing what was held). The document, or null.
json_t* LogicsApp_GetSettingsData(LogicsApp* app);
const char* LogicsApp_GetFullName(LogicsApp* app);

// Writes `document` to <path>.save (atomic). 0; -1 no path; -2 the write failed.
int LogicsApp_SetFileData(LogicsApp* app, json_t* document);
// Unloads and rebuilds the application from its path: load, read, blocks, connect, and a
// save when reading asks for it. 0, or the failing step's code (the application is then
// left without blocks).
int LogicsApp_Reload(LogicsApp* app);

// Block storage: Logics/storage/<uuid>.json. Get returns a new reference or null.
json_t* LogicsApp_GetBlockStorage(Logics* logics, const char* blockUuidText);
// 0, or -1 (written nowhere: the path or the write failed).
int LogicsApp_SetBlockStorage(Logics* logics, const char* blockUuidText, json_t* document);

// Checks what LogicsApp_Read would refuse, without touching anything: 0, or Read's code.
int LogicsApp_ValidateDocument(const json_t* document, int isChild);
