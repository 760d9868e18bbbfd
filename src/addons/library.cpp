// Listing the add-ons, their kinds, and the files they fight over.
#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_map>

#include "addons/addon_list_file.h"
#include "addons/addons.h"
#include "addons/keyvalues.h"
#include "platform/path_text.h"
#include "vpk/archive.h"

namespace korvalinde::addons {
namespace fs = std::filesystem;
namespace {

struct KindRule {
  std::string_view prefix;
  Kind kind;
};
// Prefixes are compared against lower-cased paths, so each one must be lower case. Their order is
// the order in which kinds_of_path returns kinds.
constexpr KindRule kKindRules[] = {
    {"maps/", Kind::Map},
    {"models/survivors/", Kind::Survivor},
    {"models/weapons/", Kind::Weapon},
    {"scripts/weapon_", Kind::Weapon},
    {"sound/", Kind::Sound},
    {"resource/", Kind::Interface},
    {"materials/vgui/", Kind::Interface},
    {"scripts/vscripts/", Kind::Script},
};

// The extension is compared without regard to case, so "MAP.VPK" counts.
bool is_vpk_name(const fs::path& path) { return equals_ignoring_case(path_to_utf8(path.extension()), ".vpk"); }

// The .vpk files directly in `folder`, as "<prefix><name>".
void collect(const fs::path& folder, const std::string& prefix, std::vector<Addon>& out) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || !is_vpk_name(it->path())) continue;
    Addon addon;
    addon.path = it->path();
    addon.file = prefix + path_to_utf8(it->path().filename());
    std::error_code size_error;
    const auto size = fs::file_size(it->path(), size_error);
    addon.size = size_error ? 0 : size;
    out.push_back(std::move(addon));
  }
}

std::string file_title(const std::string& file) {
  // With no '/', npos + 1 wraps to 0 and the whole name is kept. The last four characters are the
  // ".vpk" that collect required, so "workshop/123.vpk" gives "123".
  std::string name = file.substr(file.find_last_of('/') + 1);
  if (name.size() > 4) name.resize(name.size() - 4);
  return name;
}

// Duplicates are dropped and first-seen order is kept; read_archive sorts the list afterwards.
void add_kinds(std::vector<Kind>& kinds, std::string_view lower_path) {
  for (Kind kind : kinds_of_path(lower_path)) {
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
}

bool is_root(std::string_view path) { return path == vpk::kNone; }

// Reads one archive's tree (and its addoninfo.txt) into `addon`.
void read_archive(Addon& addon, bool with_files) {
  auto archive = vpk::Archive::open(path_to_utf8(addon.path));
  if (!archive) {
    addon.problem = archive.error();
    return;
  }
  std::optional<vpk::EntryRecord> info_record;
  std::string info_text;
  std::uint64_t info_size = 0;
  auto walked = archive->walk([&](const vpk::TreeEntry& entry) -> Expected<void> {
    ++addon.entries;
    std::string path = vpk::entry_relative_path(entry);
    std::string key = to_lower_ascii(path);
    add_kinds(addon.kinds, key);
    if (is_root(entry.path) && equals_ignoring_case(entry.name, "addoninfo") &&
        equals_ignoring_case(entry.extension, "txt")) {
      info_size = entry.size();
      // An oversized addoninfo is only noted here and reported after the walk, so the entry count,
      // kinds and files are still complete.
      if (info_size <= kMaxAddonInfoBytes) {
        info_record = entry.record;
        info_text.assign(reinterpret_cast<const char*>(entry.preload.data()), entry.preload.size());
      }
    }
    if (with_files) addon.files.push_back(AddonEntry{std::move(path), std::move(key), entry.record.crc, entry.size()});
    return {};
  });
  std::sort(addon.kinds.begin(), addon.kinds.end());
  if (!walked) {
    addon.problem = walked.error();
    return;
  }
  if (info_size > kMaxAddonInfoBytes) {
    addon.problem = "addoninfo.txt 太大 (" + std::to_string(info_size) + " 字节), 未读取";
    return;
  }
  if (!info_record) return;
  // The preload bytes come first; data stored outside the tree is appended after them, up to
  // kMaxAddonInfoBytes.
  if (info_record->length != 0) {
    auto read = archive->read_data(*info_record, [&](std::span<const std::byte> data) {
      if (info_text.size() + data.size() <= kMaxAddonInfoBytes)
        info_text.append(reinterpret_cast<const char*>(data.data()), data.size());
    });
    if (!read) {
      addon.problem = "无法读取 addoninfo.txt: " + read.error();
      return;
    }
  }
  auto info = parse_addon_info(info_text);
  if (!info) {
    addon.problem = info.error();
    return;
  }
  // An empty addontitle keeps the file-name title, while author, version and description are
  // replaced even when empty.
  if (!info->title.empty()) addon.title = info->title;
  addon.author = info->author;
  addon.version = info->version;
  addon.description = info->description;
}

}  // namespace

const char* kind_id(Kind kind) {
  switch (kind) {
    case Kind::Map:
      return "map";
    case Kind::Survivor:
      return "survivor";
    case Kind::Weapon:
      return "weapon";
    case Kind::Sound:
      return "sound";
    case Kind::Interface:
      return "interface";
    case Kind::Script:
      return "script";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Map:
      return "地图";
    case Kind::Survivor:
      return "幸存者";
    case Kind::Weapon:
      return "武器";
    case Kind::Sound:
      return "声音";
    case Kind::Interface:
      return "界面";
    case Kind::Script:
      return "脚本";
  }
  return "";
}

std::vector<Kind> kinds_of_path(std::string_view lower_path) {
  std::vector<Kind> kinds;
  for (const KindRule& rule : kKindRules) {
    if (lower_path.starts_with(rule.prefix)) kinds.push_back(rule.kind);
  }
  return kinds;
}

Expected<AddonInfo> parse_addon_info(std::string_view text) {
  // The game's own escape rules apply (none). Keys match without regard to case, so
  // "addonDescription" finds any spelling, and a key that names a block yields "".
  auto root = parse_keyvalues(text, "addoninfo.txt");
  if (!root) return std::move(root).take_error();
  const KvNode* info = root->find("AddonInfo");
  if (info == nullptr || !info->is_block) return fail("addoninfo.txt 中没有 AddonInfo 块");
  auto value = [&](std::string_view key) -> std::string {
    const KvNode* node = info->find(key);
    return node != nullptr && !node->is_block ? node->value : std::string();
  };
  return AddonInfo{value("addontitle"), value("addonauthor"), value("addonversion"), value("addonDescription")};
}

// Add-ons are gathered from addons/ and addons/workshop/ and sorted by file name without regard to
// case. Each is then marked enabled from the state file and its archive is read. Progress reports
// one per archive: 1/3, 2/3, 3/3.
Expected<std::vector<Addon>> list_addons(const fs::path& game, const ListOptions& options) {
  const fs::path folder = game / "addons";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail("游戏文件夹中没有 addons 文件夹: " + path_to_utf8(folder));
  std::vector<Addon> addons;
  collect(folder, "", addons);
  collect(folder / "workshop", "workshop/", addons);
  std::sort(addons.begin(), addons.end(),
            [](const Addon& a, const Addon& b) { return to_lower_ascii(a.file) < to_lower_ascii(b.file); });
  const AddonStates states = read_addon_states(game);
  for (std::size_t i = 0; i < addons.size(); ++i) {
    Addon& addon = addons[i];
    addon.title = file_title(addon.file);
    addon.enabled = states.enabled(addon.file);
    read_archive(addon, options.with_files);
    if (options.progress) options.progress(i + 1, addons.size());
  }
  return addons;
}

// Only enabled add-ons count. The map's string_view keys and the Holder pointers point into
// `addons`, which must not change during the call.
std::vector<Conflict> find_conflicts(const std::vector<Addon>& addons) {
  struct Holder {
    std::size_t addon;
    const AddonEntry* entry;
  };
  // Most paths belong to one add-on: the first holder is kept inline.
  struct Holders {
    Holder first;
    std::vector<Holder> more;
  };
  std::size_t total = 0;
  for (const Addon& addon : addons) total += addon.enabled ? addon.files.size() : 0;
  std::unordered_map<std::string_view, Holders> holders;
  holders.reserve(total);
  for (std::size_t i = 0; i < addons.size(); ++i) {
    if (!addons[i].enabled) continue;
    for (const AddonEntry& entry : addons[i].files) {
      const std::string_view key = entry.key;
      // These files are never reported as conflicts.
      if (key == "addoninfo.txt" || key.starts_with("addonimage.")) continue;
      auto [found, added] = holders.try_emplace(key, Holders{Holder{i, &entry}, {}});
      if (added) continue;
      // An archive that names a file twice still holds it once.
      Holders& list = found->second;
      // Add-ons are visited in index order, so a repeat from the same archive can only match the
      // last holder.
      if ((list.more.empty() ? list.first.addon : list.more.back().addon) == i) continue;
      list.more.push_back(Holder{i, &entry});
    }
  }
  // Equal means equal size and equal CRC, except that a zero CRC counts only for empty entries.
  // Two 10-byte entries with CRC 0 therefore differ.
  auto same = [](const AddonEntry& a, const AddonEntry& b) {
    return a.size == b.size && a.crc == b.crc && (a.crc != 0 || a.size == 0);
  };
  std::vector<std::pair<std::string_view, Conflict>> found;
  for (const auto& held : holders) {
    // A plain reference: clang 14 cannot capture a structured binding.
    const auto& list = held.second;
    if (list.more.empty()) continue;
    // A path is skipped when every holder matches the first; identical copies do not conflict.
    const bool all_same = std::all_of(list.more.begin(), list.more.end(),
                                      [&](const Holder& holder) { return same(*holder.entry, *list.first.entry); });
    if (all_same) continue;
    Conflict conflict;
    conflict.path = list.first.entry->path;
    std::vector<const AddonEntry*> seen;
    // contents holds, per add-on, the index of its distinct content. For holders A, B, C where A
    // and C match, contents is 0, 1, 0.
    auto add = [&](const Holder& holder) {
      conflict.addons.push_back(addons[holder.addon].file);
      const auto same_as =
          std::find_if(seen.begin(), seen.end(), [&](const AddonEntry* other) { return same(*other, *holder.entry); });
      conflict.contents.push_back(static_cast<std::size_t>(same_as - seen.begin()));
      if (same_as == seen.end()) seen.push_back(holder.entry);
    };
    add(list.first);
    for (const Holder& holder : list.more) add(holder);
    found.emplace_back(held.first, std::move(conflict));
  }
  // Hash-map order is unspecified; sorting by the lower-case key keeps the output the same from
  // run to run.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Conflict> conflicts;
  conflicts.reserve(found.size());
  for (auto& item : found) conflicts.push_back(std::move(item.second));
  return conflicts;
}

// Each pair of holders with different content gets the path; pairs with equal content indices are
// skipped, so contents 0, 1, 0 gives (A, B) and (B, C) but not (A, C). Holders follow add-on
// order, so two add-ons always form the same ordered key. Pairs come out in first-seen order.
std::vector<ConflictPair> conflicts_by_pair(const std::vector<Conflict>& conflicts) {
  std::vector<ConflictPair> pairs;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const Conflict& conflict : conflicts) {
    for (std::size_t i = 0; i < conflict.addons.size(); ++i) {
      for (std::size_t j = i + 1; j < conflict.addons.size(); ++j) {
        if (conflict.contents[i] == conflict.contents[j]) continue;
        auto [at, added] = index.try_emplace({conflict.addons[i], conflict.addons[j]}, pairs.size());
        if (added) pairs.push_back(ConflictPair{conflict.addons[i], conflict.addons[j], {}});
        pairs[at->second].paths.push_back(conflict.path);
      }
    }
  }
  return pairs;
}

}  // namespace korvalinde::addons
