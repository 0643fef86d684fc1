/*
 * Runs two stacks against each other in one process, without a port: each message one network
 * layer hands out is fed straight into the other. On the way it is decoded separately, so a test
 * can record it or have a filter drop it. Time is passed in by the caller, which keeps timeouts
 * under the test's control. Around this stand shared test keys, a key table that answers session
 * lookups, and receivers that log what sessions deliver.
 */
#include "tests/support/dide_sessions.hpp"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>

#include "foundation/uuid.hpp"
#include "security/comkey.hpp"

namespace dide_test {

namespace {

const char* const kKeyIds[4] = {
    "5e551011-0000-4000-8000-00000000000a",
    "5e551011-0000-4000-8000-00000000000b",
    "5e551011-0000-4000-8000-00000000000c",
    "5e551011-0000-4000-8000-00000000000d",
};

// Filled on first use and then shared by the tests of the process, so each key pair is generated
// only once.
TestKey g_Keys[4];

// A null entry counts as a missing key. A miss returns -1 and leaves *out alone; only misses with
// mode 1 add to m_FetchRequests, while m_Lookups counts every call.
int TableLookup(void* context, const char* uuidText, int mode, ComPublicKey** out) {
  auto* table = static_cast<KeyTable*>(context);
  table->m_Lookups++;
  auto it = table->m_Keys.find(uuidText);
  if (it == table->m_Keys.end() || it->second == nullptr) {
    if (mode == 1) table->m_FetchRequests++;
    return -1;
  }
  *out = it->second;
  return 0;
}

std::string Text(const ComValue& v) {
  char buf[192];
  return ComValue_Format(&v, buf, sizeof(buf)) >= 0 ? std::string(buf) : std::string("?");
}

}  // namespace

// The index must be 0 to 3. A non-null m_Private marks the key as made; there is no lock, so first
// use belongs on one thread.
const TestKey& SessionTestKey(int index) {
  TestKey& k = g_Keys[index];
  if (k.m_Private != nullptr) return k;
  k.m_IdText = kKeyIds[index];
  EXPECT_EQ(ComPrivateKey_InitializePtr(nullptr, &k.m_Private), 0);
  EXPECT_EQ(ComPrivateKey_SetID(k.m_Private, kKeyIds[index]), 0);
  EXPECT_EQ(ComPrivateKey_GenerateKey(k.m_Private, ComKey_Size_1024), 0);
  EXPECT_EQ(ComPublicKey_InitializePtr(nullptr, &k.m_Public), 0);
  EXPECT_EQ(ComPrivateKey_ExportPublicKey(k.m_Private, k.m_Public), 0);
  return k;
}

// Copies by writing the key to bytes and reading them into a new object. n goes in as the buffer's
// capacity and comes back as the length used. The caller owns the result.
ComPrivateKey* CopyPrivateKey(const TestKey& key) {
  std::vector<uint8_t> bytes(4096);
  size_t n = bytes.size();
  EXPECT_EQ(ComPrivateKey_ToBytes(key.m_Private, bytes.data(), &n), 0);
  ComPrivateKey* copy = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(nullptr, &copy), 0);
  EXPECT_EQ(ComPrivateKey_FromBytes(copy, bytes.data(), n), 0);
  EXPECT_EQ(ComPrivateKey_SetID(copy, key.m_IdText.c_str()), 0);
  return copy;
}

ComValue UuidValue(const std::string& text) {
  uint8_t u[uuid_OutputSize];
  EXPECT_EQ(uuid_Parse(u, text.c_str()), 0) << text;
  ComValue v{};
  ComValue_SetUUID(&v, u);
  return v;
}

// The lookup is set for all sessions, not for one, and the destructor clears it whichever table is
// installed. Keep one table alive at a time, for as long as sessions may look up keys.
void KeyTable::Install() { dIdeSession_SetKeyLookup(this, TableLookup); }

KeyTable::~KeyTable() { dIdeSession_SetKeyLookup(nullptr, nullptr); }

// Both sides join the same network under different identifiers. Each transport is bound to its
// network layer before the device is created on it.
SessionPair::SessionPair(const ComValue& network, const ComValue& idA, const ComValue& idB) {
  const ComValue* ids[2] = {&idA, &idB};
  for (int i = 0; i < 2; ++i) {
    StackSide& s = m_Sides[i];
    dIdeTransport_Initialize(&s.m_Transport);
    dIdeNetwork_Initialize(&s.m_Network);
    s.m_Network.m_RequestState = 0;  // no identifier dialogue between two test stacks
    dIdeTransport_BindNetwork(&s.m_Transport, &s.m_Network);
    EXPECT_EQ(dIdeTransport_CreateDevice(&s.m_Transport, &network, ids[i], &s.m_Device), 0);
    // Tests start their clocks at 1000 ms; what is sent before the first pump is stamped so.
    dIdeTransport_SetNow(&s.m_Transport, 1000);
  }
}

SessionPair::~SessionPair() {
  // Sessions belong to their owners, not to the device: whatever the test left open goes
  // here (a parent takes its spawned sessions and its child with it).
  for (StackSide& s : m_Sides) {
    // Take the first entry afresh each time: one dispose can remove several sessions, so a saved
    // iterator or count would go stale.
    while (s.m_Device != nullptr && s.m_Device->m_Sessions.m_Count > 0) {
      dIdeSession_Dispose(static_cast<dIdeSession*>(s.m_Device->m_Sessions.m_First->m_Value));
    }
  }
  // A separate loop, so the sessions of both sides are gone before either transport is taken down.
  for (StackSide& s : m_Sides) {
    dIdeTransport_Dispose(&s.m_Transport);
    dIdeNetwork_Dispose(&s.m_Network);
  }
}

// Timers run once per side, then messages cross until a whole round moves none. A round takes at
// most one message from each side, so a request, its reply and the next request can all pass in
// one call at the same `now`. The limit of 10000 rounds ends an exchange that would never fall
// silent.
void SessionPair::Pump(uint64_t now) {
  for (StackSide& s : m_Sides) dIdeTransport_Work(&s.m_Transport, now);
  for (int round = 0; round < 10000; ++round) {
    bool moved = false;
    for (int from = 0; from < 2; ++from) {
      uint8_t frame[500];
      ComMessage link{};
      Buffer_Attach(&link.body, frame, sizeof(frame), 0);
      if (dIdeNetwork_NextMessage(&m_Sides[from].m_Network, &link, now) != 1) continue;
      moved = true;
      // Decode a copy first, for the record and the filter.
      WireMessage w{};
      {
        // A throwaway network layer does the decoding, so neither stack's own state is touched by
        // it.
        dIdeNetwork probe{};
        struct Grab {
          WireMessage* w;
        } grab{&w};
        // The callback is a plain function pointer, so the lambda captures nothing and reaches w
        // through grab.
        ComMessage_FuncOut_Bind(&probe.m_FuncOut, &grab, nullptr, [](void* c, ComMessage* m, uint64_t) {
          WireMessage* out = static_cast<Grab*>(c)->w;
          out->m_Type = m->type;
          out->m_Method = m->method.m_Type == ComValue_Type_STRING ? m->method.m_Value.string : "";
          out->m_Function = Text(m->function);
          out->m_Id = m->id;
          out->m_Crypto = m->cryptography;
          out->m_Body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
          return 1;
        });
        ComMessage copy{};
        Buffer_Attach(&copy.body, frame, link.body.m_DataSize, link.body.m_DataSize);
        dIdeNetwork_MessageReceived(&probe, &copy, now);
      }
      w.m_From = from;
      w.m_Time = now;
      // Recorded before the filter runs, so m_Wire also holds the messages that were dropped.
      if (m_Record) m_Wire.push_back(w);
      if (m_Filter && !m_Filter(from, w)) continue;
      ComMessage in{};
      Buffer_Attach(&in.body, frame, link.body.m_DataSize, link.body.m_DataSize);
      dIdeNetwork_MessageReceived(&m_Sides[1 - from].m_Network, &in, now);
    }
    if (!moved) break;
  }
}

// Both ends are included when the steps hit them: 1000 to 1050 by 20 pumps at 1000, 1020 and 1040.
// The step must not be 0, or the loop never ends.
void SessionPair::Run(uint64_t from, uint64_t until, uint64_t step) {
  for (uint64_t t = from; t <= until; t += step) Pump(t);
}

// Keeps the order of the wire; an empty method matches every method.
std::vector<WireMessage> WireOf(const std::vector<WireMessage>& wire, int from, uint32_t type,
                                const std::string& method) {
  std::vector<WireMessage> out;
  for (const WireMessage& w : wire) {
    if (w.m_From == from && w.m_Type == type && (method.empty() || w.m_Method == method)) out.push_back(w);
  }
  return out;
}

// With nul the terminator becomes part of the body: "{}" gives 3 bytes instead of 2.
std::vector<uint8_t> JsonText(const std::string& text, bool nul) {
  std::vector<uint8_t> b(text.begin(), text.end());
  if (nul) b.push_back(0);
  return b;
}

ComValue StrValue(const char* text) {
  ComValue v{};
  ComValue_SetString(&v, text, 0);
  return v;
}

ComValue UI8Value(uint8_t value) {
  ComValue v{};
  ComValue_SetUInt8(&v, value);
  return v;
}

// The session keeps a pointer to this owner, so the owner must outlive its use. The next slot
// stays null, as the owner only receives.
void SessionOwner::Bind(dIdeSession* session) {
  ComMessage_FuncOut_Bind(&session->m_FuncOut, this, nullptr, Received, Json);
}

int SessionOwner::Json(void* context, ComMessage* message, json_t* document, json_t** out) {
  auto* o = static_cast<SessionOwner*>(context);
  o->m_JsonCalls++;
  o->m_Methods.push_back(message->method.m_Type == ComValue_Type_STRING ? message->method.m_Value.string : "");
  // JSON_ENCODE_ANY is needed for bare values such as 5; without it jansson dumps only arrays and
  // objects. The text is allocated and freed below.
  char* t = json_dumps(document, JSON_COMPACT | JSON_ENCODE_ANY);
  o->m_Documents.push_back(t ? t : "");
  free(t);
  // The caller gets a new reference. With m_Out empty *out is not touched, and m_Code is returned
  // either way.
  if (!o->m_Out.empty()) *out = json_loads(o->m_Out.c_str(), JSON_DECODE_ANY, nullptr);
  return o->m_Code;
}

// The three lists grow together, so the same index gives a message's header, body and decrypted
// flag.
int SessionOwner::Received(void* context, ComMessage* message, uint64_t) {
  auto* o = static_cast<SessionOwner*>(context);
  ComMessage h{};
  ComMessage_Set(&h, message);
  o->m_Received.push_back(h);
  o->m_ReceivedBodies.emplace_back(message->body.m_ReadPtr, message->body.m_ReadPtr + message->body.m_BytesLeft);
  o->m_ReceivedDecrypted.push_back(message->cryptography.AES_Decrypted != 0);
  return 1;
}

// Every event is logged, but bodies only for responses that carry a message, so indexes in
// m_Events and m_Bodies need not match.
int SessionAnswers::Callback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* a = static_cast<SessionAnswers*>(context);
  a->m_Events.push_back(event);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    a->m_Bodies.emplace_back(related->body.m_ReadPtr, related->body.m_ReadPtr + related->body.m_BytesLeft);
    a->m_StillEncrypted.push_back(related->cryptography.AES_Encrypted != 0);
    return 1;
  }
  return 0;
}

// Lays out 16 ID bytes, one length byte, the signature and then rest; only rest is signed. A
// 1024-bit key signs with 1024 / 8 = 128 bytes, so a 10-byte rest gives 16 + 1 + 128 + 10 = 155
// bytes.
std::vector<uint8_t> SignedBody(const TestKey& key, const std::vector<uint8_t>& rest) {
  uint8_t sig[256];
  size_t n = sizeof(sig);
  ComKey* k = ComPrivateKey_SoftUnlock(key.m_Private);
  EXPECT_NE(k, nullptr);
  EXPECT_EQ(ComKey_CreateSignature(k, rest.data(), rest.size(), sig, &n), 0);
  EXPECT_EQ(n, 128u);
  std::vector<uint8_t> out(key.m_Private->m_ID, key.m_Private->m_ID + 16);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), sig, sig + n);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace dide_test
