#include "foundation/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/md5.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_files_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed before the caller continues. An existing file is replaced.
  void WriteFile(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }

  // A path of exactly `length` characters naming dir_/<leaf>: the middle is padded with
  // "./" so that the path is valid, and a path cut to 1023 characters would name another,
  // shorter file in dir_.
  std::string PaddedPath(size_t length, const std::string& leaf) const {
    std::string p = dir_ + "/";
    while (p.size() + leaf.size() + 2 <= length) p += "./";
    // Pairs of "./" can leave the path one character short, and a doubled separator changes
    // nothing in its meaning. For 1023 with "fits_folder", the 22-character folder, a slash and
    // the 11-character leaf make 34; 494 pairs add 988 and this slash adds the last one.
    if (p.size() + leaf.size() < length) p += "/";  // one more separator for odd lengths
    p += leaf;
    EXPECT_EQ(p.size(), length);
    return p;
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string dir_;
};

// The first 32 characters of the output line are the hex digest. A failure yields a shorter text,
// which the caller detects by checking the length.
std::string Md5sumOf(const std::string& path) {
  std::string cmd = "md5sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[256] = {};
  if (!fgets(line, sizeof line, p)) line[0] = '\0';
  pclose(p);
  return std::string(line).substr(0, 32);
}

std::string Captured() {
  fflush(stdout);
  return LogCapture_Stop();
}

TEST_F(FilesTest, FolderCreateResultsAndTheirLine) {
  WriteFile(Path("plain"), "x");
  ASSERT_EQ(mkdir(Path("exists").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {Path("fresh"), 0},
      {Path("exists"), 1},
      {Path("missing/child"), -1},  // only the last component is made
      {Path("plain"), -1},          // a file of that name is not a folder
  };
  for (const Case& c : cases) {
    LogCapture_Start();
    int rc = Folder_Create(c.path.c_str());
    EXPECT_EQ(Captured(), "Folder_Create(" + c.path + "): " + std::to_string(c.result) + "\r\n") << c.path;
    EXPECT_EQ(rc, c.result) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(Path("fresh")));
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(FilesTest, PathsThatDoNotFitTheSharedBufferAreRefusedNotCut) {
  // 1023 characters still fit.
  std::string fits = PaddedPath(1023, "fits_folder");
  LogCapture_Start();
  EXPECT_EQ(Folder_Create(fits.c_str()), 0);
  Captured();
  EXPECT_TRUE(fs::is_directory(Path("fits_folder")));
  fs::remove(Path("fits_folder"));

  for (size_t length : {1024u, 1025u, 1100u}) {
    std::string tooLong = PaddedPath(length, "a_rather_long_leaf_name");
    LogCapture_Start();
    EXPECT_EQ(Folder_Create(tooLong.c_str()), -1) << length;
    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(File_Open(&f, tooLong.c_str(), "wb"), -1) << length;
    std::string out = Captured();
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(out.find("File_Open(" + tooLong + ", wb): File name too long\r\n"), std::string::npos);
    uint8_t digest[16];
    EXPECT_EQ(File_Hash(nullptr, tooLong.c_str(), digest), -2);
    EXPECT_STREQ(Folder_GetFullPath(tooLong.c_str()), "");
    // Nothing was made under a shortened name.
    EXPECT_TRUE(Entries().empty()) << length;
  }
}

TEST_F(FilesTest, FileOpenReportsTheSystemError) {
  FILE* f = nullptr;
  LogCapture_Start();
  EXPECT_EQ(File_Open(&f, Path("nope/x").c_str(), "rb"), -1);
  EXPECT_EQ(Captured(), "File_Open(" + Path("nope/x") + ", rb): No such file or directory\r\n");
  EXPECT_EQ(f, nullptr);

  LogCapture_Start();
  ASSERT_EQ(File_Open(&f, Path("new").c_str(), "wb"), 0);
  EXPECT_EQ(Captured(), "");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);
  EXPECT_EQ(fs::file_size(Path("new")), 3u);
}

// The size is found whatever the position was, but the position is not kept: it goes from 5 to 0.
// A caller that needs its place must save it first.
TEST_F(FilesTest, GetSizeLeavesThePositionAtTheStart) {
  WriteFile(Path("f"), "hello world");
  FILE* f = fopen(Path("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 5, SEEK_SET);
  EXPECT_EQ(File_GetSize(f), 11);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  EXPECT_EQ(File_GetSize(nullptr), -1);
}

// A maximum of zero or less reads nothing, and a file shorter than the maximum gives its own
// length.
TEST_F(FilesTest, ReadAllReadsFromTheStartUpToMax) {
  struct Case {
    std::string content;
    int32_t max;
    int result;
  } cases[] = {
      {"", 10, 0}, {"0123456789", 0, 0}, {"0123456789", -5, 0}, {"0123456789", 4, 4},
      {"0123456789", 10, 10}, {"0123456789", 100, 10}, {std::string(20000, 'q'), 20000, 20000},
  };
  for (const Case& c : cases) {
    WriteFile(Path("r"), c.content);
    FILE* f = fopen(Path("r").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 0, SEEK_END);  // must not matter
    // The '#' fill and 16 spare bytes show where writing stopped: after a read of 4, buf[4] must
    // still be '#'.
    std::vector<char> buf(c.content.size() + 16, '#');
    int rc = File_ReadAll(f, buf.data(), c.max);
    EXPECT_EQ(rc, c.result) << c.content.size() << "/" << c.max;
    if (rc > 0) {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(rc)), c.content.substr(0, static_cast<size_t>(rc)));
      EXPECT_EQ(buf[static_cast<size_t>(rc)], '#');  // nothing beyond the count is touched
    }
    fclose(f);
  }
  WriteFile(Path("r"), "abc");
  FILE* f = fopen(Path("r").c_str(), "rb");
  // For a null buffer the 1 is a code and not a count of bytes.
  EXPECT_EQ(File_ReadAll(f, nullptr, 10), 1);
  fclose(f);
}

TEST_F(FilesTest, RenameMovesOrReports) {
  WriteFile(Path("a"), "A");
  EXPECT_EQ(File_Rename(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_TRUE(fs::exists(Path("b")));

  // Both paths may come from the shared buffers.
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s", Path("b").c_str());
  EXPECT_EQ(File_Rename(g_StringBuffer, Folder_GetFullPath(Path("d").c_str())), 0);
  EXPECT_TRUE(fs::exists(Path("d")));

  LogCapture_Start();
  EXPECT_EQ(File_Rename(Path("a").c_str(), Path("c").c_str()), -1);
  EXPECT_EQ(Captured(), "Rename failed: No such file or directory\r\n");
}

TEST_F(FilesTest, HashMatchesMd5sumAcrossPieceBoundaries) {
  // The sizes sit at, just below and just above multiples of 8192, where a loop that hashes in
  // pieces could drop or repeat a byte.
  for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u, 20000u}) {
    std::string content(size, '\0');
    // Mixing the size into the pattern gives the files different bytes as well as different
    // lengths.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131u + size) & 0xff);
    WriteFile(Path("h"), content);
    std::string expected = Md5sumOf(Path("h"));
    ASSERT_EQ(expected.size(), 32u);

    uint8_t digest[16];
    char hex[33];
    ASSERT_EQ(File_Hash(nullptr, Path("h").c_str(), digest), 0) << size;
    MD5_DigestToHex(digest, hex);
    EXPECT_EQ(hex, expected) << size;

    // With an open file: hashed from the start, position restored.
    FILE* f = fopen(Path("h").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    long keep = static_cast<long>(size / 2);
    fseek(f, keep, SEEK_SET);
    // Clearing the digest stops the result of the first call from passing for the second.
    memset(digest, 0, sizeof digest);
    ASSERT_EQ(File_Hash(f, nullptr, digest), 0);
    MD5_DigestToHex(digest, hex);
    EXPECT_EQ(hex, expected) << size;
    EXPECT_EQ(ftell(f), keep);
    fclose(f);
  }
}

// The codes separate the stages: -1 for neither file nor path, -2 for a failed open, -3 for a
// failed seek and -5 for a failed read.
TEST_F(FilesTest, HashFailureCodes) {
  uint8_t digest[16];
  EXPECT_EQ(File_Hash(nullptr, nullptr, digest), -1);
  EXPECT_EQ(File_Hash(nullptr, Path("absent").c_str(), digest), -2);

  // A pipe cannot seek back to its start.
  FILE* pipe = popen("echo data", "r");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(File_Hash(pipe, nullptr, digest), -3);
  pclose(pipe);

  // A write-only stream fails to read; the position is still restored.
  FILE* wo = fopen(Path("wo").c_str(), "wb");
  ASSERT_NE(wo, nullptr);
  fputs("0123456789", wo);
  fflush(wo);
  EXPECT_EQ(File_Hash(wo, nullptr, digest), -5);
  EXPECT_EQ(ftell(wo), 10);
  fclose(wo);
}

TEST_F(FilesTest, FullPathCopiesIntoTheSharedBuffer) {
  EXPECT_STREQ(Folder_GetFullPath(nullptr), "");
  const char* p = Folder_GetFullPath("apps/x/config.json");
  // The result is the shared buffer itself and not a copy, so it holds only until the next call
  // that fills that buffer.
  EXPECT_EQ(p, g_FolderBuffer);
  EXPECT_STREQ(p, "apps/x/config.json");
  // Handing a shared-buffer result back in (callers compose in g_StringBuffer, or reuse a
  // result) keeps the text.
  EXPECT_STREQ(Folder_GetFullPath(g_FolderBuffer), "apps/x/config.json");
  // Source and target overlap here: the text after "apps/" moves 5 places to the front. A copy
  // that does not allow overlap would have undefined behaviour.
  EXPECT_STREQ(Folder_GetFullPath(g_FolderBuffer + 5), "x/config.json");
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s/%s.json", dir_.c_str(), "doc");
  WriteFile(g_StringBuffer, "{}");
  FILE* f = nullptr;
  EXPECT_EQ(File_Open(&f, g_StringBuffer, "rb"), 0);
  // File_Open puts its path in g_FolderBuffer too, so it overwrites an earlier Folder_GetFullPath
  // result.
  EXPECT_STREQ(g_FolderBuffer, (dir_ + "/doc.json").c_str());
  if (f) fclose(f);
}

}  // namespace
