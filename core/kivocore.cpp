#include "core/kivocore.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/apps.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/timers.hpp"

#include "cloud/authclient.hpp"
#include "cloud/cloudclient.hpp"
#include "dide/bus.hpp"
#include "dide/network.hpp"
#include "dide/segment.hpp"
#include "dide/session.hpp"
#include "net/dnsclient.hpp"
#include "net/ntpclient.hpp"
#include "net/curlglobal.hpp"
#include "security/devicekey.hpp"
#include "update/dart.hpp"
KivoCore g_KivoCore;
KivoCore_DeviceInfo g_KivoDeviceInfo;

namespace {

// config.json and the device information document are compared by their compact text
// (digest, "no change" checks): JSON_CompactText.

const char* StringMember(const json_t* doc, const char* key) {
  const char* s = json_string_value(json_object_get(doc, key));
  return s ? s : "";
}

std::string DeviceIdText() { return ComID_ToString(&g_KivoCore.m_DeviceId); }

// The document a new device starts with. The network is the configured one when it is
// already a UUID, otherwise a new random one.
json_t* DefaultConfig() {
  std::string network;
  if (g_KivoCore.m_Network.m_Type == ComValue_Type_UUID) {
    network = ComValue_ToString(&g_KivoCore.m_Network);
  } else {
    uint8_t fresh[uuid_OutputSize];
    uuid_Generate(fresh);
    network = std::string("UUID(") + reinterpret_cast<const char*>(fresh + 16) + ")";
  }
  const std::string id = DeviceIdText();
  return json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:s}", "version", 1, "id", id.c_str(), "network",
                   network.c_str(), "name", KIVOCORE_DEFAULT_NAME, "area", "", "rights", KIVOCORE_DEFAULT_RIGHTS,
                   "location", "");
}

bool FileExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

}  // namespace

int KivoCore_SaveJsonFile(const char* path, const json_t* doc) {
  return Json_SaveAtomic(doc, path, JSON_INDENT(1), AtomicFile_ModeDefault);
}

void KivoCore_Reset(const uint8_t mac[6]) {
  json_decref(g_KivoCore.m_Config);
  memset(&g_KivoCore, 0, sizeof(g_KivoCore));
  SystemMonotonicMS(&g_KivoCore.m_StartTime);

  uint8_t model[uuid_OutputSize];
  uuid_Parse(model, KIVOCORE_DEVICE_MODEL);
  ComID_Clear(&g_KivoCore.m_DeviceId);
  memcpy(&g_KivoCore.m_DeviceId.m_Prefix, model, 4);  // packed unchanged, so byte order is kept
  memcpy(g_KivoCore.m_DeviceId.m_Node, mac, 6);

  ComValue_Clear(&g_KivoCore.m_Network);
  g_KivoCore.m_RestartRequested = 0;
  g_KivoCore.m_ExitDeadline = 0;
}

int KivoCore_WriteConfig() {
  if (!g_KivoCore.m_Config) g_KivoCore.m_Config = DefaultConfig();
  if (!g_KivoCore.m_Config) return -1;
  Log_Printf("Writing config to file...\r\n");
  const std::string compact = JSON_CompactText(g_KivoCore.m_Config);
  Log_Printf("Data: %s\r\n", compact.c_str());
  int rc = KivoCore_SaveJsonFile(KIVOCORE_CONFIG_FILE, g_KivoCore.m_Config);
  if (rc != 0) {
    Log_Printf("jansson_dump_file: %i\r\n", rc);
    return -1;
  }
  return 0;
}

int KivoCore_InitConfig() {
  json_decref(g_KivoCore.m_Config);
  g_KivoCore.m_Config = nullptr;

  json_error_t error;
  json_t* doc = json_load_file(KIVOCORE_CONFIG_FILE, 0, &error);
  if (doc && !json_is_object(doc)) {
    json_decref(doc);
    doc = nullptr;
    snprintf(error.text, sizeof(error.text), "%s", "not a JSON object");
  }
  int written = 0;
  if (doc) {
    g_KivoCore.m_Config = doc;
  } else if (!FileExists(KIVOCORE_CONFIG_FILE)) {
    written = KivoCore_WriteConfig();
  } else {
    wrintf("KivoCore_Init: config.json does not parse > %s\r\n", error.text);
    // A torn or damaged file is kept for inspection; were it simply overwritten, the
    // device would silently move to a new random network.
    if (AtomicFile_SetAside(KIVOCORE_CONFIG_FILE) == 0) {
      written = KivoCore_WriteConfig();
    } else {
      g_KivoCore.m_Config = DefaultConfig();  // run on the default, leave the file alone
      written = -1;
    }
  }
  if (!g_KivoCore.m_Config) return -1;

  bool rewrite = false;
  const std::string id = DeviceIdText();
  if (strcmp(StringMember(g_KivoCore.m_Config, "id"), id.c_str()) != 0) {
    Log_Printf("Warning! Device ID in config.json does not match the current device ID!\r\n");
    json_object_set_new(g_KivoCore.m_Config, "id", json_string(id.c_str()));
    rewrite = true;
  }

  json_t* network = json_object_get(g_KivoCore.m_Config, "network");
  const char* networkText = json_string_value(network);
  Log_Printf("Network: \"%s\"\r\n", networkText ? networkText : "");
  ComValue parsed;
  int rc = networkText ? ComValue_Parse(networkText, &parsed) : -1;

  const char* rights = json_string_value(json_object_get(g_KivoCore.m_Config, "rights"));
  const bool haveRights = rights && rights[0];
  if (rc > 0) {
    g_KivoCore.m_Network = parsed;
  } else {
    wrintf("Warning! Not a valid network id! (%i)\r\n", rc);
    rewrite = true;
  }
  if (!haveRights) {
    json_object_set_new(g_KivoCore.m_Config, "rights", json_string(KIVOCORE_DEFAULT_RIGHTS));
    rewrite = true;
  }
  Log_Printf("%s\r\n", JSON_CompactText(g_KivoCore.m_Config).c_str());
  if (rewrite && written == 0) written = KivoCore_WriteConfig();
  return written;
}

int KivoCore_BuildDeviceInfo() {
  json_decref(g_KivoDeviceInfo.m_Document);
  memset(&g_KivoDeviceInfo, 0, sizeof(g_KivoDeviceInfo));
  const std::string network = ComValue_ToString(&g_KivoCore.m_Network);
  const json_t* cfg = g_KivoCore.m_Config;
  json_t* doc = json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:I, s:i, s:s, s:i}", "version", 1, "device",
                          KIVOCORE_DEVICE_MODEL, "network", network.c_str(), "name", StringMember(cfg, "name"),
                          "area", StringMember(cfg, "area"), "rights", StringMember(cfg, "rights"), "firmware",
                          static_cast<json_int_t>(KIVOCORE_FIRMWARE), "boot", 0, "localIPs", "", "publicIP", 0);
  if (!doc) return -1;
  const std::string compact = JSON_CompactText(doc);
  if (MD5_Hash(compact.data(), compact.size(), g_KivoDeviceInfo.m_Md5) != 0) {
    json_decref(doc);
    return -1;
  }
  MD5_DigestToHex(g_KivoDeviceInfo.m_Md5, g_KivoDeviceInfo.m_Md5Text);
  g_KivoDeviceInfo.m_Document = doc;
  return 0;
}

void KivoCore_Init(const uint8_t mac[6]) {
  Log_Printf("Initializing KivoCore v%u.%u.%u...\r\n", KIVOCORE_VERSION_MAJOR, KIVOCORE_VERSION_MINOR,
         KIVOCORE_VERSION_PATCH);
  KivoCore_Reset(mac);
  json_set_alloc_funcs(malloc, free);

  Folder_Create("tmp");
  Folder_Create("certs");

  StateMachineWorker_Reset();
  Scheduler_Initialize();
  // The resolver the services look names up with, from the "dns" setting (task "Kivo_DNSClient").
  int dnsRc = Kivo_DNSClient_InitializeFromSettings();
  if (dnsRc != 0) wrintf("Kivo_DNSClient_Initialize: %i\r\n", dnsRc);
  // The HTTP engine every download and upload runs on: libcurl's multi handle, task "CurlGlobal".
  CurlGlobal_Initialize();
  // The NTP client the hardware service asks the time with, its server from the "ntp" setting.
  if (NTPClient_InitializeGlobal() != 0) wrintf("NTPClient_InitializeGlobal: %i\r\n", -1);
  StateMachineWorker_ResetThrottle();

  KivoCore_InitConfig();
  // Every dIde network layer made from here on starts from the configured identity.
  dIdeNetwork_SetDeviceIdentity(&g_KivoCore.m_Network, &g_KivoCore.m_DeviceId);
  // What a session parses of one JSON body from the wire.
  dIdeSession_SetJsonLimit(static_cast<uint32_t>(Args_GetInteger("json_limit", dIdeSession_DefaultJsonLimit,
                                                                 dIdeSession_MinJsonLimit, dIdeSegment_MaxSize)));

  KivoCore_InitDeviceKey(DeviceIdText().c_str());
  // The controller's own key is kept in step with the authentication service.
  Log_Printf("Auth_Client_AddKey(%s): %i\r\n", DeviceIdText().c_str(),
         Auth_Client_AddKey(DeviceIdText().c_str(), Auth_ClientKey_Own, nullptr));

  // The message bus "MainBus": its interface "BUS" carries the shared transport. Failures
  // are logged inside; the start-up goes on without a bus.
  wBusHandler_InitializeGlobal();

  // The cloud client: TCP link to the central service, its network layer on the bus as
  // "Cloud", the heartbeat network and the session "Central".
  const std::string deviceId = DeviceIdText();
  CloudClient_InitializeFromSettings(deviceId.c_str());

  // The device's own cloud network: the device on which the services open their sessions.
  wrintf("CloudClientNetwork_InitializeGlobal: %s", ComValue_ToString(&g_KivoCore.m_Network));
  if (g_CloudClient != nullptr && g_CloudNetwork == nullptr) {
    int nrc = CloudClient_NewNetwork(g_CloudClient, &g_KivoCore.m_Network, &g_CloudNetwork);
    if (nrc != 0) {
      wrintf("CloudClientNetwork_InitializePtr: %i", nrc);
      g_CloudNetwork = nullptr;
    }
  }

  if (KivoCore_BuildDeviceInfo() != 0) wrintf("KivoCore_BuildDeviceInfo: %i\r\n", -1);
  if (g_CloudClient != nullptr) CloudClient_SetInformation(g_CloudClient, g_KivoDeviceInfo.m_Document);

  int arc = Auth_Client_InitializeGlobal();
  if (arc < 0) Log_Printf("Auth_Client_Initialize: %i\r\n", arc);

  int rc = Apps_Initialize();
  if (rc < 0) wrintf("Apps_Initialize: %i\r\n", rc);
}

void KivoCore_DisposeCloud() {
  dartClient_DisposeGlobal();
  Auth_Client_DisposeGlobal();
  CloudClient_DisposeGlobal();
}

void KivoCore_Dispose() {
  wBusHandler_DisposeGlobal();
  json_decref(g_KivoCore.m_Config);
  g_KivoCore.m_Config = nullptr;
  json_decref(g_KivoDeviceInfo.m_Document);
  memset(&g_KivoDeviceInfo, 0, sizeof(g_KivoDeviceInfo));
}
