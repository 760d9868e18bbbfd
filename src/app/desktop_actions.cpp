#include "app/desktop_actions.h"

#include "app/cache_wipe.h"

namespace korvalinde {
namespace {

PickerRequest request_for(PickerKind kind) {
  const FileFilter vpk_filter{"VPK Files", {"vpk"}};
  switch (kind) {
    case PickerKind::Folder:
      return {PickerRequest::Kind::Folder, false, {}};
    case PickerKind::Folders:
      return {PickerRequest::Kind::Folder, true, {}};
    case PickerKind::VpkFile:
      return {PickerRequest::Kind::OpenFile, false, {vpk_filter}};
    case PickerKind::VpkFiles:
      return {PickerRequest::Kind::OpenFile, true, {vpk_filter}};
  }
  return {};
}

Command picker_command(const char* name, Shell& shell, PickerKind kind) {
  return {name, {}, RunsOn::Background, [&shell, kind](const CommandArgs&) { return pick(shell, kind); }};
}

}  // namespace

CommandResult pick(Shell& shell, PickerKind kind) {
  const PickerRequest request = request_for(kind);
  auto [reply, answer] = OneShot<PickerAnswer>::make();
  shell.show_picker(request, std::move(reply));
  std::optional<PickerAnswer> delivered = answer.wait();
  if (!delivered) return fail("channel closed");
  const PickerAnswer& chosen = *delivered;
  if (!chosen) return Json(nullptr);
  if (request.multiple) return Json(*chosen);
  if (chosen->empty()) return Json(nullptr);
  return Json(chosen->front());
}

CommandResult clear_cache(Platform& platform) {
  auto dir = platform.local_data_dir();
  if (!dir) return std::move(dir).take_error();
  if (auto armed = arm_cache_wipe(*dir); !armed) return std::move(armed).take_error();
  return Json(nullptr);
}

void set_overlay_visible(Shell& shell, bool visible) {
  if (!shell.has_view(view::kOverlay)) return;
  if (visible) {
    shell.show(view::kOverlay);
    shell.focus(view::kOverlay);
    return;
  }
  shell.hide(view::kOverlay);
  if (shell.has_view(view::kContent)) shell.focus(view::kContent);
}

void add_show_in_folder(CommandTable& table, Platform& platform) {
  table.add({"show_in_folder", {{"path", ArgType::String}}, RunsOn::UiThread, [&platform](const CommandArgs& args) {
               platform.reveal_in_file_manager(args.string("path"));
               return CommandResult(Json(nullptr));
             }});
}

void add_open_file(CommandTable& table, Platform& platform) {
  table.add({"open_file", {{"path", ArgType::String}}, RunsOn::UiThread, [&platform](const CommandArgs& args) {
               platform.open_with_default_app(args.string("path"));
               return CommandResult(Json(nullptr));
             }});
}

void add_pickers(CommandTable& table, Shell& shell) {
  table.add(picker_command("pick_folder", shell, PickerKind::Folder));
  table.add(picker_command("pick_vpk_file", shell, PickerKind::VpkFile));
  table.add(picker_command("pick_folders", shell, PickerKind::Folders));
  table.add(picker_command("pick_vpk_files", shell, PickerKind::VpkFiles));
}

void add_clear_cache(CommandTable& table, Platform& platform) {
  table.add({"clear_cache", {}, RunsOn::Background, [&platform](const CommandArgs&) { return clear_cache(platform); }});
}

void add_restart_app(CommandTable& table, Shell& shell) {
  table.add({"restart_app",
             {},
             RunsOn::UiThread,
             [&shell](const CommandArgs&) {
               shell.restart();
               return CommandResult(Json(nullptr));
             },
             /*settles=*/false});
}

void add_set_overlay_visible(CommandTable& table, Shell& shell) {
  table.add(
      {"set_overlay_visible", {{"visible", ArgType::Boolean}}, RunsOn::UiThread, [&shell](const CommandArgs& args) {
         set_overlay_visible(shell, args.boolean("visible"));
         return CommandResult(Json(nullptr));
       }});
}

}  // namespace korvalinde
