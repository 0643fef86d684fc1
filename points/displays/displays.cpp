/*
 * Serves the display pages that applications register, and one start page, to callers on a cloud
 * service session. DisplaysNAPP_Start opens the session with Displays_JSONMessageReceived as its
 * callback, which picks a handler by method name; the handlers read the page list in g_Displays
 * and fill *result. Pages come and go through Displays_AddDisplay and Displays_RemoveDisplay, and
 * none is taken before a successful start. Page content travels through the dart client: the
 * caller repeats its request and gets a code for the state of the transfer until a URL comes back.
 */
#include "points/displays/displays.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cloud/cloudclient.hpp"
#include "dide/message.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "update/dart.hpp"

DisplaysBinding g_DisplaysBinding{};
Displays g_Displays{};

namespace {

// A missing hook and a missing key both give "", because callers pass the text to the s format of
// json_pack, which fails on a null pointer.
const char* Config(const char* key) {
  const char* v = g_DisplaysBinding.m_ConfigString ? g_DisplaysBinding.m_ConfigString(key) : nullptr;
  return v ? v : "";
}

const char* DeviceId() {
  const char* v = g_DisplaysBinding.m_DeviceIdText ? g_DisplaysBinding.m_DeviceIdText() : nullptr;
  return v ? v : "";
}

// The text is borrowed from the object and lives no longer than that member. An absent key or a
// non-string gives "", so a page with incomplete data still gets its entry in the list.
const char* TextOf(json_t* object, const char* key) {
  const char* v = json_string_value(json_object_get(object, key));
  return v ? v : "";
}

// ---- GetList ------------------------------------------------------------------------

json_t* AppsList() {
  // The entries follow the order of m_Pages and carry six fields per page. GetList hashes them, so
  // an edited page is noticed through these fields alone, for example through a new "time".
  json_t* apps = json_array();
  for (LinkedList_Node* n = g_Displays.m_Pages.m_First; n; n = n->m_Next) {
    auto* page = static_cast<json_t*>(n->m_Value);
    json_t* time = json_object_get(page, "time");
    json_array_append_new(apps, json_pack("{s:s, s:s, s:s, s:s, s:b, s:I}", "uuid", TextOf(page, "uuid"), "path",
                                          TextOf(page, "path"), "description", TextOf(page, "description"), "icon",
                                          TextOf(page, "icon"), "editable", json_is_true(json_object_get(page, "editable")),
                                          "time", json_is_integer(time) ? json_integer_value(time) : 0));
  }
  return apps;
}

// The hash covers the compact text of the list before "hash" is added. A caller sends back the
// hash of its last answer: an equal one gives 1 with *result untouched, anything else gives 0 and
// the full list.
int GetList(json_t* request, json_t** result) {
  json_t* list = json_pack("{s:s, s:s, s:s, s:o}", "uuid", DeviceId(), "name", Config("name"), "area",
                           Config("area"), "apps", AppsList());
  // The fixed key order matters: equal content must give the same text, or the digest would differ
  // without a change.
  char* dump = json_dumps(list, JSON_COMPACT | JSON_PRESERVE_ORDER);
  // json_dumps gives null for a null list, and both releases accept null, so this exit covers a
  // failed pack and a failed dump.
  if (!list || !dump) {
    json_decref(list);
    std::free(dump);
    return -1;
  }
  wrintf("%s\r\n", dump);
  uint8_t digest[MD5_DigestSize];
  MD5_Hash(dump, std::strlen(dump), digest);
  std::free(dump);
  char hash[2 * MD5_DigestSize + 1];
  MD5_DigestToHex(digest, hash);
  const char* asked = json_string_value(json_object_get(request, "hash"));
  if (asked && std::strcmp(asked, hash) == 0) {
    json_decref(list);
    return 1;
  }
  // Added after the digest was taken, since the hash can't cover itself.
  json_object_set_new(list, "hash", json_string(hash));
  wrintf("LOAD SENT: %s\r\n", hash);
  *result = list;
  return 0;
}

// ---- File answers ---------------------------------------------------------------------

json_t* DefaultStartpage() {
  // The buffer takes the raw id in its first 16 bytes and the text form from offset 16, which is
  // the part packed below. A new id is generated on each call and nothing is stored here.
  uint8_t id[uuid_OutputSize];
  uuid_Generate(id);
  return json_pack("{s:i, s:s, s:i, s:s, s:s, s:s, s:b, s:[]}", "version", 1, "uuid",
                   reinterpret_cast<const char*>(id + 16), "time", 0, "path", "Startpage", "description", "",
                   "network", Config("network"), "editable", 1, "list");
}

json_t* Progress(const dartClientFile* f) {
  // JSON has no NaN or infinity and json_real refuses them, so such a progress is sent as a JSON
  // null and the key stays present.
  double p = f->m_Progress;
  return std::isfinite(p) ? json_real(p) : json_null();
}

int GetStartpage(json_t** result) {
  dartClientFile* f = nullptr;
  int rc = dartClient_OpenFile(DISPLAYS_STARTPAGE_FILE, &f);
  wrintf("dartClient_OpenFile: %i", rc);
  if (rc != 0 || !f) return 0;
  json_t* r = json_pack("{s:i, s:i}", "version", 1, "state", static_cast<int>(f->m_State));
  // States without a case of their own, such as Send and SendRequested, keep this code, and the
  // caller asks again.
  int code = Displays_Code_Pending;
  switch (f->m_State) {
    case dartClientFile_State_NoLocalFile:
      // The default content travels inside the answer, so it needs no transfer and leaves no file
      // behind.
      json_object_set_new(r, "fileData", DefaultStartpage());
      code = Displays_Code_Default;
      break;
    case dartClientFile_State_Sending:
      json_object_set_new(r, "progress", Progress(f));
      code = Displays_Code_Progress;
      break;
    case dartClientFile_State_Error:
      code = -3;
      break;
    case dartClientFile_State_Done:
      json_object_set_new(r, "url", json_string(dartClientFile_GetURL(f)));
      code = Displays_Code_Done;
      break;
    default:
      break;
  }
  dartClientFile_Release(&f);
  wrintf("GetStartpage: %i", code);
  // An error is answered by the code alone: *result stays unset, so the half-built answer is
  // dropped here.
  if (code == -3) {
    json_decref(r);
    return code;
  }
  *result = r;
  return code;
}

// Replaces the stored start page by the request's "file" object and marks it for sending. -2 means
// that "file" is no object or could not be saved; -1 comes after the save, so the new content is
// already on disk then.
int SetStartpage(json_t* request, json_t** result) {
  json_t* file = json_object_get(request, "file");
  if (!json_is_object(file)) {
    wrintf("jansson_dump_file: %i", -1);
    return -2;
  }
  int rc = Json_SaveAtomic(file, DISPLAYS_STARTPAGE_FILE, JSON_INDENT(1) | JSON_PRESERVE_ORDER);
  if (rc != 0) {
    wrintf("jansson_dump_file: %i", rc);
    return -2;
  }
  dartClientFile* f = nullptr;
  rc = dartClient_OpenFile(DISPLAYS_STARTPAGE_FILE, &f);
  if (rc != 0 || !f) {
    wrintf("dartClient_OpenFile: %i", rc);
    return -1;
  }
  // New content is offered again unless a transfer of it is already on its way.
  uint32_t s = f->m_State;
  if (s != dartClientFile_State_NoLocalFile && s != dartClientFile_State_Send &&
      s != dartClientFile_State_SendRequested && s != dartClientFile_State_Sending) {
    f->m_State = dartClientFile_State_Send;
  }
  dartClientFile_Release(&f);
  wrintf("SetStartpage: %i", 0);
  *result = json_pack("{s:i}", "version", 1);
  return 0;
}

// Works over repeated calls. Without a local file the page is written to its path and the answer
// is Pending; later calls report the transfer of that file, and the Done call hands out the URL.
// -1 unknown uuid, -2 the client can't open the path, -3 a failed write or transfer.
int GetDisplay(json_t* request, json_t** result) {
  const char* uuid = json_string_value(json_object_get(request, "uuid"));
  // A request without "uuid" passes null here and finds no page, so uuid is not null when the path
  // is built.
  json_t* page = Displays_GetDisplay(&g_Displays.m_Pages, uuid);
  if (!page) {
    wrintf("GetDisplay: %i", -1);
    return -1;
  }
  // The page's uuid was checked when it was added: the path is built from a canonical id.
  char path[DISPLAYS_PAGE_PATH_MAX];
  std::snprintf(path, sizeof path, DISPLAYS_PAGE_FILE_FORMAT, uuid);
  dartClientFile* f = nullptr;
  if (dartClient_OpenFile(path, &f) != 0 || !f) {
    wrintf("GetDisplay: %i", -2);
    return -2;
  }
  json_t* r = json_pack("{s:i, s:i}", "version", 1, "state", static_cast<int>(f->m_State));
  int code = Displays_Code_Pending;
  switch (f->m_State) {
    case dartClientFile_State_NoLocalFile: {
      int rc = Json_SaveAtomic(page, path, JSON_COMPACT | JSON_PRESERVE_ORDER);
      if (rc != 0) wrintf("jansson_dump_file: %i", rc);
      code = rc == 0 ? Displays_Code_Pending : -3;
      break;
    }
    case dartClientFile_State_Sending:
      json_object_set_new(r, "progress", Progress(f));
      code = Displays_Code_Progress;
      break;
    case dartClientFile_State_Error:
      code = -3;
      break;
    case dartClientFile_State_Done:
      // The file is just the carrier of the transfer; the page itself stays in m_Pages and can be
      // written from there again.
      std::remove(path);
      json_object_set_new(r, "url", json_string(dartClientFile_GetURL(f)));
      code = Displays_Code_Done;
      break;
    default:
      wrintf("Unhandled dartClientFile_State: %i", static_cast<int>(f->m_State));
      break;
  }
  dartClientFile_Release(&f);
  wrintf("GetDisplay: %i", code);
  if (code < 0) {
    json_decref(r);
    return code;
  }
  *result = r;
  return code;
}

// Checks that the page is known and logs the message; *result is not set. -1 without a uuid, -2
// for an unknown one.
int Get(ComMessage* message, json_t* request) {
  const char* uuid = json_string_value(json_object_get(request, "uuid"));
  if (!uuid || !uuid[0]) return -1;
  if (!Displays_GetDisplay(&g_Displays.m_Pages, uuid)) return -2;
  ComMessage_Print("Displays_JSONMessageReceived", message);
  return 0;
}

}  // namespace

// ---- The application ------------------------------------------------------------------

int DisplaysNAPP_Start(void* /*userData*/) {
  wrintf("DisplaysNAPP_Start();\r");
  Displays& d = g_Displays;
  // Going on when already started would initialise m_Pages again and lose the pages it holds.
  if (d.m_Started) return 0;
  LinkedList_Initialize(&d.m_Pages);
  d.m_Folder = strdup(DISPLAYS_FOLDER);
  ComValue function{}, channel{};
  ComValue_Parse("STRING(Displays)", &function);
  ComValue_Parse("UI8(1)", &channel);
  // The conditions run left to right: the session is opened once the folder text is allocated, the
  // folder is there and a network exists. Any of these missing counts as -1.
  int rc = d.m_Folder && Folder_Create(d.m_Folder) >= 0 && g_CloudNetwork
               ? CloudClientNetwork_OpenServiceSession(g_CloudNetwork, DISPLAYS_SESSION_ID, &function, &channel,
                                                       Displays_JSONMessageReceived, &d, &d.m_Session)
               : -1;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  // m_Started is still 0 here, so a later start goes through all the steps again.
  if (rc != 0) {
    std::free(d.m_Folder);
    d.m_Folder = nullptr;
    d.m_Session = nullptr;
    wrintf("Failed to initialize Displays_InitializeGlobal! Errorcode: %i\r\n", -1);
    return -1;
  }
  d.m_Started = 1;
  return 0;
}

int DisplaysNAPP_Stop(void* /*userData*/) {
  wrintf("DisplaysNAPP_Stop();\r");
  Displays& d = g_Displays;
  if (!d.m_Started) return 0;
  if (d.m_Pages.m_Count > 0) return 0;  // pages of running applications keep it
  // The list is empty at this point, so no page reference is lost with it.
  LinkedList_Dispose(&d.m_Pages);
  if (d.m_Session) CloudClientSession_Close(d.m_Session);
  d.m_Session = nullptr;
  std::free(d.m_Folder);
  d.m_Folder = nullptr;
  d.m_Started = 0;
  return 0;
}

// The page returned is borrowed: a caller that keeps it must take a reference of its own. The
// comparison is exact, letter case included, and pages without a "uuid" are passed over.
json_t* Displays_GetDisplay(LinkedList* pages, const char* uuid) {
  if (!pages || !uuid) return nullptr;
  for (LinkedList_Node* n = pages->m_First; n; n = n->m_Next) {
    auto* page = static_cast<json_t*>(n->m_Value);
    const char* id = json_string_value(json_object_get(page, "uuid"));
    if (id && std::strcmp(id, uuid) == 0) return page;
  }
  return nullptr;
}

int Displays_DisplayExists(const char* uuid) { return Displays_GetDisplay(&g_Displays.m_Pages, uuid) ? 1 : 0; }

int Displays_AddDisplay(json_t* page) {
  const char* uuid = json_string_value(json_object_get(page, "uuid"));
  // Page files are named after the uuid: only a canonical one is taken.
  if (!g_Displays.m_Started || !uuid || !uuid_Validate(uuid) || Displays_DisplayExists(uuid)) return -1;
  // The reference is taken for the new node and given back if the node can't be added, so the list
  // holds exactly one per entry.
  if (LinkedList_AddLast(&g_Displays.m_Pages, json_incref(page)) != 0) {
    json_decref(page);
    return -1;
  }
  return 0;
}

void Displays_RemoveDisplay(const char* uuid) {
  json_t* page = Displays_GetDisplay(&g_Displays.m_Pages, uuid);
  if (!page) return;
  // Unlinked before the reference is dropped, so the list never points to a freed page. The uuid
  // may be the page's own text and is not read after the decref.
  LinkedList_Remove(&g_Displays.m_Pages, page);
  json_decref(page);
}

// The return value is the chosen handler's code. A message whose method is no string, and a method
// name not known here, both give 0 with *result untouched. Names must match exactly: "get" and
// "GetList" are different methods.
int Displays_JSONMessageReceived(void* /*displays*/, ComMessage* message, json_t* request, json_t** result) {
  if (!message || message->method.m_Type != ComValue_Type_STRING) return 0;
  const char* method = message->method.m_Value.string;
  wrintf("Displays_JSONMessageReceived: %s\r\n", method);
  if (std::strcmp(method, "Discover") == 0) {
    *result = json_pack("{s:s}", "uuid", DeviceId());
    return 0;
  }
  if (std::strcmp(method, "GetList") == 0) return GetList(request, result);
  if (std::strcmp(method, "GetStartpage") == 0) return GetStartpage(result);
  if (std::strcmp(method, "SetStartpage") == 0) return SetStartpage(request, result);
  if (std::strcmp(method, "GetDisplay") == 0) return GetDisplay(request, result);
  if (std::strcmp(method, "get") == 0) return Get(message, request);
  ComMessage_Print("Displays_JSONMessageReceived", message);
  return 0;
}
