#include "logic/engine/values.hpp"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logic/engine/block.hpp"
#include "logic/engine/engine.hpp"

namespace {

struct Probe {
  uint32_t m_Type;
  std::string m_Name;
  std::string m_Kind;
};

struct Collector {
  json_t* m_List = json_array();
  std::set<std::pair<uint32_t, std::string>> m_Seen;
  bool m_Truncated = false;
};

json_t* ValueOf(LogicsValueKind kind, void* field) {
  switch (kind) {
    case LogicsValueKind_BOOL:
      return json_boolean(*static_cast<const uint8_t*>(field) != 0);
    case LogicsValueKind_DEC: {
      const double d = *static_cast<const double*>(field);
      return std::isfinite(d) ? json_real(d) : json_null();
    }
    case LogicsValueKind_STRING: {
      const wString* s = static_cast<const wString*>(field);
      // A text that is not UTF-8 still shows, as null, rather than failing the answer.
      json_t* t = s->m_Data ? json_stringn(s->m_Data, s->m_Length) : json_string("");
      return t ? t : json_null();
    }
    default:
      return nullptr;  // line records are no values
  }
}

// One output of one block, once.
void Add(Collector& c, LogicsBlock* block, const char* kindText, const char* output) {
  const LogicsValueKind kind = LogicsValueKind_Parse(kindText);
  if (!block || !output || !block->m_GetOutputPtr || !block->m_Instance) return;
  if (kind != LogicsValueKind_BOOL && kind != LogicsValueKind_DEC && kind != LogicsValueKind_STRING) return;
  if (!c.m_Seen.insert({block->m_BlockId, output}).second) return;
  if (json_array_size(c.m_List) >= kLogicsValuesMax) {
    c.m_Truncated = true;
    return;
  }
  void* field = nullptr;
  if (block->m_GetOutputPtr(block->m_Instance, kindText, output, &field) != 1 || !field) return;
  const char* typeName = block->m_TypeInfo && block->m_TypeInfo->m_Name ? block->m_TypeInfo->m_Name : "";
  json_array_append_new(c.m_List, json_pack("{s:I, s:I, s:s, s:s, s:s, s:o}", "block",
                                            static_cast<json_int_t>(block->m_BlockId), "type",
                                            static_cast<json_int_t>(block->m_Type), "typename", typeName, "output",
                                            output, "kind", kindText, "value", ValueOf(kind, field)));
}

// Every output some input of `block` reads.
void AddConnected(Collector& c, LogicsApp* app, LogicsBlock* block) {
  size_t i;
  json_t* input;
  json_array_foreach(block->m_Inputs, i, input) {
    json_t* source = json_object_get(input, "block");
    if (!json_is_integer(source) || json_integer_value(source) < 0 || json_integer_value(source) > UINT32_MAX) continue;
    LogicsBlock* from = LogicsApp_FindBlock(app, static_cast<uint32_t>(json_integer_value(source)));
    Add(c, from, json_string_value(json_object_get(input, "type")), json_string_value(json_object_get(input, "output")));
  }
}

bool ReadProbes(json_t* request, std::vector<Probe>* probes) {
  json_t* list = json_object_get(request, "outputs");
  if (!list) return true;
  if (!json_is_array(list) || json_array_size(list) > kLogicsValuesProbesMax) return false;
  size_t i;
  json_t* p;
  json_array_foreach(list, i, p) {
    json_t* type = json_object_get(p, "type");
    const char* name = json_string_value(json_object_get(p, "name"));
    const char* kind = json_string_value(json_object_get(p, "kind"));
    if (!json_is_integer(type) || json_integer_value(type) < 0 || json_integer_value(type) > UINT32_MAX || !name || !kind)
      return false;
    probes->push_back({static_cast<uint32_t>(json_integer_value(type)), name, kind});
  }
  return true;
}

}  // namespace

int LogicsApp_Values(LogicsApp* app, json_t* request, json_t** reply) {
  std::vector<Probe> probes;
  if (!ReadProbes(request, &probes)) {
    if (reply) *reply = json_string("Bad outputs in request!");
    return -4;
  }
  Collector c;
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* block = static_cast<LogicsBlock*>(n->m_Value);
    AddConnected(c, app, block);
    for (const Probe& p : probes) {
      if (p.m_Type == block->m_Type) Add(c, block, p.m_Kind.c_str(), p.m_Name.c_str());
    }
  }
  json_t* answer = json_pack("{s:s, s:i, s:o, s:b}", "uuid", app->m_UuidText, "pulse", app->m_PulseCount, "values",
                             c.m_List, "truncated", c.m_Truncated);
  if (reply) *reply = answer;
  else json_decref(answer);
  return 0;
}
