// Sessions between two transports joined through real network layers (in memory, time
// driven by the test): JSON requests and answers, hostile bodies, signatures, the
// "Encrypt" handshake in both roles with encrypted requests after it, refusals of the
// handshake, keep-alive timing, expiry of encrypted sessions, and requests repeated
// after a lost answer.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dide/session.hpp"
#include "foundation/uuid.hpp"
#include "security/comkey.hpp"
#include "tests/support/dide_sessions.hpp"
#include "tests/support/log_capture.hpp"

using dide_test::KeyTable;
using dide_test::SessionPair;
using dide_test::SessionTestKey;
using dide_test::SignedBody;
using dide_test::TestKey;
using dide_test::UuidValue;
using dide_test::WireMessage;
using dide_test::WireOf;

namespace {

using Bytes = std::vector<uint8_t>;

// Each search resumes one character after the previous hit, so overlapping matches count: "aa"
// occurs twice in "aaa". Callers use it on captured logs to check that a message was printed an
// exact number of times.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// JSON texts that cost: `length` characters of empty arrays in one array, and `depth`
// arrays inside each other.
std::string Wide(size_t length) {
  std::string text = "[[]";
  while (text.size() + 4 <= length) text += ",[]";
  text += std::string(length - 1 - text.size(), ' ');
  return text + "]";
}
std::string Deep(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using Owner = dide_test::SessionOwner;
using Answers = dide_test::SessionAnswers;
// The terminator is part of a JSON body here. With `nul` left at true the bytes end in a NUL,
// which the session demands before it parses; passing false builds the unterminated body for the
// refusal test.
inline Bytes Text(const std::string& s, bool nul = true) { return dide_test::JsonText(s, nul); }
inline ComValue Str(const char* s) { return dide_test::StrValue(s); }
inline ComValue UI8(uint8_t x) { return dide_test::UI8Value(x); }

// Session events as they are raised.
struct EventLog {
  // Filled in step with m_Data, so the same index in both vectors belongs to one event.
  std::vector<int> m_Events;
  // Kept for comparing addresses. A session may already be disposed when a test looks at its
  // entry, so these pointers must not be followed after the event.
  std::vector<dIdeSession*> m_Data;
  // What the hook hands back to the session for each event. It stays 0 unless a test sets it
  // before the event is raised, as the handshake test does to give spawned sessions their server's
  // owner.
  int m_Result = 0;
  // Static so that it fits a plain function pointer. The log to write to comes back through the
  // hook's context, which is the pointer given to dIdeSession_AddEventHook.
  static int Hook(LinkedList*, int32_t event, EventHook* hook, void* data) {
    auto* log = static_cast<EventLog*>(hook->m_Context);
    log->m_Events.push_back(event);
    log->m_Data.push_back(static_cast<dIdeSession*>(data));
    return log->m_Result;
  }
  int CountOf(int event) const {
    int n = 0;
    for (int e : m_Events) n += e == event;
    return n;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order listed here. m_Pair takes the
  // network and both ids, so those must stay declared ahead of it.
  SessionTest()
      : m_KeyA(SessionTestKey(0)),
        m_KeyB(SessionTestKey(1)),
        m_KeyC(SessionTestKey(2)),
        m_IdA(UuidValue(m_KeyA.m_IdText)),
        m_IdB(UuidValue(m_KeyB.m_IdText)),
        m_Net(Str("site")),
        m_Pair(m_Net, m_IdA, m_IdB) {}

  // Each device receives its own copy of a private key, while the table holds the keys of A and B.
  // C is left out on purpose: a body signed with C's key then comes from a signer that cannot be
  // looked up.
  void SetUp() override {
    m_Pair.A().m_Device->m_PrivateKey = dide_test::CopyPrivateKey(m_KeyA);
    m_Pair.B().m_Device->m_PrivateKey = dide_test::CopyPrivateKey(m_KeyB);
    m_Table.Add(m_KeyA);
    m_Table.Add(m_KeyB);
    m_Table.Install();
  }

  // Passing a null `dst` opens the serving end, which has no fixed peer; the asking end names the
  // other device. A failed creation is recorded as a test failure and the pointer may then still
  // be null, so callers get no second check.
  dIdeSession* Open(int side, const ComValue& function, const ComValue& channel, const ComValue* dst) {
    dIdeSession* s = nullptr;
    EXPECT_EQ(dIdeDevice_CreateSession(m_Pair.Side(side).m_Device, nullptr, &function, &channel, dst, &s), 0);
    return s;
  }

  // A JSON request from a session, with the callback of `answers`.
  int Request(dIdeSession* s, const char* method, const Bytes& body, Answers* answers, uint64_t timeout = 2000,
              int retries = 1, uint32_t type = ComMessage_Type_Request) {
    // Creation comes first because it supplies the message that the content type and body are then
    // written into; sending starts the timeout and retries. A creation error is returned
    // unchanged, without trying to send.
    ComMessage* m = nullptr;
    int rc = dIdeSession_CreateMessage(s, nullptr, type, method, -1, &m);
    if (rc != 0) return rc;
    m->content = ComMessage_Content_JSON;
    // An empty body leaves the message buffer untouched instead of adding a block of zero bytes.
    if (!body.empty()) {
      EXPECT_EQ(Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size())), 0);
    }
    return dIdeSession_SendMessage(s, m, timeout, retries, answers ? Answers::Callback : nullptr, answers);
  }

  // A JSON Request with one transmission; *id -1 gives it a new id (stored back), another
  // value repeats that id.
  int RequestWithId(dIdeSession* s, const char* method, const Bytes& body, Answers* answers, uint64_t timeout,
                    int* id) {
    ComMessage* m = nullptr;
    int rc = dIdeSession_CreateMessage(s, nullptr, ComMessage_Type_Request, method, -1, &m);
    if (rc != 0) return rc;
    if (*id < 0) {
      *id = m->id.m_Value.ui16;
    } else {
      ComValue_SetUInt16(&m->id, static_cast<uint16_t>(*id));
    }
    m->content = ComMessage_Content_JSON;
    EXPECT_EQ(Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size())), 0);
    return dIdeSession_SendMessage(s, m, timeout, 1, Answers::Callback, answers);
  }

  // A message as B's network layer would hand it up, from A's device, to B's transport.
  void Inject(uint32_t type, const char* method, uint16_t id, uint32_t content, const Bytes& body, bool signedFlag,
              bool rsa, const ComValue& function, const ComValue& channel, uint64_t now) {
    // The message lives on the stack and bypasses A's transport, so A has no request waiting and
    // the wire record shows just B's side of the exchange. Giving the same id and body twice is
    // how a repeated request is imitated.
    ComMessage m{};
    ASSERT_EQ(ComMessage_Initialize(&m, type, -1), 0);
    m.proto = ComMessage_ProtoType_DIDE;
    m.content = content;
    m.network = m_Net;
    m.src = m_IdA;
    m.dst = m_IdB;
    m.function = function;
    m.channel = channel;
    ComValue_SetUInt16(&m.id, id);
    ComValue_SetUInt64(&m.sequence, 0);
    if (method != nullptr) ComMessage_SetMethodString(&m, method);
    // The flags are set independently of what the body holds. That lets a row claim a signature
    // that is cut short, or send an RSA block without marking it signed.
    m.cryptography.RSA_Signed = signedFlag ? 1 : 0;
    m.cryptography.RSA_Encrypted = rsa ? 1 : 0;
    m.time = now;
    if (!body.empty()) {
      ASSERT_EQ(Buffer_AddBuffer(&m.body, body.data(), static_cast<uint32_t>(body.size())), 0);
    }
    // Handling happens inside this call, which is why several tests capture the log around
    // Inject() alone. Answers are queued and need a later Run() or Pump() to reach the wire.
    dIdeTransport_MessageReceived(&m_Pair.B().m_Transport, &m, now);
    ComMessage_Dispose(&m);
  }

  // B's answers on the wire to A for a request id.
  std::vector<WireMessage> AnswersTo(uint32_t type, uint16_t id) {
    // The wire record covers the whole test, not the latest step. Callers therefore use a fresh id
    // per row, or expect the sum: a request repeated under one id yields two entries.
    std::vector<WireMessage> out;
    for (const WireMessage& w : WireOf(m_Pair.m_Wire, 1, type)) {
      // The type is checked before the union is read, since an id of another type would make ui16
      // meaningless.
      if (w.m_Id.m_Type == ComValue_Type_UI16 && w.m_Id.m_Value.ui16 == id) out.push_back(w);
    }
    return out;
  }

  // The RSA block of an "Encrypt" request under B's public key.
  Bytes EncryptBlock(const Bytes& plain) {
    // The size variable goes in as the capacity of `out` and comes back as the number of bytes
    // written. The keys here give blocks of 128 bytes, so 256 leaves room.
    uint8_t out[256];
    size_t n = sizeof(out);
    EXPECT_EQ(ComKey_Encrypt(m_KeyB.m_Public->m_Key, plain.data(), plain.size(), out, &n), 0);
    return Bytes(out, out + n);
  }

  // The announced length and the number of key bytes are separate so that they can disagree.
  // KeyPlain(1, 1, 32, 32) gives 35 consistent bytes, while KeyPlain(1, 1, 32, 10) announces 32
  // but ends after 13 bytes in all.
  static Bytes KeyPlain(uint8_t version, uint8_t command, uint8_t length, size_t keyBytes) {
    Bytes b{version, command, length};
    for (size_t i = 0; i < keyBytes; ++i) b.push_back(static_cast<uint8_t>(0x30 + i));
    return b;
  }

  // Owners, callbacks and event logs outlive the sessions (disposed with the pair), whose
  // last events and REMOVED callbacks still reach them.
  template <typename T>
  T& New() {
    // A deque keeps its elements in place when it grows at the end, so references from earlier
    // calls stay valid. A vector could move them and leave sessions holding dead owner and
    // callback pointers.
    std::deque<T>& pool = Pool<T>();
    pool.emplace_back();
    return pool.back();
  }
  // Has no general definition. A further type needs its own deque and specialisation, otherwise
  // New() for it fails to link.
  template <typename T>
  std::deque<T>& Pool();
  // These pools must stay declared above m_Pair. Members are destroyed in reverse order, so the
  // pair goes first and its last callbacks still find living objects.
  std::deque<Owner> m_Owners;
  std::deque<Answers> m_AnswersPool;
  std::deque<EventLog> m_EventLogs;

  const TestKey& m_KeyA;
  const TestKey& m_KeyB;
  const TestKey& m_KeyC;  // a key B does not hold
  // Also needed before m_Pair, whose constructor receives them.
  ComValue m_IdA, m_IdB, m_Net;
  KeyTable m_Table;
  SessionPair m_Pair;
};

// Specialisations of a member template have to appear before the first use that would instantiate
// them, so these three stand ahead of the tests that call New().
template <>
std::deque<Owner>& SessionTest::Pool<Owner>() {
  return m_Owners;
}
template <>
std::deque<Answers>& SessionTest::Pool<Answers>() {
  return m_AnswersPool;
}
template <>
std::deque<EventLog>& SessionTest::Pool<EventLog>() {
  return m_EventLogs;
}

// ---- JSON ---------------------------------------------------------------------------------

TEST_F(SessionTest, JsonRequestsAndTheirAnswers) {
  struct Row {
    const char* name;
    uint32_t type;
    int code;
    const char* out;       // "" none
    const char* expected;  // nullptr: no answer
  };
  // An answer needs a non-zero code or some output, and the message must be a Request. Code 0 with
  // no output stays silent, -2 alone gives an answer without "data", and 0 with "\"ok\"" gives one
  // that still carries the code. The last two rows have both a code and output yet stay silent
  // because of their type.
  const Row rows[] = {
      {"value", ComMessage_Type_Request, 3, "{\"x\":1}", "{\"code\":3,\"data\":{\"x\":1}}"},
      {"nothing", ComMessage_Type_Request, 0, "", nullptr},
      {"code only", ComMessage_Type_Request, -2, "", "{\"code\":-2}"},
      {"text value", ComMessage_Type_Request, 0, "\"ok\"", "{\"code\":0,\"data\":\"ok\"}"},
      {"unack", ComMessage_Type_UnAck, 5, "{\"x\":1}", nullptr},
      {"ack", ComMessage_Type_Ack, 5, "{\"x\":1}", nullptr},
  };
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* a = Open(0, wlog, hndl, &m_IdB);
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  uint64_t now = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    owner.m_Code = r.code;
    owner.m_Out = r.out;
    // The owner is shared by all rows, so its counter is compared with the value before the row.
    int callsBefore = owner.m_JsonCalls;
    Answers& answers = New<Answers>();
    ASSERT_EQ(Request(a, "GetFileData", Text("{\"path\":\"a b\"}"), &answers, 2000, 1, r.type), 0);
    // Each row runs for 3000 ms, longer than the request's 2000 ms timeout, so a late answer
    // cannot be mistaken for the next row's. The extra 10 ms keeps time moving forward between
    // runs.
    m_Pair.Run(now, now + 3000);
    now += 3010;
    // The handler runs for the UnAck and Ack rows too; it is only the answer that depends on the
    // type.
    EXPECT_EQ(owner.m_JsonCalls, callsBefore + 1);
    EXPECT_EQ(owner.m_Methods.back(), "GetFileData");
    EXPECT_EQ(owner.m_Documents.back(), "{\"path\":\"a b\"}");
    if (r.expected == nullptr) {
      EXPECT_TRUE(answers.m_Bodies.empty());
    } else {
      ASSERT_EQ(answers.m_Bodies.size(), 1u);
      EXPECT_EQ(answers.m_Bodies[0], Text(r.expected));  // compact text and its NUL
    }
  }
  // Every Request that got an answer carried it as JSON content, and B answered only those.
  EXPECT_EQ(WireOf(m_Pair.m_Wire, 1, ComMessage_Type_Response).size(), 3u);
}

TEST_F(SessionTest, HostileJsonBodiesAreRefusedWithoutAnswer) {
  struct Row {
    const char* name;
    Bytes body;
    bool handled;
    const char* log;
  };
  const Row rows[] = {
      {"no NUL", Text("{\"a\":1}", false), false, "ComMessage_ReadJSON: Failed to parse JSON from buffer."},
      {"empty", Bytes{}, false, "ComMessage_ReadJSON: Buffer is empty or not allocated."},
      {"broken", Text("{\"a\":"), false, "ComMessage_ReadJSON: Failed to parse JSON from buffer."},
      {"NUL only", Bytes{0}, false, "ComMessage_ReadJSON: Failed to parse JSON from buffer."},
      {"junk after NUL", [] {
         Bytes b = Text("{\"a\":2}");
         b.push_back('x');
         b.push_back(0xFF);
         return b;
       }(),
       true, nullptr},
      // Cost bounds: the text's size (the default limit, 1 MiB) and its nesting.
      {"over the size limit", Text(Wide(1024 * 1024 + 1)), false, "exceed json_limit 1048576"},
      {"at the size limit", Text(Wide(1024 * 1024)), true, nullptr},
      {"65 deep", Text(Deep(65)), false, "nested deeper than 64"},
      {"64 deep, brackets in strings", Text("[\"[[[[\"," + Deep(63) + "]"), true, nullptr},
  };
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Code = 1;
  uint16_t id = 500;
  uint64_t now = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int before = owner.m_JsonCalls;
    LogCapture_Start();
    Inject(ComMessage_Type_Request, "Set", id, ComMessage_Content_JSON, r.body, false, false, wlog, hndl, now);
    std::string log = LogCapture_Stop();
    m_Pair.Run(now, now + 100);
    EXPECT_EQ(owner.m_JsonCalls, before + (r.handled ? 1 : 0));
    EXPECT_EQ(AnswersTo(ComMessage_Type_Response, id).size(), r.handled ? 1u : 0u);
    if (r.log != nullptr) {
      EXPECT_EQ(Count(log, r.log), 1) << log;
      EXPECT_EQ(Count(log, "Failed to read JSON from message!"), 1);
    }
    ++id;
    now += 200;
  }
  EXPECT_EQ(b->m_Refused, 6u);
}

TEST_F(SessionTest, JsonLimitFollowsItsSetting) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Code = 1;
  dIdeSession_SetJsonLimit(10);  // below the floor: the floor holds
  EXPECT_EQ(dIdeSession_JsonLimit(), dIdeSession_MinJsonLimit);
  dIdeSession_SetJsonLimit(4096);
  testing::internal::CaptureStdout();
  Inject(ComMessage_Type_Request, "Set", 1, ComMessage_Content_JSON, Text(Wide(4097)), false, false, wlog, hndl, 1000);
  Inject(ComMessage_Type_Request, "Set", 2, ComMessage_Content_JSON, Text(Wide(4096)), false, false, wlog, hndl, 1000);
  std::string log = testing::internal::GetCapturedStdout();
  dIdeSession_SetJsonLimit(dIdeSession_DefaultJsonLimit);
  EXPECT_EQ(Count(log, "4098 bytes exceed json_limit 4096"), 1) << log;
  EXPECT_EQ(owner.m_JsonCalls, 1);
}

// A peer that floods requests (answered, each with a large answer) and repeats: what the
// session keeps for repeated requests stays within its bounds, and so does the transport.
TEST_F(SessionTest, FloodOfRequestsStaysBounded) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Code = 1;
  owner.m_Out = "\"" + std::string(40 * 1024, 'z') + "\"";
  LogCapture_Start();
  uint64_t now = 1000;
  for (uint16_t id = 0; id < 600; ++id) {
    Inject(ComMessage_Type_Request, "Get", id, ComMessage_Content_JSON, Text("{\"i\":" + std::to_string(id) + "}"),
           false, false, wlog, hndl, now);
    if (id % 3 == 0) {  // and a repetition of an older one
      uint16_t old = static_cast<uint16_t>(id / 2);
      Inject(ComMessage_Type_Request, "Get", old, ComMessage_Content_JSON, Text("{\"i\":" + std::to_string(old) + "}"),
             false, false, wlog, hndl, now);
    }
    EXPECT_LE(b->m_KeptBytes, dIdeSession_KeptAnswerBytes);
    EXPECT_LE(m_Pair.B().m_Transport.m_Queue.m_Count, dIdeTransport_QueueLimit);
    if (id % 50 == 0) m_Pair.Pump(now);
    now += 5;
  }
  std::string log = LogCapture_Stop();
  int kept = 0;
  for (const dIdeSession_KeptAnswer& k : b->m_Kept) kept += k.m_Used;
  EXPECT_LE(kept, dIdeSession_KeptAnswers);
  // The queue filled up at times: answers were refused, not piled up.
  EXPECT_GT(Count(log, "Transport queue is full!"), 0);
  // Once every transfer has finished or run out of time, nothing is left over.
  m_Pair.m_Record = false;
  m_Pair.Run(now, now + 30000, 10);
  EXPECT_LE(m_Pair.B().m_Transport.m_Queue.m_Count, 2);
  EXPECT_EQ(m_Pair.B().m_Device->m_SegmentSenders.m_Count, 0);
  EXPECT_EQ(m_Pair.A().m_Device->m_SegmentReceivers.m_Count, 0);
}

TEST_F(SessionTest, NoJsonHandlerNoAnswer) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  (void)b;
  LogCapture_Start();
  Inject(ComMessage_Type_Request, "Set", 9, ComMessage_Content_JSON, Text("{}"), false, false, wlog, hndl, 1000);
  std::string log = LogCapture_Stop();
  EXPECT_EQ(Count(log, "No JSON function set for session STRING(WLOG)"), 1) << log;
  m_Pair.Run(1000, 1200);
  EXPECT_TRUE(AnswersTo(ComMessage_Type_Response, 9).empty());
}

TEST_F(SessionTest, CreatingMessages) {
  ComValue fn = Str("WLOG"), ch = Str("HNDL");
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  ComMessage* m = nullptr;
  ASSERT_EQ(dIdeSession_CreateMessage(a, nullptr, ComMessage_Type_Request, "Get", 4, &m), 0);
  EXPECT_EQ(m->proto, static_cast<uint32_t>(ComMessage_ProtoType_DIDE));
  EXPECT_EQ(ComValue_Compare(&m->src, &m_IdA), 0);
  EXPECT_EQ(ComValue_Compare(&m->dst, &m_IdB), 0);
  EXPECT_EQ(ComValue_Compare(&m->network, &m_Net), 0);
  EXPECT_EQ(ComValue_Compare(&m->function, &fn), 0);
  EXPECT_EQ(ComValue_Compare(&m->channel, &ch), 0);
  EXPECT_STREQ(m->method.m_Value.string, "Get");
  EXPECT_EQ(m->state, static_cast<uint32_t>(ComMessage_State_INIT));
  // Destroying marks the message instead of freeing it. It stays in the queue until the transport
  // works, and nothing is pumped in this test, so its state can still be read on the next line.
  dIdeSession_DestroyMessage(m_Pair.A().m_Device, m);
  EXPECT_EQ(m->state, static_cast<uint32_t>(ComMessage_State_REMOVE));
  // An explicit destination wins over the session's.
  ComValue other = UuidValue(m_KeyC.m_IdText);
  ASSERT_EQ(dIdeSession_CreateMessage(a, &other, ComMessage_Type_UnAck, nullptr, 0, &m), 0);
  EXPECT_EQ(ComValue_Compare(&m->dst, &other), 0);
  EXPECT_EQ(m->method.m_Type, ComValue_Type_NONE);
  m->state = ComMessage_State_REMOVE;
  // A method of 129 characters: refused, the queued message marked for removal.
  const std::string longMethod(129, 'm');
  // Messages marked for removal still count here because no pump has swept them. The refused
  // creation therefore shows up as exactly one more entry.
  int queued = m_Pair.A().m_Transport.m_Queue.m_Count;
  EXPECT_EQ(dIdeSession_CreateMessage(a, nullptr, ComMessage_Type_Request, longMethod.c_str(), 4, &m), -3);
  ASSERT_EQ(m_Pair.A().m_Transport.m_Queue.m_Count, queued + 1);
  // The new message is appended at the end, so the last node is the one whose method was refused.
  // Its pointer is taken from the queue because the call reported failure.
  auto* last = static_cast<ComMessage*>(LinkedList_GetLastNode(&m_Pair.A().m_Transport.m_Queue)->m_Value);
  EXPECT_EQ(last->state, static_cast<uint32_t>(ComMessage_State_REMOVE));
  // A full queue refuses with -1.
  m_Pair.A().m_Transport.m_QueueLimit = m_Pair.A().m_Transport.m_Queue.m_Count;
  EXPECT_EQ(dIdeSession_CreateMessage(a, nullptr, ComMessage_Type_Request, "Get", 4, &m), -1);
  // The limit is put back at once so the calls that follow are refused for their own reason and
  // not for a full queue.
  m_Pair.A().m_Transport.m_QueueLimit = dIdeTransport_QueueLimit;
  // Without a device: -2.
  dIdeSession lone{};
  EXPECT_EQ(dIdeSession_CreateMessage(&lone, nullptr, ComMessage_Type_Request, "Get", 4, &m), -2);
  EXPECT_EQ(dIdeSession_CreateResponseMessage(&lone, 4, m, &m), -4);
}

// ---- At most once ----------------------------------------------------------------------------

TEST_F(SessionTest, RequestRepeatedAfterLostAnswerRunsHandlerOnce) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* a = Open(0, wlog, hndl, &m_IdB);
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Code = 7;
  owner.m_Out = "{\"committed\":true}";
  // Every answer is lost until t = 3500: the sender repeats its request at 2000 ms
  // intervals, after the receiver's own answer has timed out of its queue.
  uint64_t lossUntil = 3500;
  // The filter captures this variable by reference, and the loop below uses it as its counter.
  // Pumping by hand rather than through Run() keeps the time the filter sees equal to the time
  // being pumped.
  uint64_t clock = 1000;
  m_Pair.m_Filter = [&](int from, const WireMessage& w) {
    // Returning false drops the message. Requests from A and B's other traffic pass, so B does see
    // each repetition.
    return !(from == 1 && w.m_Type == ComMessage_Type_Response && clock < lossUntil);
  };
  Answers& answers = New<Answers>();
  // The request goes out near 1000, 3000 and 5000. The answers given at the first two times fall
  // before 3500 and are lost, so the third sending is what brings one through.
  ASSERT_EQ(Request(a, "Commit", Text("{\"file\":1}"), &answers, 8000, 4), 0);
  for (clock = 1000; clock <= 9000; clock += 10) m_Pair.Pump(clock);
  EXPECT_GE(WireOf(m_Pair.m_Wire, 0, ComMessage_Type_Request).size(), 3u);
  EXPECT_EQ(owner.m_JsonCalls, 1);
  // Shows that the later requests were recognised as repetitions rather than lost on the way,
  // which the single handler run alone would not prove.
  EXPECT_GE(b->m_Repeats, 1u);
  ASSERT_EQ(answers.m_Bodies.size(), 1u);
  EXPECT_EQ(answers.m_Bodies[0], Text("{\"code\":7,\"data\":{\"committed\":true}}"));
}

// The line dies while B sends a segmented answer; A repeats its request (same id) while
// B's transfer is still under way: the transfer starts over and A gets the answer, the
// handler having run once.
TEST_F(SessionTest, RepeatAfterALostSegmentedAnswerIsAnsweredOnce) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* a = Open(0, wlog, hndl, &m_IdB);
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Out = "\"" + std::string(3000, 'z') + "\"";
  m_Pair.m_Filter = [](int from, const WireMessage& w) { return !(from == 1 && w.m_Time < 8000); };
  Answers& first = New<Answers>();
  int id = -1;
  ASSERT_EQ(RequestWithId(a, "Get", Text("{\"all\":1}"), &first, 3000, &id), 0);
  m_Pair.Run(1000, 5000);
  ASSERT_EQ(owner.m_JsonCalls, 1);
  Answers& again = New<Answers>();
  ASSERT_EQ(RequestWithId(a, "Get", Text("{\"all\":1}"), &again, 8000, &id), 0);
  m_Pair.Run(5010, 13000);
  EXPECT_TRUE(first.m_Bodies.empty());
  ASSERT_EQ(again.m_Bodies.size(), 1u);
  EXPECT_EQ(again.m_Bodies[0], Text("{\"code\":0,\"data\":" + owner.m_Out + "}"));
  EXPECT_EQ(owner.m_JsonCalls, 1);
}

// A large (segmented) command whose answer is lost, repeated after a reconnect with the
// same id (the new connection counts segment ids from 1 again) 15 s later: the delivered
// receiver gives way at once and the repeat is answered from the kept answer.
TEST_F(SessionTest, LargeCommandRepeatedAfterAReconnectRunsOnce) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* a = Open(0, wlog, hndl, &m_IdB);
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Out = "{\"staged\":true}";
  bool lose = true;
  m_Pair.m_Filter = [&](int from, const WireMessage& w) {
    return !(lose && from == 1 && w.m_Type == ComMessage_Type_Response);
  };
  const Bytes command = Text("{\"file\":\"" + std::string(3000, 'f') + "\"}");
  Answers& first = New<Answers>();
  int id = -1;
  ASSERT_EQ(RequestWithId(a, "SetFileData", command, &first, 12000, &id), 0);
  m_Pair.Run(1000, 16000);
  ASSERT_EQ(owner.m_JsonCalls, 1);
  ASSERT_TRUE(first.m_Bodies.empty());
  lose = false;
  ComValue_SetUInt16(&m_Pair.A().m_Transport.m_SegmentId, 0);
  Answers& again = New<Answers>();
  ASSERT_EQ(RequestWithId(a, "SetFileData", command, &again, 12000, &id), 0);
  m_Pair.Run(16010, 21000);
  ASSERT_EQ(again.m_Bodies.size(), 1u);
  EXPECT_EQ(again.m_Bodies[0], Text("{\"code\":0,\"data\":{\"staged\":true}}"));
  EXPECT_EQ(owner.m_JsonCalls, 1);
  EXPECT_EQ(b->m_Repeats, 1u);
}

TEST_F(SessionTest, KeptAnswerKeyIsSenderIdAndBody) {
  ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
  dIdeSession* b = Open(1, wlog, hndl, nullptr);
  Owner& owner = New<Owner>();
  owner.Bind(b);
  owner.m_Code = 2;
  struct Row {
    const char* name;
    uint16_t id;
    const char* body;
    uint64_t at;
    int calls;  // handler runs after this row
  };
  // Each row is sent at `at`; B's answer leaves its queue 2 s after it was made.
  const Row rows[] = {
      {"first", 40, "{\"n\":1}", 1000, 1},
      {"repeat", 40, "{\"n\":1}", 4000, 1},
      {"recycled id, new body", 40, "{\"n\":2}", 7000, 2},
      {"new id", 41, "{\"n\":2}", 10000, 3},
      {"repeat within a minute", 41, "{\"n\":2}", 55000, 3},
      {"repeat after the minute", 41, "{\"n\":2}", 72000, 4},
  };
  uint64_t now = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m_Pair.Run(now, r.at);
    now = r.at;
    Inject(ComMessage_Type_Request, "Delete", r.id, ComMessage_Content_JSON, Text(r.body), false, false, wlog, hndl,
           now);
    m_Pair.Run(now, now + 50);
    now += 60;
    EXPECT_EQ(owner.m_JsonCalls, r.calls);
  }
  // Every request was answered, the repeat from the kept answer.
  EXPECT_EQ(WireOf(m_Pair.m_Wire, 1, ComMessage_Type_Response).size(), 6u);
  EXPECT_EQ(b->m_Repeats, 2u);
}

// ---- Signatures ----------------------------------------------------------------------------

TEST_F(SessionTest, SignatureBlocks) {
  const Bytes rest = {0x10, 0x20, 0x30, 0x40};
  Bytes valid = SignedBody(m_KeyA, rest);
  Bytes tampered = valid;
  tampered.back() ^= 0x01;
  Bytes badSig = valid;
  badSig[20] ^= 0x80;
  Bytes unknown = SignedBody(m_KeyC, rest);
  Bytes noSigBytes(valid.begin(), valid.begin() + 17);
  Bytes shortId(valid.begin(), valid.begin() + 10);
  Bytes idOnly(valid.begin(), valid.begin() + 16);
  Bytes len64 = valid;
  len64[16] = 64;
  Bytes lenNeg = valid;
  lenNeg[16] = 0xC8;
  struct Row {
    const char* name;
    const Bytes* body;
    bool delivered;
    bool validated;
    const char* log;
  };
  const Row rows[] = {
      {"valid", &valid, true, true, "Verifying signature with 5e551011-0000-4000-8000-00000000000a"},
      {"tampered body", &tampered, false, false, "ComKey_VerifySignature: -6"},
      {"tampered signature", &badSig, false, false, "ComKey_VerifySignature"},
      {"unknown signer", &unknown, true, false, "No valid public key for id 5e551011-0000-4000-8000-00000000000c"},
      {"no signature bytes", &noSigBytes, false, false, "Failed to read signature from message!"},
      {"short id", &shortId, false, false, "Failed to read signature id data from message!"},
      {"id only", &idOnly, false, false, "Failed to read signature size from message!"},
      {"length 64", &len64, false, false, "Invalid signature size: 64"},
      {"length 200", &lenNeg, false, false, "Invalid signature size: -56"},
  };
  ComValue fn = Str("Alarms"), ch = UI8(0);
  // Two sessions with the same address: each sees the message without the block.
  dIdeSession* b1 = Open(1, fn, ch, nullptr);
  dIdeSession* b2 = Open(1, fn, ch, nullptr);
  Owner& o1 = New<Owner>();
  Owner& o2 = New<Owner>();
  o1.Bind(b1);
  o2.Bind(b2);
  uint16_t id = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t before = o1.m_Received.size();
    LogCapture_Start();
    // A minute apart: a refusal is logged once a minute per sender.
    Inject(ComMessage_Type_UnAck, nullptr, id, ComMessage_Content_RAW, *r.body, true, false, fn, ch,
           1000 + id * dIdeSession_RefusalLogMs);
    ++id;
    std::string log = LogCapture_Stop();
    EXPECT_GE(Count(log, r.log), 1) << log;
    // Checked once for both sessions, whatever the outcome.
    const bool complete = r.body == &valid || r.body == &tampered || r.body == &badSig || r.body == &unknown;
    EXPECT_EQ(Count(log, "Verifying signature with"), complete ? 1 : 0);
    ASSERT_EQ(o1.m_Received.size(), before + (r.delivered ? 1 : 0));
    ASSERT_EQ(o2.m_Received.size(), o1.m_Received.size());
    if (!r.delivered) continue;
    for (Owner* o : {&o1, &o2}) {
      EXPECT_EQ(o->m_ReceivedBodies.back(), rest);
      EXPECT_EQ(o->m_Received.back().cryptography.RSA_Validated, r.validated ? 1 : 0);
      if (r.validated) {
        EXPECT_EQ(std::memcmp(o->m_Received.back().signer, m_KeyA.m_Private->m_ID, 16), 0);
      }
    }
  }
  // The unknown signer's key was asked for (mode 1 starts fetching it).
  EXPECT_GE(m_Table.m_FetchRequests, 1);
}

// A flood of messages signed with made-up key ids: each id is asked for (the key store
// decides what it keeps), the refusal is logged once a minute per sender, and senders
// beyond those remembered are counted instead of logged.
TEST_F(SessionTest, RefusedSignaturesAreLoggedOncePerSenderAndMinute) {
  ComValue fn = Str("Alarms"), ch = UI8(0);
  Owner& owner = New<Owner>();
  owner.Bind(Open(1, fn, ch, nullptr));
  const Bytes rest = {1, 2, 3};
  auto flood = [&](int count, uint64_t at, bool manySenders) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
      Bytes body = SignedBody(m_KeyC, rest);
      body[0] = static_cast<uint8_t>(i);  // another key id each time
      body[1] = static_cast<uint8_t>(i >> 8);
      body[2] = static_cast<uint8_t>(at);
      if (manySenders) m_IdA = UuidValue("5e551011-0000-4000-8000-" + std::string(8, '0') + std::to_string(1000 + i));
      Inject(ComMessage_Type_UnAck, nullptr, static_cast<uint16_t>(i), ComMessage_Content_RAW, body, true, false, fn,
             ch, at + static_cast<uint64_t>(i));
    }
    return testing::internal::GetCapturedStdout();
  };
  const int lookups = m_Table.m_FetchRequests;
  std::string log = flood(500, 1000, false);
  EXPECT_EQ(Count(log, "No valid public key for id"), 1);
  EXPECT_EQ(Count(log, "Verifying signature with"), 1);
  EXPECT_EQ(m_Table.m_FetchRequests, lookups + 500);
  EXPECT_EQ(owner.m_Received.size(), 500u);  // unvalidated, as the owner may see them
  log = flood(10, 1000 + dIdeSession_RefusalLogMs, false);
  EXPECT_EQ(Count(log, "No valid public key for id"), 1);
  log = flood(200, 1000 + 3 * dIdeSession_RefusalLogMs, true);
  EXPECT_EQ(Count(log, "No valid public key for id"), dIdeSession_RefusalSenders);
  log = flood(1, 1000 + 5 * dIdeSession_RefusalLogMs, true);
  EXPECT_EQ(Count(log, "Refused signatures not logged: " + std::to_string(200 - dIdeSession_RefusalSenders)), 1)
      << log;
}

// ---- "Encrypt" --------------------------------------------------------------------------------

TEST_F(SessionTest, EncryptHandshakeInBothRolesThenEncryptedRequests) {
  ComValue central = Str("Central"), back = Str("Back"), ch = UI8(0);
  // A asks B for an encrypted session on "Central"; B asks A on "Back".
  dIdeSession* aClient = Open(0, central, ch, &m_IdB);
  dIdeSession* bServer = Open(1, central, ch, nullptr);
  dIdeSession* bClient = Open(1, back, ch, &m_IdA);
  dIdeSession* aServer = Open(0, back, ch, nullptr);
  Owner& aOwner = New<Owner>();
  Owner& bOwner = New<Owner>();
  aOwner.Bind(aClient);
  bOwner.Bind(bServer);
  Owner& bBackOwner = New<Owner>();
  Owner& aBackOwner = New<Owner>();
  bBackOwner.Bind(bClient);
  aBackOwner.Bind(aServer);
  bOwner.m_Code = 4;
  bOwner.m_Out = "{\"secret\":\"tea\"}";
  aBackOwner.m_Code = 5;
  aBackOwner.m_Out = "[1,2]";
  EventLog& aEvents = New<EventLog>();
  EventLog& bEvents = New<EventLog>();
  EventLog& aServerEvents = New<EventLog>();
  ASSERT_EQ(dIdeSession_AddEventHook(aClient, EVENTHOOK_ANY, &aEvents, EventLog::Hook), 0);
  // The servers' owners take the spawned sessions (hook result 1: same owner).
  bEvents.m_Result = 1;
  aServerEvents.m_Result = 1;
  ASSERT_EQ(dIdeSession_AddEventHook(bServer, EVENTHOOK_ANY, &bEvents, EventLog::Hook), 0);
  ASSERT_EQ(dIdeSession_AddEventHook(aServer, EVENTHOOK_ANY, &aServerEvents, EventLog::Hook), 0);
  aClient->m_EncryptionState = dIdeSession_Encryption_Wanted;
  bClient->m_EncryptionState = dIdeSession_Encryption_Wanted;

  LogCapture_Start();
  m_Pair.Run(1000, 4000);
  std::string log = LogCapture_Stop();

  for (dIdeSession* client : {aClient, bClient}) {
    EXPECT_EQ(client->m_EncryptionState, dIdeSession_Encryption_Established);
    ASSERT_NE(client->m_EncryptedChild, nullptr);
    EXPECT_EQ(client->m_EncryptedChild->m_EncryptionState, dIdeSession_Encryption_Keyed);
    EXPECT_EQ(client->m_EncryptedChild->function.m_Type, ComValue_Type_UUID);
  }
  for (dIdeSession* server : {bServer, aServer}) {
    ASSERT_EQ(server->m_Spawned.m_Count, 1);
    auto* spawned = static_cast<dIdeSession*>(server->m_Spawned.m_First->m_Value);
    EXPECT_EQ(spawned->m_EncryptionState, dIdeSession_Encryption_Keyed);
    EXPECT_NE(spawned->m_RemoteKey, nullptr);
    EXPECT_EQ(server->m_RemoteValidated, 1);
  }
  auto* bSpawned = static_cast<dIdeSession*>(bServer->m_Spawned.m_First->m_Value);
  auto* aSpawned = static_cast<dIdeSession*>(aServer->m_Spawned.m_First->m_Value);
  // Both ends of each pair hold the same key, and the same session id.
  EXPECT_EQ(std::memcmp(bSpawned->m_Key.m_Key, aClient->m_EncryptedChild->m_Key.m_Key, 32), 0);
  EXPECT_EQ(std::memcmp(aSpawned->m_Key.m_Key, bClient->m_EncryptedChild->m_Key.m_Key, 32), 0);
  EXPECT_EQ(ComValue_Compare(&bSpawned->function, &aClient->m_EncryptedChild->function), 0);
  EXPECT_NE(std::memcmp(bSpawned->m_Key.m_Key, aSpawned->m_Key.m_Key, 32), 0);
  EXPECT_EQ(aEvents.CountOf(dIdeSession_Event_Encrypted), 1);
  EXPECT_EQ(bEvents.CountOf(dIdeSession_Event_NewEncryptSpawn), 1);

  // The handshake went signed and RSA-encrypted; the key never reached the log.
  auto encrypts = WireOf(m_Pair.m_Wire, 0, ComMessage_Type_ServiceRequest, "Encrypt");
  ASSERT_GE(encrypts.size(), 1u);
  EXPECT_TRUE(encrypts[0].m_Crypto.RSA_Signed && encrypts[0].m_Crypto.RSA_Encrypted);
  EXPECT_EQ(encrypts[0].m_Body.size(), 17u + 128u + 128u);
  for (dIdeSession* s : {bSpawned, aSpawned}) {
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", s->m_Key.m_Key[i]);
    EXPECT_EQ(log.find(hex), std::string::npos);
    EXPECT_EQ(Count(log, std::string("dIdeSession_SetEncryptionKey(32)")), 4);
  }

  // Encrypted requests both ways: the body on the wire is AES, the handlers see plain
  // JSON, the senders' callbacks see the decrypted answer.
  m_Pair.m_Wire.clear();
  Answers& toB = New<Answers>();
  Answers& toA = New<Answers>();
  ASSERT_EQ(Request(aClient, "GetKey", Text("{\"q\":\"what\"}"), &toB), 0);
  ASSERT_EQ(Request(bClient, "List", Text("{\"all\":true}"), &toA), 0);
  m_Pair.Run(4010, 6000);
  EXPECT_EQ(bOwner.m_JsonCalls, 1);
  EXPECT_EQ(bOwner.m_Documents.back(), "{\"q\":\"what\"}");
  EXPECT_EQ(aBackOwner.m_JsonCalls, 1);
  ASSERT_EQ(toB.m_Bodies.size(), 1u);
  EXPECT_EQ(toB.m_Bodies[0], Text("{\"code\":4,\"data\":{\"secret\":\"tea\"}}"));
  EXPECT_FALSE(toB.m_StillEncrypted[0]);
  ASSERT_EQ(toA.m_Bodies.size(), 1u);
  EXPECT_EQ(toA.m_Bodies[0], Text("{\"code\":5,\"data\":[1,2]}"));
  for (int from : {0, 1}) {
    for (uint32_t type : {ComMessage_Type_Request, ComMessage_Type_Response}) {
      auto seen = WireOf(m_Pair.m_Wire, from, type);
      ASSERT_EQ(seen.size(), 1u) << from << "/" << type;
      EXPECT_TRUE(seen[0].m_Crypto.AES_Encrypted);
      EXPECT_EQ(seen[0].m_Function.rfind("UUID(", 0), 0u);
      const std::string body = AsText(seen[0].m_Body);
      for (const char* plain : {"what", "tea", "all", "code"}) EXPECT_EQ(body.find(plain), std::string::npos);
      EXPECT_EQ((seen[0].m_Body.size() - 16) % 16, 0u);
    }
  }

  // Keep-alives hold all four encrypted sessions well past their 10 s expiry.
  m_Pair.Run(6010, 30000);
  EXPECT_NE(aClient->m_EncryptedChild, nullptr);
  EXPECT_NE(bClient->m_EncryptedChild, nullptr);
  EXPECT_EQ(bServer->m_Spawned.m_Count, 1);
  EXPECT_EQ(aServer->m_Spawned.m_Count, 1);
  EXPECT_EQ(aEvents.CountOf(dIdeSession_Event_Uncrypted), 0);

  // A plain request to an encrypted session is not taken: only the key holder speaks there.
  int calls = bOwner.m_JsonCalls;
  Inject(ComMessage_Type_Request, "GetKey", 999, ComMessage_Content_JSON, Text("{}"), false, false,
         bSpawned->function, bSpawned->channel, 30010);
  EXPECT_EQ(bOwner.m_JsonCalls, calls);
}

// "Sign" is answered only to a request that came through an encrypted session (the
// device's policy decides; here: decrypted requests only); the encrypted request is
// answered by the session that decrypted it, the answer encrypted again.
TEST_F(SessionTest, SignOverEncryptedSessionOnly) {
  // The lambda captures nothing, which lets it serve as a plain function pointer; it needs no
  // context, so null is passed. It looks at the flag set by decryption, not at anything the sender
  // writes in the body.
  dIdeDevice_SetSignPolicy(
      m_Pair.B().m_Device,
      [](void*, dIdeDevice*, const ComMessage* request) { return request->cryptography.AES_Decrypted ? 1 : 0; },
      nullptr);
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  dIdeSession* b = Open(1, fn, ch, nullptr);
  ASSERT_EQ(dIdeSession_AddEventHook(b, dIdeSession_Event_NewEncryptSpawn, &New<EventLog>(), EventLog::Hook), 0);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  m_Pair.Run(1000, 3000);
  ASSERT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Established);

  const Bytes data = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
  // The request is a leading 1, the length 9 and the nine bytes to sign, 11 bytes in all.
  Bytes request = {1, static_cast<uint8_t>(data.size())};
  request.insert(request.end(), data.begin(), data.end());
  // The assertions inside leave just this lambda when they fail, so the test goes on and the check
  // on the number of answers catches it.
  auto sign = [&](dIdeSession* through, Answers* answers) {
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeSession_CreateMessage(through, nullptr, ComMessage_Type_ServiceRequest, "Sign", -1, &m), 0);
    ASSERT_EQ(Buffer_AddBuffer(&m->body, request.data(), static_cast<uint32_t>(request.size())), 0);
    ASSERT_EQ(dIdeSession_SendMessage(through, m, 2000, 1, Answers::Callback, answers), 0);
  };
  Answers& encrypted = New<Answers>();
  sign(a, &encrypted);  // goes through the encrypted child
  m_Pair.Run(3010, 4000);
  ASSERT_EQ(encrypted.m_Bodies.size(), 1u);
  const Bytes& answer = encrypted.m_Bodies[0];
  ASSERT_EQ(answer.size(), 2u + 128u);
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(answer[1], 128);
  // The signature covers the nine data bytes without the two in front of them, and it must verify
  // with B's public key since B's device signed.
  EXPECT_EQ(ComKey_VerifySignature(m_KeyB.m_Public->m_Key, data.data(), data.size(), answer.data() + 2, 128), 0);
  auto onWire = WireOf(m_Pair.m_Wire, 1, ComMessage_Type_ServiceResponse, "Sign");
  ASSERT_EQ(onWire.size(), 1u);
  EXPECT_TRUE(onWire[0].m_Crypto.AES_Encrypted);

  // The same request in plain: the device answers it, and refuses.
  dIdeSession* plain = Open(0, Str("Other"), ch, &m_IdB);
  Answers& refused = New<Answers>();
  sign(plain, &refused);
  m_Pair.Run(4010, 5000);
  ASSERT_EQ(refused.m_Bodies.size(), 1u);
  EXPECT_EQ(refused.m_Bodies[0], Bytes{static_cast<uint8_t>(dIdeDevice_Sign_Failed)});
}

TEST_F(SessionTest, EncryptRefusalsGetOneAnswerWithOneCode) {
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* b = Open(1, fn, ch, nullptr);
  // Shared by several rows, so those differ from the accepted request in the signature or the
  // flags and not in the encrypted part.
  const Bytes good = EncryptBlock(KeyPlain(1, 1, 32, 32));
  Bytes badPadding(128);
  // The block has the full 128 bytes but was not made with B's key. It gets past a length check
  // and fails in the decryption.
  for (size_t i = 0; i < badPadding.size(); ++i) badPadding[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes badSignature = SignedBody(m_KeyA, good);
  // Index 40 lies within the signature, which spans 17 to 144, so the RSA block behind it is
  // unharmed.
  badSignature[40] ^= 0x01;
  struct Row {
    const char* name;
    Bytes body;
    bool signedFlag;
    bool rsa;
    bool spawns;
  };
  // The refused rows fail at different stages: flags, signature, decryption, then the decrypted
  // fields. All get the same one-byte answer, so the sender cannot tell which stage stopped it.
  // The valid row comes last because the rows before it expect no spawned session at all.
  const Row rows[] = {
      {"not RSA-encrypted", SignedBody(m_KeyA, KeyPlain(1, 1, 32, 32)), true, false, false},
      {"unsigned", good, false, true, false},
      {"unknown signer", SignedBody(m_KeyC, good), true, true, false},
      {"bad signature", badSignature, true, true, false},
      {"bad padding", SignedBody(m_KeyA, badPadding), true, true, false},
      {"short block", SignedBody(m_KeyA, Bytes(good.begin(), good.begin() + 64)), true, true, false},
      {"key length 16", SignedBody(m_KeyA, EncryptBlock(KeyPlain(1, 1, 16, 16))), true, true, false},
      {"key cut short", SignedBody(m_KeyA, EncryptBlock(KeyPlain(1, 1, 32, 10))), true, true, false},
      {"version 2", SignedBody(m_KeyA, EncryptBlock(KeyPlain(2, 1, 32, 32))), true, true, false},
      {"valid", SignedBody(m_KeyA, good), true, true, true},
  };
  uint16_t id = 300;
  uint64_t now = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Counting the device's sessions as well as the spawned list shows that a refusal leaves no
    // half-made session behind.
    int sessionsBefore = m_Pair.B().m_Device->m_Sessions.m_Count;
    Inject(ComMessage_Type_ServiceRequest, "Encrypt", id, ComMessage_Content_RAW, r.body, r.signedFlag, r.rsa, fn, ch,
           now);
    m_Pair.Run(now, now + 1500);
    auto answers = AnswersTo(ComMessage_Type_ServiceResponse, id);
    ASSERT_EQ(answers.size(), 1u);
    if (r.spawns) {
      ASSERT_EQ(answers[0].m_Body.size(), 1u + 1u + 16u);  // code, UUID tag, 16 bytes
      EXPECT_EQ(answers[0].m_Body[0], 0);
      EXPECT_EQ(answers[0].m_Body[1], ComValue_Type_UUID);
      EXPECT_EQ(b->m_Spawned.m_Count, 1);
      EXPECT_EQ(m_Pair.B().m_Device->m_Sessions.m_Count, sessionsBefore + 1);
    } else {
      EXPECT_EQ(answers[0].m_Body, Bytes{1});
      EXPECT_EQ(b->m_Spawned.m_Count, 0);
      EXPECT_EQ(m_Pair.B().m_Device->m_Sessions.m_Count, sessionsBefore);
    }
    ++id;
    now += 1600;
  }
  // Nothing piles up in B's transport.
  m_Pair.Run(now, now + 3000);
  EXPECT_LE(m_Pair.B().m_Transport.m_Queue.m_Count, 2);
}

TEST_F(SessionTest, RepeatedEncryptSpawnsOnce) {
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* b = Open(1, fn, ch, nullptr);
  // Built once and sent twice, so both requests are the same byte for byte. Id and body together
  // are what marks the second as a repetition.
  Bytes body = SignedBody(m_KeyA, EncryptBlock(KeyPlain(1, 1, 32, 32)));
  Inject(ComMessage_Type_ServiceRequest, "Encrypt", 77, ComMessage_Content_RAW, body, true, true, fn, ch, 1000);
  m_Pair.Run(1000, 3500);  // the answer leaves B's queue
  Inject(ComMessage_Type_ServiceRequest, "Encrypt", 77, ComMessage_Content_RAW, body, true, true, fn, ch, 3600);
  m_Pair.Run(3600, 4000);
  auto answers = AnswersTo(ComMessage_Type_ServiceResponse, 77);
  ASSERT_EQ(answers.size(), 2u);
  // Equal bodies mean the same session UUID, so a client whose first answer was lost still learns
  // the address of the session that already exists.
  EXPECT_EQ(answers[0].m_Body, answers[1].m_Body);
  EXPECT_EQ(b->m_Spawned.m_Count, 1);
}

TEST_F(SessionTest, EncryptAnswerOneStopsAttemptsForGood) {
  // SetUp() has already added this key, so it is taken out again before any session works.
  m_Table.m_Keys.erase(m_KeyA.m_IdText);  // B cannot validate A's signature
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  Open(1, fn, ch, nullptr);
  EventLog& events = New<EventLog>();
  ASSERT_EQ(dIdeSession_AddEventHook(a, EVENTHOOK_ANY, &events, EventLog::Hook), 0);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  // Runs 24 s, far beyond the 5000 ms between attempts, so a client that had not given up would
  // put a second "Encrypt" on the wire.
  m_Pair.Run(1000, 25000);
  EXPECT_EQ(a->m_EncryptionState, dIdeSession_Encryption_None);
  EXPECT_EQ(events.CountOf(dIdeSession_Event_RemoteMissingPublicKey), 1);
  EXPECT_EQ(events.CountOf(dIdeSession_Event_EncryptFailed), 0);
  EXPECT_EQ(WireOf(m_Pair.m_Wire, 0, ComMessage_Type_ServiceRequest, "Encrypt").size(), 1u);
  EXPECT_EQ(a->m_EncryptedChild, nullptr);
}

TEST_F(SessionTest, ClientWaitsForTheRemoteKey) {
  m_Table.m_Keys.erase(m_KeyB.m_IdText);
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  Open(1, fn, ch, nullptr);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  LogCapture_Start();
  m_Pair.Run(1000, 11500);
  std::string log = LogCapture_Stop();
  // Every 5000 ms while the key is missing (a keep-alive due in the same work call goes
  // first), and no request goes out.
  EXPECT_EQ(Count(log, "Waiting for remote key to be set before establishing encrypted session to"), 3);
  EXPECT_TRUE(WireOf(m_Pair.m_Wire, 0, ComMessage_Type_ServiceRequest, "Encrypt").empty());
  m_Table.Add(m_KeyB);
  m_Pair.Run(11510, 18000);
  EXPECT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Established);
}

TEST_F(SessionTest, EncryptedSessionsExpireWithoutKeepAlives) {
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  dIdeSession* b = Open(1, fn, ch, nullptr);
  EventLog& aEvents = New<EventLog>();
  EventLog& bEvents = New<EventLog>();
  ASSERT_EQ(dIdeSession_AddEventHook(a, EVENTHOOK_ANY, &aEvents, EventLog::Hook), 0);
  ASSERT_EQ(dIdeSession_AddEventHook(b, EVENTHOOK_ANY, &bEvents, EventLog::Hook), 0);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  m_Pair.Run(1000, 3000);
  ASSERT_NE(a->m_EncryptedChild, nullptr);
  ASSERT_EQ(b->m_Spawned.m_Count, 1);
  auto* spawned = static_cast<dIdeSession*>(b->m_Spawned.m_First->m_Value);
  int deviceSessions = m_Pair.B().m_Device->m_Sessions.m_Count;

  // The line goes dead both ways.
  m_Pair.m_Filter = [](int, const WireMessage&) { return false; };
  LogCapture_Start();
  m_Pair.Run(3010, 14500);
  std::string log = LogCapture_Stop();
  EXPECT_EQ(a->m_EncryptedChild, nullptr);
  EXPECT_EQ(aEvents.CountOf(dIdeSession_Event_Uncrypted), 1);
  EXPECT_EQ(Count(log, "EncryptedSession UUID("), 1);
  EXPECT_EQ(b->m_Spawned.m_Count, 0);
  EXPECT_EQ(bEvents.CountOf(dIdeSession_Event_EncryptUnSpawned), 1);
  ASSERT_FALSE(bEvents.m_Data.empty());
  EXPECT_EQ(bEvents.m_Data.back(), spawned);
  EXPECT_EQ(Count(log, " Spawed session ("), 1);
  // The spawned session was disposed on its next work call, and left the device.
  EXPECT_EQ(m_Pair.B().m_Device->m_Sessions.m_Count, deviceSessions - 1);
  // The client tries again (state 1) and, with the line back, gets a new child.
  EXPECT_NE(a->m_EncryptionState, dIdeSession_Encryption_Established);
  m_Pair.m_Filter = nullptr;
  m_Pair.Run(14510, 20000);
  EXPECT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Established);
  EXPECT_EQ(b->m_Spawned.m_Count, 1);
}

TEST_F(SessionTest, DisposingASessionWithAHandshakeInFlight) {
  ComValue fn = Str("Central"), ch = UI8(0);
  dIdeSession* a = Open(0, fn, ch, &m_IdB);
  Open(1, fn, ch, nullptr);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  // Hold B's answers back so the request is still waiting when its session goes.
  m_Pair.m_Filter = [](int from, const WireMessage&) { return from == 0; };
  m_Pair.Run(1000, 1500);
  ASSERT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Requested);
  dIdeSession_Dispose(a);
  m_Pair.m_Filter = nullptr;
  m_Pair.Run(1510, 8000);  // the request's callbacks must not reach the freed session
  // Going well past the request's lifetime gives its final callback a chance to run. The empty
  // session list shows that A holds nothing for the disposed session.
  EXPECT_EQ(m_Pair.A().m_Device->m_Sessions.m_Count, 0);
}

TEST_F(SessionTest, DeviceRemovedUnderAHandshakeInFlight) {
  ComValue fn = Str("Central"), ch = UI8(0);
  // A second device on A's transport carries the client session; it goes away while its
  // "Encrypt" request is still queued.
  ComValue idD = UuidValue(m_KeyC.m_IdText);
  dIdeDevice* d = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&m_Pair.A().m_Transport, &m_Net, &idD, &d), 0);
  // The device carries C's id but signs with A's key, which B can look up. With C's own key B
  // would have no means of checking the signature.
  d->m_PrivateKey = dide_test::CopyPrivateKey(m_KeyA);
  dIdeSession* a = nullptr;
  ASSERT_EQ(dIdeDevice_CreateSession(d, nullptr, &fn, &ch, &m_IdB, &a), 0);
  Open(1, fn, ch, nullptr);
  a->m_EncryptionState = dIdeSession_Encryption_Wanted;
  m_Pair.m_Filter = [](int from, const WireMessage&) { return from == 0; };
  m_Pair.Run(1000, 1500);
  ASSERT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Requested);
  // Setting the flag removes nothing yet; the transport acts on it in the next pump.
  d->m_Remove = 1;
  m_Pair.Pump(1510);
  // The session outlives its device and is detached from it. Its state returns to Wanted because
  // the request it was waiting for went with the device.
  EXPECT_EQ(a->m_Device, nullptr);
  EXPECT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Wanted);
  dIdeSession_Dispose(a);  // its owner lets it go; the queued request must not call back
  m_Pair.m_Filter = nullptr;
  m_Pair.Run(1520, 8000);
}

// ---- Keep-alives --------------------------------------------------------------------------

TEST_F(SessionTest, KeepAliveSchedule) {
  ComValue fn = Str("WLOG"), ch = Str("HNDL");
  ComValue keyedFn = Str("Keyed");
  Open(0, fn, ch, &m_IdB);
  dIdeSession* keyed = Open(0, keyedFn, ch, &m_IdB);
  // The remaining 29 bytes are zero. Their values do not matter, as the test looks at timing and
  // not at content.
  uint8_t key[32] = {1, 2, 3};
  dIdeSession_SetEncryptionKey(keyed, key);
  m_Pair.Run(1000, 35000);
  // Several sessions share the wire, so the times are picked out by sender, type, method and the
  // printed form of the function.
  auto times = [&](const std::string& function) {
    std::vector<uint64_t> out;
    for (const WireMessage& w : m_Pair.m_Wire) {
      if (w.m_From == 0 && w.m_Type == ComMessage_Type_Service && w.m_Method == "CF" && w.m_Function == function)
        out.push_back(w.m_Time);
    }
    return out;
  };
  // Every 1000 ms while younger than 10 s, then every 10000 ms; every 2000 ms once keyed.
  std::vector<uint64_t> plain, keyedTimes;
  // Both sessions start alike, with eleven keep-alives from 1000 to 11000. The one at 11000 is the
  // last at this pace because the session is then 10 s old.
  for (uint64_t t = 1000; t <= 11000; t += 1000) {
    plain.push_back(t);
    keyedTimes.push_back(t);
  }
  // Ten seconds after 11000 and ten more after that; the next would be at 41000, beyond the end of
  // the run.
  plain.push_back(21000);
  plain.push_back(31000);
  // The keyed session goes on from 11000 in steps of two seconds, which adds twelve times, the
  // last exactly at the end of the run.
  for (uint64_t t = 13000; t <= 35000; t += 2000) keyedTimes.push_back(t);
  EXPECT_EQ(times("STRING(WLOG)"), plain);
  EXPECT_EQ(times("STRING(Keyed)"), keyedTimes);
}

}  // namespace
