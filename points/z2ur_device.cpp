// The point service: its device record, its two sessions, the task that keeps every point
// (timers, saves, history, bindings, broadcasts) and the handle operations for holders.
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "dide/device.hpp"
#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "points/history/vireveva.hpp"
#include "points/z2ur.hpp"
#include "runtime/scheduler.hpp"

Z2UR_Host g_Z2URHost;
Z2URDevice* g_Z2URDevice = nullptr;
Z2URNAPP g_G2IONAPP;

namespace {

uint64_t WallNow() {
  if (g_Z2URHost.m_WallClockMS != nullptr) return g_Z2URHost.m_WallClockMS();
  return SystemTimeMS(nullptr);
}

uint64_t MonoNow() {
  if (g_Z2URHost.m_MonotonicMS != nullptr) return g_Z2URHost.m_MonotonicMS();
  return SystemMonotonicMS(nullptr);
}

// An empty setting counts as missing: an empty "rights" yields Z2UR_DefaultRights, not an empty
// rights string.
const char* ConfigString(const char* key, const char* fallback) {
  const char* v = g_Z2URHost.m_ConfigString != nullptr ? g_Z2URHost.m_ConfigString(key) : nullptr;
  return v != nullptr && *v != '\0' ? v : fallback;
}

int OpenSession(Z2URDevice* device, uint8_t channel, dIdeSession** out) {
  ComValue function{}, ch{};
  ComValue_SetString(&function, Z2UR_Function, 0);
  ComValue_SetUInt8(&ch, channel);
  // Session B is opened towards session A's dst, so A has to be opened first; A itself passes
  // null.
  const ComValue* dst = channel == Z2UR_ChannelB && device->m_SessionA != nullptr ? &device->m_SessionA->dst : nullptr;
  if (dIdeDevice_CreateSession(device->m_Device, Z2UR_SessionId, &function, &ch, dst, out) != 0) return -1;
  (*out)->m_FuncOut.m_Context = device;
  (*out)->m_FuncOut.received = Z2URDevice_MessageReceived;
  (*out)->m_FuncOut.json = Z2URDevice_JSONMessageReceived;
  return 0;
}

void CloseSession(dIdeSession** session) {
  if (*session == nullptr) return;
  wrintf("dIdeDevice_DestroySession(%p)\r\n", static_cast<void*>(*session));
  dIdeSession_Dispose(*session);
  *session = nullptr;
}

}  // namespace

// The strings are prepared before the first possible failure, so that Z2URDevice_Dispose can
// follow any error code. What was already made is not undone here, except session A when B fails.
int Z2URDevice_Initialize(Z2URDevice* device, dIdeDevice* dide, const char* name, const char* rights, int withTask) {
  wString_Initialize(&device->m_Folder, 16);
  wString_Initialize(&device->m_Name, 16);
  wString_Initialize(&device->m_Rights, 64);
  wString_Set(&device->m_Folder, Z2UR_Folder);
  wString_Set(&device->m_Name, name != nullptr ? name : Z2UR_DefaultName);
  if (Folder_Create(Z2UR_Folder) < 0) return -1;
  std::string write = std::string(Z2UR_Folder) + "/write";
  if (Folder_Create(write.c_str()) < 0) return -3;
  wrintf("Z2URDevice(%p): %s\r\n", static_cast<void*>(device), device->m_Name.m_Str);
  device->m_Device = dide;
  for (auto& s : device->m_Slots) s = Z2URDevice_Slot{0, nullptr, 0};
  if (dide != nullptr) {
    if (OpenSession(device, Z2UR_ChannelA, &device->m_SessionA) != 0) return -4;
    if (OpenSession(device, Z2UR_ChannelB, &device->m_SessionB) != 0) {
      CloseSession(&device->m_SessionA);
      return -5;
    }
  }
  wString_Set(&device->m_Rights, rights != nullptr ? rights : Z2UR_DefaultRights);
  // With withTask 0 the caller has to drive Z2URDevice_Work itself.
  if (withTask) {
    device->m_Task = StateMachineWorker_CreateTask(device, Z2URDevice_TaskWork, "Z2URDevice", nullptr);
    if (device->m_Task == nullptr) return -6;
  }
  return 0;
}

// Also clears up after a failed Z2URDevice_Initialize, when sessions and task may still be null.
// The handle operations are withdrawn before the points go, and session B closes before A, the
// reverse of opening.
void Z2URDevice_Dispose(Z2URDevice* device) {
  if (device == nullptr) return;
  PointApi_Withdraw(device);
  for (auto& s : device->m_Slots) {
    Z2UR* p = s.m_Point;
    if (p == nullptr) continue;
    // Z2URDevice_Remove frees the record, so the callback, its context and the handle are copied
    // out first. The holder is told only once the point is gone, with a handle that no longer
    // names a registered point.
    PointApi_NotifyFunction notify = p->m_Notify;
    void* context = p->m_NotifyContext;
    const uint32_t handle = Z2URDevice_Handle(device, p);
    Z2URDevice_Remove(device, p);
    if (notify != nullptr) notify(context, handle, PointApi_Event_Gone, nullptr);
  }
  if (device->m_Task != nullptr) device->m_Task->m_Dispose = 1;
  device->m_Task = nullptr;
  CloseSession(&device->m_SessionB);
  CloseSession(&device->m_SessionA);
  wString_Dispose(&device->m_Folder);
  wString_Dispose(&device->m_Name);
  wString_Dispose(&device->m_Rights);
}

int Z2URDevice_InitializeGlobal() {
  if (g_Z2URDevice != nullptr) return 1;
  // The parentheses zero the record, so session, task and slot pointers are null even if
  // Z2URDevice_Initialize stops at the first folder; the Z2URDevice_Dispose on the failure path
  // relies on that.
  auto* d = new (std::nothrow) Z2URDevice();
  if (d == nullptr) {
    wrintf("WAllocator_Alloc: Failed to allocate memory for Z2URDevice!\r\n");
    wrintf("Z2URDevice_InitializeGlobal: %i\r\n", 255);
    return 255;
  }
  dIdeDevice* dide = g_Z2URHost.m_CloudDevice != nullptr ? g_Z2URHost.m_CloudDevice() : nullptr;
  int rc = Z2URDevice_Initialize(d, dide, ConfigString("name", Z2UR_DefaultName),
                                 ConfigString("rights", Z2UR_DefaultRights), 1);
  if (rc != 0) {
    wrintf("Z2URDevice_Initialize: %i\r\n", rc);
    wrintf("Z2URDevice_InitializeGlobal: %i\r\n", 254);
    Z2URDevice_Dispose(d);
    delete d;
    return 254;
  }
  // The order matters: Z2URDevice_RegisterConfigured goes through PointApi_Register, which needs
  // the operations provided first. A configuration that arrived before the service existed was
  // only stored, and takes effect here.
  g_Z2URDevice = d;
  Z2URDevice_ProvideApi(d);
  Z2URDevice_RegisterConfigured();
  return 0;
}

void Z2URDevice_DisposeGlobal() {
  if (g_Z2URDevice == nullptr) return;
  Z2URDevice* d = g_Z2URDevice;
  // The global is cleared first, so a Gone callback, or a G2IONAPP_Configure made from one, finds
  // no service and does not register points on the device being taken down.
  g_Z2URDevice = nullptr;
  Z2URDevice_ForgetConfigured();
  Z2URDevice_Dispose(d);
  delete d;
}

int G2IONAPP_Start(void* /*userData*/) {
  wrintf("G2IONAPP_Start();\r");
  int rc = Z2URDevice_InitializeGlobal();
  // A service that already runs (1) counts as started; 254 and 255 are passed on.
  return rc == 0 || rc == 1 ? 0 : rc;
}

int G2IONAPP_Stop(void* /*userData*/) {
  wrintf("G2IONAPP_Stop();\r");
  Z2URDevice_DisposeGlobal();
  return 0;
}

void Z2URDevice_TaskWork(StateMachineTask* task, uint64_t now) {
  auto* d = static_cast<Z2URDevice*>(task->m_Context);
  Z2URDevice_Work(d, now, WallNow());
}

// ---- handle operations ----------------------------------------------------------------------

namespace {

int ApiRegister(void* context, const PointApi_Desc* desc, PointApi_NotifyFunction notify, void* notifyContext,
                uint32_t* handle) {
  auto* d = static_cast<Z2URDevice*>(context);
  Z2UR* p = nullptr;
  // The codes of Z2URDevice_Add go back unchanged, and on failure *handle is left alone. The
  // callback is stored only after success, so the new point has no holder to call while it is
  // being set up.
  int rc = Z2URDevice_Add(d, desc, MonoNow(), WallNow(), &p);
  if (rc != 0) return rc;
  p->m_Notify = notify;
  p->m_NotifyContext = notifyContext;
  if (handle != nullptr) *handle = Z2URDevice_Handle(d, p);
  return 0;
}

// A stale handle is reported before a null value. From Z2UR_SetValue, 0 (changed) and 1 (equal)
// pass through and only -2 is translated into the API's own code.
int ApiSet(void* context, uint32_t handle, const ComValue* value) {
  Z2UR* p = Z2URDevice_FromHandle(static_cast<Z2URDevice*>(context), handle);
  if (p == nullptr) return PointApi_StaleHandle;
  if (value == nullptr) return PointApi_WrongType;
  int rc = Z2UR_SetValue(p, value, Z2UR_Event_ValueChanged);
  return rc == -2 ? PointApi_WrongType : rc;
}

int ApiRead(void* context, uint32_t handle, ComValue* value) {
  Z2UR* p = Z2URDevice_FromHandle(static_cast<Z2URDevice*>(context), handle);
  if (p == nullptr) return PointApi_StaleHandle;
  // The caller gets a copy of the value; passing null turns the call into a test of whether the
  // handle still names a point.
  if (value != nullptr) *value = p->m_Value;
  return 0;
}

int ApiUnregister(void* context, uint32_t handle) {
  auto* d = static_cast<Z2URDevice*>(context);
  Z2UR* p = Z2URDevice_FromHandle(d, handle);
  // A second call with the same handle ends here, since the first one removed the point.
  if (p == nullptr) return PointApi_StaleHandle;
  Z2URDevice_Remove(d, p);
  return 0;
}

}  // namespace

void Z2URDevice_ProvideApi(Z2URDevice* device) {
  PointApi_Ops ops{device, ApiRegister, ApiSet, ApiRead, ApiUnregister};
  PointApi_Provide(&ops);
}
