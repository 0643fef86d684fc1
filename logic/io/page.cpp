// The inline page: a child application held in the block's "pageData", run by the block
// with the parent's pulse and time. Its point blocks are the page's inputs and outputs.
#include <cstdio>
#include <new>

#include "foundation/log.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/factory.hpp"
#include "logic/io/hardware.hpp"
#include "logic/io/points.hpp"

namespace {

using Page = LogicsInlinePage;

// The boundary block of the child for a kind: the input or output block type, or 0.
uint32_t BoundaryType(const char* kind, bool input) {
  switch (LogicsValueKind_Parse(kind)) {
    case LogicsValueKind_BOOL:
      return input ? LOGICS_TYPE_BOOLEANINPUT : LOGICS_TYPE_BOOLEANOUTPUT;
    case LogicsValueKind_DEC:
      return input ? LOGICS_TYPE_DECIMALINPUT : LOGICS_TYPE_DECIMALOUTPUT;
    case LogicsValueKind_STRING:
      return input ? LOGICS_TYPE_STRINGINPUT : LOGICS_TYPE_STRINGOUTPUT;
    default:
      return 0;
  }
}

LogicsPointBlock* Boundary(Page* p, const char* kind, const char* name, bool input) {
  uint32_t type = BoundaryType(kind, input);
  if (!type || !p->m_Child) return nullptr;
  return static_cast<LogicsPointBlock*>(LogicsApp_GetBlockByTypeAndName(&p->m_Child->m_Blocks, type, name));
}

void DisposeChild(Page* p) {
  if (!p->m_Child) return;
  LogicsApp_Dispose(p->m_Child);
  p->m_Child = nullptr;
}

// The child from "pageData": true when it exists afterwards.
bool BuildChild(Page* p) {
  LogicsBlock* block = p->m_Block;
  json_t* pageData = json_object_get(block->m_Json, "pageData");
  if (!json_is_object(pageData)) {
    p->m_PageError = 1;
    return false;
  }
  LogicsApp* parent = block->m_App;
  const char* name = LogicsBlocks_ConstSTRING(block, "Name", nullptr);
  LogicsApp* child = nullptr;
  int rc = LogicsApp_Initialize(parent->m_Logics, nullptr, pageData, block->m_SettingsEntry, parent, name, &child);
  // Tried again on every pass while enabled; the same failure is printed once.
  if (rc == 0 || rc != p->m_LastFailure) Log_Printf(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: %i\r\n", rc);
  if (rc != 0) {
    if (rc != p->m_LastFailure) Log_Printf("InlinePage > LogicsApp_Initialize: %i\r\n", rc);
    p->m_LastFailure = rc;
    p->m_PageError = 1;
    return false;
  }
  p->m_LastFailure = 0;
  p->m_Child = child;
  p->m_PageError = 0;
  // The parent's connections to the page now reach the child's boundary blocks.
  LogicsApp_ConnectBlocks(parent);
  return true;
}

}  // namespace

int Logics_InlinePage_Initialize(LogicsBlock* block, void** instance) {
  Page* p = LogicsBlocks_NewInstance<Page>(block);
  if (!p) return -1;
  p->m_Enabled = LogicsBlocks_ConstBOOL(block, "Enabled", 1);
  *instance = p;
  return 0;
}

int Logics_InlinePage_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  Page* p = static_cast<Page*>(instance);
  Log_Printf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", instance, kind ? kind : "", name ? name : "");
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "PageEnable")) {
    *slot = &p->m_PageEnable;
    return 1;
  }
  if (!p->m_Child) {
    Log_Printf("Logics_InlinePage_GetInputPtr: App is NULL\r\n");
    return 0;
  }
  if (LogicsValueKind_Parse(kind) == LogicsValueKind_BOOL) Log_Printf("Searching for BooleanInput %s\r\n", name);
  LogicsPointBlock* b = Boundary(p, kind, name, true);
  if (!b) return 0;
  *slot = &b->m_Source;
  return 1;
}

int Logics_InlinePage_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  Page* p = static_cast<Page*>(instance);
  Log_Printf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", instance, kind ? kind : "", name ? name : "");
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "PageEnabled")) {
    *value = &p->m_Enabled;
    return 1;
  }
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "PageError")) {
    *value = &p->m_PageError;
    return 1;
  }
  LogicsPointBlock* b = Boundary(p, kind, name, false);
  if (!b) return 0;
  switch (LogicsValueKind_Parse(kind)) {
    case LogicsValueKind_BOOL:
      *value = &b->m_Bool;
      break;
    case LogicsValueKind_DEC:
      *value = &b->m_Dec;
      break;
    default:
      *value = &b->m_Text;
      break;
  }
  return 1;
}

void Logics_InlinePage_Work(void* instance, int32_t pulse, double now) {
  Page* p = static_cast<Page*>(instance);
  if (p->m_PageEnable) p->m_Enabled = LogicsSlot_BOOL(p->m_PageEnable);
  if (p->m_Enabled != 1) {
    if (p->m_Child) {
      DisposeChild(p);
      // Inputs that pointed into the child become unconnected.
      LogicsApp_ConnectBlocks(p->m_Block->m_App);
    }
    return;
  }
  if (!p->m_Child && !BuildChild(p)) return;
  LogicsApp_Work(p->m_Child, pulse, now);
}

void Logics_InlinePage_Dispose(void* instance) {
  Page* p = static_cast<Page*>(instance);
  DisposeChild(p);
  delete p;
}

void LogicsIO_Register() {
  LogicsFactory_AddProvider(LogicsIO_GetPointTypes);
  LogicsFactory_AddProvider(LogicsIO_GetHardwareTypes);
}
