#include "logic/engine/wiring.hpp"

#include <new>

#include "logic/engine/app.hpp"

namespace {

// Looked up before inserting: emplace would allocate a node for every entry.
const char* Intern(LogicsWiring* w, const char* text) {
  std::string key(text);
  auto it = w->m_Names.find(key);
  if (it == w->m_Names.end()) it = w->m_Names.insert(std::move(key)).first;
  return it->c_str();
}

void AddEntries(LogicsWiring* w, LogicsBlock* dst) {
  if (!json_is_array(dst->m_Inputs)) return;
  size_t i;
  json_t* in;
  json_array_foreach(dst->m_Inputs, i, in) {
    LogicsInputEntry e;
    if (!LogicsInputEntry_Read(in, &e)) {
      ++w->m_Malformed;
      continue;
    }
    auto src = w->m_ById.find(e.m_Source);
    LogicsWire wire{dst, src == w->m_ById.end() ? nullptr : src->second,
                    {Intern(w, e.m_Kind), Intern(w, e.m_Name), Intern(w, e.m_Output), e.m_Source}};
    w->m_Wires.push_back(wire);
  }
}

void Fill(LogicsWiring* w, LogicsApp* app) {
  w->m_BlockCount = app->m_Blocks.m_Count;
  w->m_ById.reserve(static_cast<size_t>(app->m_Blocks.m_Count) * 2 + 1);
  w->m_Wires.reserve(static_cast<size_t>(app->m_Blocks.m_Count) * 2);
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    w->m_ById.emplace(b->m_BlockId, b);  // keeps the first block with an id
  }
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) AddEntries(w, static_cast<LogicsBlock*>(n->m_Value));
}

}  // namespace

bool LogicsNumber_ReadU32(json_t* v, uint32_t* out) {
  if (json_is_integer(v)) {
    json_int_t i = json_integer_value(v);
    *out = i < 0 ? 0u : (i > (json_int_t)UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(i));
    return true;
  }
  if (json_is_real(v)) {
    double d = json_real_value(v);
    *out = !(d > 0) ? 0u : (d >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(d));
    return true;
  }
  return false;
}

bool LogicsInputEntry_Read(json_t* entry, LogicsInputEntry* out) {
  if (!json_is_object(entry)) return false;
  json_t* kind = json_object_get(entry, "type");
  json_t* name = json_object_get(entry, "name");
  json_t* output = json_object_get(entry, "output");
  if (!json_is_string(kind) || !json_is_string(name) || !json_is_string(output)) return false;
  if (!LogicsNumber_ReadU32(json_object_get(entry, "block"), &out->m_Source)) return false;
  out->m_Kind = json_string_value(kind);
  out->m_Name = json_string_value(name);
  out->m_Output = json_string_value(output);
  return true;
}

LogicsWiring* LogicsWiring_Rebuild(LogicsApp* app) {
  LogicsWiring_Drop(app);
  LogicsWiring* w = new (std::nothrow) LogicsWiring();
  if (!w) return nullptr;
  try {
    Fill(w, app);
  } catch (const std::bad_alloc&) {
    delete w;
    return nullptr;
  }
  app->m_BlockIndex = w;
  return w;
}

LogicsWiring* LogicsWiring_Get(LogicsApp* app) {
  auto* w = static_cast<LogicsWiring*>(app->m_BlockIndex);
  if (w && w->m_BlockCount == app->m_Blocks.m_Count) return w;
  return LogicsWiring_Rebuild(app);
}

void LogicsWiring_Drop(LogicsApp* app) {
  delete static_cast<LogicsWiring*>(app->m_BlockIndex);
  app->m_BlockIndex = nullptr;
}
