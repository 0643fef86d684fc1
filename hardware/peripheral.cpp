#include "hardware/peripheral.hpp"

#include <cstdlib>
#include <cstring>

using namespace HardwareWire;

namespace {

// How a type's data is laid out after its version byte.
struct TypeLayout {
  uint8_t m_HasLead;    // a lead byte (mode, input type) comes first
  uint8_t m_WordBytes;  // size of each configuration word
  uint8_t m_Words;      // number of words
};

constexpr TypeLayout kDigital = {1, 8, 4};   // 1 + 1 + 32 = 34
constexpr TypeLayout kAnalogIn = {1, 4, 3};  // 1 + 1 + 12 = 14
constexpr TypeLayout kAnalogOut = {0, 4, 3}; // 1 + 12 = 13
constexpr TypeLayout kRGB = {0, 0, 0};       // 1
constexpr TypeLayout kRTC = {0, 2, 1};       // 1 + 2 = 3

const TypeLayout* Layout(uint8_t type) {
  switch (type) {
    case Type_DigitalInput:
    case Type_DigitalOutput: return &kDigital;
    case Type_AnalogInput: return &kAnalogIn;
    case Type_AnalogOutput: return &kAnalogOut;
    case Type_RGB: return &kRGB;
    case Type_RTC: return &kRTC;
    default: return nullptr;
  }
}

int TypeInit(Peripheral* p) {
  auto* d = static_cast<Peripheral_TypeData*>(std::calloc(1, sizeof(Peripheral_TypeData)));
  if (d == nullptr) return -1;
  d->m_Peripheral = p;
  p->m_TypeData = d;
  return 0;
}

void TypeDispose(Peripheral* p) {
  std::free(p->m_TypeData);
  p->m_TypeData = nullptr;
}

uint64_t ReadWord(Buffer* b, uint8_t bytes) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < bytes; ++i) {
    uint8_t x = 0;
    Buffer_ReadUInt8(b, &x);
    v = (v << 8) | x;
  }
  return v;
}

// Words are read only while a whole word remains: a short record keeps zeros.
int TypeRead(Peripheral* p, Buffer* b, const TypeLayout& l, bool anyVersionIsEmpty) {
  if (p->m_TypeData == nullptr) return -1;
  uint8_t version = 0;
  if (b == nullptr || Buffer_ReadUInt8(b, &version) != 0) return -1;
  if (version != TypeDataVersion) return anyVersionIsEmpty ? -1 : -2;
  Peripheral_TypeData* d = p->m_TypeData;
  if (l.m_HasLead && b->m_BytesLeft >= 1) Buffer_ReadUInt8(b, &d->m_Lead);
  for (uint8_t i = 0; i < l.m_Words && b->m_BytesLeft >= l.m_WordBytes; ++i) d->m_Words[i] = ReadWord(b, l.m_WordBytes);
  return 0;
}

int TypeWrite(const Peripheral* p, Buffer* b, const TypeLayout& l) {
  if (p->m_TypeData == nullptr) return -1;
  const Peripheral_TypeData* d = p->m_TypeData;
  uint8_t bytes[1 + 1 + 4 * 8];
  uint32_t n = 0;
  bytes[n++] = TypeDataVersion;
  if (l.m_HasLead) bytes[n++] = d->m_Lead;
  for (uint8_t i = 0; i < l.m_Words; ++i)
    for (int k = l.m_WordBytes - 1; k >= 0; --k) bytes[n++] = static_cast<uint8_t>(d->m_Words[i] >> (8 * k));
  return Buffer_AddBuffer(b, bytes, n) == 0 ? 0 : -1;
}

}  // namespace

#define PERIPHERAL_DEFINE_KIND(Kind, layout, anyVersionIsEmpty)                                              \
  int Peripheral_##Kind##_Function_Init(Peripheral* peripheral) { return TypeInit(peripheral); }            \
  int Peripheral_##Kind##_Function_Read(Peripheral* peripheral, Buffer* buffer) {                           \
    return TypeRead(peripheral, buffer, layout, anyVersionIsEmpty);                                         \
  }                                                                                                         \
  int Peripheral_##Kind##_Function_Write(Peripheral* peripheral, Buffer* buffer) {                          \
    return TypeWrite(peripheral, buffer, layout);                                                           \
  }                                                                                                         \
  void Peripheral_##Kind##_Function_Dispose(Peripheral* peripheral) { TypeDispose(peripheral); }
PERIPHERAL_DEFINE_KIND(DigitalInput, kDigital, false)
PERIPHERAL_DEFINE_KIND(DigitalOutput, kDigital, false)
PERIPHERAL_DEFINE_KIND(AnalogInput, kAnalogIn, false)
PERIPHERAL_DEFINE_KIND(AnalogOutput, kAnalogOut, false)
PERIPHERAL_DEFINE_KIND(RGB, kRGB, true)
PERIPHERAL_DEFINE_KIND(RTC, kRTC, false)
#undef PERIPHERAL_DEFINE_KIND

#define KIND_ROW(op) nullptr, nullptr, Peripheral_DigitalInput_Function_##op, Peripheral_DigitalOutput_Function_##op, \
                     nullptr, Peripheral_AnalogInput_Function_##op, Peripheral_AnalogOutput_Function_##op, nullptr,   \
                     nullptr, Peripheral_RGB_Function_##op, Peripheral_RTC_Function_##op
const Peripheral_InitFunction Peripheral_Functions_Init[TypeCount] = {KIND_ROW(Init)};
const Peripheral_ReadFunction Peripheral_Functions_Read[TypeCount] = {KIND_ROW(Read)};
const Peripheral_WriteFunction Peripheral_Functions_Write[TypeCount] = {KIND_ROW(Write)};
const Peripheral_DisposeFunction Peripheral_Functions_Dispose[TypeCount] = {KIND_ROW(Dispose)};
#undef KIND_ROW

uint32_t Peripheral_Function_FileSize(uint8_t type) {
  const TypeLayout* l = Layout(type);
  if (l == nullptr) return 0;
  return 1u + l->m_HasLead + static_cast<uint32_t>(l->m_WordBytes) * l->m_Words;
}

const char* Peripheral_TypeName(uint8_t type) {
  switch (type) {
    case Type_DigitalInput: return "DigitalInput";
    case Type_DigitalOutput: return "DigitalOutput";
    case Type_AnalogInput: return "AnalogInput";
    case Type_AnalogOutput: return "AnalogOutput";
    case Type_RGB: return "RGB";
    case Type_RTC: return "RTC";
    default: return type > TypeMax ? "Invalid" : "None";
  }
}

void Peripheral_Initialize(Peripheral* peripheral, Hardware* hardware, uint16_t id) {
  std::memset(peripheral, 0, sizeof(*peripheral));
  peripheral->m_Hardware = hardware;
  peripheral->m_Id = id;
  peripheral->m_SyncState = Peripheral_Sync_Needed;
}

void Peripheral_Dispose(Peripheral* peripheral) {
  if (peripheral->m_TypeData != nullptr) {
    Peripheral_DisposeFunction dispose =
        peripheral->m_Type <= TypeMax ? Peripheral_Functions_Dispose[peripheral->m_Type] : nullptr;
    if (dispose != nullptr)
      dispose(peripheral);
    else
      TypeDispose(peripheral);
  }
}

int Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* buffer) {
  if (type > TypeMax) return -1;
  if (type != peripheral->m_Type && peripheral->m_TypeData != nullptr) Peripheral_Dispose(peripheral);
  // A type without data keeps none.
  if (Peripheral_Functions_Init[type] == nullptr) {
    if (peripheral->m_TypeData != nullptr) TypeDispose(peripheral);
    return 0;
  }
  if (peripheral->m_TypeData == nullptr && Peripheral_Functions_Init[type](peripheral) != 0) return -2;
  if (buffer != nullptr) {
    std::memset(peripheral->m_TypeData, 0, sizeof(Peripheral_TypeData));
    peripheral->m_TypeData->m_Peripheral = peripheral;
    if (Peripheral_Functions_Read[type](peripheral, buffer) != 0) return -3;
  }
  return 0;
}

int Peripheral_ReadHeader(Buffer* buffer, Peripheral_Header* h) {
  std::memset(h, 0, sizeof(*h));
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0 || version != PeripheralVersion) return -2;
  if (Buffer_ReadUInt64(buffer, &h->m_SaveTime) != 0) return -3;
  if (Buffer_ReadUInt8(buffer, &h->m_Type) != 0) return -4;
  if (Buffer_ReadUInt8(buffer, &h->m_Channel) != 0) return -5;
  if (Buffer_ReadUInt8(buffer, &h->m_Direction) != 0) return -6;
  if (Buffer_ReadUInt8(buffer, &h->m_Option) != 0) return -7;
  const uint8_t* p = Buffer_GetReadPtr(buffer);
  const void* nul = p != nullptr ? std::memchr(p, 0, buffer->m_BytesLeft) : nullptr;
  if (nul == nullptr) return -8;
  const uint32_t length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - p);
  std::memcpy(h->m_Name, p, length < NameMax ? length : NameMax);
  Buffer_SetReadPtr(buffer, p + length + 1);
  return 0;
}

int Peripheral_ReadRecord(Buffer* buffer, Peripheral_Header* header) {
  int rc = Peripheral_ReadHeader(buffer, header);
  if (rc != 0) return rc;
  return header->m_Type > TypeMax ? -9 : 0;
}

int Peripheral_TakeRecord(Peripheral* peripheral, const Peripheral_Header* h, Buffer* buffer) {
  int rc = Peripheral_SetupType(peripheral, h->m_Type, buffer);
  if (rc == -1 || rc == -2) return rc;
  peripheral->m_SaveTime = h->m_SaveTime;
  peripheral->m_Type = h->m_Type;
  peripheral->m_Channel = h->m_Channel;
  peripheral->m_Direction = h->m_Direction;
  peripheral->m_Option = h->m_Option;
  std::memset(peripheral->m_Name, 0, sizeof(peripheral->m_Name));
  std::memcpy(peripheral->m_Name, h->m_Name, NameMax);
  return 0;
}

int Peripheral_WriteRecord(const Peripheral* peripheral, Buffer* buffer) {
  const size_t nameLength = strnlen(peripheral->m_Name, NameMax);
  if (Buffer_AddUInt8(buffer, PeripheralVersion) != 0 || Buffer_AddUInt64(buffer, peripheral->m_SaveTime) != 0 ||
      Buffer_AddUInt8(buffer, peripheral->m_Type) != 0 || Buffer_AddUInt8(buffer, peripheral->m_Channel) != 0 ||
      Buffer_AddUInt8(buffer, peripheral->m_Direction) != 0 || Buffer_AddUInt8(buffer, peripheral->m_Option) != 0 ||
      Buffer_AddBuffer(buffer, peripheral->m_Name, static_cast<uint32_t>(nameLength)) != 0 ||
      Buffer_AddUInt8(buffer, 0) != 0) {
    return -1;
  }
  if (peripheral->m_Type > TypeMax || Peripheral_Functions_Write[peripheral->m_Type] == nullptr) return 0;
  // Write takes a non-const record in the tables' form; it does not change it.
  return Peripheral_Functions_Write[peripheral->m_Type](const_cast<Peripheral*>(peripheral), buffer) == 0 ? 0 : -2;
}
