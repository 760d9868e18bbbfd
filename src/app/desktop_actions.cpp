/*
 * Implements the desktop actions a page may ask for and registers them as commands. Every path
 * from a page must first pass the local-absolute test. open_file then opens documents and folders
 * but only reveals anything that could run. Pickers block a waiting thread on a one-shot answer
 * from the shell. Overlay regions are turned from page rectangles into a bounded list of
 * whole-pixel rectangles.
 */
#include "app/desktop_actions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "app/cache_wipe.h"
#include "platform/path_text.h"

namespace korvalinde {
namespace {

// Maps each kind to folder or file mode, single or multiple, adding the VPK filter for the file
// kinds; an out-of-range kind gives a default request.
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

namespace fs = std::filesystem;

// Types that a default application would run rather than show: programs,
// installers, scripts, shortcuts and launchers, on either system.
constexpr std::string_view kRunnableExtensions[] = {
    "exe", "com",     "bat",      "cmd", "ps1",    "psm1",        "vbs",       "vbe", "js",   "jse",    "wsf",
    "wsh", "msi",     "msp",      "mst", "scr",    "pif",         "lnk",       "url", "hta",  "cpl",    "jar",
    "reg", "msc",     "inf",      "scf", "gadget", "application", "appref-ms", "sh",  "bash", "zsh",    "csh",
    "ksh", "desktop", "appimage", "run", "bin",    "py",          "pl",        "rb",  "elf",  "command"};

// Returns the extension without its dot, lowercased with std::tolower: "a.EXE" gives "exe", and a
// name with no dot gives "".
std::string lower_extension(const fs::path& path) {
  std::string extension = path_to_utf8(path.extension());
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Only the last extension counts: "x.exe.txt" is not runnable by name, while "x.txt.exe" is.
bool has_runnable_extension(const fs::path& path) {
  const std::string extension = lower_extension(path);
  return std::find(std::begin(kRunnableExtensions), std::end(kRunnableExtensions), extension) !=
         std::end(kRunnableExtensions);
}

// On Linux any file with an execute bit runs when "opened". Windows reports no
// such bit (its types decide), so only the name counts there.
bool is_marked_executable(const fs::file_status& status) {
  if (kWindowsPathRules) return false;
  using fs::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

Command picker_command(const char* name, Shell& shell, PickerKind kind) {
  // Runs as Waiting because pick blocks until the user answers; no arguments are declared.
  return {name, {}, RunsOn::Waiting, [&shell, kind](const CommandArgs&) { return pick(shell, kind); }};
}

// A coordinate as a whole CSS pixel within 0 … kMaxOverlayExtent, rounded
// down (`up` false) or up.
std::int32_t clamp_extent(double value, bool up) {
  // For example, 10.2 gives 10 as a left or top edge and 11 as a right or bottom edge, so the
  // pixel rectangle covers the fractional one.
  const double whole = up ? std::ceil(value) : std::floor(value);
  return static_cast<std::int32_t>(std::clamp(whole, 0.0, static_cast<double>(kMaxOverlayExtent)));
}

std::string region_problem(const std::string& why) {
  return "invalid args `rects` for command `set_overlay_region`: " + why;
}

// Builds the smallest rectangle holding both; edges are summed in 64 bits so that x plus width
// cannot overflow int32.
Bounds around(const Bounds& a, const Bounds& b) {
  const std::int64_t left = std::min(a.x, b.x);
  const std::int64_t top = std::min(a.y, b.y);
  const std::int64_t right = std::max<std::int64_t>(a.x + std::int64_t{a.width}, b.x + std::int64_t{b.width});
  const std::int64_t bottom = std::max<std::int64_t>(a.y + std::int64_t{a.height}, b.y + std::int64_t{b.height});
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
          static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace

Expected<std::vector<Bounds>> overlay_rects_from(const Json& rects) {
  if (!rects.is_array()) return fail(region_problem("expected an array of rectangles"));
  std::vector<Bounds> out;
  for (const Json& rect : rects) {
    if (!rect.is_object()) return fail(region_problem("expected {x, y, width, height}, got " + rect.dump()));
    double value[4];
    const char* names[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      auto found = rect.find(names[i]);
      // get<double> also converts integers; NaN and infinities are refused so that the clamping
      // below works on real values.
      if (found == rect.end() || !found->is_number() || !std::isfinite(found->get<double>())) {
        return fail(region_problem(std::string("expected a finite number for ") + names[i] + ", got " + rect.dump()));
      }
      value[i] = found->get<double>();
    }
    // Right and bottom come from x+width and y+height before clamping. A negative width, or a
    // rectangle wholly left of zero (x -50, width 20: left 0, right ceil(-30) clamped to 0), ends
    // with right at or below left and is skipped.
    const std::int32_t left = clamp_extent(value[0], false);
    const std::int32_t top = clamp_extent(value[1], false);
    const std::int32_t right = clamp_extent(value[0] + value[2], true);
    const std::int32_t bottom = clamp_extent(value[1] + value[3], true);
    if (right <= left || bottom <= top) continue;
    const Bounds bounds{left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    // From the 33rd rectangle on, each one widens the last kept rectangle, so the list never
    // exceeds kMaxOverlayRects and the 32nd entry ends up bounding every later one.
    if (out.size() < kMaxOverlayRects) {
      out.push_back(bounds);
    } else {
      out.back() = around(out.back(), bounds);
    }
  }
  return out;
}

// Paths that are not local absolute, cannot be stat'ed or do not exist are dropped silently; a
// non-finite drop point discards the whole drop.
std::optional<Json> native_drop_payload(double x, double y, const std::vector<std::string>& paths) {
  Json items = Json::array();
  for (const std::string& path : paths) {
    if (!is_local_absolute_path(path)) continue;
    std::error_code error;
    const fs::file_status status = fs::status(path_from_utf8(path), error);
    if (error || !fs::exists(status)) continue;
    // A link to a folder counts as a folder, because status follows links.
    items.push_back({{"path", path}, {"isFolder", fs::is_directory(status)}});
  }
  if (items.empty() || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return Json{{"x", x}, {"y", y}, {"items", std::move(items)}};
}

bool is_local_absolute_path(const std::string& path) {
  // An empty string or one with an embedded NUL is refused outright.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (kWindowsPathRules) {
    // Any path starting with two slashes of either kind is refused, so \\server\share and
    // //server/share are treated alike.
    const bool network_or_device =
        path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    if (network_or_device) return false;
  }
  // On Windows a drive-relative path such as C:foo, or a root-relative \foo, is not absolute and
  // is refused here.
  return path_from_utf8(path).is_absolute();
}

OpenAction open_action_for(const std::string& path) {
  if (!is_local_absolute_path(path)) return OpenAction::Ignore;
  const fs::path target = path_from_utf8(path);
  std::error_code error;
  // symlink_status is checked first; a dangling link exists by itself, but the status check below
  // then finds no target and ignores it.
  const fs::file_status link_status = fs::symlink_status(target, error);
  if (error || !fs::exists(link_status)) return OpenAction::Ignore;
  const fs::file_status status = fs::status(target, error);  // what a link points to
  if (error || !fs::exists(status)) return OpenAction::Ignore;
  if (fs::is_directory(status)) return OpenAction::Open;
  // A link counts by both its own name and its target's.
  const fs::path resolved = fs::canonical(target, error);
  // Anything that is not a regular file is revealed rather than opened. If canonical fails, only
  // the link's own name is judged.
  const bool runnable = has_runnable_extension(target) || (!error && has_runnable_extension(resolved)) ||
                        !fs::is_regular_file(status) || is_marked_executable(status);
  return runnable ? OpenAction::Reveal : OpenAction::Open;
}

CommandResult pick(Shell& shell, PickerKind kind) {
  const PickerRequest request = request_for(kind);
  auto [reply, answer] = OneShot<PickerAnswer>::make();
  shell.show_picker(request, std::move(reply));
  // Blocks this waiting-pool thread until an answer arrives or the channel closes.
  std::optional<PickerAnswer> delivered = answer.wait();
  if (!delivered) return fail("channel closed");
  const PickerAnswer& chosen = *delivered;
  // A null answer means cancel. For single pickers an empty list also reads as cancel, and only
  // the first path is returned.
  if (!chosen) return Json(nullptr);
  if (request.multiple) return Json(*chosen);
  if (chosen->empty()) return Json(nullptr);
  return Json(chosen->front());
}

CommandResult clear_cache(Platform& platform) {
  auto dir = platform.local_data_dir();
  if (!dir) return std::move(dir).take_error();
  // This only arms the flag; wipe_cache_if_armed removes the cache itself at the next start.
  if (auto armed = arm_cache_wipe(*dir); !armed) return std::move(armed).take_error();
  return Json(nullptr);
}

void set_overlay_visible(Shell& shell, bool visible) {
  if (!shell.has_view(view::kOverlay)) return;
  if (visible) {
    shell.show(view::kOverlay);
    // Showing also focuses the overlay; hiding hands focus back to the content view when that view
    // exists.
    shell.focus(view::kOverlay);
    return;
  }
  shell.hide(view::kOverlay);
  if (shell.has_view(view::kContent)) shell.focus(view::kContent);
}

void add_show_in_folder(CommandTable& table, Platform& platform) {
  table.add({"show_in_folder", {{"path", ArgType::String}}, RunsOn::UiThread, [&platform](const CommandArgs& args) {
               const std::string path = args.string("path");
               // A path that is not local absolute is ignored, but the call still settles with
               // null.
               if (is_local_absolute_path(path)) platform.reveal_in_file_manager(path);
               return CommandResult(Json(nullptr));
             }});
}

void add_open_file(CommandTable& table, Platform& platform) {
  table.add({"open_file", {{"path", ArgType::String}}, RunsOn::UiThread, [&platform](const CommandArgs& args) {
               const std::string path = args.string("path");
               // Ignore also replies null, so the page cannot tell a refused path from an opened
               // one.
               switch (open_action_for(path)) {
                 case OpenAction::Open:
                   platform.open_with_default_app(path);
                   break;
                 case OpenAction::Reveal:
                   platform.reveal_in_file_manager(path);
                   break;
                 case OpenAction::Ignore:
                   break;
               }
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
               // settles is false below, so dispatch never replies and this null is never
               // delivered.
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

void add_set_overlay_region(CommandTable& table, Shell& shell) {
  table.add({"set_overlay_region",
             {{"rects", ArgType::Any}, {"modal", ArgType::Boolean}},
             RunsOn::UiThread,
             [&shell](const CommandArgs& args) -> CommandResult {
               // rects is declared Any, so its shape is checked here with messages in the
               // check_args format. Bad rects fail even without an overlay view, while good ones
               // then just return null.
               auto rects = overlay_rects_from(args.any("rects"));
               if (!rects) return std::move(rects).take_error();
               if (shell.has_view(view::kOverlay)) shell.set_overlay_input_region(*rects, args.boolean("modal"));
               return Json(nullptr);
             }});
}

}  // namespace korvalinde
