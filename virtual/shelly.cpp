#include "virtual/shelly.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/atomic_file.hpp"
#include "foundation/dirlist.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "net/socket.hpp"
#include "net/tcpserver.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "virtual/virtual.hpp"

Shelly2Server* g_Shelly2Server = nullptr;

namespace {

const Shelly2Plugin* FindPlugin(const char* modelId) {
  for (uint32_t i = 0; modelId && i < Shelly2Server_ModelCount; ++i)
    if (std::strcmp(g_Shelly2Device_DeviceList[i].m_ModelId, modelId) == 0) return &g_Shelly2Device_DeviceList[i];
  return nullptr;
}

int OpenListener(Shelly2Server* s) {
  int rc = TCPServer_InitializePtr(&s->m_Server);
  if (rc != 0) {
    wrintf("TCPServer_InitializePtr: %i\r\n", rc);
    return -3;
  }
  wrintf("TCPServer_Listen(%u);\r\n", s->m_Port);
  rc = TCPServer_Listen(s->m_Server, s->m_BindAddress, s->m_Port, Shelly2Server_Backlog);
  if (rc != 0) {
    wrintf("TCPServer_Listen: %i\r\n", rc);
    return -3;
  }
  s->m_Port = s->m_Server->m_Port;
  return 0;
}

int RegisterModels(Shelly2Server* s) {
  VirtualModel_Ops ops{Shelly2Server_CreateHandle, nullptr, nullptr, Shelly2Server_DestroyHandle};
  for (uint32_t i = 0; i < Shelly2Server_ModelCount; ++i) {
    const Shelly2Plugin& p = g_Shelly2Device_DeviceList[i];
    s->m_Models[i] = {s, &p};
    if (VirtualManager_AddModel(s->m_Manager, &s->m_Models[i], "device", p.m_ModelId, p.m_Name, &ops) < 0) return -4;
  }
  return 0;
}

// The virtual device of a new Shelly device: {"id", "type": "device", "model", "name"}.
int CreateVirtualDevice(Shelly2Device* d) {
  json_t* data = json_pack("{s:s, s:s, s:s?, s:s?}", "id", d->m_UuidText, "type", "device", "model",
                           json_string_value(json_object_get(d->m_Data, "type")), "name",
                           json_string_value(json_object_get(d->m_Data, "name")));
  if (!data) return -2;
  int rc = VirtualManager_CreateDevice(d->m_Server->m_Manager, data, &d->m_VirtualDevice);
  json_decref(data);
  if (rc < 0) {
    wrintf("VirtualManager_CreateDevice failed: %i", rc);
    d->m_VirtualDevice = nullptr;
    return -2;
  }
  return 0;
}

// "id" a UUID (canonical from now on) and "ip" a dotted IPv4 address.
int CheckIdentity(Shelly2Device* d) {
  const char* id = json_string_value(json_object_get(d->m_Data, "id"));
  uint8_t out[uuid_OutputSize];
  if (!id) {
    wrintf("Shelly2Device_Initialize: id is NULL");
    return -1;
  }
  if (std::strlen(id) != uuid_TextLength || uuid_Parse(out, id) != 0) {
    wrintf("Shelly2Device_Initialize: id (%s) is invalid", id);
    return -1;
  }
  std::memcpy(d->m_Uuid, out, 16);
  std::memcpy(d->m_UuidText, out + 16, 37);
  json_object_set_new(d->m_Data, "id", json_string(d->m_UuidText));
  const char* ip = json_string_value(json_object_get(d->m_Data, "ip"));
  if (Socket_ParseIPv4(ip, &d->m_Address) != 0) {
    wrintf("Shelly2Device_Initialize: ip (%s) is invalid", ip ? ip : "null");
    return -1;
  }
  Socket_FormatIPv4(d->m_Address, d->m_AddressText);
  return 0;
}

int SetupPlugin(Shelly2Device* d) {
  d->m_Plugin = FindPlugin(json_string_value(json_object_get(d->m_Data, "type")));
  if (!d->m_Plugin) {
    wrintf("Shelly2Device_SetupPlugin failed: %i", -3);
    return -3;
  }
  if (d->m_Plugin->m_Init(d) != 0) {
    wrintf("Shelly2Device_SetupPlugin (%s) failed", d->m_Plugin->m_ModelId);
    d->m_Plugin = nullptr;
    return -2;
  }
  return 0;
}

// A template file is saved under a new id; the template goes only once that worked.
int AdoptTemplate(Shelly2Server* s, const DirList_Entry& e, json_t* data) {
  uint8_t id[uuid_OutputSize];
  uuid_Generate(id);
  const char* idText = reinterpret_cast<const char*>(id + 16);
  json_object_set_new(data, "id", json_string(idText));
  wrintf("Assuming Shelly-file (%s) to be a template, generated new UUID: %s\r\n", e.m_Name, idText);
  char path[400];
  std::snprintf(path, sizeof path, "%s/%s.json", s->m_DevicesFolder, idText);
  if (Json_SaveAtomic(data, path, JSON_INDENT(1)) != 0) {
    wrintf("Shelly2Device_WriteData failed: %i", -2);
    return -1;
  }
  wrintf("Saved new template to file: %s\r\n", path);
  if (unlink(e.m_Path) == 0) AtomicFile_SyncFolderOf(e.m_Path);
  return 0;
}

void LoadDeviceFile(Shelly2Server* s, const DirList_Entry& e) {
  json_t* data = nullptr;
  if (Json_LoadFile(e.m_Path, 0, &data) != 0 || !json_is_object(data)) {
    if (data) json_decref(data);
    return;
  }
  uint8_t id[uuid_OutputSize];
  bool named = std::strlen(e.m_Name) == uuid_TextLength + 5 && uuid_Parse(id, e.m_Name) == 0;
  if (named) {
    // The file name is the device's identity.
    json_object_set_new(data, "id", json_string(reinterpret_cast<const char*>(id + 16)));
  } else if (AdoptTemplate(s, e, data) != 0) {
    json_decref(data);
    return;
  }
  Shelly2Server_AddDevice(s, data, nullptr);
  json_decref(data);
}

}  // namespace

int Shelly2Server_LoadDevices(Shelly2Server* server) {
  DirList dir{};
  if (DirList_Open(&dir, server->m_DevicesFolder) != 0) return -1;
  for (; dir.m_HasNext; DirList_Next(&dir)) {
    DirList_Entry e{};
    if (DirList_ReadFile(&dir, &e) != 0 || !e.m_IsReg || std::strcmp(e.m_Extension, "json") != 0) continue;
    LoadDeviceFile(server, e);
  }
  DirList_Close(&dir);
  return 0;
}

int Shelly2Server_AddDevice(Shelly2Server* server, json_t* data, Shelly2Device** out) {
  if (out) *out = nullptr;
  std::string text = JSON_CompactText(data);
  wrintf("Shelly2Server_AddDevice: %s\r\n", text.c_str());
  if (!json_is_object(data)) return -1;
  if (static_cast<uint32_t>(server->m_Devices.m_Count) >= Shelly2Server_MaxDevices) {
    wrintf("Shelly2Device_InitializePtr: %i", 2);
    return -4;
  }
  auto* d = static_cast<Shelly2Device*>(calloc(1, sizeof(Shelly2Device)));
  if (!d || !(d->m_Data = json_deep_copy(data))) {
    free(d);
    wrintf("Shelly2Device_InitializePtr: %i", 1);
    return -2;
  }
  d->m_Server = server;
  int rc = CheckIdentity(d);
  if (rc == 0 && Shelly2Server_FindDevice(server, d->m_UuidText)) rc = -1;  // one record per id
  if (rc == 0) rc = CreateVirtualDevice(d);
  if (rc == 0) rc = SetupPlugin(d);
  if (rc != 0) {
    wrintf("Shelly2Device_InitializePtr: %i", 2);
    Shelly2Device_Dispose(d);
    return rc;
  }
  LinkedList_AddLast(&server->m_Devices, d);
  if (out) *out = d;
  return 0;
}

Shelly2Device* Shelly2Server_FindDevice(Shelly2Server* server, const char* reference) {
  if (!reference) return nullptr;
  uint8_t id[uuid_OutputSize];
  bool isUuid = std::strlen(reference) == uuid_TextLength && uuid_Parse(id, reference) == 0;
  for (LinkedList_Node* n = server->m_Devices.m_First; n; n = n->m_Next) {
    auto* d = static_cast<Shelly2Device*>(n->m_Value);
    if (isUuid && std::memcmp(d->m_Uuid, id, 16) == 0) return d;
    const char* name = json_string_value(json_object_get(d->m_Data, "name"));
    if (!isUuid && name && std::strcmp(name, reference) == 0) return d;
  }
  return nullptr;
}

int Shelly2Device_FilePath(const Shelly2Device* device, char* out, uint32_t size) {
  int n = std::snprintf(out, size, "%s/%s.json", device->m_Server->m_DevicesFolder, device->m_UuidText);
  return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

int Shelly2Device_WriteData(Shelly2Device* device) {
  char path[400];
  if (Shelly2Device_FilePath(device, path, sizeof path) != 0) return -2;
  wrintf("Shelly2Device_WriteData: %s", path);
  int rc = Json_SaveAtomic(device->m_Data, path, JSON_INDENT(1));
  if (rc != 0) {
    wrintf("jansson_dump_file failed: %i", rc);
    return -2;
  }
  device->m_Write = 0;
  return 0;
}

void Shelly2Device_Dispose(Shelly2Device* device) {
  if (!device) return;
  if (device->m_Plugin && device->m_Plugin->m_Dispose) device->m_Plugin->m_Dispose(device);
  if (device->m_VirtualDevice) VirtualManager_DestroyDevice(device->m_Server->m_Manager, device->m_VirtualDevice);
  if (device->m_Data) json_decref(device->m_Data);
  free(device);
}

int Shelly2Server_CreateHandle(void* context, json_t* data, VirtualDevice** out) {
  auto* model = static_cast<Shelly2Model*>(context);
  Shelly2Server* s = model->m_Server;
  *out = nullptr;
  if (!json_is_object(data)) return -1;
  json_t* copy = json_deep_copy(data);
  if (!copy) return -1;
  json_object_set_new(copy, "type", json_string(model->m_Plugin->m_ModelId));
  const char* id = json_string_value(json_object_get(copy, "id"));
  uint8_t u[uuid_OutputSize];
  if (!id || std::strlen(id) != uuid_TextLength || uuid_Parse(u, id) != 0) {
    uuid_Generate(u);
    json_object_set_new(copy, "id", json_string(reinterpret_cast<const char*>(u + 16)));
  }
  Shelly2Device* d = nullptr;
  int rc = Shelly2Server_AddDevice(s, copy, &d);
  json_decref(copy);
  if (rc != 0) {
    wrintf("Shelly2Server_AddDevice failed: %i", rc);
    return -1;
  }
  if (Shelly2Device_WriteData(d) != 0) {
    wrintf("Shelly2Device_WriteData failed: %i", -2);
    LinkedList_Remove(&s->m_Devices, d);
    Shelly2Device_Dispose(d);
    return -2;
  }
  *out = d->m_VirtualDevice;
  return 0;
}

int Shelly2Server_DestroyHandle(void* context, const char* reference) {
  Shelly2Server* s = static_cast<Shelly2Model*>(context)->m_Server;
  Shelly2Device* d = Shelly2Server_FindDevice(s, reference);
  if (!d) return -3;
  char path[400];
  if (Shelly2Device_FilePath(d, path, sizeof path) != 0 || (unlink(path) != 0 && errno != ENOENT)) {
    wrintf("Shelly2Device_Delete: %s", path);
    return -4;
  }
  AtomicFile_SyncFolderOf(path);
  LinkedList_Remove(&s->m_Devices, d);
  Shelly2Device_Dispose(d);
  return 0;
}

int Shelly2Server_Open(Shelly2Server* server, VirtualManager* manager, const char* folder, uint32_t bindAddress,
                       uint16_t port) {
  std::memset(server, 0, sizeof *server);
  LinkedList_Initialize(&server->m_Connections);
  LinkedList_Initialize(&server->m_Devices);
  std::snprintf(server->m_Folder, sizeof server->m_Folder, "%s", folder ? folder : Shelly2Server_Folder);
  std::snprintf(server->m_DevicesFolder, sizeof server->m_DevicesFolder, "%s/devices", server->m_Folder);
  server->m_Port = port;
  server->m_BindAddress = bindAddress;
  server->m_RelayPort = Shelly2Device_RelayPort;
  server->m_MaxConnections = Shelly2Server_MaxConnections;
  server->m_Manager = manager;
  if (!manager) return -4;
  if (Folder_Create(server->m_Folder) < 0 || Folder_Create(server->m_DevicesFolder) < 0) return -2;
  int rc = Virtual_ReadVersionConfig(server->m_Folder, &server->m_Config);
  if (rc != 0) {
    wrintf("Shelly2Server_ReadConfig failed with error code: %i\r\n", -1);
    Shelly2Server_Dispose(server);
    return -1;
  }
  if (OpenListener(server) != 0) {
    Shelly2Server_Dispose(server);
    return -3;
  }
  Shelly2Server_LoadDevices(server);
  if (RegisterModels(server) != 0) {
    Shelly2Server_Dispose(server);
    return -4;
  }
  server->m_Task = StateMachineWorker_CreateTask(server, Shelly2Server_WorkTask, "Shelly2Server", nullptr);
  if (!server->m_Task) {
    Shelly2Server_Dispose(server);
    return -5;
  }
  return 0;
}

void Shelly2Server_Dispose(Shelly2Server* server) {
  if (server->m_Task) server->m_Task->m_Dispose = 1;
  server->m_Task = nullptr;
  while (auto* c = static_cast<Shelly2Connection*>(LinkedList_RemoveFirst(&server->m_Connections))) {
    Socket_DisposePtr(c->m_Socket);
    free(c);
  }
  while (auto* d = static_cast<Shelly2Device*>(LinkedList_RemoveFirst(&server->m_Devices))) Shelly2Device_Dispose(d);
  for (Shelly2Model& model : server->m_Models)
    if (server->m_Manager && model.m_Server) VirtualManager_RemoveModels(server->m_Manager, &model);
  TCPServer_DisposePtr(server->m_Server);
  server->m_Server = nullptr;
  if (server->m_Config) json_decref(server->m_Config);
  server->m_Config = nullptr;
}

int Shelly2Server_InitializeGlobal() {
  if (g_Shelly2Server) return 1;
  auto* s = static_cast<Shelly2Server*>(calloc(1, sizeof(Shelly2Server)));
  int rc = -6;
  if (s) {
    uint16_t port = static_cast<uint16_t>(Args_GetInteger("shelly_port", Shelly2Server_DefaultPort, 1, 65535));
    rc = Shelly2Server_Open(s, g_VirtualManager, nullptr, 0, port);
  }
  wrintf("Shelly2Server_InitializeGlobal: %i\r\n", rc);
  if (rc != 0) {
    free(s);
    return rc;
  }
  g_Shelly2Server = s;
  return 0;
}

void Shelly2Server_DisposeGlobal() {
  if (!g_Shelly2Server) return;
  Shelly2Server_Dispose(g_Shelly2Server);
  free(g_Shelly2Server);
  g_Shelly2Server = nullptr;
}
