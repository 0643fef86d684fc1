#include "core/kivocontroller.hpp"

#include <cstdio>

#include "cloud/cloudclient.hpp"
#include "core/apps.hpp"
#include "core/kivocore.hpp"
#include "foundation/log.hpp"
#include "logic/engine/binding.hpp"
#include "fieldbus/library.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/service.hpp"
#include "schedules/block.hpp"
#include "update/updater.hpp"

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
constexpr BuiltinApp kLogicsApp = {"b999e320-d113-4907-9ba5-3da944334b15", "Logics", "3132438"};

// The logic service's session "WLOG"/"HNDL" lives on the device's cloud network.
constexpr const char kLogicsSessionId[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";

int LogicsSessionJSON(void* logics, ComMessage* message, json_t* request, json_t** reply) {
  return Logics_JSONMessageReceived(static_cast<Logics*>(logics), message, request, reply);
}

int LogicsCloudDeviceExists() { return g_CloudNetwork != nullptr ? 1 : 0; }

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
  b.m_CloudDeviceExists = LogicsCloudDeviceExists;
  b.m_SessionCreate = LogicsSessionCreate;
  b.m_SessionDestroy = LogicsSessionDestroy;
  b.m_MessageMethod = Apps_MessageMethod;
  if (!b.m_ConfigString) b.m_ConfigString = LogicsConfigString;
  if (!b.m_CloudNetworkText) b.m_CloudNetworkText = LogicsCloudNetworkText;
}

// 0 registered (or already registered), -1 the service record could not be allocated,
// -2 registration failed.
int RegisterLogics() {
  BindLogics();
  LogicsBlocks_Register();
  LogicsFieldbus_Register();
  Schedules_Register();
  if (LogicsNAPP_Initialize() < 0 || !g_LogicsNAPP) return -1;
  // A controller that is stopped and started again must not register a second record
  // for the same application.
  if (g_LogicsNAPP->m_App) return 0;
  int rc = Apps_Register(kLogicsApp.m_Id, kLogicsApp.m_Name, kLogicsApp.m_Icon, &g_LogicsNAPP->m_App);
  if (rc != 0) {
    printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", kLogicsApp.m_Name, rc);
    return -2;
  }
  App* app = g_LogicsNAPP->m_App;
  app->m_Start = LogicsNAPP_Start;
  app->m_Stop = LogicsNAPP_Stop;
  app->m_MessageReceived = LogicsNAPP_MessageReceived;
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
    printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", kUpdaterApp.m_Name, rc);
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

void KivoController_Dispose() { wrintf("KivoController_Dispose\r\n"); }

int KivoController_Start(void* /*userData*/) {
  // Registered here, the applications join the registry's list behind the controller and
  // start in the same sweep.
  wrintf("UpdaterNAPP_Initialize: %i\r\n", RegisterUpdater());
  wrintf("LogicsNAPP_Initialize: %i\r\n", RegisterLogics());
  return 0;
}

void KivoController_Work(void* /*userData*/, uint64_t /*nowMs*/) {}

int KivoController_Stop(void* /*userData*/) {
  if (g_LogicsNAPP) StopServiceApp(g_LogicsNAPP->m_App);
  StopServiceApp(g_UpdaterNAPP.m_App);
  return 0;
}
