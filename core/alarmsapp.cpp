#include "foundation/log.hpp"
#include "core/alarmsapp.hpp"

#include <cstdio>

#include "alarms/alarms.hpp"
#include "alarms/block.hpp"
#include "cloud/authclient.hpp"
#include "cloud/cloudclient.hpp"
#include "core/apps.hpp"
#include "core/kivocore.hpp"
#include "foundation/comid.hpp"

namespace {

int OpenSession(const char* uuid, const ComValue* function, const ComValue* channel, ComMessage_JSONFunction handler,
                void* context, dIdeSession** session, void** handle) {
  CloudClientSession* s = nullptr;
  int rc = CloudClientNetwork_OpenServiceSession(g_CloudNetwork, uuid, function, channel, handler, context, &s);
  *session = s != nullptr ? s->m_Session : nullptr;
  *handle = s;
  return rc == 0 && s != nullptr ? 0 : -1;
}

void CloseSession(void* handle) { CloudClientSession_Close(static_cast<CloudClientSession*>(handle)); }

const char* ConfigString(const char* key) { return json_string_value(json_object_get(g_KivoCore.m_Config, key)); }

const char* DeviceIdText() { return ComID_ToString(&g_KivoCore.m_DeviceId); }

constexpr wAlarms_Host kHost = {OpenSession, CloseSession, Auth_Client_SendNotification, ConfigString, DeviceIdText,
                                nullptr};

}  // namespace

int KivoController_RegisterAlarms() {
  wAlarms_Bind(&kHost);
  Alarms_Register();
  if (g_wAlarmsNAPP.m_App) return 0;
  int rc = Apps_Register(wAlarms_ServiceId, wAlarms_AppName, wAlarms_AppIcon, &g_wAlarmsNAPP.m_App);
  if (rc != 0) {
    Log_Printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", wAlarms_AppName, rc);
    g_wAlarmsNAPP.m_App = nullptr;
    return -2;
  }
  g_wAlarmsNAPP.m_App->m_Start = wAlarmsNAPP_Start;
  g_wAlarmsNAPP.m_App->m_Stop = wAlarmsNAPP_Stop;
  return 0;
}
