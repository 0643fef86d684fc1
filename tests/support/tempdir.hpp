#pragma once
#include <string>

// A fresh temporary folder for one test, removed with all it holds by Remove() or at
// destruction at the latest. Fixtures create it in SetUp (ASSERT_TRUE(dir.Create(...)))
// and remove it in TearDown once what writes into it is gone.
class TestTempDir {
 public:
  TestTempDir() = default;
  ~TestTempDir() { Remove(); }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  // Makes "<prefix>XXXXXX" with mkdtemp (the prefix includes the parent folder). false
  // when it fails; then Path() stays empty.
  bool Create(const std::string& prefix);
  // Removes the folder; true when it is gone (or there was none).
  bool Remove();

  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
};
