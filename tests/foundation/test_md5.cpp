/*
 * Checks the MD5 functions against known digests, against themselves and for misuse. The known
 * digests go through MD5_HashToString, and the piecewise test compares Init, Update and Final with
 * the one-shot MD5_Hash. A context has to be started before use and again after MD5_Final, which
 * ends it.
 */
#include "foundation/md5.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(MD5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_STREQ(MD5_HashToString(c.input, strlen(c.input)), c.digest) << c.input;
}

TEST(MD5, PiecewiseUpdatesEqualOneShotAtEverySplit) {
  // 200 bytes cross the 64-byte block and the 56-byte padding boundary several times.
  std::string data;
  // 7 is odd, so the 200 byte values are all different and a lost, repeated or swapped piece
  // changes the input.
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  uint8_t whole[16];
  ASSERT_EQ(MD5_Hash(data.data(), data.size(), whole), 0);
  for (size_t split = 0; split <= data.size(); ++split) {
    // The second length ends halfway through the rest: split 100 gives 150, so the second update
    // has 100 bytes in one round and 50 in the other. Splits at 0 and 200 also pass empty pieces.
    for (size_t len : {data.size(), split + (data.size() - split) / 2}) {
      MD5Context ctx;
      ASSERT_EQ(MD5_Init(&ctx), 0);
      ASSERT_EQ(MD5_Update(&ctx, data.data(), split), 0);
      ASSERT_EQ(MD5_Update(&ctx, data.data() + split, len - split), 0);
      uint8_t digest[16];
      ASSERT_EQ(MD5_Final(digest, &ctx), 0);
      uint8_t direct[16];
      MD5_Hash(data.data(), len, direct);
      EXPECT_EQ(memcmp(digest, direct, 16), 0) << split << "/" << len;
      if (len == data.size()) {
        EXPECT_EQ(memcmp(digest, whole, 16), 0) << split;
      }
    }
  }
}

TEST(MD5, MisuseIsRefused) {
  // A zeroed context counts as not started, so both calls below must fail without MD5_Init.
  MD5Context ctx{};
  uint8_t digest[16];
  EXPECT_EQ(MD5_Update(&ctx, "x", 1), -1);  // never started
  EXPECT_EQ(MD5_Final(digest, &ctx), -1);
  ASSERT_EQ(MD5_Init(&ctx), 0);
  // Null data is refused only together with a length. The refusal does not end the context, since
  // the empty update and the final step still succeed.
  EXPECT_EQ(MD5_Update(&ctx, nullptr, 5), -1);
  EXPECT_EQ(MD5_Update(&ctx, nullptr, 0), 0);
  EXPECT_EQ(MD5_Final(digest, &ctx), 0);
  EXPECT_EQ(MD5_Final(digest, &ctx), -1);  // finished contexts must be started again
  // On failure the string form returns an empty string and not null, so it can be printed without
  // a check.
  EXPECT_STREQ(MD5_HashToString(nullptr, 3), "");
  EXPECT_EQ(MD5_Init(nullptr), -1);
}

}  // namespace
