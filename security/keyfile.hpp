#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// Layout constants of the key files ("certs/<id>.private", "certs/<id>.public") and the
// passphrase file ("<id>.pwd"), their check value, and the file access they share.
//
// Both key files: version (1 byte), data size D (2), D bytes of fields, check (2); all
// integers big-endian. Version 2 is written; versions 1 (no mail field) and 2 are read.

constexpr const char* KEYFILE_FOLDER = "certs";
constexpr uint8_t KEYFILE_VERSION = 2;
constexpr size_t KEYFILE_HEADER_BYTES = 3;  // version + D
constexpr size_t KEYFILE_CHECK_BYTES = 2;
constexpr size_t KEYFILE_MIN_BYTES = 5;
constexpr size_t KEYFILE_MAX_MAIL = 64;
constexpr size_t KEYFILE_UUID_BYTES = 16;
constexpr size_t KEYFILE_WRITE_BUFFER = 4096;  // a serialised key never exceeds this
// Larger files are refused before reading: no valid key file comes near it.
constexpr size_t KEYFILE_MAX_READ = 65536;

// Start value and mask of the check: private and public files differ so that one can
// never be taken for the other.
constexpr uint16_t KEYFILE_PRIVATE_CHECK_SEED = 0xFAFA;
constexpr uint16_t KEYFILE_PUBLIC_CHECK_SEED = 0xAFAF;

constexpr size_t KEYFILE_MAX_KEY_BYTES = 1224;  // DER private key, encrypted or not
constexpr size_t KEYFILE_IV_BYTES = 16;
constexpr size_t KEYFILE_SALT_BYTES = 64;
constexpr uint8_t KEYFILE_LOCK_NONE = 0;
constexpr uint8_t KEYFILE_LOCK_AES_256_CBC = 1;

// Passphrases: generated ones are 64 characters; unlocking and provisioning read at
// most that many from the file.
constexpr size_t KEYFILE_PASSPHRASE_CHARS = 64;

// CRC-16/X-25 register update (reflected 0x8408, table driven), without pre- or
// post-conditioning: the caller supplies the start value.
uint16_t KeyFile_CRC16(uint16_t crc, const uint8_t* data, size_t length);
// The stored check of a key file body: (NOT crc(seed, body)) AND seed.
uint16_t KeyFile_Check(uint16_t seed, const uint8_t* body, size_t length);

// "certs/<id>.private", "certs/<id>.public", "<id>.pwd" (id is a canonical UUID text).
void KeyFile_PrivatePath(const char* idText, char* out, size_t outSize);
void KeyFile_PublicPath(const char* idText, char* out, size_t outSize);
void KeyFile_PasswordPath(const char* idText, char* out, size_t outSize);

// Reads a whole file of at most `maxBytes`. 0; -1 cannot open (errno kept in
// *openErrno); -2 empty; -3 larger than maxBytes; -4 short read or read error.
int KeyFile_ReadAll(const char* path, size_t maxBytes, std::vector<uint8_t>& out, int* openErrno);

// Writes a secret file atomically (temporary file, fsync, rename, folder fsync) with
// mode 0600. 0 or AtomicFile_Write's negative code (a failed folder fsync after the
// file is in place counts as written).
int KeyFile_WriteSecret(const char* path, const uint8_t* data, size_t length);

// Creates a file that must not exist yet, atomically and with mode 0600: the content
// is written to a temporary file that is then linked into place, so the name never
// holds a partial file and an existing one is never replaced. 0; -1 it exists
// already; -2 any other failure.
int KeyFile_CreateExclusive(const char* path, const uint8_t* data, size_t length);

// Overwrites secret bytes (null or empty ranges allowed); not optimised away.
void KeyFile_Wipe(void* data, size_t length);

// Lower-case hex of bytes, printed to standard output.
void KeyFile_PrintHex(const uint8_t* data, size_t length);

// What tells the private and the public key file apart where both are handled alike.
struct KeyFileKind {
  const char* m_Word;    // "private" / "public", in log lines
  const char* m_Record;  // "ComPrivateKey" / "ComPublicKey", in log lines and printouts
  uint16_t m_CheckSeed;
  void (*m_Path)(const char* idText, char* out, size_t outSize);
};
extern const KeyFileKind KEYFILE_PRIVATE;
extern const KeyFileKind KEYFILE_PUBLIC;

// Reads the key file of `idText` (its path is left in `path`), logging the path, an
// open failure other than a missing file, and a short read. KeyFile_ReadAll's result.
int KeyFile_Load(const KeyFileKind& kind, const char* idText, char* path, size_t pathSize,
                 std::vector<uint8_t>& data, int* openErrno);

// The path a key file is saved to: `path`, or the record's default one (kept in
// `buffer`); logged.
const char* KeyFile_SavePath(const KeyFileKind& kind, const char* path, const char* idText, char* buffer,
                             size_t bufferSize);
// Writes a key file image as a secret; a failure is logged. 0; -1 the file cannot be
// created; -3 writing failed (the old file stays).
int KeyFile_Save(const char* path, const uint8_t* bytes, size_t length);
// Logs a record that could not be serialised; -2.
int KeyFile_SerialiseFailed(const KeyFileKind& kind, int result);

constexpr size_t KEYFILE_PATH_MAX = 256;

// Serialises a record with `toBytes` and saves the image to `path`, or to the record's
// default path when that is null. 0; -1 the file cannot be created; -2 no record, or
// serialisation failed; -3 writing failed (the old file stays).
template <typename Record>
int KeyFile_SaveRecord(const KeyFileKind& kind, Record* key, const char* path,
                       int (*toBytes)(Record*, uint8_t*, size_t*)) {
  if (key == nullptr) return -2;
  char defaultPath[KEYFILE_PATH_MAX];
  path = KeyFile_SavePath(kind, path, key->m_IDText, defaultPath, sizeof defaultPath);
  uint8_t bytes[KEYFILE_WRITE_BUFFER];
  size_t length = sizeof bytes;
  int r = toBytes(key, bytes, &length);
  r = r == 0 ? KeyFile_Save(path, bytes, length) : KeyFile_SerialiseFailed(kind, r);
  KeyFile_Wipe(bytes, sizeof bytes);  // a private image holds the key
  return r;
}

// Bytes of the key file image that starts at `bytes` (version, D, D bytes, check), or 0
// when the `available` bytes do not hold all of it. Several images in a row (a message
// body) are walked with it.
size_t KeyFile_ImageLength(const uint8_t* bytes, size_t available);
// MD5 of a key file image.
void KeyFile_Digest(const uint8_t* bytes, size_t length, uint8_t out[16]);

// The first lines of a record's printout: title, id, mail.
void KeyFile_PrintTitle(const KeyFileKind& kind, const char* idText, const char* mail);

// Starts the crypto library for a new record; a failure is logged. 0 or -2.
int KeyFile_StartLibrary(const KeyFileKind& kind);

// The start of a key record's InitializePtr: starts the library, allocates an owned,
// cleared record into *out and gives it the id. 1 the record has an id (its file is
// still to be loaded); 0 a record without id; -1 no memory or no `out`; -2 library
// start or a bad id. On a negative result *out is null.
template <typename Record>
int KeyFile_NewRecord(const KeyFileKind& kind, const char* idText, Record** out,
                      int (*setId)(Record*, const char*), void (*dispose)(Record**)) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (KeyFile_StartLibrary(kind) != 0) return -2;
  auto* key = new (std::nothrow) Record{};
  if (key == nullptr) return -1;
  key->m_Owned = 1;
  if (idText != nullptr && setId(key, idText) != 0) {
    dispose(&key);
    return -2;
  }
  *out = key;
  return idText != nullptr ? 1 : 0;
}
