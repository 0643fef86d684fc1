#pragma once
#include <cstdint>
#include <cstring>

#include <jansson.h>

#include "foundation/wstring.hpp"

// The generic logic block and the interface every block type implements.
//
// A block type supplies four operations and a creation function. The engine builds the
// generic record `LogicsBlock` from the block's JSON object, calls the type's creation
// function, then resolves every input once to a direct pointer at the source block's
// output field. A pass costs one indirect call per block and no look-ups.
//
// Value kinds, by the type strings used in connections:
//   "BOOL"          one byte, 0 or 1                 (output field: uint8_t)
//   "DEC"           64-bit IEEE double               (output field: double)
//   "STRING"        a growable text                  (output field: wString)
//   "CARRIER_LINE"  byte-stream record of the carrier blocks     (LogicsCarrierLine)
//   "NETWORK_LINE"  frame-level link record of the data links     (LogicsNetworkLine)
//
// An input slot is a `const void*` field of the instance holding the address of the
// connected output, or null while unconnected. A block reads through it on every work step
// and never caches the target (the source may be rebuilt by a reload, which reconnects).

struct LogicsApp;
struct LogicsBlock;
// Line records of the field-bus blocks; defined by the carrier and data-link blocks.
struct LogicsCarrierLine;
struct LogicsNetworkLine;

inline constexpr const char* LOGICS_KIND_BOOL = "BOOL";
inline constexpr const char* LOGICS_KIND_DEC = "DEC";
inline constexpr const char* LOGICS_KIND_STRING = "STRING";
inline constexpr const char* LOGICS_KIND_CARRIER_LINE = "CARRIER_LINE";
inline constexpr const char* LOGICS_KIND_NETWORK_LINE = "NETWORK_LINE";

enum LogicsValueKind : uint8_t {
  LogicsValueKind_None = 0,
  LogicsValueKind_BOOL,
  LogicsValueKind_DEC,
  LogicsValueKind_STRING,
  LogicsValueKind_CARRIER_LINE,
  LogicsValueKind_NETWORK_LINE,
};

// The kind named by a connection's type string; LogicsValueKind_None for anything else
// (the comparison is exact: "bool" is not "BOOL").
LogicsValueKind LogicsValueKind_Parse(const char* kind);

// 1 when `kind` and `name` equal the expected pair exactly, else 0. Null texts never match.
inline int Logics_IsPort(const char* kind, const char* name, const char* wantKind, const char* wantName) {
  return kind && name && std::strcmp(kind, wantKind) == 0 && std::strcmp(name, wantName) == 0;
}

// Reading a slot. An unconnected BOOL reads as 0; the DEC and STRING forms return the
// fallback when unconnected.
inline uint8_t LogicsSlot_BOOL(const void* slot) { return slot ? *static_cast<const uint8_t*>(slot) : 0; }
inline double LogicsSlot_DEC(const void* slot, double fallback) {
  return slot ? *static_cast<const double*>(slot) : fallback;
}
inline const wString* LogicsSlot_STRING(const void* slot) { return static_cast<const wString*>(slot); }

// --- The operations of a block type -------------------------------------------------

// 1 when the block has an input of that kind and name, storing the address of the input
// slot (the instance's `const void*` field) into *slot; otherwise 0. The kind and name
// texts (of both lookups) are valid for the call only: a block compares them, never keeps
// them.
typedef int (*LogicsBlock_GetInputPtrFn)(void* instance, const char* kind, const char* name, const void*** slot);
// 1 when the block has an output of that kind and name, storing the address of the output
// value into *value; otherwise 0.
typedef int (*LogicsBlock_GetOutputPtrFn)(void* instance, const char* kind, const char* name, void** value);
// One step. `pulse` is the application's pulse count on a pulse pass, else -1; `now` is
// monotonic seconds.
typedef void (*LogicsBlock_WorkFn)(void* instance, int32_t pulse, double now);
// Releases the instance and everything it owns.
typedef void (*LogicsBlock_DisposeFn)(void* instance);
// Creates the type-specific instance for `block`: allocates it (its first field must be
// `LogicsBlock* m_Block` pointing back at `block`), reads its constants and storage, may
// set block->m_PulseDivisor, and stores the instance into *instance. The engine has already
// copied the type entry's four operations into the block; a creation function may replace
// them (for example clear m_WorkFn). 0, or a negative error: the block is then refused and
// the creation function must have released whatever it allocated.
typedef int (*LogicsBlock_InitializeFn)(LogicsBlock* block, void** instance);

// One entry of the block factory table.
struct LogicsBlockType {
  uint32_t m_Type;                   // type number in the document's "type"
  const char* m_Name;                // block name ("AND", "PIDRegulator", ...)
  LogicsBlock_InitializeFn m_Initialize;
  LogicsBlock_GetInputPtrFn m_GetInputPtr;
  LogicsBlock_GetOutputPtrFn m_GetOutputPtr;
  LogicsBlock_WorkFn m_Work;         // null: the block is never called (e.g. Constant)
  LogicsBlock_DisposeFn m_Dispose;
};

// --- The generic block record -------------------------------------------------------

struct LogicsBlock {
  uint8_t m_StorageDirty;       // the storage document has unsaved changes
  uint8_t m_StorageSaveNow;     // save the storage at the next pass regardless of the interval
  LogicsApp* m_App;             // the owning application
  json_t* m_Json;               // the block's object in the document (borrowed)
  json_t* m_Inputs;             // its "input" array, or null (borrowed)
  json_t* m_Constants;          // its "constant" object, or null (borrowed)
  json_t* m_Persistent;         // its "persistent" object, or null (borrowed)
  json_t* m_SettingsEntry;      // its entry in the application's settings "block" array, or null (borrowed)
  json_t* m_Storage;            // storage document, loaded on first use (owned)
  double m_NextStorageSave;     // monotonic seconds before which changed storage waits
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  uint32_t m_BlockId;
  uint32_t m_Type;
  int32_t m_PulseDivisor;       // 0: every pass; n >= 1: pulses whose count is a multiple of n
  void* m_Instance;
  LogicsBlock_GetOutputPtrFn m_GetOutputPtr;
  LogicsBlock_GetInputPtrFn m_GetInputPtr;
  LogicsBlock_WorkFn m_WorkFn;
  LogicsBlock_DisposeFn m_DisposeFn;
  const LogicsBlockType* m_TypeInfo;  // the factory entry that built it
  uint8_t m_StorageLoaded;      // the storage file was looked for (so a missing one is not re-read)
};

// --- Constants (the block's "constant", "persistent" and the settings entry) --------

// The JSON value of constant `name` (borrowed) into *out:
//   0 not found; 1 from "constant"; 2 the "persistent" default; 3 from the settings "data"
//   of this block. A name listed in "persistent" whose settings entry exists but lacks it
//   is not found (0).
int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out);
// Typed forms: the same codes; a value of another JSON kind counts as not found (0) and
// *out is left unchanged, so the caller keeps its default.
//   BOOL:   true/false; a number is true when > 0.
//   ENUM:   an integer, or a real truncated (saturated to the int32 range; NaN gives 0).
//   STRING: a string only; *out points into the document (valid while the block lives).
//   WLDEC:  an integer, a real, or a string that reads completely as a decimal number.
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out);
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, int32_t* out);
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out);
int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out);

// The decimal reading of a JSON value as WLDEC above: 1 and *out set, or 0.
int Logics_JSONToWLDEC(const json_t* value, double* out);

// --- Block storage (Logics/storage/<block uuid>.json) -------------------------------

// Stores `value` under `name` in the block's storage document (loaded on first use, or a
// new empty object), marks it changed and records the save-now flag; the engine writes it.
// The reference to `value` is taken over in every case (a name that is not valid UTF-8 is
// refused and the value released). 0, or -1 (refused or no memory).
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* name, json_t* value, uint8_t saveNow);
// The member `name` of the storage document (borrowed) into *out. 0; -1 no storage
// document (the file is missing or unreadable); -2 no such member. Failures log
// "LogicsBlock_GetStorageValue: %i".
int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* name, json_t** out);
// The member read as a decimal (WLDEC) into *out. 0; -1 / -2 as above (logged); -3 the
// member is not a decimal (*out unchanged).
int LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* name, double* out);

// --- Engine services for blocks ------------------------------------------------------

struct LinkedList;
// The instance of the first block in `blocks` (a list of LogicsBlock*) of type `type` whose
// "Name" constant is a string equal to `name`, or null.
void* LogicsApp_GetBlockByTypeAndName(LinkedList* blocks, uint32_t type, const char* name);

// Wall-clock milliseconds (Unix time) and monotonic milliseconds as the blocks see them:
// the hooks of g_LogicsBinding when set, else the system clocks (the wall clock with its
// reversed-clock warning).
uint64_t LogicsBlock_WallClockMS();
uint64_t LogicsBlock_MonotonicMS();

// The generic record behind an instance (its first field), for blocks that hold only the
// instance pointer.
inline LogicsBlock* LogicsBlock_FromInstance(void* instance) {
  return instance ? *static_cast<LogicsBlock**>(instance) : nullptr;
}

// --- Where the factory takes its entries from ---------------------------------------
//
// The engine's factory table knows every type number. Implementations come from the block
// libraries, which sit above the engine: each exposes its entries as one array, and the
// program hands them to LogicsFactory_AddProvider (logic/engine/factory.hpp) at start-up;
// logic/blocks/library.hpp's LogicsBlocks_Register adds every library of that folder.
//
// A type number whose implementation no library provides is refused with the block's
// "Failed to load" line, so an application using it does not start half-built.
