#pragma once
// Test rig for block types: builds a one-application document in memory through the logic
// engine, connects test-owned values to the inputs through the block's own input lookup,
// runs passes with an explicit `now`, and reads outputs through the output lookup.

#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "foundation/wstring.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/block.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"

namespace blocks_test {

inline constexpr const char* kAppUuid = "6f1c2a9e-4b7d-4c1e-9a55-0d3b8e2f7a10";
inline constexpr const char* kBlockUuid = "2b9d0c4e-8f61-4a3b-b7e2-5c1a9d8e0f33";

// A temporary base folder with "storage" inside, removed at the end.
class TempBase {
 public:
  TempBase() {
    LogicsBlocks_Register();
    char tmpl[] = "/tmp/kivo_blocks_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d) {
      m_Path = d;
      std::filesystem::create_directories(m_Path + "/storage");
      std::filesystem::create_directories(m_Path + "/apps");
    }
  }
  ~TempBase() {
    std::error_code ec;
    if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
  }
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;
  const std::string& path() const { return m_Path; }
  std::string StoragePath(const char* uuid = kBlockUuid) const { return m_Path + "/storage/" + uuid + ".json"; }

 private:
  std::string m_Path;
};

class BlockRig {
 public:
  // One block of `type` as block id 1 with the constants given as JSON object text;
  // `extraJson` (an object text) is merged into the block object ("persistent", ...);
  // `settingsJson` is the application's settings document text, if any.
  BlockRig(const TempBase& base, uint32_t type, const char* constantsJson = "{}", const char* extraJson = nullptr,
           const char* settingsJson = nullptr) {
    json_error_t err;
    json_t* block = json_pack("{s:i, s:i, s:s}", "id", 1, "type", static_cast<int>(type), "uuid", kBlockUuid);
    json_t* constants = json_loads(constantsJson, 0, &err);
    EXPECT_TRUE(constants) << "bad constants text: " << constantsJson;
    if (constants) json_object_set_new(block, "constant", constants);
    if (extraJson) {
      json_t* extra = json_loads(extraJson, 0, &err);
      EXPECT_TRUE(extra) << "bad block text: " << extraJson;
      if (extra) {
        json_object_update(block, extra);
        json_decref(extra);
      }
    }
    json_t* blocks = json_array();
    json_array_append_new(blocks, block);
    Build(base, blocks, settingsJson);
  }

  // Several blocks given as a JSON array text (each with "id", "type", "uuid", ...).
  BlockRig(const TempBase& base, const char* blocksJson) {
    json_error_t err;
    json_t* blocks = json_loads(blocksJson, 0, &err);
    EXPECT_TRUE(json_is_array(blocks)) << "bad blocks text: " << err.text;
    Build(base, blocks ? blocks : json_array(), nullptr);
  }

  ~BlockRig() {
    if (m_App) LogicsApp_Dispose(m_App);
    if (m_Logics) Logics_Dispose(m_Logics);
    for (auto& [name, s] : m_Strings) wString_Dispose(s.get());
  }
  BlockRig(const BlockRig&) = delete;
  BlockRig& operator=(const BlockRig&) = delete;

  // The block was built (the engine printed "Loaded").
  bool loaded(uint32_t id = 1) const { return m_App && LogicsApp_FindBlock(m_App, id) != nullptr; }
  LogicsApp* app() const { return m_App; }
  LogicsBlock* block(uint32_t id = 1) const { return m_App ? LogicsApp_FindBlock(m_App, id) : nullptr; }

  // Does the block accept an input / offer an output of that kind and name?
  bool HasInput(const char* kind, const char* name, uint32_t id = 1) const {
    LogicsBlock* b = block(id);
    const void** slot = nullptr;
    return b && b->m_GetInputPtr && b->m_GetInputPtr(b->m_Instance, kind, name, &slot) == 1 && slot;
  }
  bool HasOutput(const char* kind, const char* name, uint32_t id = 1) const {
    LogicsBlock* b = block(id);
    void* value = nullptr;
    return b && b->m_GetOutputPtr && b->m_GetOutputPtr(b->m_Instance, kind, name, &value) == 1 && value;
  }

  // Connect the input on first use to a value this rig owns, then set it.
  void SetBool(const char* input, uint8_t v, uint32_t id = 1) {
    auto& cell = m_Bools[Key(id, input)];
    if (!cell) {
      cell = std::make_unique<uint8_t>(0);
      Connect(id, "BOOL", input, cell.get());
    }
    *cell = v;
  }
  void SetDec(const char* input, double v, uint32_t id = 1) {
    auto& cell = m_Decs[Key(id, input)];
    if (!cell) {
      cell = std::make_unique<double>(0);
      Connect(id, "DEC", input, cell.get());
    }
    *cell = v;
  }
  void SetText(const char* input, const char* text, uint32_t id = 1) {
    auto& cell = m_Strings[Key(id, input)];
    if (!cell) {
      cell = std::make_unique<wString>();
      wString_Initialize(cell.get(), 16);
      Connect(id, "STRING", input, cell.get());
    }
    wString_Set(cell.get(), text);
  }

  // Clears an input slot, as a block that was never connected has it.
  void Disconnect(const char* input, const char* kind, uint32_t id = 1) {
    LogicsBlock* b = block(id);
    ASSERT_TRUE(b);
    const void** slot = nullptr;
    ASSERT_EQ(b->m_GetInputPtr(b->m_Instance, kind, input, &slot), 1);
    *slot = nullptr;
  }

  // One pass of the engine over every block of the application.
  void Work(double now, int32_t pulse = -1) {
    ASSERT_TRUE(m_App);
    LogicsApp_Work(m_App, pulse, now);
  }
  // Writes changed storage now, as an unload does.
  int Flush() { return m_App ? LogicsApp_FlushStorage(m_App) : -1; }

  uint8_t Bool(const char* output, uint32_t id = 1) const {
    void* v = Output(id, "BOOL", output);
    return v ? *static_cast<uint8_t*>(v) : 0xEE;
  }
  double Dec(const char* output, uint32_t id = 1) const {
    void* v = Output(id, "DEC", output);
    return v ? *static_cast<double*>(v) : -999999.0;
  }
  std::string Text(const char* output, uint32_t id = 1) const {
    void* v = Output(id, "STRING", output);
    if (!v) return "<no output>";
    const wString* s = static_cast<wString*>(v);
    return s->m_Str ? std::string(s->m_Str, s->m_Length) : std::string();
  }

 private:
  static std::string Key(uint32_t id, const char* name) { return std::to_string(id) + "." + name; }

  void Build(const TempBase& base, json_t* blocks, const char* settingsJson) {
    json_t* doc = json_pack("{s:i, s:{s:s, s:s, s:o}}", "version", 4, "file", "uuid", kAppUuid, "name", "rig",
                            "block", blocks);
    json_t* settings = nullptr;
    if (settingsJson) {
      json_error_t err;
      settings = json_loads(settingsJson, 0, &err);
      EXPECT_TRUE(settings) << "bad settings text: " << settingsJson;
    }
    m_Logics = Logics_Create(base.path().c_str());
    EXPECT_TRUE(m_Logics);
    if (m_Logics) {
      int rc = LogicsApp_Initialize(m_Logics, nullptr, doc, settings, nullptr, nullptr, &m_App);
      EXPECT_EQ(rc, 0);
    }
    json_decref(settings);
    json_decref(doc);
  }

  void Connect(uint32_t id, const char* kind, const char* input, void* value) {
    LogicsBlock* b = block(id);
    ASSERT_TRUE(b) << "no block " << id;
    const void** slot = nullptr;
    ASSERT_EQ(b->m_GetInputPtr(b->m_Instance, kind, input, &slot), 1) << "no input " << kind << " " << input;
    ASSERT_TRUE(slot);
    *slot = value;
  }

  void* Output(uint32_t id, const char* kind, const char* name) const {
    LogicsBlock* b = block(id);
    void* value = nullptr;
    if (!b || b->m_GetOutputPtr(b->m_Instance, kind, name, &value) != 1) {
      ADD_FAILURE() << "no output " << kind << " " << name << " on block " << id;
      return nullptr;
    }
    return value;
  }

  Logics* m_Logics = nullptr;
  LogicsApp* m_App = nullptr;
  std::map<std::string, std::unique_ptr<uint8_t>> m_Bools;
  std::map<std::string, std::unique_ptr<double>> m_Decs;
  std::map<std::string, std::unique_ptr<wString>> m_Strings;
};

// Reads a JSON file (null when missing or unparsable).
inline json_t* LoadJSONFile(const std::string& path) {
  json_error_t err;
  return json_load_file(path.c_str(), 0, &err);
}

}  // namespace blocks_test
