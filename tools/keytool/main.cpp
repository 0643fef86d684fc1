// keytool: the controller's key handling from the command line, for bench work and
// for checking key files against other tools. Works in the current directory, like the
// controller: keys in "certs/<id>.private" / "certs/<id>.public", passphrase in
// "<id>.pwd".
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "security/devicekey.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

namespace {

const char kUsage[] =
    "usage: keytool COMMAND ARGS...\n"
    "  provision ID            make the key pair for ID as the controller does at start-up\n"
    "  show-private ID         print certs/ID.private (no key material)\n"
    "  show-public ID          print certs/ID.public\n"
    "  public-der ID OUT       write the public key as DER (PKCS #1 RSAPublicKey)\n"
    "  sign ID DATA SIG        sign DATA with ID's private key (unlocked with ID.pwd)\n"
    "  verify ID DATA SIG      verify SIG over DATA with certs/ID.public (exit 1 if bad)\n"
    "  encrypt ID IN OUT       RSA-encrypt IN (PKCS #1 v1.5) to certs/ID.public\n"
    "  decrypt ID IN OUT       RSA-decrypt IN with ID's private key\n"
    "Signatures are PKCS #1 v1.5 blocks over the bare SHA-256 of the data.\n";

// An empty file is a success with no bytes; false means that it could not be opened.
bool ReadFile(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const char* path, const uint8_t* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

// Gives 2, so that callers can return it from main. Exit code 1 is left for a bad signature and
// for a failed provision.
int Fail(const char* what) {
  fprintf(stderr, "keytool: %s\n", what);
  return 2;
}

// Holds the private key for one command and disposes of it on each return path, also when loading
// failed and k is still null. The ComKey from Open is used only while this object lives.
struct Private {
  ComPrivateKey* k = nullptr;
  ~Private() { ComPrivateKey_DisposePtr(&k); }
  ComKey* Open(const char* id) {
    // A key that cannot be loaded and one that cannot be unlocked both give null, so callers
    // report them with the same message.
    if (ComPrivateKey_InitializePtr(id, &k) != 1) return nullptr;
    return ComPrivateKey_SoftUnlock(k);
  }
};

struct Public {
  ComPublicKey* k = nullptr;
  ~Public() { ComPublicKey_DisposePtr(&k); }
  // A loaded record can still have no m_Key. The commands hand m_Key straight to the ComKey
  // functions, so such a record is refused here.
  bool Open(const char* id) { return ComPublicKey_InitializePtr(id, &k) == 1 && k->m_Key != nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    // Asked-for help goes to standard output with exit code 0; a missing command is an error and
    // gives 2.
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  // argc also counts the program and the command: need(3) means argc is 5, with the arguments in
  // argv[2] to argv[4].
  auto need = [&](int n) { return argc == n + 2; };

  if (cmd == "provision" && need(1)) {
    // The result is ignored because the folder may already exist. If it could not be made, loading
    // the key below shows the failure.
    mkdir("certs", 0777);
    KivoCore_InitDeviceKey(argv[2]);
    Private p;
    // Loading the key back decides the exit code.
    return ComPrivateKey_InitializePtr(argv[2], &p.k) == 1 ? 0 : 1;
  }
  if (cmd == "show-private" && need(1)) {
    Private p;
    // Loaded without SoftUnlock, as the printout holds no key material.
    if (ComPrivateKey_InitializePtr(argv[2], &p.k) != 1) return Fail("no private key");
    ComPrivateKey_Printf(p.k);
    return 0;
  }
  if (cmd == "show-public" && need(1)) {
    Public p;
    if (!p.Open(argv[2])) return Fail("no public key");
    ComPublicKey_Printf(p.k);
    return 0;
  }
  if (cmd == "public-der" && need(2)) {
    Public p;
    if (!p.Open(argv[2])) return Fail("no public key");
    // The stored key bytes are written as they are, without conversion.
    return WriteFile(argv[3], p.k->m_KeyBytes, p.k->m_KeyLength) ? 0 : Fail("cannot write");
  }
  if (cmd == "sign" && need(3)) {
    Private p;
    ComKey* k = p.Open(argv[2]);
    std::vector<uint8_t> data;
    if (k == nullptr) return Fail("cannot unlock the private key");
    if (!ReadFile(argv[3], data)) return Fail("cannot read the data");
    // 512 bytes hold a signature by an RSA key of up to 4096 bits. len passes the capacity in and
    // brings the real length back.
    uint8_t sig[512];
    size_t len = sizeof sig;
    int r = ComKey_CreateSignature(k, data.data(), data.size(), sig, &len);
    if (r != 0) return Fail("signing failed");
    return WriteFile(argv[4], sig, len) ? 0 : Fail("cannot write");
  }
  if (cmd == "verify" && need(3)) {
    Public p;
    std::vector<uint8_t> data, sig;
    if (!p.Open(argv[2])) return Fail("no public key");
    if (!ReadFile(argv[3], data) || !ReadFile(argv[4], sig)) return Fail("cannot read the input");
    int r = ComKey_VerifySignature(p.k->m_Key, data.data(), data.size(), sig.data(), sig.size());
    printf("ComKey_VerifySignature: %i\n", r);
    // 0 means a good signature and 1 a bad one, while unreadable input has already returned 2, so
    // scripts can tell them apart.
    return r == 0 ? 0 : 1;
  }
  if (cmd == "encrypt" && need(3)) {
    Public p;
    std::vector<uint8_t> in;
    if (!p.Open(argv[2])) return Fail("no public key");
    if (!ReadFile(argv[3], in)) return Fail("cannot read the input");
    uint8_t out[512];
    size_t len = sizeof out;
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 2048-bit key can encrypt at most 245
    // bytes.
    if (ComKey_Encrypt(p.k->m_Key, in.data(), in.size(), out, &len) != 0) return Fail("encryption failed");
    return WriteFile(argv[4], out, len) ? 0 : Fail("cannot write");
  }
  if (cmd == "decrypt" && need(3)) {
    Private p;
    ComKey* k = p.Open(argv[2]);
    std::vector<uint8_t> in;
    if (k == nullptr) return Fail("cannot unlock the private key");
    if (!ReadFile(argv[3], in)) return Fail("cannot read the input");
    uint8_t out[512];
    size_t len = sizeof out;
    if (ComKey_Decrypt(k, in.data(), in.size(), out, &len) != 0) return Fail("decryption failed");
    // The plain text is shorter than the buffer, so only the len bytes reported by ComKey_Decrypt
    // are written.
    return WriteFile(argv[4], out, len) ? 0 : Fail("cannot write");
  }
  // An unknown command and a known one with the wrong number of arguments both end here.
  fputs(kUsage, stderr);
  return 2;
}
