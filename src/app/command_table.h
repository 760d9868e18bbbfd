#pragma once
// The named commands the pages invoke. Each command declares its arguments;
// dispatch decodes and checks all of them before the body runs, so a body
// only ever sees well-typed arguments.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/access.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/task_runner.h"

namespace korvalinde {

enum class ArgType { String, Boolean, Integer, Any, OptionalString };
// Background commands share the task runner's threads, served by command name
// in turn. Waiting commands (those that wait on the user, such as a picker
// left open) run in the runner's own pool for waits, so they never hold a
// thread that other commands need.
enum class RunsOn { UiThread, Background, Waiting };

struct ArgSpec {
  std::string name;
  ArgType type;
};

// Typed access to arguments that dispatch has already checked, and to who called.
class CommandArgs {
 public:
  CommandArgs(const Json& object, const CallContext& context) : object_(object), context_(context) {}
  std::string string(const char* name) const;
  bool boolean(const char* name) const;
  std::int64_t integer(const char* name) const;
  const Json& any(const char* name) const;
  std::optional<std::string> optional_string(const char* name) const;
  const CallContext& context() const { return context_; }

 private:
  const Json& object_;
  const CallContext& context_;
};

using CommandResult = Expected<Json>;
using CommandBody = std::function<CommandResult(const CommandArgs&)>;
using CommandReply = std::function<void(CommandResult)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  RunsOn runs_on;
  CommandBody body;
  // False for a command that ends the process: its call never settles.
  bool settles = true;
};

class CommandTable {
 public:
  explicit CommandTable(TaskRunner& runner) : runner_(runner) {}

  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Called on the UI thread. A command the caller may not call is refused
  // before anything else. UI-thread commands run before this returns; the
  // others run on the task runner. `reply` is called once with the outcome
  // (never, for a command that ends the process); when the runner cannot take
  // the call (no thread can be made), with that error.
  void dispatch(const CallContext& context, std::string_view name, const Json& args, CommandReply reply) const;

 private:
  TaskRunner& runner_;
  std::vector<Command> commands_;
};

// The shell's own errors, for calls rejected before any body runs.
std::string unknown_command_error(std::string_view name);
std::string not_available_error(std::string_view name);
// Checks every declared argument; the first problem found is the error.
Expected<void> check_args(const Command& command, const Json& args);

}  // namespace korvalinde
