#pragma once
// Application documents and a fixture that loads and runs them, for the tests of the point,
// page and hardware blocks.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>

#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/points.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"

namespace io_test {

inline std::string U(int n) {
  char t[40];
  std::snprintf(t, sizeof t, "00000000-0000-4000-8000-%012d", n);
  return t;
}
inline constexpr int kApp = 900;

inline std::string Block(int id, int type, const std::string& constants, const std::string& inputs = "[]",
                         const std::string& extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + U(id) +
         "\",\"constant\":" + constants + ",\"input\":" + inputs + extra + "}";
}
inline std::string In(const char* kind, const char* name, int block, const char* output) {
  return std::string("{\"type\":\"") + kind + "\",\"name\":\"" + name + "\",\"block\":" + std::to_string(block) +
         ",\"output\":\"" + output + "\"}";
}
inline std::string Doc(const std::string& blocks, int app = kApp) {
  return "{\"version\":4,\"hash\":{\"t\":0,\"h\":\"\",\"s\":true},\"file\":{\"uuid\":\"" + U(app) +
         "\",\"version\":0,\"name\":\"Plant\",\"description\":\"d\",\"block\":[" + blocks + "]}}";
}

// A logic service in a fresh folder with the ordinary and the I/O blocks; one application
// at a time, run pass by pass on a test clock. Services the blocks use are started by the
// test's StartServices (before the logic service) and stopped by StopServices (after it).
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Reset();
    LogicsBlocks_Register();
    LogicsIO_Register();
    StartServices();
    ASSERT_EQ(Quiet([&] { return Logics_InitializeAt("Logics", &m_Logics); }), 0);
  }
  void TearDown() override {
    Unload();
    Quiet([&] {
      Logics_Dispose(m_Logics);
      return 0;
    });
    StopServices();
    g_LogicsBinding = LogicsBinding{};
    StateMachineWorker_Reset();
  }
  virtual void StartServices() {}
  virtual void StopServices() {}
  template <typename F>
  int Quiet(F&& f) {
    return KivoCoreTest_CapturedAppend(f, &m_Log);
  }
  void Load(const std::string& doc) {
    Unload();
    json_t* d = json_loads(doc.c_str(), JSON_ALLOW_NUL, nullptr);
    ASSERT_NE(d, nullptr) << doc;
    ASSERT_EQ(Quiet([&] { return LogicsApp_Initialize(m_Logics, nullptr, d, nullptr, nullptr, nullptr, &m_App); }), 0);
    json_decref(d);
  }
  void Unload() {
    if (!m_App) return;
    Quiet([&] {
      LogicsApp_Dispose(m_App);
      return 0;
    });
    m_App = nullptr;
  }
  void Pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      Quiet([&] {
        LogicsApp_Work(m_App, -1, m_Now);
        return 0;
      });
      m_Now += 0.01;
    }
  }

  KivoCoreTestDir m_Dir;
  Logics* m_Logics = nullptr;
  LogicsApp* m_App = nullptr;
  std::string m_Log;
  double m_Now = 1.0;
};

}  // namespace io_test
