#pragma once
// Test helpers for the dIde session layer: device key pairs made once per process, the
// peer-key table behind the session's key lookup, two transports joined through two real
// network layers in memory (every message is encoded to frame bytes and decoded again, so
// the cryptography flags a receiver sees are the wire's), and a recorder of what crosses.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

namespace dide_test {

// An RSA-1024 device key pair, generated on first use and kept for the process (key
// generation is the slow part). Its key id is a fixed UUID per index.
struct TestKey {
  std::string m_IdText;
  ComPrivateKey* m_Private = nullptr;
  ComPublicKey* m_Public = nullptr;
};
const TestKey& SessionTestKey(int index);  // 0..3
// A fresh unlocked private key record with the same key and id, for a device to own.
ComPrivateKey* CopyPrivateKey(const TestKey& key);
// A UUID ComValue from its text.
ComValue UuidValue(const std::string& text);

// The peer keys a session may look up; installed as the session key hook.
struct KeyTable {
  std::map<std::string, ComPublicKey*> m_Keys;
  int m_Lookups = 0;
  int m_FetchRequests = 0;  // lookups in mode 1 for a key not held
  void Install();
  void Add(const TestKey& key) { m_Keys[key.m_IdText] = key.m_Public; }
  ~KeyTable();
};

// What crossed between the two sides, as the receiving network layer decoded it.
struct WireMessage {
  int m_From;  // 0: a -> b, 1: b -> a
  uint64_t m_Time;
  uint32_t m_Type;
  std::string m_Method;
  std::string m_Function;
  ComValue m_Id;
  ComMessage_Cryptography m_Crypto;
  std::vector<uint8_t> m_Body;
};

// One transport with one device, below it a network layer.
struct StackSide {
  dIdeTransport m_Transport{};
  dIdeNetwork m_Network{};
  dIdeDevice* m_Device = nullptr;
};

// Two sides joined in memory through their network layers.
class SessionPair {
 public:
  // Same network for both devices (the transport routes by it), different device ids.
  SessionPair(const ComValue& network, const ComValue& idA, const ComValue& idB);
  ~SessionPair();
  SessionPair(const SessionPair&) = delete;
  SessionPair& operator=(const SessionPair&) = delete;

  StackSide& A() { return m_Sides[0]; }
  StackSide& B() { return m_Sides[1]; }
  StackSide& Side(int i) { return m_Sides[i]; }

  // Both transports' work, then every message each side produces is carried to the
  // other until both are quiet. The filter (if set) may drop a message: false drops it.
  void Pump(uint64_t now);
  // Pumps from `from` to `until` in steps.
  void Run(uint64_t from, uint64_t until, uint64_t step = 10);

  std::function<bool(int from, const WireMessage&)> m_Filter;
  std::vector<WireMessage> m_Wire;
  bool m_Record = true;

 private:
  StackSide m_Sides[2];
};

// Messages in the wire record from side `from` of this type (and method, when given).
std::vector<WireMessage> WireOf(const std::vector<WireMessage>& wire, int from, uint32_t type,
                                const std::string& method = std::string());

// Texts and values the session tests keep writing.
std::vector<uint8_t> JsonText(const std::string& text, bool nul = true);  // with its NUL
ComValue StrValue(const char* text);
ComValue UI8Value(uint8_t value);

// The owner of a session: a JSON handler answering m_Code (and m_Out, a JSON text, when
// set), and a `received` hook; both record what they were given.
struct SessionOwner {
  int m_Code = 0;
  std::string m_Out;
  int m_JsonCalls = 0;
  std::vector<std::string> m_Methods;
  std::vector<std::string> m_Documents;  // compact JSON of each request
  std::vector<ComMessage> m_Received;    // header fields of what `received` got
  std::vector<std::vector<uint8_t>> m_ReceivedBodies;
  std::vector<bool> m_ReceivedDecrypted;
  void Bind(dIdeSession* session);
  static int Json(void* context, ComMessage* message, json_t* document, json_t** out);
  static int Received(void* context, ComMessage* message, uint64_t now);
};

// A sender's callback: the answers (RESPONSE) its request got, and every event.
struct SessionAnswers {
  std::vector<std::vector<uint8_t>> m_Bodies;
  std::vector<bool> m_StillEncrypted;
  std::vector<int> m_Events;
  static int Callback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
};

// A signature block (key id, 128, signature) over `rest`, made with the key, followed by rest.
std::vector<uint8_t> SignedBody(const TestKey& key, const std::vector<uint8_t>& rest);

}  // namespace dide_test
