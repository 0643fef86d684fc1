// The device models: the Plug S (relay switched by HTTP) and the Plus i4 (four buttons
// set by the device's callbacks).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "net/simplehttpclient.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

namespace {

VirtualPoint* CreatePoint(Shelly2Device* d, const char* name, int direction, int type) {
  json_t* data = json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", type);
  VirtualPoint* p = nullptr;
  int rc = data ? VirtualDevice_CreatePoint(d->m_VirtualDevice, data, &p) : -2;
  if (data) json_decref(data);
  if (rc != 0) {
    wrintf("VirtualDevice_CreatePoint failed: %i", rc);
    return nullptr;
  }
  return p;
}

// ---- Plug S ----------------------------------------------------------------------------

void PlugS_Answered(void* context, int event, SimpleHTTPClient* client) {
  auto* d = static_cast<Shelly2Device*>(context);
  auto* st = static_cast<Shelly2PlugS*>(d->m_State);
  st->m_Request = nullptr;
  int code = client->m_Head.m_Code;
  bool ok = event == SimpleHTTPClient_Event_Done && code >= 200 && code < 300;
  st->m_LastResult = ok ? 0 : (client->m_Error ? client->m_Error : code);
  if (ok) st->m_Done++;
  wrintf("Shelly2_PlugS_Result(%s): %i\r\n", d->m_AddressText, st->m_LastResult);
}

// One relay command; a newer command replaces one still in flight.
void PlugS_SendValue(Shelly2Device* d, const char* command) {
  auto* st = static_cast<Shelly2PlugS*>(d->m_State);
  wrintf("Shelly2_PlugS_SendValue(%s): %s = %s\r\n", d->m_AddressText, "turn", command);
  if (st->m_Request) SimpleHTTPClient_Dispose(st->m_Request);
  st->m_Request = nullptr;
  char url[96];
  uint16_t port = d->m_Server->m_RelayPort;
  if (port == Shelly2Device_RelayPort)
    std::snprintf(url, sizeof url, "http://%s/relay/0?%s=%s", d->m_AddressText, "turn", command);
  else
    std::snprintf(url, sizeof url, "http://%s:%u/relay/0?%s=%s", d->m_AddressText, port, "turn", command);
  SimpleHTTPClient_Request r{};
  r.m_Url = url;
  r.m_Context = d;
  r.m_Callback = PlugS_Answered;
  r.m_Timeout = Shelly2Device_RelayTimeoutMs;
  r.m_Handle = &st->m_Request;
  st->m_Sent++;
  int rc = SimpleHTTPClient_GET(&r);
  if (rc != 0) {
    st->m_Request = nullptr;
    st->m_LastResult = rc;
    wrintf("Shelly2_PlugS_Result(%s): %i\r\n", d->m_AddressText, rc);
  }
}

// A received value that differs is taken: 1 when the point changed.
int Take(VirtualPoint* p) {
  if (ComValue_Compare(&p->m_ReceivedValue, &p->m_Value) == 0) return 0;
  VirtualPoint_SetValue(p, &p->m_ReceivedValue);
  return 1;
}

bool IsBool(const VirtualPoint* p) { return p->m_Value.m_Type == ComValue_Type_BOOL; }

void PlugS_Work(Shelly2Device* d, uint64_t now) {
  auto* st = static_cast<Shelly2PlugS*>(d->m_State);
  if (now < st->m_NextWork) return;
  st->m_NextWork = now + Shelly2Device_WorkPeriodMs;
  if (Take(st->m_Output)) {
    if (IsBool(st->m_Output)) PlugS_SendValue(d, ComValue_ToBool(&st->m_Output->m_Value) ? "on" : "off");
  } else if (!st->m_Output->m_Connected) {
    if (Take(st->m_On)) {
      if (IsBool(st->m_On)) PlugS_SendValue(d, "on");
    } else if (Take(st->m_Off)) {
      if (IsBool(st->m_Off)) PlugS_SendValue(d, "off");
    }
  } else if (IsBool(st->m_Output)) {
    // A connected output is repeated, so a plug that was away catches up within a second.
    PlugS_SendValue(d, ComValue_ToBool(&st->m_Output->m_Value) ? "on" : "off");
  }
}

int PlugS_Init(Shelly2Device* d) {
  auto* st = static_cast<Shelly2PlugS*>(calloc(1, sizeof(Shelly2PlugS)));
  wrintf("Shelly2_PlugS_Initialize: %p", static_cast<void*>(st));
  if (!st) return -1;
  st->m_LastResult = -1;
  d->m_State = st;
  st->m_Output = CreatePoint(d, "Output", 0, ComValue_Type_BOOL);
  st->m_On = st->m_Output ? CreatePoint(d, "On", 0, ComValue_Type_BOOL) : nullptr;
  st->m_Off = st->m_On ? CreatePoint(d, "Off", 0, ComValue_Type_BOOL) : nullptr;
  st->m_Power = st->m_Off ? CreatePoint(d, "Power", 1, ComValue_Type_FLOAT) : nullptr;
  if (!st->m_Power) {
    wrintf("Shelly2_PlugS_Initialize failed: %i", -1);
    free(st);
    d->m_State = nullptr;
    return -1;
  }
  return 0;
}

void PlugS_Dispose(Shelly2Device* d) {
  auto* st = static_cast<Shelly2PlugS*>(d->m_State);
  wrintf("Shelly2_PlugS_Dispose: %p\r\n", static_cast<void*>(st));
  if (st && st->m_Request) SimpleHTTPClient_Dispose(st->m_Request);
  free(st);
  d->m_State = nullptr;
}

// ---- Plus i4 ---------------------------------------------------------------------------

void PlusI4_Work(Shelly2Device* d, uint64_t now) {
  auto* st = static_cast<Shelly2PlusI4*>(d->m_State);
  if (now >= st->m_NextWork) st->m_NextWork = now + Shelly2Device_WorkPeriodMs;
}

// "button=1..4&event=...": btn_down and btn_up hold the point while the button is held,
// a push (single, double, long) toggles it.
int PlusI4_Callback(Shelly2Device* d, const char* query) {
  auto* st = static_cast<Shelly2PlusI4*>(d->m_State);
  char button[4], event[16];
  if (Shelly2Callback_QueryValue(query, "button", button, sizeof button) != 0 ||
      Shelly2Callback_QueryValue(query, "event", event, sizeof event) != 0)
    return Shelly2Callback_NotTaken;
  if (button[0] < '1' || button[0] > '0' + Shelly2_Plus_i4_Buttons || button[1] != 0) return Shelly2Callback_NotTaken;
  VirtualPoint* p = st->m_Buttons[button[0] - '1'];
  int value;
  if (std::strcmp(event, "btn_down") == 0)
    value = 1;
  else if (std::strcmp(event, "btn_up") == 0)
    value = 0;
  else if (!std::strcmp(event, "single_push") || !std::strcmp(event, "double_push") || !std::strcmp(event, "long_push"))
    value = !ComValue_ToBool(&p->m_Value);
  else
    return Shelly2Callback_NotTaken;
  ComValue v{};
  ComValue_SetBool(&v, value);
  if (VirtualPoint_SetValue(p, &v) == 0) p->m_Changed = 1;
  st->m_Callbacks++;
  return Shelly2Callback_Ok;
}

int PlusI4_Init(Shelly2Device* d) {
  auto* st = static_cast<Shelly2PlusI4*>(calloc(1, sizeof(Shelly2PlusI4)));
  wrintf("Shelly2_Plus_i4_Initialize: %p", static_cast<void*>(st));
  if (!st) return -1;
  d->m_State = st;
  for (int i = 0; i < Shelly2_Plus_i4_Buttons; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Button%d", i + 1);
    st->m_Buttons[i] = CreatePoint(d, name, 1, ComValue_Type_BOOL);
    if (!st->m_Buttons[i]) {
      wrintf("Shelly2_Plus_i4_Initialize failed: %i", -1);
      free(st);
      d->m_State = nullptr;
      return -1;
    }
  }
  return 0;
}

void PlusI4_Dispose(Shelly2Device* d) {
  wrintf("Shelly2_Plus_i4_Dispose: %p\r\n", d->m_State);
  free(d->m_State);
  d->m_State = nullptr;
}

}  // namespace

const Shelly2Plugin g_Shelly2Device_DeviceList[Shelly2Server_ModelCount] = {
    {Shelly2_PlugS_Model, Shelly2_PlugS_Name, PlugS_Init, PlugS_Work, PlugS_Dispose, nullptr},
    {Shelly2_Plus_i4_Model, Shelly2_Plus_i4_Name, PlusI4_Init, PlusI4_Work, PlusI4_Dispose, PlusI4_Callback},
};
