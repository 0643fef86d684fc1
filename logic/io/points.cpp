/*
 * Implements the six point blocks, which carry a boolean, decimal or text value into or out of an
 * application; a family record supplies what differs between them. Create reads the scope and, for
 * the higher scopes, registers a shared point and makes a virtual one. On each pass an input takes
 * its source or else the shared point, then lets the virtual point override it, while an output
 * copies its source to both. A lost point handle only clears m_PointRegistered, and a later pass
 * registers again.
 */
#include "logic/io/points.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "foundation/comvalue.hpp"
#include "foundation/jsontext.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/app.hpp"
#include "runtime/points_api.hpp"
#include "virtual/virtual.hpp"

// What tells the six point blocks apart: the value kind, the direction and the texts.
struct LogicsPointFamily {
  // Selects which of the block's members holds the value: m_Bool, m_Dec or m_Text.
  LogicsValueKind m_Kind;
  const char* m_KindText;
  uint8_t m_ComType;        // BOOL, DOUBLE or STRING
  uint8_t m_IsInput;
  uint32_t m_OutputType;    // input blocks: the type their link must name
  // These four texts are printed by ResolveLink, which runs for input blocks only; output families
  // leave them null.
  const char* m_Found;
  const char* m_NotFound;
  const char* m_WrongType;
  const char* m_NoOutput;
};

namespace {

// CreateVirtualPoint compares against this record's address, so a block must refer to the record
// itself and not to a copy.
const LogicsPointFamily kBooleanInput = {LogicsValueKind_BOOL, LOGICS_KIND_BOOL, ComValue_Type_BOOL, 1,
                                         LOGICS_TYPE_BOOLEANOUTPUT,
                                         "Z2UR: Logics_BooleanInput: Connected to linked block!",
                                         "Z2UR: Logics_BooleanInput: Failed to find linked block!",
                                         "Z2UR: Logics_BooleanInput: Linked block is not a BOOL!",
                                         "Z2UR: Logics_BooleanInput: Failed to get output from linked block!"};
const LogicsPointFamily kDecimalInput = {LogicsValueKind_DEC, LOGICS_KIND_DEC, ComValue_Type_DOUBLE, 1,
                                         LOGICS_TYPE_DECIMALOUTPUT,
                                         "Logics_DecimalInput: Connected to linked block!",
                                         "Logics_DecimalInput: Failed to find linked block!",
                                         "Logics_DecimalInput: Linked block is not a DEC!",
                                         "Logics_DecimalInput: Failed to get output from linked block!"};
const LogicsPointFamily kStringInput = {LogicsValueKind_STRING, LOGICS_KIND_STRING, ComValue_Type_STRING, 1,
                                        LOGICS_TYPE_STRINGOUTPUT,
                                        "Logics_StringInput: Connected to linked block!",
                                        "Logics_StringInput: Failed to find linked block!",
                                        "Logics_StringInput: Linked block is not a STRING!",
                                        "Logics_StringInput: Failed to get output from linked block!"};
const LogicsPointFamily kBooleanOutput = {LogicsValueKind_BOOL, LOGICS_KIND_BOOL, ComValue_Type_BOOL, 0, 0,
                                          nullptr, nullptr, nullptr, nullptr};
const LogicsPointFamily kDecimalOutput = {LogicsValueKind_DEC, LOGICS_KIND_DEC, ComValue_Type_DOUBLE, 0, 0,
                                          nullptr, nullptr, nullptr, nullptr};
const LogicsPointFamily kStringOutput = {LogicsValueKind_STRING, LOGICS_KIND_STRING, ComValue_Type_STRING, 0, 0,
                                         nullptr, nullptr, nullptr, nullptr};

using Block = LogicsPointBlock;

// ReadScope yields 0 to 5, so scopes 3, 4 and 5 have a shared point and a virtual point.
bool HasPoint(const Block* b) { return b->m_Scope > 2; }

// "Scope": an integer or a real (truncated, saturated); 6 or more, below 0, or anything
// else gives 0.
uint32_t ReadScope(LogicsBlock* block) {
  json_t* v = nullptr;
  LogicsBlock_GetConstant(block, "Scope", &v);
  double d = json_is_number(v) ? json_number_value(v) : 0.0;
  int32_t s = Logics_DoubleToInt32(d);
  // For example 5.9 truncates to 5 and is kept, while 6.0 gives 0 and so no point. A missing
  // constant counts as 0.0.
  return s >= 0 && s <= 5 ? static_cast<uint32_t>(s) : 0;
}

void ReadInitial(Block* b) {
  json_t* v = nullptr;
  LogicsBlock_GetConstant(b->m_Block, "Value", &v);
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      // A number counts as true only above 0: 0.5 gives 1, -1 gives 0. A string such as "1" gives
      // 0, as does a missing constant.
      b->m_InitBool = json_is_true(v) || (json_is_number(v) && json_number_value(v) > 0) ? 1 : 0;
      break;
    case LogicsValueKind_DEC:
      b->m_InitDec = json_is_number(v) ? json_number_value(v) : 0.0;
      break;
    default:
      wString_Set(&b->m_InitText, json_is_string(v) ? json_string_value(v) : "");
      break;
  }
}

void ReadLink(Block* b) {
  uint8_t out[uuid_OutputSize];
  json_t* link = json_object_get(b->m_Block->m_Json, "link");
  // A missing, non-string or unparsable link becomes the nil id, so the block is still created and
  // the failure shows up later, when ResolveLink looks for it.
  if (!json_is_string(link) || uuid_Parse(out, json_string_value(link)) != 0) {
    std::memset(b->m_Link, 0, sizeof b->m_Link);
    std::snprintf(b->m_LinkText, sizeof b->m_LinkText, "%s", uuid_NilText);
    return;
  }
  std::memcpy(b->m_Link, out, 16);
  // The parser's output is 16 raw bytes followed by the text form. ResolveLink compares the text,
  // so both are kept.
  std::memcpy(b->m_LinkText, out + 16, sizeof b->m_LinkText);
}

const char* TextOf(const wString* s) { return s->m_Str ? s->m_Str : ""; }

void SetText(ComValue* v, const char* t) {
  size_t n = JsonText_CutUtf8(t, std::strlen(t), LOGICS_POINT_TEXT_MAX);
  // ComValue_SetString takes terminated text, and the cut may fall in the middle of t, hence the
  // shortened copy.
  std::string cut(t, n);
  ComValue_SetString(v, cut.c_str(), 1);
}

// The block's value as a point value of its type (texts cut at a character boundary).
void BlockValue(const Block* b, ComValue* v) {
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      ComValue_SetBool(v, b->m_Bool);
      break;
    case LogicsValueKind_DEC:
      ComValue_SetDouble(v, b->m_Dec);
      break;
    default:
      SetText(v, TextOf(&b->m_Text));
      break;
  }
}

void InitialValue(const Block* b, ComValue* v) {
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      ComValue_SetBool(v, b->m_InitBool);
      break;
    case LogicsValueKind_DEC:
      ComValue_SetDouble(v, b->m_InitDec);
      break;
    default:
      SetText(v, TextOf(&b->m_InitText));
      break;
  }
}

// A point value taken as the block's value (converted to its kind).
void TakeValue(Block* b, const ComValue* v) {
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      b->m_Bool = ComValue_ToBool(v) ? 1 : 0;
      break;
    case LogicsValueKind_DEC:
      b->m_Dec = ComValue_ToDouble(v);
      break;
    default: {
      char text[300];
      // Text is taken directly; other types are formatted first. A value that cannot be formatted
      // leaves the block's text as it was.
      if (v->m_Type == ComValue_Type_STRING) {
        wString_Set(&b->m_Text, v->m_Value.string);
      } else if (ComValue_FormatValue(v, text, sizeof text) >= 0) {
        wString_Set(&b->m_Text, text);
      }
      break;
    }
  }
}

// 1 when a virtual point's value (of the block's type) differs from the block's value.
bool DiffersFromBlock(const Block* b, const ComValue* v) {
  // Another type does not count as a difference, so a virtual point holding a value of a foreign
  // type leaves the block alone. The check also makes the direct reads of the value's members
  // below valid.
  if (v->m_Type != b->m_Family->m_ComType) return false;
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      return v->m_Value.boolean != b->m_Bool;
    case LogicsValueKind_DEC:
      // A NaN on either side counts as different, so it is taken again on each pass while the
      // virtual point is connected.
      return v->m_Value.d != b->m_Dec || std::isnan(v->m_Value.d) || std::isnan(b->m_Dec);
    default:
      return std::strcmp(v->m_Value.string, TextOf(&b->m_Text)) != 0;
  }
}

// ---- the shared point ---------------------------------------------------------------------

void PointNotify(void* context, uint32_t handle, int event, const ComValue*) {
  Block* b = static_cast<Block*>(context);
  // The service is going: the handle means nothing from now on.
  if (event == PointApi_Event_Gone && b->m_PointHandle == handle) b->m_PointRegistered = 0;
}

// 0 registered (or no point service now: registered later); otherwise the refusal.
int RegisterPoint(Block* b) {
  LogicsBlock* block = b->m_Block;
  // The path is the application's full name, a slash and the block's name, cut at a character
  // boundary when it exceeds LOGICS_POINT_PATH_MAX.
  std::string path = LogicsApp_GetFullName(block->m_App);
  path += "/";
  path += LogicsBlocks_ConstSTRING(block, "Name", "NoName");
  if (path.size() > LOGICS_POINT_PATH_MAX) path.resize(JsonText_CutUtf8(path.c_str(), path.size(), LOGICS_POINT_PATH_MAX));
  // The description only points at its texts: path and initial are locals and must stay alive
  // until PointApi_Register returns.
  PointApi_Desc desc{};
  std::memcpy(desc.m_Id, block->m_Uuid, 16);
  desc.m_Direction = b->m_Family->m_IsInput ? PointApi_DirectionInput : PointApi_DirectionOutput;
  desc.m_Type = b->m_Family->m_ComType;
  desc.m_Scope = static_cast<int32_t>(b->m_Scope);
  desc.m_Path = path.c_str();
  desc.m_Description = LogicsBlocks_ConstSTRING(block, "Description", "");
  if (b->m_Family->m_Kind == LogicsValueKind_DEC) desc.m_Unit = LogicsBlocks_ConstSTRING(block, "Unit", "");
  char initial[300] = {};
  if (b->m_Family->m_IsInput) {
    ComValue v{};
    InitialValue(b, &v);
    // When formatting fails, m_InitialValue stays null and the point is registered without an
    // initial value.
    if (ComValue_Format(&v, initial, sizeof initial) >= 0) desc.m_InitialValue = initial;
  }
  // An input block that nothing feeds may be written remotely; an output block publishes.
  desc.m_Writable = b->m_Family->m_IsInput ? 1 : 0;
  int rc = PointApi_Register(&desc, PointNotify, b, &b->m_PointHandle);
  if (rc == PointApi_Ok) b->m_PointRegistered = 1;
  // A missing service is no refusal: Create succeeds, m_PointRegistered stays 0 and EnsurePoint
  // tries again on later passes.
  return rc == PointApi_NoService ? 0 : rc;
}

// Registers again after the point service came back; refusals wait LOGICS_POINT_RETRY_S.
void EnsurePoint(Block* b, double now) {
  if (b->m_PointRegistered || !PointApi_Available() || now < b->m_PointRetry) return;
  // Only a refusal starts the wait: refused at time 100, the next attempt comes at 100 +
  // LOGICS_POINT_RETRY_S. Success or a vanished service leaves m_PointRetry alone.
  if (RegisterPoint(b) != 0) b->m_PointRetry = now + LOGICS_POINT_RETRY_S;
}

void SetPoint(Block* b) {
  if (!b->m_PointRegistered) return;
  ComValue v{};
  BlockValue(b, &v);
  // A stale handle drops the registration, so the next EnsurePoint makes a new one. Other results
  // are ignored, and the value is set again on the next pass anyway.
  if (PointApi_Set(b->m_PointHandle, &v) == PointApi_StaleHandle) b->m_PointRegistered = 0;
}

// 1 with the point's value, 0 when there is none to read.
int ReadPoint(Block* b, ComValue* v) {
  if (!b->m_PointRegistered) return 0;
  int rc = PointApi_Read(b->m_PointHandle, v);
  if (rc == PointApi_StaleHandle) b->m_PointRegistered = 0;
  // On failures other than a stale handle the registration stays, and the caller keeps the value
  // it had.
  return rc == PointApi_Ok ? 1 : 0;
}

void CreateVirtualPoint(Block* b) {
  VirtualDevice* device = static_cast<VirtualDevice*>(b->m_Block->m_App->m_Device);
  // An application without a device is allowed: the block then works with its shared point alone.
  // Only the BooleanInput family prints the message.
  if (!device) {
    if (b->m_Family == &kBooleanInput) wrintf("VirtualDevice not initialized!");
    return;
  }
  // Inputs are created as pull points and outputs as push points, with the family's value type.
  json_t* data = json_pack("{s:s, s:i, s:i}", "name", LogicsBlocks_ConstSTRING(b->m_Block, "Name", "NoName"),
                           "direction", b->m_Family->m_IsInput ? VirtualPoint_Pull : VirtualPoint_Push, "type",
                           b->m_Family->m_ComType);
  // After a failure m_VirtualPoint must be null, since Release and both work functions test it
  // before use.
  if (data && VirtualDevice_CreatePoint(device, data, &b->m_VirtualPoint) != 0) b->m_VirtualPoint = nullptr;
  json_decref(data);
}

// ---- creation and release -----------------------------------------------------------------

void Release(Block* b) {
  if (b->m_PointRegistered) PointApi_Unregister(b->m_PointHandle);
  b->m_PointRegistered = 0;
  if (b->m_VirtualPoint) {
    VirtualDevice_DestroyPoint(b->m_VirtualPoint->m_Device, &b->m_VirtualPoint);
  }
  wString_Dispose(&b->m_Text);
  wString_Dispose(&b->m_InitText);
  delete b;
}

// Returns 0 with *instance set, -1 when there is no instance, or -2 when the point is refused; on
// failure *instance stays null. The family, scope and initial value must be in place before
// RegisterPoint, which reads them all.
int Create(LogicsBlock* block, const LogicsPointFamily* family, void** instance) {
  *instance = nullptr;
  Block* b = LogicsBlocks_NewInstance<Block>(block);
  if (!b) return -1;
  b->m_Family = family;
  wString_Initialize(&b->m_Text, 16);
  wString_Initialize(&b->m_InitText, 16);
  wString_Set(&b->m_Text, "");
  b->m_Scope = ReadScope(block);
  if (family->m_IsInput) {
    ReadInitial(b);
    ReadLink(b);
  }
  if (HasPoint(b)) {
    int rc = RegisterPoint(b);
    if (rc != 0) {
      wrintf("Z2UR_Initialize(%s): %i", block->m_UuidText, rc);
      Release(b);
      return -2;
    }
    CreateVirtualPoint(b);
  }
  *instance = b;
  return 0;
}

// ---- ports ---------------------------------------------------------------------------------

void* OwnValue(Block* b) {
  // The address handed out lies inside the block, so readers see each new value without connecting
  // again, and the pointer is valid only as long as the block lives.
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      return &b->m_Bool;
    case LogicsValueKind_DEC:
      return &b->m_Dec;
    default:
      return &b->m_Text;
  }
}

// Scope 1: the linked output block's "Value" itself, so a reader sees it in the same pass.
void* ResolveLink(Block* b) {
  const LogicsPointFamily* f = b->m_Family;
  // A block found once is remembered, so later calls skip the search but repeat the type and
  // output checks.
  if (!b->m_Linked) {
    // Only blocks of the same application are searched; a link into another one ends as not found.
    for (LinkedList_Node* n = b->m_Block->m_App->m_Blocks.m_First; n; n = n->m_Next) {
      LogicsBlock* other = static_cast<LogicsBlock*>(n->m_Value);
      if (std::strcmp(other->m_UuidText, b->m_LinkText) == 0) {
        b->m_Linked = other;
        break;
      }
    }
    if (!b->m_Linked) {
      wrintf("%s", f->m_NotFound);
      // The error flag makes InputWork return at once. The reader still gets a valid pointer, to
      // the block's own value, which then no longer changes through work.
      b->m_Error = 1;
      return OwnValue(b);
    }
  }
  if (b->m_Linked->m_Type != f->m_OutputType) {
    wrintf("%s", f->m_WrongType);
    b->m_Error = 1;
    return OwnValue(b);
  }
  void* value = nullptr;
  // The linked block is asked through its own GetOutputPtr, so its type decides where "Value" is
  // stored.
  if (!b->m_Linked->m_GetOutputPtr ||
      b->m_Linked->m_GetOutputPtr(b->m_Linked->m_Instance, f->m_KindText, "Value", &value) != 1) {
    wrintf("%s", f->m_NoOutput);
    b->m_Error = 1;
    return OwnValue(b);
  }
  wrintf("%s", f->m_Found);
  // The source is set as well, so InputWork copies the linked value into this block's own on each
  // pass.
  b->m_Source = value;
  return value;
}

int GetOutput(void* instance, const char* kind, const char* name, void** value) {
  Block* b = static_cast<Block*>(instance);
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "Error")) {
    *value = &b->m_Error;
    return 1;
  }
  if (!b->m_Family->m_IsInput && Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "Online")) {
    *value = &b->m_Online;
    return 1;
  }
  if (!Logics_IsPort(kind, name, b->m_Family->m_KindText, "Value")) return 0;
  *value = b->m_Family->m_IsInput && b->m_Scope == 1 ? ResolveLink(b) : OwnValue(b);
  return 1;
}

int GetInput(void* instance, const char* kind, const char* name, const void*** slot) {
  Block* b = static_cast<Block*>(instance);
  // Input blocks offer no port here. Their m_Source is set by ResolveLink, or through the slot
  // that the inline page or LogicsIO_StandInSlot hands out.
  if (b->m_Family->m_IsInput || !Logics_IsPort(kind, name, b->m_Family->m_KindText, "Value")) return 0;
  *slot = &b->m_Source;
  return 1;
}

// ---- work ----------------------------------------------------------------------------------

void ReadSource(Block* b) {
  switch (b->m_Family->m_Kind) {
    case LogicsValueKind_BOOL:
      b->m_Bool = LogicsSlot_BOOL(b->m_Source);
      break;
    case LogicsValueKind_DEC:
      b->m_Dec = LogicsSlot_DEC(b->m_Source, b->m_Dec);
      break;
    default:
      wString_Set(&b->m_Text, LogicsSlot_Text(b->m_Source, ""));
      break;
  }
}

// Step 3: a value that reached the virtual point (1 when the block took one).
bool TakeFromVirtual(Block* b) {
  VirtualPoint* vp = b->m_VirtualPoint;
  // A newly received value is stored in m_Value first, so it is taken once: with 20 held and 25
  // received, this pass takes 25 and the next finds both equal.
  if (ComValue_Compare(&vp->m_Value, &vp->m_ReceivedValue) != 0) {
    vp->m_Value = vp->m_ReceivedValue;
    TakeValue(b, &vp->m_Value);
    return true;
  }
  // While connected, the virtual point wins over the source. If it holds 25 and the source has
  // just set the block to 21, the block goes back to 25.
  if (vp->m_Connected && DiffersFromBlock(b, &vp->m_Value)) {
    TakeValue(b, &vp->m_Value);
    return true;
  }
  return false;
}

void InputWork(void* instance, int32_t, double now) {
  Block* b = static_cast<Block*>(instance);
  if (b->m_Error) return;
  if (HasPoint(b)) EnsurePoint(b, now);
  // A source outranks the shared point: a fed input publishes its value there, an unfed one reads
  // from it. With neither available the block keeps its last value.
  if (b->m_Source) {
    ReadSource(b);
    if (HasPoint(b)) SetPoint(b);
  } else if (HasPoint(b)) {
    ComValue v{};
    if (ReadPoint(b, &v)) TakeValue(b, &v);
  }
  // This comes last so that the virtual value overrides what was read above. The second SetPoint
  // brings the shared point into line with the value just taken.
  if (b->m_VirtualPoint && TakeFromVirtual(b) && HasPoint(b)) SetPoint(b);
}

void OutputWork(void* instance, int32_t, double now) {
  Block* b = static_cast<Block*>(instance);
  // An unconnected output does nothing at all: it publishes no value and does not try to register
  // its point again.
  if (!b->m_Source) return;
  ReadSource(b);
  if (HasPoint(b)) {
    EnsurePoint(b, now);
    SetPoint(b);
  }
  VirtualPoint* vp = b->m_VirtualPoint;
  if (!vp) return;
  ComValue v{};
  BlockValue(b, &v);
  // The virtual point is touched only when the value really differs, so a steady output neither
  // marks it changed nor ends a timed value. A point holding another type is left alone.
  if (vp->m_Value.m_Type == v.m_Type && ComValue_Compare(&vp->m_Value, &v) != 0) {
    vp->m_Value = v;
    // A write by the application overrides a timed value.
    ComValue_Clear(&vp->m_RestoreValue);
    // Cleared together with the restore value, so no restore remains pending against the value
    // just written.
    vp->m_RestoreTime = 0;
    vp->m_Changed = 1;
  }
}

void Dispose(void* instance) { Release(static_cast<Block*>(instance)); }

}  // namespace

// This and the five functions below bind a family to Create, because the factory's initialize
// signature has no place for one.
int Logics_BooleanInput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kBooleanInput, instance);
}
int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kBooleanOutput, instance);
}
int Logics_DecimalInput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kDecimalInput, instance);
}
int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kDecimalOutput, instance);
}
int Logics_StringInput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kStringInput, instance);
}
int Logics_StringOutput_Initialize(LogicsBlock* block, void** instance) {
  return Create(block, &kStringOutput, instance);
}

namespace {

// The point blocks share their port and dispose functions, and their work functions by direction;
// the initialize entry alone settles the value kind, through the family it stores.
const LogicsBlockType kPointBlocks[] = {
    {LOGICS_TYPE_INLINEPAGE, "InlinePage", Logics_InlinePage_Initialize, Logics_InlinePage_GetInputPtr,
     Logics_InlinePage_GetOutputPtr, Logics_InlinePage_Work, Logics_InlinePage_Dispose},
    {LOGICS_TYPE_BOOLEANINPUT, "BooleanInput", Logics_BooleanInput_Initialize, GetInput, GetOutput, InputWork,
     Dispose},
    {LOGICS_TYPE_BOOLEANOUTPUT, "BooleanOutput", Logics_BooleanOutput_Initialize, GetInput, GetOutput, OutputWork,
     Dispose},
    {LOGICS_TYPE_DECIMALINPUT, "DecimalInput", Logics_DecimalInput_Initialize, GetInput, GetOutput, InputWork,
     Dispose},
    {LOGICS_TYPE_DECIMALOUTPUT, "DecimalOutput", Logics_DecimalOutput_Initialize, GetInput, GetOutput, OutputWork,
     Dispose},
    {LOGICS_TYPE_STRINGINPUT, "StringInput", Logics_StringInput_Initialize, GetInput, GetOutput, InputWork,
     Dispose},
    {LOGICS_TYPE_STRINGOUTPUT, "StringOutput", Logics_StringOutput_Initialize, GetInput, GetOutput, OutputWork,
     Dispose},
};

}  // namespace

int LogicsIO_StandInSlot(LogicsBlock* block, const char* kind, const char* name, const void*** slot) {
  if (!block || !block->m_Instance) return 0;
  uint32_t t = block->m_Type;
  // The type is checked before the cast because other blocks, such as the inline page, keep a
  // different structure in m_Instance.
  if (t != LOGICS_TYPE_BOOLEANINPUT && t != LOGICS_TYPE_DECIMALINPUT && t != LOGICS_TYPE_STRINGINPUT) return 0;
  Block* b = static_cast<Block*>(block->m_Instance);
  // A value hung into this slot acts like a connected source: InputWork reads it on each pass and,
  // from scope 3 up, publishes it.
  if (!Logics_IsPort(kind, name, b->m_Family->m_KindText, "Value")) return 0;
  *slot = &b->m_Source;
  return 1;
}

const LogicsBlockType* LogicsIO_GetPointTypes(uint32_t* count) {
  // The count is optional. The table is static, so the caller must not free it.
  if (count) *count = static_cast<uint32_t>(sizeof kPointBlocks / sizeof kPointBlocks[0]);
  return kPointBlocks;
}
