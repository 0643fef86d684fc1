/*
 * Runs sessions on top of a device: it addresses and sends messages, takes in received ones, and
 * can put an AES-encrypted session over a plain one. Received messages pass the signature check,
 * the sender filter and decryption before they reach service handling, the JSON handler or the
 * owner's function. An "Encrypt" exchange carries a fresh key under RSA; the answering side spawns
 * a keyed session with a new id, and the asking side creates the matching child. Sending descends
 * to that child, which seals the body. dIdeSession_Work drives keep-alives, expiry and handshake
 * attempts, and answers are kept so that repeated requests are not handled twice.
 */
#include "dide/session.hpp"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dide/device.hpp"
#include "dide/transport.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "security/comkey.hpp"
#include "security/privatekey.hpp"
#include "security/random.hpp"

const char* const dIdeSession_Event_PRI[dIdeSession_Event_Count] = {
    "NewEncryptSpawn", "EncryptUnSpawned", "Encrypted",  "EncryptFailed", "Uncrypted",
    "RemoteMissingPublicKey", "RemoteValidated", "Reconfigured", "Disposed", "Signed",
};

namespace {

// Largest JSON text in bytes, its NUL not counted, shared by all sessions.
// dIdeSession_SetJsonLimit raises smaller values to dIdeSession_MinJsonLimit.
uint32_t g_JsonLimit = dIdeSession_DefaultJsonLimit;
void* g_KeyLookupContext = nullptr;
// Shared by all sessions. While it is null every lookup fails, so each signature counts as unknown
// and ClientEncrypt keeps waiting for a remote key.
dIdeSession_KeyLookupFunction g_KeyLookup = nullptr;

// "Encrypt" request body: version 1, command 1, key length, key.
constexpr uint8_t kEncryptVersion = 1;
constexpr uint8_t kEncryptCommand = 1;
// Three header bytes and the key. The key length travels in one byte, so dIdeSession_KeyBytes has
// to stay below 256.
constexpr uint32_t kEncryptPlainBytes = 3 + dIdeSession_KeyBytes;
// Answer codes of "Encrypt" (first body byte).
constexpr int8_t kEncryptOk = 0;
constexpr int8_t kEncryptRefused = 1;  // every refusal caused by the request: one code, no oracle
// Negative codes travel as one byte and are read back with Buffer_ReadInt8: -3 goes out as 0xFD.
// The asking side acts on 0 and 1 and only logs other codes.
constexpr int8_t kEncryptNoSession = -3;
// Followed by a second byte holding the hook's own negative result. A hook returning -5 gives the
// answer 0xFC 0xFB.
constexpr int8_t kEncryptHookRefused = -4;

constexpr uint64_t kJsonAnswerTimeout = 2000;
constexpr uint64_t kServiceAnswerTimeout = 1000;
constexpr uint64_t kKeepAliveTimeout = 1000;
constexpr uint64_t kEncryptUnsignedTimeout = 2000;
constexpr uint64_t kEncryptSignedTimeout = 4000;
constexpr int kEncryptSignedRetries = 4;
constexpr size_t kSignatureCapacity = 256;

// The types are compared first, so values of different types count as unequal whatever
// ComValue_Compare would make of them.
bool Equal(const ComValue& a, const ComValue& b) {
  return a.m_Type == b.m_Type && ComValue_Compare(&a, &b) == 0;
}

// Counts from the read position, not from the start of the body. Reading moves that position, so
// callers take the length and BodyHash before anything consumes the body, and after the signature
// block has been read.
uint32_t Unread(const ComMessage* m) { return m->body.m_Buffer != nullptr ? m->body.m_BytesLeft : 0; }

// Text of a ComValue in caller storage (ComValue_ToString shares one buffer).
struct ValueText {
  char m_Text[192];
  explicit ValueText(const ComValue* v) {
    if (ComValue_Format(v, m_Text, sizeof(m_Text)) < 0) std::snprintf(m_Text, sizeof(m_Text), "?");
  }
  // The pointer lives as long as the object. A temporary inside a wrintf argument lasts until that
  // whole expression ends, which is long enough for the call; storing the pointer beyond it would
  // leave it dangling.
  const char* c_str() const { return m_Text; }
};

// Drops the hooks' result. Where the result decides something, as for NewEncryptSpawn,
// ServerEncrypt calls EventHooks_NewEvent itself.
void Raise(dIdeSession* session, int32_t event, dIdeSession* data) {
  EventHooks_NewEvent(&session->m_EventHooks, event, data);
}

dIdeTransport* TransportOf(const dIdeSession* session) {
  return session->m_Device != nullptr ? session->m_Device->m_Transport : nullptr;
}

// Follows the encrypted children down to the session that really sends; a session without a child
// is its own innermost.
dIdeSession* Innermost(dIdeSession* session) {
  while (session->m_EncryptedChild != nullptr) session = session->m_EncryptedChild;
  return session;
}

// Writes through a volatile pointer, because a plain memset just before a free or the end of a
// scope may be dropped by the compiler as a dead store. A null pointer is fine as long as n is 0.
void Wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *b++ = 0;
}

// Xors each unread byte in and multiplies by a 64-bit prime; the unsigned product wraps by
// definition. This is no cryptographic hash, so FindKept also compares length, type, sender, id
// and method before it takes two requests for the same one.
uint64_t BodyHash(const ComMessage* m) {
  uint64_t h = 1469598103934665603ull;
  const uint8_t* p = m->body.m_ReadPtr;
  for (uint32_t i = 0, n = Unread(m); i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// ---- Messages of this session itself (not through its child) --------------------------

int CreateOwnMessage(dIdeSession* session, const ComValue* dst, uint32_t type, const char* method, int32_t size,
                     ComMessage** out) {
  *out = nullptr;
  // Results: -2 without a device, -1 without a transport or a message, -3 when the method cannot
  // be set; *out stays null in all three. An explicit dst wins over the session's own, and if
  // neither is present the message keeps the destination it was created with.
  if (session->m_Device == nullptr) return -2;
  dIdeTransport* transport = TransportOf(session);
  if (transport == nullptr) return -1;
  ComMessage* m = nullptr;
  if (dIdeTransport_CreateMessage(transport, type, size, &m) != 0 || m == nullptr) return -1;
  m->proto = ComMessage_ProtoType_DIDE;
  m->src = session->m_Device->id;
  m->network = session->m_Device->network;
  if (dst != nullptr && ComValue_Present(*dst)) {
    m->dst = *dst;
  } else if (ComValue_Present(session->dst)) {
    m->dst = session->dst;
  }
  m->function = session->function;
  m->channel = session->channel;
  if (ComMessage_SetMethodString(m, method) != 0) {
    m->state = ComMessage_State_REMOVE;
    return -3;
  }
  *out = m;
  return 0;
}

// Sends a message of this session as it is: no child, no encryption.
int SendPlain(dIdeSession* session, ComMessage* m, uint64_t timeout, int retries, ComMessage_EventFunction callback,
              void* context) {
  // A message that cannot be sent is already marked REMOVE when this returns non-zero, so a caller
  // that marks it again changes nothing.
  if (session->m_Device == nullptr) {
    m->state = ComMessage_State_REMOVE;
    return -2;
  }
  if (callback != nullptr) ComMessage_AddCallback(m, context, callback);
  int rc = dIdeDevice_SendMessage(session->m_Device, m, timeout, retries);
  if (rc != 0) {
    wrintf("dIdeDevice_SendMessage: %i\r\n", rc);
    m->state = ComMessage_State_REMOVE;
    return -7;
  }
  return 0;
}

// Replaces the body by `n` bytes, growing (or, for a fixed owned body, reallocating) it.
int SetBody(ComMessage* m, const uint8_t* bytes, uint32_t n) {
  Buffer* b = &m->body;
  // A new buffer is needed when there is none or when a fixed one is too small: a fixed 1-byte
  // body that has to take 300 bytes is disposed and allocated again, while an expandable one is
  // left for Buffer_AddBuffer to grow. The old content goes before the copy, so `bytes` must not
  // point into this body. With n 0 one byte is allocated and the body stays empty.
  if (b->m_Buffer == nullptr || (b->m_BufferSize < n && !b->m_Expandable)) {
    if (b->m_Buffer != nullptr && !b->m_Allocated) return -1;  // borrowed storage cannot be replaced
    Buffer_Dispose(b);
    if (Buffer_Initialize(b, static_cast<int32_t>(n > 0 ? n : 1)) != 0) return -1;
  }
  Buffer_Clear(b);
  if (n > 0 && Buffer_AddBuffer(b, bytes, n) != 0) return -1;
  return 0;
}

// An answer built from bytes, sent as a response to `request`.
int Answer(dIdeSession* session, ComMessage* request, uint32_t content, const uint8_t* bytes, uint32_t n,
           uint64_t timeout, bool plain) {
  // With `plain` the response leaves through this session's own device unsealed, which "Encrypt"
  // answers need because the asker does not hold a usable session yet. Otherwise it takes the
  // normal path and is sealed if this session or its child is keyed. The buffer is created with at
  // least one byte, even for an empty answer.
  ComMessage* r = nullptr;
  int rc = plain ? (session->m_Device == nullptr || TransportOf(session) == nullptr
                        ? -4
                        : dIdeTransport_CreateReponseMessage(TransportOf(session), static_cast<int32_t>(n > 0 ? n : 1),
                                                             request, &r))
                 : dIdeSession_CreateResponseMessage(session, static_cast<int32_t>(n > 0 ? n : 1), request, &r);
  if (rc != 0 || r == nullptr) {
    if (r != nullptr) r->state = ComMessage_State_REMOVE;
    return rc != 0 ? rc : -1;
  }
  r->content = content;
  if (n > 0 && Buffer_AddBuffer(&r->body, bytes, n) != 0) {
    r->state = ComMessage_State_REMOVE;
    return -1;
  }
  rc = plain ? SendPlain(session, r, timeout, 1, nullptr, nullptr)
             : dIdeSession_SendMessage(session, r, timeout, 1, nullptr, nullptr);
  if (rc != 0) r->state = ComMessage_State_REMOVE;
  return rc;
}

// ---- Kept answers (at most once per sender and request id) ----------------------------

void FreeKept(dIdeSession* session, dIdeSession_KeptAnswer* k) {
  // m_KeptBytes is the sum of the body lengths held in m_Kept, so it shrinks here together with
  // the body. Every slot is emptied through this function to keep that sum right; calling it on a
  // free slot does no harm.
  if (k->m_Body != nullptr) {
    session->m_KeptBytes -= k->m_BodyLength;
    std::free(k->m_Body);
  }
  *k = dIdeSession_KeptAnswer{};
}

// Without both a sender and an id a repetition cannot be told from a new request, so such messages
// are neither remembered nor found and are handled each time they arrive.
bool CanKeep(const ComMessage* m) { return ComValue_Present(m->src) && ComValue_Present(m->id); }

dIdeSession_KeptAnswer* FindKept(dIdeSession* session, const ComMessage* m, uint64_t hash, uint64_t now) {
  if (!CanKeep(m)) return nullptr;
  // Expired entries are freed in passing, there is no separate sweep. An entry matches only if
  // everything agrees, so a sender that reuses an id with another body gets its request handled as
  // a new one.
  for (dIdeSession_KeptAnswer& k : session->m_Kept) {
    if (!k.m_Used) continue;
    if (now >= k.m_Expires) {
      FreeKept(session, &k);
      continue;
    }
    if (k.m_Type == m->type && k.m_RequestHash == hash && k.m_RequestLength == Unread(m) && Equal(k.m_Src, m->src) &&
        Equal(k.m_Id, m->id) && Equal(k.m_Method, m->method)) {
      return &k;
    }
  }
  return nullptr;
}

// Records a request as handled. With `answered` false a repetition is still recognised, but
// HandleJSON then swallows it without a reply. `hash` and `requestLength` must be the values taken
// before the body was consumed, since FindKept compares them with those of a freshly arrived
// message.
void Keep(dIdeSession* session, const ComMessage* m, uint64_t hash, uint32_t requestLength, uint64_t now,
          bool answered, uint32_t content, const uint8_t* body, uint32_t n) {
  if (!CanKeep(m)) return;
  if (n > dIdeSession_KeptAnswerBytes) {
    // Too large to keep: the request is remembered as unanswered rather than answered twice.
    answered = false;
    n = 0;
  }
  // The oldest slot (or a free one) goes; kept bytes stay under the bound.
  dIdeSession_KeptAnswer* slot = nullptr;
  // Every entry lives equally long, so the earliest expiry marks the oldest one. The search stops
  // at the first free slot.
  for (dIdeSession_KeptAnswer& k : session->m_Kept) {
    if (!k.m_Used) {
      slot = &k;
      break;
    }
    if (slot == nullptr || k.m_Expires < slot->m_Expires) slot = &k;
  }
  FreeKept(session, slot);
  // The chosen slot was emptied first, so its bytes no longer count here. Each round frees one
  // body, and since n is itself within the bound the loop ends at the latest when no body is left.
  // If the bound were 1000 with 900 kept and n 200, the oldest bodies would go until at most 800
  // bytes remain.
  while (session->m_KeptBytes + n > dIdeSession_KeptAnswerBytes) {
    dIdeSession_KeptAnswer* oldest = nullptr;
    for (dIdeSession_KeptAnswer& k : session->m_Kept) {
      if (k.m_Used && k.m_Body != nullptr && (oldest == nullptr || k.m_Expires < oldest->m_Expires)) oldest = &k;
    }
    if (oldest == nullptr) break;
    FreeKept(session, oldest);
  }
  uint8_t* copy = nullptr;
  if (n > 0) {
    copy = static_cast<uint8_t*>(std::malloc(n));
    if (copy == nullptr) return;
    std::memcpy(copy, body, n);
  }
  slot->m_Used = 1;
  slot->m_Type = m->type;
  slot->m_Src = m->src;
  slot->m_Id = m->id;
  slot->m_Method = m->method;
  slot->m_RequestHash = hash;
  slot->m_RequestLength = requestLength;
  slot->m_Expires = now + dIdeSession_KeptAnswerMs;
  slot->m_Answered = answered ? 1 : 0;
  slot->m_Content = content;
  slot->m_Body = copy;
  slot->m_BodyLength = n;
  session->m_KeptBytes += n;
}

// ---- Device operations table -------------------------------------------------------------

void OpAddress(dIdeSession* session, dIdeDevice_SessionAddress* out) {
  // Hands out pointers into the session, not copies, so the device sees later changes of the
  // address. They are valid only while the session lives, which is why dIdeSession_Dispose takes
  // it off the device before deleting it.
  out->function = &session->function;
  out->channel = &session->channel;
  out->dst = &session->dst;
  out->uuid = session->m_UUID;
}

int OpReceived(dIdeSession* session, ComMessage* message, uint64_t now) {
  return dIdeSession_MessageReceived(session, message, now);
}

int OpNext(dIdeSession* session, ComMessage* message, uint64_t now) {
  // Messages produced this way go out as they are, so an encrypted session offers none:
  // its traffic goes through dIdeSession_SendMessage, which encrypts.
  if (session->m_Dispose || session->m_EncryptionState == dIdeSession_Encryption_Keyed) return 0;
  // 0 means nothing to send.
  if (session->m_FuncOut.next == nullptr) return 0;
  return session->m_FuncOut.next(session->m_FuncOut.m_Context, message, now);
}

void OpWork(dIdeSession* session, uint64_t now) { dIdeSession_Work(session, now); }

void OpDetach(dIdeSession* session) {
  // The device goes, its transport's queue may outlive it: nothing queued may call back
  // into this session later.
  if (session->m_Device != nullptr) dIdeDevice_RemoveCallbacks(session->m_Device, session);
  // With the callbacks gone, the REMOVED event that would turn Requested back into Wanted can no
  // longer arrive. Without this step the session would stay in Requested and never start another
  // handshake.
  if (session->m_EncryptionState == dIdeSession_Encryption_Requested) {
    session->m_EncryptionState = dIdeSession_Encryption_Wanted;
  }
  session->m_Device = nullptr;
}

// Initialised by position: the functions must stand in the order of the members of
// dIdeDevice_SessionOps.
const dIdeDevice_SessionOps kSessionOps = {OpAddress, OpReceived, OpNext, OpWork, OpDetach};

// ---- Signatures -----------------------------------------------------------------------

enum SignatureResult { kSigValid = 0, kSigUnknown = 1, kSigBad = -1, kSigMalformed = -2 };

// A message goes to every session with its address, each reading the signature block
// again. A valid signature marks the message (RSA_Validated); a failed or unknown one is
// remembered here so that the next session of the same delivery does not check it again.
struct SignatureMemo {
  // Only compared, never followed, because the message may be gone by then. Another message can
  // later sit at the same address, so time and digest have to agree as well.
  const ComMessage* m_Message;
  uint64_t m_Time;
  uint8_t m_Digest[32];
  int m_Result;
};
// One entry for all sessions. It starts with a null message pointer, which matches no message
// being read.
SignatureMemo g_SignatureMemo{};

void SignatureDigest(const uint8_t keyId[16], const uint8_t* signature, const uint8_t* rest, uint32_t restLength,
                     uint8_t out[32]) {
  // Covers the key id, the signature and the signed bytes, so a remembered result holds only for
  // exactly this content. Id and signature have fixed lengths, so the joined input can be split in
  // one way only.
  hash_state h;
  sha256_init(&h);
  sha256_process(&h, keyId, 16);
  sha256_process(&h, signature, dIdeSession_SignatureBytes);
  if (restLength > 0) sha256_process(&h, rest, restLength);
  sha256_done(&h, out);
}

int VerifySignature(ComMessage* message, const uint8_t keyId[16], const uint8_t* signature);

// Consumes the signature block and checks it, once per delivery of a message.
int ReadSignature(ComMessage* message) {
  // The block is 16 bytes of key id, one length byte and the signature, as ClientEncrypt writes
  // it. Afterwards the read position stands at the signed content, which the check and all later
  // readers rely on.
  uint8_t keyId[16];
  uint8_t length = 0;
  uint8_t signature[dIdeSession_SignatureBytes];
  if (Buffer_Read(&message->body, keyId, sizeof(keyId)) != 0) {
    wrintf("Failed to read signature id data from message!\r");
    return kSigMalformed;
  }
  if (Buffer_ReadUInt8(&message->body, &length) != 0) {
    wrintf("Failed to read signature size from message!\r");
    return kSigMalformed;
  }
  if (length != dIdeSession_SignatureBytes) {
    wrintf("Invalid signature size: %i\r\n", static_cast<int>(static_cast<int8_t>(length)));
    return kSigMalformed;
  }
  if (Buffer_Read(&message->body, signature, sizeof(signature)) != 0) {
    wrintf("Failed to read signature from message!\r");
    return kSigMalformed;
  }
  // Tested only after the block has been read: even for a message another session has validated,
  // the read position must be moved past the block, or the signature would be taken for part of
  // the body.
  if (message->cryptography.RSA_Validated) return kSigValid;

  uint8_t digest[32];
  SignatureDigest(keyId, signature, message->body.m_ReadPtr, Unread(message), digest);
  if (g_SignatureMemo.m_Message == message && g_SignatureMemo.m_Time == message->time &&
      std::memcmp(g_SignatureMemo.m_Digest, digest, sizeof(digest)) == 0) {
    return g_SignatureMemo.m_Result;
  }
  int result = VerifySignature(message, keyId, signature);
  if (result != kSigValid) {
    g_SignatureMemo.m_Message = message;
    g_SignatureMemo.m_Time = message->time;
    std::memcpy(g_SignatureMemo.m_Digest, digest, sizeof(digest));
    g_SignatureMemo.m_Result = result;
  }
  return result;
}

// Senders whose refused signatures were logged lately.
struct RefusalSender {
  ComValue m_Src;
  uint64_t m_Until;  // 0: free
};
RefusalSender g_RefusalSenders[dIdeSession_RefusalSenders];
// Counts refusals for which no sender slot was free, since the last summary line. Refusals from a
// sender already remembered are dropped without being counted.
uint32_t g_RefusalsUnlogged = 0;
uint64_t g_RefusalsUnloggedSince = 0;

// Whether a refusal from `src` at `now` is logged: the first of each sender in a minute,
// while there is room to remember the sender; the rest is counted.
bool RefusalLogged(const ComValue& src, uint64_t now) {
  RefusalSender* free = nullptr;
  // All slots are looked at even once a free one is found, because the sender may be remembered
  // further on. With a minute of 60000 ms, a refusal at 100000 is remembered until 160000. At
  // 130000 the slot still holds; at 160000 it is free again. If the clock jumps back to 50000,
  // then 50000 + 60000 is below 160000 and the slot is free too, instead of silencing that sender
  // for longer than a minute.
  for (RefusalSender& r : g_RefusalSenders) {
    // Remembered for a minute (a clock that went back forgets it too).
    if (r.m_Until != 0 && now < r.m_Until && now + dIdeSession_RefusalLogMs >= r.m_Until) {
      if (Equal(r.m_Src, src)) return false;
    } else if (free == nullptr) {
      free = &r;
    }
  }
  if (free == nullptr) {
    if (g_RefusalsUnlogged++ == 0) g_RefusalsUnloggedSince = now;
    return false;
  }
  // The summary comes out with the next refusal that finds a slot, and at the earliest a minute
  // after the first uncounted one. It resets the count, and the next uncounted refusal sets a new
  // start time.
  if (g_RefusalsUnlogged > 0 && now >= g_RefusalsUnloggedSince + dIdeSession_RefusalLogMs) {
    wrintf("Refused signatures not logged: %u\r\n", static_cast<unsigned>(g_RefusalsUnlogged));
    g_RefusalsUnlogged = 0;
  }
  free->m_Src = src;
  free->m_Until = now + dIdeSession_RefusalLogMs;
  return true;
}

int VerifySignature(ComMessage* message, const uint8_t keyId[16], const uint8_t* signature) {
  char keyText[uuid_TextLength + 1];
  uuid_ToString(keyId, keyText);
  ComPublicKey* key = nullptr;
  int rc = 0;
  int result = kSigValid;
  // A missing key gives "unknown", not "bad". The difference matters to
  // dIdeSession_MessageReceived: a bad signature drops the message, an unknown one lets an
  // ordinary message continue unvalidated, and "Encrypt" is refused in both cases.
  if (dIdeSession_LookupKey(keyText, 1, &key) != 0 || key == nullptr || key->m_Key == nullptr) {
    result = kSigUnknown;
  } else if ((rc = ComKey_VerifySignature(key->m_Key, message->body.m_ReadPtr, Unread(message), signature,
                                          dIdeSession_SignatureBytes)) != 0) {
    result = kSigBad;
  }
  // Decided before the first log line, so a flood of refused signatures writes nothing. That is
  // why rc and result are stored first and printed further down. Valid signatures skip the limiter
  // and are logged each time.
  if (result != kSigValid && !RefusalLogged(message->src, message->time)) return result;
  wrintf("Verifying signature with %s\r\n", keyText);
  if (result == kSigUnknown) {
    if (key == nullptr) wrintf("No valid public key for id %s", keyText);
    else wrintf("Failed to get rsaKey from ComPublicKey!");
    return result;
  }
  if (result == kSigBad) {
    wrintf("ComKey_VerifySignature: %i\r\n", rc);
    return result;
  }
  // Spares the next session of this delivery the RSA check. The signer is stored with it because
  // ServerEncrypt uses it to find the peer's key and to compare it with the sender.
  message->cryptography.RSA_Validated = 1;
  std::memcpy(message->signer, keyId, sizeof(message->signer));
  return kSigValid;
}

// ---- "Encrypt", server side -------------------------------------------------------------

void AnswerEncrypt(dIdeSession* session, ComMessage* request, const uint8_t* body, uint32_t n, uint64_t hash,
                   uint32_t requestLength, uint64_t now) {
  // Kept before it is sent: if the answer gets lost or cannot be sent, a repeated request receives
  // the same bytes instead of spawning a second session.
  Keep(session, request, hash, requestLength, now, true, ComMessage_Content_RAW, body, n);
  int rc = Answer(session, request, ComMessage_Content_RAW, body, n, kServiceAnswerTimeout, true);
  if (rc != 0) wrintf("dIdeSession_SendMessage: %i\r\n", rc);
}

void RefuseEncrypt(dIdeSession* session, ComMessage* request, uint64_t hash, uint32_t requestLength, uint64_t now) {
  // Counted once per request handled. The refusal is kept like any other answer, so an identical
  // repetition is answered from the kept copy and counts as a repeat.
  session->m_Refused++;
  uint8_t code = static_cast<uint8_t>(kEncryptRefused);
  AnswerEncrypt(session, request, &code, 1, hash, requestLength, now);
}

// A ServiceRequest "Encrypt" whose signature block has been read (sigResult). Every
// refusal the requester can cause gets the same single answer, so that the answer says
// nothing about the padding of the key block. The key is decrypted only for a validated
// signer.
void ServerEncrypt(dIdeSession* session, ComMessage* message, int sigResult, uint64_t hash, uint32_t requestLength,
                   uint64_t now) {
  if (!message->cryptography.RSA_Encrypted) {
    wrintf("Warning! Received non RSA encrypted message!");
    ComMessage_Print("dIdeSession_MessageReceived", message);
    RefuseEncrypt(session, message, hash, requestLength, now);
    return;
  }
  if (!message->cryptography.RSA_Signed || sigResult != kSigValid || !message->cryptography.RSA_Validated) {
    RefuseEncrypt(session, message, hash, requestLength, now);
    return;
  }
  // Decryption fills a separate copy and leaves `message` as it arrived, which the answer still
  // needs for its address and id. The copy has to be disposed after a failure as well.
  ComMessage plain{};
  int rc = dIdeSession_DecryptMessage(session, message, &plain);
  if (rc != 0) {
    wrintf("dIdeSession_DecryptMessage: %i", rc);
    ComMessage_Dispose(&plain);
    RefuseEncrypt(session, message, hash, requestLength, now);
    return;
  }
  session->m_RemoteValidated = 1;
  uint8_t head[3] = {0, 0, 0};
  uint8_t key[dIdeSession_KeyBytes];
  // The conditions run in order, so the key is read only after version, command and key length
  // match. A body that is too short fails in one of the two reads.
  bool ok = Buffer_Read(&plain.body, head, sizeof(head)) == 0 && head[0] == kEncryptVersion &&
            head[1] == kEncryptCommand && head[2] == dIdeSession_KeyBytes &&
            Buffer_Read(&plain.body, key, sizeof(key)) == 0;
  // The decrypted body holds the session key, so its whole buffer is overwritten before it is
  // freed, whether or not the request was well formed.
  Wipe(plain.body.m_Buffer, plain.body.m_BufferSize);
  ComMessage_Dispose(&plain);
  if (!ok) {
    Wipe(key, sizeof(key));
    RefuseEncrypt(session, message, hash, requestLength, now);
    return;
  }

  // The new id becomes the spawned session's function address, with the parent's channel and the
  // requester as dst. The requester learns the id from the answer and creates its own session with
  // the same function, so both ends then address each other by it.
  uint8_t fresh[uuid_OutputSize];
  uuid_Generate(fresh);
  ComValue sessionId{};
  ComValue_SetUUID(&sessionId, fresh);
  dIdeSession* spawned = nullptr;
  if (session->m_Device == nullptr ||
      dIdeDevice_CreateSession(session->m_Device, session->m_UUIDText, &sessionId, &session->channel, &message->src,
                               &spawned) != 0) {
    Wipe(key, sizeof(key));
    uint8_t code = static_cast<uint8_t>(kEncryptNoSession);
    AnswerEncrypt(session, message, &code, 1, hash, requestLength, now);
    return;
  }
  spawned->m_Parent = session;
  char signerText[uuid_TextLength + 1];
  uuid_ToString(message->signer, signerText);
  ComPublicKey* remote = nullptr;
  if (dIdeSession_LookupKey(signerText, 0, &remote) == 0) spawned->m_RemoteKey = remote;
  // Any key we hold validates a handshake; only the requester's own key proves who it is.
  spawned->m_PeerProven = message->src.m_Type == ComValue_Type_UUID &&
                          std::memcmp(message->src.m_Value.uuid, message->signer, 16) == 0;
  // Makes the spawned session Keyed. Its own event hooks are still empty at this point, so owners
  // hear of it through NewEncryptSpawn on the parent below.
  dIdeSession_SetEncryptionKey(spawned, key);
  Wipe(key, sizeof(key));

  // The owner's hooks decide here. A negative result refuses the session, 1 lets it take over the
  // parent's owner functions, and with any other result its functions stay as the hook left them.
  // No hook at all does not refuse it.
  int hook = EventHooks_NewEvent(&session->m_EventHooks, dIdeSession_Event_NewEncryptSpawn, spawned);
  if (hook != EVENTHOOK_NONE && hook < 0) {
    wrintf("EventHooks_NewEvent: %i", hook);
    // The spawned session is not in m_Spawned yet, so the link is cut before disposal and
    // dIdeSession_Dispose does not try to take it out of the parent's list.
    spawned->m_Parent = nullptr;
    dIdeSession_Dispose(spawned);
    uint8_t answer[2] = {static_cast<uint8_t>(kEncryptHookRefused), static_cast<uint8_t>(static_cast<int8_t>(hook))};
    AnswerEncrypt(session, message, answer, sizeof(answer), hash, requestLength, now);
    return;
  }
  if (hook == 1) spawned->m_FuncOut = session->m_FuncOut;
  // A first period that each "CF" keep-alive from the peer renews. Being in m_Spawned lets the
  // parent's work step notice the expiry and lets the parent's disposal free the session.
  spawned->m_Expires = now + dIdeSession_ExpiryMs;
  if (LinkedList_AddLast(&session->m_Spawned, spawned) != 0) {
    spawned->m_Parent = nullptr;
    dIdeSession_Dispose(spawned);
    uint8_t code = static_cast<uint8_t>(kEncryptNoSession);
    AnswerEncrypt(session, message, &code, 1, hash, requestLength, now);
    return;
  }
  wrintf("Encrypted session(%p) spawned to %s\r\n", static_cast<void*>(spawned), ValueText(&message->src).c_str());
  // Room for the code byte and the encoded UUID value. Buffer_Attach writes straight into this
  // array, and m_DataSize says how many bytes were really used.
  uint8_t answer[1 + 2 + 16];
  Buffer out{};
  Buffer_Attach(&out, answer, sizeof(answer), 0);
  Buffer_AddUInt8(&out, static_cast<uint8_t>(kEncryptOk));
  Buffer_AddComValue(&out, &sessionId);
  AnswerEncrypt(session, message, answer, out.m_DataSize, hash, requestLength, now);
}

// ---- "Encrypt", client side ---------------------------------------------------------------

void ClientEncrypt(dIdeSession* session, uint64_t now) {
  char dstText[uuid_TextLength + 1] = "";
  ComPublicKey* remote = nullptr;
  bool haveKey = false;
  if (session->dst.m_Type == ComValue_Type_UUID) {
    uuid_ToString(session->dst.m_Value.uuid, dstText);
    haveKey = dIdeSession_LookupKey(dstText, 1, &remote) == 0 && remote != nullptr && remote->m_Key != nullptr;
  }
  if (!haveKey) {
    wrintf("Waiting for remote key to be set before establishing encrypted session to %s...\r\n",
           ValueText(&session->dst).c_str());
    // The state stays Wanted, so the work step simply tries again after this wait, for instance
    // once the lookup has learned the key.
    session->m_NextEncrypt = now + dIdeSession_EncryptKeyWaitMs;
    return;
  }
  wrintf("Establishing encrypted session to %s...", dstText);
  // Set before anything below can fail, so every early return is followed by a pause rather than
  // by a new attempt on the next work step.
  session->m_NextEncrypt = now + dIdeSession_EncryptRetryMs;

  ComMessage* m = nullptr;
  if (CreateOwnMessage(session, &session->dst, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m) != 0) {
    wrintf("Failed to create message for encrypting session!\r\n");
    return;
  }
  uint8_t plain[kEncryptPlainBytes];
  plain[0] = kEncryptVersion;
  plain[1] = kEncryptCommand;
  plain[2] = static_cast<uint8_t>(dIdeSession_KeyBytes);
  // Each attempt draws a new key. It waits in m_PendingKey until dIdeSession_Encrypt_Callback
  // gives it to the child session, because the answer does not carry it back.
  if (Random_Bytes(session->m_PendingKey, dIdeSession_KeyBytes) != 0) {
    m->state = ComMessage_State_REMOVE;
    return;
  }
  session->m_PendingKeyLength = dIdeSession_KeyBytes;
  std::memcpy(plain + 3, session->m_PendingKey, dIdeSession_KeyBytes);
  // An RSA block is as long as the modulus, so 512 bytes serve keys of up to 4096 bits.
  uint8_t block[512];
  size_t blockLength = sizeof(block);
  int rc = ComKey_Encrypt(remote->m_Key, plain, sizeof(plain), block, &blockLength);
  Wipe(plain, sizeof(plain));
  if (rc != 0) {
    wrintf("ComKey_Encrypt: %i", rc);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  if (SetBody(m, block, static_cast<uint32_t>(blockLength)) != 0) {
    m->state = ComMessage_State_REMOVE;
    return;
  }
  m->cryptography.RSA_Encrypted = 1;
  // Set before sending, since the callback accepts an answer only in this state. Every failure
  // after this point has to put Wanted back, or no further attempt would start.
  session->m_EncryptionState = dIdeSession_Encryption_Requested;

  dIdeDevice* device = session->m_Device;
  // Without a private key the request goes out unsigned and with a shorter time-out. ServerEncrypt
  // answers an unsigned request with kEncryptRefused, on which the callback gives up and raises
  // RemoteMissingPublicKey.
  if (device->m_PrivateKey == nullptr) {
    wrintf("Cannot encrypt session! No private key set! (DeviceID: %s)\r\n", ValueText(&device->id).c_str());
    rc = SendPlain(session, m, kEncryptUnsignedTimeout, 1, dIdeSession_Encrypt_Callback, session);
    wrintf("dIdeSession_SendMessage: %i\r\n", rc);
    if (rc != 0) session->m_EncryptionState = dIdeSession_Encryption_Wanted;
    return;
  }
  int result = 0;
  ComKey* own = ComPrivateKey_SoftUnlock(device->m_PrivateKey);
  uint8_t signature[kSignatureCapacity];
  size_t signatureLength = sizeof(signature);
  if (own == nullptr) {
    result = -2;
  } else if ((rc = ComKey_CreateSignature(own, m->body.m_Buffer, m->body.m_DataSize, signature, &signatureLength)) !=
             0) {
    wrintf("ComKey_CreateSignature(%i): size = %i\r\n", rc, static_cast<int>(signatureLength));
    result = -3;
  } else if ((rc = Buffer_PushDataForward(&m->body, static_cast<uint32_t>(signatureLength + 17))) != 0) {
    wrintf("Buffer_PushDataForward(%u): %i\r\n", static_cast<unsigned>(signatureLength + 17), rc);
    result = -4;
  } else {
    // The body was moved forward by 16 + 1 + signature length to make room here: with a 128-byte
    // signature the RSA block now starts at offset 145. Key id at 0, length at 16 and signature at
    // 17 is the layout ReadSignature expects.
    uint8_t lengthByte = static_cast<uint8_t>(signatureLength);
    Buffer_WriteBuffer(&m->body, 0, device->m_PrivateKey->m_ID, 16);
    Buffer_WriteBuffer(&m->body, 16, &lengthByte, 1);
    Buffer_WriteBuffer(&m->body, 17, signature, static_cast<uint32_t>(signatureLength));
    Buffer_ResetRead(&m->body);
    m->cryptography.RSA_Signed = 1;
    rc = SendPlain(session, m, kEncryptSignedTimeout, kEncryptSignedRetries, dIdeSession_Encrypt_Callback, session);
    if (rc != 0) {
      wrintf("dIdeSession_SendMessage: %i\r\n", rc);
      result = -5;
    }
  }
  wrintf("dIdeSession_SendSignedMessage: %i\r\n", result);
  if (result != 0) {
    session->m_EncryptionState = dIdeSession_Encryption_Wanted;
    m->state = ComMessage_State_REMOVE;
  }
}

// ---- JSON ---------------------------------------------------------------------------------

void HandleJSON(dIdeSession* session, ComMessage* message, uint64_t now) {
  // Taken before the handler gets the message, which may read from the body; Keep needs the values
  // as they were on arrival.
  const uint64_t hash = BodyHash(message);
  const uint32_t requestLength = Unread(message);
  if (dIdeSession_KeptAnswer* kept = FindKept(session, message, hash, now)) {
    // A repetition of a request already handled: the same answer again, the handler not.
    session->m_Repeats++;
    // Only a Request expects an answer. Repetitions of other types, and of requests that were
    // handled without an answer, end here silently.
    if (kept->m_Answered && message->type == ComMessage_Type_Request) {
      int rc = Answer(session, message, kept->m_Content, kept->m_Body, kept->m_BodyLength, kJsonAnswerTimeout, false);
      if (rc != 0) wrintf("Failed to send response message! Errorcode: %i", rc);
    }
    return;
  }
  // Nothing is kept in this case, so a repetition can still be handled if a JSON function has been
  // set by then.
  if (session->m_FuncOut.json == nullptr) {
    wrintf("No JSON function set for session %s\r\n", ValueText(&session->function).c_str());
    return;
  }
  json_t* document = ComMessage_ReadJSON(message);
  if (document == nullptr) {
    wrintf("Failed to read JSON from message!\r");
    session->m_Refused++;
    return;
  }
  json_t* out = nullptr;
  session->m_HandlerCalls++;
  // The document is released right after the call, so a handler that keeps part of it, or puts
  // part of it into its result, must take its own reference. `code` and `out` together form the
  // answer.
  int code = session->m_FuncOut.json(session->m_FuncOut.m_Context, message, document, &out);
  json_decref(document);
  // Code 0 without data means there is nothing to say, and types other than Request get no answer
  // even if the handler produced one. The request is still remembered, as unanswered, so the
  // handler does not run for a repetition. json_decref accepts a null pointer.
  if ((code == 0 && out == nullptr) || message->type != ComMessage_Type_Request) {
    Keep(session, message, hash, requestLength, now, false, 0, nullptr, 0);
    json_decref(out);
    return;
  }
  // The answer is an object with "code" and, if the handler gave a result, "data". Code 3 without
  // a result becomes {"code":3}.
  json_t* answer = json_object();
  char* text = nullptr;
  if (answer != nullptr && json_object_set_new(answer, "code", json_integer(code)) == 0) {
    if (out == nullptr || json_object_set_new(answer, "data", out) == 0) {
      out = nullptr;
      text = json_dumps(answer, JSON_COMPACT | JSON_ENCODE_ANY);
    }
  }
  json_decref(out);
  json_decref(answer);
  if (text == nullptr) {
    wrintf("Failed to dump JSON data!\r");
    return;
  }
  // The NUL is sent along because ComMessage_ReadJSON refuses a text without one: {"code":3} has
  // 10 characters, so 11 bytes go out.
  const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;  // with its NUL
  // Kept before the response is created, so that even if creating or sending it fails, a
  // repetition gets this answer without running the handler again.
  Keep(session, message, hash, requestLength, now, true, ComMessage_Content_JSON, reinterpret_cast<uint8_t*>(text),
       n);
  ComMessage* r = nullptr;
  int rc = dIdeSession_CreateResponseMessage(session, static_cast<int32_t>(n), message, &r);
  if (rc != 0 || r == nullptr) {
    if (r != nullptr) r->state = ComMessage_State_REMOVE;
    wrintf("Failed to create JSON response message! Errorcode: %i", rc);
    std::free(text);
    return;
  }
  r->content = ComMessage_Content_JSON;
  if (Buffer_AddBuffer(&r->body, text, n) != 0) {
    r->state = ComMessage_State_REMOVE;
    wrintf("Failed to send response message! Errorcode: %i", -7);
  } else if ((rc = dIdeSession_SendMessage(session, r, kJsonAnswerTimeout, 1, nullptr, nullptr)) != 0) {
    r->state = ComMessage_State_REMOVE;
    wrintf("Failed to send response message! Errorcode: %i", rc);
  }
  std::free(text);
}

// Service kinds never reach the owner.
int HandleService(dIdeSession* session, ComMessage* message, uint64_t now) {
  if (ComMessage_MethodIs(message, "CF")) {
    // A keep-alive from the peer pushes the expiry forward. 0 stands for a session that does not
    // expire and must stay 0, or the keep-alive itself would give it an end.
    if (session->m_Expires != 0) session->m_Expires = now + dIdeSession_ExpiryMs;
    return 1;
  }
  if (message->type == ComMessage_Type_ServiceRequest && ComMessage_MethodIs(message, "Sign") &&
      (message->cryptography.AES_Decrypted || message->cryptography.RSA_Decrypted) && session->m_Device != nullptr) {
    // The device cannot read an encrypted "Sign"; the session that decrypted it answers.
    // A body merely RSA-decrypted says nothing about its sender: only our AES key, from a
    // handshake that proved the peer, does.
    const bool proven = message->cryptography.AES_Decrypted && session->m_PeerProven &&
                        session->m_EncryptionState == dIdeSession_Encryption_Keyed && Equal(session->dst, message->src);
    uint8_t storage[1 + 1 + 1024];
    Buffer answer{};
    Buffer_Attach(&answer, storage, sizeof(storage), 0);
    // The device builds the answer and is told whether the asker is proven. The reply then takes
    // the normal sending path, so a keyed session seals it.
    if (dIdeDevice_SignAnswer(session->m_Device, message, proven ? 1 : 0, &answer) == 0) {
      int rc = Answer(session, message, ComMessage_Content_RAW, storage, answer.m_DataSize, kServiceAnswerTimeout,
                      false);
      if (rc != 0) wrintf("dIdeSession_SendMessage: %i\r\n", rc);
    }
    // Taken even when no answer could be built, as this session is the one that could read the
    // request.
    return 1;
  }
  return 0;
}

}  // namespace

// ---- Key lookup ---------------------------------------------------------------------------

void dIdeSession_SetKeyLookup(void* context, dIdeSession_KeyLookupFunction lookup) {
  g_KeyLookupContext = context;
  g_KeyLookup = lookup;
}

int dIdeSession_LookupKey(const char* uuidText, int mode, ComPublicKey** out) {
  *out = nullptr;
  if (g_KeyLookup == nullptr) return -1;
  // Success requires both a 0 result and a key. On failure *out is null, so callers can rely on
  // either the return value or the pointer.
  if (g_KeyLookup(g_KeyLookupContext, uuidText, mode, out) != 0 || *out == nullptr) {
    *out = nullptr;
    return -1;
  }
  return 0;
}

// ---- Life ---------------------------------------------------------------------------------

int dIdeDevice_CreateSession(dIdeDevice* device, const char* uuidText, const ComValue* function,
                             const ComValue* channel, const ComValue* dst, dIdeSession** out) {
  // Returns 0, -1 without memory, or -2 when there is no device or it does not accept the session.
  // *out is set only on success.
  if (out != nullptr) *out = nullptr;
  dIdeSession* s = new (std::nothrow) dIdeSession{};
  if (s == nullptr) return -1;
  wrintf("dIdeSession_Initialize: %p\r\n", static_cast<void*>(s));
  uint8_t parsed[uuid_OutputSize];
  // A missing or unreadable text leaves the UUID all zero. m_UUIDText is then written from the
  // bytes rather than copied, so text and bytes always agree.
  if (uuidText != nullptr && uuid_Parse(parsed, uuidText) == 0) std::memcpy(s->m_UUID, parsed, 16);
  uuid_ToString(s->m_UUID, s->m_UUIDText);
  if (function != nullptr) s->function = *function;
  if (channel != nullptr) s->channel = *channel;
  if (dst != nullptr) s->dst = *dst;
  ComMessage_FuncOut_Clear(&s->m_FuncOut);
  LinkedList_Initialize(&s->m_Spawned);
  LinkedList_Initialize(&s->m_EventHooks);
  // Marks the record as allocated with new, which makes dIdeSession_Dispose delete it.
  s->m_Owned = 1;
  s->m_Device = device;
  if (device == nullptr || dIdeDevice_AddSession(device, s, &kSessionOps) != 0) {
    // Cleared so that disposal does not try to take a session off a device it was never added to.
    s->m_Device = nullptr;
    dIdeSession_Dispose(s);
    return -2;
  }
  if (out != nullptr) *out = s;
  return 0;
}

int dIdeSession_AddEventHook(dIdeSession* session, int32_t event, void* context, EventHook_Callback callback) {
  // Once added, the hook belongs to the session, and dIdeSession_Dispose deletes it.
  EventHook* hook = new (std::nothrow) EventHook{event, context, callback};
  if (hook == nullptr) return -1;
  if (LinkedList_AddLast(&session->m_EventHooks, hook) != 0) {
    delete hook;
    return -1;
  }
  return 0;
}

void dIdeSession_Dispose(dIdeSession* session) {
  if (session == nullptr) return;
  wrintf("dIdeSession_Dispose(%p): %s\r\n", static_cast<void*>(session), ValueText(&session->function).c_str());
  // Raised first, while children, device and address are still in place for the hooks to look at.
  Raise(session, dIdeSession_Event_Disposed, session);
  while (session->m_Spawned.m_Count > 0) {
    auto* spawned = static_cast<dIdeSession*>(LinkedList_RemoveFirst(&session->m_Spawned));
    wrintf("dIdeDevice_DestroySession(%p)\r\n", static_cast<void*>(spawned));
    // The list entry is already gone, so the link is cut to keep the child's own disposal from
    // reaching back into this session while it is being taken apart.
    spawned->m_Parent = nullptr;
    dIdeSession_Dispose(spawned);
  }
  if (session->m_EncryptedChild != nullptr) {
    dIdeSession* child = session->m_EncryptedChild;
    session->m_EncryptedChild = nullptr;
    wrintf("dIdeDevice_DestroySession(%p)\r\n", static_cast<void*>(child));
    child->m_Parent = nullptr;
    dIdeSession_Dispose(child);
  }
  // Reached when a session is disposed on its own, for instance after its device's work step found
  // m_Dispose set with the parent link still there. A parent may hold it in the spawned list or as
  // its encrypted child, and both are undone so that no dangling pointer stays behind.
  if (session->m_Parent != nullptr) {
    dIdeSession* parent = session->m_Parent;
    LinkedList_Remove(&parent->m_Spawned, session);
    if (parent->m_EncryptedChild == session) parent->m_EncryptedChild = nullptr;
    session->m_Parent = nullptr;
  }
  while (session->m_EventHooks.m_Count > 0)
    delete static_cast<EventHook*>(LinkedList_RemoveFirst(&session->m_EventHooks));
  LinkedList_Dispose(&session->m_EventHooks);
  LinkedList_Dispose(&session->m_Spawned);
  if (session->m_Device != nullptr) {
    // Callbacks of queued messages (handshake, decryption) must not reach a freed session.
    dIdeDevice_RemoveCallbacks(session->m_Device, session);
    dIdeDevice_RemoveSession(session->m_Device, session);
    session->m_Device = nullptr;
  }
  for (dIdeSession_KeptAnswer& k : session->m_Kept) FreeKept(session, &k);
  // The keys are overwritten before the memory is returned. A session that is not m_Owned keeps
  // its storage; only its contents are cleared up.
  Wipe(&session->m_Key, sizeof(session->m_Key));
  Wipe(session->m_PendingKey, sizeof(session->m_PendingKey));
  if (session->m_Owned) delete session;
}

// ---- Sending ------------------------------------------------------------------------------

int dIdeSession_CreateMessage(dIdeSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t size, ComMessage** out) {
  // Built by the innermost session so that the message carries the function and destination of the
  // encrypted pair. Passing it to dIdeSession_SendMessage on the outer session is right, as that
  // descends to the same child.
  return CreateOwnMessage(Innermost(session), dst, type, method, size, out);
}

int dIdeSession_CreateResponseMessage(dIdeSession* session, int32_t size, ComMessage* request, ComMessage** out) {
  *out = nullptr;
  dIdeDevice* device = session->m_EncryptedChild != nullptr ? session->m_EncryptedChild->m_Device : session->m_Device;
  if (device == nullptr) return -4;
  if (device->m_Transport == nullptr) return -2;
  return dIdeTransport_CreateReponseMessage(device->m_Transport, size, request, out);
}

void dIdeSession_DestroyMessage(dIdeDevice* device, ComMessage* message) {
  if (device != nullptr && device->m_Transport != nullptr && message != nullptr)
    message->state = ComMessage_State_REMOVE;
}

int dIdeSession_SendMessage(dIdeSession* session, ComMessage* message, uint64_t timeout, int retries,
                            ComMessage_EventFunction callback, void* context) {
  // A keep-alive leaves unsealed and without a callback, even on a session with an encrypted
  // child. The receiving side accepts plain service messages on a keyed session for this reason.
  if (message->type == ComMessage_Type_Service && ComMessage_MethodIs(message, "CF")) {
    if (session->m_Device == nullptr) return -2;
    return dIdeDevice_SendMessage(session->m_Device, message, timeout, retries) == 0 ? 0 : -7;
  }
  if (session->m_EncryptedChild != nullptr) {
    // The child seals and sends. Its error codes are logged and reduced to -1, so the finer codes
    // below reach only a caller that sends on the innermost session directly.
    int rc = dIdeSession_SendMessage(session->m_EncryptedChild, message, timeout, retries, callback, context);
    if (rc != 0) {
      wrintf("EncryptedSession > dIdeSession_SendMessage: %i\r\n", rc);
      return -1;
    }
    return 0;
  }
  if (session->m_Device == nullptr) return -2;
  if (callback != nullptr && ComMessage_AddCallback(message, context, callback) != 0) return -1;

  if (session->m_EncryptionState == dIdeSession_Encryption_Keyed) {
    // Every message gets a new IV, which travels unencrypted in front of the sealed bytes, where
    // dIdeSession_DecryptMessage reads it back.
    if (Random_Bytes(session->m_Key.m_IV, sizeof(session->m_Key.m_IV)) != 0) return -6;
    // 15 bytes leave one byte for padding in a 16-byte AES block. The receiver gets these random
    // bytes as the body; nothing marks the message as having been empty.
    uint8_t filler[15];
    const uint8_t* plain = message->body.m_Buffer;
    uint32_t plainLength = message->body.m_Buffer != nullptr ? message->body.m_DataSize : 0;
    if (plainLength == 0) {
      // An empty body still goes as one block of random bytes.
      if (Random_Bytes(filler, sizeof(filler)) != 0) return -6;
      plain = filler;
      plainLength = sizeof(filler);
    }
    // Padding to whole blocks adds at most one block. A 20-byte body padded to 32 bytes fits into
    // the 36 offered behind the IV.
    std::vector<uint8_t> sealed(sizeof(session->m_Key.m_IV) + plainLength + LUM_AES_BLOCK_BYTES);
    std::memcpy(sealed.data(), session->m_Key.m_IV, sizeof(session->m_Key.m_IV));
    // Goes in as the room behind the IV and comes back as the bytes written, which sets the final
    // body length.
    size_t sealedLength = sealed.size() - sizeof(session->m_Key.m_IV);
    int rc = LUM_AESEncryption_QuickEncrypt(&session->m_Key, plain, plainLength,
                                            sealed.data() + sizeof(session->m_Key.m_IV), &sealedLength);
    if (rc != 0) {
      wrintf("LUM_AESEncryption_QuickEncrypt: %i", rc);
      return -6;
    }
    if (SetBody(message, sealed.data(), static_cast<uint32_t>(sizeof(session->m_Key.m_IV) + sealedLength)) != 0) {
      return -7;
    }
    message->cryptography.AES_Encrypted = 1;
    // The answers to these two types come back sealed, and this callback opens them for the
    // sender's own callbacks.
    if (message->type == ComMessage_Type_Request || message->type == ComMessage_Type_ServiceRequest) {
      if (ComMessage_AddCallback(message, session, dIdeSession_EncryptedMessageCallback) != 0) return -1;
    }
  }
  int rc = dIdeDevice_SendMessage(session->m_Device, message, timeout, retries);
  if (rc != 0) {
    wrintf("dIdeDevice_SendMessage: %i\r\n", rc);
    return -7;
  }
  return 0;
}

int dIdeSession_Encrypt(dIdeSession* session) {
  if (session->dst.m_Type != ComValue_Type_UUID) {
    wrintf("Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->dst));
    return -3;
  }
  // 1 means that a handshake is already wanted, running or finished, or that the session itself is
  // keyed; nothing is changed then.
  if (session->m_EncryptionState != dIdeSession_Encryption_None) return 1;
  session->m_EncryptionState = dIdeSession_Encryption_Wanted;
  // Zero makes the attempt due at once. It starts from dIdeSession_Work, not from this call.
  session->m_NextEncrypt = 0;
  return 0;
}

void dIdeSession_SetEncryptionKey(dIdeSession* session, const uint8_t key[dIdeSession_KeyBytes]) {
  // The key itself never reaches the log.
  wrintf("dIdeSession_SetEncryptionKey(%u)\r\n", static_cast<unsigned>(dIdeSession_KeyBytes));
  // A key can be set once and only on a session without any encryption state; a later call leaves
  // the existing key as it is.
  if (session->m_EncryptionState != dIdeSession_Encryption_None) return;
  std::memcpy(session->m_Key.m_Key, key, dIdeSession_KeyBytes);
  session->m_Key.m_KeyLength = dIdeSession_KeyBytes;
  session->m_EncryptionState = dIdeSession_Encryption_Keyed;
  Raise(session, dIdeSession_Event_Encrypted, session);
  // Makes the next work step begin with a keep-alive, so the peer hears from the keyed session
  // soon.
  session->m_KeepAlive = 0;
}

void dIdeSession_RemoveCallbacks(dIdeSession* session, void* context) {
  // Messages sent through an encrypted child or a spawned session carry the caller's context too,
  // so the whole tree below this session is walked. Call it before `context` is freed.
  if (session->m_Device != nullptr) dIdeDevice_RemoveCallbacks(session->m_Device, context);
  if (session->m_EncryptedChild != nullptr) dIdeSession_RemoveCallbacks(session->m_EncryptedChild, context);
  for (LinkedList_Node* n = session->m_Spawned.m_First; n != nullptr; n = n->m_Next) {
    dIdeSession_RemoveCallbacks(static_cast<dIdeSession*>(n->m_Value), context);
  }
}

// ---- Receiving ----------------------------------------------------------------------------

void dIdeSession_SetJsonLimit(uint32_t bytes) {
  g_JsonLimit = bytes < dIdeSession_MinJsonLimit ? dIdeSession_MinJsonLimit : bytes;
}

uint32_t dIdeSession_JsonLimit() { return g_JsonLimit; }

namespace {

// Deepest nesting of arrays and objects in a JSON text, counted up to `limit` + 1 (one
// pass, strings skipped), so that a deep document is refused before the parser recurses.
int JsonDepth(const char* text, size_t length, int limit) {
  // In [{"a":"]"}] the bracket inside the string is skipped and the result is 2. Whether brackets
  // pair up is left to the parser; a stray closing one does not take the depth below 0, as that
  // would hide nesting that follows.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

json_t* ComMessage_ReadJSON(ComMessage* message) {
  // Returns a new reference that the caller must release, or null after logging the reason. The
  // read position is not moved.
  uint32_t n = Unread(message);
  if (n == 0 || message->body.m_ReadPtr == nullptr) {
    wrintf("ComMessage_ReadJSON: Buffer is empty or not allocated.\r\n");
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(message->body.m_ReadPtr);
  // The text and its NUL within the limit: a larger body is not even searched.
  const uint32_t limit = g_JsonLimit;
  // The limit leaves out the NUL: with a limit of 1000, a body of 1001 bytes is searched and one
  // of 1002 is refused. Only the text up to the first NUL is parsed; what follows it is ignored.
  const void* nul = n <= limit + 1u ? std::memchr(text, 0, n) : nullptr;
  json_error_t error{};
  json_t* doc = nullptr;
  if (n > limit + 1u) {
    std::snprintf(error.text, sizeof(error.text), "%u bytes exceed json_limit %u", static_cast<unsigned>(n),
                  static_cast<unsigned>(limit));
  } else if (nul == nullptr) {
    std::snprintf(error.text, sizeof(error.text), "no terminating NUL in %u bytes", static_cast<unsigned>(n));
  } else {
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (JsonDepth(text, length, dIdeSession_JsonMaxDepth) > dIdeSession_JsonMaxDepth) {
      std::snprintf(error.text, sizeof(error.text), "nested deeper than %i", dIdeSession_JsonMaxDepth);
    } else {
      // Also accepts a bare value such as 5 as a whole document, matching JSON_ENCODE_ANY on the
      // answering side.
      doc = json_loadb(text, length, JSON_DECODE_ANY, &error);
    }
  }
  if (doc == nullptr) {
    wrintf("ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n%s\r\n", error.text);
    return nullptr;
  }
  return doc;
}

int dIdeSession_DecryptMessage(dIdeSession* session, ComMessage* message, ComMessage* out) {
  // Opens a copy in `out` and leaves `message` untouched. The caller disposes `out` on success and
  // on failure. An RSA layer is removed first and an AES layer after it, each replacing the body;
  // the flags change from encrypted to decrypted so that later steps can see how the message came.
  uint32_t n = Unread(message);
  if (ComMessage_Initialize(out, message->type, static_cast<int32_t>(n > 0 ? n : 1)) != 0) return -7;
  ComMessage_Set(out, message);
  out->time = message->time;
  out->timeout = message->timeout;
  out->state = message->state;
  if (n > 0) Buffer_AddBuffer(&out->body, message->body.m_ReadPtr, n);

  if (out->cryptography.RSA_Encrypted) {
    dIdeDevice* device = session->m_Device;
    if (device == nullptr || device->m_PrivateKey == nullptr) return -1;
    ComKey* key = ComPrivateKey_SoftUnlock(device->m_PrivateKey);
    if (key == nullptr) {
      wrintf("Failed to SoftUnlock private key!\r");
      return -2;
    }
    // An RSA block has exactly the length of the modulus, 256 bytes for a 2048-bit key; any other
    // length is refused before the private key is used.
    const uint32_t k = ComKey_GetModulusBytes(key);
    if (Unread(out) != k) {
      wrintf("ComKey_Decrypt(%i): %i\r\n", static_cast<int>(Unread(out)), -3);
      return -3;
    }
    std::vector<uint8_t> plain(k);
    size_t plainLength = plain.size();
    int rc = ComKey_Decrypt(key, out->body.m_ReadPtr, k, plain.data(), &plainLength);
    if (rc != 0) {
      wrintf("ComKey_Decrypt(%i): %i\r\n", static_cast<int>(k), rc);
      // Cleared after a failure too, since the buffer may already hold part of the decrypted data.
      Wipe(plain.data(), plain.size());
      return -3;
    }
    Buffer_Clear(&out->body);
    Buffer_AddBuffer(&out->body, plain.data(), static_cast<uint32_t>(plainLength));
    Wipe(plain.data(), plain.size());
    out->cryptography.RSA_Encrypted = 0;
    out->cryptography.RSA_Decrypted = 1;
  }
  if (out->cryptography.AES_Encrypted) {
    if (session->m_EncryptionState != dIdeSession_Encryption_Keyed) return -4;
    // Works on a copy of the key block, as the IV from the message is read into it and must not
    // replace the session's own. The copy is wiped on both ways out.
    LUM_AESKeyBlock block = session->m_Key;
    if (Buffer_Read(&out->body, block.m_IV, sizeof(block.m_IV)) != 0) {
      Wipe(&block, sizeof(block));
      return -5;
    }
    uint32_t sealed = Unread(out);
    // The plain text is not longer than the sealed one, so that size is enough; at least one byte
    // keeps data() a usable pointer.
    std::vector<uint8_t> plain(sealed > 0 ? sealed : 1);
    size_t plainLength = plain.size();
    int rc = LUM_AESEncryption_QuickDecrypt(&block, out->body.m_ReadPtr, sealed, plain.data(), &plainLength);
    Wipe(&block, sizeof(block));
    if (rc != 0) {
      wrintf("LUM_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(sealed), rc);
      return -6;
    }
    Buffer_Clear(&out->body);
    Buffer_AddBuffer(&out->body, plain.data(), static_cast<uint32_t>(plainLength));
    out->cryptography.AES_Encrypted = 0;
    out->cryptography.AES_Decrypted = 1;
  }
  Buffer_ResetRead(&out->body);
  return 0;
}

int dIdeSession_MessageReceived(dIdeSession* session, ComMessage* message, uint64_t now) {
  // A session marked for disposal still exists until its next work step, but it takes nothing
  // more. The result is 1 for a message this session took and 0 otherwise.
  if (session->m_Dispose) return 0;
  const bool isEncrypt = message->type == ComMessage_Type_ServiceRequest && ComMessage_MethodIs(message, "Encrypt");

  int sigResult = kSigUnknown;
  if (message->cryptography.RSA_Signed) {
    sigResult = ReadSignature(message);
    if (sigResult == kSigMalformed) {
      session->m_Refused++;
      return 0;
    }
    // A bad signature on "Encrypt" is let through on purpose, because ServerEncrypt must send the
    // same refusal for every cause.
    if (sigResult == kSigBad && !isEncrypt) {
      // Logged (once a minute per sender) where the signature was checked.
      session->m_Refused++;
      return 0;
    }
  }

  // A session with a destination hears only that peer; one without accepts any sender.
  if (ComValue_Present(session->dst) && !Equal(session->dst, message->src)) return 0;

  if (isEncrypt) {
    // Computed after the signature block was read, so it covers the encrypted key block. A
    // repetition by the transport matches; a new attempt by the client carries a new key and does
    // not.
    const uint64_t hash = BodyHash(message);
    const uint32_t requestLength = Unread(message);
    if (dIdeSession_KeptAnswer* kept = FindKept(session, message, hash, now)) {
      // A repeated "Encrypt": the same answer (the same new session), nothing spawned twice.
      session->m_Repeats++;
      int rc = Answer(session, message, kept->m_Content, kept->m_Body, kept->m_BodyLength, kServiceAnswerTimeout, true);
      if (rc != 0) wrintf("dIdeSession_SendMessage: %i\r\n", rc);
      return 1;
    }
    ServerEncrypt(session, message, sigResult, hash, requestLength, now);
    return 1;
  }

  ComMessage plain{};
  ComMessage* m = message;
  if (message->cryptography.RSA_Encrypted || message->cryptography.AES_Encrypted) {
    int rc = dIdeSession_DecryptMessage(session, message, &plain);
    if (rc != 0) {
      ComMessage_Print("dIdeSession_DecryptMessage", message);
      wrintf("dIdeSession_DecryptMessage: %i", rc);
      ComMessage_Dispose(&plain);
      session->m_Refused++;
      return 0;
    }
    m = &plain;
  } else if (session->m_EncryptionState == dIdeSession_Encryption_Keyed && !ComMessage_IsServiceType(message->type)) {
    // An encrypted session's peer encrypts everything but keep-alives; a plain message
    // here comes from someone without the key.
    session->m_Refused++;
    return 0;
  }

  int taken = 0;
  // Service messages go to HandleService even if they came in plain on a keyed session. An unknown
  // one gives 0 and is not passed to the owner.
  if (ComMessage_IsServiceType(m->type)) {
    taken = HandleService(session, m, now);
  } else if (m->content == ComMessage_Content_JSON) {
    HandleJSON(session, m, now);
    // JSON counts as taken whatever becomes of it, even if it cannot be parsed or no handler is
    // set.
    taken = 1;
  } else if (session->m_FuncOut.received != nullptr) {
    // `m` may be the decrypted copy, which is wiped and disposed right below, so the owner must
    // not keep the pointer after returning.
    taken = session->m_FuncOut.received(session->m_FuncOut.m_Context, m, now) == 1 ? 1 : 0;
  }
  if (m == &plain) {
    Wipe(plain.body.m_Buffer, plain.body.m_BufferSize);
    ComMessage_Dispose(&plain);
  }
  return taken;
}

int dIdeSession_EncryptedMessageCallback(void* context, int event, ComMessage* message, ComMessage* related,
                                         uint64_t now) {
  auto* session = static_cast<dIdeSession*>(context);
  if (event != ComMessage_Event_RESPONSE || related == nullptr || !related->cryptography.AES_Encrypted)
    return ComMessage_Callback_NotHandled;
  ComMessage plain{};
  int rc = dIdeSession_DecryptMessage(session, related, &plain);
  if (rc != 0) {
    wrintf("ComMessage_Event_DECRYPTION_ERROR: %i", rc);
    ComMessage_Print("dIdeSession_EncryptedMessageCallback", related);
    ComMessage_Dispose(&plain);
    // The sender's callbacks are told that the answer could not be opened, instead of being given
    // the sealed one as a response.
    return ComMessage_EventCallback(message, ComMessage_Event_DECRYPTION_ERROR, related, now);
  }
  // The sender's callbacks see the plain answer (this callback passes it on: not encrypted).
  int result = ComMessage_EventCallback(message, ComMessage_Event_RESPONSE, &plain, now);
  Wipe(plain.body.m_Buffer, plain.body.m_BufferSize);
  ComMessage_Dispose(&plain);
  return result != 0 ? result : 1;
}

int dIdeSession_Encrypt_Callback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now) {
  (void)message;
  auto* session = static_cast<dIdeSession*>(context);
  wrintf("dIdeSession_Encrypt_Callback: %p, Event: %s\r\n", context, ComMessage_EventName(event));
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    // Ignores an answer that comes after the handshake has already ended; a second one would
    // otherwise replace the child session just created.
    if (session->m_EncryptionState != dIdeSession_Encryption_Requested) return ComMessage_Callback_Finished;
    int8_t code = 0;
    // An answer without a readable code becomes 2, which is neither success nor refusal and ends
    // in the general error log.
    if (Buffer_ReadInt8(&related->body, &code) != 0) code = kEncryptRefused + 1;
    if (code == kEncryptOk) {
      ComValue id{};
      if (Buffer_ReadComValue(&related->body, &id) != 0 || !ComValue_Present(id)) {
        wrintf("Failed to encrypt session! Failed to read sessionID from response.");
        return ComMessage_Callback_Finished;
      }
      dIdeSession* child = nullptr;
      if (session->m_Device == nullptr || dIdeDevice_CreateSession(session->m_Device, session->m_UUIDText, &id,
                                                                   &session->channel, &related->src, &child) != 0) {
        wrintf("Failed to encrypt session! Failed to create a new session.");
        return ComMessage_Callback_Finished;
      }
      child->m_Parent = session;
      // Must come before the wipe below, as m_PendingKey is the only copy of the key on this side.
      dIdeSession_SetEncryptionKey(child, session->m_PendingKey);
      Wipe(session->m_PendingKey, sizeof(session->m_PendingKey));
      session->m_PendingKeyLength = 0;
      child->m_FuncOut = session->m_FuncOut;
      child->m_PeerProven = 1;  // only the holder of dst's private key could read the key
      child->m_Expires = now + dIdeSession_ExpiryMs;
      // From here on dIdeSession_SendMessage on this session goes through the child, which already
      // has its key and the owner's functions.
      session->m_EncryptedChild = child;
      session->m_EncryptionState = dIdeSession_Encryption_Established;
      wrintf("Encrypted session spawned to %s", ValueText(&related->src).c_str());
      Raise(session, dIdeSession_Event_Encrypted, child);
    } else if (code == kEncryptRefused) {
      // The remote could not validate our signature: no further attempts.
      session->m_EncryptionState = dIdeSession_Encryption_None;
      Raise(session, dIdeSession_Event_RemoteMissingPublicKey, session);
    } else {
      wrintf("Failed to encrypt session! Remote returned errorcode: %i", static_cast<int>(code));
    }
    return ComMessage_Callback_Finished;
  }
  // The request left the queue without an answer. The state check keeps a removal after a finished
  // handshake from undoing it. The pause before the next attempt was already set by ClientEncrypt.
  if (event == ComMessage_Event_REMOVED && session->m_EncryptionState == dIdeSession_Encryption_Requested) {
    wrintf("Failed to establish encrypted session to %s", ValueText(&session->dst).c_str());
    session->m_EncryptionState = dIdeSession_Encryption_Wanted;
    Raise(session, dIdeSession_Event_EncryptFailed, session);
  }
  return ComMessage_Callback_NotHandled;
}

// ---- Work ---------------------------------------------------------------------------------

void dIdeSession_Work(dIdeSession* session, uint64_t now) {
  if (session->m_Dispose) {
    // Frees an owned session, so the caller must not touch it after this call.
    dIdeSession_Dispose(session);
    return;
  }
  // The age counts from the first work step, not from creation.
  if (session->m_Created == 0) session->m_Created = now;

  if (now >= session->m_KeepAlive) {
    // Set first as a short retry period; a keep-alive that is sent replaces it with the longer one
    // chosen by age and encryption. A failure is thus tried again soon, but not on every call.
    session->m_KeepAlive = now + dIdeSession_WorkPeriodMs;
    ComMessage* m = nullptr;
    if (CreateOwnMessage(session, &session->dst, ComMessage_Type_Service, "CF", 0, &m) == 0) {
      if (dIdeDevice_SendMessage(session->m_Device, m, kKeepAliveTimeout, 1) == 0) {
        uint64_t period = now - session->m_Created < dIdeSession_YoungMs ? dIdeSession_KeepAliveYoungMs
                          : session->m_EncryptionState == dIdeSession_Encryption_Keyed ? dIdeSession_KeepAliveKeyedMs
                                                                                       : dIdeSession_KeepAliveMs;
        session->m_KeepAlive = now + period;
      } else {
        m->state = ComMessage_State_REMOVE;
      }
    }
    // A step in which the keep-alive was due does nothing else; expiry and handshake wait for the
    // next call.
    return;
  }

  for (LinkedList_Node* n = session->m_Spawned.m_First; n != nullptr;) {
    auto* spawned = static_cast<dIdeSession*>(n->m_Value);
    // The next node is fetched first because removing the session takes its node out of the list.
    n = n->m_Next;
    if (spawned->m_Expires != 0 && now >= spawned->m_Expires) {
      wrintf("%p Spawed session (%p) %s timeout\r\n", static_cast<void*>(session), static_cast<void*>(spawned),
             ValueText(&spawned->function).c_str());
      // Only marked here: its own work step disposes it later, so the hook below still gets a live
      // session. The parent link is cut along with the list entry so that this disposal does not
      // reach back.
      spawned->m_Dispose = 1;
      spawned->m_Parent = nullptr;
      LinkedList_Remove(&session->m_Spawned, spawned);
      Raise(session, dIdeSession_Event_EncryptUnSpawned, spawned);
    }
  }

  dIdeSession* child = session->m_EncryptedChild;
  if (child != nullptr && child->m_Expires != 0 && now >= child->m_Expires) {
    wrintf("EncryptedSession %s timeout\r\n", ValueText(&child->function).c_str());
    child->m_Dispose = 1;
    child->m_Parent = nullptr;
    session->m_EncryptedChild = nullptr;
    // The lost encryption is wanted again, and a new handshake with a new key starts after this
    // pause.
    session->m_EncryptionState = dIdeSession_Encryption_Wanted;
    session->m_NextEncrypt = now + dIdeSession_EncryptAfterExpiryMs;
    Raise(session, dIdeSession_Event_Uncrypted, session);
  }

  if (session->m_EncryptionState == dIdeSession_Encryption_Wanted && now >= session->m_NextEncrypt) {
    ClientEncrypt(session, now);
  }
}
