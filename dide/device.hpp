#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "dide/transport.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

// dIdeDevice: one addressable endpoint on a transport. It carries the node identifier
// (`network`) and the device identifier (`id`), the node's key pair, its sessions and its
// segmented transfers. It answers the device-level service requests "Discover",
// "Discover_old" and "Sign" itself and hands everything else to its sessions.
//
// The device never looks inside a session record: the session module hands it a table
// of operations (dIdeDevice_SessionOps) when it adds a session.

struct dIdeSession;  // dide/session.hpp
struct ComPrivateKey;
struct ComPublicKey;

// What a session shows the device. The pointers stay valid while the session lives.
struct dIdeDevice_SessionAddress {
  const ComValue* function;
  const ComValue* channel;
  const ComValue* dst;   // absent (NONE) when the session is not bound to one remote
  const uint8_t* uuid;   // 16 bytes
};

// Operations of the session module, one table for every session of a device.
struct dIdeDevice_SessionOps {
  // Fills the session's address.
  void (*address)(dIdeSession* session, dIdeDevice_SessionAddress* out);
  // A message whose function and channel equal the session's: 1 when the session (or
  // its owner) took it. The device restores the body read position afterwards.
  int (*received)(dIdeSession* session, ComMessage* message, uint64_t now);
  // The session's `next`: fills `message` (a 500-byte body supplied by the caller); 1
  // produced one. The transport then sets src, network, function, channel and dst.
  int (*next)(dIdeSession* session, ComMessage* message, uint64_t now);
  // Called every 100 ms by the transport (dIdeSession_Work).
  void (*work)(dIdeSession* session, uint64_t now);
  // The device is going away: the session forgets its device (its owner disposes it).
  void (*detach)(dIdeSession* session);
};

// Decides whether the requester of a "Sign" may have a signature (1 yes, 0 no). Set by
// whoever assembles the stack; `request` is the (decrypted) ServiceRequest.
using dIdeDevice_SignPolicyFunction = int (*)(void* context, dIdeDevice* device, const ComMessage* request);

// Answer codes of "Sign" (one signed byte).
inline constexpr int8_t dIdeDevice_Sign_OK = 0;
inline constexpr int8_t dIdeDevice_Sign_NoKey = -1;
inline constexpr int8_t dIdeDevice_Sign_Locked = -2;
inline constexpr int8_t dIdeDevice_Sign_Failed = -3;  // also the answer to a refused requester
inline constexpr int8_t dIdeDevice_Sign_TooLong = -4;

struct dIdeDevice {
  uint8_t m_Remove;           // set by the owner; the transport deletes the device
  dIdeTransport* m_Transport;
  ComValue network;           // node identifier (a random UUID when none was given)
  ComValue id;                // device identifier (src of every message the device sends)
  ComMessage_FuncOut m_FuncOut;  // the device's own upper layer, for what no session takes
  LinkedList m_Sessions;         // dIdeSession*, not owned
  LinkedList_Node* m_SessionCursor;  // round-robin position for `next`
  uint64_t m_SessionWork;        // ms of the next session work round
  LinkedList m_SegmentReceivers; // dIdeSegmentReceiver*, owned
  LinkedList m_SegmentSenders;   // dIdeSegmentSender*, owned
  ComPrivateKey* m_PrivateKey;   // either may be absent
  ComPublicKey* m_PublicKey;
  const dIdeDevice_SessionOps* m_SessionOps;
  dIdeDevice_SignPolicyFunction m_SignPolicy;  // null: every "Sign" is refused
  void* m_SignPolicyContext;
};

// The configured name and area, answered by "Discover" and "Discover_old" (set once by
// the assembly from its configuration; both default to the empty text).
void dIdeDevice_SetDiscoverTexts(const char* name, const char* area);

// Copies the identifiers (a missing `network` becomes a fresh random UUID, a missing `id`
// stays absent) and clears the lists; when `network` is a UUID loads the node's key pair
// by its text form. 0, or -1.
int dIdeDevice_Initialize(dIdeDevice* device, dIdeTransport* transport, const ComValue* network,
                          const ComValue* id);
// Logs "dIdeDevice_Dispose(%p): %s", detaches every session, frees every segment
// receiver (with its message) and sender, and the keys.
void dIdeDevice_Cleanup(dIdeDevice* device);

// Hands a message in state INIT (made by dIdeTransport_CreateMessage or
// dIdeTransport_CreateReponseMessage) to the transport: sets src, time-out (at least
// 100 ms), repetitions, and either queues it (ENQUEUED) or starts a segmented transfer
// (SEGMENTED). 0; 1 not in state INIT; -2 without transport; 2 segmentation without a
// device id; 3 segmentation without dst ("No segmented broadcast!"); -1 no memory.
int dIdeDevice_SendMessage(dIdeDevice* device, ComMessage* message, uint64_t timeout, int retries);

// 1 when a session or the device's own `received` consumed the message.
int dIdeDevice_MessageReceived(dIdeDevice* device, ComMessage* message, uint64_t now);

// ---- Sessions on the device ------------------------------------------------------------

// Appends a session. Every session of a device uses the same operation table.
// 0; -1 list failure; -2 a different table than the device's sessions already use.
int dIdeDevice_AddSession(dIdeDevice* device, dIdeSession* session, const dIdeDevice_SessionOps* ops);
// Logs "dIdeDevice_RemoveSession(%p)" and removes the session from the list (the session
// cursor restarts). 0, or 1 when the session was not on the device.
int dIdeDevice_RemoveSession(dIdeDevice* device, dIdeSession* session);
// The first session after `after` (null: from the start) whose function and channel equal
// the given ones; null when none.
dIdeSession* dIdeDevice_FindSession(dIdeDevice* device, const ComValue* function, const ComValue* channel,
                                    dIdeSession* after);
// Gives `message` to every session whose function and channel equal the message's,
// restoring the body read position after each. The number of sessions that returned 1.
int dIdeDevice_DispatchToSessions(dIdeDevice* device, ComMessage* message, uint64_t now);

// Clears the callbacks whose context is `context` in every message of the transport
// queue and of this device's segment senders and receivers.
void dIdeDevice_RemoveCallbacks(dIdeDevice* device, void* context);

// ---- "Sign" -------------------------------------------------------------------------------

void dIdeDevice_SetSignPolicy(dIdeDevice* device, dIdeDevice_SignPolicyFunction policy, void* context);

// Builds the answer body of a "Sign" request into `answer` (one signed byte, and on
// success the signature length byte and the signature). Only a request that came over
// an AES session whose handshake proved the peer (`proven`, decided by the session) may
// have a signature, and then only when the policy agrees; every other requester gets
// dIdeDevice_Sign_Failed, so the node key is no signing oracle. 0 answer written; 1 the
// request body is not byte 1, n, n bytes (nothing is answered); -1 the answer does not fit.
// A session that decrypted a ServiceRequest "Sign" answers it through itself with this
// body; the device answers plain ones (never proven) itself.
int dIdeDevice_SignAnswer(dIdeDevice* device, const ComMessage* request, int proven, Buffer* answer);
