/*
 * Runs the controller side of a VuzuvOve line: devices bind themselves by message, are kept as one
 * JSON file each, and exchange peripheral values that are also shown as points of a virtual
 * device. VuzuvOve_Work moves the link and transport, whose messages end up in Bind or
 * PeripheralReceived, and then steps each device, which saves its file when due and sends at most
 * one peripheral. Both ends hold a local and a remote value per peripheral and keep sending until
 * the two agree. VuzuvOve_Initialize builds the stack before it loads the files, because each
 * device opens a session on it.
 */
#include "hardware/vuzuvove/vuzuvove.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <jansson.h>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "runtime/scheduler.hpp"
#include "virtual/virtual.hpp"

using namespace VuzuvOveWire;

namespace {

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

// Types must match as well, so an empty value never equals a BOOL false and a first report counts
// as a change.
bool SameValue(const ComValue* a, const ComValue* b) { return a->m_Type == b->m_Type && ComValue_Compare(a, b) == 0; }

std::string Text(const ComValue* v) {
  char out[300];
  return ComValue_Format(v, out, sizeof out) < 0 ? std::string("?") : std::string(out);
}

void UuidText(const uint8_t uuid[16], char out[37]) {
  std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1],
                uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11], uuid[12],
                uuid[13], uuid[14], uuid[15]);
}

// The canonical 36-character form only.
bool ParseUuid(const char* text, uint8_t out[16]) {
  if (text == nullptr || std::strlen(text) != 36) return false;
  char wrapped[48];
  std::snprintf(wrapped, sizeof wrapped, "UUID(%s)", text);
  ComValue v{};
  // The parser has to use up the whole text: "UUID(" plus 36 characters plus ")" makes 42, which
  // also fits the 48-byte buffer. A shorter result means that something inside was not part of a
  // UUID.
  if (ComValue_Parse(wrapped, &v) != static_cast<int>(std::strlen(wrapped)) || v.m_Type != ComValue_Type_UUID) return false;
  std::memcpy(out, v.m_Value.uuid, 16);
  return true;
}

// Saving is timed by this wall clock, while sending uses the monotonic `now`. A clock function set
// on the line takes the place of the system time.
uint64_t WallNow(VuzuvOve* v) { return v->m_Clock != nullptr ? v->m_Clock(v->m_ClockContext) : SystemTimeMS(nullptr); }

bool ParseField(json_t* doc, const char* key, ComValue* out) {
  const char* text = json_string_value(json_object_get(doc, key));
  ComValue v{};
  // A missing key and a value that is not a string both give a null text. `out` is written only on
  // success, so a caller may ignore the result and keep what it had.
  if (text == nullptr || ComValue_Parse(text, &v) < 0) return false;
  *out = v;
  return true;
}

// Peripheral point names are unique within the device: "Output", "Output2", ...
void PointName(VuzuvOveDevice* d, char out[32]) {
  // With "Output" and "Output2" taken, the third pass yields "Output3". The loop ends because the
  // list is finite and each pass tries another name. Peripherals without a point take no name.
  for (uint32_t n = 1;; ++n) {
    if (n == 1) std::snprintf(out, 32, "Output");
    else std::snprintf(out, 32, "Output%u", static_cast<unsigned>(n));
    bool taken = false;
    for (LinkedList_Node* i = d->m_Peripherals.m_First; i != nullptr && !taken; i = i->m_Next) {
      auto* p = static_cast<VuzuvOvePeripheral*>(i->m_Value);
      taken = p->m_Point != nullptr && std::strcmp(p->m_Point->m_Name, out) == 0;
    }
    if (!taken) return;
  }
}

void CreatePoint(VuzuvOveDevice* d, VuzuvOvePeripheral* p) {
  // Without a virtual device the peripheral simply has no point, and the code that uses m_Point
  // tests it for null.
  if (d->m_VirtualDevice == nullptr) return;
  char name[32];
  PointName(d, name);
  // A device file of the manager may already hold the point from an earlier run.
  p->m_Point = VirtualDevice_GetPoint(&d->m_VirtualDevice->m_Points, name);
  if (p->m_Point != nullptr) return;
  // The parity of the index picks the direction, since the device drives even peripherals and the
  // controller odd ones.
  json_t* data = json_pack("{s:s, s:i, s:i}", "name", name, "direction", (p->m_Index % 2 == 0) ? 1 : 0, "type",
                           static_cast<int>(ComValue_Type_BOOL));
  int rc = VirtualDevice_CreatePoint(d->m_VirtualDevice, data, &p->m_Point);
  json_decref(data);
  if (rc != 0) wrintf("VirtualDevice_CreatePoint failed: %i\r\n", rc);
}

void CreateVirtualDevice(VuzuvOveDevice* d) {
  VirtualManager* vm = d->m_Network->m_VirtualManager;
  if (vm == nullptr) return;
  std::string remote = Text(&d->m_Remote);
  uint8_t digest[16];
  // Hashing the device's address gives 16 bytes that serve as the id. The same address gives the
  // same id on each run, so the virtual device can be recognised again.
  MD5_Hash(remote.data(), remote.size(), digest);
  char id[37];
  UuidText(digest, id);
  char model[300], name[300];
  ComValue_FormatValue(&d->m_Function, model, sizeof model);
  ComValue_FormatValue(&d->m_Remote, name, sizeof name);
  json_t* data = json_pack("{s:s, s:s, s:s, s:s}", "id", id, "type", "device", "model", model, "name",
                           name[0] ? name : remote.c_str());
  int rc = VirtualManager_CreateDevice(vm, data, &d->m_VirtualDevice);
  json_decref(data);
  wrintf("VuzuvOveDevice: VirtualManager_CreateDevice: %i\r\n", rc);
  // Only a negative result is a failure; a positive one still leaves a usable device.
  if (rc < 0) d->m_VirtualDevice = nullptr;
}

void RequestSave(VuzuvOveDevice* d) { d->m_SavePending = 1; }

void LoadPeripherals(VuzuvOveDevice* d, json_t* list) {
  size_t i;
  json_t* e;
  json_array_foreach(list, i, e) {
    const char* id = json_string_value(json_object_get(e, "id"));
    if (id == nullptr) {
      wrintf("No id found!\r\n");
      continue;
    }
    uint8_t uuid[16];
    // Entries with an unreadable id and repeats of one already loaded are skipped, so the first
    // entry wins.
    if (!ParseUuid(id, uuid) || VuzuvOveDevice_FindPeripheral(d, uuid) != nullptr) continue;
    VuzuvOvePeripheral* p = VuzuvOveDevice_AddPeripheral(d, uuid);
    // Null means that the cap is reached or memory ran out, which the remaining entries would meet
    // as well.
    if (p == nullptr) break;
    // Missing or unreadable values are allowed here: they stay empty, and DeviceStep then treats
    // the peripheral as dirty.
    ParseField(e, "local", &p->m_LocalValue);
    ParseField(e, "remote", &p->m_RemoteValue);
  }
}

// 0, or the load failure code; *peripherals the array when there is one.
int LoadFile(VuzuvOveDevice* d, json_t** doc) {
  *doc = nullptr;
  struct stat st{};
  // A missing file is the normal case for a newly bound device. There is nothing to set aside, and
  // VuzuvOveDevice_Initialize writes the first file.
  if (stat(d->m_File, &st) != 0) return -1;
  json_error_t error;
  json_t* j = json_load_file(d->m_File, 0, &error);
  if (!json_is_object(j)) {
    json_decref(j);
    // An unusable file is set aside before VuzuvOveDevice_Initialize saves a new one under the
    // same name.
    AtomicFile_SetAside(d->m_File);
    return -6;
  }
  int rc = 0;
  // The type comes from the template, not from the file, and decides which fields are required.
  // Fields go straight into `d`, so a failure can leave it half filled; the caller then puts the
  // template back.
  if (d->m_Type == VuzuvOveDevice_Master) {
    if (!ParseField(j, "function", &d->m_Function)) rc = -3;
    else if (!ParseField(j, "channel", &d->m_Channel)) rc = -4;
    json_int_t power = json_integer_value(json_object_get(j, "power"));
    // A power outside 0 to 2 becomes 0 and does not fail the load.
    d->m_Power = (power >= 0 && power <= 2) ? static_cast<uint32_t>(power) : 0;
  } else if (d->m_Type == VuzuvOveDevice_Slave && !ParseField(j, "network", &d->m_NetworkId)) {
    rc = -2;
  }
  // Read only if nothing failed before, so the first failure keeps its code.
  if (rc == 0 && !ParseField(j, "remote", &d->m_Remote)) rc = -5;
  if (rc != 0) {
    json_decref(j);
    AtomicFile_SetAside(d->m_File);
    return rc;
  }
  *doc = j;
  return 0;
}

void LogDevice(VuzuvOveDevice* d) {
  wrintf("----------------New VuzuvOveDevice Loaded----------------\r\n");
  wrintf("type: %s\r\n", VuzuvOveDevice_Type_String(d->m_Type));
  if (d->m_Type == VuzuvOveDevice_Slave) wrintf("network: %s\r\n", Text(&d->m_NetworkId).c_str());
  wrintf("function: %s\r\n", Text(&d->m_Function).c_str());
  wrintf("channel: %s\r\n", Text(&d->m_Channel).c_str());
  wrintf("remote: %s\r\n", Text(&d->m_Remote).c_str());
  wrintf("power: %s\r\n", VuzuvOveDevice_Power_String(d->m_Power));
  wrintf("--------------------------------------------------------\r\n");
}

json_t* DeviceDocument(VuzuvOveDevice* d) {
  json_t* j = json_pack("{s:i}", "version", VuzuvOve_FileVersion);
  // The keys must match what LoadFile asks for with the same type. If a required one were left
  // out, the next start would reject the file.
  if (d->m_Type == VuzuvOveDevice_Slave) {
    json_object_set_new(j, "network", json_string(Text(&d->m_NetworkId).c_str()));
  } else {
    json_object_set_new(j, "function", json_string(Text(&d->m_Function).c_str()));
    json_object_set_new(j, "channel", json_string(Text(&d->m_Channel).c_str()));
    json_object_set_new(j, "power", json_integer(d->m_Power));
  }
  json_object_set_new(j, "remote", json_string(Text(&d->m_Remote).c_str()));
  json_t* list = json_array();
  for (LinkedList_Node* i = d->m_Peripherals.m_First; i != nullptr; i = i->m_Next) {
    auto* p = static_cast<VuzuvOvePeripheral*>(i->m_Value);
    json_array_append_new(list, json_pack("{s:s, s:s, s:s}", "id", p->m_UuidText, "local",
                                          Text(&p->m_LocalValue).c_str(), "remote", Text(&p->m_RemoteValue).c_str()));
  }
  // Written even when the list is empty, because VuzuvOveDevice_Initialize fails on a loaded file
  // without this array.
  json_object_set_new(j, "peripherals", list);
  return j;
}

void Answer(dIdeSession* s, ComMessage* request, const uint8_t* bytes, uint32_t n, const ComValue* value) {
  ComMessage* out = nullptr;
  if (dIdeSession_CreateResponseMessage(s, -1, request, &out) != 0 || out == nullptr) return;
  Buffer_AddBuffer(&out->body, bytes, n);
  if (value != nullptr) Buffer_AddComValue(&out->body, value);
  dIdeSession_SendMessage(s, out, AnswerTimeoutMs, AnswerRetries, nullptr, nullptr);
}

void FileFor(VuzuvOve* v, const ComValue* remote, char* out, size_t size) {
  // The device's address becomes a file name, so Bind checks it with VuzuvOve_NameUsable before it
  // calls this.
  std::snprintf(out, size, "%s/%s.json", v->m_Folder, Text(remote).c_str());
}

void Bind(VuzuvOve* v, ComMessage* m) {
  ComValue function{}, channel{};
  if (VuzuvOve_ReadBindBody(&m->body, &function, &channel) != 0) {
    ++v->m_Malformed;
    return;
  }
  VuzuvOveDevice* d = VuzuvOve_FindDevice(v, &m->src);
  // Settled before a device is created, so a new one is answered with 0 and a later bind of the
  // same one with 1. For a known device the function and channel in the request are not taken
  // over.
  const int8_t known = d != nullptr ? 1 : 0;
  if (d == nullptr) {
    const std::string source = Text(&m->src);
    if (!ComValue_Present(m->src) || !VuzuvOve_NameUsable(source.c_str())) {
      ++v->m_BindsRefused;
      wrintf("VuzuvOve: Bind refused, unusable source %s\r\n", VuzuvOve_NameUsable(source.c_str()) ? source.c_str() : "");
      return;
    }
    VuzuvOveDevice_Template t{};
    t.m_Type = VuzuvOveDevice_Master;
    t.m_NetworkId = v->m_Identifier;
    t.m_Function = function;
    t.m_Channel = channel;
    t.m_Remote = m->src;
    char file[512];
    FileFor(v, &m->src, file, sizeof file);
    // When the device cannot be created no answer goes out, and the sender's request runs into its
    // timeout.
    if (VuzuvOve_CreateDevice(v, file, &t, &d) != 0) return;
  }
  // The version byte and the known flag, followed in Answer by our identifier, in the order
  // BindAnswer of the simulator reads them.
  const uint8_t head[2] = {1, static_cast<uint8_t>(known)};
  Answer(v->m_Session, m, head, sizeof head, &v->m_Identifier);
}

void LogExchange(const char* dir, VuzuvOvePeripheral* p) {
  wrintf("------------------\r\n%s (%s)\r\n", dir, p->m_UuidText);
  wrintf("My Local: %s\r\n", Text(&p->m_LocalValue).c_str());
  wrintf("My Remote: %s\r\n----------------\r\n", Text(&p->m_RemoteValue).c_str());
}

void PeripheralReceived(VuzuvOveDevice* d, ComMessage* m) {
  uint8_t uuid[16];
  ComValue hisLocal{}, hisRemote{};
  if (VuzuvOve_ReadPeripheralBody(&m->body, uuid, &hisLocal, &hisRemote) != 0) {
    ++d->m_Network->m_Malformed;
    return;
  }
  VuzuvOvePeripheral* p = VuzuvOveDevice_FindPeripheral(d, uuid);
  if (p == nullptr) {
    char text[37];
    UuidText(uuid, text);
    wrintf("Peripheral not found: %s\r\n", text);
    // Peripherals are not announced beforehand: the first report of an unknown UUID creates one.
    p = VuzuvOveDevice_AddPeripheral(d, uuid);
    if (p == nullptr) return;
    // Lets DeviceStep save without waiting for the save period, so a new peripheral reaches the
    // file on the next step.
    d->m_SaveNow = 1;
    RequestSave(d);
  }
  ++d->m_Network->m_ValuesIn;
  wrintf("His Local: %s\r\n", Text(&hisLocal).c_str());
  wrintf("His Remote: %s\r\n", Text(&hisRemote).c_str());
  LogExchange("RX", p);
  // The device's local value is our remote one. It is stored first, so the branches below only
  // have to settle our local value and whether to send.
  VuzuvOvePeripheral_SetRemoteValue(p, &hisLocal);
  // A device-driven peripheral (even index) follows the device: the controller's copy takes
  // the reported value, so the two agree and the line goes quiet again.
  if (p->m_Index % 2 == 0 && ComValue_Present(hisLocal) && !SameValue(&hisLocal, &p->m_LocalValue)) {
    // If the device reports true while we hold false, both our values become true and go back to
    // it. It then finds its own value confirmed and has no reason to send again.
    VuzuvOvePeripheral_SetLocalValue(p, &hisLocal);
    p->m_Dirty = 1;
  } else if (!ComValue_Present(p->m_LocalValue)) {
    // With no local value yet, even a controller-driven peripheral starts from what the device
    // reports.
    VuzuvOvePeripheral_SetLocalValue(p, &hisLocal);
    p->m_Dirty = 1;
  } else if (!SameValue(&hisRemote, &p->m_LocalValue)) {
    // The device still has an old copy of our value: if we hold true and it reports false for us,
    // ours is sent again.
    p->m_Dirty = 1;
  }
  // A pushing point shows what the device reports.
  if (p->m_Point != nullptr && p->m_Point->m_Direction == VirtualPoint_Push && hisLocal.m_Type == ComValue_Type_BOOL &&
      VirtualPoint_SetValue(p->m_Point, &hisLocal) == 0)
    p->m_Point->m_Changed = 1;
}

// The point side of a pulling point: what its connections deliver becomes the local value.
void TakePointValue(VuzuvOvePeripheral* p) {
  VirtualPoint* pt = p->m_Point;
  if (pt == nullptr || pt->m_Direction != VirtualPoint_Pull) return;
  // A new value is copied to the point whatever its type, but only a BOOL goes on to the device.
  if (!SameValue(&pt->m_ReceivedValue, &pt->m_Value)) {
    pt->m_Value = pt->m_ReceivedValue;
    if (pt->m_Value.m_Type == ComValue_Type_BOOL) VuzuvOvePeripheral_SetLocalValue(p, &pt->m_Value);
  } else if (pt->m_Connected && pt->m_Value.m_Type == ComValue_Type_BOOL) {
    // Applied again on each step while connected, so a local value from the file or from the
    // device falls back in line with the point. If they are equal already, the setter returns at
    // once and nothing is saved.
    VuzuvOvePeripheral_SetLocalValue(p, &pt->m_Value);
  }
}

bool SendPeripheral(VuzuvOveDevice* d, VuzuvOvePeripheral* p) {
  LogExchange("TX", p);
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(d->m_Session, nullptr, ComMessage_Type_UnAck, MethodPeripheral, -1, &m) != 0 || m == nullptr)
    return false;
  if (VuzuvOve_WritePeripheralBody(&m->body, p->m_Uuid, &p->m_LocalValue, &p->m_RemoteValue) != 0) {
    // The message was never handed to the transport, so it has to be destroyed here.
    dIdeSession_DestroyMessage(d->m_Session->m_Device, m);
    return false;
  }
  return dIdeSession_SendMessage(d->m_Session, m, AnswerTimeoutMs, 0, nullptr, nullptr) == 0;
}

void DeviceStep(VuzuvOveDevice* d, uint64_t now) {
  // Carries out saves put off by VuzuvOveDevice_Save, either at once when m_SaveNow is set or when
  // the save period is over.
  if (d->m_SavePending && (d->m_SaveNow || WallNow(d->m_Network) >= d->m_LastSave + VuzuvOveDevice_SavePeriodMs))
    VuzuvOveDevice_Save(d, 1);
  VuzuvOvePeripheral* chosen = nullptr;
  for (LinkedList_Node* i = d->m_Peripherals.m_First; i != nullptr; i = i->m_Next) {
    auto* p = static_cast<VuzuvOvePeripheral*>(i->m_Value);
    // As long as a value is missing or the two differ, the peripheral is marked again on each
    // step. It is therefore repeated after every send delay until the device agrees.
    if (!ComValue_Present(p->m_LocalValue) || !ComValue_Present(p->m_RemoteValue) ||
        !SameValue(&p->m_LocalValue, &p->m_RemoteValue))
      p->m_Dirty = 1;
    TakePointValue(p);
    const uint64_t since = now - p->m_LastSend;
    // Only the first due peripheral is chosen, but the loop runs on so that the others still get
    // their dirty mark and point value. Dirty ones wait for the short delay, clean ones for the
    // refresh period.
    if (chosen == nullptr && (since >= p->m_RefreshPeriod || (p->m_Dirty && since >= p->m_SendDelay))) chosen = p;
  }
  if (chosen == nullptr) return;
  // A failed send leaves the mark and the time as they were, so the peripheral stays due.
  if (SendPeripheral(d, chosen)) {
    chosen->m_Dirty = 0;
    chosen->m_LastSend = now;
    ++d->m_Network->m_ValuesOut;
  }
  // Moving it to the end, even after a failed send, gives the others their turn: with A, B and C
  // all due, A goes out and the order becomes B, C, A. This waits until after the loop, as it
  // would disturb the walk. The order in the saved file follows the list.
  LinkedList_Remove(&d->m_Peripherals, chosen);
  LinkedList_AddLast(&d->m_Peripherals, chosen);
}

void LoadFolder(VuzuvOve* v, const char* folder, int depth) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", which would lead the walk back into itself or upwards, and hidden files
    // too.
    if (e->d_name[0] == '.') continue;
    char path[512];
    // A path that does not fit would be cut short and name something else, so the entry is
    // skipped.
    if (std::snprintf(path, sizeof path, "%s/%s", folder, e->d_name) >= static_cast<int>(sizeof path)) continue;
    struct stat st{};
    if (stat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The top folder has depth 0. As stat follows symbolic links, this limit also ends a loop
      // made of them.
      if (depth < VuzuvOve_MaxFolderDepth) LoadFolder(v, path, depth + 1);
      continue;
    }
    const size_t n = std::strlen(e->d_name);
    // Five characters are the ending itself, so six is the shortest name with something in front
    // of it, such as "a.json".
    if (!S_ISREG(st.st_mode) || n < 6 || std::strcmp(e->d_name + n - 5, ".json") != 0) continue;
    wrintf("VuzuvOve: \"%s\"\r\n", path);
    VuzuvOveDevice_Template t{};
    t.m_Type = VuzuvOveDevice_Master;
    VuzuvOveDevice* d = nullptr;
    // One bad file is only logged, and the walk goes on with the next.
    if (VuzuvOve_CreateDevice(v, path, &t, &d) != 0) wrintf("VuzuvOve_CreateDevice failed!\r\n");
  }
  closedir(dir);
}

int BuildStack(VuzuvOve* v, const ComValue* id) {
  // Each layer needs the one below it: the network the link, the transport the network, our device
  // the transport and the session the device. This session has no function or channel and receives
  // the binds; each device gets its own session later.
  dIdeNetwork_Initialize(&v->m_Network);
  dIdeNetwork_BindLink(&v->m_Network, v->m_Link);
  dIdeTransport_Initialize(&v->m_Transport);
  dIdeTransport_BindNetwork(&v->m_Transport, &v->m_Network);
  ComValue line{};
  ComValue_SetString(&line, LineNetwork, 0);
  if (dIdeTransport_CreateDevice(&v->m_Transport, &line, id, &v->m_Device) != 0) return 255;
  if (dIdeDevice_CreateSession(v->m_Device, NetworkSessionId, nullptr, nullptr, nullptr, &v->m_Session) != 0) return 255;
  ComMessage_FuncOut_Bind(&v->m_Session->m_FuncOut, v, VuzuvOve_NextMessage, VuzuvOve_MessageReceived);
  return 0;
}

}  // namespace

const char* VuzuvOveDevice_Type_String(uint32_t type) {
  static const char* const kNames[] = {"Unknown", "Master", "Slave"};
  return kNames[type <= 2 ? type : 0];
}

const char* VuzuvOveDevice_Power_String(uint32_t power) {
  static const char* const kNames[] = {"Unknown", "Constant", "Battery"};
  return kNames[power <= 2 ? power : 0];
}

int VuzuvOve_NameUsable(const char* text) {
  if (text == nullptr || text[0] == 0 || std::strstr(text, "..") != nullptr) return 0;
  // The text is used as a file name, so a slash, "..", control characters or an empty text would
  // name something other than a file in the folder. The cast keeps bytes from 0x80 up from looking
  // negative and being refused as control characters.
  for (const char* c = text; *c; ++c)
    if (*c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return 0;
  return 1;
}

// ---- wire bodies -------------------------------------------------------------------------

int VuzuvOve_ReadBindBody(Buffer* body, ComValue* function, ComValue* channel) {
  uint8_t ignored = 0;
  // The first byte is read to get past it but not compared, so a bind of any version is accepted;
  // peripheral bodies are stricter.
  if (Buffer_ReadUInt8(body, &ignored) != 0 || Buffer_ReadComValue(body, function) != 0 ||
      Buffer_ReadComValue(body, channel) != 0)
    return -1;
  return 0;
}

int VuzuvOve_ReadPeripheralBody(Buffer* body, uint8_t uuid[16], ComValue* local, ComValue* remote) {
  uint8_t version = 0, a = 0, b = 0;
  // The layout is one version byte, 16 bytes of UUID, two marker bytes and then the two values, so
  // the values start at byte 19. On -1 the outputs may be partly filled and must not be used.
  if (Buffer_ReadUInt8(body, &version) != 0 || version != BodyVersion) return -1;
  if (body->m_BytesLeft < 16 || Buffer_Read(body, uuid, 16) != 0) return -1;
  if (Buffer_ReadUInt8(body, &a) != 0 || Buffer_ReadUInt8(body, &b) != 0 || a != PeripheralMarker ||
      b != PeripheralMarker)
    return -1;
  if (Buffer_ReadComValue(body, local) != 0 || Buffer_ReadComValue(body, remote) != 0) return -1;
  return 0;
}

int VuzuvOve_WritePeripheralBody(Buffer* body, const uint8_t uuid[16], const ComValue* local, const ComValue* remote) {
  // Must stay in step with VuzuvOve_ReadPeripheralBody. After -1 the body may be half written, and
  // SendPeripheral throws the message away.
  if (Buffer_AddUInt8(body, BodyVersion) != 0 || Buffer_AddBuffer(body, uuid, 16) != 0 ||
      Buffer_AddUInt8(body, PeripheralMarker) != 0 || Buffer_AddUInt8(body, PeripheralMarker) != 0 ||
      Buffer_AddComValue(body, local) != 0 || Buffer_AddComValue(body, remote) != 0)
    return -1;
  return 0;
}

// ---- the line ------------------------------------------------------------------------------

int VuzuvOve_Initialize(VuzuvOve* v, const char* folder, dIdeLink* link, const ComValue* id,
                        const ComValue* identifier, VirtualManager* manager, uint64_t now) {
  // Wipes the whole structure, including m_Task and the clock function, so those are to be set
  // after this call. Calling it on a line in use would lose its devices.
  std::memset(v, 0, sizeof(*v));
  std::snprintf(v->m_Folder, sizeof v->m_Folder, "%s", folder != nullptr ? folder : VuzuvOve_Folder);
  v->m_Link = link;
  v->m_Identifier = *identifier;
  v->m_VirtualManager = manager;
  v->m_Now = now;
  // The result is ignored, since the folder usually exists already; if it cannot be made, the
  // saves fail later and are logged.
  mkdir(v->m_Folder, 0755);
  int rc = BuildStack(v, id);
  dIdeTransport_SetNow(&v->m_Transport, now);
  if (rc != 0) {
    wrintf("VuzuvOve: initialisation failed: %i\r\n", rc);
    // Cleans up after itself, so a caller that gets -2 has only its own port left to dispose.
    VuzuvOve_Dispose(v);
    return -2;
  }
  VuzuvOve_Load(v);
  return 0;
}

int VuzuvOve_Load(VuzuvOve* v) {
  wrintf("VuzuvOve_Load: \"%s\"\r\n", v->m_Folder);
  LoadFolder(v, v->m_Folder, 0);
  return 0;
}

int VuzuvOve_CreateDevice(VuzuvOve* v, const char* file, const VuzuvOveDevice_Template* t, VuzuvOveDevice** out) {
  *out = nullptr;
  // The cap holds for devices from files as well as from binds, and both add to m_BindsRefused.
  if (static_cast<uint32_t>(v->m_Devices.m_Count) >= VuzuvOve_MaxDevices) {
    ++v->m_BindsRefused;
    wrintf("VuzuvOve: device refused, %u devices on the line\r\n", static_cast<unsigned>(VuzuvOve_MaxDevices));
    return -1;
  }
  auto* d = new (std::nothrow) VuzuvOveDevice{};
  if (d == nullptr) return -2;
  if (VuzuvOveDevice_Initialize(d, v, file, t) != 0 || LinkedList_AddLast(&v->m_Devices, d) != 0) {
    // Works on a half-built device, because it tests its session and virtual device for null. The
    // list takes a device only once it is fully set up.
    VuzuvOveDevice_Dispose(d);
    delete d;
    return -2;
  }
  *out = d;
  return 0;
}

VuzuvOveDevice* VuzuvOve_FindDevice(VuzuvOve* v, const ComValue* remote) {
  for (LinkedList_Node* i = v->m_Devices.m_First; i != nullptr; i = i->m_Next) {
    auto* d = static_cast<VuzuvOveDevice*>(i->m_Value);
    if (SameValue(&d->m_Remote, remote)) return d;
  }
  return nullptr;
}

void VuzuvOve_Dispose(VuzuvOve* v) {
  wrintf("VuzuvOve_Dispose(%p): %i\r\n", static_cast<void*>(v), v->m_Devices.m_Count);
  // Devices go before the stack, since their sessions were opened on its device. Above the
  // transport and network, the line's own session goes next.
  while (v->m_Devices.m_Count > 0) {
    auto* d = static_cast<VuzuvOveDevice*>(LinkedList_RemoveLast(&v->m_Devices));
    VuzuvOveDevice_Dispose(d);
    delete d;
  }
  LinkedList_Dispose(&v->m_Devices);
  if (v->m_Session != nullptr) dIdeSession_Dispose(v->m_Session);
  v->m_Session = nullptr;
  if (v->m_Device != nullptr) wrintf("dIdeTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(&v->m_Transport),
                                     static_cast<void*>(v->m_Device));
  v->m_Device = nullptr;
  dIdeTransport_Dispose(&v->m_Transport);
  wrintf("dIdeNetwork_Dispose: %p\r\n", static_cast<void*>(&v->m_Network));
  dIdeNetwork_Dispose(&v->m_Network);
  // The task is only marked, and the scheduler drops it in its own time. The owner must therefore
  // stop calling VuzuvOve_Work on this line itself.
  if (v->m_Task != nullptr) v->m_Task->m_Dispose = 1;
  v->m_Task = nullptr;
}

void VuzuvOve_Work(VuzuvOve* v, uint64_t now) {
  v->m_Now = now;
  // Messages are handled before the devices are stepped, so a device bound in this call takes part
  // in the loop below.
  dIdeLink_Work(v->m_Link, now);
  dIdeTransport_Work(&v->m_Transport, now);
  for (LinkedList_Node* i = v->m_Devices.m_First; i != nullptr; i = i->m_Next)
    DeviceStep(static_cast<VuzuvOveDevice*>(i->m_Value), now);
}

int VuzuvOve_MessageReceived(void* context, ComMessage* m, uint64_t) {
  auto* v = static_cast<VuzuvOve*>(context);
  ComMessage_Print("VuzuvOve_MessageReceived", m);
  if (!MethodIs(m, MethodBind)) return 0;
  Bind(v, m);
  return 1;
}

int VuzuvOve_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

// ---- devices -------------------------------------------------------------------------------

int VuzuvOveDevice_Initialize(VuzuvOveDevice* d, VuzuvOve* v, const char* file, const VuzuvOveDevice_Template* t) {
  d->m_Network = v;
  std::snprintf(d->m_File, sizeof d->m_File, "%s", file);
  // Copies only the template part of the device and leaves the rest as it was.
  static_cast<VuzuvOveDevice_Template&>(*d) = *t;
  if (d->m_Type > 2) d->m_Type = 0;
  if (d->m_Power > 2) d->m_Power = 0;
  wrintf("Loading VuzuvOveDevice data from: %s\r\n", file);
  json_t* doc = nullptr;
  int rc = LoadFile(d, &doc);
  wrintf("VuzuvOveDevice_Load: %i\r\n", rc);
  if (rc == 0) {
    wrintf("VuzuvOveDevice_Load success\r\n");
  } else {
    wrintf("VuzuvOveDevice_Load failed: %i\r\n", rc);
    // LoadFile may have stored some fields before it failed, for instance a function without a
    // channel. The template is put back whole, except for the type that was range-checked above,
    // and saved as the new file.
    const uint32_t type = d->m_Type;
    static_cast<VuzuvOveDevice_Template&>(*d) = *t;
    d->m_Type = type;
    int s = VuzuvOveDevice_Save(d, 1);
    if (s < 0) {
      wrintf("VuzuvOveDevice_Save failed: %i\r\n", s);
      return -2;
    }
    wrintf("VuzuvOveDevice_Save success\r\n");
  }
  LogDevice(d);
  // Has to come before the peripherals are loaded, because each of them creates its point on this
  // virtual device.
  CreateVirtualDevice(d);
  if (doc != nullptr) {
    json_t* list = json_object_get(doc, "peripherals");
    if (!json_is_array(list)) {
      wrintf("VuzuvOveDevice_LoadPeripherals failed: %i\r\n", -1);
      json_decref(doc);
      return -3;
    }
    LoadPeripherals(d, list);
    json_decref(doc);
  }
  if (dIdeDevice_CreateSession(v->m_Device, DeviceSessionId, &d->m_Function, &d->m_Channel, &d->m_Remote,
                               &d->m_Session) != 0) {
    wrintf("dIdeSession_Spawn failed: %i\r\n", -1);
    return -4;
  }
  ComMessage_FuncOut_Bind(&d->m_Session->m_FuncOut, d, VuzuvOveDevice_NextMessage, VuzuvOveDevice_MessageReceived);
  return 0;
}

void VuzuvOveDevice_Dispose(VuzuvOveDevice* d) {
  wrintf("VuzuvOveDevice_Dispose(%p)\r\n", static_cast<void*>(d));
  // The session goes first, as its message functions hold `d` as their context.
  if (d->m_Session != nullptr) dIdeSession_Dispose(d->m_Session);
  d->m_Session = nullptr;
  while (d->m_Peripherals.m_Count > 0) delete static_cast<VuzuvOvePeripheral*>(LinkedList_RemoveLast(&d->m_Peripherals));
  LinkedList_Dispose(&d->m_Peripherals);
  if (d->m_VirtualDevice != nullptr && d->m_Network->m_VirtualManager != nullptr)
    VirtualManager_DestroyDevice(d->m_Network->m_VirtualManager, d->m_VirtualDevice);
  d->m_VirtualDevice = nullptr;
}

int VuzuvOveDevice_Save(VuzuvOveDevice* d, int force) {
  wrintf("VuzuvOveDevice_Save: %s > ", d->m_File);
  const uint64_t wall = WallNow(d->m_Network);
  // The period does not apply before the first save. Later changes inside it only set
  // m_SavePending and return 1, so many quick changes end in one write by DeviceStep.
  if (!force && d->m_LastSave != 0 && wall < d->m_LastSave + VuzuvOveDevice_SavePeriodMs) {
    wrintf("Save time not reached yet!\r\n");
    d->m_SavePending = 1;
    return 1;
  }
  wrintf("Saving data to: %s\r\n", d->m_File);
  json_t* doc = DeviceDocument(d);
  int rc = Json_SaveAtomic(doc, d->m_File, JSON_INDENT(1));
  json_decref(doc);
  if (rc != 0) {
    wrintf("Failed to save VuzuvOveDevice data! Jansson dump Errorcode: %i\r\n", rc);
    // m_LastSave is not moved, so the failed write is tried again as soon as the period since the
    // last good one has passed.
    d->m_SavePending = 1;
    return -2;
  }
  d->m_LastSave = wall;
  d->m_SavePending = 0;
  d->m_SaveNow = 0;
  ++d->m_Saves;
  return 0;
}

VuzuvOvePeripheral* VuzuvOveDevice_FindPeripheral(VuzuvOveDevice* d, const uint8_t uuid[16]) {
  for (LinkedList_Node* i = d->m_Peripherals.m_First; i != nullptr; i = i->m_Next) {
    auto* p = static_cast<VuzuvOvePeripheral*>(i->m_Value);
    if (std::memcmp(p->m_Uuid, uuid, 16) == 0) return p;
  }
  return nullptr;
}

VuzuvOvePeripheral* VuzuvOveDevice_AddPeripheral(VuzuvOveDevice* d, const uint8_t uuid[16]) {
  if (static_cast<uint32_t>(d->m_Peripherals.m_Count) >= VuzuvOveDevice_MaxPeripherals) {
    wrintf("VuzuvOveDevice: peripheral refused, %u peripherals on %s\r\n",
           static_cast<unsigned>(VuzuvOveDevice_MaxPeripherals), d->m_File);
    return nullptr;
  }
  auto* p = new (std::nothrow) VuzuvOvePeripheral{};
  if (p == nullptr) return nullptr;
  std::memcpy(p->m_Uuid, uuid, 16);
  UuidText(uuid, p->m_UuidText);
  wrintf("VuzuvOvePeripheral_Initialize: %s\r\n", p->m_UuidText);
  if (ComID_Unpack(uuid, &p->m_Id) != 1) ComID_Clear(&p->m_Id);
  // Byte 9 of the UUID is the index, and its parity says who drives the peripheral: even the
  // device, odd the controller.
  p->m_Index = uuid[9];
  p->m_Device = d;
  p->m_SendDelay = VuzuvOvePeripheral_SendDelayMs;
  p->m_RefreshPeriod = VuzuvOvePeripheral_RefreshMs;
  p->m_Dirty = 1;
  // Done before the peripheral joins the list, so PointName compares only with the points of the
  // others.
  CreatePoint(d, p);
  if (LinkedList_AddLast(&d->m_Peripherals, p) != 0) {
    delete p;
    return nullptr;
  }
  return p;
}

int VuzuvOveDevice_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  auto* d = static_cast<VuzuvOveDevice*>(context);
  if (MethodIs(m, MethodHeartbeat)) {
    // Heartbeats from any source are answered, but only those from the bound device itself count
    // as a sign of life.
    if (SameValue(&m->src, &d->m_Remote)) d->m_LastHeartbeat = now;
    const uint8_t one = 1;
    Answer(d->m_Session, m, &one, 1, nullptr);
    return 1;
  }
  if (MethodIs(m, MethodPeripheral)) {
    PeripheralReceived(d, m);
    return 1;
  }
  return 0;
}

int VuzuvOveDevice_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

// ---- values --------------------------------------------------------------------------------

int VuzuvOvePeripheral_SetLocalValue(VuzuvOvePeripheral* p, const ComValue* value) {
  if (SameValue(&p->m_LocalValue, value)) return 0;
  wrintf("VuzuvOvePeripheral_SetLocalValue: %s\r\n", Text(value).c_str());
  p->m_LocalValue = *value;
  // Not forced, so within the save period it is only noted for later. The dirty mark is left to
  // the caller or to the comparison in DeviceStep.
  VuzuvOveDevice_Save(p->m_Device, 0);
  return 1;
}

int VuzuvOvePeripheral_SetRemoteValue(VuzuvOvePeripheral* p, const ComValue* value) {
  // An unchanged value ends here, so the periodic repeats from the device cause no writes to the
  // file.
  if (SameValue(&p->m_RemoteValue, value)) return 0;
  wrintf("VuzuvOvePeripheral_SetRemoteValue: %s\r\n", Text(value).c_str());
  p->m_RemoteValue = *value;
  VuzuvOveDevice_Save(p->m_Device, 0);
  return 1;
}
