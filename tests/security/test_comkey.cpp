// RSA keys, the device signature scheme and PKCS #1 v1.5 encryption, with openssl and
// a Python integer implementation as the far side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/comkey.hpp"
#include "tests/support/security_tools.hpp"

namespace {

// Owns one key for a scope and disposes of it even when an ASSERT leaves the test early. A new
// holder contains an empty key, ready for generating or importing. Pass on k rather than copying
// the holder, since two holders of one pointer would both dispose of it.
struct KeyHolder {
  ComKey* k = nullptr;
  KeyHolder() { EXPECT_EQ(ComKey_InitializePtr(&k), 0); }
  ~KeyHolder() { ComKey_DisposePtr(&k); }
};

// DER bytes of the key, with type being PK_PRIVATE or PK_PUBLIC. The length starts as the buffer's
// capacity and comes back as the encoded size. A failure is recorded but does not stop the calling
// test.
std::vector<uint8_t> Export(ComKey* k, int type) {
  std::vector<uint8_t> out(4096);
  size_t len = out.size();
  EXPECT_EQ(ComKey_ToBytes(k, type, out.data(), &len), 0);
  out.resize(len);
  return out;
}

// The 512-byte buffer leaves room for the 256-byte signature of a 2048-bit key. The result is cut
// to the length reported, which tests compare with the modulus size.
std::vector<uint8_t> Sign(ComKey* k, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> sig(512);
  size_t len = sig.size();
  EXPECT_EQ(ComKey_CreateSignature(k, data.data(), data.size(), sig.data(), &len), 0);
  sig.resize(len);
  return sig;
}

// Takes the string's own length, so no terminator is signed or encrypted along with the text.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One generated key shared by the tests of this file (generation is the slow part),
// with its DER forms on disk for openssl.
class RsaWithOpenssl : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory must exist before the exports, and
  // pub.der before openssl can convert it.
  static void SetUpTestSuite() {
    s_Dir = new SecTempDir(false);
    ASSERT_EQ(ComKey_InitializePtr(&s_Key), 0);
    ASSERT_EQ(ComKey_Generate(s_Key, 1024), 0);
    Sec_WriteFile(s_Dir->File("priv.der"), Export(s_Key, PK_PRIVATE));
    Sec_WriteFile(s_Dir->File("pub.der"), Export(s_Key, PK_PUBLIC));
    // Our public DER is PKCS #1 RSAPublicKey; openssl turns it into SubjectPublicKeyInfo.
    SecRunResult r = Sec_Run("openssl rsa -RSAPublicKey_in -inform DER -in " + s_Dir->File("pub.der") +
                             " -pubout -outform DER -out " + s_Dir->File("spki.der"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
  }
  // The key is released here, when the suite ends. That matters to the provider test below, where
  // a living key blocks a switch.
  static void TearDownTestSuite() {
    ComKey_DisposePtr(&s_Key);
    delete s_Dir;
    s_Dir = nullptr;
  }
  static std::string F(const std::string& n) { return s_Dir->File(n); }

  static SecTempDir* s_Dir;
  // Shared by all tests of the suite, so they may use it but not import or generate over it.
  static ComKey* s_Key;
};
SecTempDir* RsaWithOpenssl::s_Dir = nullptr;
ComKey* RsaWithOpenssl::s_Key = nullptr;

}  // namespace

TEST_F(RsaWithOpenssl, GeneratedKeyPassesOpensslCheck) {
  SecRunResult r = Sec_Run("openssl rsa -inform DER -in " + F("priv.der") + " -check -noout");
  EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
  EXPECT_NE(r.m_Output.find("RSA key ok"), std::string::npos) << r.m_Output;
  r = Sec_Run("openssl rsa -inform DER -in " + F("priv.der") + " -text -noout");
  ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
  // The bracket is left open in the search text because openssl versions differ in what follows
  // the bit count.
  EXPECT_NE(r.m_Output.find("(1024 bit"), std::string::npos) << r.m_Output;
  EXPECT_NE(r.m_Output.find("publicExponent: 65537"), std::string::npos) << r.m_Output;
  EXPECT_EQ(ComKey_GetBits(s_Key), 1024u);
  EXPECT_TRUE(ComKey_IsPrivate(s_Key));
}

// Our signature, opened with openssl's public operation, is exactly the bare digest.
TEST_F(RsaWithOpenssl, SignatureRecoversToBareSha256InOpenssl) {
  // The empty payload is included because it has a digest like any other input; the signature size
  // must not depend on the data.
  const std::string payloads[] = {"", "x", std::string(1000, 'k'), "device signature test"};
  for (const std::string& p : payloads) {
    SCOPED_TRACE(p.size());
    std::vector<uint8_t> data = Bytes(p);
    std::vector<uint8_t> sig = Sign(s_Key, data);
    // 1024 bits / 8 = 128 bytes, the size of the modulus.
    ASSERT_EQ(sig.size(), 128u);
    Sec_WriteFile(F("data.bin"), data);
    Sec_WriteFile(F("sig.bin"), sig);
    // With no digest named, openssl strips the padding and writes out whatever it enclosed. An
    // algorithm header around the hash would therefore appear in rec.bin and break the comparison.
    SecRunResult r = Sec_Run("openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey " + F("spki.der") +
                             " -in " + F("sig.bin") + " -out " + F("rec.bin"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    r = Sec_Run("openssl dgst -sha256 -binary -out " + F("dgst.bin") + " " + F("data.bin"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    std::vector<uint8_t> digest = Sec_ReadFile(F("dgst.bin"));
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(Sec_ReadFile(F("rec.bin")), digest);
    // And an integer-arithmetic check of the whole block layout.
    r = Sec_Run(Sec_KeyScript() + " verify-signature " + F("spki.der") + " " + F("data.bin") + " " + F("sig.bin"));
    // The script reports its verdict through the exit code; its output is shown only on failure.
    EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
  }
}

TEST_F(RsaWithOpenssl, OpensslRawDigestSignatureVerifiesDigestInfoDoesNot) {
  std::vector<uint8_t> data = Bytes("message signed elsewhere");
  Sec_WriteFile(F("data.bin"), data);
  ASSERT_EQ(Sec_Run("openssl dgst -sha256 -binary -out " + F("dgst.bin") + " " + F("data.bin")).m_Exit, 0);

  // Without a digest option, pkeyutl pads the 32 bytes as given, which is the same layout that our
  // signatures use.
  SecRunResult r = Sec_Run("openssl pkeyutl -sign -keyform DER -inkey " + F("priv.der") + " -in " + F("dgst.bin") +
                           " -out " + F("raw.sig") + " -pkeyopt rsa_padding_mode:pkcs1");
  ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
  std::vector<uint8_t> raw = Sec_ReadFile(F("raw.sig"));
  EXPECT_EQ(ComKey_VerifySignature(s_Key, data.data(), data.size(), raw.data(), raw.size()), 0);
  // PKCS #1 v1.5 signing is deterministic: openssl and we produce the same bytes.
  EXPECT_EQ(raw, Sign(s_Key, data));

  // Verification with only the public part, imported from openssl's SubjectPublicKeyInfo.
  KeyHolder pub;
  std::vector<uint8_t> spki = Sec_ReadFile(F("spki.der"));
  // Import takes this wrapped form as well as the bare PKCS #1 form that other tests feed it.
  ASSERT_EQ(ComKey_FromBytes(pub.k, spki.data(), spki.size()), 0);
  EXPECT_FALSE(ComKey_IsPrivate(pub.k));
  EXPECT_EQ(ComKey_VerifySignature(pub.k, data.data(), data.size(), raw.data(), raw.size()), 0);

  // Unlike pkeyutl above, dgst -sign puts the hash inside a DigestInfo structure before padding.
  r = Sec_Run("openssl dgst -sha256 -keyform DER -sign " + F("priv.der") + " -out " + F("std.sig") + " " +
              F("data.bin"));
  ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
  std::vector<uint8_t> standard = Sec_ReadFile(F("std.sig"));
  ASSERT_EQ(standard.size(), 128u);
  // The length is right and the hash is of the same data, so the refusal must come from the
  // block's content: -6, not the -5 for a wrong length.
  EXPECT_EQ(ComKey_VerifySignature(pub.k, data.data(), data.size(), standard.data(), standard.size()), -6);
}

TEST_F(RsaWithOpenssl, VerifyRejectsWrongLengthsAndAlteredData) {
  // 32 bytes, so that positions 0, 15 and 31 below are the first, a middle and the last byte.
  std::vector<uint8_t> data = Bytes("0123456789abcdef0123456789abcdef");
  std::vector<uint8_t> sig = Sign(s_Key, data);
  for (size_t len : {size_t{0}, size_t{1}, size_t{127}, size_t{129}, size_t{256}}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> s = sig;
    // Shorter lengths cut the valid signature and longer ones add zeros. Even 129, a valid
    // signature plus one zero byte, must be refused for its length.
    s.resize(len, 0);
    EXPECT_EQ(ComKey_VerifySignature(s_Key, data.data(), data.size(), s.data(), s.size()), -5);
  }
  for (size_t pos : {size_t{0}, size_t{15}, size_t{31}}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> altered = data;
    altered[pos] ^= 0x01;
    EXPECT_EQ(ComKey_VerifySignature(s_Key, altered.data(), altered.size(), sig.data(), sig.size()), -6);
  }
  std::vector<uint8_t> longer = data;
  // A trailing zero byte counts as data, so the digest changes.
  longer.push_back(0);
  EXPECT_EQ(ComKey_VerifySignature(s_Key, longer.data(), longer.size(), sig.data(), sig.size()), -6);
  std::vector<uint8_t> badSig = sig;
  badSig[127] ^= 0x01;
  EXPECT_EQ(ComKey_VerifySignature(s_Key, data.data(), data.size(), badSig.data(), badSig.size()), -6);
  // The unchanged pair still verifies, so the refusals above came from the alterations and left
  // the key usable.
  EXPECT_EQ(ComKey_VerifySignature(s_Key, data.data(), data.size(), sig.data(), sig.size()), 0);
}

TEST_F(RsaWithOpenssl, SignRefusesPublicKeysAndShortOutput) {
  KeyHolder pub;
  std::vector<uint8_t> der = Export(s_Key, PK_PUBLIC);
  ASSERT_EQ(ComKey_FromBytes(pub.k, der.data(), der.size()), 0);
  uint8_t data[4] = {1, 2, 3, 4};
  std::vector<uint8_t> sig(128);
  size_t len = sig.size();
  // There is room for the signature here, so -1 can only mean that the private part is missing.
  EXPECT_EQ(ComKey_CreateSignature(pub.k, data, 4, sig.data(), &len), -1);
  len = 127;
  // One byte less than the modulus size is refused with a different code, -5.
  EXPECT_EQ(ComKey_CreateSignature(s_Key, data, 4, sig.data(), &len), -5);
  // Initialized but never generated or imported: signing and verifying both return -1.
  KeyHolder empty;
  len = sig.size();
  EXPECT_EQ(ComKey_CreateSignature(empty.k, data, 4, sig.data(), &len), -1);
  EXPECT_EQ(ComKey_VerifySignature(empty.k, data, 4, sig.data(), 128), -1);
  std::vector<uint8_t> out(16);
  len = out.size();
  // A public key has no private form to export, and this is reported as -1 too.
  EXPECT_EQ(ComKey_ToBytes(pub.k, PK_PRIVATE, out.data(), &len), -1);
}

TEST_F(RsaWithOpenssl, EncryptionBothWaysWithOpenssl) {
  // The 11 bytes are the least that PKCS #1 v1.5 encryption adds: 0x00, 0x02, eight random
  // non-zero bytes and a 0x00 separator. So 128 - 11 = 117 is the longest text for this key.
  const std::string plains[] = {"k", std::string(35, 's'), std::string(117, 'm')};  // 117 = k - 11
  for (const std::string& p : plains) {
    SCOPED_TRACE(p.size());
    std::vector<uint8_t> plain = Bytes(p);
    std::vector<uint8_t> ct(128);
    size_t len = ct.size();
    ASSERT_EQ(ComKey_Encrypt(s_Key, plain.data(), plain.size(), ct.data(), &len), 0);
    ASSERT_EQ(len, 128u);
    Sec_WriteFile(F("ct.bin"), ct);
    SecRunResult r = Sec_Run("openssl pkeyutl -decrypt -keyform DER -inkey " + F("priv.der") + " -in " +
                             F("ct.bin") + " -out " + F("pt.bin"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    EXPECT_EQ(Sec_ReadFile(F("pt.bin")), plain);

    Sec_WriteFile(F("pt2.bin"), plain);
    // The random padding makes openssl's ciphertext differ from ours, so this direction is checked
    // by decrypting it, not by comparing bytes.
    r = Sec_Run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + F("spki.der") + " -in " + F("pt2.bin") +
                " -out " + F("ct2.bin"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    std::vector<uint8_t> theirs = Sec_ReadFile(F("ct2.bin"));
    std::vector<uint8_t> back(128);
    // Capacity in, text length out; the recovered text is always shorter than the 128-byte block.
    size_t blen = back.size();
    ASSERT_EQ(ComKey_Decrypt(s_Key, theirs.data(), theirs.size(), back.data(), &blen), 0);
    back.resize(blen);
    EXPECT_EQ(back, plain);
  }
  // Two encryptions of the same text differ (random padding).
  std::vector<uint8_t> a(128), b(128);
  size_t la = 128, lb = 128;
  ASSERT_EQ(ComKey_Encrypt(s_Key, reinterpret_cast<const uint8_t*>("same"), 4, a.data(), &la), 0);
  ASSERT_EQ(ComKey_Encrypt(s_Key, reinterpret_cast<const uint8_t*>("same"), 4, b.data(), &lb), 0);
  // Equal results would mean that the padding was not random, and repeated messages could be
  // recognized.
  EXPECT_NE(a, b);
}

TEST_F(RsaWithOpenssl, EncryptionErrors) {
  std::vector<uint8_t> tooLong(118, 'x');  // more than k - 11
  std::vector<uint8_t> ct(128);
  size_t len = ct.size();
  EXPECT_EQ(ComKey_Encrypt(s_Key, tooLong.data(), tooLong.size(), ct.data(), &len), -2);
  len = 127;
  // Only 10 bytes are passed this time, so the text fits and the short output is the sole cause of
  // -3.
  EXPECT_EQ(ComKey_Encrypt(s_Key, tooLong.data(), 10, ct.data(), &len), -3);

  KeyHolder other;
  ASSERT_EQ(ComKey_Generate(other.k, 1024), 0);
  std::vector<uint8_t> out(128);
  size_t olen = out.size();
  // A block at or above a key's modulus is no RSA input for it at all: -2, not a padding
  // failure. All ones is above every 1024-bit modulus.
  const std::vector<uint8_t> huge(128, 0xFF);
  EXPECT_EQ(ComKey_Decrypt(other.k, huge.data(), huge.size(), out.data(), &olen), -2);
  // A wrong key: bad padding. Our ciphertext lies below our modulus but may lie above the
  // other key's (then it is the -2 case above), so take one that is an input for both; the
  // random padding gives a new ciphertext each time.
  int wrongKey = -2;
  // Both moduli have exactly 1024 bits, so the other one is more than half of ours. A ciphertext
  // thus lands above it less than half the time, and 64 misses in a row are practically
  // impossible.
  for (int attempt = 0; attempt < 64 && wrongKey == -2; ++attempt) {
    len = ct.size();
    ASSERT_EQ(ComKey_Encrypt(s_Key, reinterpret_cast<const uint8_t*>("secret"), 6, ct.data(), &len), 0);
    olen = out.size();
    wrongKey = ComKey_Decrypt(other.k, ct.data(), ct.size(), out.data(), &olen);
  }
  EXPECT_EQ(wrongKey, -3);
  olen = 5;  // one byte short of "secret"
  // ct still holds the last "secret" from the loop, encrypted for this key, so only the output
  // size is wrong.
  EXPECT_EQ(ComKey_Decrypt(s_Key, ct.data(), ct.size(), out.data(), &olen), -3);
  olen = out.size();
  // One byte missing from the ciphertext gives -3 as well.
  EXPECT_EQ(ComKey_Decrypt(s_Key, ct.data(), 127, out.data(), &olen), -3);
  KeyHolder pub;
  std::vector<uint8_t> der = Export(s_Key, PK_PUBLIC);
  ASSERT_EQ(ComKey_FromBytes(pub.k, der.data(), der.size()), 0);
  olen = out.size();
  // The ciphertext and the room are both fine; the key simply has no private part.
  EXPECT_EQ(ComKey_Decrypt(pub.k, ct.data(), ct.size(), out.data(), &olen), -1);
}

namespace {

// Minimal DER writer for hand-made (and deliberately broken) keys.
std::vector<uint8_t> DerLength(size_t n) {
  if (n < 128) return {static_cast<uint8_t>(n)};
  std::vector<uint8_t> b;
  // Inserting at the front turns the low-byte-first order of the shifts into big-endian.
  for (size_t v = n; v; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
  b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
  return b;
}
// Tag, length, content: the form shared by the integers and sequences below.
std::vector<uint8_t> DerTag(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  std::vector<uint8_t> l = DerLength(content.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// A non-negative INTEGER from big-endian magnitude bytes; raw=true keeps the bytes as
// they are (a set top bit then reads as a negative number).
std::vector<uint8_t> DerInt(std::vector<uint8_t> mag, bool raw = false) {
  while (!raw && mag.size() > 1 && mag[0] == 0) mag.erase(mag.begin());
  // DER integers are signed, so a set top bit needs a zero byte in front: 80 01 becomes 00 80 01.
  // An empty magnitude becomes a single 00, as DER has no integer without content.
  if (!raw && (mag.empty() || (mag[0] & 0x80))) mag.insert(mag.begin(), 0);
  return DerTag(0x02, mag);
}
// The items must already be encoded; they are joined in the order given.
std::vector<uint8_t> DerSeq(const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> c;
  for (const auto& i : items) c.insert(c.end(), i.begin(), i.end());
  return DerTag(0x30, c);
}
// Big-endian bytes of a big number, read through the math provider now active, so the number must
// belong to that provider. A zero may have size 0, in which case nothing is written.
std::vector<uint8_t> Mag(void* n) {
  std::vector<uint8_t> out(ltc_mp.unsigned_size(n));
  if (!out.empty()) ltc_mp.unsigned_write(n, out.data());
  return out;
}
// Adds to a big-endian number from its last byte upwards. For {01, FF} plus 1, the last byte
// becomes 00 with carry 1, giving {02, 00}. The size never changes, so a carry out of the first
// byte is dropped.
std::vector<uint8_t> AddSmall(std::vector<uint8_t> v, int delta) {
  int carry = delta;
  for (size_t i = v.size(); i-- > 0 && carry != 0;) {
    int x = v[i] + carry;
    v[i] = static_cast<uint8_t>(x & 0xFF);
    carry = x >> 8;
  }
  return v;
}

}  // namespace

// Imported keys are checked before any arithmetic touches them.
TEST_F(RsaWithOpenssl, ImportRejectsInconsistentNumbers) {
  // A reference into the shared key: its numbers are only read, and the altered values are built
  // from copies.
  rsa_key& k = s_Key->m_Key;
  auto N = Mag(k.N), e = Mag(k.e), d = Mag(k.d), p = Mag(k.p), q = Mag(k.q);
  auto dP = Mag(k.dP), dQ = Mag(k.dQ), qP = Mag(k.qP);
  std::vector<uint8_t> zero{0};
  // Field order of a PKCS #1 private key: version 0, N, e, d, p, q, dP, dQ, qP. Only p, q and dP
  // can be replaced; the rest stays valid, so a refusal points to the changed number.
  auto priv = [&](const std::vector<uint8_t>& pp, const std::vector<uint8_t>& qq, const std::vector<uint8_t>& ddp) {
    return DerSeq({DerInt(zero), DerInt(N), DerInt(e), DerInt(d), DerInt(pp), DerInt(qq), DerInt(ddp), DerInt(dQ),
                   DerInt(qP)});
  };
  // The last bit of 0x5B is set, so this modulus is odd and its size is what the case tests.
  std::vector<uint8_t> small(32, 0x5B);  // a 256-bit odd modulus
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    int expect;
  };
  // The two accepted cases prove the hand-made encoding itself, so the refusals come from the
  // numbers. N is odd, so N + 1 is even; 01 00 00 is 65536, an even exponent; q + 2 stays odd but
  // no longer gives N when multiplied by p. Raw N starts with a set bit and therefore reads as
  // negative.
  const Case cases[] = {
      {"public ok", DerSeq({DerInt(N), DerInt(e)}), 0},
      {"private ok", priv(p, q, dP), 0},
      {"even modulus", DerSeq({DerInt(AddSmall(N, 1)), DerInt(e)}), -1},
      {"exponent 1", DerSeq({DerInt(N), DerInt({1})}), -1},
      {"even exponent", DerSeq({DerInt(N), DerInt({0x01, 0x00, 0x00})}), -1},
      {"exponent equal to modulus", DerSeq({DerInt(N), DerInt(N)}), -1},
      {"small modulus", DerSeq({DerInt(small), DerInt(e)}), -1},
      {"negative modulus", DerSeq({DerInt(N, true), DerInt(e)}), -1},
      {"q changed", priv(p, AddSmall(q, 2), dP), -1},
      {"dP zero", priv(p, q, zero), -1},
      {"p zero", priv(zero, q, dP), -1},
      {"truncated", std::vector<uint8_t>(N.begin(), N.begin() + 20), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHolder h;
    EXPECT_EQ(ComKey_FromBytes(h.k, c.der.data(), c.der.size()), c.expect);
    // A refused import must leave the key empty, with no half-loaded numbers in it.
    EXPECT_EQ(ComKey_IsEmpty(h.k), c.expect != 0);
  }
}

// A 2048-bit key signs with 256 bytes; its signatures are refused at 128.
TEST(RsaKeySizes, SignatureLengthFollowsModulus) {
  struct Case {
    uint32_t bits;
    size_t sigBytes;
  };
  for (const Case& c : {Case{1024, 128}, Case{2048, 256}}) {
    SCOPED_TRACE(c.bits);
    KeyHolder h;
    ASSERT_EQ(ComKey_Generate(h.k, c.bits), 0);
    EXPECT_EQ(ComKey_GetBits(h.k), c.bits);
    std::vector<uint8_t> data = Bytes("size");
    std::vector<uint8_t> sig = Sign(h.k, data);
    EXPECT_EQ(sig.size(), c.sigBytes);
    EXPECT_EQ(ComKey_VerifySignature(h.k, data.data(), data.size(), sig.data(), sig.size()), 0);
    // The expression picks the other key's signature size: 128 + 256 - 128 = 256 for the small
    // key, and 128 for the large one.
    EXPECT_EQ(ComKey_VerifySignature(h.k, data.data(), data.size(), sig.data(), 128 + 256 - c.sigBytes), -5);
  }
  KeyHolder h;
  // A size between the two accepted ones is refused, not rounded.
  EXPECT_EQ(ComKey_Generate(h.k, 1536), -1);
}

// Both big-number providers give byte-identical keys (from the same generator stream)
// and signatures, and each verifies the other's.
TEST(RsaMathProviders, ProvidersAreByteIdentical) {
  // Must come before find_prng, which finds only generators that have been registered.
  ASSERT_EQ(LUM_RSA_InitializeLib(), 0);
  // The provider is global to the process, so the value found here is put back at the end.
  const int saved = LUM_RSA_GetMathProvider();
  const int yarrow = find_prng("yarrow");
  ASSERT_GE(yarrow, 0);
  struct Result {
    std::vector<uint8_t> der, sig;
  };
  std::vector<Result> results;
  std::vector<uint8_t> data = Bytes("identical on every provider");
  for (int provider : {LUM_MATH_LTM, LUM_MATH_GMP}) {
    SCOPED_TRACE(LUM_RSA_MathProviderName(provider));
    // Works only while no key is alive. The shared s_Key is no obstacle, as its suite's set-up and
    // tear-down never overlap this test.
    ASSERT_EQ(LUM_RSA_SetMathProvider(provider), 0);
    // A new generator for each provider, started, fed and made ready in that order with the same
    // seed. Reusing one would hand the second provider a later part of the stream, and so another
    // key.
    prng_state prng;
    ASSERT_EQ(yarrow_start(&prng), CRYPT_OK);
    const unsigned char seed[] = "fixed seed for a reproducible key";
    ASSERT_EQ(yarrow_add_entropy(seed, sizeof seed, &prng), CRYPT_OK);
    ASSERT_EQ(yarrow_ready(&prng), CRYPT_OK);
    Result r;
    {
      // The inner block ends this key's life before the loop comes round to the next switch.
      KeyHolder h;
      ASSERT_EQ(ComKey_Internal_Generate(h.k, 1024, &prng, yarrow), 0);
      // Keys made by one provider cannot outlive a switch.
      EXPECT_EQ(LUM_RSA_SetMathProvider(provider == LUM_MATH_LTM ? LUM_MATH_GMP : LUM_MATH_LTM), -1);
      // The private DER holds every number of the key, so comparing it later covers the derived
      // values too.
      r.der = Export(h.k, PK_PRIVATE);
      r.sig = Sign(h.k, data);
    }
    yarrow_done(&prng);
    // Index 0 is the LTM result and index 1 the GMP one, following the order of the loop.
    results.push_back(r);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].der, results[1].der);
  EXPECT_EQ(results[0].sig, results[1].sig);
  // What one provider encrypts and signs, the other decrypts and verifies.
  std::vector<uint8_t> ct(128);
  // The order matters: the first pass, on LTM, fills ct, and the second, on GMP, decrypts it.
  for (int provider : {LUM_MATH_LTM, LUM_MATH_GMP}) {
    SCOPED_TRACE(LUM_RSA_MathProviderName(provider));
    ASSERT_EQ(LUM_RSA_SetMathProvider(provider), 0);
    KeyHolder h;
    // No key survives a switch, so each pass imports the same key again from its DER bytes.
    ASSERT_EQ(ComKey_FromBytes(h.k, results[0].der.data(), results[0].der.size()), 0);
    // Picks the signature that the other provider made: LTM checks index 1, GMP index 0.
    const Result& other = results[provider == LUM_MATH_LTM ? 1 : 0];
    EXPECT_EQ(ComKey_VerifySignature(h.k, data.data(), data.size(), other.sig.data(), other.sig.size()), 0);
    if (provider == LUM_MATH_LTM) {
      size_t len = ct.size();
      ASSERT_EQ(ComKey_Encrypt(h.k, data.data(), data.size(), ct.data(), &len), 0);
    } else {
      std::vector<uint8_t> back(128);
      size_t blen = back.size();
      ASSERT_EQ(ComKey_Decrypt(h.k, ct.data(), ct.size(), back.data(), &blen), 0);
      back.resize(blen);
      EXPECT_EQ(back, data);
    }
  }
  // An unknown provider number gives -2, distinct from the -1 for keys still alive. The holders
  // from the loop are gone by now.
  EXPECT_EQ(LUM_RSA_SetMathProvider(7), -2);
  ASSERT_EQ(LUM_RSA_SetMathProvider(saved), 0);
}
