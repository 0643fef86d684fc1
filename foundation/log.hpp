#pragma once
#include <cstddef>

// The one output path of the program. Everything logged (`wrintf`) and everything printed
// (`Log_Printf`, `Log_Write`) goes to the sink: standard output unless one is set. The quiet
// switch drops all of it before any formatting, so a fuzz target or a benchmark pays nothing
// for lines nobody reads.

// Receives each piece of output as it is produced (not always a whole line).
using LogSink = void (*)(void* context, const char* text, size_t length);

// nullptr goes back to standard output.
void Log_SetSink(LogSink sink, void* context);
void Log_SetQuiet(bool quiet);
bool Log_IsQuiet();

// The log routine: a UTC stamp "%Y-%m-%d %H:%M:%S: ", the message, and "\r\n" unless the
// format already ends with it (or is a single character). Returns the bytes of the stamped
// message (0 when quiet).
int wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Plain printing, no stamp and no line end added; the count printf would return (0 when quiet).
int Log_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The bytes as they are.
void Log_Write(const char* text, size_t length);
void Log_Puts(const char* text);  // like fputs: no line end added
// Pushes what standard output holds to its file (before a fork or an exit).
void Log_Flush();
