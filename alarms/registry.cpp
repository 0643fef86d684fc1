// The registry: its folder and marker file, the file alarms found there, the list every
// alarm is registered in, the task that raises delayed alarms, and the native
// application's start and stop.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "alarms/alarms.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/dirlist.hpp"
#include "foundation/files.hpp"
#include "foundation/json_extend.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "runtime/scheduler.hpp"

// Builds one registry at start-up and takes it down at stop. Starting reads the host's
// configuration, prepares the folder, opens the session, creates the task and loads the stored
// alarms; g_Alarms is set only once all of that has succeeded. From then on the task calls
// wAlarms_Work, which sends waiting updates and checks delayed alarms once a second. The hooks in
// g_Host are shared by everything here and must be bound before the start, because without a
// session hook initialization fails.
wAlarms* g_Alarms = nullptr;
wAlarmsNAPP g_wAlarmsNAPP;

namespace {

wAlarms_Host g_Host{};

std::string MarkerPath(const wAlarms* r) { return r->m_Folder + "/data.json"; }

// 0 version 1; 2 absent; 3 not JSON (set aside); -2 another version or none.
int ReadMarker(const wAlarms* r) {
  const std::string path = MarkerPath(r);
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 2;
  std::string text;
  // The size limit is tested before each append, so the text can pass wAlarm_FileMax by at most
  // 511 bytes; the rest of a longer file is not parsed.
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < wAlarm_FileMax) text.append(chunk, n);
  fclose(f);
  json_settings settings{};
  char error[json_error_max];
  json_value* root = json_parse_ex(&settings, text.data(), text.size(), error);
  if (root == nullptr || root->type != json_object) {
    if (root != nullptr) json_value_free(root);
    AtomicFile_SetAside(path.c_str());
    return 3;
  }
  // The node is looked at only when the lookup returned 0, and the result is worked out before
  // root is freed because version points into that tree.
  json_value* version = nullptr;
  const bool ok = json_extend_getNodeByName(root, "version", &version) == 0 && version->type == json_integer &&
                  version->u.integer == wAlarms_MarkerVersion;
  json_value_free(root);
  return ok ? 0 : -2;
}

// "<uuid>.json" in canonical text: the only names a file alarm is written under.
bool IsAlarmFileName(const char* name) {
  const size_t n = std::strlen(name);
  // The n <= 5 test comes first so that name + n - 5 cannot point before the start of the name.
  if (n <= 5 || std::strcmp(name + n - 5, ".json") != 0 || n - 5 != static_cast<size_t>(uuid_TextLength)) return false;
  const std::string stem(name, n - 5);
  // uuid_Parse fills 16 raw bytes followed by the canonical text, so comparing from parsed + 16
  // refuses a name that parses but is spelled differently.
  uint8_t parsed[uuid_OutputSize];
  return uuid_Validate(stem.c_str()) == 1 && uuid_Parse(parsed, stem.c_str()) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(parsed + 16), stem.c_str()) == 0;
}

// A file that cannot be read, named or initialized properly is skipped and the others still load;
// a folder that cannot be opened simply gives no alarms.
void LoadFileAlarms(wAlarms* r) {
  DirList dir{};
  if (DirList_Open(&dir, r->m_Folder.c_str()) != 0) return;
  for (; dir.m_HasNext; DirList_Next(&dir)) {
    DirList_Entry entry{};
    if (DirList_ReadFile(&dir, &entry) != 0 || entry.m_IsDir || !IsAlarmFileName(entry.m_Name)) continue;
    const std::string stem(entry.m_Name, std::strlen(entry.m_Name) - 5);
    wAlarm* a = nullptr;
    if (wAlarm_Initialize(r, stem.c_str(), 0, &a) < 0 || a == nullptr) continue;
    // A duplicate UUID or a full registry leaves the alarm owned by this loop, which has to
    // dispose it.
    if (wAlarms_RegisterAlarm(r, a) != 0) wAlarm_Dispose(a);
  }
  DirList_Close(&dir);
}

// A missing or unparsable id becomes sixteen zero bytes. The text is made from the bytes in both
// cases, so the two fields always agree.
void CopyDeviceUuid(wAlarms* r, const char* text) {
  uint8_t parsed[uuid_OutputSize];
  if (text != nullptr && uuid_Parse(parsed, text) == 0) {
    std::memcpy(r->m_DeviceUuid, parsed, 16);
  } else {
    std::memset(r->m_DeviceUuid, 0, 16);
  }
  uuid_ToString(r->m_DeviceUuid, r->m_DeviceUuidText);
}

int OpenSession(wAlarms* r) {
  if (g_Host.m_OpenSession == nullptr) return -1;
  ComValue function{}, channel{};
  ComValue_SetString(&function, wAlarms_SessionFunction, 0);
  ComValue_SetUInt8(&channel, wAlarms_SessionChannel);
  // The registry itself is the handler's context, so it must stay at the same address while the
  // session is open.
  return g_Host.m_OpenSession(wAlarms_ServiceId, &function, &channel, wAlarms_JSONMessageReceived, r, &r->m_Session,
                              &r->m_SessionHandle);
}

}  // namespace

// The hooks are copied, so the caller's struct need not outlive the call; null clears them all.
void wAlarms_Bind(const wAlarms_Host* host) { g_Host = host ? *host : wAlarms_Host{}; }
const wAlarms_Host* wAlarms_GetHost() { return &g_Host; }

uint64_t wAlarms_NowSeconds() {
  uint64_t ms = g_Host.m_MonotonicMS ? g_Host.m_MonotonicMS() : SystemMonotonicMS(nullptr);
  return ms / 1000;
}

int wAlarms_WriteMarker(wAlarms* r) {
  char text[64];
  // Even a ten-digit version gives only 27 characters, so the text fits the buffer and n is its
  // true length.
  int n = snprintf(text, sizeof text, "{\r\n\t\"version\":%u\r\n}", wAlarms_MarkerVersion);
  int rc = AtomicFile_Write(MarkerPath(r).c_str(), text, static_cast<size_t>(n));
  return rc == AtomicFile_ErrSyncDir ? 0 : rc;
}

// A negative marker stops before any alarm is read. With 2 or 3 the alarms are loaded anyway, and
// the positive result makes wAlarms_Initialize write a new marker.
int wAlarms_Load(wAlarms* r) {
  const int marker = ReadMarker(r);
  if (marker < 0) return marker;
  LoadFileAlarms(r);
  return marker;
}

// Each failing step has its own negative code and leaves the earlier steps in place, so the caller
// must still call wAlarms_Dispose, as wAlarmsNAPP_Start does. The list is set up first because
// disposal walks it.
int wAlarms_Initialize(wAlarms* r, const char* folder, const char* deviceIdText, const char* area, const char* name,
                       int makeTask) {
  wrintf("wAlarms_Initialize();\r\n");
  LinkedList_Initialize(&r->m_Alarms);
  r->m_Folder = folder ? folder : wAlarms_DefaultFolder;
  r->m_MaxAlarms = wAlarms_MaxAlarms;
  if (Folder_Create(r->m_Folder.c_str()) < 0) return -1;
  if (Folder_Create((r->m_Folder + "/internal").c_str()) < 0) return -2;
  CopyDeviceUuid(r, deviceIdText);
  r->m_Area = area ? area : "";
  r->m_Name = name ? name : "";
  if (OpenSession(r) != 0) {
    r->m_Session = nullptr;
    return -4;
  }
  if (makeTask) {
    r->m_Task = StateMachineWorker_CreateTask(r, wAlarms_TaskWork, "wAlarms", nullptr);
    if (r->m_Task == nullptr) return -7;
  }
  int rc = wAlarms_Load(r);
  if (rc != 0) wrintf("wAlarms_Load: %i\r\n", rc);
  if (rc < 0) return -8;
  if (rc > 0) wAlarms_WriteMarker(r);
  return 0;
}

void wAlarms_Dispose(wAlarms* r) {
  wrintf("wAlarms_Dispose();\r\n");
  if (r->m_Task != nullptr) r->m_Task->m_Dispose = 1;
  r->m_Task = nullptr;
  while (r->m_Alarms.m_Count > 0) {
    auto* a = static_cast<wAlarm*>(LinkedList_RemoveFirst(&r->m_Alarms));
    // A block's alarm lives as long as its block: it only loses the registry.
    if (a->m_Internal) a->m_Registry = nullptr;
    else wAlarm_Dispose(a);
  }
  LinkedList_Dispose(&r->m_Alarms);
  // The handle is null when the session never opened, so this also works after a failed
  // initialization.
  if (r->m_SessionHandle != nullptr && g_Host.m_CloseSession != nullptr) g_Host.m_CloseSession(r->m_SessionHandle);
  r->m_Session = nullptr;
  r->m_SessionHandle = nullptr;
  r->m_PendingUpdates.clear();
}

// Returns 1 if this alarm or its UUID is already listed, and -1 if the registry is full or the
// list cannot grow; in those cases the alarm is unchanged and stays with the caller. Duplicates
// are looked for first, so a full registry still answers 1 for them.
int wAlarms_RegisterAlarm(wAlarms* r, wAlarm* a) {
  for (LinkedList_Node* n = r->m_Alarms.m_First; n != nullptr; n = n->m_Next) {
    auto* other = static_cast<wAlarm*>(n->m_Value);
    if (other == a || std::memcmp(other->m_Uuid, a->m_Uuid, 16) == 0) return 1;
  }
  if (static_cast<uint32_t>(r->m_Alarms.m_Count) >= r->m_MaxAlarms) {
    wrintf("wAlarms_RegisterAlarm: %i\r\n", -1);
    return -1;
  }
  if (LinkedList_AddLast(&r->m_Alarms, a) != 0) return -1;
  a->m_Registry = r;
  wrintf("wAlarm \"%s\" is registered.\r\n", a->m_Title.c_str());
  return 0;
}

// Only takes the alarm off the list; disposing it is left to the caller. With m_Registry null,
// wAlarm_SendUpdate returns -1 for it from then on.
int wAlarms_UnregisterAlarm(wAlarms* r, wAlarm* a) {
  if (r == nullptr || a == nullptr || LinkedList_Remove(&r->m_Alarms, a) == nullptr) return 1;
  wrintf("wAlarm \"%s\" is unregistered.\r\n", a->m_Title.c_str());
  a->m_Registry = nullptr;
  return 0;
}

wAlarm* wAlarms_Find(wAlarms* r, const char* uuidText) {
  uint8_t parsed[uuid_OutputSize];
  if (r == nullptr || uuidText == nullptr || uuid_Parse(parsed, uuidText) != 0) return nullptr;
  for (LinkedList_Node* n = r->m_Alarms.m_First; n != nullptr; n = n->m_Next) {
    auto* a = static_cast<wAlarm*>(n->m_Value);
    if (std::memcmp(a->m_Uuid, parsed, 16) == 0) return a;
  }
  return nullptr;
}

// Updates are flushed on every pass, deadlines at most once per second. At nowMs 5250, now is 5
// and m_NextSecond becomes 6, so passes up to 5999 return early. Seconds missed by a late pass are
// not made up, since one check covers every deadline already passed.
void wAlarms_Work(wAlarms* r, uint64_t nowMs) {
  wAlarms_FlushUpdates(r);
  const uint64_t now = nowMs / 1000;
  if (now < r->m_NextSecond) return;
  r->m_NextSecond = now + 1;
  for (LinkedList_Node* n = r->m_Alarms.m_First; n != nullptr; n = n->m_Next)
    wAlarm_CheckDeadline(static_cast<wAlarm*>(n->m_Value), now);
}

void wAlarms_TaskWork(StateMachineTask* task, uint64_t nowMs) {
  auto* r = static_cast<wAlarms*>(task->m_Context);
  // This must run before the wake time is set, since it moves m_NextSecond: a pass at 5250 ms
  // makes it 6, which gives a wake at 6000 ms.
  wAlarms_Work(r, nowMs);
  // Nothing to do before the next second unless updates wait for room.
  task->m_WakeMono = r->m_PendingUpdates.empty() ? r->m_NextSecond * 1000 : 0;
}

int wAlarmsNAPP_Start(void* /*userData*/) {
  Log_Printf("wAlarmsNAPP_Start();\r\n");
  if (g_Alarms != nullptr) return 0;
  const char* area = g_Host.m_ConfigString ? g_Host.m_ConfigString("area") : nullptr;
  const char* name = g_Host.m_ConfigString ? g_Host.m_ConfigString("name") : nullptr;
  const char* id = g_Host.m_DeviceIdText ? g_Host.m_DeviceIdText() : nullptr;
  auto* r = new (std::nothrow) wAlarms{};
  if (r == nullptr) {
    wrintf("wAlarms_Initialize: %i", -1);
    return -1;
  }
  int rc = wAlarms_Initialize(r, wAlarms_DefaultFolder, id, area, name, 1);
  if (rc != 0) {
    wrintf("wAlarms_Initialize: %i", rc);
    // Initialization may have stopped halfway, so whatever it did set up is released before the
    // memory goes.
    wAlarms_Dispose(r);
    delete r;
    return -1;
  }
  g_Alarms = r;
  return 0;
}

int wAlarmsNAPP_Stop(void* /*userData*/) {
  Log_Printf("wAlarmsNAPP_Stop();\r\n");
  if (g_Alarms == nullptr) return 0;
  wAlarms_Dispose(g_Alarms);
  delete g_Alarms;
  g_Alarms = nullptr;
  return 0;
}
