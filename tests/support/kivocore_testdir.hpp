#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/tempdir.hpp"

// A fresh temporary working directory for one test: the process moves into it on
// construction and back out (removing it) on destruction. The core's files are all
// relative to the working directory, so this is how tests isolate them.
class KivoCoreTestDir {
 public:
  KivoCoreTestDir();
  ~KivoCoreTestDir();
  KivoCoreTestDir(const KivoCoreTestDir&) = delete;
  KivoCoreTestDir& operator=(const KivoCoreTestDir&) = delete;

  const std::string& Path() const { return m_Dir.Path(); }

 private:
  TestTempDir m_Dir;
  std::string m_Previous;
};

// Whole-file helpers relative to the working directory.
bool KivoCoreTest_ReadFile(const std::string& path, std::string* out);
bool KivoCoreTest_WriteFile(const std::string& path, const std::string& data);
bool KivoCoreTest_Exists(const std::string& path);
// The inode of the file, 0 when it does not exist. A write through the atomic helper
// always replaces the inode, so an unchanged inode proves the file was not rewritten.
ino_t KivoCoreTest_Inode(const std::string& path);
// What a call logs and prints, read from the log sink.
template <typename F>
std::string KivoCoreTest_Captured(F&& f) {
  LogCapture capture;
  f();
  return capture.Take();
}

// The result of a call whose output is captured (kept in *out when given). Checks are
// made outside the capture, where their failure messages can be seen.
template <typename F>
int KivoCoreTest_CapturedRc(F&& f, std::string* out = nullptr) {
  int rc = 0;
  std::string text = KivoCoreTest_Captured([&] { rc = f(); });
  if (out) *out = text;
  return rc;
}

// The same, with the output appended to *log (a test's running log of several calls).
template <typename F>
int KivoCoreTest_CapturedAppend(F&& f, std::string* log) {
  std::string text;
  int rc = KivoCoreTest_CapturedRc(f, &text);
  *log += text;
  return rc;
}

// Runs /usr/bin/python3 with the script as "-c" argument and the given arguments (each
// passed as one word); returns its standard output, or an empty text (and a test
// failure) when it fails.
std::string KivoCoreTest_Python(const std::string& script, const std::vector<std::string>& args = {});
