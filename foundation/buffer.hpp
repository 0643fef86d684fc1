#pragma once
#include <cstdint>

// Byte buffer with a write end and an independent read pointer. Every binary message and
// file format is built and taken apart with it.
//
// All multi-byte writes are big-endian. Reads are big-endian unless m_LittleEndian is set.
//
// Three kinds of storage:
//   - fixed (Buffer_Initialize with size > 0): allocated once, never grows;
//   - expandable (size < 0): starts with 64 bytes and grows by at least m_ExpandStep and
//     at least half its capacity (so n appended bytes cost O(n) copying in all);
//   - external (Buffer_Initialize with size 0 and then Buffer_Attach, or a zeroed record):
//     the buffer does not own the storage (m_Allocated = 0) and can never grow or free it.
//
// Buffer_Expand is the only place where storage moves; raw pointers into an expandable
// buffer must be re-read after a write.

struct Buffer {
  uint8_t* m_Buffer;        // start of the storage
  uint32_t m_BufferSize;    // capacity in bytes
  uint8_t* m_WritePtr;      // next byte to write (m_Buffer + m_DataSize)
  uint8_t* m_ReadPtr;       // next byte to read
  uint32_t m_DataSize;      // bytes written so far
  uint32_t m_BytesLeft;     // bytes between m_ReadPtr and the end of the data
  uint8_t m_Allocated;      // storage allocated by the buffer (only such a buffer can grow)
  uint8_t m_Expandable;     // writers may grow the storage
  int32_t m_LittleEndian;   // non-zero: multi-byte reads are little-endian
  uint32_t m_ExpandStep;    // minimum growth in bytes
};

inline constexpr uint32_t Buffer_DefaultExpandStep = 64;

// size > 0: fixed buffer of size bytes; size < 0: expandable buffer of 64 bytes;
// size == 0: the record is only zeroed. 0, or -1 when the allocation fails.
int Buffer_Initialize(Buffer* buf, int32_t size);
// Frees the storage when the buffer owns it and zeroes the record.
void Buffer_Dispose(Buffer* buf);

// Lays a non-owning buffer over caller storage of `capacity` bytes of which the first
// `dataSize` are already data (readable at once). It never grows or frees the storage.
// 0, or -1 when dataSize > capacity or the storage is null with a non-zero capacity.
int Buffer_Attach(Buffer* buf, uint8_t* storage, uint32_t capacity, uint32_t dataSize);

// Drops all data (capacity, flags and storage stay).
void Buffer_Clear(Buffer* buf);

// Grows the capacity by max(need, m_ExpandStep, capacity / 2). 0; -1 out of memory (old storage stays);
// -2 when the buffer does not own its storage.
int Buffer_Expand(Buffer* buf, uint32_t need);

// Makes sure n more bytes can be appended, growing an expandable buffer.
// 0; -1 no room in a fixed buffer; -2 growth failed.
int Buffer_Reserve(Buffer* buf, uint32_t n);

// Writers: 0, or -1 when the bytes do not fit (fixed) or growth failed.
int Buffer_AddUInt8(Buffer* buf, uint8_t v);
int Buffer_AddInt8(Buffer* buf, int8_t v);
int Buffer_AddUInt16(Buffer* buf, uint16_t v);
int Buffer_AddInt16(Buffer* buf, int16_t v);
int Buffer_AddUInt32(Buffer* buf, uint32_t v);
int Buffer_AddInt32(Buffer* buf, int32_t v);
int Buffer_AddUInt64(Buffer* buf, uint64_t v);
int Buffer_AddInt64(Buffer* buf, int64_t v);
int Buffer_AddFloat(Buffer* buf, float f);
int Buffer_AddDouble(Buffer* buf, double d);

// n raw bytes. 0; -1 a fixed buffer is too small (logged); -2 growth failed.
int Buffer_AddBuffer(Buffer* buf, const void* src, uint32_t n);
int Buffer_AddBuffer_Debug(Buffer* buf, const void* src, uint32_t n);

// Formatted text appended at the write end; the terminating zero is written but not
// counted. Characters appended; -1 formatting error; -2 does not fit a fixed buffer;
// -3 growth failed; -4 formatting error on the second attempt.
int Buffer_Addsprintf(Buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies n bytes to offset pos from the start, growing an expandable buffer to cover
// pos + n; sizes and pointers are not changed. n, or -1.
int Buffer_WriteBuffer(Buffer* buf, uint32_t pos, const void* src, uint32_t n);

// For a writer that filled n bytes directly at m_WritePtr (after Buffer_Reserve): advances
// the write end and both sizes by n. 0, or -1 (logged) when n bytes do not fit.
int Buffer_ForwardWrite(Buffer* buf, uint32_t n);

// Moves the data n bytes towards the end, zero-fills the first n bytes and advances the
// write end and both sizes by n, leaving room for a header written with
// Buffer_WriteBuffer. The read pointer keeps its offset. 0, or -1 (logged).
int Buffer_PushDataForward(Buffer* buf, uint32_t n);

// Readers: 0, or 1 when not enough data is left (nothing moves).
int Buffer_ReadUInt8(Buffer* buf, uint8_t* v);
int Buffer_ReadInt8(Buffer* buf, int8_t* v);
int Buffer_ReadUInt16(Buffer* buf, uint16_t* v);
int Buffer_ReadInt16(Buffer* buf, int16_t* v);
int Buffer_ReadUInt32(Buffer* buf, uint32_t* v);
int Buffer_ReadInt32(Buffer* buf, int32_t* v);
int Buffer_ReadUInt64(Buffer* buf, uint64_t* v);
int Buffer_ReadInt64(Buffer* buf, int64_t* v);
int Buffer_ReadFloat(Buffer* buf, float* v);
int Buffer_ReadDouble(Buffer* buf, double* v);
// n raw bytes into dst (dst may be null to skip them).
int Buffer_Read(Buffer* buf, void* dst, uint32_t n);

// 0; -1 before the storage; -2 beyond the data; -3 the buffer is empty and p lies past
// its start (nothing is left to read).
int Buffer_SetReadPtr(Buffer* buf, const uint8_t* p);
void Buffer_ResetRead(Buffer* buf);
uint8_t* Buffer_GetReadPtr(Buffer* buf);

// Appends a whole file. 0; -1 the file cannot be opened; -2 appending failed;
// -3 reading failed.
int Buffer_ReadFromFile(Buffer* buf, const char* path);
