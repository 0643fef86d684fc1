#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"
#include "runtime/eventhooks.hpp"
#include "security/aes.hpp"
#include "security/publickey.hpp"

// dIdeSession: a service's endpoint on a dIde device, addressed by (function, channel)
// and optionally bound to one remote device (dst). It checks signatures, decrypts RSA-
// and AES-encrypted bodies, keeps itself alive with "CF" service messages, answers JSON
// requests through its owner's handler, and sets up an encrypted sub-session with a
// fresh AES-256 key exchanged under RSA (the "Encrypt" handshake). Its owner only ever
// sees plain messages.

struct dIdeDevice;
struct json_t;

// Events raised on m_EventHooks (the data is the session concerned).
enum dIdeSession_Event : int32_t {
  dIdeSession_Event_NewEncryptSpawn = 0,
  dIdeSession_Event_EncryptUnSpawned = 1,
  dIdeSession_Event_Encrypted = 2,
  dIdeSession_Event_EncryptFailed = 3,
  dIdeSession_Event_Uncrypted = 4,
  dIdeSession_Event_RemoteMissingPublicKey = 5,
  dIdeSession_Event_RemoteValidated = 6,  // name only
  dIdeSession_Event_Reconfigured = 7,     // name only
  dIdeSession_Event_Disposed = 8,
  dIdeSession_Event_Signed = 9,           // name only
  dIdeSession_Event_Count = 10,
};
extern const char* const dIdeSession_Event_PRI[dIdeSession_Event_Count];

// Encryption state.
enum dIdeSession_Encryption : int {
  dIdeSession_Encryption_None = 0,
  dIdeSession_Encryption_Wanted = 1,       // the owner asks for an encrypted sub-session
  dIdeSession_Encryption_Requested = 2,    // "Encrypt" sent, answer pending
  dIdeSession_Encryption_Established = 3,  // this session has an encrypted child
  dIdeSession_Encryption_Keyed = 4,        // this session itself is encrypted
};

// Timing of the session (monotonic ms).
inline constexpr uint64_t dIdeSession_WorkPeriodMs = 100;         // the transport works sessions this often
inline constexpr uint64_t dIdeSession_KeepAliveYoungMs = 1000;    // "CF" period while younger than 10 s
inline constexpr uint64_t dIdeSession_YoungMs = 10000;
inline constexpr uint64_t dIdeSession_KeepAliveKeyedMs = 2000;    // "CF" period of an encrypted session
inline constexpr uint64_t dIdeSession_KeepAliveMs = 10000;        // "CF" period otherwise
inline constexpr uint64_t dIdeSession_ExpiryMs = 10000;           // encrypted sessions live this long per "CF"
inline constexpr uint64_t dIdeSession_EncryptRetryMs = 2500;
inline constexpr uint64_t dIdeSession_EncryptKeyWaitMs = 5000;    // while the remote key is unknown
inline constexpr uint64_t dIdeSession_EncryptAfterExpiryMs = 1000;

inline constexpr uint32_t dIdeSession_KeyBytes = 32;
inline constexpr uint32_t dIdeSession_SignatureBytes = 128;
inline constexpr uint32_t dIdeSession_SignatureBlock = 16 + 1 + dIdeSession_SignatureBytes;

// What a session parses of a JSON body from the wire. The largest document a command
// carries is a logic application; anything larger is refused before it is parsed (the
// parser's memory grows many times the text's size), as is nesting deeper than any
// document of ours.
inline constexpr uint32_t dIdeSession_DefaultJsonLimit = 1024 * 1024;  // bytes of text, setting "json_limit"
inline constexpr uint32_t dIdeSession_MinJsonLimit = 1024;
inline constexpr int dIdeSession_JsonMaxDepth = 64;  // arrays and objects inside each other
void dIdeSession_SetJsonLimit(uint32_t bytes);
uint32_t dIdeSession_JsonLimit();

// A refused signature (unknown key, bad signature) is logged once per sender and minute;
// the senders remembered are bounded, and what they do not cover is counted and logged
// once a minute.
inline constexpr uint64_t dIdeSession_RefusalLogMs = 60000;
inline constexpr int dIdeSession_RefusalSenders = 32;

// Answers kept for repeated requests (at most once per sender and request id).
inline constexpr int dIdeSession_KeptAnswers = 16;
// A sender repeats within its time-out, or after a reconnect (which alone takes 6 s) with
// the same id; a recycled 16-bit id is told apart by the request's body.
inline constexpr uint64_t dIdeSession_KeptAnswerMs = 60000;
inline constexpr uint32_t dIdeSession_KeptAnswerBytes = 256 * 1024;  // per session, all kept bodies together

// One kept answer: the request it answered and the response body (empty when the
// handler gave no answer).
struct dIdeSession_KeptAnswer {
  uint8_t m_Used;
  uint32_t m_Type;     // request type
  ComValue m_Src;      // the request's sender
  ComValue m_Id;       // the request's id
  ComValue m_Method;
  uint64_t m_RequestHash;    // FNV-1a of the request body: a recycled id with another body is a new request
  uint32_t m_RequestLength;
  uint64_t m_Expires;
  uint8_t m_Answered;  // 0: the request got no answer (none is repeated)
  uint32_t m_Content;  // content kind of the answer
  uint8_t* m_Body;     // answer body (malloc), m_BodyLength bytes
  uint32_t m_BodyLength;
};

struct dIdeSession {
  uint8_t m_Owned;            // freed by dIdeSession_Dispose
  uint8_t m_Dispose;          // the next work call disposes the session
  uint8_t m_RemoteValidated;  // the last "Encrypt" request was signed and validated

  dIdeDevice* m_Device;

  uint8_t m_UUID[16];
  char m_UUIDText[37];

  ComValue function;
  ComValue channel;
  ComValue dst;  // NONE: any remote

  ComMessage_FuncOut m_FuncOut;  // owner: next, received, json

  uint64_t m_Created;
  uint64_t m_KeepAlive;    // next "CF" due
  uint64_t m_Expires;      // 0: never expires
  uint64_t m_NextEncrypt;  // next "Encrypt" attempt

  int m_EncryptionState;   // dIdeSession_Encryption

  uint8_t m_PendingKey[dIdeSession_KeyBytes];  // generated for an "Encrypt" request
  uint32_t m_PendingKeyLength;

  LUM_AESKeyBlock m_Key;   // the session key (state 4); never logged

  ComPublicKey* m_RemoteKey;  // spawned sessions: the key that validated "Encrypt" (borrowed from the key store)
  // Keyed sessions: the handshake proved that the peer is `dst` (our child: the key went
  // sealed under dst's public key; a spawn: "Encrypt" was signed by dst's own key).
  uint8_t m_PeerProven;

  LinkedList m_Spawned;            // sessions this session created as server
  dIdeSession* m_EncryptedChild;   // the session this session created as client
  dIdeSession* m_Parent;           // for spawned sessions and children: who made them

  LinkedList m_EventHooks;         // EventHook records, owned (dIdeSession_AddEventHook)

  dIdeSession_KeptAnswer m_Kept[dIdeSession_KeptAnswers];
  uint32_t m_KeptBytes;

  // Counters for diagnostics and tests.
  uint32_t m_HandlerCalls;   // JSON handler runs
  uint32_t m_Repeats;        // requests answered from a kept answer
  uint32_t m_Refused;        // messages dropped (signature, decryption, malformed)
};

// Public keys of peers are looked up through this hook (the authentication client fills
// it): uuidText names the key; mode 1 also starts fetching an unknown key. 0 and *out
// set when the key is held; anything else when it is not (yet). Without a hook no peer
// key is known.
using dIdeSession_KeyLookupFunction = int (*)(void* context, const char* uuidText, int mode, ComPublicKey** out);
void dIdeSession_SetKeyLookup(void* context, dIdeSession_KeyLookupFunction lookup);
// Runs the hook. 0 found; -1 no hook or not held.
int dIdeSession_LookupKey(const char* uuidText, int mode, ComPublicKey** out);

// Creates a session on the device (logs "dIdeSession_Initialize: %p"): the UUID from the
// text (none: all zero), copies of the three values (any may be null), hooks and timers
// cleared so that the first work call sends a keep-alive, owned, appended to the
// device's session list. 0; -1 no memory; -2 the list append failed.
int dIdeDevice_CreateSession(dIdeDevice* device, const char* uuidText, const ComValue* function,
                             const ComValue* channel, const ComValue* dst, dIdeSession** out);

// A message to send from this session (through its innermost encrypted child): queued in
// the transport in state INIT with proto DIDE, src/network of the device, dst (argument,
// else the session's), function, channel and method. 0; -1 no transport or a full queue;
// -2 no device; -3 method longer than 128 characters (the message is marked REMOVE).
int dIdeSession_CreateMessage(dIdeSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t size, ComMessage** out);
// The transport's response to a request. 0; -4 no device; -2 no transport; otherwise the
// transport's result.
int dIdeSession_CreateResponseMessage(dIdeSession* session, int32_t size, ComMessage* request, ComMessage** out);
// Sends a message made by the two above. 0; -1 refused by the child or memory; -2 no
// device; -6 encryption failed; -7 the body could not grow or the device refused it.
int dIdeSession_SendMessage(dIdeSession* session, ComMessage* message, uint64_t timeout, int retries,
                            ComMessage_EventFunction callback, void* context);
// Marks a created but unsent message REMOVE.
void dIdeSession_DestroyMessage(dIdeDevice* device, ComMessage* message);

// Makes the session encrypted with this 32-byte key (only from state 0): state 4, event
// Encrypted, keep-alive due at once. The key itself is never logged.
void dIdeSession_SetEncryptionKey(dIdeSession* session, const uint8_t key[dIdeSession_KeyBytes]);

// Asks for an encrypted child session towards the session's remote (its dst): -3 when the
// remote is no UUID (logged "Cannot create encryped session! RemoteID is not a UUID: %s"),
// 1 when the session is already in an encryption state, 0 when the handshake is wanted now.
int dIdeSession_Encrypt(dIdeSession* session);

// Clears every callback slot with this context in the transport's queue and in the
// device's segment transfers, for the session, its child and its spawned sessions.
void dIdeSession_RemoveCallbacks(dIdeSession* session, void* context);

// Adds a hook for `event` (EVENTHOOK_ANY: every event) on the session's hooks; the data
// passed to the callback is the dIdeSession concerned. 0, or -1 without memory.
int dIdeSession_AddEventHook(dIdeSession* session, int32_t event, void* context, EventHook_Callback callback);

// Disposes spawned sessions and the child, raises Disposed, leaves the device, frees the
// record when owned.
void dIdeSession_Dispose(dIdeSession* session);

// Called by the transport every 100 ms for each session of a device.
void dIdeSession_Work(dIdeSession* session, uint64_t now);

// Called by the device for each session whose function and channel equal the message's.
// 1 when the session took the message, else 0. The device restores the body read
// position after each session.
int dIdeSession_MessageReceived(dIdeSession* session, ComMessage* message, uint64_t now);

// Decrypts a copy of an RSA- or AES-encrypted message into out (a caller-owned record
// that this call initialises; dispose it with ComMessage_Dispose). 0; -1 no private key;
// -2 the key cannot be unlocked; -3 RSA failure; -4 not keyed; -5 short body; -6 AES
// failure; -7 no memory.
int dIdeSession_DecryptMessage(dIdeSession* session, ComMessage* message, ComMessage* out);

// Callbacks placed by the session.
int dIdeSession_EncryptedMessageCallback(void* session, int event, ComMessage* message, ComMessage* related,
                                         uint64_t now);
int dIdeSession_Encrypt_Callback(void* session, int event, ComMessage* message, ComMessage* related,
                                 uint64_t now);

// Reads the JSON text at the body's read position, which must end in a NUL byte inside
// the body (explicit length; a body without it is a failure), be at most the JSON limit
// long and nest at most dIdeSession_JsonMaxDepth deep (both checked before parsing). The
// document, or null (logged as the failures "ComMessage_ReadJSON: ...").
json_t* ComMessage_ReadJSON(ComMessage* message);
