/*
 * Registers four background commands on a CommandTable to list, switch on or off and install the
 * game's add-ons, and to store which game folder to use. Every command's lambda holds the same
 * Context through a shared_ptr; it bundles the DownloadManager reference with the Steam-roots
 * function. Each command that touches the game resolves its folder through Context::game on every
 * call. That reads the chosen folder from the store's config under its lock and hands it to
 * find_game, so a stored choice always overrides Steam discovery. set_addon_game_dir writes that
 * config key, and install_downloaded_addon reads a download record by id from the same store.
 */
#include "app/addon_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "addons/addons.h"
#include "addons/steam.h"
#include "platform/path_text.h"

namespace korvalinde {
namespace fs = std::filesystem;
namespace {

// Holds the manager by reference, so the DownloadManager must outlive every command registered
// with this context.
struct Context {
  DownloadManager& manager;
  AddonServices services;

  // A missing key and a stored empty string both mean "no choice" and give an empty optional. A
  // failing store read is returned as the error.
  Expected<std::optional<std::string>> chosen_folder() const {
    auto stored =
        manager.store().with_lock([](const DownloadStore& rows) { return rows.get_config(kAddonGameDirKey); });
    if (!stored) return std::move(stored).take_error();
    if (!*stored || (*stored)->empty()) return std::optional<std::string>();
    return *stored;
  }

  // The game's left4dead2 folder: the chosen one, else Steam's.
  Expected<fs::path> game() const {
    // A store failure fails the command instead of quietly falling back to Steam discovery.
    auto chosen = chosen_folder();
    if (!chosen) return std::move(chosen).take_error();
    std::optional<fs::path> user;
    if (*chosen) user = path_from_utf8(**chosen);
    // steam_roots is called on every resolution, so the candidate list is recomputed each time a
    // command runs.
    return addons::find_game(user, services.steam_roots());
  }
};

// Turns one add-on into the JSON row get_addons returns; each kind becomes its text via kind_text.
Json describe(const addons::Addon& addon) {
  Json kinds = Json::array();
  for (addons::Kind kind : addon.kinds) kinds.push_back(addons::kind_text(kind));
  return Json{{"file", addon.file},       {"title", addon.title},      {"author", addon.author},
              {"version", addon.version}, {"enabled", addon.enabled},  {"size", addon.size},
              {"entries", addon.entries}, {"kinds", std::move(kinds)}, {"problem", addon.problem}};
}

Command background(const char* name, std::vector<ArgSpec> args, CommandBody body) {
  return {name, std::move(args), RunsOn::Background, std::move(body)};
}

}  // namespace

void add_addon_commands(CommandTable& table, DownloadManager& manager, AddonServices services) {
  // Callers that leave steam_roots unset get the platform's real candidates.
  if (!services.steam_roots) services.steam_roots = addons::steam_root_candidates;
  // Shared so each lambda copy below refers to one Context rather than its own.
  auto context = std::make_shared<Context>(Context{manager, std::move(services)});

  table.add(background("get_addons", {}, [context](const CommandArgs&) -> CommandResult {
    // Read separately from game() only to report whether a folder was chosen; game() reads the
    // config again.
    auto chosen = context->chosen_folder();
    if (!chosen) return std::move(chosen).take_error();
    auto game = context->game();
    if (!game) return std::move(game).take_error();
    addons::ListOptions options;
    options.with_files = true;
    auto listed = addons::list_addons(*game, options);
    if (!listed) return std::move(listed).take_error();
    Json list = Json::array();
    for (const addons::Addon& addon : *listed) list.push_back(describe(addon));
    Json pairs = Json::array();
    // Conflicts are computed from the listed add-ons and regrouped so each pair of add-ons appears
    // once with the paths they share.
    for (const addons::ConflictPair& pair : addons::conflicts_by_pair(addons::find_conflicts(*listed)))
      pairs.push_back(Json{{"first", pair.first}, {"second", pair.second}, {"paths", pair.paths}});
    return Json{{"game", path_to_utf8(*game)},
                {"chosen", chosen->has_value()},
                {"addons", std::move(list)},
                {"conflicts", std::move(pairs)}};
  }));

  table.add(background("set_addon_game_dir", {{"path", ArgType::String}}, [context](const CommandArgs& args) {
    const std::string path = args.string("path");
    Json result = nullptr;
    // An empty path skips validation and is stored as empty, which chosen_folder treats as no
    // choice, so the result stays null.
    if (!path.empty()) {
      // Only a folder that is the game's is kept: the left4dead2 folder itself
      // or the game's folder holding it.
      auto game = addons::find_game(path_from_utf8(path), {});
      if (!game) return CommandResult(std::move(game).take_error());
      result = path_to_utf8(*game);
    }
    // Reached only after validation, so a rejected path leaves the previous choice in place.
    auto stored = context->manager.store().with_lock(
        [&](const DownloadStore& rows) { return rows.set_config(kAddonGameDirKey, path); });
    if (!stored) return CommandResult(std::move(stored).take_error());
    return CommandResult(std::move(result));
  }));

  table.add(background("set_addon_enabled", {{"file", ArgType::String}, {"enabled", ArgType::Boolean}},
                       [context](const CommandArgs& args) -> CommandResult {
                         auto game = context->game();
                         if (!game) return std::move(game).take_error();
                         // set_enabled takes a list of files; here it is always one.
                         auto done = addons::set_enabled(*game, {args.string("file")}, args.boolean("enabled"));
                         if (!done) return std::move(done).take_error();
                         return Json(nullptr);
                       }));

  table.add(background("install_downloaded_addon", {{"id", ArgType::Integer}, {"replace", ArgType::Boolean}},
                       [context](const CommandArgs& args) -> CommandResult {
                         // Only a finished download of this program's list is installed: the
                         // page names it by id, never by a path.
                         auto record = context->manager.store().with_lock(
                             [&](const DownloadStore& rows) { return rows.get_record(args.integer("id")); });
                         if (!record) return std::move(record).take_error();
                         // A download that is not completed, or has no file path, is refused
                         // before the game folder is even looked up.
                         if (record->status != status::kCompleted || record->path.empty())
                           return fail("下载尚未完成, 不能安装: " + record->filename);
                         auto game = context->game();
                         if (!game) return std::move(game).take_error();
                         const fs::path archive = path_from_utf8(record->path);
                         const std::string name = path_to_utf8(archive.filename());
                         std::error_code error;
                         // Without replace, an existing file of the same name in addons stops the
                         // install, and {exists} is returned with nothing written.
                         if (!args.boolean("replace") && fs::exists(*game / "addons" / archive.filename(), error))
                           return Json{{"exists", name}};
                         addons::InstallOptions options;
                         options.replace = args.boolean("replace");
                         auto installed = addons::install_addon(*game, archive, options);
                         if (!installed) return std::move(installed).take_error();
                         return Json{{"installed", name}};
                       }));
}

}  // namespace korvalinde
