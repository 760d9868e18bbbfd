#pragma once
// The full command table, in the order the backend stores and matches names.
#include "app/command_table.h"
#include "base/shell.h"
#include "platform/platform.h"

namespace korvalinde {

class DownloadManager;
struct UpdateServices;

struct CommandServices {
  Shell& shell;
  Platform& platform;
  // Without a manager the download commands are left out.
  DownloadManager* downloads = nullptr;
  // The updater's connections and installer; null: this build's own.
  const UpdateServices* updates = nullptr;
};

void register_commands(CommandTable& table, CommandServices services);

}  // namespace korvalinde
