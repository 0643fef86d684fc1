// AES-256-CBC with PKCS #7 and the passphrase derivation, checked against openssl enc
// and Python's hashlib.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/aes.hpp"
#include "tests/support/security_tools.hpp"

namespace {

// A fixed key and IV, so that our output and openssl's can be compared byte for byte. The key runs
// 0xA0, 0xA1 and so on; the IV runs 0x03, 0x13 up to 0xF3.
LUM_AESKeyBlock TestBlock() {
  LUM_AESKeyBlock b{};
  for (size_t i = 0; i < sizeof b.m_Key; ++i) b.m_Key[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < sizeof b.m_IV; ++i) b.m_IV[i] = static_cast<uint8_t>(0x10 * (i % 16) + 3);
  // Counted in bytes. Any test that wants the key refused changes this field, as the 16-byte case
  // further down does.
  b.m_KeyLength = 32;
  return b;
}

// Since 7 is odd, the byte values repeat only after 256 steps. Neighbouring 16-byte blocks
// therefore differ, and a swapped or repeated block would show up.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// Passing -K and -iv gives openssl the raw key, so it derives nothing from a password and writes
// no salt header. With nopad, encryption needs whole blocks as input and leaves the last block
// exactly as the caller made it.
std::string OpensslEnc(const LUM_AESKeyBlock& b, bool decrypt, bool nopad, const std::string& in,
                       const std::string& out) {
  return std::string("openssl enc -aes-256-cbc ") + (decrypt ? "-d " : "-e ") + (nopad ? "-nopad " : "") + "-K " +
         Sec_Hex(b.m_Key, 32) + " -iv " + Sec_Hex(b.m_IV, 16) + " -in " + in + " -out " + out;
}

// Padding adds 1 to 16 bytes, so 16 spare bytes always suffice. The length goes in as capacity and
// comes back as bytes written; on failure the caller gets an empty vector and a non-zero rc.
std::vector<uint8_t> Encrypt(const LUM_AESKeyBlock& b, const std::vector<uint8_t>& plain, int* rc) {
  std::vector<uint8_t> out(plain.size() + 16);
  size_t len = out.size();
  *rc = LUM_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &len);
  out.resize(*rc == 0 ? len : 0);
  return out;
}

}  // namespace

// Output sizes, and both directions against openssl for each size.
TEST(AesCbc, SizesAndInteropWithOpenssl) {
  SecTempDir dir(false);
  const LUM_AESKeyBlock b = TestBlock();
  struct Case {
    size_t plain;
    size_t cipher;
  };
  // The cipher size is (plain / 16 + 1) * 16. A full last block still gains a block of padding, so
  // 16 gives 32, and 1000 gives 63 * 16 = 1008.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    std::vector<uint8_t> plain = Pattern(c.plain);
    int rc = 0;
    std::vector<uint8_t> ours = Encrypt(b, plain, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ours.size(), c.cipher);

    // Ours -> openssl.
    Sec_WriteFile(dir.File("c.bin"), ours);
    // openssl removes the padding itself here, so a wrong pad from our side fails the command or
    // changes the recovered text.
    SecRunResult r = Sec_Run(OpensslEnc(b, true, false, dir.File("c.bin"), dir.File("p.bin")));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    EXPECT_EQ(Sec_ReadFile(dir.File("p.bin")), plain);

    // openssl -> ours.
    Sec_WriteFile(dir.File("p2.bin"), plain);
    r = Sec_Run(OpensslEnc(b, false, false, dir.File("p2.bin"), dir.File("c2.bin")));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    std::vector<uint8_t> theirs = Sec_ReadFile(dir.File("c2.bin"));
    EXPECT_EQ(theirs, ours);  // CBC with the same key and IV is deterministic
    // The ciphertext's size is enough room, as at least one of its bytes is padding.
    std::vector<uint8_t> back(theirs.size());
    size_t len = back.size();
    ASSERT_EQ(LUM_AESEncryption_QuickDecrypt(&b, theirs.data(), theirs.size(), back.data(), &len), 0);
    back.resize(len);
    EXPECT_EQ(back, plain);
  }
}

// The padding is checked exactly: blocks encrypted by openssl without padding carry
// hand-made last blocks.
TEST(AesCbc, DecryptRejectsBadPadding) {
  SecTempDir dir(false);
  const LUM_AESKeyBlock b = TestBlock();
  struct Case {
    const char* name;
    std::vector<uint8_t> lastBlock;
    int expect;
    size_t plainLength;
  };
  // Thirteen data bytes followed by 3, 3, 3: a valid pad.
  std::vector<uint8_t> padOk(16, 0x41);
  padOk[13] = padOk[14] = padOk[15] = 3;
  // Sixteen bytes of value 16 are a pure padding block, so only the 16 bytes before it remain.
  std::vector<uint8_t> full(16, 16);
  std::vector<uint8_t> zero(16, 0x41);
  zero[15] = 0;
  // A pad length of 17 is larger than the block itself.
  std::vector<uint8_t> tooBig(16, 17);
  std::vector<uint8_t> mixed = padOk;
  // The last byte still says 3, but byte 13 no longer agrees. Looking at the final byte alone
  // would accept this block.
  mixed[13] = 2;
  std::vector<uint8_t> one(16, 0x41);
  one[15] = 1;
  // Accepted cases give the first block plus what is left of the last one, for example 16 + 13 =
  // 29 bytes for "three".
  const Case cases[] = {
      {"three", padOk, 0, 16 + 13}, {"full block", full, 0, 16},  {"one", one, 0, 16 + 15},
      {"zero", zero, -4, 0},        {"seventeen", tooBig, -4, 0}, {"mixed", mixed, -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> plain = Pattern(16);
    plain.insert(plain.end(), c.lastBlock.begin(), c.lastBlock.end());
    Sec_WriteFile(dir.File("p.bin"), plain);
    // Encrypting without padding turns 32 bytes into 32, so the hand-made block is what our
    // decryption finds at the end.
    SecRunResult r = Sec_Run(OpensslEnc(b, false, true, dir.File("p.bin"), dir.File("c.bin")));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    std::vector<uint8_t> cipher = Sec_ReadFile(dir.File("c.bin"));
    ASSERT_EQ(cipher.size(), 32u);
    // With 64 bytes of room, size cannot be the cause of a failure, and the 0xEE fill matches no
    // byte of the expected text.
    std::vector<uint8_t> out(64, 0xEE);
    size_t len = out.size();
    EXPECT_EQ(LUM_AESEncryption_QuickDecrypt(&b, cipher.data(), cipher.size(), out.data(), &len), c.expect);
    if (c.expect == 0) {
      // Must stop the test on a mismatch, because len bounds the comparison below.
      ASSERT_EQ(len, c.plainLength);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(len), plain.begin()));
    }
  }
}

TEST(AesCbc, DecryptRejectsBrokenInputAndSmallOutput) {
  const LUM_AESKeyBlock b = TestBlock();
  int rc = 0;
  std::vector<uint8_t> cipher = Encrypt(b, Pattern(40), &rc);  // 48 bytes
  ASSERT_EQ(rc, 0);
  std::vector<uint8_t> out(64);

  // The length is both input and output, so it is set again before each call.
  size_t len = out.size();
  EXPECT_EQ(LUM_AESEncryption_QuickDecrypt(&b, cipher.data(), 47, out.data(), &len), -3);  // not whole blocks
  len = out.size();
  EXPECT_NE(LUM_AESEncryption_QuickDecrypt(&b, cipher.data(), 0, out.data(), &len), 0);  // nothing to decrypt
  len = 39;  // one byte short of the plaintext
  EXPECT_EQ(LUM_AESEncryption_QuickDecrypt(&b, cipher.data(), cipher.size(), out.data(), &len), -6);
  // An exact fit for the 40 plaintext bytes is enough, although the ciphertext has 48.
  len = 40;
  EXPECT_EQ(LUM_AESEncryption_QuickDecrypt(&b, cipher.data(), cipher.size(), out.data(), &len), 0);
  EXPECT_EQ(len, 40u);

  LUM_AESKeyBlock wrongKey = b;
  wrongKey.m_KeyLength = 16;  // only 256-bit keys are used
  len = out.size();
  EXPECT_EQ(LUM_AESEncryption_QuickDecrypt(&wrongKey, cipher.data(), cipher.size(), out.data(), &len), -1);
}

TEST(AesCbc, EncryptRefusesSmallOutputWithoutWriting) {
  const LUM_AESKeyBlock b = TestBlock();
  std::vector<uint8_t> plain = Pattern(16);
  // The known fill shows whether the refused call touched any byte.
  std::vector<uint8_t> out(32, 0x5A);
  size_t len = 31;  // 16 bytes need 32 (a whole block of padding)
  EXPECT_EQ(LUM_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &len), -2);
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0x5A));
  // The same buffer with the exact size succeeds, so only the capacity caused the refusal.
  len = 32;
  EXPECT_EQ(LUM_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &len), 0);
  EXPECT_EQ(len, 32u);
}

// Feeding the streaming interface in uneven pieces gives the one-shot result.
TEST(AesCbc, StreamingInPiecesMatchesOneShot) {
  const LUM_AESKeyBlock b = TestBlock();
  std::vector<uint8_t> plain = Pattern(77);
  int rc = 0;
  std::vector<uint8_t> oneShot = Encrypt(b, plain, &rc);
  ASSERT_EQ(rc, 0);
  // The pieces add up to 77 and end at 1, 16, 32, 35, 65 and 77. They cover a partial block, one
  // completed exactly, a whole one, and a piece that crosses block borders.
  const size_t pieces[] = {1, 15, 16, 3, 30, 12};

  LUM_AESEncrypt enc;
  ASSERT_EQ(LUM_AESEncrypt_Initialize(&enc, &b), 0);
  std::vector<uint8_t> streamed(96);
  size_t used = 0, pos = 0;
  for (size_t p : pieces) {
    // Capacity left on the way in, bytes produced on the way out. The output can lag behind the
    // input, so used and pos advance separately.
    size_t n = streamed.size() - used;
    ASSERT_EQ(LUM_AESEncrypt_EncryptBytes(&enc, plain.data() + pos, p, streamed.data() + used, &n), 0);
    used += n;
    pos += p;
  }
  ASSERT_EQ(pos, plain.size());
  size_t n = streamed.size() - used;
  // After 64 bytes in whole blocks, 13 are left over; finishing pads them to a block, for 80 bytes
  // in all.
  ASSERT_EQ(LUM_AESEncrypt_FinishEncryption(&enc, streamed.data() + used, &n), 0);
  used += n;
  ASSERT_EQ(LUM_AESEncrypt_Dispose(&enc), 0);
  streamed.resize(used);
  EXPECT_EQ(streamed, oneShot);

  // Decryption uses the same type, but needs a fresh start so that the chain begins at the IV
  // again.
  LUM_AESEncrypt dec;
  ASSERT_EQ(LUM_AESEncrypt_Initialize(&dec, &b), 0);
  std::vector<uint8_t> back(96);
  used = 0;
  pos = 0;
  // These cuts end at 5, 21, 48 and 80. At 48 the input stops on a block border without being
  // finished, so a block border alone does not mean that the padding has been reached.
  const size_t cuts[] = {5, 16, 27, 32};
  for (size_t p : cuts) {
    size_t m = back.size() - used;
    ASSERT_EQ(LUM_AESEncrypt_DecryptBytes(&dec, oneShot.data() + pos, p, back.data() + used, &m), 0);
    used += m;
    pos += p;
  }
  ASSERT_EQ(pos, oneShot.size());
  size_t m = back.size() - used;
  // Only at this call is it known that no more input follows, so the last block can be treated as
  // the padded one.
  ASSERT_EQ(LUM_AESEncrypt_FinishDecryption(&dec, back.data() + used, &m), 0);
  used += m;
  LUM_AESEncrypt_Dispose(&dec);
  back.resize(used);
  EXPECT_EQ(back, plain);
}

// PBKDF2-HMAC-MD5, 1024 iterations, 64-byte salt, 32 bytes: compared with hashlib.
TEST(AesKeyDerivation, MatchesPythonPbkdf2HmacMd5) {
  // The lengths sit around HMAC-MD5's 64-byte block: shorter, exactly 64, and 200, which HMAC
  // hashes before use. The punctuation entry covers characters that a shell would interpret.
  const std::string passphrases[] = {"a", "correct horse battery staple",
                                     std::string(64, 'Z'), "!#$&'()*+,-./09:;<=>?@AZ[]^_az{|", std::string(200, 'q')};
  uint8_t salt[64];
  for (size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<uint8_t>(255 - i * 3);
  for (const std::string& pass : passphrases) {
    SCOPED_TRACE(pass);
    LUM_AESKeyBlock b{};
    ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase(pass.data(), pass.size(), salt, &b), 0);
    EXPECT_EQ(b.m_KeyLength, 32u);
    // Passphrase and salt travel as hex digits, so quotes and dollar signs in them never reach the
    // shell. The script writes no newline, which lets its output be compared directly.
    std::string cmd = "/usr/bin/python3 -c \"import hashlib,sys; sys.stdout.write(hashlib.pbkdf2_hmac('md5', "
                      "bytes.fromhex('" +
                      Sec_Hex(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()) + "'), bytes.fromhex('" +
                      Sec_Hex(salt, sizeof salt) + "'), 1024, 32).hex())\"";
    SecRunResult r = Sec_Run(cmd);
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    EXPECT_EQ(Sec_Hex(b.m_Key, 32), r.m_Output);
  }
}

TEST(AesKeyDerivation, SaltAndPassphraseBothMatter) {
  uint8_t salt[64] = {};
  LUM_AESKeyBlock a{}, b{}, c{};
  ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase("pass", 4, salt, &a), 0);
  // One change at a time: a to b differs in the last salt byte, b to c in the last passphrase
  // letter. Dropping the final byte of either input would make a pair equal.
  salt[63] = 1;
  ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase("pass", 4, salt, &b), 0);
  ASSERT_EQ(LUM_AESKeyGenerateFromPassphrase("pasS", 4, salt, &c), 0);
  EXPECT_NE(Sec_Hex(a.m_Key, 32), Sec_Hex(b.m_Key, 32));
  EXPECT_NE(Sec_Hex(b.m_Key, 32), Sec_Hex(c.m_Key, 32));
  // A null, empty passphrase is refused with a positive 1, unlike the negative codes of the cipher
  // calls.
  EXPECT_EQ(LUM_AESKeyGenerateFromPassphrase(nullptr, 0, salt, &a), 1);
}
