#pragma once
// Small helpers every part of kivoctl shares: clocks, value texts, the output line writer
// and the service-session names a command may give.
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/authclient.hpp"
#include "cloud/cloudclient.hpp"
#include "dide/message.hpp"
#include "foundation/comvalue.hpp"

namespace kivoctl {

// Fixed identities of the services the controller talks to, as its clients define them.
inline constexpr const char* kCentralId = CloudClient_CentralId;
inline constexpr const char* kAuthServiceId = Auth_Client_ServiceId;
// Networks of the controller's own devices that are not its configured one; every
// controller uses the same ones, so they never name a controller.
inline constexpr const char* kHeartbeatNetworkId = CloudClient_HeartbeatNetworkId;
inline constexpr const char* kAuthNetworkId = Auth_Client_NetworkId;

// Where our own lines go (standard output; the libraries' log is kept elsewhere).
extern FILE* g_Out;

uint64_t NowMs();
// Round-trip times are measured finer than the stack's millisecond clock.
uint64_t NowUs();
// Wall clock, seconds since 1970.
int64_t WallSeconds();

std::string Hex(const uint8_t* data, size_t n);
// The bytes of n hex digits (upper or lower case, no separators); false for anything else.
bool FromHex(const char* text, size_t n, std::vector<uint8_t>* out);
// TYPE(value) text of a value ("?" when it cannot be formatted).
std::string ValueText(const ComValue* v);
bool UuidValue(const char* text, ComValue* out);
bool MethodIs(const ComMessage* m, const char* name);

// Writes one JSON line to g_Out and releases the value.
void Emit(json_t* line);
// Compact text of a JSON value (the value is kept).
std::string JsonText(const json_t* value);

// A service session by the name a command gives: Services, WLOG, Alarms, Displays, Z2UR, an
// application's UUID, or 'FUNCTION/CHANNEL' as value texts.
bool ParseSession(const std::string& name, ComValue* function, ComValue* channel);

}  // namespace kivoctl
