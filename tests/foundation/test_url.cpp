/*
 * Checks that yuarel_init cuts a URL into its parts, refuses text it cannot split, and works on a
 * copy of its own. Two tables drive the first two tests; the third overwrites the source text
 * after the split. The parts are read between a successful yuarel_init and yuarel_dispose, which
 * also sets m_Copy to null.
 */
#include "foundation/url.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* Or(const char* s) { return s ? s : "(null)"; }

// A port that is missing, empty or 0 becomes 443 for https in either letter case and 80 in the
// other rows, even without a scheme. The path loses its leading slash, so a lone "/" gives "" and
// no slash gives null.
TEST(Url, SplitsTheParts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"https://example.test", "https", nullptr, nullptr, "example.test", 443, nullptr, nullptr, nullptr},
      {"http://127.0.0.1:8080/api/v1", "http", nullptr, nullptr, "127.0.0.1", 8080, "api/v1", nullptr, nullptr},
      {"https://host:0/x", "https", nullptr, nullptr, "host", 443, "x", nullptr, nullptr},
      {"HTTPS://host/x", "HTTPS", nullptr, nullptr, "host", 443, "x", nullptr, nullptr},
      {"ftp://u:p@files.test:2121/a/b.bin?x=1&y=2#frag", "ftp", "u", "p", "files.test", 2121, "a/b.bin", "x=1&y=2",
       "frag"},
      {"http://:secret@host.test/", "http", "", "secret", "host.test", 80, "", nullptr, nullptr},
      // Query and fragment are cut off first: a '/' or '@' in them never ends the host.
      {"http://host.test?next=/a/b@c", "http", nullptr, nullptr, "host.test", 80, nullptr, "next=/a/b@c", nullptr},
      {"http://host.test#x/y:z", "http", nullptr, nullptr, "host.test", 80, nullptr, nullptr, "x/y:z"},
      {"http://host.test:/path", "http", nullptr, nullptr, "host.test", 80, "path", nullptr, nullptr},
      {"http://host.test:65535", "http", nullptr, nullptr, "host.test", 65535, nullptr, nullptr, nullptr},
      {"/firmware/v2.bin?sig=1", nullptr, nullptr, nullptr, nullptr, 80, "firmware/v2.bin", "sig=1", nullptr},
      {"x://abcde", "x", nullptr, nullptr, "abcde", 80, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    yuarel u;
    ASSERT_EQ(yuarel_init(&u, c.url), 0) << c.url;
    EXPECT_STREQ(Or(u.m_Scheme), Or(c.scheme)) << c.url;
    EXPECT_STREQ(Or(u.m_User), Or(c.user)) << c.url;
    EXPECT_STREQ(Or(u.m_Password), Or(c.password)) << c.url;
    EXPECT_STREQ(Or(u.m_Host), Or(c.host)) << c.url;
    EXPECT_EQ(u.m_Port, c.port) << c.url;
    EXPECT_STREQ(Or(u.m_Path), Or(c.path)) << c.url;
    EXPECT_STREQ(Or(u.m_Query), Or(c.query)) << c.url;
    EXPECT_STREQ(Or(u.m_Fragment), Or(c.fragment)) << c.url;
    yuarel_dispose(&u);
    EXPECT_EQ(u.m_Copy, nullptr);
  }
}

TEST(Url, RefusesWhatCannotBeSplit) {
  struct Case {
    const char* url;
    int rc;
  } cases[] = {
      {nullptr, -1},
      {"", -2},
      {"http://a", -2},  // 8 characters
      {"example.test/path", -4},
      {"://host.test/x", -4},
      {"http:/host.test", -4},
      {"http:host.test/x", -4},
      {"http://", -2},
      {"https:///path/x", -4},  // empty host
      {"http://@host.test", -4},
      {"http://user@host.test", -4},  // user without ':'
      {"http://u:p@/x/y", -4},
      {"http://u:p@evil.test@good.test/", -4},  // where would the host start?
      {"http://host.test:", -4},
      {"http://host.test:65536/", -4},
      {"http://host.test:99999999999999999999/", -4},
      {"http://host.test:-1/", -4},
      {"http://host.test:80x/", -4},
      {"http://host.test:8 0/", -4},
      {"http://:8080/path", -4},
  };
  for (const Case& c : cases) {
    yuarel u;
    // Starts from non-zero garbage, so the null checks below prove that a failing call still
    // resets these fields.
    memset(&u, 0x5a, sizeof u);
    EXPECT_EQ(yuarel_init(&u, c.url), c.rc) << Or(c.url);
    EXPECT_EQ(u.m_Copy, nullptr) << Or(c.url);  // nothing to free after a failure
    EXPECT_EQ(u.m_Host, nullptr) << Or(c.url);
  }
  EXPECT_EQ(yuarel_init(nullptr, "http://host.test"), -1);
}

TEST(Url, TheCopyIsPrivate) {
  std::string url = "http://host.test:81/p?q#f";
  yuarel u;
  ASSERT_EQ(yuarel_init(&u, url.c_str()), 0);
  // The new text has the same length and fits the existing capacity, so a part still pointing into
  // the string would now read as X's.
  url.assign(url.size(), 'X');  // the caller's text may change or go away
  EXPECT_STREQ(u.m_Host, "host.test");
  EXPECT_STREQ(u.m_Path, "p");
  EXPECT_GE(u.m_Host, u.m_Copy);
  yuarel_dispose(&u);
}

}  // namespace
