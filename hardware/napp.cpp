#include "hardware/napp.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"
#include "hardware/bootloader.hpp"
#include "net/httputil.hpp"
#include "runtime/args.hpp"

using namespace HardwareWire;

HardwareNAPP g_HardwareNAPP;
Hardware* g_Hardware = nullptr;

namespace {

// An image whose header does not read back is formatted by the mount; its bytes are kept
// beside it first, so a damaged store is never lost without a trace.
void KeepDamagedImage(HardwareNAPP* napp) {
  uint8_t data[HardwareMemory_DataSize];
  int rc = HardwareMemory_ReadBlock(&napp->m_Memory, 0, data);
  if (rc == 0 && data[0] == HWFS_Version && std::memcmp(data + 1, HWFS_Magic, 4) == 0) return;
  std::vector<uint8_t> bytes(HardwareMemory_DeviceSize);
  int n = FileEEPROM_Read(&napp->m_EEPROM, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
  if (n <= 0) return;
  int w = AtomicFile_Write(HARDWARE_DAMAGED_COPY, bytes.data(), static_cast<size_t>(n), AtomicFile_ModeDefault);
  wrintf("Hardware: %s is damaged (block 0: %i), kept as %s (%i) and formatted\r\n", HardwareMemory_FileName, rc,
         HARDWARE_DAMAGED_COPY, w);
}

int OpenStore(HardwareNAPP* napp) {
  int rc = FileEEPROM_Initialize(&napp->m_EEPROM, HardwareMemory_FileName);
  if (rc < 0) return -1;
  HardwareMemory_InitializeFileEEPROM(&napp->m_Memory, &napp->m_EEPROM);
  if (rc == 0) KeepDamagedImage(napp);
  rc = HWFS_Mount(&napp->m_Fs, &napp->m_Memory);
  if (rc < 0) {
    wrintf("Hardware: HWFS_Mount: %s\r\n", HWFS_Error_String(napp->m_Fs.m_Error));
    return -1;
  }
  if (napp->m_Fs.m_Reclaimed > 0)
    wrintf("Hardware: %u unused blocks of %s freed\r\n", static_cast<unsigned>(napp->m_Fs.m_Reclaimed),
           HardwareMemory_FileName);
  return 0;
}

// The download server's firmware directory: "download_url" (https only, as for the
// self-updater) followed by the firmware path.
std::string FirmwareBase() {
  const char* server = Args_GetString("download_url", "https://127.0.0.1");
  if (strncasecmp(server, "https://", 8) != 0 || server[8] == 0 || !HTTP_UrlIsSafe(server)) {
    wrintf("Invalid setting %s=%s\r\n", "download_url", server);
    server = "https://127.0.0.1";
  }
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + BootWire::BasePath;
}

// The firmware loader works in the folder "HW" of the working directory; without it there
// is none.
void CreateLoader(Hardware* h) {
  if (Folder_Create(BootWire::Folder) < 0) return;
  auto* loader = new (std::nothrow) QuasarBootloaderClient;
  if (loader == nullptr) return;
  if (QuasarBootloaderClient_Initialize(loader, h->m_LoaderSession, BootWire::Folder, FirmwareBase().c_str(),
                                        &h->m_HWInfo) != 0) {
    delete loader;
    return;
  }
  h->m_Loader = loader;
  h->m_LoaderOps = &QuasarBootloaderClient_LoaderOps;
}

void DisposeLoader(Hardware* h) {
  if (h->m_Loader == nullptr) return;
  wrintf("QuasarBootloaderClient_Dispose\r\n");
  auto* loader = static_cast<QuasarBootloaderClient*>(h->m_Loader);
  h->m_Loader = nullptr;
  h->m_LoaderOps = nullptr;
  QuasarBootloaderClient_Dispose(loader);
  delete loader;
}

void CreateHardware(HardwareNAPP* napp) {
  auto* h = new (std::nothrow) Hardware;
  if (h == nullptr) {
    wrintf("Hardware_InitializePtr: %i\r\n", -1);
    return;
  }
  if (Hardware_Initialize(h, &napp->m_Fs, &napp->m_Link, SystemMonotonicMS(nullptr)) != 0) {
    delete h;
    return;
  }
  CreateLoader(h);
  g_Hardware = h;
  if (HardwareMaster_Initialize(&napp->m_Master, h) != 0) wrintf("HardwareMaster_Initialize: %i\r\n", -1);
}

}  // namespace

int HardwareNAPP_Start(void* /*userData*/) {
  HardwareNAPP* napp = &g_HardwareNAPP;
  if (napp->m_App == nullptr) return -1;
  if (napp->m_Started) return 0;
  wrintf("HardwareNAPP_Start();\r");
  const char* path = Args_GetString("hardware_port", DefaultPort);
  SerialPort_Initialize(&napp->m_Port, path, BaudRate, 'n', 8, 1);
  dIdeLink_InitializeSerial(&napp->m_Link, &napp->m_Port);
  napp->m_Started = 1;
  if (OpenStore(napp) != 0) return 0;
  CreateHardware(napp);
  return 0;
}

int HardwareNAPP_Stop(void* /*userData*/) {
  HardwareNAPP* napp = &g_HardwareNAPP;
  if (napp->m_App == nullptr) return -1;
  if (!napp->m_Started) return 0;
  wrintf("HardwareNAPP_Stop();\r");
  HardwareMaster_Dispose(&napp->m_Master);
  if (g_Hardware != nullptr) {
    DisposeLoader(g_Hardware);
    Hardware* h = g_Hardware;
    g_Hardware = nullptr;
    Hardware_Dispose(h);
    delete h;
  }
  if (napp->m_Port.m_Open) Serial_Close(&napp->m_Port);
  SerialPort_Dispose(&napp->m_Port);
  FileEEPROM_Dispose(&napp->m_EEPROM);
  napp->m_Started = 0;
  return 0;
}
