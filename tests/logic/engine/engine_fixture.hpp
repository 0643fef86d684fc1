#pragma once
// Shared helpers of the logic engine tests: a temporary service folder, documents, files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <jansson.h>

#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "tests/support/tempdir.hpp"

namespace logictest {

namespace fs = std::filesystem;

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline json_t* Parse(const std::string& text) {
  json_error_t err;
  json_t* j = json_loads(text.c_str(), JSON_DECODE_ANY, &err);
  EXPECT_NE(j, nullptr) << err.text << " in: " << text;
  return j;
}

inline json_t* LoadJson(const std::string& path) { return json_load_file(path.c_str(), 0, nullptr); }

// Files of a folder, sorted (names only).
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder holding Logics/apps and Logics/storage, and a bare service record over it.
class LogicsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    LogicsBlocks_Register();
    ASSERT_TRUE(m_Temp.Create("/tmp/kivo-logic-test."));
    m_Dir = m_Temp.Path();
    m_Base = m_Dir + "/Logics";
    fs::create_directories(m_Base + "/apps");
    fs::create_directories(m_Base + "/storage");
    m_Logics = Logics_Create(m_Base.c_str());
    ASSERT_NE(m_Logics, nullptr);
  }
  void TearDown() override {
    if (m_Logics) Logics_Dispose(m_Logics);
    m_Temp.Remove();
  }

  std::string AppPath(const std::string& uuid) const { return m_Base + "/apps/" + uuid + ".wlogic"; }
  std::string StoragePath(const std::string& uuid) const { return m_Base + "/storage/" + uuid + ".json"; }

  // Loads a top-level application from its file and hands it to the service.
  LogicsApp* Load(const std::string& path, int* rc = nullptr) {
    LogicsApp* app = nullptr;
    int r = LogicsApp_Initialize(m_Logics, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
    if (rc) *rc = r;
    if (app) LinkedList_AddLast(&m_Logics->m_Apps, app);
    return app;
  }

  TestTempDir m_Temp;
  std::string m_Dir;
  std::string m_Base;
  Logics* m_Logics = nullptr;
};

// A version-4 document around a "block" array text.
inline std::string AppDoc(const std::string& uuid, const std::string& blocks, const std::string& extraFile = "",
                          bool withHash = true) {
  std::string s = "{\"version\":4,";
  if (withHash) s += "\"hash\":{\"t\":0,\"h\":\"\",\"s\":true},";
  s += "\"file\":{\"uuid\":\"" + uuid + "\",\"version\":0,\"name\":\"App\",\"description\":\"d\"," + extraFile +
       "\"block\":" + blocks + "}}";
  return s;
}

// Block texts.
inline std::string MathBlock(int id, const std::string& uuid, double in2, const std::string& inputs = "[]", int type = 0) {
  std::ostringstream s;
  s << "{\"id\":" << id << ",\"type\":701,\"uuid\":\"" << uuid << "\",\"constant\":{\"Type\":" << type
    << ",\"Input2\":" << in2 << "},\"input\":" << inputs << "}";
  return s.str();
}

inline std::string Input(const std::string& kind, const std::string& name, int block, const std::string& output) {
  return "{\"type\":\"" + kind + "\",\"name\":\"" + name + "\",\"block\":" + std::to_string(block) +
         ",\"output\":\"" + output + "\"}";
}

// UUIDs used by the tests (valid, lower case, distinct).
inline std::string U(int n) {
  char b[37];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", n);
  return b;
}

// The DEC output of a block by id, or NaN when missing.
inline double DecOut(LogicsApp* app, uint32_t id, const char* name = "Output") {
  LogicsBlock* b = LogicsApp_FindBlock(app, id);
  void* v = nullptr;
  if (!b || !b->m_GetOutputPtr || b->m_GetOutputPtr(b->m_Instance, "DEC", name, &v) != 1) return std::nan("");
  return *static_cast<double*>(v);
}

}  // namespace logictest
