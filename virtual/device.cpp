#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "virtual/virtual.hpp"

namespace {

bool NonEmptyString(json_t* v) { return json_is_string(v) && json_string_length(v) > 0; }

// The device of that name (and type, unless it is "any" or "*").
VirtualDevice* FindByName(VirtualManager* m, const char* type, const char* name) {
  bool anyType = std::strcmp(type, "any") == 0 || std::strcmp(type, "*") == 0;
  for (LinkedList_Node* n = m->m_Devices.m_First; n; n = n->m_Next) {
    VirtualDevice* d = static_cast<VirtualDevice*>(n->m_Value);
    if (std::strcmp(jansson_readString(d->m_Data, "name"), name) != 0) continue;
    if (anyType || std::strcmp(jansson_readString(d->m_Data, "type"), type) == 0) return d;
  }
  return nullptr;
}

// An existing file gives its "connections" (at most VirtualDevice_MaxStoredConnections
// strings); a missing one is written at once. 0, -1 no file, or the save's code.
int LoadFile(VirtualDevice* d) {
  char path[512];
  if (VirtualDevice_FilePath(d, path, sizeof path) != 0) return -1;
  wrintf("VirtualDevice_LoadFile: %s", path);
  json_t* doc = nullptr;
  // A file that does not parse is moved aside as .bad; the device then starts afresh.
  int rc = Json_LoadFile(path, 0, &doc);
  if (rc != 0 || !json_is_object(doc)) {
    if (doc) json_decref(doc);
    wrintf("VirtualDevice_LoadFile failed with error code: %d", -1);
    return -1;
  }
  json_t* stored = json_object_get(doc, "connections");
  json_t* kept = json_array();
  size_t i;
  json_t* c;
  json_array_foreach(stored, i, c) {
    if (json_array_size(kept) >= VirtualDevice_MaxStoredConnections) break;
    if (json_is_string(c)) json_array_append(kept, c);
  }
  json_object_set_new(d->m_Data, "connections", kept);
  json_decref(doc);
  return 0;
}

void FreeDevice(VirtualDevice* d) {
  while (d->m_Points.m_First) {
    VirtualPoint* p = static_cast<VirtualPoint*>(d->m_Points.m_First->m_Value);
    VirtualDevice_DestroyPoint(d, &p);
  }
  LinkedList_Dispose(&d->m_Points);
  if (d->m_Data) json_decref(d->m_Data);
  delete d;
}

// Step 1 of a creation: "id" made a canonical UUID text (a new one when it is none).
void CanonicalId(json_t* data, uint8_t out[uuid_OutputSize], bool* given) {
  json_t* id = json_object_get(data, "id");
  *given = json_is_string(id) && uuid_Parse(out, json_string_value(id)) == 0 &&
           json_string_length(id) == uuid_TextLength;
  if (!*given) uuid_Generate(out);
  json_object_set_new(data, "id", json_string(reinterpret_cast<const char*>(out + 16)));
}

}  // namespace

int VirtualDevice_FilePath(const VirtualDevice* d, char* out, uint32_t size) {
  if (!d || !d->m_Manager) return -1;
  int n = std::snprintf(out, size, "%s/%s.json", d->m_Manager->m_Folder, d->m_UuidText);
  return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

VirtualDevice* VirtualManager_GetDevice(VirtualManager* m, const char* uuidText) {
  if (!m || !uuidText) return nullptr;
  for (LinkedList_Node* n = m->m_Devices.m_First; n; n = n->m_Next) {
    VirtualDevice* d = static_cast<VirtualDevice*>(n->m_Value);
    if (std::strcmp(d->m_UuidText, uuidText) == 0) return d;
  }
  return nullptr;
}

int VirtualManager_CreateDevice(VirtualManager* m, json_t* data, VirtualDevice** out) {
  if (out) *out = nullptr;
  if (!m || !json_is_object(data)) return -2;
  json_t* copy = json_deep_copy(data);
  if (!copy) return -2;
  uint8_t id[uuid_OutputSize];
  bool given = false;
  CanonicalId(copy, id, &given);
  VirtualDevice* existing = nullptr;
  if (!given) {
    if (!NonEmptyString(json_object_get(copy, "type"))) {
      wrintf("VirtualManager_CreateDevice: Device type is empty or not set.");
      json_decref(copy);
      return -1;
    }
    if (!NonEmptyString(json_object_get(copy, "name"))) {
      wrintf("VirtualManager_CreateDevice: Device name is empty or not set.");
      json_decref(copy);
      return -2;
    }
    existing = FindByName(m, jansson_readString(copy, "type"), jansson_readString(copy, "name"));
  } else {
    existing = VirtualManager_GetDevice(m, reinterpret_cast<const char*>(id + 16));
  }
  if (existing) {
    json_decref(copy);
    if (out) *out = existing;
    return 1;
  }
  if (static_cast<uint32_t>(m->m_Devices.m_Count) >= VirtualManager_MaxDevices) {
    json_decref(copy);
    wrintf("VirtualDevice_InitializePtr failed with error code: %d", 255);
    return -2;
  }
  VirtualDevice* d = new (std::nothrow) VirtualDevice{};
  if (!d) {
    json_decref(copy);
    return -2;
  }
  d->m_Manager = m;
  d->m_Data = copy;
  std::memcpy(d->m_Uuid, id, 16);
  std::memcpy(d->m_UuidText, id + 16, sizeof d->m_UuidText);
  LinkedList_Initialize(&d->m_Points);
  if (LoadFile(d) != 0) {
    int rc = VirtualDevice_SaveFile(d);
    if (rc != 0) {
      wrintf("VirtualDevice_SaveFile failed with error code: %d", 252);
      wrintf("VirtualDevice_InitializePtr failed with error code: %d", 254);
      FreeDevice(d);
      return -2;
    }
  }
  if (LinkedList_AddLast(&m->m_Devices, d) != 0) {
    FreeDevice(d);
    return -2;
  }
  if (out) *out = d;
  return 0;
}

void VirtualManager_DestroyDevice(VirtualManager* m, VirtualDevice* d) {
  if (!d) return;
  if (m) LinkedList_Remove(&m->m_Devices, d);
  FreeDevice(d);
}

// ---- points ------------------------------------------------------------------------------

VirtualPoint* VirtualDevice_GetPoint(LinkedList* points, const char* name) {
  if (!points || !name) return nullptr;
  for (LinkedList_Node* n = points->m_First; n; n = n->m_Next) {
    VirtualPoint* p = static_cast<VirtualPoint*>(n->m_Value);
    if (std::strcmp(p->m_Name, name) == 0) return p;
  }
  return nullptr;
}

namespace {

// An empty value of a type: numbers 0, "" for text, zero bytes otherwise.
void EmptyValue(ComValue* v, uint8_t type) {
  ComValue_Clear(v);
  if (type == ComValue_Type_STRING) {
    ComValue_SetString(v, "", 0);
    return;
  }
  v->m_Type = type;
  ComValue_GetSize(v);
}

int32_t SmallInt(json_t* v, int32_t hi) {
  if (!json_is_integer(v)) return 0;
  json_int_t x = json_integer_value(v);
  return x >= 0 && x <= hi ? static_cast<int32_t>(x) : 0;
}

// Stored connections "name>destination" of this point are attached to it.
void AttachStored(VirtualDevice* d, VirtualPoint* p) {
  json_t* stored = json_object_get(d->m_Data, "connections");
  size_t nameLen = std::strlen(p->m_Name);
  size_t i;
  json_t* c;
  int added = 0;
  uint8_t dirty = d->m_Dirty;
  json_array_foreach(stored, i, c) {
    const char* text = json_string_value(c);
    if (!text || std::strncmp(text, p->m_Name, nameLen) != 0 || text[nameLen] != '>') continue;
    if (VirtualPoint_Connect(p, text + nameLen + 1) == 0) ++added;
  }
  // Attaching what the file already holds is no change of the file.
  d->m_Dirty = dirty;
  wrintf("%s: %i new connections made", d->m_UuidText, added);
}

}  // namespace

int VirtualDevice_CreatePoint(VirtualDevice* d, json_t* data, VirtualPoint** out) {
  if (out) *out = nullptr;
  json_t* name = json_object_get(data, "name");
  if (!d || !json_is_string(name) || json_string_length(name) > VirtualPoint_MaxNameLength) {
    Log_Printf("VirtualDevice_CreatePoint: name not found in _Data\r\n");
    return -1;
  }
  if (static_cast<uint32_t>(d->m_Points.m_Count) >= VirtualDevice_MaxPoints) return -2;
  VirtualPoint* p = new (std::nothrow) VirtualPoint{};
  if (!p) return -2;
  p->m_Device = d;
  std::snprintf(p->m_Name, sizeof p->m_Name, "%s", json_string_value(name));
  p->m_Direction = SmallInt(json_object_get(data, "direction"), 1);
  uint8_t type = static_cast<uint8_t>(SmallInt(json_object_get(data, "type"), ComValue_Type_Count - 1));
  const char* text = json_string_value(json_object_get(data, "value"));
  if (!text || ComValue_Parse(text, &p->m_Value) < 0 || p->m_Value.m_Type != type) EmptyValue(&p->m_Value, type);
  p->m_ReceivedValue = p->m_Value;
  EmptyValue(&p->m_RestoreValue, ComValue_Type_NONE);
  if (LinkedList_AddLast(&d->m_Points, p) != 0) {
    delete p;
    return -2;
  }
  AttachStored(d, p);
  if (out) *out = p;
  return 0;
}

void VirtualDevice_DestroyPoint(VirtualDevice* d, VirtualPoint** point) {
  if (!point || !*point) return;
  if (d) LinkedList_Remove(&d->m_Points, *point);
  delete *point;
  *point = nullptr;
}

json_t* VirtualDevice_GetData(VirtualDevice* d) {
  if (!d) return json_object();
  json_t* points = json_array();
  for (LinkedList_Node* n = d->m_Points.m_First; n; n = n->m_Next) {
    VirtualPoint* p = static_cast<VirtualPoint*>(n->m_Value);
    json_t* conns = json_array();
    for (const char* c : p->m_Connections)
      if (c[0]) json_array_append_new(conns, json_string(c));
    char value[300];
    if (ComValue_Format(&p->m_Value, value, sizeof value) < 0) value[0] = 0;
    json_array_append_new(points, json_pack("{s:s, s:i, s:i, s:s, s:o}", "name", p->m_Name, "direction",
                                            p->m_Direction, "type", p->m_Value.m_Type, "value", value,
                                            "connections", conns));
  }
  const char* type = json_string_value(json_object_get(d->m_Data, "type"));
  const char* model = json_string_value(json_object_get(d->m_Data, "model"));
  const char* name = json_string_value(json_object_get(d->m_Data, "name"));
  return json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", d->m_UuidText, "type", type ? type : "device", "model",
                   model ? model : "", "name", name ? name : "No name!", "points", points);
}

namespace {

// The connections of the device's points, as stored. Stored connections whose point does
// not exist (its block failed to load, say) are kept, so a save never loses them.
json_t* ConnectionList(VirtualDevice* d) {
  json_t* list = json_array();
  for (LinkedList_Node* n = d->m_Points.m_First; n; n = n->m_Next) {
    VirtualPoint* p = static_cast<VirtualPoint*>(n->m_Value);
    for (const char* c : p->m_Connections) {
      if (!c[0]) continue;
      std::string s = std::string(p->m_Name) + ">" + c;
      json_array_append_new(list, json_string(s.c_str()));
    }
  }
  size_t i;
  json_t* c;
  json_array_foreach(json_object_get(d->m_Data, "connections"), i, c) {
    const char* text = json_string_value(c);
    const char* gt = text ? std::strchr(text, '>') : nullptr;
    if (!gt) continue;
    bool owned = false;
    for (LinkedList_Node* n = d->m_Points.m_First; n && !owned; n = n->m_Next) {
      const char* pn = static_cast<VirtualPoint*>(n->m_Value)->m_Name;
      size_t len = std::strlen(pn);
      owned = std::strncmp(text, pn, len) == 0 && text[len] == '>';
    }
    if (!owned) json_array_append(list, c);
  }
  return list;
}

}  // namespace

int VirtualDevice_SaveFile(VirtualDevice* d) {
  char path[512];
  if (VirtualDevice_FilePath(d, path, sizeof path) != 0) return -1;
  wrintf("VirtualDevice_SaveFile: %s", path);
  json_object_set_new(d->m_Data, "connections", ConnectionList(d));
  int rc = Json_SaveAtomic(d->m_Data, path, JSON_INDENT(1));
  if (rc != 0) {
    wrintf("jansson_dump_file: %i\r\n", rc);
    return rc;
  }
  d->m_Dirty = 0;
  return 0;
}
