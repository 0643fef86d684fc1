#pragma once
// A carrier for the link fuzzers: reads hand out the input in pieces of a fixed size,
// writes take everything.
#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzFeed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t piece;  // bytes offered per read
};

inline int FuzzFeed_Read(void* c, uint8_t* out, int32_t capacity) {
  auto* f = static_cast<FuzzFeed*>(c);
  size_t n = f->size - f->pos;
  if (n > f->piece) n = f->piece;
  if (n > static_cast<size_t>(capacity)) n = static_cast<size_t>(capacity);
  std::memcpy(out, f->data + f->pos, n);
  f->pos += n;
  return static_cast<int>(n);
}
inline int FuzzFeed_Write(void*, const uint8_t*, int32_t length) { return length; }
