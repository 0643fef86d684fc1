#include "hardware/sim/bootloader.hpp"

#include <algorithm>
#include <cstring>

#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/crc16.hpp"
#include "foundation/md5.hpp"
#include "hardware/bootloader_wire.hpp"
#include "hardware/sim/iomodule.hpp"

using namespace BootWire;

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'F', 'W', '1'};

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

void Emit(IOModule* m, const std::string& json) {
  if (m->m_Event != nullptr) m->m_Event(m->m_EventContext, json);
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}

void Send(IOModule* m, const char* method, const uint8_t* body, uint32_t length) {
  ComMessage* msg = nullptr;
  if (dIdeSession_CreateMessage(m->m_BootSession, nullptr, ComMessage_Type_UnAck, method, -1, &msg) != 0) {
    if (msg != nullptr) dIdeSession_DestroyMessage(m->m_Device, msg);
    return;
  }
  msg->highSpeed = 1;
  if ((length > 0 && Buffer_AddBuffer(&msg->body, body, length) != 0) ||
      dIdeSession_SendMessage(m->m_BootSession, msg, 1000, 0, nullptr, nullptr) != 0)
    dIdeSession_DestroyMessage(m->m_Device, msg);
}

void SendHeartbeat(IOModule* m) {
  const IOModuleBoot& b = m->m_Boot;
  uint8_t bytes[96];
  Buffer body{};
  Buffer_Attach(&body, bytes, sizeof bytes, 0);
  Buffer_AddUInt8(&body, HeartbeatVersion);
  Buffer_AddUInt8(&body, b.m_Mode);
  Buffer_AddUInt8(&body, b.m_ModelID);
  Buffer_AddBuffer(&body, b.m_ModelName.c_str(), static_cast<uint32_t>(b.m_ModelName.size() + 1));
  Buffer_AddUInt8(&body, b.m_HwVersion);
  Buffer_AddUInt8(&body, b.m_HwBeta);
  Buffer_AddUInt32(&body, b.m_FwVersion);
  if (b.m_Mode == Mode_Firmware) {
    Buffer_AddUInt32(&body, m->m_Settings.m_FWTarget);
    Buffer_AddBuffer(&body, m->m_Settings.m_FWRelease, static_cast<uint32_t>(std::strlen(m->m_Settings.m_FWRelease) + 1));
  }
  Send(m, MethodHeartbeat, bytes, body.m_DataSize);
}

void Reboot(IOModule* m, uint64_t now) {
  m->m_Boot.m_RebootAt = now + IOModuleBoot_RebootMs;
  m->m_Silent = 1;
  ++m->m_Boot.m_Reboots;
}

// An armed fault for this step strikes: true when the step must not be answered.
bool Strikes(IOModule* m, int step, uint64_t now) {
  IOModuleBoot& b = m->m_Boot;
  if (b.m_FaultKind == IOModuleBoot_Fault_None || b.m_FaultStep != step) return false;
  if (step == IOModuleBoot_Step_Program && b.m_Lines < b.m_FaultAfter) return false;
  const int kind = b.m_FaultKind;
  b.m_FaultKind = IOModuleBoot_Fault_None;
  static const char* const kKinds[] = {"none", "fail", "silent", "reboot"};
  static const char* const kSteps[] = {"erase", "program", "verify"};
  Emit(m, std::string("{\"event\":\"fault\",\"kind\":\"") + kKinds[kind] + "\",\"step\":\"" + kSteps[step] +
              "\",\"lines\":" + std::to_string(b.m_Lines) + "}");
  if (kind == IOModuleBoot_Fault_Silent) {
    m->m_Silent = 1;
    b.m_SilentUntil = b.m_FaultMs > 0 ? now + b.m_FaultMs : 0;
  } else if (kind == IOModuleBoot_Fault_Reboot) {
    // A reboot in the middle of an erase leaves the flash half erased: no valid image.
    if (step == IOModuleBoot_Step_Erase) std::memset(b.m_Flash.data(), 0xFF, IOModuleBoot_DescriptorSize);
    Reboot(m, now);
  }
  return true;
}

void Erase(IOModule* m, uint64_t now) {
  if (Strikes(m, IOModuleBoot_Step_Erase, now)) return;
  IOModuleBoot& b = m->m_Boot;
  b.m_Mode = Mode_Bootloader;  // a running firmware hands over to its boot loader
  b.m_FwVersion = 0;
  std::memset(b.m_Flash.data(), 0xFF, b.m_Flash.size());
  b.m_ImageEnd = 0;
  b.m_Lines = 0;
  b.m_ImageChanged = 1;
  ++b.m_Erases;
  Emit(m, "{\"event\":\"erased\"}");
  Send(m, MethodErased, nullptr, 0);
}

void Program(IOModule* m, ComMessage* msg, uint64_t now) {
  IOModuleBoot& b = m->m_Boot;
  float progress = 0;
  const uint8_t* line = nullptr;
  if (Buffer_ReadFloat(&msg->body, &progress) != 0 || (line = Buffer_GetReadPtr(&msg->body)) == nullptr ||
      msg->body.m_BytesLeft < 5u || msg->body.m_BytesLeft != 1u + line[0] || line[0] < 4) {
    ++b.m_Refused;
    return;
  }
  const uint32_t address = Be32(line + 1), count = line[0] - 4u;
  if (address < b.m_Base || address - b.m_Base > b.m_Flash.size() || count > b.m_Flash.size() - (address - b.m_Base)) {
    ++b.m_Refused;
    Emit(m, "{\"event\":\"error\",\"text\":\"program line outside the flash\"}");
    return;
  }
  if (Strikes(m, IOModuleBoot_Step_Program, now)) return;
  const uint32_t at = address - b.m_Base;
  for (uint32_t i = 0; i < count; ++i) b.m_Flash[at + i] &= line[5 + i];  // flash bits only clear
  if (at + count > b.m_ImageEnd) b.m_ImageEnd = at + count;
  ++b.m_Lines;
  ++b.m_Programs;
  b.m_ImageChanged = 1;
  if (b.m_Lines == 1 || progress >= 100.0f)
    Emit(m, "{\"event\":\"programming\",\"lines\":" + std::to_string(b.m_Lines) + "}");
  Send(m, MethodProgrammed, line, 1u + line[0]);
}

void Verify(IOModule* m, ComMessage* msg, uint64_t now) {
  IOModuleBoot& b = m->m_Boot;
  uint32_t start = 0, length = 0;
  uint16_t crc = 0;
  if (Buffer_ReadUInt32(&msg->body, &start) != 0 || Buffer_ReadUInt32(&msg->body, &length) != 0 ||
      Buffer_ReadUInt16(&msg->body, &crc) != 0) {
    ++b.m_Refused;
    return;
  }
  if (Strikes(m, IOModuleBoot_Step_Verify, now)) return;
  const bool inside = start >= b.m_Base && start - b.m_Base <= b.m_Flash.size() &&
                      length <= b.m_Flash.size() - (start - b.m_Base);
  const uint16_t have = inside ? IOModuleBoot_Crc(b.m_Flash.data() + (start - b.m_Base), length) : 0;
  ++b.m_Verifies;
  if (!inside || have != crc) {
    Emit(m, "{\"event\":\"verify_failed\",\"crc\":" + std::to_string(have) + ",\"wanted\":" + std::to_string(crc) + "}");
    return;
  }
  Emit(m, "{\"event\":\"verified\",\"length\":" + std::to_string(length) + "}");
  Send(m, MethodVerified, nullptr, 0);
}

}  // namespace

uint16_t IOModuleBoot_Crc(const uint8_t* data, uint32_t length) { return Crc16_Update(0xFFFF, data, length); }

uint32_t IOModuleBoot_ImageVersion(const IOModuleBoot* b) {
  const uint8_t* d = b->m_Flash.data();
  if (b->m_Flash.size() < IOModuleBoot_DescriptorSize || std::memcmp(d, kMagic, 4) != 0) return 0;
  const uint32_t version = Be32(d + 4), length = Be32(d + 8);
  if (length < IOModuleBoot_DescriptorSize || length > b->m_Flash.size()) return 0;
  const uint16_t crc = static_cast<uint16_t>((d[12] << 8) | d[13]);
  if (IOModuleBoot_Crc(d + IOModuleBoot_DescriptorSize, length - IOModuleBoot_DescriptorSize) != crc) return 0;
  return version;
}

void IOModuleBoot_PowerUp(IOModuleBoot* b) {
  const uint32_t version = IOModuleBoot_ImageVersion(b);
  b->m_Mode = version != 0 ? Mode_Firmware : Mode_Bootloader;
  b->m_FwVersion = version;
  b->m_Lines = 0;
}

std::vector<uint8_t> IOModuleBoot_Image(const IOModuleBoot* b) {
  return std::vector<uint8_t>(b->m_Flash.begin(), b->m_Flash.begin() + b->m_ImageEnd);
}

bool IOModuleBoot_LoadImage(IOModuleBoot* b, const std::vector<uint8_t>& image) {
  if (image.size() > b->m_Flash.size()) return false;
  std::fill(b->m_Flash.begin(), b->m_Flash.end(), 0xFF);
  std::copy(image.begin(), image.end(), b->m_Flash.begin());
  b->m_ImageEnd = static_cast<uint32_t>(image.size());
  return true;
}

bool IOModuleBoot_Arm(IOModuleBoot* b, const std::string& kind, const std::string& step, uint32_t after, uint64_t ms) {
  int k = kind == "fail" ? IOModuleBoot_Fault_Fail
          : kind == "silent" ? IOModuleBoot_Fault_Silent
          : kind == "reboot" ? IOModuleBoot_Fault_Reboot
          : kind == "none" ? IOModuleBoot_Fault_None
                           : -1;
  int s = step == "erase" ? IOModuleBoot_Step_Erase
          : step == "program" ? IOModuleBoot_Step_Program
          : step == "verify" ? IOModuleBoot_Step_Verify
                             : -1;
  if (k < 0 || (s < 0 && k != IOModuleBoot_Fault_None)) return false;
  b->m_FaultKind = k;
  b->m_FaultStep = s < 0 ? 0 : s;
  b->m_FaultAfter = after;
  b->m_FaultMs = ms;
  return true;
}

int IOModuleBoot_InLoader(const IOModule* m) {
  return m->m_Boot.m_Mode != Mode_Firmware || m->m_Boot.m_RebootAt != 0 ? 1 : 0;
}

void IOModuleBoot_Work(IOModule* m, uint64_t now) {
  IOModuleBoot& b = m->m_Boot;
  if (b.m_SilentUntil != 0 && now >= b.m_SilentUntil) {
    b.m_SilentUntil = 0;
    m->m_Silent = 0;
    Emit(m, "{\"event\":\"answering\"}");
  }
  if (b.m_RebootAt != 0 && now >= b.m_RebootAt) {
    b.m_RebootAt = 0;
    m->m_Silent = 0;
    IOModuleBoot_PowerUp(&b);
    m->m_SettingsDirty = 1;  // a restarted firmware announces its settings again
    b.m_NextHeartbeat = now;
    Emit(m, std::string("{\"event\":\"rebooted\",\"mode\":\"") + (b.m_Mode == Mode_Firmware ? "firmware" : "bootloader") +
                "\",\"version\":" + std::to_string(b.m_FwVersion) + "}");
  }
  if (m->m_Silent || now < b.m_NextHeartbeat || now < b.m_LastCommand + IOModuleBoot_BusyMs) return;
  b.m_NextHeartbeat = now + b.m_HeartbeatMs;
  SendHeartbeat(m);
}

int IOModuleBoot_Received(IOModule* m, ComMessage* msg, uint64_t now) {
  IOModuleBoot& b = m->m_Boot;
  if (m->m_Silent) return 1;
  if (MethodIs(msg, MethodErase)) {
    b.m_LastCommand = now;
    Erase(m, now);
  } else if (b.m_Mode != Mode_Bootloader) {
    return 1;  // the firmware knows only "Erase" (it hands over to the boot loader)
  } else if (MethodIs(msg, MethodProgram)) {
    b.m_LastCommand = now;
    Program(m, msg, now);
  } else if (MethodIs(msg, MethodVerify)) {
    b.m_LastCommand = now;
    Verify(m, msg, now);
  } else if (MethodIs(msg, MethodReboot)) {
    b.m_LastCommand = 0;
    Emit(m, "{\"event\":\"reboot\"}");
    Reboot(m, now);
  }
  return 1;
}

std::vector<uint8_t> IOModuleBoot_MakeFile(const IOModuleBoot_FileDesc& desc, const std::vector<uint8_t>& payload,
                                           std::vector<uint8_t>* imageOut) {
  std::vector<uint8_t> image(IOModuleBoot_DescriptorSize, 0);
  image.insert(image.end(), payload.begin(), payload.end());
  const uint32_t length = static_cast<uint32_t>(image.size());
  const uint16_t crc = IOModuleBoot_Crc(image.data() + IOModuleBoot_DescriptorSize, length - IOModuleBoot_DescriptorSize);
  std::memcpy(image.data(), kMagic, 4);
  const uint8_t head[] = {static_cast<uint8_t>(desc.m_Version >> 24), static_cast<uint8_t>(desc.m_Version >> 16),
                          static_cast<uint8_t>(desc.m_Version >> 8),  static_cast<uint8_t>(desc.m_Version),
                          static_cast<uint8_t>(length >> 24),         static_cast<uint8_t>(length >> 16),
                          static_cast<uint8_t>(length >> 8),          static_cast<uint8_t>(length),
                          static_cast<uint8_t>(crc >> 8),             static_cast<uint8_t>(crc)};
  std::memcpy(image.data() + 4, head, sizeof head);
  const uint32_t chunk = desc.m_Chunk < 1 ? 1 : desc.m_Chunk > 251 ? 251 : desc.m_Chunk;
  Buffer b{};
  Buffer_Initialize(&b, -1);
  Buffer_AddUInt32(&b, desc.m_CompileTime);
  for (const std::string* s : {&desc.m_Release, &desc.m_ModelName, &desc.m_SwName})
    Buffer_AddBuffer(&b, s->c_str(), static_cast<uint32_t>(s->size() + 1));
  Buffer_AddUInt8(&b, desc.m_ModelID);
  Buffer_AddUInt32(&b, desc.m_Version);
  Buffer_AddBuffer(&b, desc.m_Build.c_str(), static_cast<uint32_t>(desc.m_Build.size() + 1));
  Buffer_AddUInt32(&b, (length + chunk - 1) / chunk);
  for (uint32_t at = 0; at < length; at += chunk) {
    const uint32_t n = length - at < chunk ? length - at : chunk;
    Buffer_AddUInt8(&b, static_cast<uint8_t>(4 + n));
    Buffer_AddUInt32(&b, desc.m_Base + at);
    Buffer_AddBuffer(&b, image.data() + at, n);
  }
  Buffer_AddUInt32(&b, desc.m_Base);
  Buffer_AddUInt32(&b, length);
  Buffer_AddUInt16(&b, IOModuleBoot_Crc(image.data(), length));
  std::vector<uint8_t> file(HashedOffset + b.m_DataSize, 0);
  std::memcpy(file.data() + HashedOffset, b.m_Buffer, b.m_DataSize);
  Buffer_Dispose(&b);
  const uint32_t hashed = static_cast<uint32_t>(file.size() - HashedOffset);
  file[16] = static_cast<uint8_t>(hashed >> 24);
  file[17] = static_cast<uint8_t>(hashed >> 16);
  file[18] = static_cast<uint8_t>(hashed >> 8);
  file[19] = static_cast<uint8_t>(hashed);
  MD5_Hash(file.data() + HashedOffset, hashed, file.data());
  if (imageOut != nullptr) *imageOut = image;
  return file;
}
