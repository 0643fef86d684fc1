#include "dide/bus.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "dide/network.hpp"
#include "dide/transport.hpp"
#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

wBusHandler* g_BusHandler = nullptr;

namespace {

// A copy of the header and of the unread body bytes, for a queue.
ComMessage* CopyForQueue(const ComMessage* message) {
  // Only what is still unread is copied, so bytes a reader has already consumed do not reach the
  // queue. A message without a buffer counts as empty.
  uint32_t unread = message->body.m_Buffer != nullptr ? message->body.m_BytesLeft : 0;
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(message->type, static_cast<int32_t>(unread), &copy) != 0) return nullptr;
  ComMessage_Set(copy, message);
  copy->timeout = message->timeout;
  if (unread > 0 && Buffer_AddBuffer(&copy->body, message->body.m_ReadPtr, unread) != 0) {
    ComMessage_DisposePtr(copy);
    return nullptr;
  }
  return copy;
}

// A full queue loses its whole backlog, not just its oldest entry: with the limit at 512, the
// 513th message frees the 512 waiting ones and is then queued alone. The copy is made after that,
// so running out of memory can leave the queue empty. The queue owns the copy; the caller keeps
// its message.
int Enqueue(wBusInterface* iface, const ComMessage* message) {
  if (iface->m_QueueCount >= iface->m_QueueLimit) {
    wrintf("wBusInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Clearing queue...\r\n", iface->m_Name,
           static_cast<int>(iface->m_QueueCount), static_cast<int>(iface->m_QueueLimit));
    wBusInterface_ClearQueue(iface);
  }
  ComMessage* copy = CopyForQueue(message);
  if (copy == nullptr) {
    wrintf("wBusInterface message lost! Out of memory!\r\n");
    return -1;
  }
  wBusQueueItem* item = new (std::nothrow) wBusQueueItem{copy, nullptr};
  if (item == nullptr) {
    ComMessage_DisposePtr(copy);
    wrintf("wBusInput message lost! Failed to queue!\r\n");
    return -2;
  }
  // Head and tail are both null when the queue is empty, and the first item becomes both.
  if (iface->m_QueueTail != nullptr) {
    iface->m_QueueTail->m_Next = item;
  } else {
    iface->m_QueueHead = item;
  }
  iface->m_QueueTail = item;
  iface->m_QueueCount++;
  return 0;
}

}  // namespace

// *out is cleared first, so a caller sees null after any failure. The record starts zeroed, with
// no callbacks bound; the caller wires them afterwards.
int wBus_CreateInterface(wBus* bus, const char* name, int mode, wBusInterface** out) {
  if (out != nullptr) *out = nullptr;
  wBusInterface* iface = new (std::nothrow) wBusInterface{};
  if (iface == nullptr) return -1;
  if (ComMessage_Initialize(&iface->m_WorkMessage, ComMessage_Type_NONE, -1) != 0) {
    delete iface;
    return -1;
  }
  iface->m_Bus = bus;
  iface->m_Mode = mode;
  ComValue_Clear(&iface->m_Id);
  std::snprintf(iface->m_Name, sizeof(iface->m_Name), "%s", name != nullptr ? name : "");
  iface->m_QueueLimit = wBusInterface_QueueLimit;
  iface->m_Enabled = 1;
  ComValue_SetUInt64(&iface->m_Sequence, 0);
  // The work message is initialised by now, so a failure from here on needs the full disposal, not
  // a bare delete.
  if (LinkedList_AddLast(&bus->m_Interfaces, iface) != 0) {
    wBusInterface_DisposePtr(iface);
    return -2;
  }
  wrintf("wBusInterface \"%s\" created on bus\r\n", iface->m_Name);
  if (out != nullptr) *out = iface;
  return 0;
}

int wBus_CreateNetworkInterface(wBus* bus, const char* name, dIdeNetwork* network, wBusInterface** out) {
  wBusInterface* iface = nullptr;
  int rc = wBus_CreateInterface(bus, name, wBusInterface_Mode_Remote, &iface);
  if (out != nullptr) *out = iface;
  if (rc != 0) return rc;
  ComMessage_FuncOut_Bind(&network->m_FuncOut, iface, wBusInterface_NextMessage, wBusInterface_MessageReceived);
  ComMessage_FuncIn_Bind(&iface->m_FuncIn, network, dIdeNetwork_GetMaxSize);
  return 0;
}

void wBusInterface_ClearQueue(wBusInterface* iface) {
  wBusQueueItem* item = iface->m_QueueHead;
  while (item != nullptr) {
    wBusQueueItem* next = item->m_Next;
    ComMessage_DisposePtr(item->m_Message);
    delete item;
    item = next;
  }
  // Resetting all three fields leaves an empty queue that can be filled again, which Enqueue
  // relies on after an overflow.
  iface->m_QueueHead = nullptr;
  iface->m_QueueTail = nullptr;
  iface->m_QueueCount = 0;
}

void wBusInterface_DisposePtr(wBusInterface* iface) {
  if (iface == nullptr) return;
  wBusInterface_ClearQueue(iface);
  ComMessage_Dispose(&iface->m_WorkMessage);
  delete iface;
}

// A null bus is accepted, for an interface that wBus_Dispose has already let go; then there is no
// list to unlink it from.
void wBus_DestroyInterface(wBus* bus, wBusInterface* iface) {
  if (iface == nullptr) return;
  if (bus != nullptr) {
    LinkedList_Remove(&bus->m_Interfaces, iface);
    if (bus->m_Interface == iface) bus->m_Interface = nullptr;
  }
  wBusInterface_DisposePtr(iface);
}

int wBus_Initialize(wBus* bus, const ComValue* name) {
  std::memset(bus, 0, sizeof(*bus));
  if (name != nullptr) bus->m_Name = *name;
  LinkedList_Initialize(&bus->m_Interfaces);
  if (wBus_CreateInterface(bus, "BUS", wBusInterface_Mode_Bus, &bus->m_Interface) != 0) return -1;
  bus->m_Transport = new (std::nothrow) dIdeTransport{};
  if (bus->m_Transport == nullptr) {
    wBus_Dispose(bus);
    return -1;
  }
  if (dIdeTransport_Initialize(bus->m_Transport) != 0) {
    delete bus->m_Transport;
    bus->m_Transport = nullptr;
    wBus_Dispose(bus);
    return -2;
  }
  // The transport's lower layer is the bus; the bus's own interface hands it what arrives.
  ComMessage_FuncIn_Bind(&bus->m_Transport->m_FuncIn, bus, wBus_GetMaxSize);
  dIdeTransport_BindBelow(bus->m_Transport, &bus->m_Interface->m_FuncOut);
  return 0;
}

// The bus's own interface goes first, so the loop below meets only those of other owners. They get
// a null m_Bus, which makes a later wBusInterface_MessageReceived return 0 instead of reaching a
// freed bus.
void wBus_Dispose(wBus* bus) {
  wrintf("wBus_Dispose: %p\r\n", static_cast<void*>(bus));
  wBus_DestroyInterface(bus, bus->m_Interface);
  // The other interfaces belong to the stacks that created them; they are only let go.
  while (bus->m_Interfaces.m_Count > 0) {
    auto* iface = static_cast<wBusInterface*>(LinkedList_RemoveFirst(&bus->m_Interfaces));
    iface->m_Bus = nullptr;
    iface->m_Enabled = 0;
  }
  if (bus->m_Transport != nullptr) {
    dIdeTransport_Dispose(bus->m_Transport);
    delete bus->m_Transport;
    bus->m_Transport = nullptr;
  }
  LinkedList_Dispose(&bus->m_Interfaces);
}

namespace {

// Only a message that names its network or its destination is handed on.
bool Distributable(const ComMessage* message) {
  return ComValue_Present(message->network) || ComValue_Present(message->dst);
}

}  // namespace

int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now) {
  if (!Distributable(message)) return 0;
  uint8_t* readPtr = message->body.m_ReadPtr;
  for (LinkedList_Node* n = bus->m_Interfaces.m_First; n != nullptr;) {
    auto* iface = static_cast<wBusInterface*>(n->m_Value);
    n = n->m_Next;  // an upper layer may not remove interfaces, but read ahead anyway
    if (iface == from || !iface->m_Enabled) continue;
    if (iface->m_FuncOut.received != nullptr) {
      iface->m_FuncOut.received(iface->m_FuncOut.m_Context, message, now);
      // The transport may have queued an answer: the handler pulls it at the next pass.
      StateMachineTask_Wake(bus->m_WakeTask);
    } else {
      Enqueue(iface, message);
      StateMachineTask_Wake(iface->m_WakeTask);
    }
    if (message->body.m_Buffer != nullptr) Buffer_SetReadPtr(&message->body, readPtr);
  }
  return 1;
}

int wBusInterface_GetMaxSize(wBusInterface* iface, ComMessage* message) {
  if (iface->m_FuncIn.GetMaxSize == nullptr) return wBus_DefaultMaxSize;
  return iface->m_FuncIn.GetMaxSize(iface->m_FuncIn.m_Context, message);
}

// Disabled interfaces count too, and the bus's own one contributes 500 because it has no lower
// layer. Networks reporting 480 and 300 give 300, a single one reporting 700 gives 500, and a
// negative size gives 0.
int wBus_GetMaxSize(void* context, ComMessage* message) {
  auto* bus = static_cast<wBus*>(context);
  int smallest = wBus_DefaultMaxSize;
  for (LinkedList_Node* n = bus->m_Interfaces.m_First; n != nullptr; n = n->m_Next) {
    int size = wBusInterface_GetMaxSize(static_cast<wBusInterface*>(n->m_Value), message);
    if (size < smallest) smallest = size;
  }
  return smallest < 0 ? 0 : smallest;
}

int wBusInterface_MessageReceived(void* context, ComMessage* message, uint64_t now) {
  auto* iface = static_cast<wBusInterface*>(context);
  if (!iface->m_Enabled || iface->m_Bus == nullptr) return 0;
  // The limit itself still passes: a message with 3 hops is distributed, one with 4 is dropped.
  if (message->hops > wBusInterface_MaxHops) {
    wrintf("wBusInterface \"%s\" message ignored! Hops: %i\r\n", iface->m_Name, static_cast<int>(message->hops));
    return 0;
  }
  return wBus_MessageReceived(iface->m_Bus, iface, message, now);
}

int wBusInterface_NextMessage(void* context, ComMessage* message, uint64_t) {
  auto* iface = static_cast<wBusInterface*>(context);
  if (!iface->m_Enabled || iface->m_QueueHead == nullptr) return 0;
  // The item leaves the queue before its body is copied, so a message that does not fit is dropped
  // and cannot block those behind it.
  wBusQueueItem* item = iface->m_QueueHead;
  iface->m_QueueHead = item->m_Next;
  if (iface->m_QueueHead == nullptr) iface->m_QueueTail = nullptr;
  iface->m_QueueCount--;
  ComMessage* queued = item->m_Message;
  delete item;

  // The header is written before the body is tried, so after a result of 0 `message` may already
  // hold the header of the lost one.
  ComMessage_Set(message, queued);
  message->timeout = queued->timeout;
  int result = 1;
  uint32_t n = queued->body.m_Buffer != nullptr ? queued->body.m_BytesLeft : 0;
  if (n > 0) {
    int rc = Buffer_AddBuffer(&message->body, queued->body.m_ReadPtr, n);
    if (rc != 0) {
      // Only a lower layer that ignored the bus's GetMaxSize gets here; the message is lost.
      wrintf("wBusInterface_NextMessage.Buffer_AddBuffer: %i\r\n", rc);
      result = 0;
    }
  }
  ComMessage_DisposePtr(queued);
  return result;
}

void wBusInterface_BindWakeTask(wBusInterface* iface, StateMachineTask* task) {
  if (iface != nullptr) iface->m_WakeTask = task;
}

void wBusHandler_Work(wBusHandler* handler, uint64_t now) {
  bool pulled = false;
  for (LinkedList_Node* b = handler->m_Buses.m_First; b != nullptr; b = b->m_Next) {
    auto* bus = static_cast<wBus*>(b->m_Value);
    if (bus->m_Transport != nullptr) dIdeTransport_Work(bus->m_Transport, now);
    for (LinkedList_Node* n = bus->m_Interfaces.m_First; n != nullptr; n = n->m_Next) {
      auto* iface = static_cast<wBusInterface*>(n->m_Value);
      if (!iface->m_Enabled || iface->m_FuncOut.next == nullptr) continue;
      ComMessage* m = &iface->m_WorkMessage;
      Buffer body = m->body;
      std::memset(m, 0, sizeof(*m));
      m->body = body;
      Buffer_Clear(&m->body);
      // A message the bus will not hand on takes no number: the numbers stay consecutive.
      if (iface->m_FuncOut.next(iface->m_FuncOut.m_Context, m, now) > 0 && Distributable(m)) {
        m->sequence = iface->m_Sequence;
        ComValue_Increment(&iface->m_Sequence);
        Buffer_ResetRead(&m->body);
        wBus_MessageReceived(bus, iface, m, now);
        pulled = true;
      }
    }
  }
  // More may wait behind it: come back at the next pass until a run pulls nothing.
  if (pulled) StateMachineTask_Wake(handler->m_Task);
}

void wBusHandler_TaskWork(StateMachineTask* task, uint64_t now) {
  auto* handler = static_cast<wBusHandler*>(task->m_Context);
  // The context is null once wBusHandler_Dispose has run, and the task may still be called before
  // the scheduler removes it.
  if (handler != nullptr) wBusHandler_Work(handler, now);
}

int wBusHandler_Initialize(wBusHandler* handler, const char* name) {
  std::memset(handler, 0, sizeof(*handler));
  ComValue_SetString(&handler->m_Name, name != nullptr ? name : "", 1);
  LinkedList_Initialize(&handler->m_Buses);
  wBus* bus = new (std::nothrow) wBus{};
  if (bus == nullptr) {
    wrintf("wBus_Initialize(): %i\r\n", -1);
    return -1;
  }
  int rc = wBus_Initialize(bus, &handler->m_Name);
  if (rc != 0) {
    wrintf("wBus_Initialize(): %i\r\n", rc);
    delete bus;
    return -2;
  }
  if (LinkedList_AddLast(&handler->m_Buses, bus) != 0) {
    Log_Printf("FAILED7!\r\n");
    wBus_Dispose(bus);
    delete bus;
    return -3;
  }
  handler->m_Bus = bus;
  return 0;
}

void wBusHandler_Dispose(wBusHandler* handler) {
  // After the scheduler's own end its tasks are gone already.
  if (handler->m_Task != nullptr && !g_StateMachineWorker.m_Disposed) {
    // The task is only marked for removal, so its context is cleared first to keep it off a
    // handler that is about to be freed.
    handler->m_Task->m_Context = nullptr;
    handler->m_Task->m_Dispose = 1;
  }
  handler->m_Task = nullptr;
  while (handler->m_Buses.m_Count > 0) {
    auto* bus = static_cast<wBus*>(LinkedList_RemoveFirst(&handler->m_Buses));
    wBus_Dispose(bus);
    delete bus;
  }
  LinkedList_Dispose(&handler->m_Buses);
  handler->m_Bus = nullptr;
}

int wBusHandler_InitializeGlobal() {
  if (g_BusHandler != nullptr) return 1;
  auto* handler = new (std::nothrow) wBusHandler{};
  if (handler == nullptr) return -1;
  int rc = wBusHandler_Initialize(handler, "MainBus");
  // The task exists even when the bus failed, so that the task ids follow the start-up order.
  handler->m_Task = StateMachineWorker_CreateTask(handler, wBusHandler_TaskWork, "wBusHandler", nullptr);
  for (LinkedList_Node* b = handler->m_Buses.m_First; b != nullptr; b = b->m_Next)
    static_cast<wBus*>(b->m_Value)->m_WakeTask = handler->m_Task;
  g_BusHandler = handler;
  return rc;
}

void wBusHandler_DisposeGlobal() {
  if (g_BusHandler == nullptr) return;
  wBusHandler_Dispose(g_BusHandler);
  delete g_BusHandler;
  // Cleared so that a repeated call does nothing and wBusHandler_InitializeGlobal can create a new
  // handler.
  g_BusHandler = nullptr;
}
