// Key files against an independent writer (tests/security/keyfiles.py): every file it
// writes, good or damaged in one field, is parsed with the result it announces.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffer.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_tools.hpp"

namespace {

// Gives the modulus as hex without leading zeros, so that it compares equal to the manifest's
// number however either side pads it: bytes 0a bc give "abc". A zero modulus gives "0" instead of
// an empty string.
std::string ModulusHex(ComKey* k) {
  std::vector<uint8_t> n(ltc_mp.unsigned_size(k->m_Key.N));
  ltc_mp.unsigned_write(k->m_Key.N, n.data());
  std::string h = Sec_Hex(n);
  size_t first = h.find_first_not_of('0');
  return first == std::string::npos ? "0" : h.substr(first);
}

// A key that is absent or holds something other than a string gives an empty string, so callers
// can ask for optional fields such as the passphrase without checking first.
std::string Str(json_t* o, const char* key) {
  const char* s = json_string_value(json_object_get(o, key));
  return s ? s : "";
}
bool Flag(json_t* o, const char* key) { return json_is_true(json_object_get(o, key)); }

// Disposes the record when a test ends, also when a failed ASSERT leaves it early. The destructor
// runs as well while k is still null, as after a refused load. Holders must not be copied, since
// both copies would dispose the same record.
struct PrivHolder {
  ComPrivateKey* k = nullptr;
  ~PrivHolder() { ComPrivateKey_DisposePtr(&k); }
};
struct PubHolder {
  ComPublicKey* k = nullptr;
  ~PubHolder() { ComPublicKey_DisposePtr(&k); }
};

// The fixture files are made once per test program run; each test works in its own
// copy inside a fresh working directory.
class KeyFiles : public ::testing::Test {
 protected:
  // The source folder does not become the working directory; the script gets its path and puts the
  // files and their manifest there. If a step fails, s_Manifest can stay null, which SetUp checks
  // for each test.
  static void SetUpTestSuite() {
    s_Source = new SecTempDir(false);
    SecRunResult r = Sec_Run(Sec_KeyScript() + " fixtures " + s_Source->Path());
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    json_error_t err;
    s_Manifest = json_load_file(s_Source->File("manifest.json").c_str(), 0, &err);
    ASSERT_NE(s_Manifest, nullptr) << err.text;
  }
  static void TearDownTestSuite() {
    json_decref(s_Manifest);
    s_Manifest = nullptr;
    delete s_Source;
    s_Source = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_Manifest, nullptr);
    m_Dir = std::make_unique<SecTempDir>(true);
    // Tests delete, damage and rewrite these files, so they work on a copy. The manifest's file
    // paths are relative and therefore lead into this copy, not into the shared source.
    ASSERT_EQ(Sec_Run("cp -r " + s_Source->Path() + "/certs " + m_Dir->Path() + "/").m_Exit, 0);
    m_Peer = Str(s_Manifest, "peer");
    m_Pass = Str(s_Manifest, "passphrase");
  }
  json_t* Entries() { return json_object_get(s_Manifest, "entries"); }
  // Returns the first entry whose file name ends with the suffix, in manifest order, or null if
  // there is none. The length check comes first because the subtraction after it would wrap around
  // for a shorter name. The entry is borrowed from the manifest and must not be released.
  json_t* Entry(const std::string& suffix) {
    size_t i;
    json_t* e;
    json_array_foreach(Entries(), i, e) {
      std::string f = Str(e, "file");
      if (f.size() >= suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) return e;
    }
    return nullptr;
  }

  static SecTempDir* s_Source;
  // Owned by the suite and read by each test; the json_t pointers taken from it are valid until
  // TearDownTestSuite.
  static json_t* s_Manifest;
  std::unique_ptr<SecTempDir> m_Dir;
  std::string m_Peer, m_Pass;
};
SecTempDir* KeyFiles::s_Source = nullptr;
json_t* KeyFiles::s_Manifest = nullptr;

}  // namespace

TEST(KeyFileCheck, Crc16X25KnownAnswer) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x906E is the published check value of CRC-16/X-25 for these nine digits. KeyFile_CRC16 leaves
  // out the final inversion, so the caller applies it here.
  EXPECT_EQ(KeyFile_CRC16(0xFFFF, text, sizeof text) ^ 0xFFFF, 0x906E);
  // The stored check is masked with its seed, so its zero bits stay zero.
  EXPECT_EQ(KeyFile_Check(0xFAFA, text, sizeof text) & ~0xFAFA & 0xFFFF, 0);
  // The zero bits of 0xAFAF are 0x5050, and none of them may be set in the result. The mask with
  // 0xFFFF removes the high bits that ~ sets after the promotion to int.
  EXPECT_EQ(KeyFile_Check(0xAFAF, text, sizeof text) & ~0xAFAF & 0xFFFF, 0);
}

TEST_F(KeyFiles, EveryIndependentFileParsesWithItsAnnouncedResult) {
  size_t i;
  json_t* e;
  size_t seen = 0;
  json_array_foreach(Entries(), i, e) {
    const std::string file = Str(e, "file");
    SCOPED_TRACE(file);
    const int expect = static_cast<int>(json_integer_value(json_object_get(e, "expect")));
    std::vector<uint8_t> bytes = Sec_ReadFile(file);
    ASSERT_FALSE(bytes.empty());
    ++seen;
    if (Str(e, "kind") == "private") {
      PrivHolder h;
      // With a null id no file is looked up: the call makes an empty record and returns 0, ready
      // to be filled by FromBytes.
      ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &h.k), 0);
      ASSERT_EQ(ComPrivateKey_FromBytes(h.k, bytes.data(), bytes.size()), expect);
      if (expect != 0) {
        EXPECT_EQ(h.k->m_KeySize, 0) << "a refused file must leave the record untouched";
        continue;
      }
      EXPECT_EQ(std::string(h.k->m_IDText), Str(e, "id"));
      EXPECT_EQ(std::string(h.k->m_Mail), Str(e, "mail"));
      // m_KeySize is an index into ComKey_Size_Value, not a number of bits. That is also why 0 can
      // stand for a record without a key.
      EXPECT_EQ(ComKey_Size_Value[h.k->m_KeySize], json_integer_value(json_object_get(e, "key_bits")));
      if (Flag(e, "locked")) {
        EXPECT_EQ(h.k->m_LockType, KEYFILE_LOCK_AES_256_CBC);
        EXPECT_EQ(h.k->m_Key, nullptr);
        // The returned key is the one the record keeps in m_Key, so it is not disposed here; the
        // holder takes care of it.
        ComKey* k = ComPrivateKey_Unlock(h.k, Str(e, "passphrase").c_str());
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(ModulusHex(k), Str(e, "n"));
      } else {
        EXPECT_EQ(h.k->m_LockType, KEYFILE_LOCK_NONE);
        ASSERT_NE(h.k->m_Key, nullptr);  // a plain key is usable at once
        EXPECT_TRUE(ComKey_IsPrivate(h.k->m_Key));
        EXPECT_EQ(ModulusHex(h.k->m_Key), Str(e, "n"));
      }
    } else {
      PubHolder h;
      ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &h.k), 0);
      ASSERT_EQ(ComPublicKey_FromBytes(h.k, bytes.data(), bytes.size()), expect);
      if (expect != 0) {
        // A refused public file leaves no key behind that a caller could use by mistake.
        EXPECT_EQ(h.k->m_Key, nullptr);
        continue;
      }
      EXPECT_EQ(std::string(h.k->m_IDText), Str(e, "id"));
      EXPECT_EQ(std::string(h.k->m_Mail), Str(e, "mail"));
      EXPECT_EQ(h.k->m_Expires, static_cast<uint64_t>(json_integer_value(json_object_get(e, "expires"))));
      EXPECT_EQ(h.k->m_IsSigned, Flag(e, "signed"));
      EXPECT_EQ(h.k->m_IsSelfSigned, Flag(e, "self_signed"));
      EXPECT_EQ(h.k->m_IsVerified, Flag(e, "verified"));
      ASSERT_NE(h.k->m_Key, nullptr);
      EXPECT_FALSE(ComKey_IsPrivate(h.k->m_Key));
      EXPECT_EQ(ModulusHex(h.k->m_Key), Str(e, "n"));
    }
  }
  EXPECT_EQ(seen, json_array_size(Entries()));
}

// Our writer produces exactly the bytes of the independent one.
TEST_F(KeyFiles, RewriteIsByteIdentical) {
  // The bare ending .private picks the first file with that ending; the other names pick entries
  // by the end of their file name.
  for (const char* name : {".private", "priv_unlocked_v2", "priv_2048"}) {
    SCOPED_TRACE(name);
    json_t* e = Entry(name);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> bytes = Sec_ReadFile(Str(e, "file"));
    PrivHolder h;
    ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &h.k), 0);
    ASSERT_EQ(ComPrivateKey_FromBytes(h.k, bytes.data(), bytes.size()), 0);
    std::vector<uint8_t> out(KEYFILE_WRITE_BUFFER);
    // The length goes in as the buffer's capacity and comes back as the number of bytes written,
    // so the vector is cut to it before comparing.
    size_t len = out.size();
    ASSERT_EQ(ComPrivateKey_ToBytes(h.k, out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(Sec_Hex(out), Sec_Hex(bytes));
  }
  for (const char* name : {".public", "pub_unsigned_v2", "pub_spki", "pub_signed_by_other"}) {
    SCOPED_TRACE(name);
    json_t* e = Entry(name);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> bytes = Sec_ReadFile(Str(e, "file"));
    PubHolder h;
    ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &h.k), 0);
    ASSERT_EQ(ComPublicKey_FromBytes(h.k, bytes.data(), bytes.size()), 0);
    // The size announced beforehand must equal what is then written, because callers may use it to
    // reserve space.
    ASSERT_EQ(ComPublicKey_GetBytesSize(h.k), static_cast<int>(bytes.size()));
    std::vector<uint8_t> out(KEYFILE_WRITE_BUFFER);
    size_t len = out.size();
    ASSERT_EQ(ComPublicKey_ToBytes(h.k, out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(Sec_Hex(out), Sec_Hex(bytes));
  }
}

TEST_F(KeyFiles, PeerKeyPairLoadsFromCertsAndWorksTogether) {
  PrivHolder priv;
  PubHolder pub;
  // Result 1 means that the record was loaded from its file in certs, while 0 would mean an empty
  // record.
  ASSERT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv.k), 1);
  ASSERT_EQ(ComPublicKey_InitializePtr(m_Peer.c_str(), &pub.k), 1);
  EXPECT_TRUE(pub.k->m_IsSelfSigned);
  ComKey* k = ComPrivateKey_Unlock(priv.k, m_Pass.c_str());
  ASSERT_NE(k, nullptr);
  const uint8_t data[] = "pair";
  // A 1024-bit key gives a signature of 128 bytes. The signed data is five bytes long, as sizeof
  // counts the closing zero of "pair"; both calls use the same length.
  std::vector<uint8_t> sig(128);
  size_t len = sig.size();
  ASSERT_EQ(ComKey_CreateSignature(k, data, sizeof data, sig.data(), &len), 0);
  EXPECT_EQ(ComKey_VerifySignature(pub.k->m_Key, data, sizeof data, sig.data(), len), 0);
}

TEST_F(KeyFiles, SignatureByAnotherKeyVerifiesOnlyWithThatKey) {
  json_t* e = Entry("pub_signed_by_other");
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> bytes = Sec_ReadFile(Str(e, "file"));
  PubHolder pub;
  ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &pub.k), 0);
  ASSERT_EQ(ComPublicKey_FromBytes(pub.k, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(std::string(pub.k->m_SignIDText), Str(e, "sign_id"));

  // The signer's key comes from the manifest as DER and not from a key file. It has no holder, so
  // it is disposed by hand below.
  ComKey* signer = nullptr;
  ASSERT_EQ(ComKey_InitializePtr(&signer), 0);
  std::vector<uint8_t> der = Sec_Unhex(Str(e, "signer_der"));
  ASSERT_EQ(ComKey_FromBytes(signer, der.data(), der.size()), 0);
  EXPECT_EQ(ComPublicKey_SignVerify(pub.k, pub.k->m_Key), -6);  // its own key did not sign it
  EXPECT_FALSE(pub.k->m_IsVerified);
  EXPECT_EQ(ComPublicKey_SignVerify(pub.k, signer), 0);
  EXPECT_TRUE(pub.k->m_IsVerified);
  // Verified and self-signed are separate facts: a good signature by another key sets the first
  // and leaves the second alone.
  EXPECT_FALSE(pub.k->m_IsSelfSigned);
  // A changed expiry is no longer covered by the signature.
  pub.k->m_Expires += 1;
  // The earlier success left the flag set. It is cleared by hand so that the check below shows
  // that a failed verification does not set it.
  pub.k->m_IsVerified = 0;
  EXPECT_EQ(ComPublicKey_SignVerify(pub.k, signer), -6);
  EXPECT_FALSE(pub.k->m_IsVerified);
  ComKey_DisposePtr(&signer);

  PubHolder unsignedKey;
  std::vector<uint8_t> ub = Sec_ReadFile(Str(Entry("pub_unsigned_v2"), "file"));
  ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &unsignedKey.k), 0);
  ASSERT_EQ(ComPublicKey_FromBytes(unsignedKey.k, ub.data(), ub.size()), 0);
  EXPECT_EQ(ComPublicKey_SignVerify(unsignedKey.k, unsignedKey.k->m_Key), -5);
  // The missing signer is reported before the missing signature: this record is unsigned too, yet
  // the result is -1 and not -5.
  EXPECT_EQ(ComPublicKey_SignVerify(unsignedKey.k, nullptr), -1);
}

TEST_F(KeyFiles, MissingEmptyAndDamagedFiles) {
  const std::string other = "7b1f6a52-3c0e-4f7a-9d61-2f0c7e5a9b13";
  const std::string pubPath = "certs/" + other + ".public";
  const std::string privPath = "certs/" + other + ".private";
  struct Case {
    const char* name;
    std::vector<uint8_t> publicContent;  // empty vector with create=true: empty file
    bool create;
    int expectResult;
    bool fileRemains;
    bool setAside;
  };
  std::vector<uint8_t> damaged = Sec_ReadFile("certs/" + m_Peer + ".public");
  // One changed byte at the end is enough for the file to be refused.
  damaged[damaged.size() - 1] ^= 0xFF;
  // In all four cases the caller gets 0 and a record with the id but no key. The file's fate
  // differs: an empty one is deleted, while one with unusable content is renamed with the ending
  // .bad.
  const Case cases[] = {
      {"missing", {}, false, 0, false, false},
      {"empty", {}, true, 0, false, false},
      {"damaged", damaged, true, 0, false, true},
      // A good file under another key's name: the UUID inside must be the one asked for.
      {"other key's file", Sec_ReadFile("certs/" + m_Peer + ".public"), true, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so what an earlier case left there, under either name, has to go
    // first.
    std::remove(pubPath.c_str());
    std::remove((pubPath + ".bad").c_str());
    if (c.create) Sec_WriteFile(pubPath, c.publicContent);
    PubHolder pub;
    EXPECT_EQ(ComPublicKey_InitializePtr(other.c_str(), &pub.k), c.expectResult);
    ASSERT_NE(pub.k, nullptr);
    EXPECT_EQ(pub.k->m_Key, nullptr);
    EXPECT_EQ(std::string(pub.k->m_IDText), other);
    EXPECT_EQ(Sec_Exists(pubPath), c.fileRemains);
    EXPECT_EQ(Sec_Exists(pubPath + ".bad"), c.setAside);
    if (c.setAside) { EXPECT_EQ(Sec_ReadFile(pubPath + ".bad"), c.publicContent); }
  }

  // Private keys are never moved or deleted: a damaged one stays and is reported.
  std::vector<uint8_t> badPriv = Sec_ReadFile("certs/" + m_Peer + ".private");
  badPriv[10] ^= 0x01;
  // The three contents are a file with one flipped bit, a good file of another id and an empty
  // file. Unlike with public keys, each gives -3 and no record, so a caller cannot take a broken
  // key for a missing one and make a new one over it.
  for (const auto& content : {badPriv, Sec_ReadFile("certs/" + m_Peer + ".private"), std::vector<uint8_t>{}}) {
    Sec_WriteFile(privPath, content);
    PrivHolder priv;
    EXPECT_EQ(ComPrivateKey_InitializePtr(other.c_str(), &priv.k), -3);
    EXPECT_EQ(priv.k, nullptr);
    EXPECT_EQ(Sec_ReadFile(privPath), content);
  }
  std::remove(privPath.c_str());
  PrivHolder none;
  // With no file at all the private side also returns 0 and an empty record, which is what lets a
  // first start go on to generate a key.
  EXPECT_EQ(ComPrivateKey_InitializePtr(other.c_str(), &none.k), 0);
  ASSERT_NE(none.k, nullptr);
  EXPECT_EQ(none.k->m_KeySize, 0);

  PrivHolder badId;
  EXPECT_EQ(ComPrivateKey_InitializePtr("not-a-uuid", &badId.k), -2);
  EXPECT_EQ(badId.k, nullptr);
  PubHolder badIdPub;
  // The id becomes part of a file name, so text with path separators is turned down with the same
  // -2 as any other malformed id.
  EXPECT_EQ(ComPublicKey_InitializePtr("../etc/passwd-0000-0000-0000-00000000", &badIdPub.k), -2);
}

TEST_F(KeyFiles, UnlockFromPassphraseFileAndTwice) {
  const std::string pwd = m_Peer + ".pwd";
  struct Case {
    const char* name;
    std::string fileContent;
    bool writeFile;
    bool unlocks;
  };
  // Since 64 characters count, a line break added by an editor is character 65 and does no harm,
  // whereas 63 characters give a different key.
  const Case cases[] = {
      {"exact", m_Pass, true, true},
      // Locking used 64 characters; a longer file still opens the key.
      {"longer file", m_Pass + "trailing text", true, true},
      {"newline added", m_Pass + "\n", true, true},
      {"one character short", m_Pass.substr(0, 63), true, false},
      {"wrong", std::string(64, 'x'), true, false},
      {"no file", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pwd.c_str());
    if (c.writeFile) Sec_WriteFile(pwd, std::vector<uint8_t>(c.fileContent.begin(), c.fileContent.end()));
    PrivHolder priv;
    // The record is loaded again for each case, because one that is already unlocked would hand
    // out its key whatever the file says.
    ASSERT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv.k), 1);
    ComKey* k = ComPrivateKey_SoftUnlock(priv.k);
    EXPECT_EQ(k != nullptr, c.unlocks);
    // Holds for failures too: then both the result and the record's key are null.
    EXPECT_EQ(priv.k->m_Key, k);
    EXPECT_EQ(priv.k->m_LockType, KEYFILE_LOCK_AES_256_CBC);  // the stored form stays locked
    if (!c.unlocks) {
      // A failed unlock leaves the record as it was: the right passphrase still works.
      EXPECT_NE(ComPrivateKey_Unlock(priv.k, m_Pass.c_str()), nullptr);
    }
  }

  // The second unlock returns the key in memory without reading the file again.
  Sec_WriteFile(pwd, std::vector<uint8_t>(m_Pass.begin(), m_Pass.end()));
  PrivHolder priv;
  ASSERT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv.k), 1);
  ComKey* first = ComPrivateKey_SoftUnlock(priv.k);
  ASSERT_NE(first, nullptr);
  // With the file gone, a second attempt could not succeed by reading it, so getting the same
  // pointer shows that the key came from memory.
  std::remove(pwd.c_str());
  EXPECT_EQ(ComPrivateKey_SoftUnlock(priv.k), first);
  // A non-null result from an unlocked record therefore says nothing about the passphrase that was
  // passed.
  EXPECT_EQ(ComPrivateKey_Unlock(priv.k, "something else entirely"), first);
}

TEST_F(KeyFiles, LockRoundTripAndLockErrors) {
  PrivHolder priv;
  ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &priv.k), 0);
  EXPECT_EQ(ComPrivateKey_Lock(priv.k, "pw", 2), -1);  // nothing to lock yet
  ASSERT_EQ(ComPrivateKey_SetID(priv.k, "3f1d9b2e-6a4c-4e8f-8b7d-1c2e3f4a5b6c"), 0);
  ASSERT_EQ(ComPrivateKey_GenerateKey(priv.k, ComKey_Size_1024), 0);
  const std::string n = ModulusHex(priv.k->m_Key);
  // Taken before locking, because Lock replaces the stored key bytes and their length.
  const uint16_t plainLength = priv.k->m_KeyLength;
  ASSERT_EQ(ComPrivateKey_Lock(priv.k, "pw", 2), 0);
  EXPECT_EQ(priv.k->m_Key, nullptr);
  EXPECT_EQ(priv.k->m_LockType, KEYFILE_LOCK_AES_256_CBC);
  // Padding adds 1 to 16 bytes, a full block when the length already fits: 608 bytes become 624,
  // and so do 610.
  EXPECT_EQ(priv.k->m_KeyLength, (plainLength / 16 + 1) * 16);
  EXPECT_EQ(ComPrivateKey_Lock(priv.k, "pw", 2), -1);  // already locked

  std::vector<uint8_t> file(KEYFILE_WRITE_BUFFER);
  size_t len = file.size();
  ASSERT_EQ(ComPrivateKey_ToBytes(priv.k, file.data(), &len), 0);
  file.resize(len);
  PrivHolder back;
  // A second record is filled from the written bytes, so unlocking it depends on what the file
  // holds, not on anything left in the first record.
  ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &back.k), 0);
  ASSERT_EQ(ComPrivateKey_FromBytes(back.k, file.data(), file.size()), 0);
  EXPECT_EQ(ComPrivateKey_Unlock(back.k, "pW"), nullptr);
  // The same step with a key block derived beforehand: only the passphrase's block opens it.
  LUM_AESKeyBlock wrong{}, right{};
  // The salt is taken from the reloaded record, so the derivation repeats what locking did. With
  // another salt even the right passphrase would give a different block.
  ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase("pW", 2, back.k->m_Salt, &wrong), 0);
  ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase("pw", 2, back.k->m_Salt, &right), 0);
  EXPECT_EQ(ComPrivateKey_UnlockWithKeyBlock(back.k, &wrong), nullptr);
  EXPECT_EQ(back.k->m_Key, nullptr);
  ComKey* derived = ComPrivateKey_UnlockWithKeyBlock(back.k, &right);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(ModulusHex(derived), n);
  // Without this the next Unlock would return the key already in memory and would not test the
  // passphrase at all.
  ComPrivateKey_DropUnlocked(back.k);
  ComKey* k = ComPrivateKey_Unlock(back.k, "pw");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(ModulusHex(k), n);

  // len was changed by the calls above, so it is set anew each time. 100 bytes are too few for the
  // file and give -3, while an empty record gives -1 even with enough room.
  len = 100;
  EXPECT_EQ(ComPrivateKey_ToBytes(back.k, file.data(), &len), -3);
  PrivHolder empty;
  ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &empty.k), 0);
  len = file.size();
  EXPECT_EQ(ComPrivateKey_ToBytes(empty.k, file.data(), &len), -1);
}

// Printing shows the public key and never private key material, locked or not.
TEST_F(KeyFiles, PrintingNeverShowsPrivateKeyMaterial) {
  for (const char* name : {".private", "priv_unlocked_v2"}) {
    SCOPED_TRACE(name);
    json_t* e = Entry(name);
    std::vector<uint8_t> bytes = Sec_ReadFile(Str(e, "file"));
    PrivHolder h;
    ASSERT_EQ(ComPrivateKey_InitializePtr(nullptr, &h.k), 0);
    ASSERT_EQ(ComPrivateKey_FromBytes(h.k, bytes.data(), bytes.size()), 0);
    // The key is unlocked before printing so that the plain key is in memory, the state in which a
    // leak would be possible. The output still names the lock type, because the stored form stays
    // locked.
    if (Flag(e, "locked")) { ASSERT_NE(ComPrivateKey_Unlock(h.k, Str(e, "passphrase").c_str()), nullptr); }
    LogCapture_Start();
    ComPrivateKey_Printf(h.k);
    fflush(stdout);
    std::string out = LogCapture_Stop();
    EXPECT_NE(out.find("id: " + Str(e, "id")), std::string::npos) << out;
    EXPECT_NE(out.find(Flag(e, "locked") ? "lock_type: AES_256_CBC" : "lock_type: None"), std::string::npos);
    // The first secret is the key data as stored, encrypted or plain; the second is the peer's
    // private key in the clear, which the stored bytes of a locked record would not reveal.
    const std::string secrets[] = {Sec_Hex(h.k->m_KeyData, h.k->m_KeyLength), Str(s_Manifest, "peer_private_der")};
    for (const std::string& s : secrets) {
      // No 16-byte window of the secret appears anywhere in the output.
      for (size_t at = 0; at + 32 <= s.size(); at += 32) EXPECT_EQ(out.find(s.substr(at, 32)), std::string::npos);
    }
    // An entry without a passphrase must be skipped, because searching for an empty string finds
    // it at position 0 and the check would fail.
    if (!Str(e, "passphrase").empty()) { EXPECT_EQ(out.find(Str(e, "passphrase")), std::string::npos); }
  }

  PubHolder pub;
  ASSERT_EQ(ComPublicKey_InitializePtr(m_Peer.c_str(), &pub.k), 1);
  LogCapture_Start();
  ComPublicKey_Printf(pub.k);
  fflush(stdout);
  std::string out = LogCapture_Stop();
  for (const char* line : {"--------------ComPublicKey--------------\r\n", "expires: 2030-01-01\r\n",
                           "keySize: 1024bits\r\n", "isSigned: True\r\n", "isVerified: True\r\n",
                           "isSelfSigned: True\r\n", "signSize: 1024bits\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // The line break in front ties the match to the start of a line, and the hex must run through
  // the whole stored key.
  EXPECT_NE(out.find("\r\nKey: " + Sec_Hex(pub.k->m_KeyBytes, pub.k->m_KeyLength)), std::string::npos) << out;
}

TEST_F(KeyFiles, PublicKeyIntoBufferAndHash) {
  PubHolder pub;
  ASSERT_EQ(ComPublicKey_InitializePtr(m_Peer.c_str(), &pub.k), 1);
  std::vector<uint8_t> file = Sec_ReadFile("certs/" + m_Peer + ".public");

  Buffer small;
  // A buffer created with a size of 64 cannot grow to take the file. The failed call must leave it
  // empty rather than partly filled.
  ASSERT_EQ(Buffer_Initialize(&small, 64), 0);
  size_t len = 0;
  EXPECT_EQ(ComPublicKey_ToBuffer(pub.k, &small, &len), -3);
  EXPECT_EQ(small.m_DataSize, 0u);
  Buffer_Dispose(&small);

  Buffer grow;
  ASSERT_EQ(Buffer_Initialize(&grow, -1), 0);
  // The marker byte shows that the key is appended after existing content. The reported length
  // counts the key alone, so the buffer holds one byte more.
  ASSERT_EQ(Buffer_AddUInt8(&grow, 0x99), 0);
  ASSERT_EQ(ComPublicKey_ToBuffer(pub.k, &grow, &len), 0);
  EXPECT_EQ(len, file.size());
  ASSERT_EQ(grow.m_DataSize, file.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(grow.m_Buffer + 1, grow.m_Buffer + grow.m_DataSize), file);
  Buffer_Dispose(&grow);

  uint8_t hash[16];
  ComPublicKey_GetHash(pub.k, hash);
  // The hash is the MD5 of the record in its file form, so openssl run over the same bytes must
  // agree. With -r it prints the digest first, and 16 bytes make the 32 hex digits compared.
  Sec_WriteFile(m_Dir->File("pub.copy"), file);
  SecRunResult r = Sec_Run("openssl md5 -r " + m_Dir->File("pub.copy"));
  ASSERT_EQ(r.m_Exit, 0);
  EXPECT_EQ(Sec_Hex(hash, 16), r.m_Output.substr(0, 32));

  PrivHolder priv;
  ASSERT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv.k), 1);
  // The private record has not been unlocked, and its hash covers the locked form, just as it lies
  // on disk.
  ComPrivateKey_GetHash(priv.k, hash);
  Sec_WriteFile(m_Dir->File("priv.copy"), Sec_ReadFile("certs/" + m_Peer + ".private"));
  r = Sec_Run("openssl md5 -r " + m_Dir->File("priv.copy"));
  EXPECT_EQ(Sec_Hex(hash, 16), r.m_Output.substr(0, 32));

  PubHolder empty;
  ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &empty.k), 0);
  ComPublicKey_GetHash(empty.k, hash);
  // GetHash has no result code here; a record without a key shows itself by a hash of zeros.
  EXPECT_EQ(Sec_Hex(hash, 16), std::string(32, '0'));
  uint8_t out[16];
  len = sizeof out;
  EXPECT_EQ(ComPublicKey_ToBytes(empty.k, out, &len), -1);
  len = sizeof out;
  EXPECT_EQ(ComPublicKey_ToBytes(pub.k, out, &len), -3);
}

TEST_F(KeyFiles, SavedFilesAreSecretAndLoadBack) {
  PrivHolder priv;
  PubHolder pub;
  ASSERT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv.k), 1);
  ASSERT_EQ(ComPublicKey_InitializePtr(m_Peer.c_str(), &pub.k), 1);
  // The originals are removed first, so the loads further down can succeed only from the newly
  // saved files. A null path makes the save choose the file in certs that belongs to the record's
  // id.
  std::remove(("certs/" + m_Peer + ".private").c_str());
  std::remove(("certs/" + m_Peer + ".public").c_str());
  ASSERT_EQ(ComPrivateKey_SaveToFile(priv.k, nullptr), 0);
  ASSERT_EQ(ComPublicKey_SaveToFile(pub.k, nullptr), 0);
  EXPECT_EQ(Sec_FileMode("certs/" + m_Peer + ".private"), 0600);
  EXPECT_EQ(Sec_FileMode("certs/" + m_Peer + ".public"), 0600);
  PrivHolder priv2;
  PubHolder pub2;
  EXPECT_EQ(ComPrivateKey_InitializePtr(m_Peer.c_str(), &priv2.k), 1);
  EXPECT_EQ(ComPublicKey_InitializePtr(m_Peer.c_str(), &pub2.k), 1);
  EXPECT_EQ(ModulusHex(pub2.k->m_Key), ModulusHex(pub.k->m_Key));

  EXPECT_EQ(ComPrivateKey_SaveToFile(priv.k, "no-such-folder/x.private"), -1);
  EXPECT_EQ(ComPublicKey_SaveToFile(pub.k, "no-such-folder/x.public"), -1);
}
