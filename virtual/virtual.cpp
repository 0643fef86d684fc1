#include "virtual/virtual.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "cloud/cloudclient.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "runtime/scheduler.hpp"

VirtualManager* g_VirtualManager = nullptr;

namespace {

int CopyText(char* out, size_t size, const char* text) {
  if (!text || std::strlen(text) >= size) return -1;
  std::snprintf(out, size, "%s", text);
  return 0;
}

int OpenSession(VirtualManager* m, CloudClientNetwork* network) {
  ComValue function{}, channel{};
  ComValue_SetString(&function, VirtualManager_SessionFunction, 0);
  ComValue_SetUInt8(&channel, VirtualManager_SessionChannel);
  return CloudClientNetwork_OpenServiceSession(network, VirtualManager_SessionId, &function, &channel,
                                               VirtualManager_JSON_Received, m, &m->m_Session);
}

}  // namespace

int VirtualManager_Open(VirtualManager* m, const char* folder, CloudClientNetwork* network) {
  if (!m) return -1;
  *m = VirtualManager{};
  LinkedList_Initialize(&m->m_Models);
  LinkedList_Initialize(&m->m_Devices);
  if (CopyText(m->m_Folder, sizeof m->m_Folder - 48, folder ? folder : VirtualManager_Folder) != 0) return -4;
  if (network && OpenSession(m, network) != 0) {
    m->m_Session = nullptr;
    return -2;
  }
  if (Folder_Create(m->m_Folder) < 0) {
    wrintf("Failed to create folder: %s\n", m->m_Folder);
    VirtualManager_Dispose(m);
    return -4;
  }
  int rc = Virtual_ReadVersionConfig(m->m_Folder, &m->m_Config);
  if (rc != 0) {
    wrintf("VirtualManager_ReadConfig failed with error code: %d\n", rc);
    VirtualManager_Dispose(m);
    return -5;
  }
  m->m_Task = StateMachineWorker_CreateTask(m, VirtualManager_TaskWork, "VirtualManager", nullptr);
  if (!m->m_Task) {
    VirtualManager_Dispose(m);
    return -6;
  }
  m->m_Initialized = 1;
  return 0;
}

int VirtualManager_Initialize(VirtualManager* m) {
  if (!g_CloudNetwork) return -1;
  return VirtualManager_Open(m, VirtualManager_Folder, g_CloudNetwork);
}

int VirtualManager_InitializeGlobal() {
  int rc = 1;
  if (!g_VirtualManager) {
    g_VirtualManager = new (std::nothrow) VirtualManager{};
    rc = g_VirtualManager ? VirtualManager_Initialize(g_VirtualManager) : -3;
    if (rc != 0 && g_VirtualManager) {
      delete g_VirtualManager;
      g_VirtualManager = nullptr;
    }
  }
  wrintf("VirtualManager_InitializeGlobal: %i\r\n", rc);
  return rc;
}

void VirtualManager_Dispose(VirtualManager* m) {
  if (!m) return;
  if (m->m_Session) CloudClientSession_Close(m->m_Session);
  m->m_Session = nullptr;
  if (m->m_Task) m->m_Task->m_Dispose = 1;
  m->m_Task = nullptr;
  while (m->m_Devices.m_First) {
    VirtualManager_DestroyDevice(m, static_cast<VirtualDevice*>(m->m_Devices.m_First->m_Value));
  }
  for (LinkedList_Node* n = m->m_Models.m_First; n; n = n->m_Next) delete static_cast<VirtualModel*>(n->m_Value);
  LinkedList_Dispose(&m->m_Models);
  LinkedList_Dispose(&m->m_Devices);
  if (m->m_Config) json_decref(m->m_Config);
  m->m_Config = nullptr;
  m->m_Initialized = 0;
}

void VirtualManager_DisposeGlobal() {
  if (!g_VirtualManager) return;
  VirtualManager_Dispose(g_VirtualManager);
  delete g_VirtualManager;
  g_VirtualManager = nullptr;
}

// ---- models ------------------------------------------------------------------------------

VirtualModel* VirtualManager_GetModel(VirtualManager* m, const char* type, const char* modelId) {
  if (!m || !modelId) return nullptr;
  if (!type) type = "device";
  for (LinkedList_Node* n = m->m_Models.m_First; n; n = n->m_Next) {
    VirtualModel* model = static_cast<VirtualModel*>(n->m_Value);
    if (std::strcmp(model->m_Type, type) == 0 && std::strcmp(model->m_ModelId, modelId) == 0) return model;
  }
  return nullptr;
}

int VirtualManager_AddModel(VirtualManager* m, void* context, const char* type, const char* modelId,
                            const char* displayName, const VirtualModel_Ops* ops) {
  if (!m || !type || !*type || !modelId || !*modelId) return -1;
  if (VirtualManager_GetModel(m, type, modelId)) return 1;
  VirtualModel* model = new (std::nothrow) VirtualModel{};
  if (!model) return -2;
  model->m_Context = context;
  if (CopyText(model->m_Type, sizeof model->m_Type, type) != 0 ||
      CopyText(model->m_ModelId, sizeof model->m_ModelId, modelId) != 0 ||
      CopyText(model->m_Name, sizeof model->m_Name, displayName ? displayName : "") != 0) {
    delete model;
    return -1;
  }
  if (ops) model->m_Ops = *ops;
  if (LinkedList_AddLast(&m->m_Models, model) != 0) {
    delete model;
    return -2;
  }
  return 0;
}

void VirtualManager_RemoveModels(VirtualManager* m, void* context) {
  if (!m) return;
  LinkedList_Node* n = m->m_Models.m_First;
  while (n) {
    LinkedList_Node* next = n->m_Next;
    VirtualModel* model = static_cast<VirtualModel*>(n->m_Value);
    if (model->m_Context == context) {
      LinkedList_Remove(&m->m_Models, model);
      delete model;
    }
    n = next;
  }
}

int Virtual_ReadVersionConfig(const char* folder, json_t** config) {
  char path[300];
  std::snprintf(path, sizeof path, "%s/config.json", folder);
  json_t* doc = nullptr;
  int rc = Json_LoadFile(path, 0, &doc);
  if (rc == 0 && json_is_object(doc)) {
    *config = doc;
    return 0;
  }
  if (doc) json_decref(doc);
  if (rc == -1) return -1;
  *config = json_pack("{s:i}", "version", 1);
  if (!*config) return -2;
  return Json_SaveAtomic(*config, path, JSON_INDENT(1)) == 0 ? 0 : -3;
}
