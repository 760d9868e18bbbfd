// The add-on command line: list, conflicts, enable, disable, install.
#include "addons/cli.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "addons/addons.h"
#include "addons/steam.h"
#include "base/json.h"
#include "platform/path_text.h"

namespace korvalinde::addons {
namespace fs = std::filesystem;
namespace {

// `game` stays empty without --game, and find_game then looks for the game itself; `names` holds
// every argument that is not an option.
struct Arguments {
  std::string command;
  std::optional<fs::path> game;
  bool json = false;
  bool replace = false;
  std::vector<std::string> names;
};

// Parses the arguments after the command; none on a mistake.
std::optional<Arguments> parse(const std::vector<std::string>& args) {
  Arguments parsed;
  // args[0] must exist; run_cli calls this only when it does and names a known command.
  parsed.command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--game") {
      // --game needs a following, non-empty argument, which it consumes.
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      parsed.game = path_from_utf8(args[++i]);
    } else if (arg.starts_with("--game=")) {
      // A bare "--game=" (seven characters) has no folder and is refused.
      if (arg.size() == 7) return std::nullopt;
      parsed.game = path_from_utf8(std::string_view(arg).substr(7));
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--replace") {
      parsed.replace = true;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      parsed.names.push_back(arg);
    }
  }
  const std::string& c = parsed.command;
  const bool lists = c == "list" || c == "conflicts";
  // list and conflicts take no names, the other commands need at least one, --json goes only with
  // the two listings, and --replace only with install.
  if (lists && !parsed.names.empty()) return std::nullopt;
  if (!lists && parsed.names.empty()) return std::nullopt;
  if (parsed.json && !lists) return std::nullopt;
  if (parsed.replace && c != "install") return std::nullopt;
  return parsed;
}

// One line on a terminal, redrawn in place.
class ProgressLine {
 public:
  // `width_` is the longest text shown so far: each show pads up to it so a shorter text covers
  // what is left of a longer one, and the destructor blanks that width if anything was shown.
  ProgressLine(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
  ~ProgressLine() {
    if (width_ == 0) return;
    err_ << '\r' << std::string(width_, ' ') << '\r';
    err_.flush();
  }
  void show(const std::string& text) {
    // Nothing is drawn when not shown on a terminal, and a repeated text is not drawn again.
    if (!shown_ || text == last_) return;
    last_ = text;
    width_ = std::max(width_, text.size());
    err_ << '\r' << text << std::string(width_ - text.size(), ' ');
    err_.flush();
  }

 private:
  std::ostream& err_;
  bool shown_;
  std::size_t width_ = 0;
  std::string last_;
};

// Indented by two spaces, with non-ASCII text kept as it is; invalid UTF-8 is replaced instead of
// making the dump throw.
std::string dump(const Json& json) { return json.dump(2, ' ', false, Json::error_handler_t::replace); }

Expected<std::vector<Addon>> read_addons(const fs::path& game, bool with_files, std::ostream& err, bool terminal) {
  ProgressLine progress(err, terminal);
  ListOptions options;
  options.with_files = with_files;
  options.progress = [&](std::size_t done, std::size_t total) {
    // Only for 50 or more add-ons, at every 25th and the last: with 60, at 25, 50 and 60.
    if (total >= 50 && (done % 25 == 0 || done == total))
      progress.show("读取模组 " + std::to_string(done) + " / " + std::to_string(total));
  };
  return list_addons(game, options);
}

std::string kinds_text(const std::vector<Kind>& kinds) {
  std::string text;
  for (Kind kind : kinds) text += (text.empty() ? "" : ", ") + std::string(kind_text(kind));
  return text;
}

int run_list(const fs::path& game, bool json, std::ostream& out, std::ostream& err, bool terminal) {
  // Files are not needed for a listing, so they are not collected.
  auto addons = read_addons(game, false, err, terminal);
  if (!addons) {
    err << addons.error() << '\n';
    return 1;
  }
  if (json) {
    Json list = Json::array();
    for (const Addon& addon : *addons) {
      Json kinds = Json::array();
      for (Kind kind : addon.kinds) kinds.push_back(kind_id(kind));
      list.push_back(Json{{"file", addon.file},
                          {"title", addon.title},
                          {"author", addon.author},
                          {"version", addon.version},
                          {"description", addon.description},
                          {"enabled", addon.enabled},
                          {"size", addon.size},
                          {"entries", addon.entries},
                          {"kinds", kinds},
                          {"problem", addon.problem.empty() ? Json(nullptr) : Json(addon.problem)}});
    }
    out << dump(list) << '\n';
    out.flush();
    return 0;
  }
  std::size_t on = 0;
  for (const Addon& addon : *addons) {
    if (addon.enabled) ++on;
    out << (addon.enabled ? "[开] " : "[关] ") << addon.file << "  " << addon.title;
    if (!addon.author.empty()) out << "  作者: " << addon.author;
    if (!addon.version.empty()) out << "  版本: " << addon.version;
    if (!addon.kinds.empty()) out << "  [" << kinds_text(addon.kinds) << "]";
    out << "  " << addon.entries << " 个文件, " << addon.size << " 字节\n";
    if (!addon.problem.empty()) out << "     问题: " << addon.problem << '\n';
  }
  out << "共 " << addons->size() << " 个模组, " << on << " 个已启用\n";
  out.flush();
  return 0;
}

int run_conflicts(const fs::path& game, bool json, std::ostream& out, std::ostream& err, bool terminal) {
  // find_conflicts needs every add-on's files, so they are collected here.
  auto addons = read_addons(game, true, err, terminal);
  if (!addons) {
    err << addons.error() << '\n';
    return 1;
  }
  const std::vector<Conflict> conflicts = find_conflicts(*addons);
  if (json) {
    Json list = Json::array();
    // JSON gives one item per conflicting path; the text form below groups the same conflicts by
    // pair.
    for (const Conflict& conflict : conflicts)
      list.push_back(Json{{"path", conflict.path}, {"addons", conflict.addons}});
    out << dump(list) << '\n';
    out.flush();
    return 0;
  }
  // Grouped by pair of add-ons, as players look at them.
  for (const ConflictPair& pair : conflicts_by_pair(conflicts)) {
    out << pair.first << " ↔ " << pair.second << " (" << pair.paths.size() << " 个文件):\n";
    for (const std::string& path : pair.paths) out << "    " << path << '\n';
  }
  out << (conflicts.empty() ? std::string("已启用的模组之间没有冲突\n")
                            : "共 " + std::to_string(conflicts.size()) + " 个文件冲突\n");
  out.flush();
  return 0;
}

int run_switch(const fs::path& game, const std::vector<std::string>& names, bool enabled, std::ostream& out,
               std::ostream& err) {
  // Lines are printed only after every name has been switched; on any failure `out` gets nothing.
  auto done = set_enabled(game, names, enabled);
  if (!done) {
    err << done.error() << '\n';
    return 1;
  }
  for (const std::string& name : names) out << (enabled ? "已启用: " : "已停用: ") << name << '\n';
  out.flush();
  return 0;
}

int run_install(const fs::path& game, const std::vector<std::string>& files, bool replace, std::ostream& out,
                std::ostream& err, bool terminal) {
  int status = 0;
  // Each file is installed on its own: a failure sets the exit status to 1 and the next file is
  // still tried.
  for (const std::string& file : files) {
    // One progress line per file, cleared by its destructor before the next file's result is
    // printed.
    ProgressLine progress(err, terminal);
    InstallOptions options;
    options.replace = replace;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      // Only archives of 16 MiB or more show progress; 8 MiB of 32 MiB shows "25%".
      if (total >= (std::uint64_t{16} << 20)) progress.show("安装中 " + std::to_string(done * 100 / total) + "%");
    };
    auto installed = install_addon(game, path_from_utf8(file), options);
    if (!installed) {
      err << installed.error();
      // The hint is added only to the error text that install_addon gives for an add-on already
      // present.
      if (installed.error().starts_with("模组已存在")) err << " (要替换它, 请加 --replace)";
      err << '\n';
      status = 1;
      continue;
    }
    out << "安装成功: " << path_to_utf8(*installed) << '\n';
  }
  out.flush();
  err.flush();
  return status;
}

bool is_help(const std::string& arg) { return arg == "help" || arg == "--help" || arg == "-h"; }

}  // namespace

std::string cli_usage() {
  return "用法 (usage):\n"
         "  korvalinde-toolkit addons list [--game DIR] [--json]\n"
         "  korvalinde-toolkit addons conflicts [--game DIR] [--json]\n"
         "  korvalinde-toolkit addons enable NAME... [--game DIR]\n"
         "  korvalinde-toolkit addons disable NAME... [--game DIR]\n"
         "  korvalinde-toolkit addons install [--replace] FILE... [--game DIR]\n"
         "--game 指定游戏的 left4dead2 文件夹; 不指定时通过 Steam 查找.\n"
         "NAME 是相对 addons 文件夹的文件名, 如 workshop/123456.vpk (可省略 .vpk).\n"
         "游戏运行时不能启用或停用模组. 已有同名模组时, install 只在加 --replace 时替换.\n"
         "(--game names the game's left4dead2 folder; without it the game is found through\n"
         " Steam. Switching is refused while the game runs. install replaces an add-on of\n"
         " the same name only with --replace.)\n";
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  // Help is recognised only as the sole argument; it goes to `out` with status 0.
  if (args.size() == 1 && is_help(args[0])) {
    out << cli_usage();
    out.flush();
    return 0;
  }
  static const std::vector<std::string> kCommands = {"list", "conflicts", "enable", "disable", "install"};
  std::optional<Arguments> parsed;
  // An unknown command leaves `parsed` empty, so it gets the usage text on `err` and status 2,
  // like any parse mistake.
  if (!args.empty() && std::find(kCommands.begin(), kCommands.end(), args[0]) != kCommands.end()) parsed = parse(args);
  if (!parsed) {
    err << cli_usage();
    err.flush();
    return 2;
  }
  auto game = find_game(parsed->game);
  if (!game) {
    err << game.error() << '\n';
    err.flush();
    // A game folder that cannot be found gives status 1.
    return 1;
  }
  const std::string& command = parsed->command;
  int status;
  if (command == "list") {
    status = run_list(*game, parsed->json, out, err, err_is_terminal);
  } else if (command == "conflicts") {
    status = run_conflicts(*game, parsed->json, out, err, err_is_terminal);
  } else if (command == "install") {
    status = run_install(*game, parsed->names, parsed->replace, out, err, err_is_terminal);
  } else {
    // The remaining commands are enable and disable; only enable switches add-ons on.
    status = run_switch(*game, parsed->names, command == "enable", out, err);
  }
  err.flush();
  return status;
}

}  // namespace korvalinde::addons
