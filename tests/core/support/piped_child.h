#pragma once
// A helper process that the tests talk to through its standard input and
// output: it reports readiness with its first output line, and ends when its
// input closes. POSIX only.
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace korvalinde::testing {

struct PipedChild {
  pid_t pid = -1;
  int input = -1;          // the child's standard input; closing it ends the child
  std::string first_line;  // its first output line, with the newline; empty if none came
};

// Starts `args[0]` (searched on PATH) and waits for its first output line.
inline std::optional<PipedChild> start_piped_child(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0) return std::nullopt;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  PipedChild child;
  const int spawned = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return std::nullopt;
  }
  child.input = to_child[1];
  char line[256] = {};
  FILE* output = fdopen(from_child[0], "r");
  if (output != nullptr && std::fgets(line, sizeof line, output) != nullptr) child.first_line = line;
  if (output != nullptr) std::fclose(output);
  return child;
}

}  // namespace korvalinde::testing
