// Start-up provisioning of the device key pair, checked with python3-cryptography
// (unlocking the file with the passphrase file) and openssl (the key itself).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/devicekey.hpp"
#include "security/keyfile.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_tools.hpp"

namespace {

const std::string kId = "50469327-0000-0000-0000-020000000001";

// Runs one start-up and returns what it printed. The flush comes before the capture ends, because
// text still held in the stdio buffer would otherwise be missing from the result.
std::string Provision(const std::string& id = kId) {
  LogCapture_Start();
  KivoCore_InitDeviceKey(id.c_str());
  fflush(stdout);
  return LogCapture_Stop();
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each test runs inside its own temporary folder, which is the working directory, so the relative
// paths below and those used by the provisioning meet there. The key files lie in certs, the
// passphrase file beside that folder.
class DeviceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::make_unique<SecTempDir>(true);
    ASSERT_EQ(mkdir("certs", 0777), 0);
  }
  std::string Priv() const { return "certs/" + kId + ".private"; }
  std::string Pub() const { return "certs/" + kId + ".public"; }
  std::string Pwd() const { return kId + ".pwd"; }
  // The independent check: python unlocks the private key with the passphrase file and
  // matches it with the public key file; openssl checks the key.
  void ExpectIndependentUnlock() {
    // The script writes the unlocked key to key.der, which the openssl step then reads, so the
    // order is fixed. A failed ASSERT here leaves this helper but not the test that called it.
    SecRunResult r = Sec_Run(Sec_KeyScript() + " unlock " + m_Dir->Path() + " " + kId + " " + m_Dir->File("key.der"));
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    EXPECT_TRUE(Has(r.m_Output, "\"bits\": 1024")) << r.m_Output;
    EXPECT_TRUE(Has(r.m_Output, "\"e\": 65537")) << r.m_Output;
    EXPECT_TRUE(Has(r.m_Output, "\"mail_len\": 0")) << r.m_Output;
    r = Sec_Run("openssl rsa -inform DER -in " + m_Dir->File("key.der") + " -check -noout");
    EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
    EXPECT_TRUE(Has(r.m_Output, "RSA key ok")) << r.m_Output;
  }
  std::unique_ptr<SecTempDir> m_Dir;
};

}  // namespace

// Status 0 in the output means that no private key was found and one had to be made; a later start
// with the key in place reports 1.
TEST_F(DeviceKey, FirstStartMakesLockedPairAndPassphrase) {
  std::string out = Provision();
  EXPECT_TRUE(Has(out, "ComPrivateKey_InitializePtr(" + kId + "): 0\r\n")) << out;
  EXPECT_TRUE(Has(out, "--------------ComPublicKey--------------\r\n")) << out;
  // This is the tail of the heading a private key dump would have. The status line does not match
  // it, since an underscore follows the name there.
  EXPECT_FALSE(Has(out, "ComPrivateKey--------------")) << "the private key is never printed";
  EXPECT_FALSE(Has(out, "failed")) << out;

  for (const std::string& f : {Priv(), Pub(), Pwd()}) {
    SCOPED_TRACE(f);
    // The public file is held to the same owner-only mode as the two secret ones.
    EXPECT_EQ(Sec_FileMode(f), 0600);
  }
  std::string pass = Text(Sec_ReadFile(Pwd()));
  ASSERT_EQ(pass.size(), 64u);
  for (char c : pass) EXPECT_NE(strchr(DeviceKey_PassphraseAlphabet, c), nullptr) << c;
  EXPECT_FALSE(Has(out, pass)) << "the passphrase is never printed";
  // Nothing else is left in the folders (no temporary files).
  std::set<std::string> names;
  // The walk also returns the certs folder itself, so it belongs in the expected set. An exact
  // comparison of sets catches a leftover file as well as a missing one.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Dir->Path()))
    names.insert(std::filesystem::relative(entry.path(), m_Dir->Path()).string());
  EXPECT_EQ(names, (std::set<std::string>{"certs", Priv(), Pub(), Pwd()}));
  // This has to come after the folder listing, because it writes key.der into the same folder.
  ExpectIndependentUnlock();
}

// Compares all three files byte for byte across a second start, so a key that was made anew, or
// locked again with another passphrase, would show up.
TEST_F(DeviceKey, LaterStartsKeepTheKey) {
  Provision();
  const auto priv = Sec_ReadFile(Priv()), pub = Sec_ReadFile(Pub()), pwd = Sec_ReadFile(Pwd());
  std::string out = Provision();
  EXPECT_TRUE(Has(out, "ComPrivateKey_InitializePtr(" + kId + "): 1\r\n")) << out;
  EXPECT_EQ(Sec_ReadFile(Priv()), priv);
  EXPECT_EQ(Sec_ReadFile(Pub()), pub);
  EXPECT_EQ(Sec_ReadFile(Pwd()), pwd);
}

TEST_F(DeviceKey, ExistingPassphraseFileIsUsedByItsFirst64Characters) {
  // The text has 75 characters. The first 64 end with the word "characters", so the remaining 11,
  // ", ends here", must play no part in locking or unlocking.
  std::string pass = "an operator-chosen passphrase of more than sixty-four characters, ends here";
  Sec_WriteFile(Pwd(), std::vector<uint8_t>(pass.begin(), pass.end()));
  std::string out = Provision();
  EXPECT_TRUE(Has(out, "Using existing password from file: " + Pwd() + "\r\n")) << out;
  EXPECT_FALSE(Has(out, pass.substr(0, 20))) << out;
  // The file keeps its full length; it is not cut down to the part that is used.
  EXPECT_EQ(Text(Sec_ReadFile(Pwd())), pass);
  ExpectIndependentUnlock();  // the script uses the first 64 characters, as locking did
}

// A crash between the two key writes leaves a private key without its public file; the
// next start writes the public file again from the private key.
TEST_F(DeviceKey, LostPublicFileIsWrittenAgain) {
  Provision();
  const auto pub = Sec_ReadFile(Pub());
  ASSERT_EQ(std::remove(Pub().c_str()), 0);
  std::string out = Provision();
  EXPECT_TRUE(Has(out, "ComPrivateKey_InitializePtr(" + kId + "): 1\r\n")) << out;
  // Comparing whole files means that the rebuilt public file must repeat each stored field, not
  // merely hold the same key.
  EXPECT_EQ(Sec_ReadFile(Pub()), pub);
  EXPECT_EQ(Sec_FileMode(Pub()), 0600);
}

TEST_F(DeviceKey, RefusalsLeaveExistingFilesAlone) {
  struct Case {
    const char* name;
    // This is a plain function pointer, so the lambdas below can capture nothing and get the id as
    // a parameter.
    void (*prepare)(const std::string& id);
    std::string id;
    std::vector<std::string> expectLines;
    bool expectPrivate;
  };
  // Makes a complete set and then drops the private key, which leaves the passphrase file in place
  // too. The nested Provision has ended its own capture before the tested one starts.
  auto orphanPublic = [](const std::string& id) {
    Provision(id);
    std::remove(("certs/" + id + ".private").c_str());
  };
  // A folder under the passphrase file's name makes both steps fail, reading an old passphrase and
  // writing a new one, hence the two expected lines.
  auto pwdIsFolder = [](const std::string& id) { mkdir((id + ".pwd").c_str(), 0700); };
  auto damagedPrivate = [](const std::string& id) {
    Sec_WriteFile("certs/" + id + ".private", std::vector<uint8_t>(300, 0x02));
  };
  // rmdir succeeds because the folder is still empty at this point. The save then fails with -1,
  // and key generation reports that as -8.
  auto noCerts = [](const std::string&) { rmdir("certs"); };
  auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"public file without private", orphanPublic, kId, {"Public key already exists for ID: " + kId + "\r\n"}, false},
      {"passphrase path is a folder",
       pwdIsFolder,
       kId,
       {"Failed to read password from file: " + kId + ".pwd\r\n",
        "Failed to write password to file: " + kId + ".pwd\r\n"},
       false},
      {"damaged private key", damagedPrivate, kId, {"ComPrivateKey_InitializePtr(" + kId + "): -3\r\n"}, true},
      {"bad id", nothing, "not-a-device-id", {"ComPrivateKey_InitializePtr(not-a-device-id): -2\r\n"}, false},
      {"no certs folder",
       noCerts,
       kId,
       {"ComPrivateKey_SaveToFile failed with error code: -1\r\n",
        "ComPrivateKey_Generate failed with error code: -8\r\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh working directory inside the loop, so files left by one case cannot
    // change the outcome of the next.
    SecTempDir dir(true);
    ASSERT_EQ(mkdir("certs", 0777), 0);
    c.prepare(c.id);
    const auto before = Sec_ReadFile("certs/" + c.id + ".private");
    const auto pubBefore = Sec_ReadFile("certs/" + c.id + ".public");
    std::string out = Provision(c.id);
    for (const std::string& line : c.expectLines) EXPECT_TRUE(Has(out, line)) << line << out;
    // In the cases that begin without a private key this shows that a refusal leaves no new one
    // behind, for example when the passphrase could not be stored.
    EXPECT_EQ(Sec_Exists("certs/" + c.id + ".private"), c.expectPrivate);
    EXPECT_EQ(Sec_ReadFile("certs/" + c.id + ".private"), before);
    EXPECT_EQ(Sec_ReadFile("certs/" + c.id + ".public"), pubBefore);
  }
}

// An empty passphrase file (no key was ever locked with it: there is no private key)
// is set aside and a new passphrase made.
TEST_F(DeviceKey, EmptyPassphraseFileIsSetAside) {
  Sec_WriteFile(Pwd(), {});
  std::string out = Provision();
  EXPECT_TRUE(Has(out, "Failed to read password from file: " + Pwd() + "\r\n")) << out;
  // The old file is kept under the added .bad ending, which frees the name for the new
  // 64-character passphrase.
  EXPECT_TRUE(Sec_Exists(Pwd() + ".bad"));
  EXPECT_EQ(Sec_ReadFile(Pwd()).size(), 64u);
  ExpectIndependentUnlock();
}

TEST(DeviceKeyPassphrase, AlphabetAndMapping) {
  const std::string alphabet = DeviceKey_PassphraseAlphabet;
  ASSERT_EQ(alphabet.size(), 88u);
  std::set<char> distinct(alphabet.begin(), alphabet.end());
  EXPECT_EQ(distinct.size(), 88u);
  // From '!' (33) to '|' (124) there are 92 characters, and without the four excluded ones 88
  // remain. As the alphabet has 88 distinct characters, finding all of these in it leaves no room
  // for one outside the range.
  for (char c = '!'; c <= '|'; ++c) {
    bool excluded = c == '"' || c == '%' || c == '\\' || c == '`';
    EXPECT_EQ(distinct.count(c) == 0, excluded) << c;
  }
  struct Case {
    unsigned char byte;
    size_t index;
  };
  // The index is the byte modulo 88: 175 - 88 = 87 is the last character, 176 starts over at 0,
  // and 255 - 176 = 79. The values sit on both sides of each wrap.
  const Case cases[] = {{0, 0}, {87, 87}, {88, 0}, {175, 87}, {176, 0}, {255, 79}};
  for (const Case& c : cases) {
    char out = 0;
    DeviceKey_MapPassphrase(&c.byte, 1, &out);
    EXPECT_EQ(out, alphabet[c.index]) << static_cast<int>(c.byte);
  }
}

TEST(DeviceKeyPassphrase, ExclusiveCreationNeverReplaces) {
  SecTempDir dir(true);
  // With a mask such as 077 a file created with wide permissions would still look like 0600. The
  // mask belongs to the whole process, so it is put back below, and the checks in between are
  // EXPECTs, which do not leave the test early.
  mode_t old = umask(0);  // the mode must not depend on the umask
  const std::vector<uint8_t> first = {'o', 'n', 'e'}, second = {'t', 'w', 'o'};
  EXPECT_EQ(KeyFile_CreateExclusive("p.pwd", first.data(), first.size()), 0);
  EXPECT_EQ(Sec_FileMode("p.pwd"), 0600);
  // An existing file gives -1 and keeps its content, while a folder that does not exist gives -2,
  // so a caller can tell the two apart.
  EXPECT_EQ(KeyFile_CreateExclusive("p.pwd", second.data(), second.size()), -1);
  EXPECT_EQ(Sec_ReadFile("p.pwd"), first);
  EXPECT_EQ(KeyFile_CreateExclusive("missing/p.pwd", first.data(), first.size()), -2);
  umask(old);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"p.pwd"});
}
