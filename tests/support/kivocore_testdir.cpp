/*
 * Moves a test into its own temporary directory and back, and offers file and Python helpers that
 * work from there. A failed directory change or Python run is reported as a gtest failure.
 */
#include "tests/support/kivocore_testdir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

KivoCoreTestDir::KivoCoreTestDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd))) m_Previous = cwd;
  m_Dir.Create(std::filesystem::temp_directory_path().string() + "/kivocore-test-");
  EXPECT_FALSE(Path().empty()) << "mkdtemp failed";
  if (!Path().empty()) {
    EXPECT_EQ(chdir(Path().c_str()), 0);
  }
}

KivoCoreTestDir::~KivoCoreTestDir() {
  // The process leaves the directory before it is removed. m_Previous is empty when getcwd failed,
  // and then there is nowhere to return to.
  if (!m_Previous.empty() && chdir(m_Previous.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
  m_Dir.Remove();
}

// A file that can't be opened leaves *out untouched; an empty one gives true and an empty text.
bool KivoCoreTest_ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool KivoCoreTest_WriteFile(const std::string& path, const std::string& data) {
  std::ofstream outFile(path, std::ios::binary | std::ios::trunc);
  if (!outFile) return false;
  outFile << data;
  return static_cast<bool>(outFile);
}

bool KivoCoreTest_Exists(const std::string& path) {
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

ino_t KivoCoreTest_Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

namespace {
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // A single quote can't stand inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}
}  // namespace

std::string KivoCoreTest_Python(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 -c " + Quote(script);
  for (const auto& a : args) cmd += " " + Quote(a);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // pclose gives the raw wait status, so a non-zero exit and a death by signal both fail here.
  EXPECT_EQ(status, 0) << "python failed: " << cmd;
  return status == 0 ? out : "";
}
