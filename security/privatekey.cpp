/*
 * Holds RSA private keys in three forms: a checked file image, DER bytes that are plain or AES
 * encrypted, and a usable ComKey. Loading parses the image and imports a plain key at once; a
 * locked one waits until unlocking derives an AES key from a passphrase or password file, decrypts
 * the DER and imports it. A generated key starts plain and is locked by a separate call, which has
 * to come before saving if the file is to be encrypted. m_LockType decides how m_KeyData, m_IV and
 * m_Salt are read, so those fields change together.
 */
#include "security/privatekey.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/log.hpp"
#include "security/keyreader.hpp"

namespace {

constexpr size_t kPathMax = 256;

void Wipe(void* p, size_t n) { KeyFile_Wipe(p, n); }

// Failures of KeyFile_Load keep their own code, while a parse failure becomes -5 and its exact
// code goes to the log. openErrno lets the caller tell a missing file from one that could not be
// opened.
int Load(ComPrivateKey* key, int* openErrno) {
  if (key == nullptr) return -1;
  char path[kPathMax];
  std::vector<uint8_t> data;
  int r = KeyFile_Load(KEYFILE_PRIVATE, key->m_IDText, path, sizeof path, data, openErrno);
  int result = 0;
  if (r == -2) {
    wrintf("File_GetSize: %i\r\n", 0);
    result = -2;
  } else if (r != 0) {
    result = r;
  } else {
    r = ComPrivateKey_FromBytes(key, data.data(), data.size());
    if (r != 0) {
      wrintf("ComPrivateKey_FromBytes: %i\r\n", r);
      result = -5;
    }
  }
  if (!data.empty()) Wipe(data.data(), data.size());
  return result;
}

// Imports decrypted or plain DER as the record's usable key; the modulus must have
// the size the record states. 0, or the step that failed (logged).
int ImportPrivate(ComPrivateKey* key, const uint8_t* der, size_t length) {
  ComKey* rsa = nullptr;
  int r = ComKey_InitializePtr(&rsa);
  if (r != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", r);
    return -1;
  }
  r = ComKey_FromBytes(rsa, der, length);
  // DER that parses is still refused when it is a public key or has another size: a record marked
  // 2048 bits with a 1024-bit modulus ends in -2.
  if (r == 0 && (!ComKey_IsPrivate(rsa) || ComKey_GetBits(rsa) != ComKey_Size_Value[key->m_KeySize])) r = -2;
  if (r != 0) {
    wrintf("ComKey_FromBytes: %i\r\n", r);
    ComKey_DisposePtr(&rsa);
    return -2;
  }
  // The old usable key goes only after the new one has passed, so a failed import leaves m_Key as
  // it was. From here the record owns rsa.
  ComKey_DisposePtr(&key->m_Key);
  key->m_Key = rsa;
  return 0;
}

}  // namespace

int ComPrivateKey_SetID(ComPrivateKey* key, const char* idText) {
  if (key == nullptr) return -1;
  return KeyID_Parse(idText, key->m_ID, key->m_IDText);
}

int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out) {
  int r = KeyFile_NewRecord(KEYFILE_PRIVATE, idText, out, ComPrivateKey_SetID, ComPrivateKey_DisposePtr);
  if (r <= 0) return r;
  int openErrno = 0;
  r = Load(*out, &openErrno);
  if (r == 0) return 1;
  // -1 also covers files that exist but cannot be opened, so only ENOENT counts as a fresh record;
  // otherwise a permission error would look like a key that was never made.
  if (r == -1 && openErrno == ENOENT) return 0;
  // A private key file that exists but cannot be used is left alone: replacing it
  // would change the device's identity.
  ComPrivateKey_DisposePtr(out);
  return -3;
}

// A record with m_Owned at zero has its key released and its bytes wiped but is not deleted, so it
// may live on the stack. The pointer is cleared in both cases.
void ComPrivateKey_DisposePtr(ComPrivateKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ComKey_DisposePtr(&(*key)->m_Key);
  Wipe((*key)->m_KeyData, sizeof (*key)->m_KeyData);
  if ((*key)->m_Owned) delete *key;
  *key = nullptr;
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* key) {
  int openErrno = 0;
  return Load(key, &openErrno);
}

int ComPrivateKey_SaveToFile(ComPrivateKey* key, const char* path) {
  return KeyFile_SaveRecord(KEYFILE_PRIVATE, key, path, ComPrivateKey_ToBytes);
}

int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, size_t length) {
  if (key == nullptr) return -1;
  KeyReader in{};
  uint8_t id[16];
  char mail[KEYFILE_MAX_MAIL + 1] = {};
  int r = KeyFile_ReadStart(KEYFILE_PRIVATE, bytes, length, key->m_ID, key->m_IDText, -8, &in, id, mail);
  if (r != 0) return r;
  uint8_t lockType = 0;
  uint16_t keyBits = 0, keyLength = 0;
  if (!in.U8(&lockType) || !in.U16(&keyBits)) return -3;
  uint8_t keySize = ComKey_SizeIndexFromBits(keyBits);
  if (keySize == ComKey_Size_None) return -5;
  if (!in.U16(&keyLength)) return -3;
  if (keyLength > KEYFILE_MAX_KEY_BYTES) return -6;
  const uint8_t* keyData = in.Here();
  if (!in.Bytes(nullptr, keyLength)) return -3;
  uint8_t iv[KEYFILE_IV_BYTES] = {};
  uint8_t salt[KEYFILE_SALT_BYTES] = {};
  // IV and salt follow only an AES-256-CBC lock. A lock type that is neither this nor none is kept
  // with both zeroed and is not imported; ComPrivateKey_Unlock refuses it later.
  if (lockType == KEYFILE_LOCK_AES_256_CBC && (!in.Bytes(iv, sizeof iv) || !in.Bytes(salt, sizeof salt))) return -3;

  // Parse into a scratch record so that a failure leaves the caller's record as it was.
  ComPrivateKey parsed{};
  // m_Owned describes the allocation, not the file; without this line the assignment below would
  // clear the flag and ComPrivateKey_DisposePtr would not delete the record.
  parsed.m_Owned = key->m_Owned;
  memcpy(parsed.m_ID, id, sizeof id);
  KeyID_ToText(id, parsed.m_IDText);
  memcpy(parsed.m_Mail, mail, sizeof mail);
  parsed.m_KeySize = keySize;
  parsed.m_KeyLength = keyLength;
  memcpy(parsed.m_KeyData, keyData, keyLength);
  parsed.m_LockType = lockType;
  memcpy(parsed.m_IV, iv, sizeof iv);
  memcpy(parsed.m_Salt, salt, sizeof salt);
  if (lockType == KEYFILE_LOCK_NONE && ImportPrivate(&parsed, keyData, keyLength) != 0) {
    Wipe(parsed.m_KeyData, sizeof parsed.m_KeyData);
    return -7;
  }
  // The old key is released and wiped before the assignment overwrites its pointer. The assignment
  // hands parsed.m_Key to the caller's record, so parsed is wiped but must not be disposed.
  ComKey_DisposePtr(&key->m_Key);
  Wipe(key->m_KeyData, sizeof key->m_KeyData);
  *key = parsed;
  Wipe(parsed.m_KeyData, sizeof parsed.m_KeyData);
  return 0;
}

int ComPrivateKey_ToBytes(ComPrivateKey* key, uint8_t* bytes, size_t* inOutLength) {
  if (key == nullptr || bytes == nullptr || inOutLength == nullptr) return -1;
  if (key->m_KeySize != ComKey_Size_1024 && key->m_KeySize != ComKey_Size_2048) return -1;
  if (key->m_KeyLength > KEYFILE_MAX_KEY_BYTES) return -2;
  size_t mail = strnlen(key->m_Mail, KEYFILE_MAX_MAIL);
  // UUID, mail length, mail, lock type, key bits, key length and key data. With no mail and 1200
  // key bytes this is 16 + 1 + 0 + 1 + 2 + 2 + 1200 = 1222; an AES lock adds 16 + 64, giving 1302.
  size_t dataSize = 16 + 1 + mail + 1 + 2 + 2 + key->m_KeyLength;
  if (key->m_LockType == KEYFILE_LOCK_AES_256_CBC) dataSize += KEYFILE_IV_BYTES + KEYFILE_SALT_BYTES;
  if (dataSize > 0xFFFF) return -2;
  size_t total = KEYFILE_HEADER_BYTES + dataSize + KEYFILE_CHECK_BYTES;
  if (*inOutLength < total) return -3;

  // The writes are not tested one by one: one that does not fit leaves the cursor where it was, so
  // the position falls short and the comparison below returns -4.
  KeyWriter w{bytes, total, 0};
  KeyFile_WriteIdentity(w, dataSize, key->m_ID, key->m_Mail, mail);
  w.U8(key->m_LockType);
  w.U16(static_cast<uint16_t>(ComKey_Size_Value[key->m_KeySize]));
  w.U16(key->m_KeyLength);
  w.Bytes(key->m_KeyData, key->m_KeyLength);
  if (key->m_LockType == KEYFILE_LOCK_AES_256_CBC) {
    w.Bytes(key->m_IV, KEYFILE_IV_BYTES);
    w.Bytes(key->m_Salt, KEYFILE_SALT_BYTES);
  }
  if (w.m_Pos != KEYFILE_HEADER_BYTES + dataSize) {
    wrintf("resultSize: %i, dataSize: %i\r\n", static_cast<int>(w.m_Pos), static_cast<int>(dataSize));
    return -4;
  }
  w.U16(KeyFile_Check(KEYFILE_PRIVATE_CHECK_SEED, bytes + KEYFILE_HEADER_BYTES, dataSize));
  *inOutLength = w.m_Pos;
  return 0;
}

// Works on a separate key object and DER buffer until the export has succeeded, so a failure
// leaves the record's old key in place. The id and mail are kept.
int ComPrivateKey_GenerateKey(ComPrivateKey* key, uint8_t keySize) {
  if (key == nullptr || (keySize != ComKey_Size_1024 && keySize != ComKey_Size_2048)) return -1;
  ComKey* rsa = nullptr;
  if (ComKey_InitializePtr(&rsa) != 0) return -2;
  if (ComKey_Generate(rsa, ComKey_Size_Value[keySize]) != 0) {
    wrintf("ComKey_Generate: %i\r\n", -3);
    ComKey_DisposePtr(&rsa);
    return -3;
  }
  uint8_t der[KEYFILE_MAX_KEY_BYTES];
  size_t length = sizeof der;
  int r = ComKey_ToBytes(rsa, PK_PRIVATE, der, &length);
  if (r != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", PK_PRIVATE, r);
    ComKey_DisposePtr(&rsa);
    Wipe(der, sizeof der);
    return -4;
  }
  ComKey_DisposePtr(&key->m_Key);
  Wipe(key->m_KeyData, sizeof key->m_KeyData);
  memcpy(key->m_KeyData, der, length);
  Wipe(der, sizeof der);
  key->m_KeyLength = static_cast<uint16_t>(length);
  key->m_KeySize = keySize;
  // The new DER is plain, so the lock type has to go back to none; a leftover AES type would make
  // ComPrivateKey_Unlock try to decrypt plain bytes.
  key->m_LockType = KEYFILE_LOCK_NONE;
  memset(key->m_IV, 0, sizeof key->m_IV);
  memset(key->m_Salt, 0, sizeof key->m_Salt);
  key->m_Key = rsa;
  return 0;
}

int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase, size_t passphraseLength) {
  if (key == nullptr || passphrase == nullptr || key->m_LockType != KEYFILE_LOCK_NONE || key->m_KeyLength == 0)
    return -1;
  uint8_t salt[KEYFILE_SALT_BYTES];
  LUM_AESKeyBlock block{};
  if (Random_Bytes(salt, sizeof salt) != 0) return -2;
  if (LUM_AESKeyGenerateFromPassphrase(passphrase, passphraseLength, salt, &block) != 0) return -3;
  // The IV is drawn after the derivation, so nothing the derivation writes into the block can
  // replace it.
  if (Random_Bytes(block.m_IV, sizeof block.m_IV) != 0) {
    Wipe(&block, sizeof block);
    return -2;
  }
  uint8_t cipher[KEYFILE_MAX_KEY_BYTES];
  size_t cipherLength = sizeof cipher;
  int r = LUM_AESEncryption_QuickEncrypt(&block, key->m_KeyData, key->m_KeyLength, cipher, &cipherLength);
  if (r != 0) {
    wrintf("LUM_AESEncryption_QuickEncrypt(%i): %i\r\n", static_cast<int>(key->m_KeyLength), r);
    Wipe(&block, sizeof block);
    return -5;
  }
  // The record changes only now that encryption has succeeded. Wiping the whole array first leaves
  // no plain byte behind the ciphertext, and length, IV, salt and lock type must follow because
  // unlocking needs them to match.
  Wipe(key->m_KeyData, sizeof key->m_KeyData);
  memcpy(key->m_KeyData, cipher, cipherLength);
  key->m_KeyLength = static_cast<uint16_t>(cipherLength);
  memcpy(key->m_IV, block.m_IV, sizeof key->m_IV);
  memcpy(key->m_Salt, salt, sizeof key->m_Salt);
  key->m_LockType = KEYFILE_LOCK_AES_256_CBC;
  // If the usable key stayed, ComPrivateKey_Unlock would return it at once without needing a
  // passphrase.
  ComKey_DisposePtr(&key->m_Key);
  Wipe(&block, sizeof block);
  return 0;
}

namespace {

// Decrypts the key data with the derived key and the key's IV, and imports it; the block
// is wiped.
ComKey* UnlockDerived(ComPrivateKey* key, LUM_AESKeyBlock* block) {
  memcpy(block->m_IV, key->m_IV, sizeof block->m_IV);
  uint8_t der[KEYFILE_MAX_KEY_BYTES];
  size_t derLength = sizeof der;
  int r = LUM_AESEncryption_QuickDecrypt(block, key->m_KeyData, key->m_KeyLength, der, &derLength);
  Wipe(block, sizeof *block);
  // CBC does not prove that the key was right: a wrong passphrase shows up as a decryption error
  // here or as bytes that ImportPrivate rejects. Both ways the record keeps its encrypted data.
  if (r != 0) {
    wrintf("LUM_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(key->m_KeyLength), r);
    wrintf("Failed to unlock private key %s!\r\n", key->m_IDText);
    Wipe(der, sizeof der);
    return nullptr;
  }
  r = ImportPrivate(key, der, derLength);
  Wipe(der, sizeof der);
  if (r != 0) {
    wrintf("Failed to unlock private key %s!\r\n", key->m_IDText);
    return nullptr;
  }
  wrintf("Private key %s unlocked!\r\n", key->m_IDText);
  return key->m_Key;
}

}  // namespace

ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase) {
  if (key == nullptr) return nullptr;
  wrintf("Unlocking private key %s...\r\n", key->m_IDText);
  if (key->m_Key != nullptr && ComKey_IsPrivate(key->m_Key)) return key->m_Key;
  if (key->m_KeySize != ComKey_Size_1024 && key->m_KeySize != ComKey_Size_2048) return nullptr;
  if (key->m_LockType == KEYFILE_LOCK_NONE) {
    // A plain key whose usable form was dropped: parse it again.
    return ImportPrivate(key, key->m_KeyData, key->m_KeyLength) == 0 ? key->m_Key : nullptr;
  }
  if (key->m_LockType != KEYFILE_LOCK_AES_256_CBC) {
    wrintf("Failed to unlock private key %s!\r\n", key->m_IDText);
    return nullptr;
  }

  // The passphrase file holds the text without a terminator; like locking, unlocking
  // uses at most its first 64 characters.
  char secret[KEYFILE_PASSPHRASE_CHARS];
  size_t secretLength = 0;
  const char* pass = passphrase;
  if (pass != nullptr && pass[0] != '\0') {
    wrintf("Unlocking private key %s from passphrase...\r\n", key->m_IDText);
    secretLength = strlen(pass);
  } else {
    char pwdPath[kPathMax];
    KeyFile_PasswordPath(key->m_IDText, pwdPath, sizeof pwdPath);
    wrintf("No passphrase provided. Trying to load from password file \"%s\"...\r\n", pwdPath);
    std::vector<uint8_t> file;
    int r = KeyFile_ReadAll(pwdPath, KEYFILE_MAX_READ, file, nullptr);
    if (r != 0) {
      wrintf("No passphrase provided and no password file found for private key %s!\r\n", key->m_IDText);
      return nullptr;
    }
    wrintf("Unlocking from password file \"%s\"...\r\n", pwdPath);
    // The file's bytes are taken as they are, so a trailing newline counts as part of the
    // passphrase. A 70-byte file gives 64 characters, a 10-byte one gives 10; secret has no
    // terminator, so its length travels with it.
    secretLength = file.size() < sizeof secret ? file.size() : sizeof secret;
    memcpy(secret, file.data(), secretLength);
    Wipe(file.data(), file.size());
    pass = secret;
  }

  LUM_AESKeyBlock block{};
  int r = LUM_AESKeyGenerateFromPassphrase(pass, secretLength, key->m_Salt, &block);
  Wipe(secret, sizeof secret);
  if (r != 0) {
    wrintf("LUM_AESKeyGenerateFromPassphrase: %i\r\n", r);
    return nullptr;
  }
  return UnlockDerived(key, &block);
}

ComKey* ComPrivateKey_UnlockWithKeyBlock(ComPrivateKey* key, const LUM_AESKeyBlock* derived) {
  if (key == nullptr || derived == nullptr) return nullptr;
  if (key->m_Key != nullptr && ComKey_IsPrivate(key->m_Key)) return key->m_Key;
  if ((key->m_KeySize != ComKey_Size_1024 && key->m_KeySize != ComKey_Size_2048) ||
      key->m_LockType != KEYFILE_LOCK_AES_256_CBC)
    return nullptr;
  // UnlockDerived writes the IV into its block and wipes it afterwards, so it gets a copy and the
  // caller's block stays intact.
  LUM_AESKeyBlock block = *derived;
  return UnlockDerived(key, &block);
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key) { return ComPrivateKey_Unlock(key, nullptr); }

void ComPrivateKey_DropUnlocked(ComPrivateKey* key) {
  if (key == nullptr || key->m_LockType == KEYFILE_LOCK_NONE) return;
  ComKey_DisposePtr(&key->m_Key);
}

// The public half is exported as DER and read back into a new ComKey, so publicKey gets an object
// of its own. publicKey is untouched until that has worked, and the private record stays unlocked
// afterwards.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* privateKey, ComPublicKey* publicKey) {
  if (privateKey == nullptr || publicKey == nullptr) return -1;
  ComKey* rsa = ComPrivateKey_SoftUnlock(privateKey);
  wrintf("ComPrivateKey_SoftUnlock: %p\r\n", static_cast<void*>(rsa));
  if (rsa == nullptr) return -1;
  uint8_t der[COMPUBLICKEY_MAX_DER];
  size_t length = sizeof der;
  int r = ComKey_ToBytes(rsa, PK_PUBLIC, der, &length);
  if (r != 0) {
    wrintf("ComKey_Export: %i\r\n", r);
    return -2;
  }
  ComKey* pub = nullptr;
  r = ComKey_InitializePtr(&pub);
  if (r != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", r);
    return -3;
  }
  r = ComKey_FromBytes(pub, der, length);
  if (r != 0) {
    wrintf("ComKey_FromBytes: %i\r\n", r);
    ComKey_DisposePtr(&pub);
    return -4;
  }
  memcpy(publicKey->m_ID, privateKey->m_ID, sizeof publicKey->m_ID);
  memcpy(publicKey->m_IDText, privateKey->m_IDText, sizeof publicKey->m_IDText);
  publicKey->m_KeySize = privateKey->m_KeySize;
  ComPublicKey_Internal_SetKey(publicKey, pub, der, length);
  return 0;
}

void ComPrivateKey_GetHash(ComPrivateKey* key, uint8_t out[16]) {
  memset(out, 0, 16);
  uint8_t bytes[KEYFILE_WRITE_BUFFER];
  size_t length = sizeof bytes;
  int r = ComPrivateKey_ToBytes(key, bytes, &length);
  if (r != 0) {
    wrintf("ComPrivateKey_ToBytes: %i\r\n", r);
    return;
  }
  // The digest spans the whole image, IV and salt included, so locking the same key again gives a
  // different hash.
  KeyFile_Digest(bytes, length, out);
  Wipe(bytes, sizeof bytes);
}

void ComPrivateKey_Printf(ComPrivateKey* key) {
  if (Log_IsQuiet()) return;
  if (key == nullptr) return;
  KeyFile_PrintTitle(KEYFILE_PRIVATE, key->m_IDText, key->m_Mail);
  if (key->m_KeySize == ComKey_Size_None) {
    Log_Puts("key: NO KEY!\r\n");
  } else if (key->m_LockType == KEYFILE_LOCK_AES_256_CBC) {
    Log_Puts("lock_type: AES_256_CBC\r\n");
    Log_Puts("\r\nIV: ");
    KeyFile_PrintHex(key->m_IV, sizeof key->m_IV);
    Log_Puts("\r\nSalt: ");
    KeyFile_PrintHex(key->m_Salt, sizeof key->m_Salt);
    Log_Puts("\r\n");
  } else if (key->m_LockType == KEYFILE_LOCK_NONE) {
    Log_Puts("lock_type: None\r\n");
  } else {
    Log_Puts("lock_type: Unknown!\r\n");
  }
  Log_Puts("----------------------------------------\r\n");
}
