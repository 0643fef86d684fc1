/*
 * Keeps growable text in heap storage and moves it to and from files. Appending, formatting and
 * escaping all obtain room through wString_ExtendBuffer, which may replace the storage, so
 * pointers taken from a string earlier become stale after such calls. Two rules hold the parts
 * together: the length stays within the capacity, and the byte after the text is zero. The file
 * functions loop over partial transfers until all bytes are moved, a time limit passes or too many
 * attempts yield nothing.
 */
#include "foundation/wstring.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"

namespace {

// The file functions share one path buffer, as the rest of the system's file helpers do.
// A path that does not fit is refused rather than cut, so a cut path can never name a
// different file.
char g_wStringPathBuffer[1024];

// Returns null for a missing path as well as an overlong one; 1023 characters is the longest that
// fits with its terminator. The result is overwritten by the next file call.
const char* CopyPath(const char* path) {
  if (!path) return nullptr;
  size_t n = strlen(path);
  if (n >= sizeof g_wStringPathBuffer) return nullptr;
  memcpy(g_wStringPathBuffer, path, n + 1);
  return g_wStringPathBuffer;
}

// Both length fields must change together, so updates of the length go through here.
void SetLength(wString* str, uint32_t n) {
  str->m_Length = n;
  str->m_Length64 = n;
}

void PointAt(wString* str, char* data) {
  str->m_Data = data;
  str->m_Str = data;
  str->m_Cursor = data;
}

// Reads and writes give up after this many empty results.
constexpr int kMaxEmptyTransfers = 12;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

}  // namespace

// Overwrites the record without freeing anything, so a string that already holds storage must be
// disposed of first.
int wString_Initialize(wString* str, uint32_t capacity) {
  *str = wString{};
  if (capacity == UINT32_MAX) return -1;
  auto* data = static_cast<char*>(calloc(static_cast<size_t>(capacity) + 1, 1));
  if (!data) return -1;
  PointAt(str, data);
  str->m_Capacity = capacity;
  // The step must not be 0, because wString_ExtendBuffer divides by it.
  str->m_StepSize = capacity ? capacity : 1;
  return 0;
}

// Leaves an all-zero record, which is still usable: the next append allocates new storage with a
// step of 1.
void wString_Dispose(wString* str) {
  free(str->m_Data);
  *str = wString{};
}

int wString_ExtendBuffer(wString* str, uint32_t n) {
  uint64_t room = static_cast<uint64_t>(str->m_Capacity) - str->m_Length;
  if (str->m_Data && room >= static_cast<uint64_t>(n) + 2) return 0;
  uint64_t step = str->m_StepSize ? str->m_StepSize : 1;
  // Growth is a multiple of the step and exceeds n. With capacity 32, length 30 and step 32, n = 5
  // adds 32 for a capacity of 64, while n = 70 adds 32 * 3 = 96 for 128.
  uint64_t grow = n >= step ? step * (n / step + 1) : step;
  uint64_t capacity = static_cast<uint64_t>(str->m_Capacity) + grow;
  if (capacity >= UINT32_MAX) return -1;
  // The new block is complete before the old one is freed, so a failed allocation leaves the
  // string intact. calloc also supplies the terminator, which the copy below leaves out.
  auto* data = static_cast<char*>(calloc(static_cast<size_t>(capacity) + 1, 1));
  if (!data) return -1;
  // Only the text is copied: anything past it in the old storage is dropped.
  if (str->m_Data && str->m_Length) memcpy(data, str->m_Data, str->m_Length);
  free(str->m_Data);
  PointAt(str, data);
  str->m_Capacity = static_cast<uint32_t>(capacity);
  if (!str->m_StepSize) str->m_StepSize = 1;
  return 0;
}

int wString_Append(wString* str, const char* text, uint32_t n) {
  if (!text) return 0;
  // Zero means "measure it", so a caller holding an empty piece of unterminated text must skip the
  // call and not pass 0.
  if (n == 0) {
    size_t len = strlen(text);
    if (len >= UINT32_MAX) return -1;
    n = static_cast<uint32_t>(len);
    if (n == 0) return 0;
  }
  // The text may lie inside this string's own storage, which growth frees.
  std::string alias;
  // Compared as integers because ordering pointers into unrelated blocks is not defined by the
  // language.
  auto at = reinterpret_cast<uintptr_t>(text);
  auto start = reinterpret_cast<uintptr_t>(str->m_Data);
  if (str->m_Data && at >= start && at <= start + str->m_Capacity) {
    alias.assign(text, n);
    text = alias.c_str();
  }
  if (wString_ExtendBuffer(str, n) != 0) return -1;
  memcpy(str->m_Data + str->m_Length, text, n);
  SetLength(str, str->m_Length + n);
  str->m_Data[str->m_Length] = 0;
  return 0;
}

void wString_Clear(wString* str) {
  // Clears the spare byte past the capacity as well, so the storage is zero throughout.
  if (str->m_Data) memset(str->m_Data, 0, static_cast<size_t>(str->m_Capacity) + 1);
  SetLength(str, 0);
}

int wString_Set(wString* str, const char* text) {
  if (!text) return 0;
  // Copied before clearing, since text may point into this very string and would be wiped. When
  // the append then fails, the string is left empty.
  std::string copy(text);
  wString_Clear(str);
  return wString_Append(str, copy.c_str(), 0);
}

// Formats straight into the free space behind the text and, when that is too small, grows once and
// formats again. The arguments must not point into this string, because its storage is written and
// possibly freed on the way.
int wString_sprintf(wString* str, const char* format, ...) {
  if (!str->m_Data && wString_ExtendBuffer(str, 0) != 0) return -1;
  size_t room = static_cast<size_t>(str->m_Capacity) - str->m_Length + 1;  // including the terminator
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first pass uses up ap, so the second needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(str->m_Data + str->m_Length, room, format, ap);
  va_end(ap);
  int result = 0;
  if (n < 0) {
    result = -2;
  } else if (static_cast<size_t>(n) + 1 > room) {
    // With capacity 32 and length 30, room is 3; a result of 5 characters needs 6 bytes, so the
    // string grows and the second pass writes from offset 30 again.
    if (static_cast<uint64_t>(n) >= UINT32_MAX || wString_ExtendBuffer(str, static_cast<uint32_t>(n)) != 0) {
      result = -1;
    } else {
      room = static_cast<size_t>(str->m_Capacity) - str->m_Length + 1;
      int m = vsnprintf(str->m_Data + str->m_Length, room, format, again);
      // A different length on the second pass means the arguments changed in between, so the
      // result is discarded.
      if (m != n) result = -2;
    }
  }
  va_end(again);
  if (result == 0) {
    SetLength(str, str->m_Length + static_cast<uint32_t>(n));
  } else {
    // A cut attempt may have left characters past the text.
    memset(str->m_Data + str->m_Length, 0, static_cast<size_t>(str->m_Capacity) - str->m_Length + 1);
  }
  return result;
}

// Builds the escaped text aside and copies it back only once room is certain, so a failure leaves
// the original in place.
int wString_ToJSONSafe(wString* str) {
  if (!str->m_Data) return 0;
  std::string out;
  out.reserve(str->m_Length + 16);
  for (uint32_t i = 0; i < str->m_Length; ++i) {
    char c = str->m_Data[i];
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
  }
  // Each escape adds one character, so an equal size proves that nothing was replaced.
  if (out.size() == str->m_Length) return 0;
  if (out.size() >= UINT32_MAX) return -1;
  // Growth is counted from the current length: a/b has 3 characters and becomes a\/b with 4, so
  // one more is requested.
  uint32_t extra = static_cast<uint32_t>(out.size()) - str->m_Length;
  if (wString_ExtendBuffer(str, extra) != 0) return -1;
  memcpy(str->m_Data, out.data(), out.size());
  SetLength(str, static_cast<uint32_t>(out.size()));
  str->m_Data[str->m_Length] = 0;
  return 0;
}

int wString_ReadFromFile(wString* str, const char* path, uint32_t timeoutSeconds) {
  const char* p = CopyPath(path);
  if (!p) return -1;
  FilePtr file(fopen(p, "r+b"), fclose);
  if (!file) return -1;
  if (fseek(file.get(), 0, SEEK_END) != 0) return -3;
  long size = ftell(file.get());
  // The size decides both the allocation and when the loop ends, so a file that reports no size is
  // refused even if reading it would give data.
  if (size <= 0) return -2;
  if (static_cast<uint64_t>(size) >= UINT32_MAX - 2) return -2;
  rewind(file.get());
  // Reached only after the file is open and measured; earlier failures leave the old content
  // untouched.
  wString_Clear(str);
  // Sized from the file once, so the read never grows the string step by step.
  if (wString_ExtendBuffer(str, static_cast<uint32_t>(size)) != 0) return -2;
  uint32_t deadline = SystemMonotonic() + timeoutSeconds;
  uint32_t total = 0;
  int empty = 0;
  while (total < static_cast<uint32_t>(size)) {
    // Checked between reads, so it cannot interrupt an fread that is itself waiting.
    if (SystemMonotonic() > deadline) return -4;
    size_t got = fread(str->m_Data + total, 1, static_cast<size_t>(size) - total, file.get());
    if (got == 0) {
      if (++empty >= kMaxEmptyTransfers) {
        // Nothing half-read stays in the string.
        wString_Clear(str);
        return -3;
      }
      // The end-of-file and error marks stick to the stream and could make every retry fail at
      // once. A file that shrank after being measured still runs out of attempts and ends in -3.
      clearerr(file.get());
      continue;
    }
    empty = 0;
    total += static_cast<uint32_t>(got);
    SetLength(str, total);
  }
  str->m_Data[total] = 0;
  return 0;
}

// An empty string skips the loop yet still opens the file, so a truncating mode leaves an empty
// file and returns 0. On a time limit or failed writes, the part already written stays in the
// file.
int wString_Internal_SaveToFile(wString* str, const char* path, uint32_t timeoutSeconds, const char* mode) {
  const char* p = CopyPath(path);
  if (!p) return -2;
  FILE* file = fopen(p, mode);
  if (!file) return -2;
  uint32_t deadline = SystemMonotonic() + timeoutSeconds;
  uint32_t written = 0;
  int empty = 0;
  int result = 0;
  while (written < str->m_Length) {
    if (SystemMonotonic() > deadline) {
      result = -4;
      break;
    }
    // A short count is normal progress; the next round continues from the first unwritten byte.
    size_t put = fwrite(str->m_Data + written, 1, str->m_Length - written, file);
    if (put == 0) {
      if (++empty >= kMaxEmptyTransfers) {
        result = -3;
        break;
      }
      clearerr(file);
      continue;
    }
    written += static_cast<uint32_t>(put);
  }
  // Flushed and closed whatever happened; a failed flush means the data did not land.
  int flushed = fflush(file);
  // Runs even after a failed flush, as the stream has to be released either way.
  int closed = fclose(file);
  // An earlier -4 or -3 is kept, so the caller learns the first cause.
  if (result == 0 && (flushed != 0 || closed != 0)) result = -3;
  return result;
}

int wString_SaveToFile(wString* str, const char* path) { return wString_Internal_SaveToFile(str, path, 2, "w+b"); }

int wString_AppendToFile(wString* str, const char* path) {
  int r = wString_Internal_SaveToFile(str, path, 4, "a+b");
  if (r != 0) wrintf("wString_AppendToFile(%s): %i", path ? path : "(null)", r);
  return r;
}
