// The firmware loader's remote inputs on arbitrary bytes (first byte: which): a firmware
// file through the file checks, or a message from the module (heartbeat, "Programmed",
// "Erased", "Verified") to a client in the middle of programming. An accepted file has
// exactly the verify record behind its last line; the client never reads past its file
// and never takes a name that is no identifier into a path.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/bootloader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

namespace {

void File(const uint8_t* data, size_t size) {
  QuasarBootloader_FileHeader h{};
  if (QuasarBootloader_CheckFile(data, static_cast<uint32_t>(size), &h) != QuasarBootloader_File_OK) return;
  uint64_t at = h.m_LinesOffset;
  for (uint32_t i = 0; i < h.m_LineCount; ++i) at += 1u + data[at];
  if (at + BootWire::VerifyRecordSize != size) __builtin_trap();
}

// A client programming a small file, then the fuzzed message.
void Message(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"Heartbeat", "HeartBeat", "Programmed", "Erased", "Verified", "Other"};
  if (size < 2) return;
  QuasarBootloader_HWInfo info{};
  std::strcpy(info.modelName, "KivoIO");
  std::strcpy(info.fwRelease, "stable");
  QuasarBootloaderClient c{};
  QuasarBootloaderClient_Initialize(&c, nullptr, "HW", "https://127.0.0.1/KivoController/firmware2", &info);
  const uint8_t file[] = {3, 0, 0, 0, 0xAA, 2, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buffer_AddBuffer(&c.m_File, file, sizeof file);
  c.m_State = (data[0] & 1) ? QuasarBootloaderClient_State_Programing : QuasarBootloaderClient_State_Idle;
  c.m_LastState = c.m_State;
  c.m_LineSize = 4;
  c.m_LinesTotal = 2;
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
  ComMessage_SetMethodString(&m, kMethods[(data[0] >> 1) % 6]);
  Buffer_AddBuffer(&m.body, data + 1, static_cast<uint32_t>(size - 1));
  QuasarBootloaderClient_MessageReceived(&c, &m, 1000);
  if (info.modelName[BootWire::ModelNameMax] != 0 || info.fwRelease[BootWire::ReleaseMax] != 0) __builtin_trap();
  if (c.m_File.m_BytesLeft > c.m_File.m_DataSize || c.m_LinesDone > 1) __builtin_trap();
  if (QuasarBootloader_NameIsSafe(info.modelName) && (std::strstr(info.modelName, "..") || std::strchr(info.modelName, '/')))
    __builtin_trap();
  ComMessage_Dispose(&m);
  QuasarBootloaderClient_Dispose(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80)
    Message(data + 1, size - 1);
  else
    File(data + 1, size - 1);
  return 0;
}
