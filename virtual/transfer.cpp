// Points, their connections, and the manager's task that moves values along them.
#include <cstdio>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "runtime/scheduler.hpp"
#include "virtual/virtual.hpp"

namespace {

void UpdateConnected(VirtualPoint* p) {
  p->m_Connected = 0;
  for (const char* c : p->m_Connections)
    if (c[0]) p->m_Connected = 1;
}

}  // namespace

int VirtualManager_ParseDestination(const char* destination, char uuidText[37],
                                    char name[VirtualPoint_MaxNameLength + 1]) {
  if (!destination) return -4;
  const char* dot = std::strchr(destination, '.');
  if (!dot) return -4;
  uint8_t id[uuid_OutputSize];
  if (dot - destination != uuid_TextLength || uuid_Parse(id, destination) != 0) return -5;
  if (std::strlen(dot + 1) > VirtualPoint_MaxNameLength) return -5;
  std::memcpy(uuidText, id + 16, 37);
  std::snprintf(name, VirtualPoint_MaxNameLength + 1, "%s", dot + 1);
  return 0;
}

int VirtualPoint_Connect(VirtualPoint* p, const char* destination) {
  if (!p || !destination) return -3;
  const char* deviceId = p->m_Device ? p->m_Device->m_UuidText : "";
  wrintf("VirtualPoint_Connect: %s.%s > %s", deviceId, p->m_Name, destination);
  char uuid[37];
  char name[VirtualPoint_MaxNameLength + 1];
  if (VirtualManager_ParseDestination(destination, uuid, name) != 0 || !name[0]) return -3;
  // Kept in canonical text, so one destination is one slot whatever case it came in.
  char canon[VirtualPoint_DestinationSize];
  std::snprintf(canon, sizeof canon, "%s.%s", uuid, name);
  char* freeSlot = nullptr;
  for (char* c : p->m_Connections) {
    if (std::strcmp(c, canon) == 0) return 1;
    if (!c[0] && !freeSlot) freeSlot = c;
  }
  if (!freeSlot) return -1;
  std::snprintf(freeSlot, VirtualPoint_DestinationSize, "%s", canon);
  p->m_Connected = 1;
  // A new destination gets the current value, not only the next change.
  if (p->m_Direction == VirtualPoint_Push) p->m_Changed = 1;
  if (p->m_Device) p->m_Device->m_Dirty = 1;
  return 0;
}

int VirtualPoint_Disconnect(VirtualPoint* p, const char* destination) {
  if (!p || !destination) return 1;
  char uuid[37];
  char name[VirtualPoint_MaxNameLength + 1];
  char canon[VirtualPoint_DestinationSize];
  if (VirtualManager_ParseDestination(destination, uuid, name) == 0)
    std::snprintf(canon, sizeof canon, "%s.%s", uuid, name);
  else
    std::snprintf(canon, sizeof canon, "%s", destination);
  int rc = 1;
  for (char* c : p->m_Connections) {
    if (c[0] && std::strcmp(c, canon) == 0) {
      c[0] = 0;
      rc = 0;
    }
  }
  if (rc == 0 && p->m_Device) p->m_Device->m_Dirty = 1;
  UpdateConnected(p);
  return rc;
}

int VirtualPoint_SetValue(VirtualPoint* p, const ComValue* value) {
  if (!p || !value || value->m_Type != p->m_Value.m_Type) return -1;
  if (ComValue_Compare(&p->m_Value, value) == 0) return 1;
  p->m_Value = *value;
  return 0;
}

namespace {

// Type and equality checks shared by a push into a point and a pull by it.
int TakeReceived(VirtualPoint* p, const ComValue* value) {
  if (value->m_Type != p->m_Value.m_Type) return VirtualPoint_Received_WrongType;
  if (ComValue_Compare(&p->m_ReceivedValue, value) == 0) return VirtualPoint_Received_Equal;
  p->m_ReceivedValue = *value;
  return VirtualPoint_Received_Taken;
}

}  // namespace

int VirtualPoint_ReceivedValue(VirtualPoint* p, const ComValue* value) {
  if (!p || !value) return VirtualPoint_Received_WrongType;
  // A pull point that fetches from its own connections is not also written by pushes.
  if (p->m_Direction == VirtualPoint_Pull && p->m_Connected) return VirtualPoint_Received_Refused;
  return TakeReceived(p, value);
}

namespace {

// The point a destination names, or null (the failure logged with `who`).
VirtualPoint* Resolve(VirtualManager* m, const char* destination, const char* who) {
  char uuid[37];
  char name[VirtualPoint_MaxNameLength + 1];
  int rc = VirtualManager_ParseDestination(destination, uuid, name);
  if (rc != 0) {
    wrintf("%s: VirtualManager_ParseDestination failed with error code: %d", who, rc);
    return nullptr;
  }
  VirtualDevice* d = VirtualManager_GetDevice(m, uuid);
  VirtualPoint* p = d ? VirtualDevice_GetPoint(&d->m_Points, name) : nullptr;
  if (!p) wrintf("%s: VirtualDevice_GetPoint failed", who);
  return p;
}

void Restore(VirtualPoint* p, uint64_t now) {
  if (p->m_RestoreValue.m_Type == ComValue_Type_NONE) return;
  if (p->m_RestoreValue.m_Type == p->m_Value.m_Type) {
    if (now < p->m_RestoreTime) return;
    char text[300];
    if (ComValue_Format(&p->m_RestoreValue, text, sizeof text) < 0) text[0] = 0;
    wrintf("Restoring value %s to %s", p->m_Name, text);
    int rc = VirtualPoint_SetValue(p, &p->m_RestoreValue);
    wrintf("VirtualPoint_SetValue: %i", rc);
    if (rc == 0) p->m_Changed = 1;
  }
  // A restore of another type can never apply; it is dropped like a done one.
  ComValue_Clear(&p->m_RestoreValue);
  p->m_RestoreTime = 0;
}

void Push(VirtualManager* m, VirtualPoint* p, uint64_t now) {
  if (!p->m_Changed || now - p->m_LastTransfer < VirtualPoint_PushPeriodMs) return;
  for (const char* c : p->m_Connections) {
    if (!c[0]) continue;
    VirtualPoint* dst = Resolve(m, c, "VirtualManager_TransmitPoint");
    if (!dst) continue;
    int rc = VirtualPoint_ReceivedValue(dst, &p->m_Value);
    if (rc != VirtualPoint_Received_Taken)
      wrintf("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", rc);
  }
  p->m_Changed = 0;
  p->m_LastTransfer = now;
}

void Pull(VirtualManager* m, VirtualPoint* p, uint64_t now) {
  if (now - p->m_LastTransfer < VirtualPoint_PullPeriodMs) return;
  for (const char* c : p->m_Connections) {
    if (!c[0]) continue;
    VirtualPoint* src = Resolve(m, c, "VirtualManager_ReceivePoint");
    if (!src) continue;
    int rc = TakeReceived(p, &src->m_Value);
    if (rc == VirtualPoint_Received_WrongType)
      wrintf("VirtualManager_ReceivePoint: VirtualPoint_ReceivedValue failed with error code: %i", rc);
  }
  p->m_LastTransfer = now;
}

void WorkDevice(VirtualManager* m, VirtualDevice* d, uint64_t now) {
  for (LinkedList_Node* n = d->m_Points.m_First; n; n = n->m_Next) {
    VirtualPoint* p = static_cast<VirtualPoint*>(n->m_Value);
    Restore(p, now);
    if (!p->m_TransferStarted) {
      p->m_TransferStarted = 1;
      p->m_LastTransfer = now;
    }
    if (p->m_Direction == VirtualPoint_Push)
      Push(m, p, now);
    else
      Pull(m, p, now);
  }
  if (d->m_Dirty && now >= d->m_SaveTime) {
    if (VirtualDevice_SaveFile(d) != 0) d->m_SaveTime = now + VirtualDevice_SaveRetryMs;
  }
}

}  // namespace

void VirtualManager_Work(VirtualManager* m, uint64_t now) {
  if (!m) return;
  for (LinkedList_Node* n = m->m_Devices.m_First; n; n = n->m_Next)
    WorkDevice(m, static_cast<VirtualDevice*>(n->m_Value), now);
}

void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now) {
  VirtualManager_Work(static_cast<VirtualManager*>(task->m_Context), now);
}
