/*
 * Checks a byte-addressed store kept in an ordinary file: opening, gaps, reads at the end, growth
 * by another writer and the all-or-nothing calls. The fixture supplies a temporary folder, and a
 * test opens the store with FileEEPROM_Initialize and closes it with FileEEPROM_Dispose. The last
 * test runs random operations on the store and on Model, a vector in memory with the same rules,
 * and compares results, sizes and the bytes of the file.
 */
#include "foundation/fileeeprom.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Opens the file separately from the store, so it shows what has really reached the file. A file
// that cannot be opened looks like an empty one.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a byte-addressed store must behave like: a vector that grows with zeros.
struct Model {
  std::vector<uint8_t> bytes;

  // Grows to the address before it looks at the length, so even an empty write past the end
  // extends the store. With 4 bytes held, writing 2 at address 10 adds six zeros and ends at 12.
  int Write(uint32_t address, const uint8_t* data, int32_t length) {
    if (address > bytes.size()) bytes.resize(address, 0);
    if (length <= 0) return 0;
    if (address + static_cast<size_t>(length) > bytes.size()) bytes.resize(address + static_cast<size_t>(length), 0);
    memcpy(bytes.data() + address, data, static_cast<size_t>(length));
    return length;
  }
  // Zeroes the whole request first, so bytes past the end read as 0 even when the result is -2.
  // The end is tested before the length: at the end even a length of 0 gives -2. With 103 bytes
  // held, reading 10 at address 102 returns 1.
  int Read(uint32_t address, uint8_t* out, int32_t length) const {
    if (length > 0) memset(out, 0, static_cast<size_t>(length));
    if (address >= bytes.size()) return -2;
    if (length <= 0) return 0;
    size_t n = std::min(static_cast<size_t>(length), bytes.size() - address);
    memcpy(out, bytes.data() + address, n);
    return static_cast<int>(n);
  }
};

class FileEEPROMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Create("/tmp/kivo_eeprom_"));
    dir_ = temp_.Path();
    path_ = dir_ + "/hardware.dat";
  }
  void TearDown() override { EXPECT_TRUE(temp_.Remove()); }
  TestTempDir temp_;
  std::string dir_;
  std::string path_;
};

// 1 means that the store holds no bytes, whether the file was missing or empty, so it does not
// prove that the file was absent.
TEST_F(FileEEPROMTest, InitializeTellsNewFromExisting) {
  FileEEPROM e{};
  EXPECT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);  // missing: created
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(e.m_Size, 0u);
  FileEEPROM_Dispose(&e);

  EXPECT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);  // empty
  ASSERT_EQ(FileEEPROM_Write(&e, 0, "HDR1", 4), 4);
  FileEEPROM_Dispose(&e);

  EXPECT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 0);  // has content, which is kept
  EXPECT_EQ(e.m_Size, 4u);
  char hdr[4];
  EXPECT_EQ(FileEEPROM_Read(&e, 0, hdr, 4), 4);
  EXPECT_EQ(memcmp(hdr, "HDR1", 4), 0);
  FileEEPROM_Dispose(&e);
}

// The three paths fail for different reasons: a missing parent folder, a folder in place of a
// file, and an overlong name. The struct must stay usable afterwards, to the point that reads and
// writes answer -1.
TEST_F(FileEEPROMTest, FailedInitializeLeavesAStoreThatRefusesEverything) {
  struct Case {
    std::string path;
  } cases[] = {
      {dir_ + "/missing/hardware.dat"},
      {dir_},  // a folder
      {dir_ + "/" + std::string(1100, 'p')},
  };
  for (const Case& c : cases) {
    FileEEPROM e{};
    LogCapture_Start();
    EXPECT_EQ(FileEEPROM_Initialize(&e, c.path.c_str()), -2) << c.path.size();
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(FileEEPROM_Read(&e, 0, b, 4), -1);
    EXPECT_EQ(FileEEPROM_Write(&e, 0, b, 4), -1);
    fflush(stdout);
    std::string out = LogCapture_Stop();
    EXPECT_NE(out.find("Failed to open "), std::string::npos) << out;
    EXPECT_NE(out.find("FileEEPROM_Write failed: File not opened!"), std::string::npos) << out;
    FileEEPROM_Dispose(&e);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(FileEEPROMTest, GapsReadAsZerosAndReadsClipAtTheEnd) {
  FileEEPROM e{};
  ASSERT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(FileEEPROM_Write(&e, 100, data, 3), 3);
  EXPECT_EQ(e.m_Size, 103u);
  EXPECT_EQ(fs::file_size(path_), 103u);

  struct Case {
    uint32_t address;
    int32_t length;
    int result;
    std::vector<uint8_t> expect;  // the whole buffer afterwards
  } cases[] = {
      {0, 4, 4, {0, 0, 0, 0}},                     // the gap
      {98, 5, 5, {0, 0, 0xAA, 0xBB, 0xCC}},
      {102, 10, 1, {0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // last byte: the rest is zeroed
      {103, 4, -2, {0, 0, 0, 0}},                   // at the end
      {5000, 2, -2, {0, 0}},
      {50, 0, 0, {}},
  };
  for (const Case& c : cases) {
    // 0x5A is in no expected row, so a byte that the read skipped cannot pass for one it zeroed.
    std::vector<uint8_t> buf(c.expect.size(), 0x5A);
    EXPECT_EQ(FileEEPROM_Read(&e, c.address, buf.data(), c.length), c.result) << c.address;
    EXPECT_EQ(buf, c.expect) << c.address;
  }
  // Writing nothing past the end still extends the store with zeros up to the address.
  EXPECT_EQ(FileEEPROM_Write(&e, 200, data, 0), 0);
  EXPECT_EQ(e.m_Size, 200u);
  EXPECT_EQ(fs::file_size(path_), 200u);
  FileEEPROM_Dispose(&e);
}

// m_Size is only what the store last knew. A read beyond it has to look at the file again, return
// the four appended bytes and raise the size from 4 to 8.
TEST_F(FileEEPROMTest, ReadBeyondTheKnownSizeSeesAnotherWritersGrowth) {
  FileEEPROM e{};
  ASSERT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);
  ASSERT_EQ(FileEEPROM_Write(&e, 0, "abcd", 4), 4);
  {
    FILE* other = fopen(path_.c_str(), "ab");
    ASSERT_NE(other, nullptr);
    fputs("efgh", other);
    fclose(other);
  }
  char buf[4] = {};
  EXPECT_EQ(FileEEPROM_Read(&e, 4, buf, 4), 4);
  EXPECT_EQ(memcmp(buf, "efgh", 4), 0);
  EXPECT_EQ(e.m_Size, 8u);

  // A write past the end after another writer appended keeps the appended bytes.
  {
    FILE* other = fopen(path_.c_str(), "ab");
    ASSERT_NE(other, nullptr);
    fputs("ijkl", other);
    fclose(other);
  }
  // The store still knows 8 bytes while the file has 12. Zeroing from 8 would wipe out "ijkl", so
  // only 12 and 13 may be filled.
  ASSERT_EQ(FileEEPROM_Write(&e, 14, "Z", 1), 1);
  std::vector<uint8_t> expect = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 0, 0, 'Z'};
  EXPECT_EQ(FileBytes(path_), expect);
  EXPECT_EQ(e.m_Size, 15u);
  FileEEPROM_Dispose(&e);
}

// These forms answer 0 for a complete transfer and -1 otherwise. With 256 bytes held, 64 bytes
// from address 193 find only 63, which counts as failure.
TEST_F(FileEEPROMTest, AllOrNothingForms) {
  FileEEPROM e{};
  ASSERT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);
  uint8_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(_FileEEPROM_Write(&e, 3 * 64, block, 64), 0);
  uint8_t back[64] = {};
  EXPECT_EQ(_FileEEPROM_Read(&e, 3 * 64, back, 64), 0);
  EXPECT_EQ(memcmp(back, block, 64), 0);
  EXPECT_EQ(_FileEEPROM_Read(&e, 3 * 64 + 1, back, 64), -1);  // one byte short
  EXPECT_EQ(_FileEEPROM_Read(&e, 4 * 64, back, 64), -1);      // past the end
  EXPECT_EQ(_FileEEPROM_Read(&e, 0, back, 64), 0);            // the gap is a full block of zeros
  EXPECT_EQ(std::count(back, back + 64, 0), 64);
  FileEEPROM_Dispose(&e);
  EXPECT_EQ(_FileEEPROM_Write(&e, 0, block, 64), -1);  // closed
}

// Random reads and writes, gaps and re-opens against the model; the file itself must hold
// exactly the model's bytes.
TEST_F(FileEEPROMTest, RandomOperationsMatchTheModel) {
  for (unsigned seed : {1u, 2u, 3u, 77u}) {
    // Each seed needs a missing file to match its empty model.
    fs::remove(path_);
    FileEEPROM e{};
    ASSERT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), 1);
    Model model;
    std::mt19937 rng(seed);
    // The longest request is 319 - 8 = 311 bytes, and the check after a read looks 8 bytes
    // further, so 400 is enough.
    std::vector<uint8_t> data(400), got(400), want(400);
    for (int op = 0; op < 2000; ++op) {
      int kind = static_cast<int>(rng() % 10);
      // Reaches up to 299 bytes past the end to produce gaps; the + 300 also keeps the divisor
      // from being 0 while the model is empty.
      uint32_t address = static_cast<uint32_t>(rng() % (model.bytes.size() + 300));
      int32_t length = static_cast<int32_t>(rng() % 320) - 8;  // a few lengths <= 0
      if (kind < 4) {
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        int expect = model.Write(address, data.data(), length);
        ASSERT_EQ(FileEEPROM_Write(&e, address, data.data(), length), expect) << "seed " << seed << " op " << op;
        ASSERT_EQ(e.m_Size, model.bytes.size()) << "seed " << seed << " op " << op;
      } else if (kind < 9) {
        int32_t n = std::max(length, 0);
        // Both buffers get the same filler, so the 8 extra bytes compared below differ only if the
        // store wrote past the request.
        std::fill(got.begin(), got.end(), 0x77);
        std::fill(want.begin(), want.end(), 0x77);
        int expect = model.Read(address, want.data(), length);
        ASSERT_EQ(FileEEPROM_Read(&e, address, got.data(), length), expect) << "seed " << seed << " op " << op;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n + 8, want.begin())) << "seed " << seed << " op " << op;
      } else {
        FileEEPROM_Dispose(&e);
        ASSERT_EQ(FileEEPROM_Initialize(&e, path_.c_str()), model.bytes.empty() ? 1 : 0);
      }
    }
    // Compared before closing, so the bytes must be in the file while the store is still open.
    EXPECT_EQ(FileBytes(path_), model.bytes) << "seed " << seed;
    FileEEPROM_Dispose(&e);
  }
}

}  // namespace
