#pragma once
#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// The cryptographic library set-up and the process-wide random generator.
//
// RSA, hashes and AES come from LibTomCrypt; its big-number arithmetic is either
// LibTomMath or GMP (both are in Debian's build). Key material, salts, IVs and padding
// are drawn from one Yarrow generator seeded from the kernel (getrandom). A worker
// process made by fork() starts with a copy of its parent's generator, so it must
// reseed before drawing anything: Random_ReseedAfterFork(). The draw functions also
// notice a changed pid and reseed by themselves, so a forgotten call cannot make two
// workers share a stream.

enum LUM_MathProvider {
  LUM_MATH_LTM = 0,  // LibTomMath
  LUM_MATH_GMP = 1,  // GNU MP: same results, faster modular exponentiation
};

// Once per process; later calls return 0 at once. Registers Yarrow, SHA-1, SHA-256,
// MD5 and AES, selects the big-number provider (the build's default) and starts
// Yarrow from 16 bytes of system randomness. 0, -1 (no generator slot), -2 (hash
// registration failed), -3 (the system gave no random bytes).
int LUM_RSA_InitializeLib();

// Switches the big-number provider. Keys hold numbers of the provider that made them,
// so this is refused (-1) while any ComKey exists; -2 for an unknown provider.
int LUM_RSA_SetMathProvider(int provider);
int LUM_RSA_GetMathProvider();
const char* LUM_RSA_MathProviderName(int provider);

// Bytes straight from the kernel (getrandom, blocking until the pool is ready).
// 0 or -1.
int Random_SystemBytes(void* out, size_t length);

// Bytes from the process's Yarrow generator (initialising the library when needed).
// 0 or -1.
int Random_Bytes(void* out, size_t length);

// The generator for LibTomCrypt calls that take one (rsa_make_key, PKCS #1 padding).
// Reseeds first when the process was forked since the last seeding. Null when the
// library cannot be initialised.
prng_state* Random_Prng();
int Random_PrngIndex();

// Mixes fresh system randomness into the generator; call in every new worker process.
void Random_ReseedAfterFork();

// Bookkeeping for LUM_RSA_SetMathProvider: ComKey records count themselves.
void LUM_RSA_Internal_KeyCreated();
void LUM_RSA_Internal_KeyReleased();
