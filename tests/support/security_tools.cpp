/*
 * Gives tests a scratch directory, captured shell commands, byte-file and hex conversion, and file
 * status queries. Entering a SecTempDir changes the working directory of the whole process, so
 * nested ones must end in reverse order of creation.
 */
#include "tests/support/security_tools.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

SecTempDir::SecTempDir(bool enter) {
  char tmpl[] = "/tmp/kivo-sec-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_Path = tmpl;
  if (enter) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
    m_OldCwd = cwd;
    if (chdir(m_Path.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
}

SecTempDir::~SecTempDir() {
  // Leaves the directory before deleting it. An empty m_OldCwd means the constructor did not enter
  // it.
  if (!m_OldCwd.empty() && chdir(m_OldCwd.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the removal below still runs.
  }
  std::error_code ec;
  std::filesystem::remove_all(m_Path, ec);
}

SecRunResult Sec_Run(const std::string& command) {
  SecRunResult r;
  fflush(stdout);
  // The parentheses make the redirection cover the whole line: for "a; b" a bare 2>&1 would apply
  // to b alone.
  std::string line = "(" + command + ") 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.m_Output.append(buf, n);
  int status = pclose(p);
  // A shell ended by a signal has no exit status and gives -1, like a failed pclose.
  r.m_Exit = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<uint8_t> Sec_ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Sec_WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string Sec_Hex(const uint8_t* data, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[data[i] >> 4]);
    s.push_back(d[data[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> Sec_Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  // A last odd digit is dropped: "abc" gives the single byte 0xab. stoi throws when a pair does
  // not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int Sec_FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Sec_Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}
