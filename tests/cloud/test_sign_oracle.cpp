// "Sign" asked of the controller's node key by a hostile peer that claims to be the
// central service: in clear, RSA-encrypted under the controller's public key, and over an
// AES session whose handshake was signed by some other key the controller holds. Only an
// AES session whose handshake the central service signed with its own key gets a
// signature; everybody else gets -3. Two stacks joined through real network layers, the
// controller's side with the cloud client's own sign policy.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "cloud/cloudclient.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "security/comkey.hpp"
#include "tests/support/dide_sessions.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using dide_test::SessionAnswers;
using dide_test::SessionTestKey;
using dide_test::TestKey;
using dide_test::UuidValue;

// The spawned session is taken by the same owner (hook result 1).
int TakeSpawn(LinkedList*, int32_t, EventHook*, void*) { return 1; }

class SignOracle : public ::testing::Test {
 protected:
  SignOracle()
      : m_Controller(SessionTestKey(1)),
        m_Peer(SessionTestKey(2)),
        m_CentralKey(SessionTestKey(0)),
        m_Central(UuidValue(CloudClient_CentralId)),
        m_ControllerId(UuidValue(m_Controller.m_IdText)),
        m_Net(dide_test::StrValue("site")),
        m_Pair(m_Net, m_Central, m_ControllerId) {}

  void SetUp() override {
    m_Pair.B().m_Device->m_PrivateKey = dide_test::CopyPrivateKey(m_Controller);
    dIdeDevice_SetSignPolicy(m_Pair.B().m_Device, CloudClient_SignPolicy, nullptr);
    // The controller holds its own key, the central service's (named by the service's
    // id) and a peer's; the hostile side may sign with the peer's key.
    m_Table.Add(m_Controller);
    m_Table.Add(m_Peer);
    m_Table.m_Keys[CloudClient_CentralId] = m_CentralKey.m_Public;
    m_Table.Install();
    m_Server = Open(1, nullptr);
    ASSERT_EQ(dIdeSession_AddEventHook(m_Server, dIdeSession_Event_NewEncryptSpawn, nullptr, TakeSpawn), 0);
  }

  dIdeSession* Open(int side, const ComValue* dst) {
    ComValue fn = dide_test::StrValue("Central"), ch = dide_test::UI8Value(0);
    dIdeSession* s = nullptr;
    EXPECT_EQ(dIdeDevice_CreateSession(m_Pair.Side(side).m_Device, nullptr, &fn, &ch, dst, &s), 0);
    return s;
  }

  // A's session asks for an encrypted sub-session, its handshake signed with `signer`
  // under the key id `signerId`.
  dIdeSession* Encrypted(const TestKey& signer, const char* signerId) {
    ComPrivateKey* key = dide_test::CopyPrivateKey(signer);
    EXPECT_EQ(ComPrivateKey_SetID(key, signerId), 0);
    m_Pair.A().m_Device->m_PrivateKey = key;
    dIdeSession* a = Open(0, &m_ControllerId);
    a->m_EncryptionState = dIdeSession_Encryption_Wanted;
    m_Pair.Run(m_Now, m_Now + 2000);
    m_Now += 2010;
    EXPECT_EQ(a->m_EncryptionState, dIdeSession_Encryption_Established);
    return a;
  }

  // "Sign" of the challenge sent from `through`; the body RSA-sealed under the controller's
  // key when `rsa`. The answer body, empty when none came.
  Bytes Sign(dIdeSession* through, bool rsa) {
    Bytes plain = {1, static_cast<uint8_t>(m_Challenge.size())};
    plain.insert(plain.end(), m_Challenge.begin(), m_Challenge.end());
    Bytes body = plain;
    if (rsa) {
      uint8_t sealed[256];
      size_t n = sizeof(sealed);
      EXPECT_EQ(ComKey_Encrypt(m_Controller.m_Public->m_Key, plain.data(), plain.size(), sealed, &n), 0);
      body.assign(sealed, sealed + n);
    }
    ComMessage* m = nullptr;
    EXPECT_EQ(dIdeSession_CreateMessage(through, nullptr, ComMessage_Type_ServiceRequest, "Sign", -1, &m), 0);
    if (m == nullptr) return {};
    Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
    m->cryptography.RSA_Encrypted = rsa ? 1 : 0;
    SessionAnswers& answers = m_Answers.emplace_back();
    EXPECT_EQ(dIdeSession_SendMessage(through, m, 2000, 1, SessionAnswers::Callback, &answers), 0);
    m_Pair.Run(m_Now, m_Now + 1500);
    m_Now += 1510;
    return answers.m_Bodies.empty() ? Bytes{} : answers.m_Bodies[0];
  }

  const TestKey& m_Controller;
  const TestKey& m_Peer;
  const TestKey& m_CentralKey;
  ComValue m_Central, m_ControllerId, m_Net;
  dide_test::KeyTable m_Table;
  std::deque<SessionAnswers> m_Answers;  // outlive the pair's last callbacks
  dide_test::SessionPair m_Pair;
  dIdeSession* m_Server = nullptr;
  uint64_t m_Now = 1000;
  const Bytes m_Challenge = {'a', 'n', 'y', ' ', 'b', 'y', 't', 'e', 's'};
};

const Bytes kRefused = {static_cast<uint8_t>(dIdeDevice_Sign_Failed)};

TEST_F(SignOracle, NoSignatureInClearOrUnderRsaAlone) {
  dIdeSession* a = Open(0, &m_ControllerId);
  EXPECT_EQ(Sign(a, false), kRefused);
  // Sealed under the controller's public key, which anybody may have: still -3.
  EXPECT_EQ(Sign(a, true), kRefused);
}

TEST_F(SignOracle, NoSignatureOverAnAesSessionSignedByAnotherKey) {
  // The handshake validates (the controller holds the peer's key), but the key is not the
  // one of the sender it names.
  dIdeSession* a = Encrypted(m_Peer, m_Peer.m_IdText.c_str());
  ASSERT_EQ(m_Server->m_Spawned.m_Count, 1);
  EXPECT_EQ(Sign(a, false), kRefused);
}

TEST_F(SignOracle, TheCentralServiceOverItsOwnHandshakeGetsASignature) {
  dIdeSession* a = Encrypted(m_CentralKey, CloudClient_CentralId);
  Bytes answer = Sign(a, false);
  ASSERT_EQ(answer.size(), 2u + 128u);
  EXPECT_EQ(answer[0], dIdeDevice_Sign_OK);
  EXPECT_EQ(ComKey_VerifySignature(m_Controller.m_Public->m_Key, m_Challenge.data(), m_Challenge.size(),
                                   answer.data() + 2, 128),
            0);
}

}  // namespace
