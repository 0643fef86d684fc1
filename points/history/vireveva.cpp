/*
 * Reads and writes time-stamped samples in a file by turning a time into a byte offset. Opening
 * loads and checks an existing header; a newly created file has no interval yet, so it must be
 * formatted before samples can be placed. Storing and fetching share one time-to-slot calculation,
 * and a presence bit in the group decides whether a slot counts. The end time is derived from the
 * file size each time rather than taken from the header. Resampling reads one history with
 * fallback and feeds the results to the same internal writer, with its gap check and per-sample
 * sync switched off.
 */
#include "points/history/vireveva.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/crc16.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"

namespace {

constexpr uint16_t kCrcPreset = 0xFFFF;
constexpr uint64_t kAddressLimit = 0x100000000ull;  // file addresses are 32-bit

// Internal write options: the resampled copy is a bounded temporary file, written in one go.
constexpr int kNoGapCheck = 1;
// The caller must then sync once after the last sample, as the resampler does.
constexpr int kNoSync = 2;

// Fills from the last byte backwards, so the lowest byte lands at p[n - 1]: 0x1234 with n = 2
// gives 12 34. Bits above n bytes are dropped.
void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The type may come straight from a file header, so the table is indexed only below the count.
const char* TypeName(uint8_t type) { return type < ComValue_Type_Count ? ComValue_Type_PRI[type] : "NONE"; }

// Counts whole groups only. A BOOL file of 60 bytes has 8 bytes after the header, which is 2
// groups of 3, and the 2 bytes left over are ignored. An unknown type counts as no groups.
uint64_t StoredGroups(uint64_t fileSize, uint8_t type) {
  int g = VireveVA_GroupSize(type);
  if (g <= 0 || fileSize < VireveVA_HeaderSize) return 0;
  return (fileSize - VireveVA_HeaderSize) / static_cast<uint64_t>(g);
}

// a * b + c, saturated: a foreign header may hold any numbers.
uint64_t MulAddSat(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, &p)) return UINT64_MAX;
  return p;
}

// The end is exclusive and covers whole groups: start 1000, interval 10 and 2 groups give 1000 +
// 10 * 8 * 2 = 1160.
uint64_t EndOf(uint64_t start, uint64_t interval, uint64_t groups) {
  return MulAddSat(MulAddSat(interval, VireveVA_GroupSamples, 0), groups, start);
}

// One sample in a new group moves the end by eight intervals, because the file size is what
// counts, not the filled slots.
void RecomputeEnd(VireveVA* db) {
  db->m_End = EndOf(db->m_Start, db->m_Interval, StoredGroups(db->m_File.m_Size, db->m_Type));
}

// The caller sets m_End first; it is encoded as it stands.
void EncodeHeader(const VireveVA* db, uint8_t h[VireveVA_HeaderSize]) {
  memset(h, 0, VireveVA_HeaderSize);
  h[0] = db->m_Version;
  memcpy(h + 1, db->m_ID, 16);
  PutBE(h + 17, db->m_Start, 8);
  PutBE(h + 25, db->m_End, 8);
  PutBE(h + 33, db->m_Interval, 8);
  h[41] = db->m_Type;
  memcpy(h + 42, db->m_Tag, VireveVA_TagSize);
  // Comes last because the CRC covers the fields stored above.
  PutBE(h + 50, VireveVA_HeaderCRC(h), 2);
}

// fflush hands the stdio buffer to the kernel and fdatasync pushes it to storage; without the
// flush, buffered bytes would miss the sync.
int SyncFile(VireveVA* db) {
  if (!db->m_File.m_File) return -1;
  if (fflush(db->m_File.m_File) != 0) return -1;
  return fdatasync(fileno(db->m_File.m_File)) == 0 ? 0 : -1;
}

// The header as the whole file: written beside it, synced and renamed over it, then the
// file is opened again (the old descriptor still names the replaced file).
int WriteHeaderAsFile(VireveVA* db) {
  // A header without groups covers no time, so the end equals the start.
  db->m_End = db->m_Start;
  uint8_t h[VireveVA_HeaderSize];
  EncodeHeader(db, h);
  FileEEPROM_Dispose(&db->m_File);
  int w = AtomicFile_Write(db->m_Path.m_Str, h, sizeof h);
  // Reopened before the write result is examined, so the record has an open file again even when
  // the replacement failed.
  int r = FileEEPROM_Initialize(&db->m_File, db->m_Path.m_Str);
  if (r < 0) {
    wrintf("FileEEPROM_Initialize: %i\r\n", r);
    return -1;
  }
  // AtomicFile_ErrSyncDir is accepted like success; other failures leave m_HeaderCRC unchanged.
  if (w != AtomicFile_Ok && w != AtomicFile_ErrSyncDir) {
    wrintf("AtomicFile_Write: %i\r\n", w);
    return -1;
  }
  db->m_HeaderCRC = static_cast<uint16_t>(GetBE(h + 50, 2));
  return 0;
}

// Where one sample lives, filled by Calculate from a time and the history's start, interval and
// type.
struct Slot {
  uint64_t k;        // sample number
  uint64_t aligned;  // its time
  uint32_t group;    // byte offset of its group
  uint32_t slot;     // h
  int groupSize;
  int slotSize;
};

// Sample number and place of time t. 0; -1 before start (or no interval); -2 the group
// would not fit a 32-bit address.
int Calculate(const VireveVA* db, uint64_t t, Slot* s) {
  // Example with 4-byte slots (34-byte groups), start 1000 and interval 10: t = 1257 gives k = 25
  // and aligned 1250, which is group 3 at byte 52 + 3 * 34 = 154, slot 1.
  if (db->m_Interval == 0 || t < db->m_Start) return -1;
  s->k = (t - db->m_Start) / db->m_Interval;
  s->aligned = db->m_Start + s->k * db->m_Interval;
  s->groupSize = VireveVA_GroupSize(db->m_Type);
  s->slotSize = VireveVA_SlotSize(db->m_Type);
  uint64_t j = s->k / VireveVA_GroupSamples;
  uint64_t g = static_cast<uint64_t>(s->groupSize);
  // Dividing first avoids overflow and makes the whole group, masks included, end within the
  // limit. An unknown type has size -1, which becomes a huge g, so the quotient is 0 and the call
  // returns -2.
  if (j >= (kAddressLimit - VireveVA_HeaderSize) / g) return -2;
  s->group = static_cast<uint32_t>(VireveVA_HeaderSize + j * g);
  s->slot = static_cast<uint32_t>(s->k % VireveVA_GroupSamples);
  return 0;
}

// Reads slot s of the group whose bytes start at `bytes` (slot bytes, or the BOOL byte).
int DecodeValue(uint8_t type, const uint8_t* bytes, uint32_t available, uint32_t slot, ComValue* out) {
  if (type == ComValue_Type_BOOL) {
    if (available < 1) return -2;
    ComValue_SetBool(out, (bytes[0] >> slot) & 1);
    return 0;
  }
  // Decoded into a local so that *out keeps its old value on failure.
  ComValue v;
  ComValue_Clear(&v);
  // The slot holds no type of its own; it comes from the history.
  v.m_Type = type;
  int r = ComValue_ReadFromBuffer(&v, bytes, available);
  if (r < 0) {
    wrintf("ComValue_ReadFromBuffer: %i\r\n", r);
    return -2;
  }
  *out = v;
  return 0;
}

// Reads the value stored in a slot: 0, -1 short read, -2 undecodable.
int ReadSlot(VireveVA* db, const Slot& s, ComValue* out) {
  uint8_t bytes[ComValue_ValueSize];
  uint32_t want;
  uint32_t at;
  if (db->m_Type == ComValue_Type_BOOL) {
    want = 1;
    at = s.group;
  } else {
    // A type with no body bytes has its masks at the group start; one byte is still read there so
    // that the length is never zero.
    want = s.slotSize > 0 ? static_cast<uint32_t>(s.slotSize) : 1;
    at = s.group + s.slot * static_cast<uint32_t>(s.slotSize);
  }
  int n = FileEEPROM_Read(&db->m_File, at, bytes, static_cast<int32_t>(want));
  if (n != static_cast<int>(want)) {
    wrintf("FileEEPROM_Read: %i\r\n", n);
    return -1;
  }
  return DecodeValue(db->m_Type, bytes, want, s.slot, out);
}

// Every check precedes the first write. *time is aligned as soon as the place is known, so it has
// changed even when -5 or -6 is returned, but not for -1, -2 or -3.
int SetValueInternal(VireveVA* db, uint64_t* time, const ComValue* value, int options) {
  if (db->m_Type >= ComValue_Type_Count) return -2;
  ComValue v = *value;
  if (v.m_Type != db->m_Type) {
    if (v.m_Type == ComValue_Type_DOUBLE && db->m_Type == ComValue_Type_FLOAT) {
      // Converting before the comparison below lets a DOUBLE written twice to a FLOAT history
      // match its stored, rounded form.
      ComValue_SetFloat(&v, static_cast<float>(value->m_Value.d));
    } else if (v.m_Type == ComValue_Type_FLOAT && db->m_Type == ComValue_Type_DOUBLE) {
      ComValue_SetDouble(&v, static_cast<double>(value->m_Value.f));
    } else {
      wrintf("%s != %s\r\n", TypeName(v.m_Type), TypeName(db->m_Type));
      return -1;
    }
  }
  uint64_t t = *time ? *time : SystemTimeMS(nullptr);
  Slot s{};
  int c = Calculate(db, t, &s);
  if (c == -1) {
    wrintf("VireveVA_Calculate: %i\r\n", c);
    return -3;
  }
  *time = s.aligned;
  if (c != 0) {
    wrintf("VireveVA_Calculate: %i\r\n", c);
    return -5;
  }
  if (!(options & kNoGapCheck)) {
    // With interval 60000 the allowance is 1440 samples: after 2 stored groups (16 samples),
    // sample 1455 is accepted and 1456 returns -6.
    uint64_t stored = StoredGroups(db->m_File.m_Size, db->m_Type) * VireveVA_GroupSamples;
    uint64_t ahead = VireveVA_MaxGapMs / db->m_Interval;
    // An interval of a day would allow just 1 sample ahead; the minimum of 8 always lets the next
    // group begin.
    if (ahead < VireveVA_GroupSamples) ahead = VireveVA_GroupSamples;
    // The first test also keeps the unsigned subtraction from wrapping.
    if (s.k >= stored && s.k - stored >= ahead) {
      wrintf("VireveVA_Calculate: %i\r\n", -3);
      return -6;
    }
  }

  uint32_t maskAt = s.group + static_cast<uint32_t>(s.groupSize) - 2;
  uint8_t masks[2] = {0, 0};
  // A short read means the group is not in the file yet, so all its slots count as empty.
  if (FileEEPROM_Read(&db->m_File, maskAt, masks, 2) != 2) masks[0] = masks[1] = 0;
  uint8_t bit = static_cast<uint8_t>(1u << s.slot);

  // An occupied slot is compared first, so that repeating a value costs no write. If the old value
  // cannot be read, the slot is left as it is.
  if (masks[0] & bit) {
    ComValue old;
    ComValue_Clear(&old);
    if (ReadSlot(db, s, &old) != 0) {
      wrintf("VireveVA_WriteValue: %i\r\n", -4);
      return -4;
    }
    if (ComValue_Compare(&old, &v) == 0) return 1;
  }

  // The value goes in before the presence bit: a write cut short never shows a sample
  // that is not there.
  if (db->m_Type == ComValue_Type_BOOL) {
    // Eight values share this byte, so it is read, changed in one bit and written back. With
    // 00000101 stored, setting slot 1 to true gives 00000111.
    uint8_t packed = 0;
    if (FileEEPROM_Read(&db->m_File, s.group, &packed, 1) != 1) packed = 0;
    packed = v.m_Value.boolean == 1 ? static_cast<uint8_t>(packed | bit) : static_cast<uint8_t>(packed & ~bit);
    if (FileEEPROM_Write(&db->m_File, s.group, &packed, 1) != 1) return -7;
  } else if (s.slotSize > 0) {
    uint8_t body[ComValue_ValueSize];
    int r = ComValue_WriteToBuffer(&v, body, sizeof body);
    if (r < 0) {
      wrintf("ComValue_WriteToBuffer: %i\r\n", r);
      wrintf("VireveVA_WriteValue: %i\r\n", -5);
      return -4;
    }
    uint32_t at = s.group + s.slot * static_cast<uint32_t>(s.slotSize);
    if (FileEEPROM_Write(&db->m_File, at, body, s.slotSize) != s.slotSize) return -7;
  }
  // Both masks go out in one write, and as the group's last two bytes they also bring a new group
  // to its full length.
  masks[0] = static_cast<uint8_t>(masks[0] | bit);
  masks[1] = static_cast<uint8_t>(masks[1] & ~bit);
  if (FileEEPROM_Write(&db->m_File, maskAt, masks, 2) != 2) return -7;
  if (!(options & kNoSync) && SyncFile(db) != 0) return -7;
  // Only the record is updated here; the end bytes in the file may lag, since opening computes the
  // end again.
  RecomputeEnd(db);
  return 0;
}

}  // namespace

int VireveVA_SlotSize(uint8_t type) {
  if (type >= ComValue_Type_Count) return -1;
  if (type == ComValue_Type_BOOL) return 0;
  // These two have a body size of their own; the other types get theirs from the bit-width table.
  if (type == ComValue_Type_STRING || type == ComValue_Type_BUFFER) return ComValue_GetBodySize(type);
  return ComValue_Type_BitSize[type] / 8;
}

int VireveVA_GroupSize(uint8_t type) {
  if (type >= ComValue_Type_Count) return -1;
  // One byte of packed values plus two masks. By contrast, 129-byte slots give 129 * 8 + 2 = 1034.
  if (type == ComValue_Type_BOOL) return 3;
  return VireveVA_SlotSize(type) * static_cast<int>(VireveVA_GroupSamples) + 2;
}

uint16_t VireveVA_HeaderCRC(const uint8_t header[VireveVA_HeaderSize]) {
  return static_cast<uint16_t>(~Crc16_Update(kCrcPreset, header + 1, 49));
}

// All checks come before the first assignment, so a rejected header leaves db unchanged. The type
// is not checked here: an unknown one counts no groups, and reads and writes refuse it.
int VireveVA_DecodeHeader(VireveVA* db, const uint8_t h[VireveVA_HeaderSize], uint64_t fileSize) {
  if (h[0] > VireveVA_Version) {
    wrintf("VireveVA version missmatch! %u != %u\r\n", static_cast<unsigned>(h[0]), static_cast<unsigned>(VireveVA_Version));
    return -2;
  }
  uint16_t computed = VireveVA_HeaderCRC(h);
  uint16_t stored = static_cast<uint16_t>(GetBE(h + 50, 2));
  if (computed != stored) {
    wrintf("crc error: %u != %u\r\n", static_cast<unsigned>(computed), static_cast<unsigned>(stored));
    return -3;
  }
  uint64_t interval = GetBE(h + 33, 8);
  if (interval == 0) {
    // No sample could be placed; the history is as unusable as a damaged one.
    wrintf("VireveVA_ReadHeader: %i\r\n", -4);
    return -4;
  }
  // The version read is kept, so rewriting this header does not raise it.
  db->m_Version = h[0];
  memcpy(db->m_ID, h + 1, 16);
  uuid_ToString(db->m_ID, db->m_IDText);
  db->m_Start = GetBE(h + 17, 8);
  db->m_Interval = interval;
  db->m_Type = h[41];
  memcpy(db->m_Tag, h + 42, VireveVA_TagSize);
  db->m_HeaderCRC = stored;
  // The end stored in bytes 25 to 32 is passed over in favour of the file size.
  db->m_End = EndOf(db->m_Start, db->m_Interval, StoredGroups(fileSize, db->m_Type));
  return 0;
}

int VireveVA_DecodeSlot(uint8_t type, const uint8_t* group, uint32_t groupSize, uint32_t slot, ComValue* out) {
  int g = VireveVA_GroupSize(type);
  if (g < 0 || slot >= VireveVA_GroupSamples) return -1;
  if (!group || groupSize < static_cast<uint32_t>(g)) return -2;
  // The first mask sits two bytes before the group's end, as in the file.
  if (!((group[g - 2] >> slot) & 1)) return -3;
  int size = VireveVA_SlotSize(type);
  const uint8_t* at = type == ComValue_Type_BOOL ? group : group + slot * static_cast<uint32_t>(size);
  uint32_t available = type == ComValue_Type_BOOL ? 1u : static_cast<uint32_t>(size);
  return DecodeValue(type, at, available, slot, out);
}

int VireveVA_Initialize(VireveVA* db, const char* folder, const char* name) {
  if (!db) return -5;
  // Clears without releasing, so a record in use must be disposed first. After a failure the path
  // may still be held, and VireveVA_Dispose releases it.
  memset(db, 0, sizeof *db);
  db->m_Version = VireveVA_Version;
  if (wString_Initialize(&db->m_Path, 96) != 0) return -5;
  const char* dir = folder ? folder : "";
  if (*dir && Folder_Create(dir) < 0) return -1;
  uint8_t id[uuid_OutputSize];
  if (name && *name) {
    // The id becomes a file name: only an exact UUID text is taken.
    if (!uuid_Validate(name) || uuid_Parse(id, name) != 0) return -2;
  } else {
    uuid_Generate(id);
  }
  // The id buffer holds 16 binary bytes followed by the terminated text.
  memcpy(db->m_ID, id, 16);
  memcpy(db->m_IDText, id + 16, uuid_TextLength + 1);
  if (wString_sprintf(&db->m_Path, "%s%s%s.cdb", dir, *dir ? "/" : "", db->m_IDText) != 0) return -5;

  int r = FileEEPROM_Initialize(&db->m_File, db->m_Path.m_Str);
  if (r == -2) {
    wrintf("FileEEPROM_Initialize: %i\r\n", r);
    return -3;
  }
  if (r < 0) return -5;
  if (r == 1) {
    wrintf("VireveVA Created file %s\r\n", db->m_Path.m_Str);
    return 1;
  }
  if (VireveVA_ReadHeader(db) != 0) {
    // Closed before the file is moved, so the record keeps no handle on it.
    FileEEPROM_Dispose(&db->m_File);
    // Kept as "<name>.bad" rather than deleted: a damaged history is still evidence.
    AtomicFile_SetAside(db->m_Path.m_Str);
    wrintf("VireveVA Removed file %s\r\n", db->m_Path.m_Str);
    return -4;
  }
  return 0;
}

int VireveVA_Create(VireveVA* db, uint64_t start, uint64_t interval, uint8_t type) {
  if (!db || !db->m_File.m_File) {
    wrintf("FileEEPROM_Format: %i\r\n", -1);
    return -1;
  }
  if (interval == 0) return -2;
  if (start == 0) start = SystemTimeMS(nullptr);
  // Start 1234567 with interval 1000 becomes 1234000, so every sample time is a multiple of the
  // interval.
  start -= start % interval;
  db->m_Version = VireveVA_Version;
  db->m_Start = start;
  db->m_End = start;
  db->m_Interval = interval;
  db->m_Type = type;
  // A caller that wants a tag sets it afterwards and writes the header again.
  memset(db->m_Tag, 0, sizeof db->m_Tag);
  if (WriteHeaderAsFile(db) != 0) {
    wrintf("FileEEPROM_Format: %i\r\n", -1);
    return -1;
  }
  return 0;
}

int VireveVA_ReadHeader(VireveVA* db) {
  uint8_t h[VireveVA_HeaderSize];
  int n = FileEEPROM_Read(&db->m_File, 0, h, VireveVA_HeaderSize);
  if (n != static_cast<int>(VireveVA_HeaderSize)) {
    wrintf("FileEEPROM_Read: %i\r\n", n);
    return -1;
  }
  return VireveVA_DecodeHeader(db, h, db->m_File.m_Size);
}

int VireveVA_WriteHeader(VireveVA* db) {
  if (!db || !db->m_File.m_File) return -1;
  // A header-only file is replaced whole; once samples follow, the header is rewritten in
  // place (its CRC tells a torn write) and synced.
  if (db->m_File.m_Size <= VireveVA_HeaderSize) return WriteHeaderAsFile(db);
  // Must precede the encoding, which copies m_End into the header.
  RecomputeEnd(db);
  uint8_t h[VireveVA_HeaderSize];
  EncodeHeader(db, h);
  if (FileEEPROM_Write(&db->m_File, 0, h, VireveVA_HeaderSize) != static_cast<int>(VireveVA_HeaderSize)) return -1;
  if (SyncFile(db) != 0) return -1;
  db->m_HeaderCRC = static_cast<uint16_t>(GetBE(h + 50, 2));
  return 0;
}

// With no options set, the gap limit applies and each stored sample is synced before returning.
int VireveVA_SetValue(VireveVA* db, uint64_t* time, const ComValue* value) {
  if (!db || !time || !value) return -4;
  return SetValueInternal(db, time, value, 0);
}

int VireveVA_GetValue(VireveVA* db, uint64_t* time, ComValue* value, int fallback) {
  if (!db || !time || !value) return -3;
  if (db->m_Type >= ComValue_Type_Count) return -1;
  uint64_t t = *time;
  if (db->m_Interval == 0 || t < db->m_Start) return -4;
  uint64_t groups = StoredGroups(db->m_File.m_Size, db->m_Type);
  uint64_t k = (t - db->m_Start) / db->m_Interval;
  // With 2 stored groups, k = 20 falls in group 2 and is beyond them; fallback then moves k to 15,
  // the last slot of group 1. The presence bit still decides whether that slot yields a value.
  if (k / VireveVA_GroupSamples >= groups) {
    if (!fallback) {
      *time = db->m_Start + k * db->m_Interval;
      return -3;
    }
    // Stepping back one interval at a time ends in the last stored group; go there at once.
    if (groups == 0) return -4;
    k = groups * VireveVA_GroupSamples - 1;
  }
  Slot s{};
  if (Calculate(db, db->m_Start + k * db->m_Interval, &s) != 0) return -3;
  *time = s.aligned;
  uint8_t masks[2];
  if (FileEEPROM_Read(&db->m_File, s.group + static_cast<uint32_t>(s.groupSize) - 2, masks, 2) != 2) return -3;
  if (!((masks[0] >> s.slot) & 1)) return -3;
  // *value is written only on success, whereas *time already holds the aligned time.
  ComValue v;
  ComValue_Clear(&v);
  if (ReadSlot(db, s, &v) != 0) return -3;
  *value = v;
  return 0;
}

int VireveVA_CopySize(const VireveVA* source, uint64_t start, uint64_t end, uint64_t interval, uint64_t* size) {
  if (!source || !size || interval == 0) return -1;
  int g = VireveVA_GroupSize(source->m_Type);
  if (g < 0) g = 2;
  // Clipping and alignment must stay the same as in VireveVA_CopyResampled, or the size would not
  // match the copy.
  uint64_t last = end < source->m_End ? end : source->m_End;
  uint64_t t = start > source->m_Start ? start : source->m_Start;
  if (t >= last || source->m_Interval == 0) {
    *size = VireveVA_HeaderSize;
    return 0;
  }
  t -= t % source->m_Interval;
  // The same rounding VireveVA_Create applies to its start.
  uint64_t targetStart = t - t % interval;
  // The last output time below `last`; the source answers with a time no later than it.
  uint64_t lastTime = t + ((last - 1 - t) / interval) * interval;
  // With source interval 1000, t = 10000, last = 20000 and interval 3000, the target starts at
  // 9000 and the last output time is 19000, so kmax is 3 and one group is enough.
  uint64_t kmax = (lastTime - targetStart) / interval;
  *size = MulAddSat(kmax / VireveVA_GroupSamples + 1, static_cast<uint64_t>(g), VireveVA_HeaderSize);
  return 0;
}

int VireveVA_CopyResampled(VireveVA* source, VireveVA* target, uint64_t start, uint64_t end, uint64_t interval) {
  if (!source || !target || interval == 0) return -1;
  uint64_t size = 0;
  if (VireveVA_CopySize(source, start, end, interval, &size) != 0) return -1;
  // Checked before the target is touched, so a refused copy leaves its file alone.
  if (size > VireveVA_MaxCopySize) return -2;
  // Gives the target a valid empty history even when the range turns out to hold nothing.
  if (VireveVA_Create(target, start, interval, source->m_Type) != 0) return -3;
  uint64_t last = end < source->m_End ? end : source->m_End;
  uint64_t t = start > source->m_Start ? start : source->m_Start;
  if (t >= last || source->m_Interval == 0) return 0;
  t -= t % source->m_Interval;
  // Formats again from the clipped start, so that no empty groups precede the first sample.
  int r = VireveVA_Create(target, t, interval, source->m_Type);
  if (r != 0) {
    wrintf("VireveVA_Create: %i\r\n", r);
    return -3;
  }
  // Creating cleared the tag, so it is copied now and the header written once more.
  memcpy(target->m_Tag, source->m_Tag, VireveVA_TagSize);
  if (VireveVA_WriteHeader(target) != 0) return -3;
  for (; t < last; t += interval) {
    // The read replaces `at` with the source's sample time, and that is the time stored. With
    // source interval 1000 and output interval 250, times 5000 to 5750 all read sample 5000 and
    // fill the one slot for 5000.
    uint64_t at = t;
    ComValue v;
    ComValue_Clear(&v);
    r = VireveVA_GetValue(source, &at, &v, 1);
    if (r != 0) {
      wrintf("VireveVA_GetValue: %i\r\n", r);
    } else {
      // The size check already bounds the file, and a long hole in the source must not stop later
      // samples with -6.
      r = SetValueInternal(target, &at, &v, kNoGapCheck | kNoSync);
      if (r < 0) wrintf("VireveVA_SetValue: %i\r\n", r);
    }
    // Stops before the addition wraps, which would restart the loop at a small time.
    if (t > UINT64_MAX - interval) break;
  }
  SyncFile(target);
  return 0;
}

void VireveVA_Dispose(VireveVA* db) {
  if (!db) return;
  // The file is null after a failed open or an earlier dispose.
  if (db->m_File.m_File) {
    SyncFile(db);
    FileEEPROM_Dispose(&db->m_File);
  }
  wString_Dispose(&db->m_Path);
  memset(db, 0, sizeof *db);
}

int VireveVA_InitializePtr(VireveVA** out, const char* folder, const char* name) {
  if (!out) return -5;
  *out = nullptr;
  auto* db = static_cast<VireveVA*>(calloc(1, sizeof(VireveVA)));
  if (!db) return -5;
  int r = VireveVA_Initialize(db, folder, name);
  if (r < 0) {
    // A failed initialisation can still hold the path string, so freeing the record alone would
    // leak it.
    VireveVA_Dispose(db);
    free(db);
    return r;
  }
  *out = db;
  return r;
}

void VireveVA_DisposePtr(VireveVA** db) {
  // The pointer is nulled below, so a second call returns here.
  if (!db || !*db) return;
  VireveVA_Dispose(*db);
  free(*db);
  *db = nullptr;
}
