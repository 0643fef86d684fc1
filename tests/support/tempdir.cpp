/*
 * Keeps at most one folder per object: Create removes the earlier one first, and Remove forgets
 * the path even when deleting fails.
 */
#include "tests/support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

bool TestTempDir::Create(const std::string& prefix) {
  Remove();
  std::string tmpl = prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  m_Path = tmpl;
  return true;
}

bool TestTempDir::Remove() {
  if (m_Path.empty()) return true;
  std::error_code ec;
  std::filesystem::remove_all(m_Path, ec);
  m_Path.clear();
  return !ec;
}
