#pragma once
// One controller's connection to the central service: its own dIde stack (link, network
// layer, transport, the service's devices and sessions), its identifiers, keys dialogue,
// heartbeat and "Data" state, the calls made to it and the messages relayed to it.
// Nothing in here knows about other connections: the owner (the site) decides what a
// message that is not for the central service itself becomes.
#include <jansson.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "net/tcpclient.hpp"

namespace kivoctl {

class ServiceKeys;
class CentralLink;
class FileService;

// What a connection reports to its owner.
class CentralOwner {
 public:
  virtual ~CentralOwner() = default;
  // An event line (the owner takes the value); `watched` events are what watch shows.
  virtual void OnEvent(CentralLink* link, json_t* event, bool watched) = 0;
  // Every message in or out ("in"/"out"), for the message log.
  virtual void OnMessage(CentralLink* link, const char* dir, const ComMessage* message) = 0;
  // A received message before the central service's own transport sees it: true when the
  // owner took it (relayed or dropped), false to answer it here.
  virtual bool OnRoute(CentralLink* link, ComMessage* message, uint64_t now) = 0;
  // The file-transfer service that answers "req", or null when the site offers none.
  virtual FileService* Files() { return nullptr; }
};

// The answer of one call: the controller's {"code","data"} document (the callee keeps
// it), or null and the reason.
using CallDone = std::function<void(json_t* answer, const std::string& error)>;
// The answer of a call with a binary body: the response body's bytes (null and the reason
// when there is none).
using RawCallDone = std::function<void(const uint8_t* body, size_t size, const std::string& error)>;

// At most this many relayed messages wait for one controller; more are dropped (a stalled
// controller must not make the service hold everything the others send it).
inline constexpr size_t kRelayQueueLimit = 256;
// Device identifiers remembered per connection (the ones its messages came from).
inline constexpr size_t kDevicesPerController = 32;
// Calls waiting for one controller's answers at once.
inline constexpr size_t kCallsPerController = 64;

// One request to a service session of a controller.
struct CallRequest {
  std::string m_Session;   // as ParseSession takes it
  std::string m_Method;
  std::string m_Argument;  // JSON text (sent with its NUL), when not binary
  bool m_Binary = false;   // m_Body as it is; the answer is {"body_hex":...} of its body
  std::vector<uint8_t> m_Body;
  // Signed with the service key (key id, length, signature over the body, in front of it),
  // as the controller wants a remote write to be.
  bool m_Sign = false;
  uint64_t m_TimeoutMs = 20000;
  // >= 0 fixes the message id: a command repeated with the same id and argument is answered
  // from the controller's kept answer instead of running again.
  int m_RequestId = -1;
};

struct CentralCounters {
  uint64_t m_In = 0;
  uint64_t m_Out = 0;
  uint64_t m_Relayed = 0;      // handed to this controller from another one
  uint64_t m_RelayDropped = 0;  // refused because its relay queue was full
};

class CentralLink {
 public:
  CentralLink(ServiceKeys& keys, CentralOwner& owner, int fd, const std::string& address, uint64_t now);
  ~CentralLink();
  CentralLink(const CentralLink&) = delete;
  CentralLink& operator=(const CentralLink&) = delete;

  // One step of the whole stack; false once the connection is gone.
  bool Step(uint64_t now);
  int Fd() const;
  bool Connected() const { return m_Up; }
  void Close(const char* reason);

  // Identity, as learnt from the controller's messages and its "Data" document.
  bool Identified() const { return m_ControllerNetwork.m_Type != ComValue_Type_NONE; }
  const ComValue& Network() const { return m_ControllerNetwork; }
  const ComValue& ControllerId() const { return m_ControllerId; }
  const std::string& Name() const { return m_Name; }
  // The controller's network identifier, device identifier or one of its devices.
  bool Owns(const ComValue* dst) const;
  // True when `who` names this controller: its name, its network identifier (value text
  // or bare UUID) or its device identifier.
  bool Matches(const std::string& who) const;
  // {"network","device","name","area","address","version","connected_since",
  //  "last_heartbeat","messages_in","messages_out",...}
  json_t* Describe() const;
  // A short label for event lines: the name, else the network identifier.
  std::string Label() const;
  const CentralCounters& Counters() const { return m_Counters; }

  // Queues a copy of a message from another controller; it goes out as it came (id,
  // sequence, src, dst, function, channel, method, segment and cryptography fields), its
  // hop count raised by one on the wire and its network naming this controller's node.
  // False when the relay queue is full.
  bool Relay(const ComMessage* message);

  // Sends one request to a service session of the controller. False when it cannot be sent
  // (not identified, unknown session, too many calls waiting, the body cannot be signed).
  // *usedId (when given) receives the id the request went out with.
  bool Call(const CallRequest& request, CallDone done, int* usedId = nullptr);
  // The plain JSON call, unsigned.
  bool Call(const std::string& session, const std::string& method, const std::string& argument, uint64_t timeoutMs,
            int requestId, CallDone done, int* usedId = nullptr);
  // A binary call answered with the response body's bytes (json must be false: a JSON
  // call answers a document).
  bool CallRaw(const std::string& session, const std::string& method, const std::vector<uint8_t>& body, bool json,
               uint64_t timeoutMs, RawCallDone done);
  size_t CallsWaiting() const { return m_Calls.size(); }

  // What a hostile-central soak reaches of this connection's stack (valid while it is up).
  dIdeTransport* Transport() { return &m_Transport; }
  dIdeDevice* CentralDevice() { return m_Central; }
  // A session to one of the controller's services by the name `call` takes, or null.
  dIdeSession* ServiceSession(const std::string& name);
  int64_t ConnectedSince() const { return m_ConnectedSince; }

  // The forced network identifier of --dst (when the controller's own cannot be learnt).
  void ForceNetwork(const ComValue& network) { m_Forced = network; }

 private:
  struct PendingCall {
    CentralLink* m_Link;
    CallDone m_Done;
    bool m_Binary = false;
    bool m_Finished = false;
  };

  void Build(int fd, uint64_t now);
  void Dispose();
  dIdeSession* OpenSession(dIdeDevice* device, const ComValue* function, const ComValue* channel, const ComValue* dst);
  dIdeSession* CallSession(const ComValue* function, const ComValue* channel);
  void FinishCall(PendingCall* call, json_t* answer, const std::string& error);
  bool SignBody(ComMessage* m);
  void Event(json_t* e, bool watched) { m_Owner.OnEvent(this, e, watched); }

  static int NetNext(void* context, ComMessage* message, uint64_t now);
  static int NetReceived(void* context, ComMessage* message, uint64_t now);
  static int FilterNext(void* context, ComMessage* message, uint64_t now);
  static int FilterReceived(void* context, ComMessage* message, uint64_t now);
  static int CentralReceived(void* context, ComMessage* message, uint64_t now);
  static int CentralDeviceReceived(void* context, ComMessage* message, uint64_t now);
  static int AuthReceived(void* context, ComMessage* message, uint64_t now);
  static int FilesReceived(void* context, ComMessage* message, uint64_t now);
  static int SpawnHook(LinkedList* list, int32_t event, EventHook* hook, void* data);
  static int CallCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int CallSessionJSON(void* context, ComMessage* message, json_t* document, json_t** out);

  bool TakeRelayed(ComMessage* message);
  void Learn(const ComMessage* m);
  void Answer(dIdeDevice* device, ComMessage* request, const std::vector<uint8_t>& body);
  void OnHeartbeat(ComMessage* m);
  void OnData(ComMessage* m);
  void OnUpdate(ComMessage* m);
  void OnGetKey(dIdeDevice* device, ComMessage* m);
  void OnSetKey(dIdeDevice* device, ComMessage* m);
  void OnSetPublicKey(ComMessage* m);
  void OnNotification(dIdeDevice* device, ComMessage* m);

  ServiceKeys& m_Keys;
  CentralOwner& m_Owner;
  std::string m_Address;

  TCPClient* m_Tcp = nullptr;
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  bool m_Up = false;
  dIdeDevice* m_Central = nullptr;
  dIdeDevice* m_Auth = nullptr;
  dIdeDevice* m_Files = nullptr;
  std::vector<dIdeSession*> m_Sessions;
  std::vector<dIdeSession*> m_CallSessions;

  ComValue m_ControllerNetwork{};  // the controller's configured network identifier
  ComValue m_ControllerId{};       // UUID(<device id>)
  ComValue m_Forced{};
  std::vector<ComValue> m_Devices;  // identifiers its messages came from
  int m_PendingIds = 0;             // identifier request waiting for what we learn
  std::string m_LastDataMD5;        // digest of the last document received
  std::string m_HeartbeatMD5;
  std::string m_Name, m_Area, m_Version;
  int64_t m_ConnectedSince = 0;
  int64_t m_LastHeartbeat = 0;

  std::deque<ComMessage*> m_RelayQueue;
  int m_RelayTurns = 0;  // relayed messages sent in a row (the transport gets every few turns)
  std::list<PendingCall> m_Calls;
  CentralCounters m_Counters;
};

}  // namespace kivoctl
