#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"

struct json_t;  // jansson document (session JSON handlers)

// One dIde message: addressing, kind, delivery state, per-message delivery parameters,
// the sender's event callbacks, the cryptography flags and a byte body. Every layer of
// the stack creates, copies, routes and destroys these records.

enum ComMessage_Type : uint32_t {
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,
  ComMessage_Type_ServiceRequest = 2,
  ComMessage_Type_ServiceResponse = 3,
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,
  ComMessage_Type_Ack = 6,
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,
  ComMessage_Type_Response = 9,
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,
  ComMessage_Type_SegmentResponse = 12,
  ComMessage_Type_ConfirmSegmentResponse = 13,
  ComMessage_Type_Count = 14,
};

enum ComMessage_State : uint32_t {
  ComMessage_State_INIT = 0,
  ComMessage_State_ENQUEUED = 1,
  ComMessage_State_WAITING = 2,
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,
  ComMessage_State_ERROR = 7,
  ComMessage_State_RECEIVED = 8,
  ComMessage_State_Count = 9,
};

enum ComMessage_Content : uint32_t {
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
  ComMessage_Content_Count = 3,
};

enum ComMessage_ProtoType : uint32_t {
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_DIDE = 1,
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_PWRLOG = 7,
  ComMessage_ProtoType_BRISK = 8,
  ComMessage_ProtoType_Count = 9,
};

enum ComMessage_Event : int {
  ComMessage_Event_SENDING = 0,
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
  ComMessage_Event_Count = 18,
};

// Names by value, as printed by ComMessage_Print.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_Count];
extern const char* const ComMessage_State_PRI[ComMessage_State_Count];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_Count];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_Count];

// Name of a value, or "?" outside the table (values can come from the wire).
const char* ComMessage_TypeName(uint32_t type);
const char* ComMessage_StateName(uint32_t state);
const char* ComMessage_ContentName(uint32_t content);
const char* ComMessage_ProtoTypeName(uint32_t proto);
const char* ComMessage_EventName(int event);

struct ComMessage;

// What an event callback answers. `related` is the reply for RESPONSE and CONFIRMED, null
// otherwise.
enum ComMessage_CallbackResult : int {
  ComMessage_Callback_NotHandled = 0,   // the next slot is asked
  ComMessage_Callback_Finished = 1,     // handled; the request is done
  ComMessage_Callback_Unchanged = 2,    // handled; the request's state is left as it is
  ComMessage_Callback_KeepWaiting = 3,  // handled; the request waits for further replies
};
using ComMessage_EventFunction = int (*)(void* context, int event, ComMessage* message, ComMessage* related,
                                         uint64_t now);

inline constexpr int ComMessage_CallbackSlots = 4;

struct ComMessage_Callback {
  void* m_Context;
  ComMessage_EventFunction m_Function;
};

struct ComMessage_Segment {
  ComValue id;
  uint32_t size;     // total size of the segmented payload
  uint32_t address;  // offset of this segment's data in the payload
};

struct ComMessage_Cryptography {
  uint8_t RSA_Signed;
  uint8_t RSA_Validated;
  uint8_t RSA_Encrypted;
  uint8_t RSA_Decrypted;
  uint8_t AES_Encrypted;
  uint8_t AES_Decrypted;
};

struct ComMessage {
  uint32_t type;     // ComMessage_Type
  uint32_t state;    // ComMessage_State
  uint32_t proto;    // ComMessage_ProtoType
  uint32_t content;  // ComMessage_Content
  ComValue id;
  ComValue src;
  ComValue dst;      // NONE: broadcast
  ComValue sequence;
  ComValue network;
  ComValue function;
  ComValue channel;
  ComValue method;   // only ever a STRING of at most 128 characters
  ComMessage_Segment segment;
  Buffer body;       // owned when the message was created with a size
  uint64_t timeout;  // ms the transport keeps the message (minimum 100)
  uint64_t time;     // monotonic ms: queued for sending, or received
  ComMessage_Callback callbacks[ComMessage_CallbackSlots];
  uint8_t highSpeed;
  int retries;       // transmissions planned within the time-out (0: one)
  uint8_t retry;     // transmissions repeated so far
  uint64_t nextRetry;  // 0: none due
  uint8_t hops;
  ComMessage_Cryptography cryptography;
  uint8_t signer[16];  // key UUID that validated the signature (valid with RSA_Validated)
};

// ---- Layer bindings --------------------------------------------------------------------

// next(context, message, now): fills the caller's message (body buffer supplied by the
// caller); 1 produced one, 0 nothing, negative failure.
using ComMessage_NextFunction = int (*)(void* context, ComMessage* message, uint64_t now);
// received(context, message, now): 1 when the message was consumed.
using ComMessage_ReceivedFunction = int (*)(void* context, ComMessage* message, uint64_t now);
// Session JSON handler: (context, message, document, out result) -> int code.
using ComMessage_JSONFunction = int (*)(void* context, ComMessage* message, json_t* document, json_t** out);
// GetMaxSize(context, message): largest body that fits below, in bytes.
using ComMessage_GetMaxSizeFunction = int (*)(void* context, ComMessage* message);

// Towards the upper layer.
struct ComMessage_FuncOut {
  uint32_t m_Reserved;
  void* m_Context;
  ComMessage_NextFunction next;
  ComMessage_ReceivedFunction received;
  ComMessage_JSONFunction json;
};

// Towards the lower layer.
struct ComMessage_FuncIn {
  uint32_t m_Reserved;
  void* m_Context;
  ComMessage_GetMaxSizeFunction GetMaxSize;
};

void ComMessage_FuncOut_Clear(ComMessage_FuncOut* funcOut);
void ComMessage_FuncIn_Clear(ComMessage_FuncIn* funcIn);

// Every slot of a binding at once; a slot not given is cleared, so a record joined again
// never keeps a handler of its last owner. The layer pairs have their own binders built on
// these (dIdeNetwork_BindLink, dIdeTransport_BindNetwork, dIdeTransport_BindBelow,
// wBus_CreateNetworkInterface); these two are for an upper or lower side of one's own.
void ComMessage_FuncOut_Bind(ComMessage_FuncOut* funcOut, void* context, ComMessage_NextFunction next,
                             ComMessage_ReceivedFunction received, ComMessage_JSONFunction json = nullptr);
void ComMessage_FuncIn_Bind(ComMessage_FuncIn* funcIn, void* context, ComMessage_GetMaxSizeFunction getMaxSize);

// ---- Operations ------------------------------------------------------------------------

inline constexpr uint32_t ComMessage_MethodMax = 128;
inline constexpr int32_t ComMessage_GrowStep = 64;

// Allocates a zeroed record of `type`. size > 0: owned body of exactly that capacity;
// size < 0: owned growable body (64 bytes, growing by 64); size 0: no body buffer.
// 0; -1 the record cannot be allocated; -2 the body cannot (the record is freed).
int ComMessage_InitializePtr(uint32_t type, int32_t size, ComMessage** out);
// The same on a caller-owned record. 0, or -1 when the body cannot be allocated.
int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t size);
// Frees an owned body and zeroes the record (a caller-owned record).
void ComMessage_Dispose(ComMessage* message);
// ComMessage_Dispose, then frees a record made by ComMessage_InitializePtr. Null is allowed.
void ComMessage_DisposePtr(ComMessage* message);

// Copies the header fields (type, proto, content, highSpeed, every ComValue, the segment
// fields, hops, retry, the cryptography flags, signer). Leaves state, body, timeout,
// time, retries, nextRetry and the callbacks of `dst` alone.
void ComMessage_Set(ComMessage* dst, const ComMessage* src);

// -1 (message unchanged) for a text of more than 128 characters; otherwise the method is
// cleared and, for a non-empty text, set to STRING text. 0.
int ComMessage_SetMethodString(ComMessage* message, const char* text);
// Whether the method is the STRING `name`.
bool ComMessage_MethodIs(const ComMessage* message, const char* name);
// The four service types (Service, ServiceRequest, ServiceResponse, ConfirmServiceResponse):
// the link's own dialogue, never handed to a device's upper layer.
bool ComMessage_IsServiceType(uint32_t type);

// Places {context, function} in the first empty slot. 0, or -1 when all four are taken.
int ComMessage_AddCallback(ComMessage* message, void* context, ComMessage_EventFunction function);

// Calls the callbacks from slot 4 down to slot 1, skipping empty ones, and stops at the
// first non-zero result, which it returns (0 when none answered).
int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* related, uint64_t now);

// Debug dump to standard output.
void ComMessage_Print(const char* title, ComMessage* message);
