// The smart-plug integration: the callback parser, device files and templates, the
// callback server over real loopback sockets (matching, peer check, hostile requests,
// connection limits) and the plug's relay requests against a loopback HTTP peer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "net/tcpserver.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

namespace {

// Both ids are lower case, the form m_UuidText is compared with. They contain letters, so the
// upper-case id test really sends a different text.
constexpr const char kI4[] = "5e11e000-0000-4000-8000-0000000000a4";
constexpr const char kPlug[] = "5e11e000-0000-4000-8000-00000000005a";
constexpr uint32_t kLoopback = 0x7f000001;

// A literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops only that one. Building the string from a
  // plain pointer would stop at the first embedded NUL and lose the rest of the request.
  return std::string(text, N - 1);
}

// The length is passed explicitly, so NUL bytes inside the text reach the parser instead of ending
// it.
int Parse(const std::string& text, Shelly2Callback* cb) {
  return Shelly2Callback_Parse(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), cb);
}

TEST(ShellyCallback, ParserTable) {
  const std::string ok = std::string("GET /shelly/") + kI4 + "?button=1&event=single_push HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string text;
    int rc;
    const char* reference;
    const char* query;
  } cases[] = {
      {ok, Shelly2Callback_Ok, kI4, "button=1&event=single_push"},
      {"GET /shelly/Hall HTTP/1.1\r\n\r\n", Shelly2Callback_Ok, "Hall", ""},
      {"GET /shelly/UI8(7)? HTTP/1.1\r\n\r\n", Shelly2Callback_Ok, "UI8(7)", ""},
      // A NUL in a header does not cut the head short.
      {Bytes("GET /shelly/Hall?a=1 HTTP/1.1\r\nX: \0y\r\n\r\n"), Shelly2Callback_Ok, "Hall", "a=1"},
      {"POST /shelly/Hall HTTP/1.1\r\n\r\n", Shelly2Callback_NotShelly, "", ""},
      {"GET /other/Hall HTTP/1.1\r\n\r\n", Shelly2Callback_NotShelly, "", ""},
      {"GET /shel", Shelly2Callback_NotShelly, "", ""},
      {"GET /shelly/Hall HTTP/1.0\r\n\r\n", Shelly2Callback_NoVersion, "", ""},
      {"GET /shelly/Hall\r\nX: HTTP/1.1\r\n\r\n", Shelly2Callback_NoVersion, "", ""},
      {"GET /shelly/Hall HTTP/1.1\r\n", Shelly2Callback_NoVersion, "", ""},
      {"GET /shelly/ HTTP/1.1\r\n\r\n", Shelly2Callback_NoReference, "", ""},
      {"GET /shelly/?button=1 HTTP/1.1\r\n\r\n", Shelly2Callback_NoReference, "", ""},
      // A NUL or a blank in the first line is refused, not read as the end of the text.
      {Bytes("GET /shelly/Ha\0ll HTTP/1.1\r\n\r\n"), Shelly2Callback_BadReference, "", ""},
      {"GET /shelly/Ha ll HTTP/1.1\r\n\r\n", Shelly2Callback_BadReference, "", ""},
      {"GET /shelly/" + std::string(Shelly2Callback_MaxReference + 1, 'a') + " HTTP/1.1\r\n\r\n",
       Shelly2Callback_BadReference, "", ""},
      {"GET /shelly/Hall?" + std::string(Shelly2Callback_MaxQuery + 1, 'q') + " HTTP/1.1\r\n\r\n",
       Shelly2Callback_BadQuery, "", ""},
      {"GET /shelly/Hall?a=\x01 HTTP/1.1\r\n\r\n", Shelly2Callback_BadQuery, "", ""},
  };
  // For a refused row only the return code is compared; its reference and query columns are never
  // looked at.
  for (const Case& c : cases) {
    Shelly2Callback cb;
    EXPECT_EQ(Parse(c.text, &cb), c.rc) << c.text;
    if (c.rc != Shelly2Callback_Ok) continue;
    EXPECT_STREQ(cb.m_Reference, c.reference);
    EXPECT_STREQ(cb.m_Query, c.query);
  }
  // The longest reference and query that are allowed still fit.
  Shelly2Callback cb;
  // Exactly the maximum lengths, the counterpart of the MaxReference + 1 and MaxQuery + 1 rows
  // above: together they pin the limit from both sides.
  EXPECT_EQ(Parse("GET /shelly/" + std::string(Shelly2Callback_MaxReference, 'a') + "?" +
                      std::string(Shelly2Callback_MaxQuery, 'q') + " HTTP/1.1\r\n\r\n",
                  &cb),
            Shelly2Callback_Ok);
  // Eight bytes hold "3" easily but not the 14 characters of "toolongforthis", which must give -1
  // rather than a shortened value. "buttons=3" must not match "button": the whole key counts.
  char v[8];
  EXPECT_EQ(Shelly2Callback_QueryValue("button=3&event=x", "button", v, sizeof v), 0);
  EXPECT_STREQ(v, "3");
  EXPECT_EQ(Shelly2Callback_QueryValue("buttons=3", "button", v, sizeof v), -1);
  EXPECT_EQ(Shelly2Callback_QueryValue("event=toolongforthis", "event", v, sizeof v), -1);
}

// A loopback client of the callback server, optionally from another source address.
struct Client {
  int m_Fd = -1;
  // Binds to the source address with port 0, so the kernel picks a free port, then reuses the same
  // sockaddr for the destination. The connect may block without harm: the kernel completes it from
  // the listen queue before the server, which runs in this same thread, gets a pass to accept it.
  Client(uint16_t port, uint32_t source = kLoopback) {
    m_Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(source);
    bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Set only after the connect, which would otherwise return before it is complete. From here on
    // Read can drain the socket without ever stalling the single test thread.
    fcntl(m_Fd, F_SETFL, O_NONBLOCK);
  }
  // The descriptor is owned by this object, and a copy would close it a second time. That is why a
  // group of clients is held through unique_ptr.
  ~Client() { close(m_Fd); }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into a failed
  // expectation instead of a SIGPIPE that ends the test program.
  void Send(const std::string& s) { EXPECT_EQ(send(m_Fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // What has arrived; *closed when the server closed its end.
  std::string Read(bool* closed = nullptr) {
    std::string out;
    char b[512];
    for (;;) {
      ssize_t n = recv(m_Fd, b, sizeof b, 0);
      if (n > 0) {
        out.append(b, n);
        continue;
      }
      // recv gives 0 on an orderly close and EAGAIN when the socket is merely drained. Other
      // errors, such as a reset, count as closed too. The flag is written on each call, so the
      // last Read decides.
      if (closed) *closed = n == 0 || (n < 0 && errno != EAGAIN);
      return out;
    }
  }
};

// A plug's HTTP API on a loopback port: answers every request with 200 and keeps its
// request lines.
struct PlugPeer {
  TCPServer m_Server{};
  std::vector<std::string> m_Requests;
  std::vector<int> m_Open;
  // Port 0 takes a free port, which is then found in m_Server.m_Port; a given port lets a test
  // come back on the old one. The server is initialised anew each time, so an earlier listener has
  // to be closed first.
  bool Listen(uint16_t port = 0) {
    TCPServer_Initialize(&m_Server);
    return TCPServer_Listen(&m_Server, kLoopback, port, 8) == 0;
  }
  // Pump calls this after each scheduler pass, so an answer sent here can be seen by the plug's
  // request in the next pass at the earliest. At most one connection is accepted per step.
  void Step() {
    int fd = TCPServer_Accept(&m_Server, nullptr, nullptr);
    if (fd >= 0) m_Open.push_back(fd);
    for (auto it = m_Open.begin(); it != m_Open.end();) {
      char b[2048];
      // Peeking leaves the bytes in the socket, so a head that arrives in pieces needs no buffer
      // here: the next step looks at all of it again. The whole head has to fit into these 2048
      // bytes.
      ssize_t n = recv(*it, b, sizeof b, MSG_PEEK);
      std::string head(b, n > 0 ? n : 0);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        ++it;
        continue;
      }
      // Takes the head out for real, including the four bytes of the blank line. Closing a socket
      // with unread data makes TCP send a reset, which could cost the client the answer.
      recv(*it, b, end + 4, 0);
      m_Requests.push_back(head.substr(0, head.find("\r\n")));
      // Content-Length has to match the body: {"ison":true} is 13 characters. The send below
      // leaves out the literal's NUL.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"ison\":true}";
      send(*it, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(*it);
      // erase returns the next element, so this path must not advance the iterator as the waiting
      // path does.
      it = m_Open.erase(it);
    }
  }
  ~PlugPeer() {
    for (int fd : m_Open) close(fd);
    TCPServer_Close(&m_Server);
  }
};

class Shelly : public ::testing::Test {
 protected:
  // The scheduler's worker is global and outlives a test, so it is reset before anything registers
  // with it and again at the end of TearDown.
  void SetUp() override {
    StateMachineWorker_Reset();
    ASSERT_EQ(Quiet([&] { return VirtualManager_Open(&m_M, nullptr, nullptr); }), 0);
  }
  // The server was opened with a pointer to the manager, so it goes first. m_Open keeps a server
  // that was never opened, or was already disposed by the test, from being disposed here.
  void TearDown() override {
    Quiet([&] {
      if (m_Open) Shelly2Server_Dispose(&m_S);
      VirtualManager_Dispose(&m_M);
      return 0;
    });
    StateMachineWorker_Reset();
  }
  // Runs f with its output appended to m_Log, where the tests search for messages, and hands back
  // f's result. The result is an int, so callers with nothing to report return 0.
  template <typename F>
  int Quiet(F&& f) {
    return KivoCoreTest_CapturedAppend(f, &m_Log);
  }
  // Port 0 lets tests run side by side; clients read the real port from m_S.m_Port. A failed
  // ASSERT leaves only this helper, not the calling test, and m_Open then stays false.
  void Open() {
    ASSERT_EQ(Quiet([&] { return Shelly2Server_Open(&m_S, &m_M, nullptr, kLoopback, 0); }), 0);
    m_Open = true;
  }
  // Checks the result code against expect and returns the device, or nullptr if the server set
  // none, so a refusal can be tested by both.
  Shelly2Device* Add(const std::string& json, int expect = 0) {
    json_error_t e;
    json_t* data = json_loads(json.c_str(), 0, &e);
    Shelly2Device* d = nullptr;
    EXPECT_EQ(Quiet([&] { return Shelly2Server_AddDevice(&m_S, data, &d); }), expect) << json;
    json_decref(data);
    return d;
  }
  // Scheduler passes on the driven clock, 10 ms apart.
  void Pump(int passes, PlugPeer* peer = nullptr) {
    // m_Now carries over from call to call, so driven time only moves forward: 100 passes are one
    // second, however long they really take.
    Quiet([&] {
      for (int i = 0; i < passes; ++i) {
        StateMachineWorker_Pass(m_Now, 0);
        if (peer) peer->Step();
        m_Now += 10;
      }
      return 0;
    });
  }
  std::string Answer(Client& c, bool* closed = nullptr) {
    std::string got;
    // Gives up after 200 passes, two seconds of driven time, and returns what it has; the caller's
    // comparison then fails instead of the loop hanging.
    for (int i = 0; i < 200 && got.find("\r\n\r\n") == std::string::npos; ++i) {
      Pump(1);
      got += c.Read(closed);
    }
    // Two more passes let the server close its end after the answer, and the last read picks up
    // both surplus bytes and the close.
    Pump(2);
    got += c.Read(closed);
    return got;
  }
  VirtualPoint* PointOf(Shelly2Device* d, const char* name) {
    return VirtualDevice_GetPoint(&d->m_VirtualDevice->m_Points, name);
  }

  // Declared first, so the directory is set up before the other members and destroyed after them.
  KivoCoreTestDir m_Dir;
  VirtualManager m_M{};
  Shelly2Server m_S{};
  bool m_Open = false;
  uint64_t m_Now = 100000;
  std::string m_Log;
};

// Answers are compared with these whole texts, so a missing header or one byte too many fails the
// test.
const char k200[] = "HTTP/1.1 200 OK\r\nServer: KivoCore\r\nContent-Length: 0\r\nConnection: Closed\r\n\r\n";
const char k400[] = "HTTP/1.1 400 Bad Request\r\nServer: KivoCore\r\nContent-Length: 0\r\nConnection: Closed\r\n\r\n";

TEST_F(Shelly, StartCreatesFilesAdoptsTemplatesAndRegistersModels) {
  // The folders and files are laid out before Open, because it is the start that reads them.
  // "kitchen" is no UUID and makes its file a template; the second file is named by its id.
  ASSERT_EQ(Folder_Create("Shelly"), 0);
  ASSERT_EQ(Folder_Create("Shelly/devices"), 0);
  ASSERT_TRUE(KivoCoreTest_WriteFile("Shelly/devices/kitchen.json",
                                     R"({"name":"Kitchen","type":"SHPLG-S","ip":"127.0.0.9","note":"x"})"));
  ASSERT_TRUE(KivoCoreTest_WriteFile(std::string("Shelly/devices/") + kI4 + ".json",
                                     R"({"name":"Hall","type":"SNSN-0024X","ip":"127.0.0.1"})"));
  const std::string broken = "Shelly/devices/5e11e000-0000-4000-8000-0000000000bd.json";
  ASSERT_TRUE(KivoCoreTest_WriteFile(broken, R"({"name":"Broken",)"));
  Open();
  // A file that does not parse is set aside, not adopted or overwritten.
  EXPECT_FALSE(KivoCoreTest_Exists(broken));
  EXPECT_TRUE(KivoCoreTest_Exists(broken + ".bad"));
  std::string cfg;
  ASSERT_TRUE(KivoCoreTest_ReadFile("Shelly/config.json", &cfg));
  EXPECT_EQ(cfg, "{\n \"version\": 1\n}");
  EXPECT_FALSE(KivoCoreTest_Exists("Shelly/devices/kitchen.json"));
  // Three files were laid out, but the broken one does not become a device.
  ASSERT_EQ(m_S.m_Devices.m_Count, 2);
  Shelly2Device* kitchen = Shelly2Server_FindDevice(&m_S, "Kitchen");
  ASSERT_NE(kitchen, nullptr);
  std::string saved;
  ASSERT_TRUE(KivoCoreTest_ReadFile(std::string("Shelly/devices/") + kitchen->m_UuidText + ".json", &saved));
  // The adopted file gets its new id written into it, while a key the device does not need,
  // "note", survives the rewrite.
  EXPECT_NE(saved.find(std::string("\"id\": \"") + kitchen->m_UuidText + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"note\": \"x\""), std::string::npos);
  EXPECT_NE(m_Log.find("Assuming Shelly-file (kitchen.json) to be a template, generated new UUID: "), std::string::npos);
  // The file name is the identity of a named file; its virtual device has the model's points.
  Shelly2Device* hall = Shelly2Server_FindDevice(&m_S, kI4);
  ASSERT_NE(hall, nullptr);
  EXPECT_EQ(hall->m_VirtualDevice->m_Points.m_Count, 4);
  EXPECT_NE(PointOf(hall, "Button4"), nullptr);
  EXPECT_EQ(kitchen->m_VirtualDevice->m_Points.m_Count, 4);
  EXPECT_NE(PointOf(kitchen, "Power"), nullptr);
  EXPECT_NE(VirtualManager_GetModel(&m_M, "device", "SHPLG-S"), nullptr);
  EXPECT_NE(VirtualManager_GetModel(&m_M, "device", "SNSN-0024X"), nullptr);
  // A second start keeps the same devices (no template left to adopt).
  const std::string kitchenId = kitchen->m_UuidText;
  // The id was copied into a string first, because the dispose ends the life of the devices that
  // kitchen points to.
  Quiet([&] {
    Shelly2Server_Dispose(&m_S);
    return 0;
  });
  // Cleared before reopening, so that TearDown does not dispose the server a second time if the
  // new Open fails.
  m_Open = false;
  Open();
  EXPECT_EQ(m_S.m_Devices.m_Count, 2);
  EXPECT_NE(Shelly2Server_FindDevice(&m_S, kitchenId.c_str()), nullptr);
}

// A bad id or address gives -1, an unknown model -3. A valid UUID with one character behind it is
// refused, and so is "127.1", a short form that some address parsers accept: four dotted parts are
// required, without a port or a host name.
TEST_F(Shelly, DevicesWithoutAValidIdIpOrModelAreRefused) {
  Open();
  struct Case {
    std::string json;
    int rc;
  } cases[] = {
      {R"({"name":"a","type":"SHPLG-S","ip":"127.0.0.1"})", -1},
      {R"({"id":"nope","name":"a","type":"SHPLG-S","ip":"127.0.0.1"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(x","name":"a","type":"SHPLG-S","ip":"127.0.0.1"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(","name":"a","type":"SHPLG-S"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(","name":"a","type":"SHPLG-S","ip":"127.1"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(","name":"a","type":"SHPLG-S","ip":"plug.local"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(","name":"a","type":"SHPLG-S","ip":"127.0.0.1:80"})", -1},
      {std::string(R"({"id":")") + kPlug + R"(","name":"a","type":"SHPLG-X","ip":"127.0.0.1"})", -3},
  };
  for (const Case& c : cases) EXPECT_EQ(Add(c.json, c.rc), nullptr);
  EXPECT_EQ(m_S.m_Devices.m_Count, 0);
  // A refusal must not leave a virtual device behind in the manager either.
  EXPECT_EQ(m_M.m_Devices.m_Count, 0);
  // Upper-case ids are kept in canonical text.
  std::string upper = kPlug;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  Shelly2Device* d = Add(R"({"id":")" + upper + R"(","name":"a","type":"SHPLG-S","ip":"127.0.0.1"})");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->m_UuidText, kPlug);
  // The same id in lower case is now taken: duplicates are found by the canonical id, whatever the
  // name.
  EXPECT_EQ(Add(std::string(R"({"id":")") + kPlug + R"(","name":"b","type":"SHPLG-S","ip":"127.0.0.1"})", -1),
            nullptr);
}

TEST_F(Shelly, ModelCreateWritesTheFileAndDeleteRemovesIt) {
  Open();
  json_t* out = nullptr;
  json_t* req = json_pack("{s:s, s:s, s:{s:s, s:s}}", "type", "device", "model", "SHPLG-S", "data", "name", "Desk",
                          "ip", "127.0.0.3");
  ASSERT_EQ(Quiet([&] { return VirtualManager_HandleJSON(&m_M, "create", req, &out); }), 0);
  json_decref(req);
  // The string belongs to out, so path is built from it before out is released.
  const char* id = json_string_value(json_object_get(out, "id"));
  ASSERT_NE(id, nullptr);
  std::string path = std::string("Shelly/devices/") + id + ".json";
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile(path, &file));
  EXPECT_NE(file.find("\"type\": \"SHPLG-S\""), std::string::npos);
  json_decref(out);
  // Deletes by name, though the file is named by the id, so the device has to be resolved before
  // its file can be removed.
  req = json_pack("{s:s, s:s, s:s}", "type", "device", "model", "SHPLG-S", "id", "Desk");
  out = nullptr;
  EXPECT_EQ(Quiet([&] { return VirtualManager_HandleJSON(&m_M, "delete", req, &out); }), 0);
  json_decref(out);
  EXPECT_FALSE(KivoCoreTest_Exists(path));
  EXPECT_EQ(m_S.m_Devices.m_Count, 0);
  EXPECT_EQ(m_M.m_Devices.m_Count, 0);
  // out is set to null before each call, so the json_decref that follows cannot release an earlier
  // reply twice; on null it does nothing.
  out = nullptr;
  EXPECT_EQ(Quiet([&] { return VirtualManager_HandleJSON(&m_M, "delete", req, &out); }), -5);
  json_decref(out);
  json_decref(req);
  // Without a dotted "ip" nothing is created.
  req = json_pack("{s:s, s:{s:s}}", "model", "SNSN-0024X", "data", "name", "NoIp");
  out = nullptr;
  EXPECT_EQ(Quiet([&] { return VirtualManager_HandleJSON(&m_M, "create", req, &out); }), -5);
  json_decref(out);
  json_decref(req);
}

TEST_F(Shelly, ButtonCallbacksFromTheDeviceMovePointsOthersAreRefused) {
  Open();
  Shelly2Device* i4 = Add(std::string(R"({"id":")") + kI4 + R"(","name":"Hall","type":"SNSN-0024X","ip":"127.0.0.1"})");
  Shelly2Device* plug = Add(std::string(R"({"id":")") + kPlug + R"(","name":"Desk","type":"SHPLG-S","ip":"127.0.0.1"})");
  ASSERT_NE(i4, nullptr);
  ASSERT_NE(plug, nullptr);
  VirtualPoint* b2 = PointOf(i4, "Button2");
  // Each call is a connection of its own. The source address is what the server's peer check sees.
  auto call = [&](const std::string& target, uint32_t source = kLoopback) {
    Client c(m_S.m_Port, source);
    c.Send("GET /shelly/" + target + " HTTP/1.1\r\nHost: controller\r\n\r\n");
    return Answer(c);
  };
  EXPECT_EQ(call(std::string(kI4) + "?button=2&event=single_push"), k200);
  EXPECT_TRUE(ComValue_ToBool(&b2->m_Value));
  EXPECT_EQ(b2->m_Changed, 1);
  EXPECT_NE(m_Log.find("Shelly2Manager_HandleIncomming: 0"), std::string::npos);
  // By name, and a second push toggles back.
  EXPECT_EQ(call("Hall?button=2&event=single_push"), k200);
  EXPECT_FALSE(ComValue_ToBool(&b2->m_Value));
  // Unlike single_push, which toggles, btn_down sets the point and btn_up clears it.
  EXPECT_EQ(call("Hall?button=4&event=btn_down"), k200);
  EXPECT_TRUE(ComValue_ToBool(&PointOf(i4, "Button4")->m_Value));
  EXPECT_EQ(call("Hall?button=4&event=btn_up"), k200);
  EXPECT_FALSE(ComValue_ToBool(&PointOf(i4, "Button4")->m_Value));
  // From another address the same request changes nothing.
  m_Log.clear();
  EXPECT_EQ(call("Hall?button=2&event=single_push", 0x7f000002), k400);
  EXPECT_FALSE(ComValue_ToBool(&b2->m_Value));
  EXPECT_NE(m_Log.find("Shelly2Connection_HandleIncomming: -7"), std::string::npos);
  // In turn: a button the model does not have, an unknown event, no button, an unknown device, and
  // a callback for the plug.
  for (const char* bad : {"Hall?button=5&event=single_push", "Hall?button=1&event=explode", "Hall?event=btn_down",
                          "Nobody?button=1&event=btn_down", "Desk?relay=on"})
    EXPECT_EQ(call(bad), k400) << bad;
  // All four buttons were off before the refused requests, so one that is on now was moved by one
  // of them.
  for (int i = 1; i <= 4; ++i) {
    std::string name = "Button" + std::to_string(i);
    EXPECT_FALSE(ComValue_ToBool(&PointOf(i4, name.c_str())->m_Value)) << name;
  }
  // Only accepted callbacks count: two for button 2 and two for button 4.
  EXPECT_EQ(static_cast<Shelly2PlusI4*>(i4->m_State)->m_Callbacks, 4u);
}

TEST_F(Shelly, HostileRequestsAreAnsweredAndTheServerGoesOn) {
  Open();
  Shelly2Device* i4 = Add(std::string(R"({"id":")") + kI4 + R"(","name":"Hall","type":"SNSN-0024X","ip":"127.0.0.1"})");
  ASSERT_NE(i4, nullptr);
  {
    // Larger than the buffer without ever ending its head.
    Client c(m_S.m_Port);
    // No blank line ever comes, so the server has to answer because its buffer is full, not
    // because the head is complete.
    c.Send("GET /shelly/Hall?" + std::string(Shelly2Connection_BufferSize + 500, 'a'));
    bool closed = false;
    EXPECT_EQ(Answer(c, &closed), k400);
    EXPECT_TRUE(closed);
  }
  for (std::string bad : {Bytes("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n"), std::string("GET / HTTP/1.1\r\n\r\n"),
                          std::string("GET /shelly/Hall\r\n\r\n"), Bytes("GET /shelly/\0Hall HTTP/1.1\r\n\r\n")}) {
    Client c(m_S.m_Port);
    c.Send(bad);
    EXPECT_EQ(Answer(c), k400);
  }
  {
    // A peer that sends nothing is dropped once its time is up.
    Pump(3);
    Client idle(m_S.m_Port);
    Pump(3);
    EXPECT_EQ(m_S.m_Connections.m_Count, 1);
    // Moves the clock past the lifetime without any passes in between; the next pass sees the
    // connection as expired at once.
    m_Now += Shelly2Connection_LifetimeMs;
    Pump(2);
    bool closed = false;
    idle.Read(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(m_S.m_Connections.m_Count, 0);
  }
  {
    // Five at a time; a sixth is closed at once.
    std::vector<std::unique_ptr<Client>> held;
    // The passes after each connect let the server accept that client before the next one comes.
    for (int i = 0; i < Shelly2Server_MaxConnections; ++i) {
      held.push_back(std::make_unique<Client>(m_S.m_Port));
      Pump(2);
    }
    EXPECT_EQ(m_S.m_Connections.m_Count, Shelly2Server_MaxConnections);
    // The connect itself succeeds, as the kernel queues it. The server then closes it without
    // sending a byte and counts it in m_Refused.
    Client sixth(m_S.m_Port);
    Pump(3);
    bool closed = false;
    EXPECT_EQ(sixth.Read(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(m_S.m_Refused, 1u);
  }
  // The held clients were closed at the end of the block. Once the server has noticed, its slots
  // are free and a normal request is served again.
  Pump(3);
  EXPECT_EQ(m_S.m_Connections.m_Count, 0);
  Client c(m_S.m_Port);
  c.Send("GET /shelly/Hall?button=1&event=btn_down HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Answer(c), k200);
  EXPECT_TRUE(ComValue_ToBool(&PointOf(i4, "Button1")->m_Value));
}

// The scheduler's wait decides when the listener is asked: a pending connection that the
// wait reports quiet stays in the kernel's queue; once the wait reports the listener
// readable, the task runs out of its turn and takes it.
struct ListenerWait {
  static int s_Listener;
  static bool s_Ready;
  static int s_Looked;
  // Stands in for the wait and follows poll: it clears each revents and returns the number of
  // ready descriptors. It ignores the timeout and never sleeps, and every descriptor other than
  // the listener is reported quiet.
  static int Wait(pollfd* fds, int count, uint64_t) {
    int ready = 0;
    for (int i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if (fds[i].fd != s_Listener) continue;
      // Counts how often the listener was among the watched descriptors. Without it, zero
      // connections could also mean that nobody was watching.
      ++s_Looked;
      if (s_Ready) {
        fds[i].revents = POLLIN;
        ++ready;
      }
    }
    return ready;
  }
};
int ListenerWait::s_Listener = -1;
bool ListenerWait::s_Ready = false;
int ListenerWait::s_Looked = 0;

TEST_F(Shelly, TheListenerIsAskedOnlyWhenTheWaitFindsAConnection) {
  Open();
  // The statics are set before the hook goes in, because the very next pass may call it.
  ListenerWait::s_Listener = m_S.m_Server->m_Fd;
  ListenerWait::s_Ready = false;
  ListenerWait::s_Looked = 0;
  g_StateMachineWorker.m_Hooks.m_Wait = ListenerWait::Wait;
  Pump(4);  // every task has run once: the listener is watched
  Client c(m_S.m_Port);
  c.Send("GET /shelly/Hall HTTP/1.1\r\n\r\n");
  Pump(8);
  EXPECT_GT(ListenerWait::s_Looked, 0);
  EXPECT_EQ(m_S.m_Connections.m_Count, 0u);
  ListenerWait::s_Ready = true;
  Pump(2);
  ListenerWait::s_Ready = false;
  EXPECT_EQ(m_S.m_Connections.m_Count, 1u);
  // The hooks are global and must not stay replaced. With the fake wait gone, the accepted
  // connection's own socket can be reported, and the request sent earlier gets its answer.
  g_StateMachineWorker.m_Hooks = StateMachineWorker_SystemHooks();
  EXPECT_EQ(Answer(c), k400);  // no such device; answered all the same
}

class ShellyPlug : public Shelly {
 protected:
  void SetUp() override {
    Shelly::SetUp();
    Open();
    ASSERT_TRUE(m_Peer.Listen());
    // Points relay requests at the peer's port, before the plug exists and before any pass could
    // send one.
    m_S.m_RelayPort = m_Peer.m_Server.m_Port;
    m_Plug = Add(std::string(R"({"id":")") + kPlug + R"(","name":"Desk","type":"SHPLG-S","ip":"127.0.0.1"})");
    ASSERT_NE(m_Plug, nullptr);
    m_State = static_cast<Shelly2PlugS*>(m_Plug->m_State);
    // 110 passes are 1.1 seconds, just over the one-second work step.
    Pump(110, &m_Peer);  // the first work step
  }
  void Receive(const char* point, bool value) {
    ComValue v{};
    ComValue_SetBool(&v, value);
    VirtualPoint_ReceivedValue(PointOf(m_Plug, point), &v);
  }
  // Passes until `count` requests arrived at the peer (or 3 s of driven time).
  void Until(size_t count) {
    // Running out of passes is no failure here, so callers check the number of requests
    // themselves.
    for (int i = 0; i < 300 && m_Peer.m_Requests.size() < count; ++i) Pump(1, &m_Peer);
    // Another 200 ms let the plug take in the last answer and let a surplus request show up in the
    // count.
    Pump(20, &m_Peer);
  }
  PlugPeer m_Peer;
  Shelly2Device* m_Plug = nullptr;
  Shelly2PlugS* m_State = nullptr;
};

TEST_F(ShellyPlug, OnOffAndOutputSwitchTheRelayOncePerChange) {
  Receive("On", true);
  Until(1);
  ASSERT_EQ(m_Peer.m_Requests.size(), 1u);
  EXPECT_EQ(m_Peer.m_Requests[0], "GET /relay/0?turn=on HTTP/1.1");
  EXPECT_NE(m_Log.find("Shelly2_PlugS_SendValue(127.0.0.1): turn = on"), std::string::npos);
  EXPECT_EQ(m_State->m_LastResult, 0);
  Pump(300, &m_Peer);
  EXPECT_EQ(m_Peer.m_Requests.size(), 1u);  // nothing repeats while nothing changes
  // "Off" is switched by a true value of its own, not by setting "On" to false; "Output" below
  // follows its value both ways.
  Receive("Off", true);
  Until(2);
  ASSERT_EQ(m_Peer.m_Requests.size(), 2u);
  EXPECT_EQ(m_Peer.m_Requests[1], "GET /relay/0?turn=off HTTP/1.1");
  Receive("Output", true);
  Until(3);
  Receive("Output", false);
  Until(4);
  ASSERT_EQ(m_Peer.m_Requests.size(), 4u);
  EXPECT_EQ(m_Peer.m_Requests[2], "GET /relay/0?turn=on HTTP/1.1");
  EXPECT_EQ(m_Peer.m_Requests[3], "GET /relay/0?turn=off HTTP/1.1");
  EXPECT_EQ(m_State->m_Done, 4u);
}

TEST_F(ShellyPlug, AConnectedOutputIsRepeatedEverySecondAndOnOffAreIgnored) {
  // The plug's output follows an i4 button through a connection.
  Shelly2Device* i4 = Add(std::string(R"({"id":")") + kI4 + R"(","name":"Hall","type":"SNSN-0024X","ip":"127.0.0.1"})");
  ASSERT_NE(i4, nullptr);
  ASSERT_EQ(Quiet([&] { return VirtualPoint_Connect(PointOf(m_Plug, "Output"), std::string(kI4).append(".Button1").c_str()); }), 0);
  ComValue v{};
  ComValue_SetBool(&v, 1);
  VirtualPoint_SetValue(PointOf(i4, "Button1"), &v);
  Until(1);
  // Drops the requests from before "Off", so that the loop at the end judges only what was sent
  // after it.
  m_Peer.m_Requests.clear();
  Receive("Off", true);
  // 3.2 seconds hold at least three one-second repeats. If "Off" had any effect, one of them would
  // say turn=off.
  Pump(320, &m_Peer);  // a little over three work steps
  ASSERT_GE(m_Peer.m_Requests.size(), 3u);
  for (const std::string& r : m_Peer.m_Requests) EXPECT_EQ(r, "GET /relay/0?turn=on HTTP/1.1");
}

TEST_F(ShellyPlug, AnUnreachablePlugFailsQuietlyAndIsSwitchedWhenBack) {
  // Kept because m_RelayPort still holds this number: the peer has to come back on the same port
  // to be reached.
  uint16_t port = m_Peer.m_Server.m_Port;
  TCPServer_Close(&m_Peer.m_Server);
  Receive("On", true);
  Pump(150, &m_Peer);
  // The failed attempt counts as sent, and the null m_Request below shows that it was also brought
  // to an end.
  EXPECT_EQ(m_State->m_Sent, 1u);
  EXPECT_NE(m_State->m_LastResult, 0);
  EXPECT_EQ(m_State->m_Request, nullptr);
  EXPECT_NE(m_Log.find("Shelly2_PlugS_Result(127.0.0.1): "), std::string::npos);
  Pump(300, &m_Peer);
  EXPECT_EQ(m_State->m_Sent, 1u);  // not retried until the next change
  ASSERT_TRUE(m_Peer.Listen(port));
  Receive("Off", true);
  Until(1);
  // One request only, the "off": the "on" that failed is not delivered late.
  ASSERT_EQ(m_Peer.m_Requests.size(), 1u);
  EXPECT_EQ(m_Peer.m_Requests[0], "GET /relay/0?turn=off HTTP/1.1");
  EXPECT_EQ(m_State->m_LastResult, 0);
}

}  // namespace
