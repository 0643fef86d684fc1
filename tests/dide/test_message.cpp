// The message record: creation, copying, method text, callbacks, names and the debug print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dide/message.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// The lists are written out in enum order, so a position in a list is the numeric value: Request
// is the ninth name and therefore type 8. A name that is added or moved in the production tables
// has to change here at the same position.
TEST(ComMessage, NameTablesSpelledAsTheRecordVocabulary) {
  const std::vector<std::string> types = {"NONE",    "Service",         "ServiceRequest", "ServiceResponse",
                                          "ConfirmServiceResponse", "UnAck", "Ack", "ConfirmAck", "Request",
                                          "Response", "ConfirmResponse", "SegmentRequest", "SegmentResponse",
                                          "ConfirmSegmentResponse"};
  const std::vector<std::string> states = {"INIT",    "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED",
                                           "TIMEOUT", "REMOVE",   "ERROR",   "RECEIVED"};
  const std::vector<std::string> contents = {"RAW", "STRING", "JSON"};
  const std::vector<std::string> protos = {"NONE", "DIDE", "BACNET", "MODBUS", "LONWORKS",
                                           "MBUS", "SHELLY", "PWRLOG", "BRISK"};
  const std::vector<std::string> events = {
      "SENDING",   "SENT", "RESENT",  "SEGMENTED", "REQUESTING", "TRANSFERING", "RESPONSE",   "SEGMENTEDRESPONSE",
      "CONFIRMED", "DONE", "TIMEOUT", "ERROR",     "REMOVED",    "CHUNK_START", "CHUNK_NEXT", "CHUNK_SENT",
      "CHUNK_END", "DECRYPTION_ERROR"};
  // The counts are asserted before the loops because the loops index the production tables by the
  // length of the local lists. A list longer than its table would read past the end of the array,
  // so the test has to stop here instead of going on.
  ASSERT_EQ(types.size(), static_cast<size_t>(ComMessage_Type_Count));
  ASSERT_EQ(states.size(), static_cast<size_t>(ComMessage_State_Count));
  ASSERT_EQ(events.size(), static_cast<size_t>(ComMessage_Event_Count));
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(ComMessage_Type_PRI[i], types[i]);
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(ComMessage_State_PRI[i], states[i]);
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(ComMessage_Content_PRI[i], contents[i]);
  for (size_t i = 0; i < protos.size(); ++i) EXPECT_EQ(ComMessage_ProtoType_PRI[i], protos[i]);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(ComMessage_Event_PRI[i], events[i]);
  // Values from the wire can lie outside the tables.
  EXPECT_STREQ(ComMessage_TypeName(14), "?");
  // Content has the indexes 0 to 2 and type 0 to 13, so 3 and 14 are the first values past the
  // end, while -1 covers the lower side. The name functions answer with a question mark where
  // direct indexing would leave the array.
  EXPECT_STREQ(ComMessage_ContentName(3), "?");
  EXPECT_STREQ(ComMessage_EventName(-1), "?");
}

// The size argument selects the kind of body: 10 gives a fixed buffer of ten bytes, -1 a buffer
// that starts at 64 bytes and grows, and 0 no buffer. InitializePtr also creates the message,
// which is why those are released with DisposePtr, while Initialize works on storage the caller
// owns.
TEST(ComMessage, InitializeBodyKinds) {
  ComMessage* fixed = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Request, 10, &fixed), 0);
  EXPECT_EQ(fixed->type, static_cast<uint32_t>(ComMessage_Type_Request));
  EXPECT_EQ(fixed->state, static_cast<uint32_t>(ComMessage_State_INIT));
  EXPECT_EQ(fixed->body.m_BufferSize, 10u);
  EXPECT_EQ(fixed->body.m_Allocated, 1);
  uint8_t eleven[11] = {};
  EXPECT_NE(Buffer_AddBuffer(&fixed->body, eleven, 11), 0);  // exactly the capacity, never more
  // The refused write of eleven bytes must leave nothing behind. Had it stored even one byte,
  // these ten would no longer fit.
  EXPECT_EQ(Buffer_AddBuffer(&fixed->body, eleven, 10), 0);
  ComMessage_DisposePtr(fixed);

  ComMessage* grow = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, -1, &grow), 0);
  EXPECT_EQ(grow->body.m_BufferSize, 64u);
  // The first 64 bytes fill the starting buffer exactly, so the 65th is the smallest write that
  // forces it to grow.
  for (int i = 0; i < 65; ++i) ASSERT_EQ(Buffer_AddUInt8(&grow->body, static_cast<uint8_t>(i)), 0);
  EXPECT_EQ(grow->body.m_BufferSize, 128u);  // grew by one step of 64
  ComMessage_DisposePtr(grow);

  ComMessage* none = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_UnAck, 0, &none), 0);
  EXPECT_EQ(none->body.m_Buffer, nullptr);
  EXPECT_EQ(none->body.m_BufferSize, 0u);
  ComMessage_DisposePtr(none);

  ComMessage local;
  std::memset(&local, 0xA5, sizeof(local));  // whatever was in the caller's storage
  // With the storage filled by a pattern, a field that Initialize skipped would read back as 0xA5
  // bytes, for example a non-null function in callbacks[3]. Zeroed storage would hide that. Size 0
  // leaves the body without a buffer, so no dispose follows.
  ASSERT_EQ(ComMessage_Initialize(&local, ComMessage_Type_Service, 0), 0);
  EXPECT_EQ(local.type, static_cast<uint32_t>(ComMessage_Type_Service));
  EXPECT_EQ(local.id.m_Type, ComValue_Type_NONE);
  EXPECT_EQ(local.callbacks[3].m_Function, nullptr);
  EXPECT_EQ(local.body.m_Buffer, nullptr);
}

// The source gets a recognisable value in the copied fields and also in the ones that must stay
// behind: state, timers, retry counters, body and callback. The target holds different values in
// the latter, so a copy that goes too far shows up as clearly as one that stops short.
TEST(ComMessage, SetCopiesHeaderFieldsOnly) {
  ComMessage src{};
  ComMessage_Initialize(&src, ComMessage_Type_Response, -1);
  src.state = ComMessage_State_WAITING;
  src.proto = ComMessage_ProtoType_MODBUS;
  src.content = ComMessage_Content_JSON;
  src.highSpeed = 1;
  ComValue_SetUInt16(&src.id, 77);
  ComValue_SetUInt8(&src.src, 1);
  ComValue_SetUInt8(&src.dst, 2);
  ComValue_SetUInt64(&src.sequence, 9);
  ComValue_SetUInt32(&src.network, 3);
  ComValue_SetString(&src.function, "Alarms", 0);
  ComValue_SetUInt8(&src.channel, 4);
  ComValue_SetString(&src.method, "Get", 0);
  ComValue_SetUInt32(&src.segment.id, 5);
  src.segment.size = 600;
  src.segment.address = 100;
  src.hops = 2;
  src.retry = 3;
  src.cryptography = ComMessage_Cryptography{1, 1, 1, 1, 1, 1};
  std::memset(src.signer, 0x5C, sizeof(src.signer));
  src.timeout = 1234;
  src.time = 99;
  src.retries = 4;
  src.nextRetry = 55;
  Buffer_AddUInt8(&src.body, 0xEE);
  int ctx = 0;
  ComMessage_AddCallback(&src, &ctx, [](void*, int, ComMessage*, ComMessage*, uint64_t) { return 1; });

  ComMessage dst{};
  ComMessage_Initialize(&dst, ComMessage_Type_NONE, 8);
  dst.state = ComMessage_State_ENQUEUED;
  dst.timeout = 5000;
  dst.time = 1;
  dst.retries = 1;
  dst.nextRetry = 2;
  Buffer_AddUInt8(&dst.body, 0x11);
  // The pointer is kept to prove that Set neither swaps nor reallocates the target's body. A plain
  // struct assignment would put the source's pointer here, and the two Dispose calls at the end
  // would then work on the same buffer.
  uint8_t* dstBody = dst.body.m_Buffer;

  ComMessage_Set(&dst, &src);
  EXPECT_EQ(dst.type, src.type);
  EXPECT_EQ(dst.proto, src.proto);
  EXPECT_EQ(dst.content, src.content);
  EXPECT_EQ(dst.highSpeed, 1);
  for (auto f : {&ComMessage::id, &ComMessage::src, &ComMessage::dst, &ComMessage::sequence, &ComMessage::network,
                 &ComMessage::function, &ComMessage::channel, &ComMessage::method}) {
    EXPECT_EQ(ComValue_Compare(&(dst.*f), &(src.*f)), 0);
  }
  EXPECT_EQ(ComValue_Compare(&dst.segment.id, &src.segment.id), 0);
  EXPECT_EQ(dst.segment.size, 600u);
  EXPECT_EQ(dst.segment.address, 100u);
  EXPECT_EQ(dst.hops, 2);
  EXPECT_EQ(dst.retry, 3);
  EXPECT_EQ(std::memcmp(&dst.cryptography, &src.cryptography, sizeof(dst.cryptography)), 0);
  EXPECT_EQ(std::memcmp(dst.signer, src.signer, 16), 0);
  // Left alone:
  EXPECT_EQ(dst.state, static_cast<uint32_t>(ComMessage_State_ENQUEUED));
  EXPECT_EQ(dst.timeout, 5000u);
  EXPECT_EQ(dst.time, 1u);
  EXPECT_EQ(dst.retries, 1);
  EXPECT_EQ(dst.nextRetry, 2u);
  EXPECT_EQ(dst.callbacks[0].m_Function, nullptr);
  EXPECT_EQ(dst.body.m_Buffer, dstBody);
  EXPECT_EQ(dst.body.m_DataSize, 1u);
  EXPECT_EQ(dst.body.m_Buffer[0], 0x11);
  ComMessage_Dispose(&src);
  ComMessage_Dispose(&dst);
}

// The limit is 128 characters: 128 is stored and returns 0, 129 returns -1. A refused text must
// leave the previous value in place rather than cut it or clear it, which is why each case begins
// with "Old" already set.
TEST(ComMessage, SetMethodString) {
  struct Case {
    size_t m_Length;
    int m_Result;
    bool m_Replaced;
  } cases[] = {{1, 0, true}, {127, 0, true}, {128, 0, true}, {129, -1, false}, {400, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Length);
    ComMessage m{};
    ComMessage_SetMethodString(&m, "Old");
    std::string text(c.m_Length, 'm');
    EXPECT_EQ(ComMessage_SetMethodString(&m, text.c_str()), c.m_Result);
    ASSERT_EQ(m.method.m_Type, ComValue_Type_STRING);
    EXPECT_EQ(std::string(m.method.m_Value.string), c.m_Replaced ? text : std::string("Old"));
  }
  ComMessage m{};
  ComMessage_SetMethodString(&m, "Old");
  EXPECT_EQ(ComMessage_SetMethodString(&m, ""), 0);
  EXPECT_EQ(m.method.m_Type, ComValue_Type_NONE);  // absent, not an empty string
  // The value is set again so that the null case starts from a STRING. Without this the method
  // would still be NONE from the empty text, and the check below would pass whatever null did.
  ComMessage_SetMethodString(&m, "Old");
  EXPECT_EQ(ComMessage_SetMethodString(&m, nullptr), 0);
  EXPECT_EQ(m.method.m_Type, ComValue_Type_NONE);
}

// Shared by the four Callback instances through their context pointer: they append to m_Order and
// take their return value from m_Results at their own slot number.
struct CallLog {
  std::vector<int> m_Order;
  int m_Results[4] = {0, 0, 0, 0};
};

// Packs a call into one number: slot times 1000, event times 10, plus 1 for a related message and
// 2 for an odd time. Slot 3 with event 6, a reply and time 7 gives 3063. Being a template, it
// yields a distinct function per slot, so the stored pointers can be told apart.
template <int Slot>
int Callback(void* c, int event, ComMessage*, ComMessage* related, uint64_t now) {
  auto* log = static_cast<CallLog*>(c);
  log->m_Order.push_back(Slot * 1000 + event * 10 + (related != nullptr) + static_cast<int>(now % 2) * 2);
  return log->m_Results[Slot];
}

// The walk goes from slot 3 down to slot 0, skips slots without a function and ends at the first
// non-zero result, which it returns. With results {1, 3, 0, 0} slots 3 and 2 give 0, slot 1 gives
// 3, and slot 0 is not asked although it would have answered 1.
TEST(ComMessage, EventCallbacksRunFromTheLastSlotDown) {
  struct Case {
    const char* m_Name;
    std::vector<int> m_Slots;    // slots in use (0-based)
    std::vector<int> m_Results;  // result of each slot 0..3
    std::vector<int> m_Called;   // slots called, in order
    int m_Return;
  } cases[] = {
      {"two slots, last answers", {0, 1}, {0, 2, 0, 0}, {1}, 2},
      {"two slots, neither answers", {0, 1}, {0, 0, 0, 0}, {1, 0}, 0},
      {"four slots, second answers", {0, 1, 2, 3}, {1, 3, 0, 0}, {3, 2, 1}, 3},
      {"gaps are skipped", {0, 3}, {1, 0, 0, 0}, {3, 0}, 1},
      {"no callbacks", {}, {0, 0, 0, 0}, {}, 0},
  };
  ComMessage_EventFunction fns[4] = {Callback<0>, Callback<1>, Callback<2>, Callback<3>};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Name);
    CallLog log;
    for (int i = 0; i < 4; ++i) log.m_Results[i] = c.m_Results[static_cast<size_t>(i)];
    ComMessage m{};
    // The slots are written directly because AddCallback takes the first empty one and could not
    // leave the gap that the {0, 3} case needs.
    for (int s : c.m_Slots) m.callbacks[s] = ComMessage_Callback{&log, fns[s]};
    ComMessage reply{};
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_RESPONSE, &reply, 7), c.m_Return);
    std::vector<int> expect;
    for (int s : c.m_Called) expect.push_back(s * 1000 + ComMessage_Event_RESPONSE * 10 + 1 + 2);
    EXPECT_EQ(log.m_Order, expect);
  }
}

// Slots 0 and 1 are filled, slot 0 is freed and taken again by Callback<2>, and two more calls
// fill slots 2 and 3, so the sixth call finds no room. The same function and context may be
// registered twice; duplicates are not merged.
TEST(ComMessage, AddCallbackFillsTheFirstEmptySlot) {
  ComMessage m{};
  CallLog log;
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<0>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<1>), 0);
  m.callbacks[0] = ComMessage_Callback{};  // a freed slot is reused first
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<2>), 0);
  EXPECT_EQ(m.callbacks[0].m_Function, Callback<2>);
  EXPECT_EQ(m.callbacks[1].m_Function, Callback<1>);
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<3>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<3>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &log, Callback<3>), -1);  // all four taken
}

TEST(ComMessage, FuncBindingsClear) {
  // The checked members start out non-zero, with the object's own address serving as a context, so
  // the checks below pass only if Clear really reset them.
  ComMessage_FuncOut out{7, &out, [](void*, ComMessage*, uint64_t) { return 1; },
                         [](void*, ComMessage*, uint64_t) { return 1; }, nullptr};
  ComMessage_FuncOut_Clear(&out);
  EXPECT_EQ(out.m_Reserved, 0u);
  EXPECT_EQ(out.m_Context, nullptr);
  EXPECT_EQ(out.next, nullptr);
  EXPECT_EQ(out.received, nullptr);
  ComMessage_FuncIn in{3, &in, [](void*, ComMessage*) { return 5; }};
  ComMessage_FuncIn_Clear(&in);
  EXPECT_EQ(in.m_Context, nullptr);
  EXPECT_EQ(in.GetMaxSize, nullptr);
}

TEST(ComMessage, PrintFormat) {
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
  m.state = ComMessage_State_ENQUEUED;
  m.proto = ComMessage_ProtoType_DIDE;
  m.content = ComMessage_Content_JSON;
  m.highSpeed = 1;
  m.hops = 2;
  m.retry = 1;
  m.time = 1700000000123ull;
  ComValue_SetUInt16(&m.id, 7);
  ComValue_SetUInt64(&m.sequence, 42);
  ComValue_SetString(&m.function, "Alarms", 0);
  // Zero is a real channel and must print as UI8(0), whereas the unset fields print as NONE().
  ComValue_SetUInt8(&m.channel, 0);
  ComMessage_SetMethodString(&m, "GetFileData");
  m.segment.address = 16;
  m.segment.size = 64;
  m.cryptography.RSA_Signed = 1;
  m.cryptography.AES_Decrypted = 1;
  Buffer_AddUInt8(&m.body, 1);
  Buffer_AddUInt8(&m.body, 2);
  Buffer_AddUInt8(&m.body, 0xAB);
  uint8_t skip;
  // Reading one byte moves the read position past 01. That separates the two dumps: BODY shows the
  // two unread bytes 02ab, RAW the three stored ones.
  Buffer_ReadUInt8(&m.body, &skip);

  LogCapture_Start();
  ComMessage_Print("Title", &m);
  std::string out = LogCapture_Stop();
  // The text is compared whole, so order, spacing and line ends count, including the equals sign
  // after segment.size. The time is in milliseconds: 1700000000123 is divided by 1000 for the
  // calendar part, and the remaining 123 appears only in the raw number.
  const std::string expected =
      "\r\n-----------Title-------------\r\n"
      "type(8): Request\r\n"
      "state(1): ENQUEUED\r\n"
      "proto(1): DIDE\r\n"
      "content(2): JSON\r\n"
      "highSpeed: True\r\n"
      "hops: 2\r\n"
      "retry: 1\r\n"
      "time: 1700000000123 (2023-11-14 22:13:20)\r\n"
      "id: UI16(7)\r\n"
      "sequence: UI64(42)\r\n"
      "network: NONE()\r\n"
      "src: NONE()\r\n"
      "dst: NONE()\r\n"
      "function: STRING(Alarms)\r\n"
      "channel: UI8(0)\r\n"
      "method: STRING(GetFileData)\r\n"
      "segment.id: NONE()\r\n"
      "segment.address: 16\r\n"
      "segment.size = 64\r\n"
      "cryptography.RSA_Signed: True\r\n"
      "cryptography.RSA_Validated: False\r\n"
      "cryptography.RSA_Encrypted: False\r\n"
      "cryptography.RSA_Decrypted: False\r\n"
      "cryptography.AES_Encrypted: False\r\n"
      "cryptography.AES_Decrypted: True\r\n"
      "BODY(2b): 02ab\r\n"
      "RAW(3b): 0102ab\r\n"
      "-------------------------------\r\n\r\n";
  EXPECT_EQ(out, expected);
  ComMessage_Dispose(&m);
}

TEST(ComMessage, PrintWithoutBody) {
  ComMessage* m = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_NONE, 0, &m), 0);
  LogCapture_Start();
  ComMessage_Print("Empty", m);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("type(0): NONE\r\nstate(0): INIT\r\n"), std::string::npos);
  EXPECT_NE(out.find("highSpeed: False\r\n"), std::string::npos);
  EXPECT_NE(out.find("time: 0 (1970-01-01 00:00:00)\r\n"), std::string::npos);
  const std::string tail = "BODY(0b): \r\nRAW(0b): \r\n-------------------------------\r\n\r\n";
  // Guards the subtraction below: with a shorter output the unsigned difference would wrap around
  // and substr would throw instead of reporting a failed check.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  ComMessage_DisposePtr(m);
}

}  // namespace
