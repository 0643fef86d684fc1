#pragma once
#include <cstdint>

// UUID helpers over the system's UUID library. A UUID is 16 raw bytes in text order; its
// canonical text is 36 lower-case characters in the 8-4-4-4-12 form.

inline constexpr int uuid_TextLength = 36;
// uuid_Generate and uuid_Parse write the 16 bytes followed by the 37-byte text.
inline constexpr int uuid_OutputSize = 16 + uuid_TextLength + 1;
inline constexpr const char* uuid_NilText = "00000000-0000-0000-0000-000000000000";

// A random UUID: bytes in out[0..15], canonical text (and a zero) in out[16..52].
void uuid_Generate(uint8_t out[uuid_OutputSize]);

// Parses a UUID at the start of text into out[0..15] and writes its canonical text after
// them. 0, or 1 when text is shorter than 36 characters, when none of the characters at
// 8, 13, 18 and 23 is '-', when a hex pair cannot be read, or when the 32 digits (dashes
// skipped) do not end exactly at character 36. Characters after the 36th are ignored.
// On failure out is not written.
int uuid_Parse(uint8_t out[uuid_OutputSize], const char* text);

// 1 when text is exactly 36 characters in the 8-4-4-4-12 hex form, else 0.
int uuid_Validate(const char* text);

// 36 lower-case characters and a zero into out (37 bytes).
void uuid_ToString(const uint8_t bytes[16], char out[uuid_TextLength + 1]);

// 1 for the nil UUID (all zero), which stands for any user in access rights.
int uuid_IsNil(const uint8_t bytes[16]);
