#pragma once
// The full command table, in the order the backend stores and matches names.
#include "app/command_table.h"
#include "app/shell.h"
#include "platform/platform.h"

namespace korvalinde {

struct CommandServices {
  Shell& shell;
  Platform& platform;
};

void register_commands(CommandTable& table, CommandServices services);

}  // namespace korvalinde
