#pragma once
// Running the independent reader scripts of the storage tests: each prints one JSON
// document on standard output.
#include <jansson.h>

#include <string>

// Owns a parsed document.
struct ScriptJson {
  json_t* m = nullptr;
  ScriptJson() = default;
  explicit ScriptJson(json_t* j) : m(j) {}
  ~ScriptJson() { json_decref(m); }
  ScriptJson(const ScriptJson&) = delete;
  ScriptJson& operator=(const ScriptJson&) = delete;
};

// Runs the command line (only with paths made by the tests); a non-zero exit or output
// that is not JSON is a test failure and gives null.
json_t* Script_RunJson(const std::string& command);
