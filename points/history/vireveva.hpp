#pragma once
#include <cstdint>

#include "foundation/comvalue.hpp"
#include "foundation/fileeeprom.hpp"
#include "foundation/uuid.hpp"
#include "foundation/wstring.hpp"

// One history: the samples of one value at a fixed interval in one ".cdb" file. The sample
// of a time lives at a position computed from the time, so reads and writes are random
// access and no index is held in memory.
//
// File layout (all integers big-endian):
//   0  version (2; 0 to 2 are read)      1 id (16)      17 start ms     25 end ms
//   33 interval ms     41 type     42 tag (8, NUL-padded)     50 CRC of bytes 1..49
// then groups of eight samples from byte 52: eight slots, the presence mask (bit h = slot h
// holds a sample) and a second mask (bit h cleared whenever slot h is written).
// BOOL packs its eight values into one byte. STRING and BUFFER slots are 129 bytes, their
// raw body form (a BUFFER slot starts with its length byte), so a sample reads back as it
// was written.

inline constexpr uint8_t VireveVA_Version = 2;
inline constexpr uint32_t VireveVA_HeaderSize = 52;
inline constexpr uint32_t VireveVA_TagSize = 8;
inline constexpr uint32_t VireveVA_GroupSamples = 8;
// A sample may lie at most this far beyond the stored groups (at least one group): a wild
// time must not make the file grow by gigabytes of empty groups.
inline constexpr uint64_t VireveVA_MaxGapMs = 86400000ull;
// The largest resampled copy that is built (it travels in one reply).
inline constexpr uint64_t VireveVA_MaxCopySize = 65535;

struct VireveVA {
  uint8_t m_ID[16];
  char m_IDText[uuid_TextLength + 1];
  wString m_Path;
  uint8_t m_Version;
  uint64_t m_Start;
  uint64_t m_End;
  uint64_t m_Interval;
  uint8_t m_Type;
  uint8_t m_Tag[VireveVA_TagSize];
  uint16_t m_HeaderCRC;
  FileEEPROM m_File;
};

// Bytes of one slot of a type (BOOL 0: its values share the group's first byte), and of a
// group of eight with its two masks. -1 for a type above 17.
int VireveVA_SlotSize(uint8_t type);
int VireveVA_GroupSize(uint8_t type);

// The header check: CRC-16 (reflected 0x8408, preset 0xFFFF, ones' complement) of bytes
// 1 to 49 of the header.
uint16_t VireveVA_HeaderCRC(const uint8_t header[VireveVA_HeaderSize]);

// folder "" (the working directory), "cdb" or "/tmp"; name a UUID in canonical text, or
// null/"" for a new random id. 1 file created (empty), 0 an existing file's header read;
// -1 the folder cannot be made; -2 name not a UUID text; -3 the file cannot be opened;
// -4 bad header (the file is moved aside to "<name>.bad"); -5 another open failure.
int VireveVA_Initialize(VireveVA* db, const char* folder, const char* name);

// Starts the file afresh: start 0 = now, aligned down to a multiple of the interval; the
// file becomes the 52-byte header alone (written atomically). 0; -1 no file open (or it
// could not be reopened); -2 interval 0.
int VireveVA_Create(VireveVA* db, uint64_t start, uint64_t interval, uint8_t type);

// 0; -1 fewer than 52 bytes; -2 version above 2; -3 CRC mismatch; -4 interval 0.
int VireveVA_ReadHeader(VireveVA* db);
// Writes the header with end recomputed from the file size. 0, or -1.
int VireveVA_WriteHeader(VireveVA* db);

// Decodes a 52-byte header into db's fields (end from the file size given) without
// touching the file; the codes of VireveVA_ReadHeader from -2 on.
int VireveVA_DecodeHeader(VireveVA* db, const uint8_t header[VireveVA_HeaderSize], uint64_t fileSize);
// The value of slot h of one group's bytes (VireveVA_GroupSize(type) of them): 0 with *out
// set; -3 slot empty; -1 type above 17 or slot above 7; -2 undecodable value.
int VireveVA_DecodeSlot(uint8_t type, const uint8_t* group, uint32_t groupSize, uint32_t slot, ComValue* out);

// Stores a sample; *time (0 = now) becomes the sample's aligned time. 0 written; 1 the
// slot already holds that value; -1 type mismatch (FLOAT and DOUBLE convert); -2 history
// type above 17; -3 time before start; -4 value cannot be encoded or the old one decoded;
// -5 the sample's offset would not fit a 32-bit file address; -6 the sample lies more than
// a day of samples (at least one group) beyond the stored groups; -7 the file could not be
// written (the presence bit is set only after the value is in place).
int VireveVA_SetValue(VireveVA* db, uint64_t* time, const ComValue* value);

// Reads the sample of *time (set to the aligned time). With fallback a time beyond the
// stored groups is taken back to the last stored sample and stepped back until a group is
// found. 0; -1 history type above 17; -3 no sample; -4 time before start.
int VireveVA_GetValue(VireveVA* db, uint64_t* time, ComValue* value, int fallback);

// Size in bytes of the resampled copy of source over [start, end) at interval, before any
// file is made. 0 with *size set; -1 interval 0.
int VireveVA_CopySize(const VireveVA* source, uint64_t start, uint64_t end, uint64_t interval, uint64_t* size);
// Fills target (initialised, any file content) with source resampled over [start, end) at
// interval: each output time reads source with fallback. 0; -1 interval 0; -2 the copy
// would exceed VireveVA_MaxCopySize; -3 the target file cannot be created.
int VireveVA_CopyResampled(VireveVA* source, VireveVA* target, uint64_t start, uint64_t end, uint64_t interval);

// Flushes (fsync) and closes the file; the record is cleared.
void VireveVA_Dispose(VireveVA* db);
// Creates a record on the heap: the codes of VireveVA_Initialize; *out set for 0 and 1.
int VireveVA_InitializePtr(VireveVA** out, const char* folder, const char* name);
void VireveVA_DisposePtr(VireveVA** db);
