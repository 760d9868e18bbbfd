#include "app/commands.h"

#include "app/desktop_actions.h"
#include "download/download_commands.h"

namespace korvalinde {

void register_commands(CommandTable& table, CommandServices services) {
  add_show_in_folder(table, services.platform);
  add_open_file(table, services.platform);
  if (services.downloads != nullptr) add_download_commands(table, *services.downloads);
  add_pickers(table, services.shell);
  add_clear_cache(table, services.platform);
  add_restart_app(table, services.shell);
  // pack_vpk, unpack_vpk and bridge_message belong here, in that order.
  add_set_overlay_visible(table, services.shell);
}

}  // namespace korvalinde
