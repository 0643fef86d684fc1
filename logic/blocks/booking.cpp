/*
 * Asks a server for the next booking by HTTP POST and turns the last accepted answer into outputs.
 * Work drives the request in flight on every pass; on pulses it refreshes the outputs and lets
 * Poll decide whether to start another request. The client's event callback stores the answer and
 * sets m_Finished, after which Work frees the client. m_Client, m_Pending and m_Finished together
 * keep at most one request alive.
 */
#include "logic/blocks/booking.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "net/httputil.hpp"

namespace {

const LogicsPort kBookingInputs[] = {
    {LOGICS_KIND_DEC, "SetpHigh", offsetof(LogicsTaviBokning, m_SetpHigh)},
    {LOGICS_KIND_DEC, "SetpLow", offsetof(LogicsTaviBokning, m_SetpLow)},
    {LOGICS_KIND_DEC, "SetpClean", offsetof(LogicsTaviBokning, m_SetpClean)},
    {LOGICS_KIND_DEC, "Setpoint1", offsetof(LogicsTaviBokning, m_Setpoint[0])},
    {LOGICS_KIND_DEC, "Setpoint2", offsetof(LogicsTaviBokning, m_Setpoint[1])},
    {LOGICS_KIND_DEC, "Setpoint3", offsetof(LogicsTaviBokning, m_Setpoint[2])},
    {LOGICS_KIND_DEC, "Setpoint4", offsetof(LogicsTaviBokning, m_Setpoint[3])},
    {LOGICS_KIND_DEC, "Setpoint5", offsetof(LogicsTaviBokning, m_Setpoint[4])},
    {LOGICS_KIND_DEC, "SetpMax", offsetof(LogicsTaviBokning, m_SetpMax)},
};
const LogicsPort kBookingOutputs[] = {
    {LOGICS_KIND_BOOL, "HasBooking", offsetof(LogicsTaviBokning, m_HasBooking)},
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsTaviBokning, m_Active)},
    {LOGICS_KIND_DEC, "TimeToStart", offsetof(LogicsTaviBokning, m_TimeToStart)},
    {LOGICS_KIND_DEC, "TimeToEnd", offsetof(LogicsTaviBokning, m_TimeToEnd)},
    {LOGICS_KIND_STRING, "NextTitle", offsetof(LogicsTaviBokning, m_NextTitle)},
    {LOGICS_KIND_DEC, "NextSetpoint", offsetof(LogicsTaviBokning, m_NextSetpoint)},
    {LOGICS_KIND_STRING, "InfoText", offsetof(LogicsTaviBokning, m_InfoText)},
};

// The engine's monotonic seconds as the HTTP client's milliseconds.
uint64_t Milliseconds(double seconds) {
  // The negated test also sends NaN to 0.
  if (!(seconds > 0)) return 0;
  // 1.8e16 seconds is 1.8e19 ms, just below the uint64_t limit of about 1.84e19. Converting a
  // larger double would be undefined.
  if (seconds >= 1.8e16) return UINT64_MAX;
  return static_cast<uint64_t>(seconds * 1000.0);
}

// Texts that go into the request line or a header: no CR, LF, blank or other control byte.
bool UsableInRequest(const char* text) { return text[0] != '\0' && HTTP_UrlIsSafe(text); }

// The setpoint a heat code selects; SetpHigh for unknown codes and unconnected inputs.
double SelectSetpoint(const LogicsTaviBokning* b) {
  const double high = LogicsSlot_DEC(b->m_SetpHigh, 0);
  const void* chosen = b->m_SetpHigh;
  const int32_t heat = b->m_Answer.m_Heat;
  // A positive code is itself the setpoint, capped by SetpMax when that is connected: 25 with a
  // maximum of 22 gives 22. Zero and negative codes choose an input instead.
  if (heat > 0) {
    double v = heat;
    if (b->m_SetpMax) {
      const double max = LogicsSlot_DEC(b->m_SetpMax, v);
      if (v > max) v = max;
    }
    return v;
  }
  // The numbered setpoint codes run downward, so the distance from the Setpoint1 code is the array
  // index: that code gives 0, and one two lower gives 2.
  if (heat == LogicsBookingHeat_Low) chosen = b->m_SetpLow;
  else if (heat == LogicsBookingHeat_Clean) chosen = b->m_SetpClean;
  else if (heat <= LogicsBookingHeat_Setpoint1 && heat >= LogicsBookingHeat_Setpoint5)
    chosen = b->m_Setpoint[LogicsBookingHeat_Setpoint1 - heat];
  return chosen ? LogicsSlot_DEC(chosen, high) : high;
}

void SetText(wString* out, const char* text) {
  if (!out->m_Str || strcmp(out->m_Str, text) != 0) wString_Set(out, text);
}

// Recomputes the outputs from m_Answer and the wall clock in seconds, so a booking starts, counts
// down and expires without a new answer from the server.
void ShowOutputs(LogicsTaviBokning* b, uint32_t wall) {
  char info[64];
  const bool none = b->m_Answer.m_Start == kLogicsBookingNone || b->m_Answer.m_End == kLogicsBookingNone;
  // A booking whose end equals the current second still counts. Passing this test also guarantees
  // that the unsigned m_End - wall below cannot wrap.
  if (none || b->m_Answer.m_End < wall) {
    b->m_HasBooking = 0;
    b->m_Active = 0;
    b->m_TimeToStart = kLogicsBookingNone;
    b->m_TimeToEnd = kLogicsBookingNone;
    SetText(&b->m_NextTitle, kLogicsBookingNoTitle);
    // Without a booking the room goes back to its normal setpoint, also when the server
    // withdrew one that was coming.
    if (b->m_SetpHigh) b->m_NextSetpoint = LogicsSlot_DEC(b->m_SetpHigh, 0);
    SetText(&b->m_InfoText, "");
    return;
  }
  // At the exact start second the booking is not yet running, and TimeToStart is 0.
  const bool running = b->m_Answer.m_Start < wall;
  b->m_HasBooking = 1;
  b->m_Active = running ? 1 : 0;
  b->m_TimeToStart = running ? 0 : static_cast<double>(b->m_Answer.m_Start - wall);
  b->m_TimeToEnd = static_cast<double>(b->m_Answer.m_End - wall);
  SetText(&b->m_NextTitle, b->m_Answer.m_Title);
  // With wall 1000 and a start at 4700, 3700 seconds remain and the text reads "Bokad om: 1h 1m
  // 40s".
  std::string text = running ? "Avslutas om " : "Bokad om: ";
  text += Logics_TaviBokning_Duration(running ? b->m_Answer.m_End - wall : b->m_Answer.m_Start - wall, info, sizeof info);
  SetText(&b->m_InfoText, text.c_str());
  // A booking that is already running when the block first hears of it still gets its
  // setpoint.
  if (b->m_SetpHigh) b->m_NextSetpoint = SelectSetpoint(b);
}

// The context is the block instance given to wHTTPClient_Initialize, so the instance has to
// outlive its client. The client is not deleted here; Work does that once m_Finished is set.
int OnClientEvent(wHTTPClient* client, int event, void* context, double) {
  auto* b = static_cast<LogicsTaviBokning*>(context);
  if (event == wHTTPClient_Event_Done || event == wHTTPClient_Event_Failed)
    Logics_TaviBokning_PostStatus(b, event, client);
  return 0;
}

// Clears m_Finished along with the pointer, so that a later request does not start out looking
// complete.
void ReleaseClient(LogicsTaviBokning* b) {
  if (!b->m_Client) return;
  wHTTPClient_Dispose(b->m_Client);
  delete b->m_Client;
  b->m_Client = nullptr;
  b->m_Finished = 0;
}

// Starts the request. 0; -1 the body could not be allocated; -2 anything else.
int Post(LogicsTaviBokning* b, double now) {
  // The first snprintf only measures. The extra byte allocated is for the terminator and is not
  // part of Content-Length.
  const int bodyLength = snprintf(nullptr, 0, "{\"method\":\"getNext\",\"uuid\":\"%s\"}", b->m_Uuid);
  char* body = static_cast<char*>(malloc(static_cast<size_t>(bodyLength) + 1));
  if (!body) {
    wrintf("Warning! Out of memory. Could not allocate data for POST-string for Logics_TaviBokning_Work!\r\n");
    return -1;
  }
  snprintf(body, static_cast<size_t>(bodyLength) + 1, "{\"method\":\"getNext\",\"uuid\":\"%s\"}", b->m_Uuid);
  auto* c = new (std::nothrow) wHTTPClient{};
  if (!c) {
    free(body);
    return -2;
  }
  if (wHTTPClient_Initialize(c, b->m_Address, b->m_Port, kLogicsBookingTimeoutMs, OnClientEvent, b) != 0) {
    delete c;
    free(body);
    return -2;
  }
  // Set before the request goes out, so the limit already applies when the answer arrives.
  c->m_MaxBody = kLogicsBookingMaxBody;
  wrintf("Logics_TaviBokning_Post: \"%s\"\r\n", body);
  std::string request = "POST ";
  request += b->m_Url;
  request += " HTTP/1.1\r\n";
  const char* headers[][2] = {{"Host", b->m_Address}, {"User-Agent", "PLUV wHTTPClient"}, {"Connection", "close"}};
  for (const auto& h : headers) request += std::string(h[0]) + ": " + h[1] + "\r\n";
  // The second line break forms the empty line that ends the headers; the body must follow
  // directly.
  request += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  request.append(body, static_cast<size_t>(bodyLength));
  free(body);
  const uint64_t nowMs = Milliseconds(now);
  // Until this succeeds the client belongs to this function, so the failure path has to dispose of
  // it and delete it here.
  if (wHTTPClient_Request(c, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()),
                          nowMs) != 0) {
    wHTTPClient_Dispose(c);
    delete c;
    return -2;
  }
  // From here the instance owns the client, and ReleaseClient is the place that frees it.
  b->m_Client = c;
  b->m_Pending = 1;
  b->m_Finished = 0;
  return 0;
}

void Poll(LogicsTaviBokning* b, double now) {
  // The first pulse only sets the schedule, so the first request waits kLogicsBookingFirstPoll
  // seconds from then.
  if (!b->m_Started) {
    b->m_Started = 1;
    b->m_NextPoll = now + kLogicsBookingFirstPoll;
  }
  if (now < b->m_NextPoll) return;
  // A request is still open, so the poll is put off by the retry time instead of starting a second
  // one.
  if (b->m_Pending || b->m_Client) {
    b->m_NextPoll = now + kLogicsBookingRetry;
    return;
  }
  // Set before the checks below, so a missing UUID is logged once per interval, not on every pulse
  // when the interval is long.
  b->m_NextPoll = now + b->m_UpdateInterval;
  if (b->m_Uuid[0] == '\0') {
    wrintf("Warning! No Schedule-UUID set for Logics_TaviBokning!\r\n");
    return;
  }
  if (b->m_Refused) return;
  const int rc = Post(b, now);
  // Only -2 shortens the wait. After a failed body allocation (-1) the full interval applies.
  if (rc == -2) b->m_NextPoll = now + kLogicsBookingRetry;
}

}  // namespace

// Leaves out leading units that are zero but keeps the later ones: 90 gives "1m 30s" and 86400
// gives "1d 0h 0m 0s". Returns out so that the call can be used inside an expression.
const char* Logics_TaviBokning_Duration(uint32_t seconds, char* out, uint32_t size) {
  const int d = static_cast<int>(seconds / 86400), h = static_cast<int>(seconds / 3600 % 24),
            m = static_cast<int>(seconds / 60 % 60), s = static_cast<int>(seconds % 60);
  if (seconds >= 86400) snprintf(out, size, "%id %ih %im %is", d, h, m, s);
  else if (seconds >= 3600) snprintf(out, size, "%ih %im %is", h, m, s);
  else if (seconds >= 60) snprintf(out, size, "%im %is", m, s);
  else snprintf(out, size, "%is", s);
  return out;
}

// Ends the request for either outcome. A failure leaves m_Answer alone, so the previous booking
// stays on display until its end time passes.
int Logics_TaviBokning_PostStatus(LogicsTaviBokning* b, int status, wHTTPClient* client) {
  b->m_Pending = 0;
  b->m_Finished = 1;
  if (status == wHTTPClient_Event_Done) {
    wrintf("%s\r\n", client->m_Response.m_Str ? client->m_Response.m_Str : "");
    LogicsBooking_TakeAnswer(&b->m_Answer, client->m_Response.m_Str ? client->m_Response.m_Str : "",
                                  client->m_Response.m_Length);
  } else if (client->m_BodyTooLarge) {
    wrintf("Logics_TaviBokning: answer larger than %u bytes refused\r\n", kLogicsBookingMaxBody);
  } else {
    wrintf("Logics_TaviBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
  }
  return 0;
}

int Logics_TaviBokning_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsTaviBokning>(block);
  if (!b) return -1;
  if (wString_Initialize(&b->m_NextTitle, 16) != 0 || wString_Initialize(&b->m_InfoText, 16) != 0) {
    wString_Dispose(&b->m_NextTitle);
    wString_Dispose(&b->m_InfoText);
    delete b;
    return -1;
  }
  const char* address = LogicsBlocks_ConstSTRING(block, "Address", "");
  const char* url = LogicsBlocks_ConstSTRING(block, "URL", "");
  // A CR or LF would let the configuration write headers of its own into the request.
  if (!UsableInRequest(address) || !UsableInRequest(url) || strlen(address) >= sizeof b->m_Address ||
      strlen(url) >= sizeof b->m_Url) {
    wrintf("Logics_TaviBokning: \"Address\" or \"URL\" is empty, too long or holds a blank or control character; "
           "no requests are sent\r\n");
    // Initialization still succeeds. The block runs and shows "no booking", while Poll stops at
    // this flag before posting.
    b->m_Refused = 1;
  } else {
    snprintf(b->m_Address, sizeof b->m_Address, "%s", address);
    snprintf(b->m_Url, sizeof b->m_Url, "%s", url);
  }
  const double port = LogicsBlocks_ConstDEC(block, "Port", 80);
  // The range is checked before the cast, since converting NaN or an out-of-range double is
  // undefined. 8080.5 becomes 8080 and 70000 becomes 65535.
  b->m_Port = std::isnan(port) || port <= 0 ? 0 : port >= 65535 ? 65535 : static_cast<uint16_t>(port);
  const double interval = LogicsBlocks_ConstDEC(block, "UpdateInterval", 300);
  // An interval of 0 makes a poll due at the next pulse after each one.
  b->m_UpdateInterval = std::isnan(interval) || interval < 0 ? 0 : interval;
  const char* uuid = LogicsBlocks_ConstSTRING(block, "UUID", "");
  uint8_t parsed[uuid_OutputSize];
  if (uuid[0] && uuid_Validate(uuid) && uuid_Parse(parsed, uuid) == 0) {
    // The part used as text starts 16 bytes into the parse result, and Post prints it with %s. If
    // the UUID is rejected, m_Uuid stays empty and Poll sends nothing.
    memcpy(b->m_Uuid, parsed + 16, sizeof b->m_Uuid);
  } else if (uuid[0]) {
    wrintf("Logics_TaviBokning: \"UUID\" is not a UUID\r\n");
  }
  // ShowOutputs recognises a missing booking by this marker, which the zeroed instance does not
  // contain.
  b->m_Answer.m_Start = kLogicsBookingNone;
  b->m_Answer.m_End = kLogicsBookingNone;
  snprintf(b->m_Answer.m_Title, sizeof b->m_Answer.m_Title, "%s", kLogicsBookingNoTitle);
  // Until the first pulse the outputs already say "no booking".
  b->m_TimeToStart = kLogicsBookingNone;
  b->m_TimeToEnd = kLogicsBookingNone;
  SetText(&b->m_NextTitle, kLogicsBookingNoTitle);
  SetText(&b->m_InfoText, "");
  // Every pass drives the request in flight; outputs and polling follow the pulses.
  block->m_PulseDivisor = 0;
  *instance = b;
  return 0;
}

int Logics_TaviBokning_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kBookingInputs, std::size(kBookingInputs), instance, kind, name, slot);
}

int Logics_TaviBokning_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kBookingOutputs, std::size(kBookingOutputs), instance, kind, name, value);
}

void Logics_TaviBokning_Work(void* instance, int32_t pulse, double now) {
  auto* b = static_cast<LogicsTaviBokning*>(instance);
  // Completion inside this call sets m_Finished, so the next line can free the client in the same
  // pass. Poll then finds m_Client null and may start a new request at once.
  if (b->m_Client && !b->m_Finished) wHTTPClient_Work(b->m_Client, Milliseconds(now));
  if (b->m_Finished) ReleaseClient(b);
  // A negative pulse marks a pass that only serves the network.
  if (pulse < 0) return;
  // Bookings are compared with wall-clock time, while polling uses the monotonic now, so setting
  // the clock does not shift the polls.
  ShowOutputs(b, static_cast<uint32_t>(LogicsBlock_WallClockMS() / 1000));
  Poll(b, now);
}

void Logics_TaviBokning_Dispose(void* instance) {
  auto* b = static_cast<LogicsTaviBokning*>(instance);
  // The client goes first because its callback context points to this instance. The instance must
  // not be null.
  ReleaseClient(b);
  wString_Dispose(&b->m_NextTitle);
  wString_Dispose(&b->m_InfoText);
  delete b;
}
