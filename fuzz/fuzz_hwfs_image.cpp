// Mount, open, read, write and delete on arbitrary module file system images. The image
// is either the input itself or a valid image with files, patched by the input (the
// patched blocks may get a correct check value, so damaged chains and tables are reached
// past the CRC). Every operation must end: no loop, no block outside the device.
// Cost: every input is a whole 32 KB device that is mounted (each block read is checked by
// its CRC), read file by file and, when it does not mount, formatted. Once the corpus holds
// whole images that is about 2,000 inputs a second on one core: 8 minutes come to just under
// 1 M inputs (986,000 measured), not more.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log_quiet.hpp"
#include "hardware/fs/hwfs.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

struct Device {
  std::vector<uint8_t> bytes;
};

int Read(void* ctx, uint32_t at, void* buf, int32_t n) {
  auto* d = static_cast<Device*>(ctx);
  if (n < 0 || at + static_cast<uint64_t>(n) > d->bytes.size()) return -1;
  memcpy(buf, d->bytes.data() + at, static_cast<size_t>(n));
  return 0;
}

int Write(void* ctx, uint32_t at, const void* data, int32_t n) {
  auto* d = static_cast<Device*>(ctx);
  if (n < 0 || at + static_cast<uint64_t>(n) > d->bytes.size()) return -1;
  memcpy(d->bytes.data() + at, data, static_cast<size_t>(n));
  return 0;
}

std::vector<uint8_t> g_Base;

// A formatted image with a few files and directories, made once.
void MakeBase() {
  Device dev;
  dev.bytes.assign(HardwareMemory_DeviceSize, 0);
  HardwareMemory m;
  HardwareMemory_Initialize(&m, Read, Write, nullptr, &dev);
  static HWFS fs;
  HWFS_Mount(&fs, &m);
  const char* paths[] = {"/a", "/dir/b", "/dir/sub/c", "/d"};
  uint8_t data[300];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  size_t len = 20;
  for (const char* p : paths) {
    int fd = HWFS_Open(&fs, p, "w");
    if (fd >= 0) {
      HWFS_Write(&fs, fd, data, static_cast<uint32_t>(len));
      HWFS_Close(&fs, fd);
    }
    len += 90;
  }
  g_Base = dev.bytes;
}

void FixCheck(std::vector<uint8_t>& img, uint32_t block) {
  uint8_t* b = img.data() + block * HardwareMemory_BlockSize;
  uint16_t c = HardwareMemory_Check(b);
  b[62] = static_cast<uint8_t>(c >> 8);
  b[63] = static_cast<uint8_t>(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeBase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Device dev;
  if (data[0] & 1) {
    // Raw image.
    dev.bytes.assign(HardwareMemory_DeviceSize, 0);
    memcpy(dev.bytes.data(), data + 1, size - 1 < dev.bytes.size() ? size - 1 : dev.bytes.size());
  } else {
    // Patches of (block u16, offset u8, value u8) on the base image.
    dev.bytes = g_Base;
    bool fix = data[0] & 2;
    for (size_t i = 1; i + 4 <= size; i += 4) {
      uint32_t block = ((data[i] << 8) | data[i + 1]) % HardwareMemory_BlockCount;
      uint32_t off = data[i + 2] % HardwareMemory_BlockSize;
      dev.bytes[block * HardwareMemory_BlockSize + off] = data[i + 3];
      if (fix) FixCheck(dev.bytes, block);
    }
  }
  HardwareMemory m;
  HardwareMemory_Initialize(&m, Read, Write, nullptr, &dev);
  static HWFS fs;
  if (HWFS_Mount(&fs, &m) < 0) return 0;

  // Every file reachable from the table, by a path built from the entries.
  std::vector<std::string> paths;
  for (uint32_t i = 1; i < HWFS_EntryCount; ++i) {
    if (fs.m_Table[i].m_Type == HWFS_EntryFree) continue;
    std::string p;
    uint32_t at = i;
    int guard = 0;
    while (at != 0 && at < HWFS_EntryCount && guard++ < 8) {
      p = "/" + std::string(fs.m_Table[at].m_Name) + p;
      at = fs.m_Table[at].m_Parent;
    }
    if (at == 0) paths.push_back(p);
  }
  uint8_t buf[700];
  for (const std::string& p : paths) {
    int fd = HWFS_Open(&fs, p.c_str(), "r");
    if (fd < 0) continue;
    for (int n = 0; n < 100; ++n) {
      int r = HWFS_Read(&fs, fd, buf, sizeof buf);
      if (r < 0) break;
      if (r > static_cast<int>(sizeof buf)) __builtin_trap();
    }
    HWFS_Close(&fs, fd);
  }
  if (!paths.empty()) {
    const std::string& p = paths[data[0] % paths.size()];
    int fd = HWFS_Open(&fs, p.c_str(), (data[0] & 4) ? "a" : "w");
    if (fd >= 0) {
      HWFS_Write(&fs, fd, data, static_cast<uint32_t>(size < 200 ? size : 200));
      HWFS_Close(&fs, fd);
    }
    fd = HWFS_Open(&fs, p.c_str(), "r");
    if (fd >= 0) {
      while (HWFS_Read(&fs, fd, buf, 57) > 0) {
      }
      HWFS_Close(&fs, fd);
    }
    if (data[0] & 8) HWFS_Delete(&fs, p.c_str());
  }
  if (dev.bytes.size() != HardwareMemory_DeviceSize) __builtin_trap();
  return 0;
}
