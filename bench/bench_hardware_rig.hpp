/*
 * Joins a controller and a simulated I/O module in one process through the two ports of a paced
 * line. The constructor builds the controller's side from the storage file up to the hardware
 * object, then opens the other port for the module. A caller checks m_Ok, calls WaitSynced, and
 * then drives both ends with Step, as nothing runs in the background. The destructor takes the
 * parts down again and removes the folder.
 */
#pragma once
// Controller and I/O module on the two ends of the paced hardware line (tools/mstp-bus at
// 115200 baud), the controller's store in a fresh folder: the rig of the hardware
// benchmarks.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_clocks.hpp"
#include "bench_paced_line.hpp"
#include "dide/serial_link.hpp"
#include "foundation/clock.hpp"
#include "foundation/fileeeprom.hpp"
#include "hardware/hardware.hpp"
#include "hardware/sim/iomodule.hpp"

namespace {

// Requires exactly "1"; other values leave the full run on.
bool Smoke() {
  const char* s = getenv("KIVO_BENCH_SMOKE");
  return s && strcmp(s, "1") == 0;
}

struct Rig {
  Bus m_Bus{2, 115200};
  char m_Dir[64] = "/tmp/kivo_hw_bench_XXXXXX";
  SerialPort m_Port{};
  dIdeLink m_Link{};
  FileEEPROM m_File{};
  HardwareMemory m_Memory{};
  std::unique_ptr<HWFS> m_Fs = std::make_unique<HWFS>();
  std::unique_ptr<Hardware> m_Hw = std::make_unique<Hardware>();
  std::unique_ptr<IOModule> m_Module = std::make_unique<IOModule>();
  int m_ModuleFd = -1;
  bool m_Ok = false;

  // Stops at the first failure with m_Ok still false. The object counts as constructed even so,
  // and its destructor will run over parts that may not have been initialised beyond their default
  // values.
  explicit Rig(const char* desc) {
    if (!m_Bus.ok() || !mkdtemp(m_Dir)) return;
    const std::string image = std::string(m_Dir) + "/hardware.dat";
    if (FileEEPROM_Initialize(&m_File, image.c_str()) < 0) return;
    HardwareMemory_InitializeFileEEPROM(&m_Memory, &m_File);
    if (HWFS_Mount(m_Fs.get(), &m_Memory) < 0) return;
    SerialPort_Initialize(&m_Port, m_Bus.Port(0).c_str(), 115200, 'n', 8, 1);
    const uint64_t now = SystemMonotonicMS(nullptr);
    dIdeLink_Internal_InitializeSerial(&m_Link, &m_Port, now);
    if (Hardware_Initialize(m_Hw.get(), m_Fs.get(), &m_Link, now) != 0) return;
    m_ModuleFd = open(m_Bus.Port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_ModuleFd < 0) return;
    termios t{};
    tcgetattr(m_ModuleFd, &t);
    // Raw mode turns off echo and line processing, which would otherwise alter the binary frames
    // on this port.
    cfmakeraw(&t);
    tcsetattr(m_ModuleFd, TCSANOW, &t);
    std::vector<IOModule_Channel> channels;
    IOModule_ParseKinds(desc, SystemTimeMS(nullptr) - 1000, &channels);
    HardwareDeviceRecord settings{};
    settings.m_SaveTime = SystemTimeMS(nullptr) - 1000;
    if (IOModule_Initialize(m_Module.get(), m_ModuleFd, channels, settings, now) != 0) return;
    m_Ok = true;
  }
  // Both ends are disposed before the port, the file and the descriptor they work on. The image is
  // deleted first because rmdir removes only an empty folder.
  ~Rig() {
    IOModule_Dispose(m_Module.get());
    Hardware_Dispose(m_Hw.get());
    SerialPort_Dispose(&m_Port);
    FileEEPROM_Dispose(&m_File);
    if (m_ModuleFd >= 0) close(m_ModuleFd);
    const std::string image = std::string(m_Dir) + "/hardware.dat";
    unlink(image.c_str());
    rmdir(m_Dir);
  }
  void Step(bool controllerOnly = false) {
    const uint64_t now = SystemMonotonicMS(nullptr);
    Hardware_Work(m_Hw.get(), now);
    if (!controllerOnly) IOModule_Work(m_Module.get(), now, SystemTimeMS(nullptr));
  }
  bool Synced() {
    // An empty list counts as not synchronised; otherwise the loop below would find nothing
    // pending and report success too early.
    if (!m_Hw->m_DeviceSynced || m_Hw->m_PeripheralList.m_Count == 0) return false;
    for (LinkedList_Node* n = m_Hw->m_PeripheralList.m_First; n; n = n->m_Next)
      if (static_cast<Peripheral*>(n->m_Value)->m_SyncState != Peripheral_Sync_Done) return false;
    return true;
  }
  bool WaitSynced(double seconds) {
    const double end = Bench_MonoSeconds() + seconds;
    while (!Synced() && Bench_MonoSeconds() < end) {
      Step();
      usleep(200);
    }
    return Synced();
  }
};

}  // namespace
