#pragma once
// The controller's module store for the hardware tests: "hardware.dat" in the working
// directory, mounted as the service mounts it.
#include <memory>

#include "foundation/fileeeprom.hpp"
#include "hardware/fs/hardwarememory.hpp"
#include "hardware/fs/hwfs.hpp"

struct HardwareTestStore {
  FileEEPROM m_File{};
  HardwareMemory m_Memory{};
  std::unique_ptr<HWFS> m_Fs = std::make_unique<HWFS>();
  bool Open() {
    if (FileEEPROM_Initialize(&m_File, HardwareMemory_FileName) < 0) return false;
    HardwareMemory_InitializeFileEEPROM(&m_Memory, &m_File);
    return HWFS_Mount(m_Fs.get(), &m_Memory) >= 0;
  }
  ~HardwareTestStore() { FileEEPROM_Dispose(&m_File); }
};
