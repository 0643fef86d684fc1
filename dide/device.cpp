#include "dide/device.hpp"

#include <cstring>
#include <string>

#include "dide/segment.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "security/comkey.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

namespace {

std::string g_DiscoverName;
std::string g_DiscoverArea;

bool Same(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

// Counts the terminating zero in, so a reader can tell where a text ends; "ab" takes three bytes.
int AddText(Buffer* b, const std::string& text) { return Buffer_AddBuffer(b, text.c_str(), text.size() + 1); }

// Per-session entries of a discovery answer: UUID, function, channel of every session
// open to the requester.
int AddSessionEntries(dIdeDevice* d, const ComMessage* request, Buffer* b) {
  if (d->m_SessionOps == nullptr || d->m_SessionOps->address == nullptr) return 0;
  for (LinkedList_Node* n = d->m_Sessions.m_First; n != nullptr; n = n->m_Next) {
    dIdeDevice_SessionAddress a{};
    d->m_SessionOps->address(static_cast<dIdeSession*>(n->m_Value), &a);
    if (a.function == nullptr || a.channel == nullptr || a.uuid == nullptr) continue;
    if (a.dst != nullptr && !ComValue_Absent(a.dst) && !Same(a.dst, &request->src)) continue;
    if (Buffer_AddBuffer(b, a.uuid, 16) != 0 || Buffer_AddComValue(b, a.function) != 0 ||
        Buffer_AddComValue(b, a.channel) != 0)
      return -1;
  }
  return 0;
}

// The 16-byte field of a "Discover" answer: the device identifier when it is a UUID,
// else the node identifier when that is one, else zeros.
void DiscoverIdentity(const dIdeDevice* d, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (d->id.m_Type == ComValue_Type_UUID) {
    std::memcpy(out, d->id.m_Value.uuid, 16);
  } else if (d->network.m_Type == ComValue_Type_UUID) {
    std::memcpy(out, d->network.m_Value.uuid, 16);
  }
}

// The transport makes the response message, `fill` writes straight into its body, and
// dIdeDevice_SendMessage passes it on. When filling or sending fails, the answer is marked REMOVE,
// not freed here, and the caller is not told.
void Answer(dIdeDevice* d, ComMessage* request, int (*fill)(dIdeDevice*, ComMessage*, Buffer*)) {
  ComMessage* answer = nullptr;
  if (dIdeTransport_CreateReponseMessage(d->m_Transport, -1, request, &answer) != 0) return;
  if (fill(d, request, &answer->body) != 0) {
    answer->state = ComMessage_State_REMOVE;
    return;
  }
  if (dIdeDevice_SendMessage(d, answer, 1000, 1) != 0) answer->state = ComMessage_State_REMOVE;
}

int FillDiscoverOld(dIdeDevice* d, ComMessage* request, Buffer* b) {
  if (AddText(b, g_DiscoverName) != 0) return -1;
  return AddSessionEntries(d, request, b);
}

int FillDiscover(dIdeDevice* d, ComMessage* request, Buffer* b) {
  uint8_t identity[16];
  DiscoverIdentity(d, identity);
  // With the name "ab" and the area "c" the part before the session entries is 1 + 16 + 3 + 2 = 22
  // bytes.
  if (Buffer_AddUInt8(b, 1) != 0 || Buffer_AddBuffer(b, identity, 16) != 0 || AddText(b, g_DiscoverName) != 0 ||
      AddText(b, g_DiscoverArea) != 0)
    return -1;
  return AddSessionEntries(d, request, b);
}

int FillSign(dIdeDevice* d, ComMessage* request, Buffer* b) { return dIdeDevice_SignAnswer(d, request, 0, b); }

bool SignRequestWellFormed(const ComMessage* request) {
  const Buffer* b = &request->body;
  if (b->m_Buffer == nullptr || b->m_BytesLeft < 2) return false;
  if (b->m_ReadPtr[0] != 1) return false;
  // The body 1, 3, a, b, c passes with 5 >= 2 + 3; one byte less is refused, while surplus bytes
  // behind the data are tolerated.
  return b->m_BytesLeft >= 2u + b->m_ReadPtr[1];
}

}  // namespace

void dIdeDevice_SetDiscoverTexts(const char* name, const char* area) {
  g_DiscoverName = name != nullptr ? name : "";
  g_DiscoverArea = area != nullptr ? area : "";
}

int dIdeDevice_Initialize(dIdeDevice* device, dIdeTransport* transport, const ComValue* network,
                          const ComValue* id) {
  std::memset(device, 0, sizeof(*device));
  device->m_Transport = transport;
  if (network != nullptr && !ComValue_Absent(network)) {
    device->network = *network;
  } else {
    uint8_t u[uuid_OutputSize];
    uuid_Generate(u);
    ComValue_SetUUID(&device->network, u);
  }
  if (id != nullptr) device->id = *id;
  if (device->network.m_Type == ComValue_Type_UUID) {
    char text[uuid_TextLength + 1];
    uuid_ToString(device->network.m_Value.uuid, text);
    ComPrivateKey* privateKey = nullptr;
    int r = ComPrivateKey_InitializePtr(text, &privateKey);
    wrintf("ComPrivateKey_InitializePtr: %i", r);
    if (r == 1) {
      device->m_PrivateKey = privateKey;
    } else if (privateKey != nullptr) {
      ComPrivateKey_DisposePtr(&privateKey);
    }
    ComPublicKey* publicKey = nullptr;
    r = ComPublicKey_InitializePtr(text, &publicKey);
    wrintf("ComPublicKey_InitializePtr: %i", r);
    if (r == 1) {
      device->m_PublicKey = publicKey;
    } else if (publicKey != nullptr) {
      ComPublicKey_DisposePtr(&publicKey);
    }
    wrintf(">>>>>>>>>>>>>>>>>>>dIdeDevice_SetKey: %s\n", text);
  }
  return 0;
}

void dIdeDevice_Cleanup(dIdeDevice* device) {
  wrintf("dIdeDevice_Dispose(%p): %s\r\n", static_cast<void*>(device), ComValue_ToString(&device->network));
  // Each session leaves the list before detach is called, so the loop does not depend on detach
  // removing it. The null check ends the loop should the count and the nodes disagree.
  while (device->m_Sessions.m_Count > 0) {
    dIdeSession* s = static_cast<dIdeSession*>(LinkedList_RemoveFirst(&device->m_Sessions));
    if (s == nullptr) break;
    if (device->m_SessionOps != nullptr && device->m_SessionOps->detach != nullptr) device->m_SessionOps->detach(s);
  }
  LinkedList_Dispose(&device->m_Sessions);
  device->m_SessionCursor = nullptr;
  dIdeSegment_Cleanup(device);
  if (device->m_PrivateKey != nullptr) ComPrivateKey_DisposePtr(&device->m_PrivateKey);
  if (device->m_PublicKey != nullptr) ComPublicKey_DisposePtr(&device->m_PublicKey);
}

int dIdeDevice_SendMessage(dIdeDevice* device, ComMessage* message, uint64_t timeout, int retries) {
  if (message->state != ComMessage_State_INIT) return 1;
  dIdeTransport* t = device->m_Transport;
  if (t == nullptr) return -2;
  uint64_t now = dIdeTransport_Now(t);
  message->src = device->id;
  if (timeout < dIdeTransport_MinTimeout) timeout = dIdeTransport_MinTimeout;

  int max = dIdeTransport_GetMaxSize(t, message);
  if (max < dIdeTransport_SegmentReserve + 1 ||
      message->body.m_DataSize <= static_cast<uint32_t>(max - dIdeTransport_SegmentReserve)) {
    return dIdeTransport_Internal_Enqueue(t, message, timeout, retries, now);
  }

  if (ComValue_Absent(&device->id)) return 2;
  if (ComValue_Absent(&message->dst)) {
    wrintf("No segmented broadcast!\r\n");
    return 3;
  }
  if (message->type == ComMessage_Type_UnAck) message->type = ComMessage_Type_Ack;
  message->timeout = timeout;
  message->retry = 0;
  message->retries = retries >= 2 ? retries : 0;
  message->nextRetry = 0;
  message->time = now;
  if (dIdeSegmentSender_Create(device, message) != 0) return -1;
  return 0;
}

int dIdeDevice_MessageReceived(dIdeDevice* device, ComMessage* message, uint64_t now) {
  bool req = ComMessage_MethodIs(message, "req");
  if (req) ComMessage_Print("dIdeDevice_MessageReceived", message);

  if (message->type == ComMessage_Type_ServiceRequest && message->method.m_Type == ComValue_Type_STRING &&
      device->m_Transport != nullptr) {
    if (ComMessage_MethodIs(message, "Discover_old")) {
      Answer(device, message, FillDiscoverOld);
    } else if (ComMessage_MethodIs(message, "Discover")) {
      Answer(device, message, FillDiscover);
    } else if (ComMessage_MethodIs(message, "Sign") && !message->cryptography.AES_Encrypted &&
               !message->cryptography.RSA_Encrypted) {
      // An encrypted request can only be read by its session, which answers it with
      // dIdeDevice_SignAnswer.
      if (SignRequestWellFormed(message)) Answer(device, message, FillSign);
    }
  }

  if (message->type == ComMessage_Type_SegmentRequest) {
    return dIdeSegmentReceiver_MessageReceived(device, message, now);
  }

  if (dIdeDevice_DispatchToSessions(device, message, now) > 0) return 1;
  if (ComMessage_IsServiceType(message->type)) return 0;
  if (device->m_FuncOut.received == nullptr) {
    if (req) wrintf("_Device->m_FuncOut.received NOT SET!\r\n");
    return 0;
  }
  return device->m_FuncOut.received(device->m_FuncOut.m_Context, message, now);
}

int dIdeDevice_AddSession(dIdeDevice* device, dIdeSession* session, const dIdeDevice_SessionOps* ops) {
  // The table may be exchanged only while the list is empty, because one table serves all listed
  // sessions.
  if (device->m_SessionOps != nullptr && ops != device->m_SessionOps && device->m_Sessions.m_Count > 0) return -2;
  if (LinkedList_AddLast(&device->m_Sessions, session) != 0) return -1;
  device->m_SessionOps = ops;
  return 0;
}

int dIdeDevice_RemoveSession(dIdeDevice* device, dIdeSession* session) {
  wrintf("dIdeDevice_RemoveSession(%p)\r\n", static_cast<void*>(session));
  if (LinkedList_Remove(&device->m_Sessions, session) == nullptr) return 1;
  // The cursor may stand on the node just removed, so it must not outlive it.
  device->m_SessionCursor = nullptr;
  return 0;
}

// Skips the list up to and including `after`, which is compared by address and not dereferenced.
// If `after` is no longer listed, nothing is found.
dIdeSession* dIdeDevice_FindSession(dIdeDevice* device, const ComValue* function, const ComValue* channel,
                                    dIdeSession* after) {
  if (device->m_SessionOps == nullptr || device->m_SessionOps->address == nullptr) return nullptr;
  bool started = after == nullptr;
  for (LinkedList_Node* n = device->m_Sessions.m_First; n != nullptr; n = n->m_Next) {
    dIdeSession* s = static_cast<dIdeSession*>(n->m_Value);
    if (!started) {
      started = s == after;
      continue;
    }
    dIdeDevice_SessionAddress a{};
    device->m_SessionOps->address(s, &a);
    if (a.function != nullptr && a.channel != nullptr && Same(a.function, function) && Same(a.channel, channel))
      return s;
  }
  return nullptr;
}

int dIdeDevice_DispatchToSessions(dIdeDevice* device, ComMessage* message, uint64_t now) {
  const dIdeDevice_SessionOps* ops = device->m_SessionOps;
  if (ops == nullptr || ops->received == nullptr || device->m_Sessions.m_Count == 0) return 0;
  Buffer* body = &message->body;
  // A session may move the read position while decoding, so it is saved once and put back after
  // each call; the next session, and later the device's own `received`, start at the same byte.
  uint8_t* readPtr = body->m_ReadPtr;
  int taken = 0;
  dIdeSession* s = nullptr;
  // A session may take a message and, while doing so, dispose another session: find the
  // next match again from the one just served.
  while ((s = dIdeDevice_FindSession(device, &message->function, &message->channel, s)) != nullptr) {
    if (ops->received(s, message, now) == 1) taken++;
    if (body->m_Buffer != nullptr) Buffer_SetReadPtr(body, readPtr);
    // A session that left the list during the call gives no position to continue from, so the
    // round ends.
    if (!LinkedList_Contains(&device->m_Sessions, s)) break;
  }
  return taken;
}

void dIdeDevice_RemoveCallbacks(dIdeDevice* device, void* context) {
  if (device->m_Transport != nullptr) dIdeTransport_RemoveCallbacks(device->m_Transport, context);
  for (LinkedList_Node* n = device->m_SegmentSenders.m_First; n != nullptr; n = n->m_Next) {
    dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(n->m_Value);
    // A message still in the transport queue is left to dIdeTransport_RemoveCallbacks, called
    // above; the others are handled here.
    if (s->m_Message != nullptr && (device->m_Transport == nullptr ||
                                    !LinkedList_Contains(&device->m_Transport->m_Queue, s->m_Message)))
      ComMessage_RemoveCallbacks(s->m_Message, context);
  }
  for (LinkedList_Node* n = device->m_SegmentReceivers.m_First; n != nullptr; n = n->m_Next) {
    dIdeSegmentReceiver* r = static_cast<dIdeSegmentReceiver*>(n->m_Value);
    if (r->m_Message != nullptr) ComMessage_RemoveCallbacks(r->m_Message, context);
  }
}

void dIdeDevice_SetSignPolicy(dIdeDevice* device, dIdeDevice_SignPolicyFunction policy, void* context) {
  device->m_SignPolicy = policy;
  device->m_SignPolicyContext = context;
}

int dIdeDevice_SignAnswer(dIdeDevice* device, const ComMessage* request, int proven, Buffer* answer) {
  if (!SignRequestWellFormed(request)) return 1;
  const uint8_t* data = request->body.m_ReadPtr + 2;
  uint32_t n = request->body.m_ReadPtr[1];

  int8_t code = dIdeDevice_Sign_OK;
  uint8_t signature[1024];
  size_t length = sizeof(signature);
  if (!proven || device->m_SignPolicy == nullptr ||
      device->m_SignPolicy(device->m_SignPolicyContext, device, request) != 1) {
    code = dIdeDevice_Sign_Failed;
  } else if (device->m_PrivateKey == nullptr) {
    code = dIdeDevice_Sign_NoKey;
  } else {
    ComKey* key = ComPrivateKey_SoftUnlock(device->m_PrivateKey);
    if (key == nullptr) {
      code = dIdeDevice_Sign_Locked;
    } else {
      int r = ComKey_CreateSignature(key, data, n, signature, &length);
      wrintf("ComKey_CreateSignature(%i): size = %i\r\n", r, r == 0 ? static_cast<int>(length) : 0);
      if (r != 0) {
        code = dIdeDevice_Sign_Failed;
      } else if (length > 255) {
        code = dIdeDevice_Sign_TooLong;
      }
    }
  }
  if (Buffer_AddInt8(answer, code) != 0) return -1;
  if (code != dIdeDevice_Sign_OK) return 0;
  if (Buffer_AddUInt8(answer, static_cast<uint8_t>(length)) != 0 ||
      Buffer_AddBuffer(answer, signature, static_cast<uint32_t>(length)) != 0)
    return -1;
  return 0;
}
