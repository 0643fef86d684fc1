// The logic service as an integration: its model "Logics" (kind "process") and one device
// per top-level application, joined through the engine's binding.
#include "logic/engine/binding.hpp"
#include "logic/engine/service.hpp"
#include "virtual/virtual.hpp"

namespace {

// The logic service's model: applications created, read and deleted as virtual devices.
int LogicsModelCreate(void* logics, json_t* data, VirtualDevice** device) {
  void* made = nullptr;
  int rc = Logics_CreateHandle(static_cast<Logics*>(logics), data, &made);
  *device = static_cast<VirtualDevice*>(made);
  return rc;
}

json_t* LogicsModelGet(void* logics, const char* id) { return Logics_GetHandle(static_cast<Logics*>(logics), id); }

int LogicsModelDelete(void* logics, const char* id) {
  return Logics_DestroyHandle(static_cast<Logics*>(logics), id);
}

int LogicsRegisterModel(Logics* logics) {
  if (!g_VirtualManager) return -1;
  VirtualModel_Ops ops{LogicsModelCreate, LogicsModelGet, nullptr, LogicsModelDelete};
  // 1 (a model of that name is held already) counts as a failure: the engine then never
  // removes a registration that is not its own.
  return VirtualManager_AddModel(g_VirtualManager, logics, "process", "Logics", "Logic", &ops);
}

void LogicsUnregisterModel(Logics* logics) { VirtualManager_RemoveModels(g_VirtualManager, logics); }

int LogicsCreateDevice(json_t* description, void** device) {
  *device = nullptr;
  if (!g_VirtualManager) return -1;
  VirtualDevice* d = nullptr;
  int rc = VirtualManager_CreateDevice(g_VirtualManager, description, &d);
  if (rc == 0) *device = d;
  return rc;
}

void LogicsDestroyDevice(void* device) {
  VirtualManager_DestroyDevice(g_VirtualManager, static_cast<VirtualDevice*>(device));
}

}  // namespace

void VirtualManager_BindLogics() {
  g_LogicsBinding.m_RegisterModel = LogicsRegisterModel;
  g_LogicsBinding.m_UnregisterModel = LogicsUnregisterModel;
  g_LogicsBinding.m_CreateDevice = LogicsCreateDevice;
  g_LogicsBinding.m_DestroyDevice = LogicsDestroyDevice;
}
