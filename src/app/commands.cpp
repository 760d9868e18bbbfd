#include "app/commands.h"

#include "app/bridge.h"
#include "app/desktop_actions.h"

namespace korvalinde {

void register_commands(CommandTable& table, CommandServices services) {
  add_show_in_folder(table, services.platform);
  add_open_file(table, services.platform);
  // start_download … download_workshop_item belong here, in that order.
  add_pickers(table, services.shell);
  add_clear_cache(table, services.platform);
  add_restart_app(table, services.shell);
  // pack_vpk and unpack_vpk belong here, in that order.
  add_bridge_message(table, services.shell);
  add_set_overlay_visible(table, services.shell);
}

}  // namespace korvalinde
