// Switching add-ons on and off in addonlist.txt, editing only the entries
// concerned so that the rest of the file stays byte for byte.
#include "addons/addon_list_file.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "addons/addons.h"
#include "addons/keyvalues.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/processes.h"

namespace korvalinde::addons {
namespace fs = std::filesystem;
namespace {

constexpr const char* kListFile = "addonlist.txt";
constexpr const char* kListBlock = "AddonList";

// Yields the AddonList node only when it is a block; a plain key named AddonList counts as no list
// at all, and callers treat that as a file without a list.
const KvNode* list_block(const KvNode& root) {
  const KvNode* list = root.find(kListBlock);
  return list != nullptr && list->is_block ? list : nullptr;
}

// Up to kMaxKeyValuesBytes + 1 bytes, so that a too large file is told as such.
Expected<std::string> read_text(const fs::path& path, bool& exists) {
  // An error while checking existence counts as a missing file: the result is empty text with
  // `exists` false, not a failure.
  std::error_code error;
  exists = fs::exists(path, error);
  if (!exists) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("无法读取 " + path_to_utf8(path));
  // The buffer is one byte longer than the limit, so a file that fills it is known to be over the
  // limit when it is parsed.
  std::string text(kMaxKeyValuesBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks to the bytes actually read, so a 10-byte file gives 10 bytes of text.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string with_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

Expected<void> replace_atomically(const fs::path& target, const std::string& text) {
  // The temporary file sits next to the target, so the rename stays in the same folder.
  fs::path temporary = target;
  temporary += ".korvalinde-tmp";
  auto written = [&]() -> Expected<void> {
    auto file = File::open(temporary, File::Mode::CreateTruncate);
    if (!file) return std::move(file).take_error();
    if (auto w = file->write_all(std::as_bytes(std::span(text.data(), text.size()))); !w) return w;
    // The data is flushed to disk before the rename.
    if (auto f = file->flush_to_disk(); !f) return f;
    return file->close();
  }();
  if (written) {
    std::error_code error;
    fs::rename(temporary, target, error);
    if (!error) return {};
    // A failed rename turns the result into a failure, so the cleanup below runs for it as well as
    // for a failed write.
    written = fail("无法替换 " + path_to_utf8(target) + ": " + os_error_text(error));
  }
  std::error_code ignored;
  // On every failure the temporary file is removed; on success the rename has already consumed it.
  fs::remove(temporary, ignored);
  return written;
}

}  // namespace

std::string addon_key(std::string_view name) {
  // E.g. "Workshop\\12.VPK" becomes "workshop/12.vpk".
  std::string key = to_lower_ascii(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool AddonStates::enabled(const std::string& file) const {
  const auto found = by_file.find(addon_key(file));
  // An add-on with no entry is on; only an entry whose value is not "0" is on.
  return found == by_file.end() || found->second;
}

AddonStates read_addon_states(const fs::path& game) {
  AddonStates states;
  auto root = read_keyvalues_file(path_to_utf8(game / kListFile), kListFile);
  if (!root) return states;
  if (const KvNode* list = list_block(*root)) {
    for (const KvNode& entry : list->children) {
      // Any value but "0" (including "1" or an empty value) means on; nested blocks are skipped,
      // and a later entry for the same key overwrites an earlier one.
      if (!entry.is_block) states.by_file[addon_key(entry.key)] = entry.value != "0";
    }
  }
  return states;
}

std::vector<std::string> installed_addon_files(const fs::path& game) {
  std::vector<std::string> files;
  const auto collect = [&](const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    // A missing or unreadable folder, or an error partway through, ends that folder's listing
    // quietly with what was found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      // Only regular files count, and the extension is compared without case, so "Map.VPK" is
      // listed.
      if (it->is_regular_file(type_error) && equals_ignoring_case(path_to_utf8(it->path().extension()), ".vpk"))
        files.push_back(prefix + path_to_utf8(it->path().filename()));
    }
  };
  collect(game / "addons", "");
  collect(game / "addons" / "workshop", "workshop/");
  return files;
}

constexpr std::string_view kNativeEngineExecutable = "hl2_linux";
constexpr std::string_view kGameFolderName = "left4dead2";

// The list is a static returned by reference, so a change to it holds for every later game_running
// call in the process.
std::vector<std::string>& game_process_names() {
  static std::vector<std::string> names = {"left4dead2", "left4dead2.exe"};
  return names;
}

bool game_running() {
  const auto& names = game_process_names();
  if (std::any_of(names.begin(), names.end(), [](const std::string& name) { return process_running(name); }))
    return true;
  // The native Linux game is the engine's shared executable started for this game.
  return process_running_with_argument(kNativeEngineExecutable, kGameFolderName);
}

Expected<std::string> rewrite_addon_list(std::string_view text, const std::vector<std::string>& keys, bool enabled) {
  const char* value = enabled ? "1" : "0";
  std::string base(text);
  // Text that is empty or only whitespace becomes an empty AddonList block with the platform's
  // line endings, so a missing file can be edited like any other.
  if (base.find_first_not_of(" \t\r\n") == std::string::npos) {
    base = kWindowsPathRules ? "\"AddonList\"\r\n{\r\n}\r\n" : "\"AddonList\"\n{\n}\n";
  }
  auto root = parse_keyvalues(base, kListFile);
  if (!root) return std::move(root).take_error();
  const KvNode* list = list_block(*root);
  if (list == nullptr) return fail("addonlist.txt 中没有 AddonList 块, 不改动它");
  // Uses CRLF if the text contains it anywhere, else LF, for the lines added below.
  const std::string eol = base.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  // Replaces bytes [begin, end) of `base` with `text`; begin equal to end is an insertion.
  struct Edit {
    std::size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::string added;
  for (const std::string& key : keys) {
    bool found = false;
    for (const KvNode& entry : list->children) {
      // Every entry matching the key is edited, duplicates included.
      if (entry.is_block || addon_key(entry.key) != addon_key(key)) continue;
      found = true;
      // Keeps the entry's quoting: an unquoted 0 becomes an unquoted 1, a quoted "0" a quoted "1".
      const bool quoted = base[entry.value_begin] == '"';
      edits.push_back(Edit{entry.value_begin, entry.value_end, quoted ? std::string("\"") + value + "\"" : value});
    }
    if (!found) added += "\t\"" + with_backslashes(key) + "\"\t\t\"" + value + "\"" + eol;
  }
  if (!added.empty()) {
    // New entries go on their own lines just before the list's closing brace.
    const std::size_t brace = list->close_brace;
    std::size_t line_start = brace;
    while (line_start > 0 && (base[line_start - 1] == ' ' || base[line_start - 1] == '\t')) --line_start;
    // When only spaces or tabs precede the brace on its line, the entries go in at that line's
    // start so the brace keeps its indentation. In "{ }" the walk stops after '{', so a line break
    // is put in front of the entries and the brace follows them.
    if (line_start == 0 || base[line_start - 1] == '\n') {
      edits.push_back(Edit{line_start, line_start, added});
    } else {
      edits.push_back(Edit{brace, brace, eol + added});
    }
  }
  // Applied from the highest offset down, so each replacement leaves the offsets of the edits
  // still to come valid.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  for (const Edit& edit : edits) base.replace(edit.begin, edit.end - edit.begin, edit.text);
  return base;
}

Expected<void> set_enabled(const fs::path& game, const std::vector<std::string>& names, bool enabled) {
  // Checked first, so nothing is read or written while the game runs.
  if (game_running())
    return fail(
        "游戏正在运行: 请先关闭 Left 4 Dead 2 再启用或停用模组 (游戏退出时会重写 addonlist.txt, 现在的改动会丢失)");
  std::error_code error;
  if (!fs::is_directory(game / "addons", error))
    return fail("游戏文件夹中没有 addons 文件夹: " + path_to_utf8(game / "addons"));
  const fs::path list_path = game / kListFile;
  bool exists = false;
  // Fails only when the file exists but cannot be opened; a missing file gives empty text.
  auto text = read_text(list_path, exists);
  if (!text) return std::move(text).take_error();

  // Entries already in the file, for names whose file is gone.
  std::vector<std::string> listed;
  if (exists) {
    auto root = parse_keyvalues(*text, kListFile);
    // A file that does not parse is refused and left as it is, instead of being overwritten.
    if (!root) return fail(root.error() + " (未改动它)");
    if (const KvNode* list = list_block(*root)) {
      for (const KvNode& entry : list->children) listed.push_back(entry.key);
    }
  }
  const std::vector<std::string> installed = installed_addon_files(game);
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    std::string wanted = addon_key(name);
    // E.g. "Workshop\\123" is looked for as "workshop/123.vpk".
    if (!wanted.ends_with(".vpk")) wanted += ".vpk";
    const auto match = [&](const std::string& candidate) { return addon_key(candidate) == wanted; };
    if (auto file = std::find_if(installed.begin(), installed.end(), match); file != installed.end()) {
      // An installed file wins and is written in the game's backslash form; otherwise an existing
      // entry keeps its own spelling.
      keys.push_back(with_backslashes(*file));
    } else if (auto entry = std::find_if(listed.begin(), listed.end(), match); entry != listed.end()) {
      keys.push_back(*entry);
    } else {
      // One unknown name fails the whole call before anything is written.
      return fail("未找到模组: " + name);
    }
  }
  auto rewritten = rewrite_addon_list(*text, keys, enabled);
  if (!rewritten) return std::move(rewritten).take_error();
  // An existing file that would not change is not rewritten; a missing file is always created.
  if (exists && *rewritten == *text) return {};
  return replace_atomically(list_path, *rewritten);
}

}  // namespace korvalinde::addons
