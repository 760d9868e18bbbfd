/*
 * Fills the command table in a fixed order. The download and add-on commands are added only when a
 * download manager is given, and native_update_services is used when no update services are
 * passed. The two archive commands defined here run in the background and report progress to the
 * page that called them.
 */
#include "app/commands.h"

#include "app/addon_commands.h"
#include "app/bridge.h"
#include "app/desktop_actions.h"
#include "app/download_commands.h"
#include "app/update_commands.h"
#include "app/vpk_progress.h"
#include "vpk/vpk.h"

namespace korvalinde {
namespace {

// Archive jobs can take long: they run on their own background task and
// tell the calling page how far they have got.
void add_vpk_commands(CommandTable& table, Shell& shell) {
  // The lambda captures shell by reference, so the Shell must outlive the table and any queued
  // job.
  table.add(
      {"pack_vpk", {{"path", ArgType::String}}, RunsOn::Background, [&shell](const CommandArgs& args) -> CommandResult {
         const std::string path = args.string("path");
         vpk::PackOptions options;
         // The reporter is built from the caller and the path, so progress goes only to the page
         // that asked about this archive.
         options.progress = VpkProgressReporter(shell, args.context().caller, path);
         auto packed = vpk::pack_vpk(path, options);
         // A failed pack returns its own error unchanged; a result is converted to JSON as the
         // reply value.
         if (!packed) return std::move(packed).take_error();
         return Json(*packed);
       }});
  table.add({"unpack_vpk",
             {{"path", ArgType::String}},
             RunsOn::Background,
             [&shell](const CommandArgs& args) -> CommandResult {
               const std::string path = args.string("path");
               vpk::UnpackOptions options;
               options.progress = VpkProgressReporter(shell, args.context().caller, path);
               // Same shape as pack_vpk: a failure passes its error through, and a success becomes
               // the JSON reply.
               auto unpacked = vpk::unpack_vpk(path, options);
               if (!unpacked) return std::move(unpacked).take_error();
               return Json(*unpacked);
             }});
}

}  // namespace

void register_commands(CommandTable& table, CommandServices services) {
  add_show_in_folder(table, services.platform);
  add_open_file(table, services.platform);
  if (services.downloads != nullptr) add_download_commands(table, *services.downloads);
  add_pickers(table, services.shell);
  add_clear_cache(table, services.platform);
  add_restart_app(table, services.shell);
  add_vpk_commands(table, services.shell);
  add_bridge_message(table, services.shell);
  add_set_overlay_visible(table, services.shell);
  add_set_overlay_region(table, services.shell);
  add_update_commands(table, services.updates ? *services.updates : native_update_services());
  if (services.downloads != nullptr) add_addon_commands(table, *services.downloads);
}

}  // namespace korvalinde
