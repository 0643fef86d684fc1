#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// Smart plugs and input switches as virtual devices. Each configured device is a file
// in "Shelly/devices"; the plug's relay is switched by HTTP GET to the device, and a
// small TCP server (port 8181, setting `shelly_port`) takes the devices' HTTP callbacks
// "GET /shelly/<device>?<query> HTTP/1.1". A callback is acted on only when it comes
// from the device's own "ip"; the Plus i4 sets its button points from it
// ("?button=1..4&event=btn_down|btn_up|single_push|double_push|long_push").
//
//   Shelly/config.json              {"version": 1}
//   Shelly/devices/<id>.json        {"id", "name", "type": model id, "ip": "a.b.c.d", ...}
//   Shelly/devices/<other>.json     a template: saved again under a new id, then removed

struct StateMachineTask;
struct TCPServer;
struct Socket;
struct VirtualDevice;
struct VirtualManager;
struct VirtualPoint;
struct SimpleHTTPClient;
struct Shelly2Server;
struct Shelly2Device;

inline constexpr const char Shelly2Server_Folder[] = "Shelly";
inline constexpr uint16_t Shelly2Server_DefaultPort = 8181;
inline constexpr uint16_t Shelly2Device_RelayPort = 80;    // the devices' own HTTP API

// Cost bounds of what peers on the network can make the server hold.
inline constexpr int32_t Shelly2Server_MaxConnections = 5;
inline constexpr uint32_t Shelly2Connection_BufferSize = 4096;  // request head, with a NUL
inline constexpr uint64_t Shelly2Connection_LifetimeMs = 20000;
// After the answer, the rest of a request is read and dropped for at most this long, so
// that closing with unread bytes does not reset the connection before the answer arrives.
inline constexpr uint64_t Shelly2Connection_DrainMs = 1000;
inline constexpr int Shelly2Server_Backlog = 4096;
inline constexpr uint32_t Shelly2Server_MaxDevices = 256;
inline constexpr uint32_t Shelly2Callback_MaxReference = 127;   // characters
inline constexpr uint32_t Shelly2Callback_MaxQuery = 1024;      // characters

inline constexpr uint32_t Shelly2Device_RelayTimeoutMs = 1000;
inline constexpr uint64_t Shelly2Device_WorkPeriodMs = 1000;

inline constexpr const char Shelly2_PlugS_Model[] = "SHPLG-S";
inline constexpr const char Shelly2_PlugS_Name[] = "Shelly Plug S";
inline constexpr const char Shelly2_Plus_i4_Model[] = "SNSN-0024X";
inline constexpr const char Shelly2_Plus_i4_Name[] = "Shelly Plus i4";
inline constexpr int Shelly2_Plus_i4_Buttons = 4;

// Codes of Shelly2Callback_Parse (and of Shelly2Connection_HandleIncomming before the match).
inline constexpr int Shelly2Callback_Ok = 0;
inline constexpr int Shelly2Callback_NotShelly = -1;     // no "GET /shelly/"
inline constexpr int Shelly2Callback_NoVersion = -2;     // first line not ending " HTTP/1.1"
inline constexpr int Shelly2Callback_NoReference = -3;   // empty reference
inline constexpr int Shelly2Callback_BadReference = -4;  // bytes a reference cannot hold, or too long
inline constexpr int Shelly2Callback_BadQuery = -5;      // control bytes or too long
// After the parse: who the callback is for and whether it was taken.
inline constexpr int Shelly2Callback_NoDevice = -6;
inline constexpr int Shelly2Callback_WrongPeer = -7;     // not from the device's "ip"
inline constexpr int Shelly2Callback_NotTaken = -8;      // the device has no use for it

enum Shelly2Connection_State : int {
  Shelly2Connection_New = 0,
  Shelly2Connection_Reading = 1,
  Shelly2Connection_Writing = 2,
  Shelly2Connection_Close = 3,
  Shelly2Connection_Draining = 4,  // answered: what the peer still sends is read and dropped
  Shelly2Connection_Disposed = 6,
};

// A parsed callback request. The texts are copies without NUL bytes.
struct Shelly2Callback {
  char m_Reference[Shelly2Callback_MaxReference + 1];
  char m_Query[Shelly2Callback_MaxQuery + 1];
  uint32_t m_HeadLength;  // bytes up to and including the blank line
};

// Parses the request head in data[0..length) (NUL bytes are ordinary bytes here). The
// head must be complete ("\r\n\r\n"): Shelly2Callback_* codes.
int Shelly2Callback_Parse(const uint8_t* data, uint32_t length, Shelly2Callback* out);
// The value of `key` in a query "a=b&c=d" into out; 0, or -1 when absent or too long.
int Shelly2Callback_QueryValue(const char* query, const char* key, char* out, uint32_t size);

struct Shelly2Plugin {
  const char* m_ModelId;
  const char* m_Name;
  int (*m_Init)(Shelly2Device* device);
  void (*m_Work)(Shelly2Device* device, uint64_t now);
  void (*m_Dispose)(Shelly2Device* device);
  // A callback from the device itself: 0 taken, else Shelly2Callback_NotTaken. Null: none is.
  int (*m_Callback)(Shelly2Device* device, const char* query);
};
inline constexpr uint32_t Shelly2Server_ModelCount = 2;
extern const Shelly2Plugin g_Shelly2Device_DeviceList[Shelly2Server_ModelCount];

struct Shelly2PlugS {
  VirtualPoint* m_Output;
  VirtualPoint* m_On;
  VirtualPoint* m_Off;
  VirtualPoint* m_Power;
  uint64_t m_NextWork;
  SimpleHTTPClient* m_Request;  // the relay request in flight, or null
  int m_LastResult;             // 0 switched; else the HTTP client's error code; -1 none yet
  uint32_t m_Sent;              // relay requests started
  uint32_t m_Done;              // relay requests answered 2xx
};

struct Shelly2PlusI4 {
  VirtualPoint* m_Buttons[Shelly2_Plus_i4_Buttons];
  uint64_t m_NextWork;
  uint32_t m_Callbacks;         // callbacks taken
};

struct Shelly2Device {
  Shelly2Server* m_Server;
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  json_t* m_Data;               // owned
  uint32_t m_Address;           // "ip", host byte order
  char m_AddressText[16];
  VirtualDevice* m_VirtualDevice;
  const Shelly2Plugin* m_Plugin;
  void* m_State;                // Shelly2PlugS / Shelly2PlusI4, owned
  uint8_t m_Write;              // the data must be written to its file
};

struct Shelly2Connection {
  Shelly2Server* m_Server;
  Socket* m_Socket;             // owned
  uint32_t m_Peer;              // host byte order
  int m_State;
  uint8_t m_Buffer[Shelly2Connection_BufferSize];
  uint32_t m_Count;             // bytes read
  uint32_t m_Position;          // bytes of the answer written
  char m_Answer[160];
  uint32_t m_AnswerLength;
  uint64_t m_Deadline;          // monotonic ms
  uint64_t m_DrainUntil;        // monotonic ms; 0 until draining starts
};

// The context a model is registered with: the server and the model's plugin.
struct Shelly2Model {
  Shelly2Server* m_Server;
  const Shelly2Plugin* m_Plugin;
};

struct Shelly2Server {
  char m_Folder[256];
  char m_DevicesFolder[288];
  uint16_t m_Port;
  uint32_t m_BindAddress;       // host byte order; 0 any
  uint16_t m_RelayPort;         // the devices' HTTP port (80)
  int32_t m_MaxConnections;
  json_t* m_Config;
  TCPServer* m_Server;
  LinkedList m_Connections;     // Shelly2Connection*, owned
  LinkedList m_Devices;         // Shelly2Device*, owned
  StateMachineTask* m_Task;
  VirtualManager* m_Manager;
  Shelly2Model m_Models[Shelly2Server_ModelCount];
  uint32_t m_Answered200;
  uint32_t m_Answered400;
  uint32_t m_Refused;           // connections closed at once (over the limit)
};

extern Shelly2Server* g_Shelly2Server;

// Folders, configuration, listening socket, devices, models and task.
// 0; -1 configuration; -2 folders; -3 the listening socket; -4 models; -5 task; -6 memory.
int Shelly2Server_Open(Shelly2Server* server, VirtualManager* manager, const char* folder, uint32_t bindAddress,
                       uint16_t port);
// g_Shelly2Server on g_VirtualManager, port from `shelly_port`. Logs
// "Shelly2Server_InitializeGlobal: %i". 0 created, 1 exists, else the failure.
int Shelly2Server_InitializeGlobal();
void Shelly2Server_Dispose(Shelly2Server* server);
void Shelly2Server_DisposeGlobal();

int Shelly2Server_LoadDevices(Shelly2Server* server);
// 0; -1 "id" missing or not a UUID, or "ip" not a dotted IPv4 address; -2 the virtual
// device or plugin init failed; -3 no plugin for "type"; -4 too many devices. `data` is
// copied.
int Shelly2Server_AddDevice(Shelly2Server* server, json_t* data, Shelly2Device** out);
Shelly2Device* Shelly2Server_FindDevice(Shelly2Server* server, const char* reference);
int Shelly2Device_WriteData(Shelly2Device* device);
void Shelly2Device_Dispose(Shelly2Device* device);
// "%s/%s.json" of the device.
int Shelly2Device_FilePath(const Shelly2Device* device, char* out, uint32_t size);

// Model operations (context: a Shelly2Model of the server).
int Shelly2Server_CreateHandle(void* server, json_t* data, VirtualDevice** out);
int Shelly2Server_DestroyHandle(void* server, const char* reference);

// A socket accepted by the listener: 0 taken; non-zero: the caller closes it.
int Shelly2Server_TCPRequest(Socket* socket, uint32_t peer, Shelly2Server* server);
// One pass at monotonic `now`: accept (unless the scheduler's wait found the listener
// quiet), connections, devices. The task watches the listener.
void Shelly2Server_Work(Shelly2Server* server, uint64_t now);
void Shelly2Server_WorkTask(StateMachineTask* task, uint64_t now);

// A complete request head from `peer`: HTTP status to answer (200 or 400).
int Shelly2Connection_HandleIncomming(Shelly2Server* server, uint32_t peer, const uint8_t* data, uint32_t length);
