#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "hardware/wire.hpp"

// One channel of an I/O module (digital or analogue input or output, RGB light, clock)
// with its value both ways and its configuration record, and the codecs of that record
// and of the type data. The codecs are shared by the controller and the module side.

struct Hardware;
struct Peripheral;

enum Peripheral_SyncState : int32_t {
  Peripheral_Sync_Needed = 0,
  Peripheral_Sync_Outstanding = 1,
  Peripheral_Sync_Done = 2,
};

// The type data of every type that has some: the lead byte (digital mode, analogue input
// type) and up to four configuration words. The words are the module's; the controller
// stores and forwards them unchanged. Which fields a type uses is in its layout.
struct Peripheral_TypeData {
  Peripheral* m_Peripheral;
  uint8_t m_Lead;
  uint64_t m_Words[4];
};

struct Peripheral {
  Hardware* m_Hardware;
  uint16_t m_Id;
  int32_t m_SyncState;       // Peripheral_SyncState
  ComValue m_LocalValue;     // what the controller wants (outputs) or has accepted (inputs)
  ComValue m_RemoteValue;    // what the module last reported
  uint64_t m_RemoteTime;     // monotonic ms of that report (0: none yet)
  uint64_t m_NextSendTime;   // 0: at the next opportunity
  uint64_t m_SaveTime;       // wall-clock ms of the last configuration change
  uint8_t m_Type;
  uint8_t m_Channel;
  uint8_t m_Direction;
  uint8_t m_Option;
  char m_Name[36];
  Peripheral_TypeData* m_TypeData;
  void* m_Owner;             // the one user that claimed it, or null
};

// The header part of a record as read from a file or the wire.
struct Peripheral_Header {
  uint64_t m_SaveTime;
  uint8_t m_Type;
  uint8_t m_Channel;
  uint8_t m_Direction;
  uint8_t m_Option;
  char m_Name[HardwareWire::NameMax + 1];
};

// Type operations, in parallel tables indexed by type (0..10; a null entry: the type has
// no type data). Init: 0, -1 no memory. Read: 0, -1 empty buffer, -2 another version.
// Write: 0, -1 the buffer cannot take it.
using Peripheral_InitFunction = int (*)(Peripheral* peripheral);
using Peripheral_ReadFunction = int (*)(Peripheral* peripheral, Buffer* buffer);
using Peripheral_WriteFunction = int (*)(Peripheral* peripheral, Buffer* buffer);
using Peripheral_DisposeFunction = void (*)(Peripheral* peripheral);
extern const Peripheral_InitFunction Peripheral_Functions_Init[HardwareWire::TypeCount];
extern const Peripheral_ReadFunction Peripheral_Functions_Read[HardwareWire::TypeCount];
extern const Peripheral_WriteFunction Peripheral_Functions_Write[HardwareWire::TypeCount];
extern const Peripheral_DisposeFunction Peripheral_Functions_Dispose[HardwareWire::TypeCount];
// Encoded size of a type's data (version byte included); 0 for types without, and for
// types above 10.
uint32_t Peripheral_Function_FileSize(uint8_t type);

#define PERIPHERAL_DECLARE_KIND(Kind)                                        \
  int Peripheral_##Kind##_Function_Init(Peripheral* peripheral);             \
  int Peripheral_##Kind##_Function_Read(Peripheral* peripheral, Buffer* buffer);  \
  int Peripheral_##Kind##_Function_Write(Peripheral* peripheral, Buffer* buffer); \
  void Peripheral_##Kind##_Function_Dispose(Peripheral* peripheral);
PERIPHERAL_DECLARE_KIND(DigitalInput)
PERIPHERAL_DECLARE_KIND(DigitalOutput)
PERIPHERAL_DECLARE_KIND(AnalogInput)
PERIPHERAL_DECLARE_KIND(AnalogOutput)
PERIPHERAL_DECLARE_KIND(RGB)
PERIPHERAL_DECLARE_KIND(RTC)
#undef PERIPHERAL_DECLARE_KIND

// A new peripheral: sync state 0, empty values, everything else zero. The record is the
// caller's; Peripheral_Dispose frees its type data.
void Peripheral_Initialize(Peripheral* peripheral, Hardware* hardware, uint16_t id);
void Peripheral_Dispose(Peripheral* peripheral);

// Prepares the type data for `type` and parses it from `buffer` when one is given (see
// the type tables). 0; -1 type above 10 (refused, nothing changed); -2 Init failed;
// -3 Read failed (the type data stays, zeroed). The caller sets m_Type afterwards.
int Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* buffer);

// Reads the header of a record: version 2, saveTime, type, channel, direction, option and
// the NUL-terminated name (at most 32 characters are kept). 0; -2 version missing or not 2;
// -3 saveTime; -4 type; -5 channel; -6 direction; -7 option; -8 name without its NUL.
// The type is not checked here (Peripheral_ReadRecord does).
int Peripheral_ReadHeader(Buffer* buffer, Peripheral_Header* header);
// Peripheral_ReadHeader, then the type check: -9 for a type above 10.
int Peripheral_ReadRecord(Buffer* buffer, Peripheral_Header* header);
// Applies a header read from outside: type data from the rest of `buffer` (when not
// null), then the header fields. 0, or Peripheral_SetupType's failure (nothing taken).
int Peripheral_TakeRecord(Peripheral* peripheral, const Peripheral_Header* header, Buffer* buffer);

// Appends the record (header, then the type data when the type has some). 0; -1 the
// header does not fit; -2 the type data cannot be encoded (the header is written).
int Peripheral_WriteRecord(const Peripheral* peripheral, Buffer* buffer);

// Text form of a peripheral type ("DigitalInput", ...; "None" for types without data,
// "Invalid" above 10).
const char* Peripheral_TypeName(uint8_t type);
