/*
 * Keeps a remote device in line with a set of levels by sending them in a message and tracking the
 * answers. Initialize reads the constants and opens a session; each Work pass merges the connected
 * inputs into m_Current and sends when the interval is up or m_Current differs from m_Confirmed.
 * One message is under way at a time, guarded by m_InFlight. The message callback feeds the
 * results back: a confirmation copies m_Sent to m_Confirmed, and removal of the message allows the
 * next send. Dispose has to detach that callback before the instance is freed.
 */
#include "logic/blocks/window.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/message.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/buffer.hpp"
#include "foundation/log.hpp"

// Has to be filled before a window with NetworkID "*" is initialized, because OpenSession asks for
// the device once.
LogicsWindowBinding g_LogicsWindowBinding{};

namespace {

const LogicsPort kWindowInputs[] = {
    {LOGICS_KIND_BOOL, "Activate", offsetof(LogicsWindow, m_ActivateIn)},
    {LOGICS_KIND_STRING, "Color", offsetof(LogicsWindow, m_ColorIn)},
    {LOGICS_KIND_DEC, "Brightness", offsetof(LogicsWindow, m_BrightnessIn)},
    {LOGICS_KIND_DEC, "Red", offsetof(LogicsWindow, m_RedIn)},
    {LOGICS_KIND_DEC, "Green", offsetof(LogicsWindow, m_GreenIn)},
    {LOGICS_KIND_DEC, "Blue", offsetof(LogicsWindow, m_BlueIn)},
    {LOGICS_KIND_DEC, "Clear", offsetof(LogicsWindow, m_ClearIn)},
    {LOGICS_KIND_DEC, "Interval", offsetof(LogicsWindow, m_IntervalIn)},
};
const LogicsPort kWindowOutputs[] = {
    {LOGICS_KIND_BOOL, "Online", offsetof(LogicsWindow, m_Online)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsWindow, m_Error)},
};

constexpr double kUnconfirmed = -1;  // a level no clamped setting has: the first pass sends

// NaN needs its own test, as it would fail both comparisons and pass through.
double Percent(double v) {
  if (std::isnan(v) || v < 0) return 0;
  return v > 100 ? 100 : v;
}

double AtLeastOne(double v) { return v >= 1 ? v : 1; }  // NaN too

// A level of 0 ... 100 as a byte: saturated, so nothing out of range reaches the cast.
uint8_t Byte(double v) {
  // Written as a negation so that NaN gives 0 as well.
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

// Compares bit patterns: a NaN equals itself, while 0.0 and -0.0 count as different.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The interval takes part although the message body does not carry it, so a new interval alone
// also causes a send.
bool Differs(const LogicsWindowLevels& a, const LogicsWindowLevels& b) {
  return a.m_Activate != b.m_Activate || !SameBits(a.m_Interval, b.m_Interval) ||
         !SameBits(a.m_Brightness, b.m_Brightness) || !SameBits(a.m_Red, b.m_Red) ||
         !SameBits(a.m_Green, b.m_Green) || !SameBits(a.m_Blue, b.m_Blue) || !SameBits(a.m_Clear, b.m_Clear);
}

// A ComValue from a constant's text; absent when it does not parse.
bool ParseValue(const wString* text, ComValue* out) {
  *out = ComValue{};
  // Callers clear the value whether or not parsing succeeded.
  return text->m_Str && ComValue_Parse(text->m_Str, out) > 0;
}

void ReadConstants(LogicsWindow* w, LogicsBlock* block) {
  // Paired by index with the names below: both arrays need the same order and length.
  wString* texts[] = {&w->m_NetworkID, &w->m_FunctionID, &w->m_ChannelID, &w->m_DeviceID, &w->m_Color};
  const char* names[] = {"NetworkID", "FunctionID", "ChannelID", "DeviceID", "Color"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    wString_Initialize(texts[i], 16);
    wString_Set(texts[i], LogicsBlocks_ConstSTRING(block, names[i], ""));
  }
  LogicsWindowLevels& c = w->m_Current;
  // Constants pass through the same limits as the inputs, so m_Current stays in range from either
  // source.
  c.m_Brightness = Percent(LogicsBlocks_ConstDEC(block, "Brightness", 0));
  c.m_Red = Percent(LogicsBlocks_ConstDEC(block, "Red", 0));
  c.m_Green = Percent(LogicsBlocks_ConstDEC(block, "Green", 0));
  c.m_Blue = Percent(LogicsBlocks_ConstDEC(block, "Blue", 0));
  c.m_Clear = Percent(LogicsBlocks_ConstDEC(block, "Clear", 0));
  c.m_Interval = AtLeastOne(LogicsBlocks_ConstDEC(block, "Interval", 120));
  w->m_Confirmed = LogicsWindowLevels{0, kUnconfirmed, kUnconfirmed, kUnconfirmed, kUnconfirmed, kUnconfirmed,
                                      kUnconfirmed};
}

// The device ("*": the cloud network's) and the window's session on it.
void OpenSession(LogicsWindow* w) {
  if (w->m_NetworkID.m_Str && std::strcmp(w->m_NetworkID.m_Str, "*") == 0) {
    w->m_Device = g_LogicsWindowBinding.m_CloudDevice ? g_LogicsWindowBinding.m_CloudDevice() : nullptr;
  } else {
    ComValue id{};
    dIdeTransport* transport = g_BusHandler && g_BusHandler->m_Bus ? g_BusHandler->m_Bus->m_Transport : nullptr;
    // Any failure here leaves m_Device null: the window then exists without a session and Work
    // sends nothing.
    if (transport && ParseValue(&w->m_NetworkID, &id) &&
        dIdeTransport_CreateDevice(transport, nullptr, &id, &w->m_Device) == 0) {
      // Tells Dispose that the device is this window's to remove; one obtained from the binding is
      // left alone.
      w->m_OwnDevice = 1;
    }
    ComValue_Clear(&id);
  }
  if (!w->m_Device) return;
  ComValue function{}, channel{}, device{};
  bool hasFunction = ParseValue(&w->m_FunctionID, &function);
  bool hasChannel = ParseValue(&w->m_ChannelID, &channel);
  ParseValue(&w->m_DeviceID, &device);  // read and kept, the session has no destination of its own
  // An ID that did not parse is passed as null. Work and Dispose test m_Session and not the result
  // of this call.
  dIdeDevice_CreateSession(w->m_Device, LogicsWindow_SessionUuid, hasFunction ? &function : nullptr,
                           hasChannel ? &channel : nullptr, nullptr, &w->m_Session);
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_Clear(&device);
}

// An unconnected input leaves its level untouched, which is how the constants stay in effect.
void RefreshSettings(LogicsWindow* w) {
  LogicsWindowLevels& c = w->m_Current;
  if (w->m_ActivateIn) c.m_Activate = LogicsSlot_BOOL(w->m_ActivateIn);
  if (w->m_BrightnessIn) c.m_Brightness = Percent(LogicsSlot_DEC(w->m_BrightnessIn, 0));
  if (w->m_RedIn) c.m_Red = Percent(LogicsSlot_DEC(w->m_RedIn, 0));
  if (w->m_GreenIn) c.m_Green = Percent(LogicsSlot_DEC(w->m_GreenIn, 0));
  if (w->m_BlueIn) c.m_Blue = Percent(LogicsSlot_DEC(w->m_BlueIn, 0));
  if (w->m_ClearIn) c.m_Clear = Percent(LogicsSlot_DEC(w->m_ClearIn, 0));
  if (w->m_IntervalIn) c.m_Interval = AtLeastOne(LogicsSlot_DEC(w->m_IntervalIn, 1));
}

void Send(LogicsWindow* w, double now) {
  ComMessage* message = nullptr;
  if (dIdeSession_CreateMessage(w->m_Session, nullptr, ComMessage_Type_Ack, LogicsWindow_Method,
                                LogicsWindow_BodyBytes, &message) != 0 || !message) {
    // m_InFlight stays 0, so Work tries again, at the latest in the first pass after one second.
    w->m_NextSend = now + 1;
    return;
  }
  uint8_t body[LogicsWindow_BodyBytes];
  Logics_Window_FillBody(&w->m_Current, body);
  for (uint8_t byte : body) Buffer_AddUInt8(&message->body, byte);
  if (dIdeSession_SendMessage(w->m_Session, message, LogicsWindow_TimeoutMs, LogicsWindow_Retries,
                              Logics_Window_SetCallback, w) != 0) {
    // A message the session did not accept still has to be destroyed here.
    dIdeSession_DestroyMessage(w->m_Device, message);
    w->m_NextSend = now + 1;
    return;
  }
  w->m_Sent = w->m_Current;  // a confirmation confirms these, whatever changes meanwhile
  w->m_InFlight = 1;
  // Counted from the sending, not from the confirmation.
  w->m_NextSend = now + w->m_Current.m_Interval;
}

}  // namespace

void Logics_Window_FillBody(const LogicsWindowLevels* l, uint8_t body[LogicsWindow_BodyBytes]) {
  body[0] = 1;
  body[1] = l->m_Activate ? 1 : 0;
  // Brightness and red keep half steps; green, blue and clear are whole steps doubled.
  body[2] = Byte(l->m_Brightness * 2);
  // Doubling turns 50.5 into 101, and the top level of 100 into 200, which still fits a byte.
  body[3] = Byte(l->m_Red * 2);
  body[4] = static_cast<uint8_t>((Logics_DoubleToInt32(l->m_Green) & 0xFF) * 2);
  body[5] = static_cast<uint8_t>((Logics_DoubleToInt32(l->m_Blue) & 0xFF) * 2);
  body[6] = static_cast<uint8_t>((Logics_DoubleToInt32(l->m_Clear) & 0xFF) * 2);
}

// The constants come first because OpenSession parses the IDs among them. A missing device or
// session is not an error here.
int Logics_Window_Initialize(LogicsBlock* block, void** instance) {
  auto* w = LogicsBlocks_NewInstance<LogicsWindow>(block);
  if (!w) return -1;
  ReadConstants(w, block);
  OpenSession(w);
  *instance = w;
  return 0;
}

int Logics_Window_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kWindowInputs, std::size(kWindowInputs), instance, kind, name, slot);
}

int Logics_Window_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kWindowOutputs, std::size(kWindowOutputs), instance, kind, name, value);
}

void Logics_Window_Work(void* instance, int32_t /*pulse*/, double now) {
  auto* w = static_cast<LogicsWindow*>(instance);
  // Refreshed before the comparison, so a changed input goes out in the same pass.
  RefreshSettings(w);
  // A change made while a message is under way waits for its removal; the difference from
  // m_Confirmed then triggers the next send. Settings that timed out unconfirmed are repeated the
  // same way.
  if (w->m_Session && !w->m_InFlight && (now >= w->m_NextSend || Differs(w->m_Current, w->m_Confirmed))) {
    Send(w, now);
  }
  // The first pass only sets the deadline. From the second on Online is 1 until it passes, even
  // before any confirmation: 480 s with an interval of 120.
  if (w->m_OnlineDeadline == 0) w->m_OnlineDeadline = now + 4 * w->m_Current.m_Interval;
  else w->m_Online = now < w->m_OnlineDeadline;
}

int Logics_Window_SetCallback(void* window, int event, ComMessage*, ComMessage*, uint64_t now) {
  auto* w = static_cast<LogicsWindow*>(window);
  switch (event) {
    case ComMessage_Event_CONFIRMED:
      w->m_Error = 0;
      w->m_Confirmed = w->m_Sent;
      // Milliseconds become whole seconds to match the `now` of Work: 125900 with an interval of
      // 120 gives 125 + 480 = 605.
      w->m_OnlineDeadline = static_cast<double>(now / 1000) + 4 * w->m_Current.m_Interval;
      break;
    case ComMessage_Event_TIMEOUT:
      // m_Confirmed is left as it was, so settings the device did not confirm still count as
      // different.
      w->m_Error = 1;
      break;
    case ComMessage_Event_REMOVED:
      // The one place that lifts the block on sending; a confirmation or a timeout alone does not.
      w->m_InFlight = 0;
      break;
    default:
      break;
  }
  return 0;
}

void Logics_Window_Dispose(void* instance) {
  auto* w = static_cast<LogicsWindow*>(instance);
  if (w->m_Session) {
    // Messages still queued must not call back into a freed window.
    dIdeSession_RemoveCallbacks(w->m_Session, w);
    wrintf("dIdeDevice_DestroySession(%p)\r\n", static_cast<void*>(w->m_Session));
    dIdeSession_Dispose(w->m_Session);
  }
  if (w->m_Device && w->m_OwnDevice) {
    wrintf("dIdeTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(w->m_Device->m_Transport),
           static_cast<void*>(w->m_Device));
    // The device is marked and not freed here.
    w->m_Device->m_Remove = 1;
  }
  for (wString* s : {&w->m_NetworkID, &w->m_FunctionID, &w->m_ChannelID, &w->m_DeviceID, &w->m_Color}) {
    wString_Dispose(s);
  }
  // Last, since the steps above still read the session, the device and the strings from the
  // instance.
  delete w;
}
