/*
 * Writes a log line to stdout with a UTC time in front, built in a fixed buffer of 2048 bytes that
 * cuts longer text. It returns the characters written, without any line end it adds.
 */
#include "foundation/log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/clock.hpp"

int wrintf(const char* format, ...) {
  char line[2048] = {};
  // Both readings are taken so a clock that went backwards is reported.
  SystemTime();
  uint64_t ms = SystemTimeMS(nullptr);
  time_t secs = static_cast<time_t>(ms / 1000u);
  tm utc{};
  gmtime_r(&secs, &utc);
  size_t used = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S: ", &utc);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line + used, sizeof line - used, format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have, so a cut message counts as the space
  // left less its terminator.
  if (n > 0) used += (static_cast<size_t>(n) < sizeof line - used) ? static_cast<size_t>(n) : sizeof line - used - 1;
  fwrite(line, 1, used, stdout);
  size_t flen = strlen(format);
  // The format decides, not the finished text; a one-character format gets no line end.
  if (flen > 1 && !(flen >= 2 && format[flen - 2] == '\r' && format[flen - 1] == '\n')) fputs("\r\n", stdout);
  return static_cast<int>(used);
}
