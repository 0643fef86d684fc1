// The authentication client's handling of "GetKey" answers and its request bodies, on key
// files in a temporary working folder: which answers store what, that an image of another
// key is refused, that a peer's private material is never stored, and the digests it sends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/authclient.hpp"
#include "dide/message.hpp"
#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "runtime/scheduler.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "tests/support/dide_sessions.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Serialises the test key into a generous buffer and trims it to the length reported back through
// n. EXPECT is used because ASSERT cannot be used in a function that returns a value.
Bytes PrivateImage(const dide_test::TestKey& k) {
  Bytes b(4096);
  size_t n = b.size();
  EXPECT_EQ(ComPrivateKey_ToBytes(k.m_Private, b.data(), &n), 0);
  b.resize(n);
  return b;
}

Bytes PublicImage(const dide_test::TestKey& k) {
  Bytes b(4096);
  size_t n = b.size();
  EXPECT_EQ(ComPublicKey_ToBytes(k.m_Public, b.data(), &n), 0);
  b.resize(n);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A missing file yields empty bytes, so comparing the result with a real image fails instead of
// passing unnoticed.
Bytes FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Key files are addressed relative to the working folder, so each test moves into its own
// temporary one and gets its own "certs".
class AuthClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Remembered before the chdir so that TearDown can go back.
    ASSERT_NE(getcwd(m_Cwd, sizeof(m_Cwd)), nullptr);
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-auth-"));
    ASSERT_EQ(chdir(m_Dir.Path().c_str()), 0);
    StateMachineWorker_Reset();
    // The service key is there already, so nothing is fetched.
    ASSERT_EQ(mkdir("certs", 0700), 0);
    // The folder has to exist first, as ofstream does not create it. The temporary stream closes
    // at the end of this statement, so the file is complete before the client starts.
    std::ofstream(std::string("certs/") + Auth_Client_ServiceId + ".public") << "x";
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  }
  void TearDown() override {
    // Takes things down in the reverse order of SetUp: the client first, then the worker it was
    // started on.
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    // Leaves the temporary folder while m_Dir still exists; fixture members are destroyed after
    // TearDown.
    ASSERT_EQ(chdir(m_Cwd), 0);
  }

  // Hands the key record an answer body as a RESPONSE; the callback's result.
  int Answer(AuthClientKey* key, const Bytes& body) {
    ComMessage m{};
    EXPECT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Response, -1), 0);
    if (!body.empty()) Buffer_AddBuffer(&m.body, body.data(), static_cast<uint32_t>(body.size()));
    // The last argument is the time of the event, the value that the peer test finds again in
    // m_LastRequest.
    int r = Auth_ClientKet_GetKey_Callback(key, ComMessage_Event_RESPONSE, nullptr, &m, 1000);
    ComMessage_Dispose(&m);
    return r;
  }

  static std::string Private(const std::string& id) { return "certs/" + id + ".private"; }
  static std::string Public(const std::string& id) { return "certs/" + id + ".public"; }

  char m_Cwd[PATH_MAX];
  TestTempDir m_Dir;
  const dide_test::TestKey& m_Own = dide_test::SessionTestKey(0);
  const dide_test::TestKey& m_Other = dide_test::SessionTestKey(1);
};

// The callback returns 1 for these answers just as it does for good ones, so the files on disk are
// what tells them apart. The cases share one key record and folder, so a file stored by one case
// would also fail those after it.
TEST_F(AuthClientTest, AnswersThatStoreNothing) {
  AuthClientKey* key = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(m_Own.m_IdText.c_str(), Auth_ClientKey_Own, &key), 0);
  const Bytes ownPrivate = PrivateImage(m_Own);
  struct Case {
    const char* m_What;
    Bytes m_Body;
  };
  // A version 1 body is the version, a status byte and, for status 0, the private and public
  // images back to back. Version 2 puts a presence byte before each image, so {2, 0, 0, 0}
  // announces neither.
  const Case cases[] = {
      {"empty body", {}},
      {"version 3", {3, 0}},
      {"unchanged", {1, 1}},
      {"version 2 announcing neither key", {2, 0, 0, 0}},
      {"no current key (the upload needs an encrypted session)", {1, 2}},
      {"images of another key", Cat({{1, 0}, PrivateImage(m_Other), PublicImage(m_Other)})},
      {"a truncated image", Cat({{1, 0}, Bytes(ownPrivate.begin(), ownPrivate.begin() + 40)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(key, c.m_Body), 1) << c.m_What;
    EXPECT_FALSE(Exists(Private(m_Own.m_IdText))) << c.m_What;
    EXPECT_FALSE(Exists(Public(m_Own.m_IdText))) << c.m_What;
    EXPECT_FALSE(Exists(Private(m_Other.m_IdText))) << c.m_What;
  }
  EXPECT_EQ(g_AuthClient->m_SetKeys, 0u) << "no upload without the encrypted session";
}

TEST_F(AuthClientTest, OwnKeyMaterialIsStoredAndItsDigestsAreSentNext) {
  AuthClientKey* key = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(m_Own.m_IdText.c_str(), Auth_ClientKey_Own, &key), 0);
  Buffer body{};
  ASSERT_EQ(Buffer_Initialize(&body, -64), 0);
  ASSERT_EQ(Auth_Client_WriteGetKeyBody(key, &body), 0);
  // 18 bytes in all: the version, the 16-byte UUID and a zero where the digests would otherwise be
  // announced.
  Bytes expected = {2};
  expected.insert(expected.end(), key->m_UUID, key->m_UUID + 16);
  expected.push_back(0);  // no local keys yet
  EXPECT_EQ(Bytes(body.m_Buffer, body.m_Buffer + body.m_DataSize), expected);

  const Bytes priv = PrivateImage(m_Own), pub = PublicImage(m_Own);
  EXPECT_EQ(Answer(key, Cat({{1, 0}, priv, pub})), 1);
  EXPECT_EQ(FileBytes(Private(m_Own.m_IdText)), priv);
  EXPECT_EQ(FileBytes(Public(m_Own.m_IdText)), pub);
  ASSERT_NE(key->m_PublicKey->m_Key, nullptr) << "the record is loaded again from the new files";

  // Emptied before reuse so that the offsets checked below count from the start of the new body.
  Buffer_Clear(&body);
  ASSERT_EQ(Auth_Client_WriteGetKeyBody(key, &body), 0);
  uint8_t privateMd5[16], publicMd5[16];
  KeyFile_Digest(priv.data(), priv.size(), privateMd5);
  KeyFile_Digest(pub.data(), pub.size(), publicMd5);
  // The 52 bytes are the version at 0, the UUID at 1 to 16, the marker at 17, two bytes at 18 and
  // 19 that are not checked here, the private digest at 20 to 35 and the public one at 36 to 51.
  ASSERT_EQ(body.m_DataSize, 1u + 16 + 1 + 2 + 32);
  EXPECT_EQ(body.m_Buffer[17], 1);
  EXPECT_EQ(Bytes(body.m_Buffer + 20, body.m_Buffer + 36), Bytes(privateMd5, privateMd5 + 16));
  EXPECT_EQ(Bytes(body.m_Buffer + 36, body.m_Buffer + 52), Bytes(publicMd5, publicMd5 + 16));

  // What "SetKey" would upload: version 1 and the two files byte for byte.
  Buffer_Clear(&body);
  ASSERT_EQ(Auth_Client_WriteSetKeyBody(key, &body), 0);
  EXPECT_EQ(Bytes(body.m_Buffer, body.m_Buffer + body.m_DataSize), Cat({{1}, priv, pub}));
  Buffer_Dispose(&body);
}

TEST_F(AuthClientTest, APeerKeyKeepsOnlyThePublicHalf) {
  AuthClientKey* key = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(m_Other.m_IdText.c_str(), Auth_ClientKey_Peer, &key), 0);
  const Bytes pub = PublicImage(m_Other);
  // The answer does carry a private image, marked present by the 1 before it. The client has to
  // step over it to reach the public image, and must not write it to disk.
  EXPECT_EQ(Answer(key, Cat({{2, 0, 1}, PrivateImage(m_Other), {1}, pub})), 1);
  EXPECT_FALSE(Exists(Private(m_Other.m_IdText)));
  EXPECT_EQ(FileBytes(Public(m_Other.m_IdText)), pub);
  // The same key again (a peer's key comes whole with every answer): the file stays.
  struct stat before {}, after {};
  // Saving is atomic and puts a new file in place of the old one, which would change the inode.
  // Equal inode numbers therefore show that no save took place, which comparing contents could
  // not.
  ASSERT_EQ(stat(Public(m_Other.m_IdText).c_str(), &before), 0);
  EXPECT_EQ(Answer(key, Cat({{2, 0, 0, 1}, pub})), 1);
  ASSERT_EQ(stat(Public(m_Other.m_IdText).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
  // Lost request: back to idle, the next one follows an interval after it ended.
  key->m_State = Auth_ClientKey_GetKeyPending;
  // A removed request has no answer, so the message is null. The time passed in, 5000, must become
  // m_LastRequest.
  Auth_ClientKet_GetKey_Callback(key, ComMessage_Event_REMOVED, nullptr, nullptr, 5000);
  EXPECT_EQ(key->m_State, Auth_ClientKey_Idle);
  EXPECT_EQ(key->m_LastRequest, 5000u);
  // A record without private material has nothing to upload.
  Buffer body{};
  ASSERT_EQ(Buffer_Initialize(&body, -64), 0);
  // Any nonzero result will do. The public file is present at this point, so the failure comes
  // from the absent private half.
  EXPECT_NE(Auth_Client_WriteSetKeyBody(key, &body), 0);
  Buffer_Dispose(&body);
}

// 30,000 messages signed with made-up key ids: no key record for any of them (only the
// ids whose key file is on disk become records), at most a few pending fetches, forgotten
// after a minute.
TEST_F(AuthClientTest, KeyIdsFromTheWireMakeNoRecords) {
  const int32_t records = g_AuthClient->m_Keys.m_Count;
  for (uint32_t i = 0; i < 30000; ++i) {
    char text[40];
    std::snprintf(text, sizeof(text), "7a3e0000-0000-4000-8000-%012x", i);
    ComPublicKey* key = nullptr;
    EXPECT_NE(dIdeSession_LookupKey(text, 1, &key), 0);
  }
  EXPECT_EQ(g_AuthClient->m_Keys.m_Count, records);
  EXPECT_EQ(g_AuthClient->m_Pending.m_Count, Auth_Client_MaxPendingKeys);
  // A peer key kept on disk is found and kept.
  const dide_test::TestKey& peer = dide_test::SessionTestKey(3);
  ASSERT_EQ(ComPublicKey_SaveToFile(peer.m_Public, nullptr), 0);
  ComPublicKey* found = nullptr;
  ASSERT_EQ(dIdeSession_LookupKey(peer.m_IdText.c_str(), 1, &found), 0);
  EXPECT_EQ(g_AuthClient->m_Keys.m_Count, records + 1);
  // The pending ones go a minute after they were first worked on.
  Auth_Client_Work(g_AuthClient, 1000);
  Auth_Client_Work(g_AuthClient, 1000 + Auth_Client_PendingKeyMs - 1);
  EXPECT_EQ(g_AuthClient->m_Pending.m_Count, Auth_Client_MaxPendingKeys);
  Auth_Client_Work(g_AuthClient, 1000 + Auth_Client_PendingKeyMs);
  EXPECT_EQ(g_AuthClient->m_Pending.m_Count, 0);
}

}  // namespace
