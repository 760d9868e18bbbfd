#pragma once
// A helper program the tests start with its standard input and output piped
// here: they read its lines, close its input to end it, or kill it outright.
// child_process_posix.cpp and child_process_windows.cpp are the two forms.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvalinde::testing {

class ChildProcess {
 public:
  // Why this build cannot start helper programs; empty where it can. Tests
  // that need one skip with this text.
  static std::string unavailable();
  // Starts `args[0]` (a path, or a name on PATH); null if it could not start.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args);

  virtual ~ChildProcess() = default;
  // Its next output line with the newline, or what came before it ended or
  // `limit` passed.
  virtual std::string read_line(std::chrono::milliseconds limit) = 0;
  // Closes its standard input and waits for it to end.
  virtual void close_input_and_wait() = 0;
  // Ends it at once, as a crash or a killed process would, and waits for it.
  virtual void kill() = 0;
};

}  // namespace korvalinde::testing
