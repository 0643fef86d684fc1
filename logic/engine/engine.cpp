/*
 * Turns a JSON document into running blocks: it builds each block through the factory, points
 * block inputs straight at other blocks' outputs, and runs the blocks pass by pass.
 * LogicsApp_ReadBlocks comes first, since it fills m_Blocks and the wiring that connecting and
 * LogicsApp_FindBlock use. LogicsApp_Step then picks a pulse number and hands it to
 * LogicsApp_Work, which saves storage and calls the work functions that are due. Blocks keep
 * borrowed pointers into the document and settings, and the wiring points at blocks, so it is
 * dropped before blocks are read or disposed.
 */
#include "logic/engine/engine.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/docio.hpp"
#include "logic/engine/factory.hpp"
#include "logic/engine/tasks.hpp"
#include "logic/engine/wiring.hpp"

namespace {

// A document with a "file" object keeps its blocks under file.block. Without one, only an
// application with a parent is accepted, and its document is itself the scope. The result is a
// borrowed reference, or null when "block" is missing or not an array.
json_t* BlocksOf(LogicsApp* app) {
  if (!app->m_Doc) return nullptr;
  json_t* file = json_object_get(app->m_Doc, "file");
  json_t* scope = json_is_object(file) ? file : (app->m_Parent ? app->m_Doc : nullptr);
  json_t* blocks = scope ? json_object_get(scope, "block") : nullptr;
  return json_is_array(blocks) ? blocks : nullptr;
}

int SaveStorage(LogicsBlock* b) {
  return LogicsApp_SetBlockStorage(b->m_App ? b->m_App->m_Logics : nullptr, b->m_UuidText, b->m_Storage);
}

}  // namespace

int LogicsBlock_Initialize(LogicsApp* app, json_t* blockJson, LogicsBlock** out) {
  *out = nullptr;
  // The zeroing matters: m_Storage, m_Instance and the function pointers stay null until set, and
  // the cleanup and the work loop test for that.
  LogicsBlock* block = static_cast<LogicsBlock*>(std::calloc(1, sizeof(LogicsBlock)));
  if (!block) return -1;
  block->m_App = app;
  block->m_Json = blockJson;
  if (json_is_object(blockJson)) {
    // Borrowed references: no count is taken here, so the document must outlive the block.
    block->m_Inputs = json_object_get(blockJson, "input");
    block->m_Constants = json_object_get(blockJson, "constant");
    block->m_Persistent = json_object_get(blockJson, "persistent");
  }

  // Failures from here on only set rc, so a single log line and a single cleanup at the end serve
  // all of them.
  int rc = 0;
  if (!LogicsNumber_ReadU32(json_object_get(blockJson, "id"), &block->m_BlockId) ||
      !LogicsNumber_ReadU32(json_object_get(blockJson, "type"), &block->m_Type)) {
    rc = -2;
  }
  if (rc == 0) {
    // A template import gives the block a fresh UUID and writes it back into the document, so two
    // imports of one template do not share an identity and the document agrees with the block.
    if (app && app->m_ImportTemplate) {
      LogicsUuid_New(block->m_Uuid);
      LogicsUuid_Text(block->m_Uuid, block->m_UuidText);
      json_object_set_new(blockJson, "uuid", json_string(block->m_UuidText));
    } else {
      json_t* u = json_object_get(blockJson, "uuid");
      if (!json_is_string(u)) {
        rc = -2;
      } else {
        // A missing or non-string "uuid" rejects the block, but a string that does not parse is
        // accepted as the nil UUID.
        if (LogicsUuid_Parse(json_string_value(u), block->m_Uuid) != 0) std::memset(block->m_Uuid, 0, 16);
        LogicsUuid_Text(block->m_Uuid, block->m_UuidText);
      }
    }
  }
  if (rc == 0 && app) {
    // The settings entry is found by exact comparison with the canonical lower-case text, and the
    // first match wins. No settings or no match leaves m_SettingsEntry null, which is not an
    // error.
    json_t* entries = json_object_get(app->m_Settings, "block");
    size_t i;
    json_t* e;
    json_array_foreach(entries, i, e) {
      json_t* u = json_object_get(e, "uuid");
      if (json_is_object(e) && json_is_string(u) && std::strcmp(json_string_value(u), block->m_UuidText) == 0) {
        block->m_SettingsEntry = e;
        break;
      }
    }
  }
  if (rc == 0) {
    const LogicsBlockType* type = LogicsFactory_Find(block->m_Type);
    if (!type) {
      rc = -2;
    } else {
      block->m_TypeInfo = type;
      block->m_GetInputPtr = type->m_GetInputPtr;
      block->m_GetOutputPtr = type->m_GetOutputPtr;
      block->m_WorkFn = type->m_Work;
      block->m_DisposeFn = type->m_Dispose;
      void* instance = nullptr;
      // Success needs both a 0 result and an instance. On failure the type's dispose function is
      // not run, so m_Initialize must release whatever it allocated itself.
      if (type->m_Initialize(block, &instance) != 0 || !instance) {
        rc = -2;
      } else {
        block->m_Instance = instance;
      }
    }
  }
  Log_Printf("%s block type #%u as blockID #%u into %p\r\n", rc == 0 ? "Loaded" : "Failed to load", block->m_Type,
         block->m_BlockId, static_cast<void*>(block));
  if (rc != 0) {
    // Only the type's creation can have set m_Storage by now; json_decref accepts null.
    json_decref(block->m_Storage);
    std::free(block);
    return rc;
  }
  *out = block;
  return 0;
}

void LogicsBlock_Dispose(LogicsBlock* block) {
  if (!block) return;
  if (block->m_DisposeFn && block->m_Instance) block->m_DisposeFn(block->m_Instance);
  json_decref(block->m_Storage);
  std::free(block);
}

// Appends to m_Blocks without clearing it, so a second read needs LogicsApp_DisposeBlocks first. A
// block that fails to initialize is skipped and the others still load; the result is 0 either way.
int LogicsApp_ReadBlocks(LogicsApp* app) {
  if (!app) return 0;
  LogicsWiring_Drop(app);
  json_t* blocks = BlocksOf(app);
  if (!blocks) {
    Log_Printf("LogicsApp_ReadBlocks(%s) no blocks\r\n", app->m_Path.m_Str ? app->m_Path.m_Str : "");
    return 0;
  }
  size_t i;
  json_t* bj;
  json_array_foreach(blocks, i, bj) {
    LogicsBlock* b = nullptr;
    // A block that cannot be appended has no owner, so it is disposed at once.
    if (LogicsBlock_Initialize(app, bj, &b) == 0 && LinkedList_AddLast(&app->m_Blocks, b) != 0) LogicsBlock_Dispose(b);
  }
  LogicsWiring_Rebuild(app);  // out of memory: built again by the first connect
  return 0;
}

// Looks the id up in the wiring's index instead of walking the list. Null also covers the case
// where the wiring could not be built.
LogicsBlock* LogicsApp_FindBlock(LogicsApp* app, uint32_t id) {
  LogicsWiring* w = app ? LogicsWiring_Get(app) : nullptr;
  if (!w) return nullptr;
  auto it = w->m_ById.find(id);
  return it == w->m_ById.end() ? nullptr : it->second;
}

namespace {

// One input of `dst` from `src`; true when its slot now points at the source's output.
// Either block refusing the kind or name prints the message with the side that refused.
bool ConnectInput(LogicsBlock* dst, LogicsBlock* src, const LogicsInputEntry& e) {
  const void** slot = nullptr;
  // The destination is asked first: it hands out the address of its own input pointer, and storing
  // the source's output address there lets the input read the output without copying.
  if (!dst->m_GetInputPtr || dst->m_GetInputPtr(dst->m_Instance, e.m_Kind, e.m_Name, &slot) != 1 || !slot) {
    Log_Printf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)\r\n",
               e.m_Output, e.m_Source, e.m_Name, dst->m_BlockId);
    return false;
  }
  void* value = nullptr;
  if (src->m_GetOutputPtr && src->m_GetOutputPtr(src->m_Instance, e.m_Kind, e.m_Output, &value) == 1) {
    *slot = value;
    return true;
  }
  // The slot is cleared after a refusal so that the input does not keep an output address from an
  // earlier connect.
  Log_Printf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)\r\n",
             e.m_Output, e.m_Source, e.m_Name, dst->m_BlockId);
  *slot = nullptr;
  return false;
}

}  // namespace

// Only the inputs of `dst` are touched; blocks that read from `dst` keep their wiring. An input
// node that is not an array counts as 0 unconnected.
int LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* dst) {
  if (!app || !dst || !json_is_array(dst->m_Inputs)) return 0;
  int unconnected = 0;
  size_t i;
  json_t* in;
  json_array_foreach(dst->m_Inputs, i, in) {
    LogicsInputEntry e;
    LogicsBlock* src = LogicsInputEntry_Read(in, &e) ? LogicsApp_FindBlock(app, e.m_Source) : nullptr;
    if (!src || !ConnectInput(dst, src, e)) ++unconnected;
  }
  return unconnected;
}

int LogicsApp_ConnectBlocks(LogicsApp* app) {
  if (!app) return 0;
  LogicsWiring* w = LogicsWiring_Get(app);
  if (!w) {  // out of memory: one block at a time from the document
    int unconnected = 0;
    for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next)
      unconnected += LogicsApp_ConnectBlock(app, static_cast<LogicsBlock*>(n->m_Value));
    return unconnected;
  }
  // Malformed entries have no wire, so they are counted up front. With m_Malformed at 1 and three
  // wires, one of them without a source and two accepted, the result is 2.
  int unconnected = w->m_Malformed;
  for (const LogicsWire& wire : w->m_Wires)
    if (!wire.m_Source || !ConnectInput(wire.m_Destination, wire.m_Source, wire.m_Entry)) ++unconnected;
  return unconnected;
}

void LogicsApp_DisposeBlocks(LogicsApp* app) {
  if (!app) return;
  // The wiring points at the blocks about to be freed, so it goes first.
  LogicsWiring_Drop(app);
  LinkedList_Node* n = app->m_Blocks.m_First;
  while (n) {
    LinkedList_Node* next = n->m_Next;
    LogicsBlock_Dispose(static_cast<LogicsBlock*>(n->m_Value));
    n = next;
  }
  LinkedList_Dispose(&app->m_Blocks);
}

// Ignores the save interval. Flags are cleared only after a successful write, so a failed block is
// still marked for the next attempt.
int LogicsApp_FlushStorage(LogicsApp* app) {
  int failed = 0;
  if (!app) return 0;
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    if (b->m_Storage && (b->m_StorageDirty || b->m_StorageSaveNow)) {
      if (SaveStorage(b) == 0) {
        b->m_StorageDirty = 0;
        b->m_StorageSaveNow = 0;
      } else {
        ++failed;
      }
    }
  }
  return failed;
}

// Saving comes before the block's work, so a change made in this pass is written in a later pass
// at the earliest.
void LogicsApp_Work(LogicsApp* app, int32_t pulse, double now) {
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    // m_StorageSaveNow skips the wait, while a plain change waits for m_NextStorageSave. With an
    // interval of 60, a save at 100 sets the next time to 160, so a change at 110 is written in
    // the first pass at or after 160.
    if (b->m_Storage && (b->m_StorageSaveNow || (b->m_StorageDirty && now >= b->m_NextStorageSave))) {
      b->m_NextStorageSave = now + app->m_StorageInterval;
      if (SaveStorage(b) == 0) {
        b->m_StorageDirty = 0;
      }
      // A failed write waits for the interval like any other change, instead of being
      // retried on every pass.
      b->m_StorageSaveNow = 0;
    }
    // A divisor below 1 runs the block on every pass, even without a pulse. A divisor of 5 runs it
    // at pulses 5, 10 and so on, and a pulse of -1 skips it.
    if (b->m_WorkFn && b->m_Instance &&
        (b->m_PulseDivisor < 1 || (pulse >= 0 && pulse % b->m_PulseDivisor == 0)))
      b->m_WorkFn(b->m_Instance, pulse, now);
  }
}

static void LogicsApp_RegisterDisplay(LogicsApp* app) {
  if (!app->m_Doc || app->m_DisplayRegistered || app->m_DisplayReported) return;
  json_t* file = json_object_get(app->m_Doc, "file");
  json_t* display = json_object_get(file, "display");
  if (!json_is_object(display)) return;
  json_t* list = json_object_get(display, "list");
  if (!json_is_array(list) || json_array_size(list) == 0) return;
  // No flag is set here, so the page is tried again on later passes and appears once a display
  // service is bound.
  if (!g_LogicsBinding.m_DisplayAdd) return;  // no display service
  const char* devName = g_LogicsBinding.m_ConfigString ? g_LogicsBinding.m_ConfigString("name") : nullptr;
  const char* network = g_LogicsBinding.m_CloudNetworkText ? g_LogicsBinding.m_CloudNetworkText() : nullptr;
  // These fields go into the application's own document, since `display` is borrowed from m_Doc;
  // copies made by Logics_GetHandle contain them too.
  json_object_set_new(display, "uuid", json_string(app->m_UuidText));
  json_object_set_new(display, "device", json_string(devName ? devName : ""));
  json_object_set_new(display, "path", json_string(LogicsApp_GetFullName(app)));
  json_object_set_new(display, "network", json_string(network ? network : ""));
  json_object_set_new(display, "editable", json_false());
  if (g_LogicsBinding.m_DisplayExists && g_LogicsBinding.m_DisplayExists(app->m_UuidText)) {
    // Reported once per load; the page stays with its current owner.
    wrintf("Displays_RegisterDisplay: %i", 1);
    app->m_DisplayReported = 1;
    return;
  }
  if (g_LogicsBinding.m_DisplayAdd(display) == 0) {
    // The extra reference keeps the page alive independently of m_Doc. A failed add sets no flag
    // and is tried again on the next pass.
    app->m_DisplayPage = json_incref(display);
    app->m_DisplayRegistered = 1;
  }
}

void LogicsApp_Step(LogicsApp* app, uint64_t nowMs) {
  if (!app) return;
  double now = static_cast<double>(nowMs) / 1000.0;
  // -1 tells LogicsApp_Work that this pass carries no pulse.
  int32_t pulse = -1;
  if (now >= app->m_NextPulse) {
    // Wraps instead of overflowing (a pulse interval of 0 pulses on every pass).
    app->m_PulseCount = app->m_PulseCount == INT32_MAX ? 1 : app->m_PulseCount + 1;
    // Counted from the actual time, not from the missed deadline, so a late pass causes no burst
    // of catch-up pulses. With an interval of 1, a pulse due at 10.0 but run at 10.3 is followed
    // by one at 11.3.
    app->m_NextPulse = now + app->m_PulseInterval;
    pulse = app->m_PulseCount;
  }
  LogicsApp_Work(app, pulse, now);
  LogicsApp_RegisterDisplay(app);
}

void LogicsApp_TaskWork(StateMachineTask* task, uint64_t nowMs) {
  LogicsApp_Step(static_cast<LogicsApp*>(LogicsTask_Context(task)), nowMs);
}
