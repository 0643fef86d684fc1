#pragma once
#include <cstdint>

// Growable zero-terminated text. The storage holds m_Capacity + 1 bytes and is always zero
// beyond the text. m_Str and m_Cursor are the same address as m_Data.

struct wString {
  char* m_Data;
  char* m_Str;
  char* m_Cursor;
  uint32_t m_Capacity;   // usable characters
  uint32_t m_StepSize;   // growth step, the initial capacity (1 for a capacity of 0)
  uint32_t m_Length;     // characters in use
  uint64_t m_Length64;   // the same length
};

// 0, or -1 when the storage cannot be allocated.
int wString_Initialize(wString* str, uint32_t capacity);
void wString_Dispose(wString* str);

// Guarantees room for n more characters plus two spare bytes, growing by the step (or by
// step * (n / step + 1) when n >= step). 0, or -1 (the old storage stays).
int wString_ExtendBuffer(wString* str, uint32_t n);

// Appends n characters of text (n = 0: strlen(text)); a null text does nothing.
// 0, or -1 when the string cannot grow.
int wString_Append(wString* str, const char* text, uint32_t n);
// Clears the string and appends text; a null text leaves the string unchanged.
int wString_Set(wString* str, const char* text);
// Empties the string (zero-filled), keeping the storage.
void wString_Clear(wString* str);

// Appends formatted text. 0; -1 growth failed; -2 formatting error.
int wString_sprintf(wString* str, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the content by its JSON-escaped form. 0, or -1 when the string cannot grow
// (the content is then unchanged).
int wString_ToJSONSafe(wString* str);

// Reads a whole file into an empty string. 0; -1 cannot open (opened for read and update,
// so a read-only file fails; also a path of 1024 characters or more); -2 empty file or the
// string cannot grow; -3 reads failed or yielded nothing 12 times in a row; -4 time limit.
int wString_ReadFromFile(wString* str, const char* path, uint32_t timeoutSeconds);

// Writes m_Length bytes with fopen mode `mode`. 0; -2 cannot open (or the path is 1024
// characters or more); -3 writes failed or yielded nothing 12 times in all, or the final
// flush/close failed; -4 time limit. The file is flushed and closed in every case.
int wString_Internal_SaveToFile(wString* str, const char* path, uint32_t timeoutSeconds, const char* mode);
// Truncating save ("w+b", 2 s).
int wString_SaveToFile(wString* str, const char* path);
// Append ("a+b", 4 s); failures are logged.
int wString_AppendToFile(wString* str, const char* path);
