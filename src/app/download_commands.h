#pragma once
// The download commands, from start_download to download_workshop_item.
#include "app/command_table.h"
#include "download/download_manager.h"

namespace korvalinde {

// Adds them in their documented order; all run in the background.
void add_download_commands(CommandTable& table, DownloadManager& manager);

}  // namespace korvalinde
