/*
 * Formats stamped log lines and plain output and hands both to Emit, which passes them to the sink
 * or to standard output. The sink, its context and the quiet flag are plain globals without a
 * lock, so change them while no other thread is printing.
 */
#include "foundation/log.hpp"


#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/clock.hpp"

namespace {

LogSink g_Sink = nullptr;
void* g_SinkContext = nullptr;
bool g_Quiet = false;

void Emit(const char* text, size_t length) {
  if (length == 0) return;
  if (g_Sink)
    g_Sink(g_SinkContext, text, length);
  else
    fwrite(text, 1, length, stdout);
}

}  // namespace

void Log_SetSink(LogSink sink, void* context) {
  g_Sink = sink;
  g_SinkContext = sink ? context : nullptr;
}

void Log_SetQuiet(bool quiet) { g_Quiet = quiet; }

bool Log_IsQuiet() { return g_Quiet; }

int wrintf(const char* format, ...) {
  if (g_Quiet) return 0;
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
  // vsnprintf returns the length it wanted, not what it stored. After a 21-byte stamp 2027 bytes
  // remain, so a longer message counts as 2026 characters.
  if (n > 0) used += (static_cast<size_t>(n) < sizeof line - used) ? static_cast<size_t>(n) : sizeof line - used - 1;
  Emit(line, used);
  size_t flen = strlen(format);
  // The format is examined, not the finished message, so a line end that comes from an argument is
  // followed by another.
  if (flen > 1 && !(flen >= 2 && format[flen - 2] == '\r' && format[flen - 1] == '\n')) Emit("\r\n", 2);
  return static_cast<int>(used);
}

int Log_Printf(const char* format, ...) {
  if (g_Quiet) return 0;
  char small[512];
  va_list ap;
  va_start(ap, format);
  // The first vsnprintf uses up ap, so the second pass needs its own copy.
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    Emit(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // Printing is not cut: a long text is formatted a second time at its full size.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    Emit(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return n;
}

void Log_Write(const char* text, size_t length) {
  if (!g_Quiet && text) Emit(text, length);
}

void Log_Puts(const char* text) {
  if (!g_Quiet && text) Emit(text, strlen(text));
}

// Acts on standard output even while a sink is set.
void Log_Flush() { fflush(stdout); }
