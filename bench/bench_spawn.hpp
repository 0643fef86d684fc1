#pragma once
// Child processes of the benchmarks: a tool started with its standard output going to a
// file (appended) or nowhere and its errors nowhere, and stopped with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// The child's pid, or -1. `args[0]` is a path or a name looked up on PATH.
inline pid_t Bench_Spawn(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutPath)
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdoutPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
  else
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Ends the child and waits for it; `pid` becomes -1.
inline void Bench_Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}
