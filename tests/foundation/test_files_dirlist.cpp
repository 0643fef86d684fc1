/*
 * Tests the folder listing helpers on temporary folders with files, subfolders and symbolic links.
 * A listing is opened, then read and advanced while m_HasNext is set, and finally closed; ListAll
 * walks through this cycle and gathers the entries by name. Separate tests cover folders that
 * cannot be opened and entries whose full path is too long.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "foundation/dirlist.hpp"

namespace fs = std::filesystem;

namespace {

class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_dirlist_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

struct Seen {
  std::string path, ext;
  int isDir, isReg;
  off_t size;
};

// The map makes the checks independent of the order in which the file system returns entries. Once
// the end is reached, both reading and advancing must give -1.
std::map<std::string, Seen> ListAll(const std::string& path) {
  std::map<std::string, Seen> seen;
  DirList d;
  EXPECT_EQ(DirList_Open(&d, path.c_str()), 0);
  while (d.m_HasNext) {
    DirList_Entry e;
    EXPECT_EQ(DirList_ReadFile(&d, &e), 0);
    seen[e.m_Name] = {e.m_Path, e.m_Extension, e.m_IsDir, e.m_IsReg, e.m_Stat.st_size};
    EXPECT_EQ(DirList_Next(&d), 0);
  }
  EXPECT_EQ(DirList_Next(&d), -1);
  DirList_Entry e;
  EXPECT_EQ(DirList_ReadFile(&d, &e), -1);
  DirList_Close(&d);
  return seen;
}

TEST_F(DirListTest, ListsEveryEntryWithItsKind) {
  std::ofstream(dir_ + "/a.wlogic") << "12345";
  std::ofstream(dir_ + "/archive.tar.gz") << "x";
  std::ofstream(dir_ + "/.hidden") << "";
  std::ofstream(dir_ + "/noext") << "";
  fs::create_directory(dir_ + "/sub.d");
  symlink("a.wlogic", (dir_ + "/link").c_str());
  symlink("missing-target", (dir_ + "/dangling").c_str());

  std::map<std::string, Seen> seen = ListAll(dir_ + "/");  // a trailing '/' is not doubled
  // Seven entries are created above, and "." and ".." are listed as well.
  ASSERT_EQ(seen.size(), 9u);
  struct Case {
    const char* name;
    const char* ext;
    int isDir, isReg;
  } cases[] = {
      {".", "", 1, 0},           {"..", "", 1, 0},        {"a.wlogic", "wlogic", 0, 1}, {"archive.tar.gz", "gz", 0, 1},
      {".hidden", "hidden", 0, 1}, {"noext", "", 0, 1},   {"sub.d", "d", 1, 0},          {"link", "", 0, 1},
      {"dangling", "", 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(seen.count(c.name)) << c.name;
    const Seen& s = seen[c.name];
    EXPECT_EQ(s.path, dir_ + "/" + c.name);
    EXPECT_EQ(s.ext, c.ext) << c.name;
    EXPECT_EQ(s.isDir, c.isDir) << c.name;
    EXPECT_EQ(s.isReg, c.isReg) << c.name;
  }
  // The link resolves to a.wlogic, which holds 5 bytes. The dangling link has no target to
  // describe, so it counts as neither folder nor file.
  EXPECT_EQ(seen["link"].size, 5);  // the status is the target's
}

// A path that is empty, null or too long gives -1, and one that cannot be opened as a folder gives
// -2. m_HasNext must be 0 after a failure, so a reading loop ends at once.
TEST_F(DirListTest, OpenFailures) {
  DirList d;
  EXPECT_EQ(DirList_Open(&d, ""), -1);
  EXPECT_EQ(DirList_Open(&d, nullptr), -1);
  EXPECT_EQ(DirList_Open(&d, std::string(5000, 'a').c_str()), -1);
  EXPECT_EQ(DirList_Open(&d, (dir_ + "/missing").c_str()), -2);
  EXPECT_EQ(d.m_HasNext, 0);
  std::ofstream(dir_ + "/file") << "";
  EXPECT_EQ(DirList_Open(&d, (dir_ + "/file").c_str()), -2);
  DirList_Close(&d);
}

TEST_F(DirListTest, JoinedPathsThatDoNotFitAreRefused) {
  // A folder path of 4000 characters ("./" padding) and a 200-character name: 4201 > 4095.
  std::string deep = dir_ + "/";
  while (deep.size() < 4000) deep += "./";
  std::ofstream(dir_ + "/" + std::string(200, 'n')) << "";
  DirList d;
  ASSERT_EQ(DirList_Open(&d, deep.c_str()), 0);
  int refused = 0, read = 0;
  while (d.m_HasNext) {
    DirList_Entry e;
    int rc = DirList_ReadFile(&d, &e);
    if (rc == -2) {
      ++refused;
      EXPECT_STREQ(e.m_Name, "");
    } else if (rc == 0) {
      ++read;
    }
    // Advancing also after a refusal lets the loop pass the long name; without it m_HasNext would
    // stay set and the same entry would be refused forever.
    DirList_Next(&d);
  }
  DirList_Close(&d);
  // Only the 200-character name goes over the limit, and it does not end the listing for the
  // others.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(read, 2);  // "." and ".."
}

}  // namespace
