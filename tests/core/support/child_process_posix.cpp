/*
 * POSIX form of ChildProcess. start makes two pipes and posix_spawnp attaches their child ends to
 * the child's standard input and output. The parent keeps the other two ends in a
 * PosixChildProcess. read_line polls the output end. close_input_and_wait and kill both close the
 * input first, then reap the child and set pid_ to -1, so later calls and the destructor do
 * nothing more.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

extern char** environ;

namespace korvalinde::testing {
namespace {

class PosixChildProcess final : public ChildProcess {
 public:
  // Takes ownership of both descriptors; the destructor kills the child and closes them.
  PosixChildProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  ~PosixChildProcess() override {
    kill();
    if (output_ >= 0) close(output_);
  }

  std::string read_line(std::chrono::milliseconds limit) override {
    std::string line;
    pollfd ready{output_, POLLIN, 0};
    char byte = 0;
    // Reads one byte at a time so nothing past the newline is consumed. Each poll waits up to
    // `limit` afresh, and a timeout, end of output or a read error ends the line early.
    while (line.find('\n') == std::string::npos && poll(&ready, 1, static_cast<int>(limit.count())) == 1 &&
           read(output_, &byte, 1) == 1) {
      line += byte;
    }
    return line;
  }
  void close_input_and_wait() override {
    close_input();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill() override {
    close_input();
    // After a wait or a kill pid_ is -1, so the child is never signalled or reaped twice.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  pid_t pid_;
  int input_;
  int output_;
};

}  // namespace

std::string ChildProcess::unavailable() { return ""; }

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0) return nullptr;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe ends become descriptors 0 and 1. The parent's ends are then closed
  // there, so the child sees end of input once the parent closes `input_`.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. Its own copy of the output write end would otherwise keep
  // read_line from ever seeing end of output.
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return nullptr;
  }
  return std::make_unique<PosixChildProcess>(pid, to_child[1], from_child[0]);
}

}  // namespace korvalinde::testing
