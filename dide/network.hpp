#pragma once
#include <cstdint>

#include "dide/link.hpp"
#include "dide/message.hpp"
#include "foundation/comid.hpp"
#include "foundation/comvalue.hpp"

struct dIdeLink;

// dIdeNetwork: the layer above the link. It turns a ComMessage into the body of one data
// frame (a compact header saying which addressing fields follow, the fields, the segment
// and cryptography descriptors, then the body) and back, and runs a small service
// dialogue with the peer by which the peer learns (or assigns) this side's network and
// device identifiers.

struct dIdeNetwork {
  ComMessage_FuncOut m_FuncOut;  // upper layer: transport or bus interface
  ComMessage_FuncIn m_FuncIn;    // lower layer: normally the link
  ComValue m_Network;            // network identifier
  ComID m_DeviceId;              // device identifier
  // 0 idle; 1 or 2: send our identifiers (service version 1 or 2) on the next call;
  // 3 or more: monotonic ms of the next request to the service.
  uint64_t m_RequestState;
  int m_Requests;                // requests made so far (at most 6)
  // 0 silent; received messages: 1 all but Service, 2+ all; sent: 3 all but Service, 4+ all.
  uint8_t m_DebugLevel;
};

inline constexpr uint64_t dIdeNetwork_RequestStart = 3;  // first call after start-up asks at once

// The controller's own identifiers, which every new network layer starts from. The assembly
// sets them once its configuration is read; until then both are clear.
void dIdeNetwork_SetDeviceIdentity(const ComValue* network, const ComID* deviceId);

// Logs "dIdeNetwork_Initialize: %p", clears the record and takes the identifiers set by
// dIdeNetwork_SetDeviceIdentity as the starting ones. 0.
int dIdeNetwork_Initialize(dIdeNetwork* network);
// Logs "dIdeNetwork_Dispose: %p" and clears the record.
void dIdeNetwork_Dispose(dIdeNetwork* network);

// The link's `next` (context: the dIdeNetwork). Builds one frame body into `message`
// (whose body buffer the link supplies). 1 when one was built, else 0.
int dIdeNetwork_NextMessage(void* network, ComMessage* message, uint64_t now);

// The link's `received` (context: the dIdeNetwork). Parses the header into `message`,
// handles network service messages and passes every other message up. 1 consumed, 0 not,
// negative for a malformed message (codes -1..-24).
int dIdeNetwork_MessageReceived(void* network, ComMessage* message, uint64_t now);

// Largest body that fits below for this message's header: the lower GetMaxSize (500
// without one) minus the header size, never below 0. Gives the message a UI64 0 sequence
// when it has none.
int dIdeNetwork_GetMaxSize(void* network, ComMessage* message);

// Joins a link below the network, both ways: the link's m_FuncOut reaches this network's
// next/received, the network's m_FuncIn asks the link's size.
void dIdeNetwork_BindLink(dIdeNetwork* network, dIdeLink* link);
// The network as the upper layer of any lower binding (a data-link block's line).
void dIdeNetwork_BindBelow(dIdeNetwork* network, ComMessage_FuncOut* lowerFuncOut);

// Bytes the header of `message` takes on the wire (every field counted as written).
// Gives the message a UI64 0 sequence when it has none.
int dIdeNetwork_GetHeaderSize(ComMessage* message);

// Bytes a ComValue takes in its tagged binary form (type byte included), as
// Buffer_AddComValue writes it; 0 for a type it cannot write.
int dIdeNetwork_WireSize(const ComValue* value);


