#pragma once
// The log sink for tests: what the code logs or prints while a capture runs is kept here
// instead of going to standard output, so a test checks log lines without touching the
// process's file descriptors.
#include <cstddef>
#include <string>

#include "foundation/log.hpp"

class LogCapture {
 public:
  LogCapture() { Log_SetSink(&LogCapture::Append, this); }
  ~LogCapture() { Log_SetSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& Text() const { return m_Text; }
  // What was captured so far; the capture goes on with an empty text.
  std::string Take() {
    std::string out;
    out.swap(m_Text);
    return out;
  }

 private:
  static void Append(void* context, const char* text, size_t length) {
    static_cast<LogCapture*>(context)->m_Text.append(text, length);
  }
  std::string m_Text;
};

namespace log_capture_detail {
inline LogCapture*& Current() {
  static LogCapture* current = nullptr;
  return current;
}
}  // namespace log_capture_detail

// Start and stop in two places of a test (one capture at a time).
inline void LogCapture_Start() {
  delete log_capture_detail::Current();
  log_capture_detail::Current() = new LogCapture();
}
inline std::string LogCapture_Stop() {
  LogCapture* c = log_capture_detail::Current();
  log_capture_detail::Current() = nullptr;
  if (!c) return {};
  std::string out = c->Take();
  delete c;
  return out;
}
