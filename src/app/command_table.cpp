/*
 * Holds the registered commands in a list and checks each page call against them in a fixed order:
 * access, then the name, then every declared argument. Only then does the body run, either on the
 * calling thread or as a job handed to the task runner. The typed getters on CommandArgs read the
 * JSON directly and rely on that check having passed. Exceptions thrown by a body become failed
 * results, so every path ends in one reply or, for a non-settling command, none.
 */
#include "app/command_table.h"

#include <exception>
#include <limits>
#include <memory>

namespace korvalinde {
namespace {

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Returns null both for a non-object and for an absent key, so arguments sent as an array or
// scalar fail check_args as missing every required key.
const Json* member(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// JSON keeps large positive integers as unsigned; values above INT64_MAX, for example 2^63, are
// refused, and floats fail is_number_integer.
bool is_signed_64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// Empty when the value fits, else what was expected.
std::string type_problem(const Json* value, ArgType type) {
  switch (type) {
    case ArgType::String:
      return value->is_string() ? "" : "expected a string";
    case ArgType::Boolean:
      return value->is_boolean() ? "" : "expected a boolean";
    case ArgType::Integer:
      return is_signed_64(*value) ? "" : "expected a signed 64-bit integer";
    case ArgType::Any:
      return "";
    case ArgType::OptionalString:
      return value->is_string() || value->is_null() ? "" : "expected a string or null";
  }
  return "unsupported argument type";
}

std::string invalid_args(const Command& command, const std::string& arg, const std::string& why) {
  return "invalid args `" + arg + "` for command `" + command.name + "`: " + why;
}

// Runs on whichever thread dispatch chose. A standard exception's what() text becomes the error;
// anything else becomes a generic message naming the command.
CommandResult run_guarded(const Command& command, const Json& args, const CallContext& context) {
  try {
    return command.body(CommandArgs(args, context));
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("command `" + command.name + "` failed");
  }
}

}  // namespace

std::string CommandArgs::string(const char* name) const { return object_.at(name).get<std::string>(); }
bool CommandArgs::boolean(const char* name) const { return object_.at(name).get<bool>(); }
std::int64_t CommandArgs::integer(const char* name) const { return object_.at(name).get<std::int64_t>(); }

const Json& CommandArgs::any(const char* name) const {
  const Json* value = member(object_, name);
  return value ? *value : null_json();
}

std::optional<std::string> CommandArgs::optional_string(const char* name) const {
  const Json* value = member(object_, name);
  // An absent key and an explicit null both give nullopt, in line with check_args letting
  // OptionalString be missing.
  if (!value || value->is_null()) return std::nullopt;
  return value->get<std::string>();
}

std::string unknown_command_error(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string not_available_error(std::string_view name) {
  return "command " + std::string(name) + " is not available to this page";
}

Expected<void> check_args(const Command& command, const Json& args) {
  for (const ArgSpec& spec : command.args) {
    const Json* value = member(args, spec.name);
    if (!value) {
      // Only OptionalString may be absent; Any and every other type must be present.
      if (spec.type == ArgType::OptionalString) continue;
      return fail(invalid_args(command, spec.name, "missing required key " + spec.name));
    }
    if (auto problem = type_problem(value, spec.type); !problem.empty()) {
      return fail(invalid_args(command, spec.name, problem + ", got " + value->dump()));
    }
  }
  return {};
}

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

const Command* CommandTable::find(std::string_view name) const {
  for (const Command& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const Command& command : commands_) out.push_back(command.name);
  return out;
}

void CommandTable::dispatch(const CallContext& context, std::string_view name, const Json& args,
                            CommandReply reply) const {
  // Access is checked before the lookup, so a name that may_call refuses gets not_available_error
  // even when no such command exists.
  if (!may_call(context.caller, name)) return reply(fail(not_available_error(name)));
  const Command* command = find(name);
  if (!command) return reply(fail(unknown_command_error(name)));
  if (auto checked = check_args(*command, args); !checked) return reply(std::move(checked).take_error());
  if (command->runs_on == RunsOn::UiThread) {
    CommandResult result = run_guarded(*command, args, context);
    // A non-settling command leaves reply uncalled.
    if (command->settles) reply(std::move(result));
    return;
  }
  // The reply sits in a shared_ptr, so both the moved-away job and the refusal path below reach
  // the same callable.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  // args and context are copied into the job, because the caller's objects may be gone when it
  // runs. command points into commands_, so the table must outlive the job and must not grow after
  // dispatch starts.
  auto job = [command, args, context, shared_reply] { (*shared_reply)(run_guarded(*command, args, context)); };
  auto queued = command->runs_on == RunsOn::Waiting ? runner_.try_spawn_waiting(command->name, std::move(job))
                                                    : runner_.try_spawn(command->name, std::move(job));
  if (!queued) (*shared_reply)(std::move(queued).take_error());
}

}  // namespace korvalinde
