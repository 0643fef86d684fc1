#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/booking_answer.hpp"
#include "logic/engine/block.hpp"
#include "net/whttpclient.hpp"

// TaviBokning (608): polls a booking server over HTTP for the next booking of a room and
// shows it: whether there is one, whether it runs, the times to its start and end, its
// title and the setpoint its heat code selects. Outputs follow the wall clock on pulses;
// the request in flight is driven on every pass, one at a time.
//
// The request is a POST of {"method":"getNext","uuid":"<UUID>"} to "Address":"Port" with
// the path "URL"; the answer is JSON with "success" (0 a booking, 1 none), "title",
// "start" and "end" (UNIX seconds) and "heat".

inline constexpr uint32_t kLogicsBookingTimeoutMs = 20000;    // silence that ends a request
inline constexpr double kLogicsBookingFirstPoll = 2;          // s after the first step
inline constexpr double kLogicsBookingRetry = 10;             // s: busy or failed to start

enum LogicsBookingHeat : int32_t {
  LogicsBookingHeat_High = 0,
  LogicsBookingHeat_Low = -1,
  LogicsBookingHeat_Clean = -3,
  LogicsBookingHeat_Setpoint1 = -4,  // ... -8 Setpoint5
  LogicsBookingHeat_Setpoint5 = -8,
};

struct LogicsTaviBokning {
  LogicsBlock* m_Block;
  // Inputs (DEC)
  const void* m_SetpHigh;
  const void* m_SetpLow;
  const void* m_SetpClean;
  const void* m_Setpoint[5];      // "Setpoint1" ... "Setpoint5"
  const void* m_SetpMax;
  // Constants
  char m_Address[256];            // "" or refused: no requests
  uint16_t m_Port;                // "Port" (80)
  char m_Url[1024];               // "URL"
  double m_UpdateInterval;        // "UpdateInterval" (300 s)
  char m_Uuid[37];                // canonical text; "" when none or not a UUID
  uint8_t m_Refused;              // "Address" or "URL" is unusable: never polls
  LogicsBookingAnswer m_Answer;   // the last answer
  // Polling
  wHTTPClient* m_Client;          // the request in flight, or null
  uint8_t m_Pending;              // an answer is awaited
  uint8_t m_Finished;             // the client ended; released at the next step
  uint8_t m_Started;              // m_NextPoll is set
  double m_NextPoll;              // monotonic s
  // Outputs
  uint8_t m_HasBooking;
  uint8_t m_Active;
  double m_TimeToStart;
  double m_TimeToEnd;
  wString m_NextTitle;
  double m_NextSetpoint;
  wString m_InfoText;
};

int Logics_TaviBokning_Initialize(LogicsBlock* block, void** instance);
int Logics_TaviBokning_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_TaviBokning_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_TaviBokning_Work(void* instance, int32_t pulse, double now);
void Logics_TaviBokning_Dispose(void* instance);

// The HTTP client's status callback: wHTTPClient_Event_Done is an answer, _Failed a
// request that timed out or failed. Returns 0 (the block releases the client itself).
int Logics_TaviBokning_PostStatus(LogicsTaviBokning* block, int status, wHTTPClient* client);
// "%id %ih %im %is" from one day up, "%ih %im %is", "%im %is", "%is" into out.
const char* Logics_TaviBokning_Duration(uint32_t seconds, char* out, uint32_t size);
