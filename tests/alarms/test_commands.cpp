// The registry's JSON methods: replies and codes, the GetList filters, unknown and
// malformed ids in every method, and one request answered through the session itself.

#include "alarms_fixture.hpp"

using namespace alarms_test;

namespace {

// Differs from kAlarmUuid in the last digit alone, so a lookup that compared less than the whole
// id could pick the wrong alarm.
const char* const kSecond = "7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f6";

// Owns one reference to the reply. A copy would release that reference twice; Call returns a
// braced list, which builds the object directly in the caller's variable.
struct Answer {
  int m_Code;
  json_t* m_Data;
  ~Answer() { json_decref(m_Data); }
  std::string Text() const {
    if (m_Data == nullptr) return "null";
    // Sorted keys make the text independent of the order in which the registry adds members, so
    // tests can compare whole strings.
    char* t = json_dumps(m_Data, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = t ? t : "";
    free(t);
    return s;
  }
};

// Each test starts with two registered alarms, the first alarming and the second idle, and with no
// updates or notices left over from that preparation.
class Commands : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(StartRegistry(), 0);
    m_First = NewAlarm(0);
    m_Second = NewAlarm(0, kSecond, "Frys");
    // The delay is 0, so the condition raises the alarm in this very call, with no later work
    // step.
    wAlarm_SetState(m_First, 1, 10);  // alarming
    TakeUpdates();
    TakeEvents();
  }
  Answer Call(const char* method, const char* request, ComMessage* message = nullptr) {
    ComMessage m{};
    // Stands in when the caller passes no message; it lives until Call returns, which covers the
    // registry's use of it.
    if (message == nullptr) message = &m;
    ComMessage_SetMethodString(message, method);
    json_error_t error;
    // JSON_DECODE_ANY admits a bare string as the whole request, which the malformed-id test
    // sends.
    json_t* doc = json_loads(request, JSON_DECODE_ANY, &error);
    EXPECT_TRUE(doc) << request;
    json_t* out = nullptr;
    // Keeps what the registry prints out of the test output; the captured text is dropped.
    testing::internal::CaptureStdout();
    int code = wAlarms_JSONMessageReceived(m_Registry, message, doc, &out);
    testing::internal::GetCapturedStdout();
    json_decref(doc);
    return {code, out};
  }
  wAlarm* m_First = nullptr;
  wAlarm* m_Second = nullptr;
};

TEST_F(Commands, DiscoverNamesTheDevice) {
  Answer a = Call("Discover", "{}");
  EXPECT_EQ(a.m_Code, 0);
  EXPECT_EQ(a.Text(), R"({"area":"Hus A","name":"Styr 1","uuid":"50469327-0000-0000-0000-020000000001"})");
}

TEST_F(Commands, GetListFilters) {
  struct Case {
    const char* m_Request;
    std::vector<std::string> m_Titles;
  };
  // Filters given together must all hold: active 1 with signed 1 finds nothing, because the
  // alarming alarm is unsigned. The number 1.0 and the text "1" both count as 1, and 2 is a valid
  // filter that matches no alarm.
  const Case cases[] = {
      {"{}", {"Brandlarm", "Frys"}},
      {R"({"active":1})", {"Brandlarm"}},
      {R"({"active":0})", {"Frys"}},
      {R"({"active":1.0})", {"Brandlarm"}},
      {R"({"active":"1"})", {"Brandlarm"}},
      {R"({"active":"0","state":0})", {"Frys"}},
      {R"({"active":true})", {"Brandlarm", "Frys"}},   // a Boolean is no filter
      {R"({"active":"yes"})", {"Brandlarm", "Frys"}},  // nor a text that is not a number
      {R"({"active":null,"blocked":[1]})", {"Brandlarm", "Frys"}},
      {R"({"active":2})", {}},
      {R"({"active":1,"signed":1})", {}},
      {R"({"blocked":0,"signed":0,"state":1})", {"Brandlarm"}},
      {"[]", {"Brandlarm", "Frys"}},
  };
  for (const Case& c : cases) {
    Answer a = Call("GetList", c.m_Request);
    EXPECT_EQ(a.m_Code, 0) << c.m_Request;
    ASSERT_TRUE(json_is_object(a.m_Data)) << c.m_Request;
    EXPECT_EQ(Str(json_object_get(a.m_Data, "area")), "Hus A");
    EXPECT_EQ(Str(json_object_get(a.m_Data, "name")), "Styr 1");
    std::vector<std::string> titles;
    size_t i;
    json_t* item;
    // Titles are collected in reply order, so the comparison below also fixes the order of the
    // list.
    json_array_foreach(json_object_get(a.m_Data, "list"), i, item) titles.push_back(Str(json_object_get(item, "title")));
    EXPECT_EQ(titles, c.m_Titles) << c.m_Request;
  }
}

TEST_F(Commands, GetAlarmDescribesOneAlarm) {
  // Written straight into the record, so the 3 in the reply shows that the counter is read from
  // there.
  m_First->m_Counter = 3;
  Answer a = Call("GetAlarm", (std::string(R"({"uuid":")") + kAlarmUuid + "\"}").c_str());
  EXPECT_EQ(a.m_Code, 0);
  // The flags are numbers in the record but must appear as JSON Booleans, while the counter stays
  // a number.
  EXPECT_EQ(a.Text(), std::string(R"({"active":true,"blocked":false,"counter":3,"description":"Rum 12","path":)") +
                          R"("Ventilation","signed":false,"state":true,"title":"Brandlarm","uuid":")" + kAlarmUuid +
                          "\"}");
  // Canonical text is looked up whatever the case of the request.
  Answer upper = Call("GetAlarm", R"({"uuid":"7D3C1E0A-2B4F-4C6D-8E9F-A0B1C2D3E4F5"})");
  EXPECT_EQ(upper.m_Code, 0);
}

TEST_F(Commands, SignUnsignBlockUnblockAnswerWithTheChangeResult) {
  const std::string first = std::string(R"({"uuid":")") + kAlarmUuid + "\"}";
  const std::string second = std::string(R"({"uuid":")") + kSecond + "\"}";
  struct Case {
    const char* m_Method;
    // A reference, so the two request strings must outlive the table.
    const std::string& m_Request;
    int m_Code;
  };
  // The order matters, as each row starts from the state the previous one left. The idle second
  // alarm refuses Sign; for the first alarm, a command gives 0 when it changes something and the
  // unchanged result when repeated.
  const Case cases[] = {
      {"Sign", second, wAlarm_Refused},  {"Sign", first, 0},        {"Sign", first, wAlarm_Unchanged},
      {"Unsign", first, 0},              {"Unsign", first, 1},      {"Block", first, 0},
      {"Block", first, 1},               {"Unblock", first, 0},     {"Unblock", first, 1},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.m_Method, c.m_Request.c_str());
    EXPECT_EQ(a.m_Code, c.m_Code) << c.m_Method << " " << c.m_Request;
    // A refused or unchanged command still carries this object, unlike one with a bad id, which
    // has no data.
    EXPECT_EQ(a.Text(), R"({"version":1})") << c.m_Method;
  }
  EXPECT_EQ(m_First->m_Blocked, 0);
  // Blocking ended the alarm, and unblocking alone does not raise it again, although the test
  // never withdrew the condition.
  EXPECT_EQ(m_First->m_Active, 0);
  // Each change went to the central service and into the file.
  const std::vector<std::string> updates = TakeUpdates();
  // Nine calls give six updates: Sign and Unsign send one each, Block and Unblock two each, and
  // the refused and repeated calls none.
  EXPECT_EQ(updates, (std::vector<std::string>{"SIGNED", "UNSIGNED", "BLOCKED", "IDLE", "UNBLOCKED", "IDLE"}));
}

TEST_F(Commands, UnknownAndMalformedIdsGetAClearCodeInEveryMethod) {
  const char* const methods[] = {"GetAlarm", "Sign", "Unsign", "Block", "Unblock"};
  struct Case {
    const char* m_Request;
    int m_Code;
  };
  // The first id is well formed but not registered, which has its own code. The one ending in
  // "/../x" begins with a registered id, so a parser that stopped after the UUID would wrongly
  // accept it.
  const Case cases[] = {
      {R"({"uuid":"00000000-0000-4000-8000-000000000000"})", wAlarms_Code_Unknown},
      {R"({})", wAlarms_Code_BadUuid},
      {R"({"uuid":5})", wAlarms_Code_BadUuid},
      {R"({"uuid":null})", wAlarms_Code_BadUuid},
      {R"({"uuid":"7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f5/../x"})", wAlarms_Code_BadUuid},
      {R"({"uuid":"7d3c1e0a"})", wAlarms_Code_BadUuid},
      {R"({"uuid":"../../etc/passwd"})", wAlarms_Code_BadUuid},
      {R"("7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f5")", wAlarms_Code_BadUuid},
  };
  // Taken before the 40 calls (5 methods with 8 requests each), to show afterwards that none of
  // them rewrote the first alarm's file.
  const std::string before = ReadFile(m_First->m_FilePath);
  for (const char* method : methods) {
    for (const Case& c : cases) {
      Answer a = Call(method, c.m_Request);
      EXPECT_EQ(a.m_Code, c.m_Code) << method << " " << c.m_Request;
      EXPECT_EQ(a.m_Data, nullptr) << method << " " << c.m_Request;
    }
  }
  EXPECT_EQ(TakeUpdates(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(m_First->m_FilePath), before) << "nothing changed";
  EXPECT_EQ(m_First->m_Active, 1);
}

TEST_F(Commands, OtherMethodsAreNotAnswered) {
  Answer a = Call("Delete", "{}");
  EXPECT_EQ(a.m_Code, 0);
  EXPECT_EQ(a.m_Data, nullptr);
  ComMessage m{};
  // A numeric method holds no text, so its type has to be tested before any name is compared.
  ComValue_SetUInt8(&m.method, 3);  // not a STRING method
  json_t* out = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(wAlarms_JSONMessageReceived(m_Registry, &m, nullptr, &out), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, nullptr);
}

TEST_F(Commands, SessionAnswersARefusedRequestWithItsCode) {
  // A request as the central service sends it, through the session's own handling.
  ComMessage* m = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Request, -1, &m), 0);
  m->proto = ComMessage_ProtoType_DIDE;
  ComValue_SetString(&m->function, "Alarms", 0);
  ComValue_SetUInt8(&m->channel, 0);
  ComValue_SetUInt16(&m->id, 77);
  uint8_t src[uuid_OutputSize];
  uuid_Parse(src, "c513baf4-063a-4786-b5d7-63859641fc44");
  ComValue_SetUUID(&m->src, src);
  ComMessage_SetMethodString(m, "Sign");
  m->content = ComMessage_Content_JSON;
  const char body[] = R"({"uuid":"00000000-0000-4000-8000-000000000000"})";
  // sizeof counts the terminating NUL, so the body is sent as NUL-terminated JSON, the form
  // TakeUpdates also demands of updates.
  Buffer_AddBuffer(&m->body, body, sizeof body);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dIdeSession_MessageReceived(m_Registry->m_Session, m, 1000), 1);
  testing::internal::GetCapturedStdout();
  // The test still owns the request after the session has handled it.
  ComMessage_DisposePtr(m);
  ASSERT_EQ(m_Transport.m_Queue.m_Count, 1);
  // The reply is only looked at and stays in the queue.
  auto* r = static_cast<ComMessage*>(m_Transport.m_Queue.m_First->m_Value);
  EXPECT_EQ(r->type, ComMessage_Type_Response);
  // The id is well formed but unregistered, so the reply holds just the code and no data.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->body.m_Buffer)), R"({"code":-2})");
}

}  // namespace
