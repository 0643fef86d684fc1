#include "core/kivocontroller.hpp"

#include <cstdio>

#include "cloud/cloudclient.hpp"
#include "core/alarmsapp.hpp"
#include "core/apps.hpp"
#include "core/kivocore.hpp"
#include "fieldbus/library.hpp"
#include "foundation/log.hpp"
#include "hardware/napp.hpp"
#include "hardware/vuzuvove/napp.hpp"
#include "logic/blocks/library.hpp"
#include "logic/blocks/rgb.hpp"
#include "logic/blocks/window.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/hardware.hpp"
#include "logic/io/points.hpp"
#include "points/displays/displays.hpp"
#include "points/z2ur.hpp"
#include "schedules/block.hpp"
#include "update/dart.hpp"
#include "update/updater.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

KivoControllerNAPP g_KivoController;
uint32_t g_KivoController_RunningVersion = KIVOCORE_FIRMWARE;

namespace {

struct BuiltinApp {
  const char* m_Id;
  const char* m_Name;
  const char* m_Icon;
};

// The service applications the controller brings up, in registration order. Services
// that are not part of this build have no row.
constexpr BuiltinApp kUpdaterApp = {UPDATER_APP_ID, UPDATER_APP_NAME, UPDATER_APP_ICON};
constexpr BuiltinApp kDisplaysApp = {DISPLAYS_APP_ID, DISPLAYS_APP_NAME, DISPLAYS_APP_ICON};
constexpr BuiltinApp kLogicsApp = {"b999e320-d113-4907-9ba5-3da944334b15", "Logics", "3132438"};

// The logic service's session "WLOG"/"HNDL" lives on the device's cloud network.
constexpr const char kLogicsSessionId[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";

int LogicsSessionJSON(void* logics, ComMessage* message, json_t* request, json_t** reply) {
  return Logics_JSONMessageReceived(static_cast<Logics*>(logics), message, request, reply);
}

int LogicsCloudDeviceExists() { return g_CloudNetwork != nullptr ? 1 : 0; }

// A window block whose "NetworkID" is "*" talks through the cloud network's device.
dIdeDevice* WindowCloudDevice() { return g_CloudNetwork ? g_CloudNetwork->m_Device : nullptr; }

int LogicsSessionCreate(Logics* logics, void** session) {
  ComValue function{}, channel{};
  ComValue_SetString(&function, "WLOG", 0);
  ComValue_SetString(&channel, "HNDL", 0);
  CloudClientSession* s = nullptr;
  int rc = CloudClientNetwork_OpenServiceSession(g_CloudNetwork, kLogicsSessionId, &function, &channel,
                                                 LogicsSessionJSON, logics, &s);
  *session = s;
  return rc;
}

void LogicsSessionDestroy(void* session) { CloudClientSession_Close(static_cast<CloudClientSession*>(session)); }

const char* LogicsConfigString(const char* key) {
  return json_string_value(json_object_get(g_KivoCore.m_Config, key));
}

const char* LogicsCloudNetworkText() {
  static char text[192];
  if (ComValue_Format(&g_KivoCore.m_Network, text, sizeof(text)) < 0) return nullptr;
  return text;
}

void BindLogics() {
  LogicsBinding& b = g_LogicsBinding;
  VirtualManager_BindLogics();
  b.m_CloudDeviceExists = LogicsCloudDeviceExists;
  b.m_SessionCreate = LogicsSessionCreate;
  b.m_SessionDestroy = LogicsSessionDestroy;
  b.m_MessageMethod = Apps_MessageMethod;
  if (!b.m_ConfigString) b.m_ConfigString = LogicsConfigString;
  if (!b.m_CloudNetworkText) b.m_CloudNetworkText = LogicsCloudNetworkText;
  g_LogicsWindowBinding.m_CloudDevice = WindowCloudDevice;
}

// 0 registered (or already registered), -1 the service record could not be allocated,
// -2 registration failed.
int RegisterLogics() {
  BindLogics();
  LogicsBlocks_Register();
  LogicsIO_Register();
  LogicsFieldbus_Register();
  Schedules_Register();
  if (LogicsNAPP_Initialize() < 0 || !g_LogicsNAPP) return -1;
  // A controller that is stopped and started again must not register a second record
  // for the same application.
  if (g_LogicsNAPP->m_App) return 0;
  int rc = Apps_Register(kLogicsApp.m_Id, kLogicsApp.m_Name, kLogicsApp.m_Icon, &g_LogicsNAPP->m_App);
  if (rc != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", kLogicsApp.m_Name, rc);
    return -2;
  }
  App* app = g_LogicsNAPP->m_App;
  app->m_Start = LogicsNAPP_Start;
  app->m_Stop = LogicsNAPP_Stop;
  app->m_MessageReceived = LogicsNAPP_MessageReceived;
  return 0;
}

App* g_DisplaysApp = nullptr;

const char* DisplaysDeviceIdText() {
  static char text[64];
  std::snprintf(text, sizeof text, "%s", ComID_ToString(&g_KivoCore.m_DeviceId));
  return text;
}

// 0 registered (or already registered), -2 registration failed. The logic engine hands
// its applications' display pages to the service from now on.
int RegisterDisplays() {
  g_DisplaysBinding.m_DeviceIdText = DisplaysDeviceIdText;
  g_DisplaysBinding.m_ConfigString = LogicsConfigString;
  g_LogicsBinding.m_DisplayExists = Displays_DisplayExists;
  g_LogicsBinding.m_DisplayAdd = Displays_AddDisplay;
  g_LogicsBinding.m_DisplayRemove = Displays_RemoveDisplay;
  App*& s_App = g_DisplaysApp;
  if (s_App) return 0;
  int rc = Apps_Register(kDisplaysApp.m_Id, kDisplaysApp.m_Name, kDisplaysApp.m_Icon, &s_App);
  if (rc != 0) {
    wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", kDisplaysApp.m_Name, rc);
    s_App = nullptr;
    return -2;
  }
  s_App->m_Start = DisplaysNAPP_Start;
  s_App->m_Stop = DisplaysNAPP_Stop;
  return 0;
}

void SetExitDeadline(uint64_t deadlineMs) { g_KivoCore.m_ExitDeadline = deadlineMs; }

// 0 registered (or already registered), -2 registration failed.
int RegisterUpdater() {
  g_UpdaterHost.m_RunningVersion = g_KivoController_RunningVersion;
  g_UpdaterHost.m_SetExitDeadline = SetExitDeadline;
  g_UpdaterHost.m_MessageMethod = Apps_MessageMethod;
  if (g_UpdaterNAPP.m_App) return 0;
  int rc = Apps_Register(kUpdaterApp.m_Id, kUpdaterApp.m_Name, kUpdaterApp.m_Icon, &g_UpdaterNAPP.m_App);
  if (rc != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", kUpdaterApp.m_Name, rc);
    g_UpdaterNAPP.m_App = nullptr;
    return -2;
  }
  App* app = g_UpdaterNAPP.m_App;
  app->m_Start = UpdaterNAPP_Start;
  app->m_Configure = UpdaterNAPP_Configure;
  app->m_Apply = UpdaterNAPP_Apply;
  app->m_MessageReceived = UpdaterNAPP_MessageReceived;
  app->m_Stop = UpdaterNAPP_Stop;
  return 0;
}

dIdeDevice* Z2URCloudDevice() { return g_CloudNetwork != nullptr ? g_CloudNetwork->m_Device : nullptr; }

// The point service reports the file-transfer client's state numbers as they are.
static_assert(Z2UR_Transfer_NoLocalFile == dartClientFile_State_NoLocalFile &&
              Z2UR_Transfer_Sending == dartClientFile_State_Sending && Z2UR_Transfer_Error == dartClientFile_State_Error &&
              Z2UR_Transfer_Done == dartClientFile_State_Done);
static_assert(sizeof(Z2UR_FileStatus{}.m_Url) > dartClientFile_MaxUrl);

// A point's change log offered through the file-transfer client: its state, progress and,
// once uploaded, the download address. -1 when the client cannot take the file, or when
// the address would not fit (a cut address would point elsewhere).
int Z2URFileTransferOpen(void* /*context*/, const char* path, Z2UR_FileStatus* status) {
  dartClientFile* f = nullptr;
  if (dartClient_OpenFile(path, &f) != 0 || f == nullptr) return -1;
  *status = Z2UR_FileStatus{};
  status->m_State = f->m_State;
  status->m_Progress = f->m_Progress;
  int rc = 0;
  if (f->m_State == dartClientFile_State_Done) {
    const int n = std::snprintf(status->m_Url, sizeof status->m_Url, "%s", dartClientFile_GetURL(f));
    if (n < 0 || static_cast<size_t>(n) >= sizeof status->m_Url) rc = -1;
  }
  dartClientFile_Release(&f);
  return rc;
}

// 0 registered (or already registered), -2 registration failed.
int RegisterZ2UR() {
  g_Z2URHost.m_CloudDevice = Z2URCloudDevice;
  g_Z2URHost.m_FileTransferOpen = Z2URFileTransferOpen;
  if (!g_Z2URHost.m_ConfigString) g_Z2URHost.m_ConfigString = LogicsConfigString;
  if (g_G2IONAPP.m_App) return 0;
  if (Apps_Register(Z2UR_AppId, Z2UR_AppName, Z2UR_AppIcon, &g_G2IONAPP.m_App) != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", Z2UR_AppName, -2);
    g_G2IONAPP.m_App = nullptr;
    return -2;
  }
  g_G2IONAPP.m_App->m_Start = G2IONAPP_Start;
  g_G2IONAPP.m_App->m_Stop = G2IONAPP_Stop;
  g_G2IONAPP.m_App->m_Configure = G2IONAPP_Configure;
  return 0;
}

// The hardware service's discovery session sits on the controller's cloud device.
dIdeSession* HardwareOpenCloudSession(const char* uuid, const ComValue* function, const ComValue* channel,
                                      void** handle) {
  CloudClientSession* s = nullptr;
  if (CloudClientNetwork_OpenServiceSession(g_CloudNetwork, uuid, function, channel, nullptr, nullptr, &s) != 0) return nullptr;
  *handle = s;
  return s->m_Session;
}

void HardwareCloseCloudSession(void* handle) { CloudClientSession_Close(static_cast<CloudClientSession*>(handle)); }

void HardwareIdentity(uint8_t out[16]) { ComID_Pack(&g_KivoCore.m_DeviceId, out); }

// The RGB block reaches the module's lights by name, never by a pointer that could
// outlive a stop of the hardware service.
Peripheral* LightNamed(const char* name) {
  Peripheral* p = g_Hardware ? Hardware_FindPeripheralByName(g_Hardware, name) : nullptr;
  return p && p->m_Type == HardwareWire::Type_RGB ? p : nullptr;
}
int HardwarePresent() { return g_Hardware ? 1 : 0; }
int LightClaim(const char* name, const void* owner) {
  Peripheral* p = LightNamed(name);
  if (!p) return -1;
  return Peripheral_Claim(p, const_cast<void*>(owner)) == 0 ? 0 : -2;
}
int LightSet(const char* name, const void* owner, const uint8_t* bytes, uint32_t length) {
  Peripheral* p = LightNamed(name);
  if (!p || p->m_Owner != owner) return -1;
  ComValue v{};
  if (ComValue_SetBuffer(&v, bytes, length) != 0) return -1;
  int changed = Peripheral_SetLocalValue(p, &v);
  ComValue_Clear(&v);
  return changed;
}
void LightRelease(const char* name, const void* owner) {
  if (Peripheral* p = LightNamed(name)) Peripheral_Release(p, const_cast<void*>(owner));
}

// The hardware I/O blocks hold a peripheral by id and owner; every access looks the record
// up again, so a stopped or re-typed service never leaves a block a stale record.
Peripheral* HeldBy(uint16_t id, const void* owner) {
  Peripheral* p = g_Hardware ? Hardware_FindPeripheral(g_Hardware, id) : nullptr;
  return p && p->m_Owner == owner ? p : nullptr;
}
uint32_t HardwareGeneration() { return g_Hardware ? g_Hardware->m_Generation : 0; }
int PeripheralFind(uint8_t type, uint8_t channel, uint8_t direction, const char* name) {
  if (!g_Hardware) return -1;
  Peripheral* p = name ? Hardware_FindPeripheralByName(g_Hardware, name)
                       : Hardware_FindPeripheralFor(g_Hardware, type, channel, direction);
  return p ? p->m_Id : -1;
}
int PeripheralClaim(uint16_t id, const void* owner) {
  Peripheral* p = g_Hardware ? Hardware_FindPeripheral(g_Hardware, id) : nullptr;
  if (!p) return -1;
  return Peripheral_Claim(p, const_cast<void*>(owner)) == 0 ? 0 : -2;
}
void PeripheralRelease(uint16_t id, const void* owner) {
  if (Peripheral* p = HeldBy(id, owner)) Peripheral_Release(p, const_cast<void*>(owner));
}
int PeripheralRemote(uint16_t id, const void* owner, ComValue* value) {
  Peripheral* p = HeldBy(id, owner);
  if (!p) return -1;
  *value = p->m_RemoteValue;
  return 0;
}
int PeripheralSetLocal(uint16_t id, const void* owner, const ComValue* value) {
  Peripheral* p = HeldBy(id, owner);
  return p ? Peripheral_SetLocalValue(p, value) : -1;
}
int PeripheralSetInputType(uint16_t id, const void* owner, uint8_t inputType) {
  Peripheral* p = HeldBy(id, owner);
  if (!p) return -2;
  if (!p->m_TypeData) return -1;
  if (p->m_TypeData->m_Lead == inputType) return 0;
  p->m_TypeData->m_Lead = inputType;
  Peripheral_ConfigurationChanged(p);
  return 1;
}

// 0 registered (or already registered), -2 registration failed.
int RegisterHardware() {
  g_LogicsRGBBinding = {HardwarePresent, LightClaim, LightSet, LightRelease};
  g_LogicsHardwareBinding = {HardwarePresent,    HardwareGeneration, PeripheralFind,     PeripheralClaim,
                             PeripheralRelease, PeripheralRemote,   PeripheralSetLocal, PeripheralSetInputType};
  g_HardwareHost.m_OpenCloudSession = HardwareOpenCloudSession;
  g_HardwareHost.m_CloseCloudSession = HardwareCloseCloudSession;
  g_HardwareHost.m_ConfigString = LogicsConfigString;
  g_HardwareHost.m_Identity = HardwareIdentity;
  if (g_HardwareNAPP.m_App) return 0;
  if (Apps_Register(HARDWARE_APP_ID, HARDWARE_APP_NAME, HARDWARE_APP_ICON, &g_HardwareNAPP.m_App) != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", HARDWARE_APP_NAME, -2);
    g_HardwareNAPP.m_App = nullptr;
    return -2;
  }
  g_HardwareNAPP.m_App->m_Start = HardwareNAPP_Start;
  g_HardwareNAPP.m_App->m_Stop = HardwareNAPP_Stop;
  return 0;
}

// The VuzuvOve line knows the controller by its identity and answers "Bind" with the
// controller's network identifier (the identity itself when none is configured).
void VuzuvOveIdentity(ComValue* id, ComValue* identifier) {
  uint8_t bytes[16];
  ComID_Pack(&g_KivoCore.m_DeviceId, bytes);
  ComValue_SetUUID(id, bytes);
  *identifier = ComValue_Present(g_KivoCore.m_Network) ? g_KivoCore.m_Network : *id;
}

int RegisterVuzuvOve() {
  g_VuzuvOveHost.m_Identity = VuzuvOveIdentity;
  if (g_VuzuvOveNAPP.m_App) return 0;
  if (Apps_Register(VUZUVOVE_APP_ID, VUZUVOVE_APP_NAME, VUZUVOVE_APP_ICON, &g_VuzuvOveNAPP.m_App) != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", VUZUVOVE_APP_NAME, -2);
    g_VuzuvOveNAPP.m_App = nullptr;
    return -2;
  }
  g_VuzuvOveNAPP.m_App->m_Start = VuzuvOveNAPP_Start;
  g_VuzuvOveNAPP.m_App->m_Stop = VuzuvOveNAPP_Stop;
  return 0;
}

// Stops a started service application on the controller's behalf, so that the
// registry's own flags stay true to the service.
void StopServiceApp(App* app) {
  if (!app || !app->m_Started || !app->m_Stop) return;
  int rc = app->m_Stop(app->m_UserData);
  if (rc == 0)
    app->m_Started = 0;
  else
    wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->m_IdText, rc);
}

}  // namespace

void KivoController_Init() {
  wrintf("KivoController_Init\r\n");
  if (g_KivoController.m_App) return;
  int rc = Apps_Register(KIVOCONTROLLER_APP_ID, KIVOCONTROLLER_APP_NAME, KIVOCONTROLLER_APP_ICON,
                         &g_KivoController.m_App);
  if (rc != 0) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
    g_KivoController.m_App = nullptr;
    return;
  }
  App* app = g_KivoController.m_App;
  app->m_Start = KivoController_Start;
  app->m_Work = KivoController_Work;
  app->m_Stop = KivoController_Stop;
}

void KivoController_Dispose() {
  wrintf("KivoController_Dispose\r\n");
  Shelly2Server_DisposeGlobal();
}

int KivoController_Start(void* /*userData*/) {
  // Integrations register their device models with the manager as they start.
  VirtualManager_InitializeGlobal();
  // Registered here, the applications join the registry's list behind the controller and
  // start in the same sweep.
  wrintf("UpdaterNAPP_Initialize: %i\r\n", RegisterUpdater());
  wrintf("G2IONAPP_Initialize: %i\r\n", RegisterZ2UR());
  wrintf("DisplaysNAPP_Initialize: %i\r\n", RegisterDisplays());
  wrintf("wAlarmsNAPP_Initialize: %i\r\n", KivoController_RegisterAlarms());
  wrintf("HardwareNAPP_Initialize: %i\r\n", RegisterHardware());
  wrintf("LogicsNAPP_Initialize: %i\r\n", RegisterLogics());
  // The smart-plug server after the native applications; it logs its own result.
  Shelly2Server_InitializeGlobal();
  wrintf("VuzuvOveNAPP_Initialize: %i\r\n", RegisterVuzuvOve());
  return 0;
}

void KivoController_Work(void* /*userData*/, uint64_t /*nowMs*/) {}

int KivoController_Stop(void* /*userData*/) {
  StopServiceApp(g_VuzuvOveNAPP.m_App);
  if (g_LogicsNAPP) StopServiceApp(g_LogicsNAPP->m_App);
  StopServiceApp(g_HardwareNAPP.m_App);
  // After the logic service: its applications have taken their pages away.
  StopServiceApp(g_DisplaysApp);
  StopServiceApp(g_G2IONAPP.m_App);
  StopServiceApp(g_UpdaterNAPP.m_App);
  return 0;
}
