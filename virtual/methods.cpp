// The JSON methods of the manager's session.
#include <cstring>
#include <initializer_list>

#include "dide/message.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "virtual/virtual.hpp"

namespace {

json_t* Empty() { return json_object(); }

int Answer(json_t** result, json_t* value, int code) {
  if (result) *result = value;
  else if (value) json_decref(value);
  return code;
}

int List(VirtualManager* m, json_t** result) {
  wrintf("VirtualManager_JSON_Received: list > devices = %u\r\n", static_cast<unsigned>(m->m_Devices.m_Count));
  json_t* list = json_array();
  for (LinkedList_Node* n = m->m_Devices.m_First; n; n = n->m_Next)
    json_array_append_new(list, VirtualDevice_GetData(static_cast<VirtualDevice*>(n->m_Value)));
  return Answer(result, list, 0);
}

// "src" = "<uuid>.<point>" of an existing device, "dst" = "<uuid>.<point>". 0 with the
// source point (null when the source device does not exist), or a refusal code.
int ConnectTarget(VirtualManager* m, json_t* request, VirtualDevice** device, VirtualPoint** point,
                  const char** dst) {
  *point = nullptr;
  *device = nullptr;
  const char* src = jansson_readString(request, "src");
  *dst = jansson_readString(request, "dst");
  wrintf("VirtualManager_JSON_Received: connect > src = %s, dst = %s\r\n", src, *dst);
  uint8_t a[uuid_OutputSize], b[uuid_OutputSize];
  if (uuid_Parse(a, src) != 0 || uuid_Parse(b, *dst) != 0) {
    wrintf("VirtualManager_JSON_Received: connect > uuid_tryParse failed");
    return VirtualManager_Connect_BadUuid;
  }
  VirtualDevice* d = VirtualManager_GetDevice(m, reinterpret_cast<const char*>(a + 16));
  if (!d) {
    wrintf("VirtualManager_JSON_Received: connect > srcDevice not found");
    return 0;
  }
  for (const char* text : {src, *dst}) {
    if (text[uuid_TextLength] != '.') {
      wrintf("Name not found in destination: \"%s\"", text);
      return VirtualManager_Connect_NoName;
    }
    size_t len = std::strlen(text + uuid_TextLength + 1);
    if (len < 1) {
      wrintf("Name to short in destination: \"%s\"", text);
      return VirtualManager_Connect_NameTooShort;
    }
    if (len > VirtualPoint_MaxNameLength) return VirtualManager_Connect_NameTooLong;
  }
  *device = d;
  *point = VirtualDevice_GetPoint(&d->m_Points, src + uuid_TextLength + 1);
  return 0;
}

int Connect(VirtualManager* m, json_t* request, bool connect, json_t** result) {
  VirtualDevice* device = nullptr;
  VirtualPoint* point = nullptr;
  const char* dst = "";
  int rc = ConnectTarget(m, request, &device, &point, &dst);
  if (rc == 0 && device && !point) {
    rc = -1;  // the source device has no such point
  } else if (rc == 0 && point) {
    const char* src = jansson_readString(request, "src");
    if (connect) {
      wrintf("VirtualDevice_ConnectPoint: %s > %s", src, dst);
      rc = VirtualPoint_Connect(point, dst);
    } else {
      wrintf("VirtualDevice_DisconnectPoint: %s > %s", src, dst);
      rc = VirtualPoint_Disconnect(point, dst);
    }
  }
  wrintf("VirtualManager_JSON_Received: connect > result = %d\r\n", rc);
  return Answer(result, Empty(), rc);
}

// The model a request names: 0, -1 no "model", -2 no such model.
int FindModel(VirtualManager* m, json_t* request, VirtualModel** model) {
  json_t* type = json_object_get(request, "type");
  json_t* id = json_object_get(request, "model");
  if (!json_is_string(id)) return -1;
  *model = VirtualManager_GetModel(m, json_is_string(type) ? json_string_value(type) : "device", json_string_value(id));
  return *model ? 0 : -2;
}

// Ids that are UUIDs are handed on in canonical text; others as given (the model judges).
const char* RequestId(json_t* request, char canon[37]) {
  json_t* id = json_object_get(request, "id");
  if (!json_is_string(id)) return nullptr;
  uint8_t u[uuid_OutputSize];
  if (json_string_length(id) == uuid_TextLength && uuid_Parse(u, json_string_value(id)) == 0) {
    std::memcpy(canon, u + 16, 37);
    return canon;
  }
  return json_string_value(id);
}

// What every model method checks first: the model (-1, -2), its operation (-3) and, for
// all but "create", the "id" (-4). 0 with *model and *id set.
struct ModelRequest {
  VirtualModel* m_Model = nullptr;
  const char* m_Id = nullptr;
  char m_Canon[37] = {};
};

int PrepareModel(VirtualManager* m, json_t* request, const char* op, bool needId, ModelRequest* r) {
  int rc = FindModel(m, request, &r->m_Model);
  if (rc != 0) return rc;
  const VirtualModel_Ops& ops = r->m_Model->m_Ops;
  bool present = std::strcmp(op, "create") == 0 ? ops.m_Create != nullptr
                 : std::strcmp(op, "get") == 0  ? ops.m_Get != nullptr
                 : std::strcmp(op, "set") == 0  ? ops.m_Set != nullptr
                                                : ops.m_Delete != nullptr;
  if (!present) {
    wrintf("Virtual %s/%s %s function not implemented!", r->m_Model->m_Type, r->m_Model->m_ModelId, op);
    return -3;
  }
  if (needId && !(r->m_Id = RequestId(request, r->m_Canon))) return -4;
  return 0;
}

int Create(VirtualManager* m, json_t* request, json_t** result) {
  ModelRequest r;
  int rc = PrepareModel(m, request, "create", false, &r);
  if (rc != 0) return Answer(result, Empty(), rc);
  json_t* data = json_object_get(request, "data");
  if (!json_is_object(data)) return Answer(result, Empty(), -4);
  VirtualDevice* device = nullptr;
  rc = r.m_Model->m_Ops.m_Create(r.m_Model->m_Context, data, &device);
  if (rc < 0) {
    wrintf("VirtualManager_JSON_Received: create > model->create failed: %i", rc);
    return Answer(result, Empty(), -5);
  }
  return Answer(result, device ? VirtualDevice_GetData(device) : Empty(), 0);
}

int Get(VirtualManager* m, json_t* request, json_t** result) {
  ModelRequest r;
  int rc = PrepareModel(m, request, "get", true, &r);
  if (rc != 0) return Answer(result, Empty(), rc);
  json_t* answer = r.m_Model->m_Ops.m_Get(r.m_Model->m_Context, r.m_Id);
  if (!answer) {
    wrintf("VirtualManager_JSON_Received: model->get failed!");
    return Answer(result, Empty(), -5);
  }
  return Answer(result, answer, 0);
}

int Set(VirtualManager* m, json_t* request, json_t** result) {
  ModelRequest r;
  int rc = PrepareModel(m, request, "set", true, &r);
  if (rc != 0) return Answer(result, Empty(), rc);
  json_t* data = json_object_get(request, "data");
  if (!data) return Answer(result, Empty(), -5);
  rc = r.m_Model->m_Ops.m_Set(r.m_Model->m_Context, r.m_Id, data);
  if (rc < 0) {
    wrintf("VirtualManager_JSON_Received: model->set failed: %i", rc);
    return Answer(result, Empty(), -6);
  }
  return Answer(result, Empty(), 0);
}

int Delete(VirtualManager* m, json_t* request, json_t** result) {
  ModelRequest r;
  int rc = PrepareModel(m, request, "destroy", true, &r);
  if (rc != 0) return Answer(result, Empty(), rc);
  rc = r.m_Model->m_Ops.m_Delete(r.m_Model->m_Context, r.m_Id);
  if (rc < 0) {
    wrintf("VirtualManager_JSON_Received: model->destroy failed: %i", rc);
    return Answer(result, Empty(), -5);
  }
  return Answer(result, Empty(), 0);
}

}  // namespace

int VirtualManager_HandleJSON(VirtualManager* m, const char* method, json_t* request, json_t** result) {
  if (result) *result = nullptr;
  if (!m || !method) return 0;
  if (std::strcmp(method, "list") == 0) return List(m, result);
  if (std::strcmp(method, "connect") == 0) return Connect(m, request, true, result);
  if (std::strcmp(method, "disconnect") == 0) return Connect(m, request, false, result);
  if (std::strcmp(method, "create") == 0) return Create(m, request, result);
  if (std::strcmp(method, "get") == 0) return Get(m, request, result);
  if (std::strcmp(method, "set") == 0) return Set(m, request, result);
  if (std::strcmp(method, "delete") == 0) return Delete(m, request, result);
  wrintf("VirtualManager_JSON_Received: %s", method);
  return 0;
}

int VirtualManager_JSON_Received(void* manager, ComMessage* message, json_t* request, json_t** result) {
  if (result) *result = nullptr;
  if (!message || message->method.m_Type != ComValue_Type_STRING) return 0;
  return VirtualManager_HandleJSON(static_cast<VirtualManager*>(manager), message->method.m_Value.string, request,
                                   result);
}

int VirtualManager_Received(void*, ComMessage*, uint64_t) { return 0; }
