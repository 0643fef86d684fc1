#include "security/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <tomcrypt.h>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "security/comkey.hpp"

namespace {

// Each entry is the register after one byte value has been shifted out bit by bit. For i = 1 the
// steps are 0x8408, 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624, 0x2312, 0x1189, so t[1] = 0x1189.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0x8408u) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kTable = MakeTable();

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Gives the folder to fsync: "certs/a.public" gives "certs", "a.pwd" gives "." and "/a" gives "/".
std::string FolderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// write() may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, since retrying it could loop forever.
bool WriteFully(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint16_t KeyFile_CRC16(uint16_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFu]);
  return crc;
}

// Bits that are clear in the seed are clear in the check too. An empty body leaves the register at
// the seed and gives ~seed & seed = 0; KeyFile_ReadStart still refuses such a body, as it holds no
// id.
uint16_t KeyFile_Check(uint16_t seed, const uint8_t* body, size_t length) {
  return static_cast<uint16_t>(~KeyFile_CRC16(seed, body, length) & seed);
}

void KeyFile_PrivatePath(const char* idText, char* out, size_t outSize) {
  snprintf(out, outSize, "%s/%s.private", KEYFILE_FOLDER, idText);
}

void KeyFile_PublicPath(const char* idText, char* out, size_t outSize) {
  snprintf(out, outSize, "%s/%s.public", KEYFILE_FOLDER, idText);
}

void KeyFile_PasswordPath(const char* idText, char* out, size_t outSize) { snprintf(out, outSize, "%s.pwd", idText); }

int KeyFile_ReadAll(const char* path, size_t maxBytes, std::vector<uint8_t>& out, int* openErrno) {
  out.clear();
  Fd f;
  f.fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    if (openErrno) *openErrno = errno;
    return -1;
  }
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file that is read, even
  // if the name is replaced meanwhile.
  if (fstat(f.fd, &st) != 0) return -4;
  // A folder can be opened read-only too. EINVAL keeps callers from taking it for a missing file,
  // which they recognise by ENOENT.
  if (!S_ISREG(st.st_mode)) {
    if (openErrno) *openErrno = EINVAL;
    return -1;
  }
  if (st.st_size == 0) return -2;
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return -3;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What was read may be part of a private key or passphrase.
      KeyFile_Wipe(out.data(), out.size());
      out.clear();
      return -4;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int KeyFile_WriteSecret(const char* path, const uint8_t* data, size_t length) {
  int r = AtomicFile_Write(path, data, length, AtomicFile_ModeSecret);
  // The file is complete and in place; only the folder's fsync failed.
  if (r == AtomicFile_ErrSyncDir) return 0;
  return r;
}

int KeyFile_CreateExclusive(const char* path, const uint8_t* data, size_t length) {
  struct stat st {};
  // lstat() also counts a dangling symbolic link as an existing name. This is only an early way
  // out; link() below decides.
  if (lstat(path, &st) == 0) return -1;
  // The temporary file lies in the same folder because a hard link cannot cross file systems.
  std::string tmp = std::string(path) + ".tmp." + std::to_string(static_cast<long>(getpid()));
  unlink(tmp.c_str());  // a leftover of a crashed earlier attempt by a process with our pid
  {
    Fd f;
    f.fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd < 0) return -2;
    // The mode must not depend on the process's umask being strict.
    if (fchmod(f.fd, 0600) != 0 || !WriteFully(f.fd, data, length) || fsync(f.fd) != 0) {
      unlink(tmp.c_str());
      return -2;
    }
  }
  // link() never replaces an existing name: a passphrase that appeared meanwhile wins.
  int rc = link(tmp.c_str(), path);
  // Saved at once, because the unlink() below may change errno.
  int linkErrno = errno;
  unlink(tmp.c_str());
  if (rc != 0) return linkErrno == EEXIST ? -1 : -2;
  Fd dir;
  dir.fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) fsync(dir.fd);
  return 0;
}

void KeyFile_Wipe(void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (length--) *p++ = 0;
}

void KeyFile_PrintHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  char chunk[129];
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    chunk[used++] = kDigits[data[i] >> 4];
    chunk[used++] = kDigits[data[i] & 0x0F];
    if (used == 128) {
      Log_Write(chunk, used);
      used = 0;
    }
  }
  if (used) Log_Write(chunk, used);
}

const KeyFileKind KEYFILE_PRIVATE = {"private", "ComPrivateKey", KEYFILE_PRIVATE_CHECK_SEED, KeyFile_PrivatePath};
const KeyFileKind KEYFILE_PUBLIC = {"public", "ComPublicKey", KEYFILE_PUBLIC_CHECK_SEED, KeyFile_PublicPath};

int KeyFile_Load(const KeyFileKind& kind, const char* idText, char* path, size_t pathSize,
                 std::vector<uint8_t>& data, int* openErrno) {
  kind.m_Path(idText, path, pathSize);
  wrintf("Loading %s key from: \"%s\"\r\n", kind.m_Word, path);
  int r = KeyFile_ReadAll(path, KEYFILE_MAX_READ, data, openErrno);
  // openErrno must not be null here. A missing file is not logged as a failure, since
  // ComPrivateKey_InitializePtr takes it for a record that has no key yet.
  if (r == -1 && *openErrno != ENOENT) wrintf("File_Open(%s): %i\r\n", path, -1);
  if (r == -4) wrintf("File_ReadAll: %i\r\n", -1);
  return r;
}

const char* KeyFile_SavePath(const KeyFileKind& kind, const char* path, const char* idText, char* buffer,
                             size_t bufferSize) {
  if (path == nullptr) {
    kind.m_Path(idText, buffer, bufferSize);
    path = buffer;
  }
  wrintf("Writing %s key to: \"%s\"", kind.m_Word, path);
  return path;
}

int KeyFile_Save(const char* path, const uint8_t* bytes, size_t length) {
  int r = KeyFile_WriteSecret(path, bytes, length);
  if (r != 0) {
    wrintf("File_WriteAll: %i\r\n", r);
    return (r == AtomicFile_ErrArgs || r == AtomicFile_ErrCreate) ? -1 : -3;
  }
  return 0;
}

void KeyFile_Digest(const uint8_t* bytes, size_t length, uint8_t out[16]) {
  hash_state md;
  md5_init(&md);
  md5_process(&md, bytes, static_cast<unsigned long>(length));
  md5_done(&md, out);
}

void KeyFile_PrintTitle(const KeyFileKind& kind, const char* idText, const char* mail) {
  Log_Printf("--------------%s--------------\r\n", kind.m_Record);
  Log_Printf("id: %s\r\n", idText);
  Log_Printf("mail: %s\r\n", mail);
}

int KeyFile_SerialiseFailed(const KeyFileKind& kind, int result) {
  wrintf("%s_ToBytes: %i\r\n", kind.m_Record, result);
  return -2;
}

int KeyFile_StartLibrary(const KeyFileKind& kind) {
  if (LUM_RSA_InitializeLib() == 0) return 0;
  wrintf("%s_Initialize: %i\r\n", kind.m_Record, -2);
  return -2;
}

#include <uuid/uuid.h>

#include "security/keyreader.hpp"

// Upper-case input is accepted and rewritten in lower case, so one id leads to the same file names
// however it was typed. On failure neither output is touched.
int KeyID_Parse(const char* text, uint8_t out[16], char outText[37]) {
  if (text == nullptr || strlen(text) != 36) return -1;
  uuid_t u;
  if (uuid_parse(text, u) != 0) return -1;
  memcpy(out, u, 16);
  uuid_unparse_lower(u, outText);
  return 0;
}

void KeyID_ToText(const uint8_t id[16], char outText[37]) {
  uuid_t u;
  memcpy(u, id, 16);
  uuid_unparse_lower(u, outText);
}

int KeyFile_ReadStart(const KeyFileKind& kind, const uint8_t* bytes, size_t length, const uint8_t recordId[16],
                      const char* recordIdText, int mismatch, KeyReader* in, uint8_t id[16],
                      char mail[KEYFILE_MAX_MAIL + 1]) {
  if (bytes == nullptr || length < KEYFILE_MIN_BYTES) return -1;
  uint8_t version = bytes[0];
  if (version != 1 && version != 2) {
    wrintf("%s_FromBytes: version read = %u current = %u\r\n", kind.m_Record, version, KEYFILE_VERSION);
    return -2;
  }
  size_t dataSize = (static_cast<size_t>(bytes[1]) << 8) | bytes[2];
  // An image takes D + 5 bytes, so D may be at most length - 5: with 26 bytes, D = 21 passes and
  // 22 fails. The minimum length checked above keeps length - 4 from wrapping around.
  if (dataSize >= length - 4) return -3;
  const uint8_t* body = bytes + KEYFILE_HEADER_BYTES;
  uint16_t stored = static_cast<uint16_t>((body[dataSize] << 8) | body[dataSize + 1]);
  if (KeyFile_Check(kind.m_CheckSeed, body, dataSize) != stored) return -4;

  *in = KeyReader{body, dataSize, 0};
  if (!in->Bytes(id, 16)) return -3;
  // A record without an id text takes whatever id the file carries.
  if (recordIdText[0] != '\0' && memcmp(id, recordId, 16) != 0) return mismatch;
  if (version == 2) {
    uint8_t m = 0;
    if (!in->U8(&m)) return -3;
    // The text is stored without a terminator, so the caller must pass mail zeroed; 64 characters
    // still leave the last byte 0.
    if (m <= KEYFILE_MAX_MAIL) {
      if (!in->Bytes(mail, m)) return -3;
    } else if (!in->Bytes(nullptr, m)) {  // too long to keep: skipped, mail stays empty
      return -3;
    }
  }
  return 0;
}

// Write results are ignored here: a failed write leaves the cursor behind, which
// ComPrivateKey_ToBytes finds by comparing m_Pos with the expected size.
void KeyFile_WriteIdentity(KeyWriter& w, size_t dataSize, const uint8_t id[16], const char* mail,
                           size_t mailLength) {
  w.U8(KEYFILE_VERSION);
  w.U16(static_cast<uint16_t>(dataSize));
  w.Bytes(id, 16);
  w.U8(static_cast<uint8_t>(mailLength));
  w.Bytes(mail, mailLength);
}

// The bytes 02 00 15 mean D = 21 and an image of 26 bytes; with 25 available the result is 0. Only
// the length is looked at, not the check. A result other than 0 is at least 5, so a walk over
// several images moves on at every step.
size_t KeyFile_ImageLength(const uint8_t* bytes, size_t available) {
  if (bytes == nullptr || available < KEYFILE_MIN_BYTES) return 0;
  const size_t n = KEYFILE_HEADER_BYTES + ((size_t{bytes[1]} << 8) | bytes[2]) + KEYFILE_CHECK_BYTES;
  return n <= available ? n : 0;
}
