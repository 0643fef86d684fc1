#pragma once

// The log routine: a UTC stamp "%Y-%m-%d %H:%M:%S: ", the message, and "\r\n" unless the
// format already ends with it (or is a single character). Output goes to standard output.
int wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
