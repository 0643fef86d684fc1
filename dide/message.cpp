/*
 * Creates, fills, copies and prints the message records that the layers pass to one another. A
 * record is zeroed and given its body by ComMessage_Initialize, on the heap by way of
 * ComMessage_InitializePtr, and must end in the matching dispose call, because the body may own
 * storage. Header fields travel between records through ComMessage_Set, which leaves body and
 * callbacks where they are. Senders hang event callbacks on a record, and ComMessage_EventCallback
 * later asks them in turn until one answers. The name tables and bounds-checked lookups serve the
 * debug dump.
 */
#include "dide/message.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/log.hpp"

// Entries are found by enum value, so their order must follow ComMessage_Type. The length is fixed
// by the Count constant: a new enum value without a text here would leave a null pointer in the
// table, which NameOf would return instead of "?".
const char* const ComMessage_Type_PRI[ComMessage_Type_Count] = {
    "NONE",     "Service",  "ServiceRequest",  "ServiceResponse", "ConfirmServiceResponse",
    "UnAck",    "Ack",      "ConfirmAck",      "Request",         "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};

const char* const ComMessage_State_PRI[ComMessage_State_Count] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};

const char* const ComMessage_Content_PRI[ComMessage_Content_Count] = {"RAW", "STRING", "JSON"};

const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count] = {
    "NONE", "DIDE", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "PWRLOG", "BRISK",
};

const char* const ComMessage_Event_PRI[ComMessage_Event_Count] = {
    "SENDING",  "SENT",    "RESENT",  "SEGMENTED",   "REQUESTING", "TRANSFERING",
    "RESPONSE", "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT", "ERROR",
    "REMOVED",  "CHUNK_START", "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR",
};

namespace {

// N is deduced from the table, so the bound follows its declared length. With the 14 type names,
// 13 gives "ConfirmSegmentResponse" and 14 gives "?".
template <size_t N>
const char* NameOf(const char* const (&table)[N], uint64_t value) {
  return value < N ? table[value] : "?";
}

const char* TrueFalse(uint8_t flag) { return flag ? "True" : "False"; }

// Two digits a byte without separators: 0x0a 0xff prints as 0aff.
void PrintHex(const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) Log_Printf("%02x", data[i]);
}

}  // namespace

const char* ComMessage_TypeName(uint32_t type) { return NameOf(ComMessage_Type_PRI, type); }
const char* ComMessage_StateName(uint32_t state) { return NameOf(ComMessage_State_PRI, state); }
const char* ComMessage_ContentName(uint32_t content) { return NameOf(ComMessage_Content_PRI, content); }
const char* ComMessage_ProtoTypeName(uint32_t proto) { return NameOf(ComMessage_ProtoType_PRI, proto); }
const char* ComMessage_EventName(int event) {
  return event < 0 ? "?" : NameOf(ComMessage_Event_PRI, static_cast<uint64_t>(event));
}

void ComMessage_FuncOut_Clear(ComMessage_FuncOut* funcOut) { *funcOut = ComMessage_FuncOut{}; }
void ComMessage_FuncIn_Clear(ComMessage_FuncIn* funcIn) { *funcIn = ComMessage_FuncIn{}; }

// The pointers are stored even when null, which is how a handler of an earlier owner disappears.
// m_Reserved keeps its value; the Clear functions reset that too.
void ComMessage_FuncOut_Bind(ComMessage_FuncOut* funcOut, void* context, ComMessage_NextFunction next,
                             ComMessage_ReceivedFunction received, ComMessage_JSONFunction json) {
  funcOut->m_Context = context;
  funcOut->next = next;
  funcOut->received = received;
  funcOut->json = json;
}

void ComMessage_FuncIn_Bind(ComMessage_FuncIn* funcIn, void* context, ComMessage_GetMaxSizeFunction getMaxSize) {
  funcIn->m_Context = context;
  funcIn->GetMaxSize = getMaxSize;
}

int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t size) {
  // The old content is overwritten unseen. A record that still owns a body must be disposed before
  // it is initialized again, or that storage is lost.
  std::memset(message, 0, sizeof(*message));
  message->type = type;
  if (size != 0) {
    if (Buffer_Initialize(&message->body, size) != 0) {
      // After a failed allocation the whole record is zero again, type included, so no half-made
      // body is left behind.
      std::memset(message, 0, sizeof(*message));
      return -1;
    }
    // A growable body alone gets a step; one of positive size keeps its fixed capacity.
    if (size < 0) message->body.m_ExpandStep = ComMessage_GrowStep;
  }
  return 0;
}

int ComMessage_InitializePtr(uint32_t type, int32_t size, ComMessage** out) {
  *out = nullptr;
  // The nothrow form turns an exhausted heap into a null pointer and so into code -1, instead of
  // an exception.
  ComMessage* message = new (std::nothrow) ComMessage{};
  if (message == nullptr) return -1;
  if (ComMessage_Initialize(message, type, size) != 0) {
    delete message;
    return -2;
  }
  *out = message;
  return 0;
}

void ComMessage_Dispose(ComMessage* message) {
  if (message == nullptr) return;
  // Buffer_Dispose frees only storage the buffer allocated; a borrowed body stays.
  Buffer_Dispose(&message->body);
  // Wiping comes last, since it erases the buffer pointer that Buffer_Dispose needs.
  std::memset(message, 0, sizeof(*message));
}

void ComMessage_DisposePtr(ComMessage* message) {
  if (message == nullptr) return;
  ComMessage_Dispose(message);
  // The record itself must come from new. One on the stack or inside another object takes
  // ComMessage_Dispose instead.
  delete message;
}

// Because the body of dst is untouched, dIdeNetwork_NextMessage can copy a header into its
// caller's record and then still write into the buffer that caller supplied.
void ComMessage_Set(ComMessage* dst, const ComMessage* src) {
  if (dst == src) return;
  dst->type = src->type;
  dst->proto = src->proto;
  dst->content = src->content;
  dst->highSpeed = src->highSpeed;
  dst->id = src->id;
  dst->src = src->src;
  dst->dst = src->dst;
  dst->sequence = src->sequence;
  dst->network = src->network;
  dst->function = src->function;
  dst->channel = src->channel;
  dst->method = src->method;
  dst->segment = src->segment;
  dst->hops = src->hops;
  dst->retry = src->retry;
  dst->cryptography = src->cryptography;
  std::memcpy(dst->signer, src->signer, sizeof(dst->signer));
}

// The type is tested first, as the string member means something only for a STRING. A cleared
// method therefore matches no name. The name must not be null.
bool ComMessage_MethodIs(const ComMessage* message, const char* name) {
  return message->method.m_Type == ComValue_Type_STRING && std::strcmp(message->method.m_Value.string, name) == 0;
}

bool ComMessage_IsServiceType(uint32_t type) {
  return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
         type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

int ComMessage_SetMethodString(ComMessage* message, const char* text) {
  size_t n = text == nullptr ? 0 : std::strlen(text);
  // The length is checked before anything is cleared, so a refused text leaves the old method in
  // place: 128 characters pass, 129 give -1. A null text counts as length 0 and just clears the
  // method.
  if (n > ComMessage_MethodMax) return -1;
  ComValue_Clear(&message->method);
  if (n > 0) ComValue_SetString(&message->method, text, 0);
  return 0;
}

int ComMessage_AddCallback(ComMessage* message, void* context, ComMessage_EventFunction function) {
  for (ComMessage_Callback& slot : message->callbacks) {
    // A null function marks a free slot. Registering the same function twice takes two slots, and
    // it is then asked twice if it answers 0.
    if (slot.m_Function == nullptr) {
      slot.m_Context = context;
      slot.m_Function = function;
      return 0;
    }
  }
  return -1;
}

int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* related, uint64_t now) {
  // The callback registered last (highest slot) is asked first.
  for (int i = ComMessage_CallbackSlots - 1; i >= 0; --i) {
    // The slot is copied, so the call uses one consistent context and function even if the
    // callback edits the list.
    ComMessage_Callback slot = message->callbacks[i];
    if (slot.m_Function == nullptr) continue;
    int r = slot.m_Function(slot.m_Context, event, message, related, now);
    // A non-zero answer leaves without touching the message again. After a 0 the loop reads the
    // next slot, so a callback that answers 0 must not have freed the message.
    if (r != 0) return r;
  }
  return 0;
}

void ComMessage_Print(const char* title, ComMessage* m) {
  if (Log_IsQuiet()) return;
  // Milliseconds shown as a UTC date-time text with the milliseconds dropped.
  char timeText[32] = "";
  time_t seconds = static_cast<time_t>(m->time / 1000);
  struct tm tmv {};
  // If the conversion fails, timeText stays empty and the raw number is printed with empty
  // parentheses.
  if (gmtime_r(&seconds, &tmv) != nullptr) std::strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &tmv);

  Log_Printf("\r\n-----------%s-------------\r\n", title != nullptr ? title : "");
  Log_Printf("type(%u): %s\r\n", m->type, ComMessage_TypeName(m->type));
  Log_Printf("state(%u): %s\r\n", m->state, ComMessage_StateName(m->state));
  Log_Printf("proto(%u): %s\r\n", m->proto, ComMessage_ProtoTypeName(m->proto));
  Log_Printf("content(%u): %s\r\n", m->content, ComMessage_ContentName(m->content));
  Log_Printf("highSpeed: %s\r\n", TrueFalse(m->highSpeed));
  Log_Printf("hops: %u\r\n", static_cast<unsigned>(m->hops));
  Log_Printf("retry: %u\r\n", static_cast<unsigned>(m->retry));
  Log_Printf("time: %lu (%s)\r\n", static_cast<unsigned long>(m->time), timeText);
  // ComValue_ToString shares one static buffer: print each value before the next call.
  Log_Printf("id: %s\r\n", ComValue_ToString(&m->id));
  Log_Printf("sequence: %s\r\n", ComValue_ToString(&m->sequence));
  Log_Printf("network: %s\r\n", ComValue_ToString(&m->network));
  Log_Printf("src: %s\r\n", ComValue_ToString(&m->src));
  Log_Printf("dst: %s\r\n", ComValue_ToString(&m->dst));
  Log_Printf("function: %s\r\n", ComValue_ToString(&m->function));
  Log_Printf("channel: %s\r\n", ComValue_ToString(&m->channel));
  Log_Printf("method: %s\r\n", ComValue_ToString(&m->method));
  Log_Printf("segment.id: %s\r\n", ComValue_ToString(&m->segment.id));
  Log_Printf("segment.address: %u\r\n", m->segment.address);
  Log_Printf("segment.size = %u\r\n", m->segment.size);
  Log_Printf("cryptography.RSA_Signed: %s\r\n", TrueFalse(m->cryptography.RSA_Signed));
  Log_Printf("cryptography.RSA_Validated: %s\r\n", TrueFalse(m->cryptography.RSA_Validated));
  Log_Printf("cryptography.RSA_Encrypted: %s\r\n", TrueFalse(m->cryptography.RSA_Encrypted));
  Log_Printf("cryptography.RSA_Decrypted: %s\r\n", TrueFalse(m->cryptography.RSA_Decrypted));
  Log_Printf("cryptography.AES_Encrypted: %s\r\n", TrueFalse(m->cryptography.AES_Encrypted));
  Log_Printf("cryptography.AES_Decrypted: %s\r\n", TrueFalse(m->cryptography.AES_Decrypted));

  const Buffer& b = m->body;
  // BODY shows what is still unread and RAW all that was written. When a reader has taken 7 of 30
  // bytes, the dump says BODY(23b) and RAW(30b). Without a buffer both counts are 0. Printing does
  // not move the read position.
  uint32_t unread = b.m_Buffer != nullptr ? b.m_BytesLeft : 0;
  uint32_t written = b.m_Buffer != nullptr ? b.m_DataSize : 0;
  Log_Printf("BODY(%ub): ", unread);
  if (unread > 0 && b.m_ReadPtr != nullptr) PrintHex(b.m_ReadPtr, unread);
  Log_Printf("\r\nRAW(%ub): ", written);
  if (written > 0) PrintHex(b.m_Buffer, written);
  Log_Printf("\r\n-------------------------------\r\n\r\n");
}
