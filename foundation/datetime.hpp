#pragma once
#include <cstdint>
#include <ctime>

#include "foundation/wstring.hpp"

// Date-time records: an epoch with its broken-down UTC and local time and their texts.
// Local time follows the process's TZ.

struct DateTime_Part {
  char m_DateTime[20];  // "YYYY-MM-DD HH:MM:SS"
  char m_Date[11];      // "YYYY-MM-DD"
  char m_Time[9];       // "HH:MM:SS"
  struct tm m_TM;
};

struct DateTime {
  DateTime_Part m_UTC;
  DateTime_Part m_Local;
  uint64_t m_Epoch;  // seconds since 1970-01-01 00:00 UTC
};

struct DateTimeMS_Part {
  char m_DateTime[24];  // "YYYY-MM-DD HH:MM:SS.mmm"
  char m_Date[11];      // "YYYY-MM-DD"
  char m_Time[9];       // "HH:MM:SS" (no milliseconds)
  struct tm m_TM;
};

struct DateTimeMS {
  DateTimeMS_Part m_UTC;
  DateTimeMS_Part m_Local;
  uint64_t m_Epoch;  // milliseconds since 1970-01-01 00:00 UTC
};

// Fills the whole record from an epoch. Texts of a time that cannot be broken down or
// whose year does not have four digits stay empty.
void DateTime_SetEpoch(DateTime* dateTime, uint64_t epochSeconds);
void DateTimeMS_SetEpoch(DateTimeMS* dateTime, uint64_t epochMilliseconds);

// Fills one part (texts and broken-down time, tm_isdst -1) from "YYYY-MM-DD HH:MM:SS",
// "YYYY-MM-DD HH:MM", "YYYY-MM-DD" (time 00:00:00, the broken-down time of day untouched)
// or "HH:MM:SS" (date 1970-01-01). The epoch and the other part are not touched.
// 0; -1 a text of another length (or null); -2 malformed date and time; -3 malformed date;
// -4 malformed time.
int DateTime_Internal_Parse(DateTime_Part* part, const char* text);

// Parses a local date-time text into a cleared record: local part from the text, epoch by
// mktime, UTC part from that epoch. 0, a parse code of DateTime_Internal_Parse, or -5 when
// the time cannot be converted (before 1970 included).
int DateTime_ParseLocal(DateTime* dateTime, const char* text);

// milliseconds / 1000 formatted by strftime (format null: "%Y-%m-%d %H:%M:%S"), in UTC when
// utc is 1, else local time, in a shared 64-character buffer valid until the next call.
const char* ms_time_to_string(const char* format, uint64_t milliseconds, int utc);

// Appends a duration: "%us", "%um %us", "%uh %um %us" or "%ud %uh %um %us".
void time_PrintFromSeconds(wString* str, uint32_t seconds);

// Splits seconds since 1970-01-01 00:00 UTC (fractions dropped towards the past, times
// before 1970 allowed) into the proleptic Gregorian date and the time of day.
// 0; -1 when seconds is not finite or beyond +-1e15 (all outputs then 1970-01-01 00:00:00).
int Clock_PrintDate(int* year, int* month, int* day, int* hour, int* minute, int* second, double seconds);
