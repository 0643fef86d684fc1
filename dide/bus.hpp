#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

struct dIdeNetwork;
struct dIdeTransport;
struct StateMachineTask;

// The in-process message bus: it joins several dIde network stacks to one transport. A
// message entering through one interface goes to every other enabled interface, either
// straight to that interface's upper layer or into its queue, from which its lower stack
// takes it when it can send. The handler task runs the transport and pulls its outgoing
// messages onto the bus.

inline constexpr uint32_t wBusInterface_QueueLimit = 512;
inline constexpr uint8_t wBusInterface_MaxHops = 3;   // more hops than this: dropped
inline constexpr int wBus_DefaultMaxSize = 500;       // per interface without a lower layer, and the cap
inline constexpr uint32_t wBusInterface_NameMax = 32;

enum wBusInterface_Mode : int {
  wBusInterface_Mode_Remote = 0,  // upper layer of a lower stack ("Cloud")
  wBusInterface_Mode_Bus = 1,     // lower layer of the shared transport ("BUS")
};

struct wBus;

struct wBusQueueItem {
  ComMessage* m_Message;
  wBusQueueItem* m_Next;
};

struct wBusInterface {
  wBus* m_Bus;
  int m_Mode;                 // wBusInterface_Mode
  ComValue m_Id;
  char m_Name[wBusInterface_NameMax];
  uint32_t m_QueueLimit;      // wBusInterface_QueueLimit
  uint8_t m_Enabled;
  ComMessage_FuncOut m_FuncOut;  // upper layer (BUS: the transport)
  ComMessage_FuncIn m_FuncIn;    // lower layer (Cloud: the network layer)
  wBusQueueItem* m_QueueHead;
  wBusQueueItem* m_QueueTail;
  uint32_t m_QueueCount;
  ComMessage m_WorkMessage;   // growable body: pulls outgoing messages from the upper layer
  ComValue m_Sequence;        // UI64, numbers the messages taken from this interface
  StateMachineTask* m_WakeTask;  // the lower stack's task, woken when its queue gets a message
};

struct wBus {
  ComValue m_Name;
  LinkedList m_Interfaces;    // wBusInterface*
  wBusInterface* m_Interface; // the bus's own interface "BUS"
  dIdeTransport* m_Transport; // whose lower layer is the bus (owned)
  StateMachineTask* m_WakeTask;  // the handler's task, woken when a message enters from below
};

struct wBusHandler {
  ComValue m_Name;            // STRING "MainBus"
  wBus* m_Bus;                // the current bus
  StateMachineTask* m_Task;   // "wBusHandler"
  LinkedList m_Buses;         // wBus*
};

extern wBusHandler* g_BusHandler;

// Creates an enabled interface (queue limit 512, sequence UI64 0), appends it to the bus
// and logs "wBusInterface \"%s\" created on bus". 0; -1 no memory; -2 list append failed.
int wBus_CreateInterface(wBus* bus, const char* name, int mode, wBusInterface** out);
// An interface (mode 0) that is the upper layer of a network layer, as the cloud
// connection's "Cloud": the network's `next`/`received` reach the interface, the
// interface's GetMaxSize is the network's. Results as wBus_CreateInterface.
int wBus_CreateNetworkInterface(wBus* bus, const char* name, dIdeNetwork* network, wBusInterface** out);
// The task that takes the interface's queue (the lower stack's): woken whenever a message
// is queued, so it is sent at the next pass instead of at the task's next turn.
void wBusInterface_BindWakeTask(wBusInterface* iface, StateMachineTask* task);
// Unlinks the interface, frees its work message body and its queue, frees it.
void wBus_DestroyInterface(wBus* bus, wBusInterface* iface);

// Sets up a bus named `name` with its "BUS" interface and a transport bound to it.
// 0; -1 no memory or interface; -2 the transport failed.
int wBus_Initialize(wBus* bus, const ComValue* name);
// Logs "wBus_Dispose: %p", destroys the "BUS" interface, disposes the transport and frees
// the interface list. Other interfaces stay with the stacks that created them (they are
// disabled and taken off the bus; their creators destroy them). The record itself stays
// with the caller.
void wBus_Dispose(wBus* bus);

// Hands a message to every other enabled interface. 0 not distributed (no network and no
// dst), 1 otherwise.
int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now);
// The smallest GetMaxSize of the interfaces' lower layers (500 for one without), and at
// most 500. Takes the bus as a void* so it binds in an m_FuncIn.
int wBus_GetMaxSize(void* bus, ComMessage* message);

// An interface as upper layer of a network: `received` and `next` (context: the
// interface). received: 0 when disabled or above 3 hops (logged), else the bus's result.
// next: 1 when the oldest queued message was moved into `message`, else 0.
int wBusInterface_MessageReceived(void* iface, ComMessage* message, uint64_t now);
int wBusInterface_NextMessage(void* iface, ComMessage* message, uint64_t now);
// The interface's lower GetMaxSize, 500 without one.
int wBusInterface_GetMaxSize(wBusInterface* iface, ComMessage* message);
// Frees every queued message.
void wBusInterface_ClearQueue(wBusInterface* iface);
// Frees an interface that is no longer on a bus.
void wBusInterface_DisposePtr(wBusInterface* iface);

// The handler: "MainBus", its task "wBusHandler" and one bus. 0; -1 no memory; -2 the bus
// failed ("wBus_Initialize(): %i" logged); -3 the bus could not be listed ("FAILED7!").
int wBusHandler_Initialize(wBusHandler* handler, const char* name);
// Creates g_BusHandler when it does not exist yet (the core start-up). The result of
// wBusHandler_Initialize, or 1 when it existed.
int wBusHandler_InitializeGlobal();
// Disposes every bus and the task; the record stays with the caller.
void wBusHandler_Dispose(wBusHandler* handler);
void wBusHandler_DisposeGlobal();
// The handler task: for every bus, the transport's work, then one pull from every
// enabled interface with an upper `next`. The task is woken when a message enters a bus
// from a lower stack (its answer waits in the transport) and while pulls still deliver,
// so a command is answered at pass speed rather than once per sweep.
void wBusHandler_TaskWork(StateMachineTask* task, uint64_t now);
// The same on one handler without a task (tests drive it).
void wBusHandler_Work(wBusHandler* handler, uint64_t now);
