#include "foundation/buffer.hpp"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/log.hpp"

namespace {

// Room check shared by every appending writer: 0 when n more bytes fit (after growing an
// expandable buffer), -1 when a fixed buffer is too small, -2 when growth failed.
int EnsureRoom(Buffer* buf, uint32_t n) {
  // The sum is taken in 64 bits so that it cannot wrap. With 60 of 64 bytes used and n = 10, need
  // is 70 and an expandable buffer with the default step grows to 128. Passing n rather than the
  // shortfall of 6 is enough, since m_DataSize does not exceed m_BufferSize.
  uint64_t need = static_cast<uint64_t>(buf->m_DataSize) + n;
  if (need <= buf->m_BufferSize) return 0;
  if (!buf->m_Expandable) return -1;
  if (need > UINT32_MAX) return -2;
  return Buffer_Expand(buf, n) == 0 ? 0 : -2;
}

// The caller must have secured the room. The early return keeps null pointers away from memcpy
// when a buffer without storage receives zero bytes.
void Append(Buffer* buf, const void* src, uint32_t n) {
  if (n == 0) return;
  memcpy(buf->m_WritePtr, src, n);
  buf->m_WritePtr += n;
  buf->m_DataSize += n;
  buf->m_BytesLeft += n;
}

// Fills the array from its last byte backwards: for the 16-bit value 0x1234, i = 0 puts 0x34 into
// bytes[1] and i = 1 puts 0x12 into bytes[0]. Both failure codes of EnsureRoom become -1.
template <typename T>
int AddBigEndian(Buffer* buf, T v) {
  static_assert(sizeof(T) <= 8);
  if (EnsureRoom(buf, sizeof(T)) != 0) return -1;
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  Append(buf, bytes, sizeof(T));
  return 0;
}

// Assembles the value byte by byte, so neither alignment nor the byte order of the processor
// matters. The bytes 12 34 give 0x1234, or 0x3412 with m_LittleEndian set. A null v still consumes
// the bytes.
template <typename T>
int ReadOrdered(Buffer* buf, T* v) {
  if (buf->m_BytesLeft < sizeof(T)) return 1;
  T out = 0;
  const uint8_t* p = buf->m_ReadPtr;
  if (buf->m_LittleEndian) {
    for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>(out | (static_cast<T>(p[i]) << (8 * i)));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>((out << 8) | p[i]);
  }
  buf->m_ReadPtr += sizeof(T);
  buf->m_BytesLeft -= static_cast<uint32_t>(sizeof(T));
  if (v) *v = out;
  return 0;
}

}  // namespace

// Overwrites the record without freeing what it held, so a buffer in use must go through
// Buffer_Dispose first.
int Buffer_Initialize(Buffer* buf, int32_t size) {
  *buf = Buffer{};
  if (size == 0) return 0;
  // Only the sign of a negative size counts: -1 and -500 both start with 64 bytes.
  uint32_t capacity = size > 0 ? static_cast<uint32_t>(size) : Buffer_DefaultExpandStep;
  auto* storage = static_cast<uint8_t*>(calloc(capacity, 1));
  if (!storage) return -1;
  buf->m_Buffer = storage;
  buf->m_BufferSize = capacity;
  buf->m_WritePtr = storage;
  buf->m_ReadPtr = storage;
  buf->m_Allocated = 1;
  buf->m_Expandable = size < 0 ? 1 : 0;
  buf->m_ExpandStep = Buffer_DefaultExpandStep;
  return 0;
}

// The zeroed record has m_Allocated = 0, so a second call frees nothing.
void Buffer_Dispose(Buffer* buf) {
  if (buf->m_Allocated) free(buf->m_Buffer);
  *buf = Buffer{};
}

// The arguments are checked before the record is touched, so a refused call leaves the old buffer
// intact. Success resets every field, including m_LittleEndian, which must therefore be set
// afterwards; storage the record owned before is not freed.
int Buffer_Attach(Buffer* buf, uint8_t* storage, uint32_t capacity, uint32_t dataSize) {
  if (dataSize > capacity || (!storage && capacity != 0)) return -1;
  *buf = Buffer{};
  buf->m_Buffer = storage;
  buf->m_BufferSize = capacity;
  buf->m_WritePtr = storage ? storage + dataSize : nullptr;
  buf->m_ReadPtr = storage;
  buf->m_DataSize = dataSize;
  buf->m_BytesLeft = dataSize;
  buf->m_ExpandStep = Buffer_DefaultExpandStep;
  return 0;
}

void Buffer_Clear(Buffer* buf) {
  buf->m_WritePtr = buf->m_Buffer;
  buf->m_ReadPtr = buf->m_Buffer;
  buf->m_DataSize = 0;
  buf->m_BytesLeft = 0;
}

int Buffer_Expand(Buffer* buf, uint32_t need) {
  if (!buf->m_Allocated) {
    Log_Puts("WARNING! Trying to expand a non-expandable buffer!!!\r\n");
    return -2;
  }
  // Growing by half the capacity at least keeps a long run of appends linear: a body
  // read 10 KiB at a time would otherwise be copied once per read.
  uint64_t step = need > buf->m_ExpandStep ? need : buf->m_ExpandStep;
  if (step < buf->m_BufferSize / 2) step = buf->m_BufferSize / 2;
  uint64_t capacity = static_cast<uint64_t>(buf->m_BufferSize) + step;
  if (capacity > UINT32_MAX) capacity = static_cast<uint64_t>(buf->m_BufferSize) + need;
  if (capacity > UINT32_MAX || capacity == 0) return -1;
  size_t readOffset = static_cast<size_t>(buf->m_ReadPtr - buf->m_Buffer);
  auto* storage = static_cast<uint8_t*>(realloc(buf->m_Buffer, static_cast<size_t>(capacity)));
  if (!storage) return -1;
  // Writers rely on zeroed room beyond the data (a text's terminator, patched headers).
  memset(storage + buf->m_BufferSize, 0, static_cast<size_t>(capacity - buf->m_BufferSize));
  buf->m_Buffer = storage;
  buf->m_BufferSize = static_cast<uint32_t>(capacity);
  buf->m_WritePtr = storage + buf->m_DataSize;
  buf->m_ReadPtr = storage + readOffset;
  return 0;
}

int Buffer_Reserve(Buffer* buf, uint32_t n) { return EnsureRoom(buf, n); }

int Buffer_AddUInt8(Buffer* buf, uint8_t v) { return AddBigEndian<uint8_t>(buf, v); }
int Buffer_AddInt8(Buffer* buf, int8_t v) { return AddBigEndian<uint8_t>(buf, static_cast<uint8_t>(v)); }
int Buffer_AddUInt16(Buffer* buf, uint16_t v) { return AddBigEndian<uint16_t>(buf, v); }
int Buffer_AddInt16(Buffer* buf, int16_t v) { return AddBigEndian<uint16_t>(buf, static_cast<uint16_t>(v)); }
int Buffer_AddUInt32(Buffer* buf, uint32_t v) { return AddBigEndian<uint32_t>(buf, v); }
int Buffer_AddInt32(Buffer* buf, int32_t v) { return AddBigEndian<uint32_t>(buf, static_cast<uint32_t>(v)); }
int Buffer_AddUInt64(Buffer* buf, uint64_t v) { return AddBigEndian<uint64_t>(buf, v); }
int Buffer_AddInt64(Buffer* buf, int64_t v) { return AddBigEndian<uint64_t>(buf, static_cast<uint64_t>(v)); }

// Copies the bit pattern rather than converting the number: 1.0f is 0x3F800000 and is stored as 3F
// 80 00 00.
int Buffer_AddFloat(Buffer* buf, float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return AddBigEndian<uint32_t>(buf, bits);
}

int Buffer_AddDouble(Buffer* buf, double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return AddBigEndian<uint64_t>(buf, bits);
}

// The source must not lie inside this buffer if it may grow, because growth frees the old storage
// before the copy. Room is made before src is checked, so a refused null source can still leave a
// larger capacity. Zero bytes from a null source succeed.
int Buffer_AddBuffer(Buffer* buf, const void* src, uint32_t n) {
  int room = EnsureRoom(buf, n);
  if (room == -1) {
    wrintf("Buffer_AddBuffer ERROR!(%p): _Buffer->m_DataSize = %u, _Size = %u, _Buffer->m_BufferSize = %u\r\n",
           static_cast<void*>(buf), buf->m_DataSize, n, buf->m_BufferSize);
    return -1;
  }
  if (room != 0) return -2;
  if (n && !src) return -1;
  Append(buf, src, n);
  return 0;
}

int Buffer_AddBuffer_Debug(Buffer* buf, const void* src, uint32_t n) { return Buffer_AddBuffer(buf, src, n); }

// Formats straight into the free space and, if that was too small, grows and formats again. The
// second pass needs its own argument list, because the first vsnprintf uses up ap.
int Buffer_Addsprintf(Buffer* buf, const char* format, ...) {
  uint32_t room = buf->m_BufferSize - buf->m_DataSize;
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  // A buffer without storage formats into nothing, only to learn the length.
  int n = vsnprintf(reinterpret_cast<char*>(buf->m_WritePtr), buf->m_WritePtr ? room : 0, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  // The terminating zero needs room too: 10 characters do not fit into 10 free bytes. On failure,
  // cut-off text may lie past the write end, but the sizes do not count it.
  if (static_cast<uint64_t>(n) + 1 > room) {
    if (!buf->m_Expandable) {
      va_end(again);
      return -2;
    }
    if (static_cast<uint64_t>(buf->m_DataSize) + static_cast<uint64_t>(n) + 1 > UINT32_MAX ||
        Buffer_Expand(buf, static_cast<uint32_t>(n) + 1) != 0) {
      va_end(again);
      return -3;
    }
    room = buf->m_BufferSize - buf->m_DataSize;
    int m = vsnprintf(reinterpret_cast<char*>(buf->m_WritePtr), room, format, again);
    // A different length on the second pass means the arguments changed in between, so the text is
    // not counted.
    if (m < 0 || m != n) {
      va_end(again);
      return -4;
    }
  }
  va_end(again);
  // The write end stops on the terminating zero, so the next append overwrites it and texts join
  // without a gap.
  buf->m_WritePtr += n;
  buf->m_DataSize += static_cast<uint32_t>(n);
  buf->m_BytesLeft += static_cast<uint32_t>(n);
  return n;
}

int Buffer_WriteBuffer(Buffer* buf, uint32_t pos, const void* src, uint32_t n) {
  uint64_t end = static_cast<uint64_t>(pos) + n;
  // Keeps n within the range of the int that is returned.
  if (end > INT32_MAX) return -1;
  if (end > buf->m_BufferSize) {
    if (!buf->m_Expandable) return -1;
    // Asks for the shortfall alone: pos 60 and n = 10 with 64 bytes of capacity ask for 6, which
    // Buffer_Expand raises to at least m_ExpandStep.
    if (Buffer_Expand(buf, static_cast<uint32_t>(end - buf->m_BufferSize)) != 0) return -1;
  }
  if (n && !src) return -1;
  if (n) memcpy(buf->m_Buffer + pos, src, n);
  return static_cast<int>(n);
}

// Does not grow the buffer, since the bytes must already be in place at m_WritePtr.
int Buffer_ForwardWrite(Buffer* buf, uint32_t n) {
  if (static_cast<uint64_t>(buf->m_DataSize) + n > buf->m_BufferSize) {
    wrintf("Buffer_ForwardWrite: %i\r\n", -1);
    return -1;
  }
  buf->m_WritePtr += n;
  buf->m_DataSize += n;
  buf->m_BytesLeft += n;
  return 0;
}

int Buffer_PushDataForward(Buffer* buf, uint32_t n) {
  int room = EnsureRoom(buf, n);
  if (room != 0) {
    wrintf("Buffer_PushDataForward(%u): %i\r\n", n, -1);
    return -1;
  }
  if (n == 0) return 0;
  // The ranges can overlap, hence memmove. With 5 data bytes and n = 2, bytes 0 to 4 move to 2 to
  // 6 and bytes 0 and 1 become zero. If nothing was read yet, m_BytesLeft goes from 5 to 7 and
  // reading starts with the new header.
  memmove(buf->m_Buffer + n, buf->m_Buffer, buf->m_DataSize);
  memset(buf->m_Buffer, 0, n);
  buf->m_WritePtr += n;
  buf->m_DataSize += n;
  buf->m_BytesLeft += n;
  return 0;
}

int Buffer_ReadUInt8(Buffer* buf, uint8_t* v) { return ReadOrdered<uint8_t>(buf, v); }

// Reads through the unsigned type, so the shifts never touch a negative value; the byte 0xFF comes
// out as -1. The other signed readers work the same way.
int Buffer_ReadInt8(Buffer* buf, int8_t* v) {
  uint8_t u;
  if (ReadOrdered<uint8_t>(buf, &u)) return 1;
  if (v) *v = static_cast<int8_t>(u);
  return 0;
}

int Buffer_ReadUInt16(Buffer* buf, uint16_t* v) { return ReadOrdered<uint16_t>(buf, v); }

int Buffer_ReadInt16(Buffer* buf, int16_t* v) {
  uint16_t u;
  if (ReadOrdered<uint16_t>(buf, &u)) return 1;
  if (v) *v = static_cast<int16_t>(u);
  return 0;
}

int Buffer_ReadUInt32(Buffer* buf, uint32_t* v) { return ReadOrdered<uint32_t>(buf, v); }

int Buffer_ReadInt32(Buffer* buf, int32_t* v) {
  uint32_t u;
  if (ReadOrdered<uint32_t>(buf, &u)) return 1;
  if (v) *v = static_cast<int32_t>(u);
  return 0;
}

int Buffer_ReadUInt64(Buffer* buf, uint64_t* v) { return ReadOrdered<uint64_t>(buf, v); }

int Buffer_ReadInt64(Buffer* buf, int64_t* v) {
  uint64_t u;
  if (ReadOrdered<uint64_t>(buf, &u)) return 1;
  if (v) *v = static_cast<int64_t>(u);
  return 0;
}

// The byte order is applied to the whole 32-bit pattern before it is copied into the float.
int Buffer_ReadFloat(Buffer* buf, float* v) {
  uint32_t bits;
  if (ReadOrdered<uint32_t>(buf, &bits)) return 1;
  if (v) memcpy(v, &bits, sizeof bits);
  return 0;
}

int Buffer_ReadDouble(Buffer* buf, double* v) {
  uint64_t bits;
  if (ReadOrdered<uint64_t>(buf, &bits)) return 1;
  if (v) memcpy(v, &bits, sizeof bits);
  return 0;
}

// Raw bytes are copied in stored order, whatever m_LittleEndian says.
int Buffer_Read(Buffer* buf, void* dst, uint32_t n) {
  if (buf->m_BytesLeft < n) return 1;
  if (dst && n) memcpy(dst, buf->m_ReadPtr, n);
  buf->m_ReadPtr += n;
  buf->m_BytesLeft -= n;
  return 0;
}

int Buffer_SetReadPtr(Buffer* buf, const uint8_t* p) {
  // Compared as integers: the pointer may come from anywhere.
  auto at = reinterpret_cast<uintptr_t>(p);
  auto start = reinterpret_cast<uintptr_t>(buf->m_Buffer);
  if (at < start) {
    Log_Puts("_Ptr < _Buffer->m_Buffer!\r\n");
    Log_Printf("_Ptr: %p, m_Buffer: %p\r\n", static_cast<const void*>(p), static_cast<void*>(buf->m_Buffer));
    return -1;
  }
  if (buf->m_DataSize == 0) {
    buf->m_BytesLeft = 0;
    if (at > start) return -3;
    buf->m_ReadPtr = buf->m_Buffer;
    return 0;
  }
  if (at > start + buf->m_DataSize) {
    Log_Puts("_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r\n");
    Log_Printf("_Ptr: %p, m_Buffer: %p, m_DataSize: %u, added: %p, m_BytesLeft: %u\r\n", static_cast<const void*>(p),
           static_cast<void*>(buf->m_Buffer), buf->m_DataSize, static_cast<void*>(buf->m_Buffer + buf->m_DataSize),
           buf->m_BytesLeft);
    return -2;
  }
  size_t offset = at - start;
  buf->m_ReadPtr = buf->m_Buffer + offset;
  buf->m_BytesLeft = buf->m_DataSize - static_cast<uint32_t>(offset);
  return 0;
}

// Makes all data readable again from the start without changing it.
void Buffer_ResetRead(Buffer* buf) {
  buf->m_ReadPtr = buf->m_Buffer;
  buf->m_BytesLeft = buf->m_DataSize;
}

uint8_t* Buffer_GetReadPtr(Buffer* buf) { return buf->m_ReadPtr; }

int Buffer_ReadFromFile(Buffer* buf, const char* path) {
  if (!path) return -1;
  // The owner closes the file on every return path below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
  if (!file) return -1;
  // Room for the whole file first, so a large file does not grow the buffer step by step.
  struct stat st {};
  // The size is only used to reserve room. Pipes, and files that report size 0, skip this step and
  // grow the buffer while they are read.
  if (fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX - buf->m_DataSize) return -2;
    if (EnsureRoom(buf, static_cast<uint32_t>(st.st_size)) != 0) return -2;
  }
  uint8_t chunk[255];
  for (;;) {
    size_t got = fread(chunk, 1, sizeof chunk, file.get());
    if (got > 0 && Buffer_AddBuffer(buf, chunk, static_cast<uint32_t>(got)) != 0) return -2;
    // A short read means end of file or an error; ferror below tells them apart. Chunks appended
    // before a failure stay in the buffer.
    if (got < sizeof chunk) break;
  }
  if (ferror(file.get())) return -3;
  return 0;
}
