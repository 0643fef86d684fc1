#pragma once
// Standard output to /dev/null for the life of the guard: the engine and the stacks report
// every block, connection and frame, and printing would be most of what a benchmark times.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

struct Quiet {
  int m_Saved = -1;
  Quiet() {
    std::fflush(stdout);
    m_Saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~Quiet() {
    std::fflush(stdout);
    if (m_Saved >= 0) {
      dup2(m_Saved, STDOUT_FILENO);
      close(m_Saved);
    }
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};
