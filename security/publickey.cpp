/*
 * Keeps public keys with an expiry time and an optional signature, and moves them between records,
 * files and buffers. Parsing checks the fields in locals, then resets and fills the record, and
 * tests a signature the key made over itself at once; other signatures wait for a call that
 * supplies the signer's key. A record holds its key twice, as a ComKey and as DER bytes, and
 * missing DER is exported before a size, signature or image is computed from it. A file that does
 * not parse is set aside, and the caller gets a fresh record for the same id.
 */
#include "security/publickey.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/buffer.hpp"
#include "foundation/log.hpp"
#include "security/keyreader.hpp"

namespace {

constexpr size_t kPathMax = 256;

const char* TrueFalse(uint8_t v) { return v ? "True" : "False"; }

// The bytes covered by a public key's signature: UUID, expiry (8 bytes big-endian), DER.
std::vector<uint8_t> SignedBytes(const ComPublicKey* key) {
  // Reads the stored DER, so EnsureDer has to run first. A 140-byte DER gives 16 + 8 + 140 = 164
  // bytes. The loop fills the expiry from its low byte backwards: 1000 (0x3E8) puts 0xE8 in
  // out[23] and 0x03 in out[22].
  std::vector<uint8_t> out(16 + 8 + key->m_KeyLength);
  memcpy(out.data(), key->m_ID, 16);
  uint64_t e = key->m_Expires;
  for (int i = 7; i >= 0; --i, e >>= 8) out[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(e);
  memcpy(out.data() + 24, key->m_KeyBytes, key->m_KeyLength);
  return out;
}

int Load(ComPublicKey* key, int* openErrno);

bool HasKey(const ComPublicKey* key) { return key != nullptr && !ComKey_IsEmpty(key->m_Key); }

// Makes sure the DER bytes of the record are there (a key put in by hand may lack them).
int EnsureDer(ComPublicKey* key) {
  if (key->m_KeyLength > 0) return 0;
  size_t len = sizeof key->m_KeyBytes;
  int r = ComKey_ToBytes(key->m_Key, PK_PUBLIC, key->m_KeyBytes, &len);
  if (r != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", PK_PUBLIC, r);
    return -4;
  }
  key->m_KeyLength = static_cast<uint16_t>(len);
  return 0;
}

void ResetContent(ComPublicKey* key) {
  // The key has to be released before the memset clears its pointer. The owner flag and id are
  // carried across: without m_Owned the record would not be deleted later, and the id names the
  // file to load.
  ComKey_DisposePtr(&key->m_Key);
  uint8_t owned = key->m_Owned;
  uint8_t id[16];
  char idText[37];
  memcpy(id, key->m_ID, sizeof id);
  memcpy(idText, key->m_IDText, sizeof idText);
  memset(key, 0, sizeof *key);
  key->m_Owned = owned;
  memcpy(key->m_ID, id, sizeof id);
  memcpy(key->m_IDText, idText, sizeof idText);
}

}  // namespace

int ComPublicKey_SetID(ComPublicKey* key, const char* idText) {
  if (key == nullptr) return -1;
  return KeyID_Parse(idText, key->m_ID, key->m_IDText);
}

int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out) {
  int r = KeyFile_NewRecord(KEYFILE_PUBLIC, idText, out, ComPublicKey_SetID, ComPublicKey_DisposePtr);
  if (r <= 0) return r;
  int openErrno = 0;
  r = Load(*out, &openErrno);
  if (r == 0) return 1;
  // No file, or a damaged one that is gone now: a fresh record for this id.
  if (r == -2 || r == -5 || (r == -1 && openErrno == ENOENT)) {
    ResetContent(*out);
    return 0;
  }
  // Other failures, such as a file that may not be opened, end in -3: the file may still hold a
  // good key, so no fresh record takes its place.
  ComPublicKey_DisposePtr(out);
  return -3;
}

void ComPublicKey_DisposePtr(ComPublicKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ComKey_DisposePtr(&(*key)->m_Key);
  if ((*key)->m_Owned) delete *key;
  *key = nullptr;
}

namespace {

int Load(ComPublicKey* key, int* openErrno) {
  if (key == nullptr) return -1;
  char path[kPathMax];
  std::vector<uint8_t> data;
  int r = KeyFile_Load(KEYFILE_PUBLIC, key->m_IDText, path, sizeof path, data, openErrno);
  if (r == -2) {
    wrintf("File size is %i, deleting file!\r\n", 0);
    if (remove(path) == 0)
      wrintf("File removed: %s\r\n", path);
    else
      wrintf("Failed to remove file: %s\r\n", path);
    return -2;
  }
  if (r != 0) return r;
  r = ComPublicKey_FromBytes(key, data.data(), data.size());
  if (r != 0) {
    wrintf("ComPublicKey_FromBytes: %i\r\n", r);
    // Set aside rather than deleted: the key can be fetched again, and the damaged
    // file is still there to look at.
    if (AtomicFile_SetAside(path) == 0)
      wrintf("File removed: %s\r\n", path);
    else
      wrintf("Failed to remove file: %s\r\n", path);
    return -5;
  }
  return 0;
}

}  // namespace

int ComPublicKey_LoadFromFile(ComPublicKey* key) {
  int openErrno = 0;
  return Load(key, &openErrno);
}

int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path) {
  return KeyFile_SaveRecord(KEYFILE_PUBLIC, key, path, ComPublicKey_ToBytes);
}

int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, size_t length) {
  if (key == nullptr) return -1;
  KeyReader in{};
  uint8_t id[16];
  char mail[KEYFILE_MAX_MAIL + 1] = {};
  int r = KeyFile_ReadStart(KEYFILE_PUBLIC, bytes, length, key->m_ID, key->m_IDText, -9, &in, id, mail);
  if (r != 0) return r;
  uint64_t expires = 0;
  uint16_t keyBits = 0, derLength = 0;
  if (!in.U64(&expires) || !in.U16(&keyBits)) return -3;
  uint8_t keySize = ComKey_SizeIndexFromBits(keyBits);
  if (keySize == ComKey_Size_None) return -5;
  // Testing Left() here means the skip below cannot fail. A length beyond the file's end is -3,
  // while one that fits the file but exceeds the DER limit is -7.
  if (!in.U16(&derLength) || in.Left() < derLength) return -3;
  const uint8_t* der = in.Here();
  in.Bytes(nullptr, derLength);
  if (derLength > COMPUBLICKEY_MAX_DER) return -7;

  uint16_t signBits = 0;
  if (!in.U16(&signBits)) return -3;
  uint8_t signSize = ComKey_SizeIndexFromBits(signBits);
  // Zero sign bits mean an unsigned key, so a missing size index is an error only when the field
  // is nonzero.
  if (signBits != 0 && signSize == ComKey_Size_None) return -8;
  uint8_t signId[16] = {};
  uint8_t signature[COMPUBLICKEY_MAX_SIGNATURE] = {};
  if (signSize != ComKey_Size_None) {
    if (!in.Bytes(signId, sizeof signId) || !in.Bytes(signature, ComKey_Sign_Size_Value[signSize])) return -3;
  }

  ComKey* rsa = nullptr;
  r = ComKey_InitializePtr(&rsa);
  if (r != 0) {
    wrintf("ComKey_FromBytes(%u): %i\r\n", static_cast<unsigned>(derLength), r);
    return -6;
  }
  r = ComKey_FromBytes(rsa, der, derLength);
  if (r != 0 || ComKey_IsPrivate(rsa)) {
    wrintf("ComKey_FromBytes(%u): %i\r\n", static_cast<unsigned>(derLength), r != 0 ? r : -1);
    ComKey_DisposePtr(&rsa);
    return -7;
  }
  if (ComKey_GetBits(rsa) != keyBits) {
    ComKey_DisposePtr(&rsa);
    return -5;
  }

  // Up to here the record was untouched, and nothing after this rejects the file. The reset must
  // precede the assignments because it zeroes everything but the owner flag and the id.
  ResetContent(key);
  memcpy(key->m_ID, id, sizeof id);
  KeyID_ToText(id, key->m_IDText);
  memcpy(key->m_Mail, mail, sizeof mail);
  key->m_Expires = expires;
  key->m_KeySize = keySize;
  ComPublicKey_Internal_SetKey(key, rsa, der, derLength);
  key->m_SignSize = signSize;
  if (signSize != ComKey_Size_None) {
    memcpy(key->m_SignID, signId, sizeof signId);
    KeyID_ToText(signId, key->m_SignIDText);
    memcpy(key->m_Signature, signature, sizeof signature);
    key->m_IsSigned = 1;
    // Comes last because the check reads the expiry, DER and signature from the record. Its result
    // is not returned: a self-signature that fails still loads, with m_IsVerified at 0. A key
    // signed by another id stays unverified until ComPublicKey_SignVerify is called with that
    // signer's key.
    if (memcmp(signId, id, sizeof id) == 0) ComPublicKey_SignVerify(key, key->m_Key);
  }
  return 0;
}

// On 0 the record owns rsa; on a negative result the caller still does. rsa must not be the
// record's present m_Key, which is released first, and der must not lie within m_KeyBytes.
// m_KeySize is left to the caller.
int ComPublicKey_Internal_SetKey(ComPublicKey* key, ComKey* rsa, const uint8_t* der, size_t derLength) {
  if (key == nullptr || rsa == nullptr || der == nullptr) return -1;
  if (derLength > sizeof key->m_KeyBytes) return -2;
  ComKey_DisposePtr(&key->m_Key);
  key->m_Key = rsa;
  memcpy(key->m_KeyBytes, der, derLength);
  key->m_KeyLength = static_cast<uint16_t>(derLength);
  return 0;
}

int ComPublicKey_GetBytesSize(ComPublicKey* key) {
  if (!HasKey(key)) return -1;
  if (EnsureDer(key) != 0) return -4;
  size_t mail = strnlen(key->m_Mail, KEYFILE_MAX_MAIL);
  // UUID, mail length, mail, expiry, key bits, key length, DER and sign bits: without mail and
  // with a 140-byte DER, 16 + 1 + 0 + 8 + 2 + 2 + 140 + 2 = 171. A signature adds the signer's id
  // and the signature bytes.
  size_t data = 16 + 1 + mail + 8 + 2 + 2 + key->m_KeyLength + 2;
  if (key->m_SignSize != ComKey_Size_None) data += 16 + ComKey_Sign_Size_Value[key->m_SignSize];
  return static_cast<int>(KEYFILE_HEADER_BYTES + data + KEYFILE_CHECK_BYTES);
}

int ComPublicKey_ToBytes(ComPublicKey* key, uint8_t* bytes, size_t* inOutLength) {
  if (!HasKey(key) || bytes == nullptr || inOutLength == nullptr) return -1;
  if (key->m_KeySize == ComKey_Size_None || key->m_KeySize >= ComKey_Size_Count) return -1;
  if (key->m_SignSize >= ComKey_Size_Count) return -2;
  int total = ComPublicKey_GetBytesSize(key);
  if (total == -4) return -4;
  if (total < 0 || static_cast<size_t>(total) - KEYFILE_HEADER_BYTES - KEYFILE_CHECK_BYTES > 0xFFFF) {
    wrintf("ComPublicKey_GetBytesSize: %i\r\n", total);
    return -2;
  }
  if (*inOutLength < static_cast<size_t>(total)) return -3;
  size_t dataSize = static_cast<size_t>(total) - KEYFILE_HEADER_BYTES - KEYFILE_CHECK_BYTES;
  size_t mail = strnlen(key->m_Mail, KEYFILE_MAX_MAIL);

  // The writer ends at total, and a write that does not fit leaves the cursor in place. The
  // position checks below therefore catch it, though the single results are not tested.
  KeyWriter w{bytes, static_cast<size_t>(total), 0};
  KeyFile_WriteIdentity(w, dataSize, key->m_ID, key->m_Mail, mail);
  w.U64(key->m_Expires);
  w.U16(static_cast<uint16_t>(ComKey_Size_Value[key->m_KeySize]));
  w.U16(key->m_KeyLength);
  w.Bytes(key->m_KeyBytes, key->m_KeyLength);
  w.U16(static_cast<uint16_t>(ComKey_Size_Value[key->m_SignSize]));
  if (key->m_SignSize != ComKey_Size_None) {
    w.Bytes(key->m_SignID, 16);
    w.Bytes(key->m_Signature, ComKey_Sign_Size_Value[key->m_SignSize]);
  }
  if (w.m_Pos != KEYFILE_HEADER_BYTES + dataSize) {
    wrintf("resultSize: %i, totalSize: %i\r\n", static_cast<int>(w.m_Pos), total);
    return -5;
  }
  // Computed over the finished body without the header, so it must follow the other fields.
  w.U16(KeyFile_Check(KEYFILE_PUBLIC_CHECK_SEED, bytes + KEYFILE_HEADER_BYTES, dataSize));
  if (w.m_Pos != static_cast<size_t>(total)) {
    wrintf("resultSize: %i, totalSize: %i\r\n", static_cast<int>(w.m_Pos), total);
    return -5;
  }
  *inOutLength = w.m_Pos;
  return 0;
}

int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, size_t* outLength) {
  if (buffer == nullptr) return -3;
  int total = ComPublicKey_GetBytesSize(key);
  if (total < 0) return -5;
  int r = Buffer_Reserve(buffer, static_cast<uint32_t>(total));
  if (r == -1) return -3;
  if (r != 0) return -4;
  // The image is written straight into the buffer's free space and is counted only by
  // Buffer_ForwardWrite, so a failed serialisation adds nothing to the buffer's data.
  size_t length = static_cast<size_t>(buffer->m_BufferSize - buffer->m_DataSize);
  r = ComPublicKey_ToBytes(key, buffer->m_WritePtr, &length);
  if (r != 0) return -5;
  r = Buffer_ForwardWrite(buffer, static_cast<uint32_t>(length));
  if (r != 0) {
    wrintf("Buffer_ForwardWrite: %i\r\n", r);
    return -6;
  }
  if (outLength) *outLength = length;
  return 0;
}

// The caller has to pass the key that m_SignID names. Success sets the flags; a failure leaves
// them as they were, and ResetContent is what clears them.
int ComPublicKey_SignVerify(ComPublicKey* key, ComKey* signingKey) {
  if (!HasKey(key) || ComKey_IsEmpty(signingKey)) return -1;
  if (key->m_SignSize == ComKey_Size_None || key->m_SignSize >= ComKey_Size_Count) return -5;
  if (EnsureDer(key) != 0) return -2;
  std::vector<uint8_t> message = SignedBytes(key);
  int r = ComKey_VerifySignature(signingKey, message.data(), message.size(), key->m_Signature,
                                 ComKey_Sign_Size_Value[key->m_SignSize]);
  if (r != 0) {
    wrintf("ComKey_VerifySignature: %i\r\n", r);
    return -6;
  }
  key->m_IsVerified = 1;
  if (memcmp(key->m_SignID, key->m_ID, 16) == 0) key->m_IsSelfSigned = 1;
  return 0;
}

void ComPublicKey_GetHash(ComPublicKey* key, uint8_t out[16]) {
  // Zeroed first so that a record that cannot be serialised yields zeros. The digest covers the
  // expiry and signature too, so a new signature changes the hash.
  memset(out, 0, 16);
  uint8_t bytes[KEYFILE_WRITE_BUFFER];
  size_t length = sizeof bytes;
  int r = ComPublicKey_ToBytes(key, bytes, &length);
  if (r != 0) {
    wrintf("ComPublicKey_ToBytes: %i\r\n", r);
    return;
  }
  KeyFile_Digest(bytes, length, out);
}

void ComPublicKey_Printf(ComPublicKey* key) {
  if (Log_IsQuiet()) return;
  if (key == nullptr) return;
  KeyFile_PrintTitle(KEYFILE_PUBLIC, key->m_IDText, key->m_Mail);
  char date[32] = "";
  // m_Expires counts milliseconds: 86400000 becomes 86400 seconds and prints as 1970-01-02.
  time_t secs = static_cast<time_t>(key->m_Expires / 1000u);
  struct tm t {};
  // strftime leaves the array's contents undefined when it returns 0, so the text is emptied by
  // hand.
  if (gmtime_r(&secs, &t) == nullptr || strftime(date, sizeof date, "%Y-%m-%d", &t) == 0) date[0] = '\0';
  Log_Printf("expires: %s\r\n", date);
  if (key->m_KeySize == ComKey_Size_None)
    Log_Puts("keySize: NONE\r\n");
  else
    Log_Printf("keySize: %sbits\r\n", key->m_KeySize < ComKey_Size_Count ? ComKey_Size_Pri[key->m_KeySize] : "Unknown");
  Log_Printf("isSigned: %s\r\n", TrueFalse(key->m_IsSigned));
  Log_Printf("isVerified: %s\r\n", TrueFalse(key->m_IsVerified));
  Log_Printf("isSelfSigned: %s\r\n", TrueFalse(key->m_IsSelfSigned));
  if (key->m_IsSigned) {
    Log_Printf("signID: %s\r\n", key->m_SignIDText);
    if (key->m_SignSize > ComKey_Size_None && key->m_SignSize < ComKey_Size_Count) {
      Log_Printf("signSize: %sbits\r\n", ComKey_Size_Pri[key->m_SignSize]);
      Log_Puts("signature: ");
      KeyFile_PrintHex(key->m_Signature, ComKey_Sign_Size_Value[key->m_SignSize]);
    } else {
      Log_Puts("signSize: Unknown!\r\n");
    }
  }
  if (HasKey(key) && EnsureDer(key) == 0) {
    Log_Puts("\r\nKey: ");
    KeyFile_PrintHex(key->m_KeyBytes, key->m_KeyLength);
    Log_Puts("\r\n");
  } else {
    Log_Puts("Key: NULL\r\n");
  }
  Log_Puts("----------------------------------------\r\n");
}
