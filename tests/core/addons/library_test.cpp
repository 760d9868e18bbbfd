// The add-on list, kinds and conflicts of a game folder.
#include <gtest/gtest.h>

#include <string>

#include "addons/addons.h"
#include "addons_test_util.h"
#include "temp_dir.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;
using testing::write_vpk;

// skins.vpk and the workshop add-on both replace Nick's model (spelt in
// different case); ui.vpk and the workshop add-on carry the same logo;
// sounds.vpk is switched off (as "SOUNDS.vpk") and would conflict.
void make_game(const fs::path& game) {
  // Every archive below lands in addons/, the folder list_addons reads.
  const fs::path addons = game / "addons";
  write_file(game / "addonlist.txt", read_file(fixture("addonlist.txt")));
  write_vpk(addons / "skins.vpk", {{"addoninfo.txt", read_file(fixture("addoninfo_quoted.txt"))},
                                   {"addonimage.jpg", "skins image"},
                                   {"models/survivors/survivor_gambler.mdl", "nick A"},
                                   {"materials/models/survivors/coach.vtf", "coach"},
                                   {"scripts/weapon_pistol.txt", "pistol"}});
  write_vpk(addons / "workshop" / "1234567890.vpk", {{"addoninfo.txt", read_file(fixture("addoninfo_chinese.txt"))},
                                                     {"addonimage.jpg", "other image"},
                                                     {"Models/Survivors/Survivor_Gambler.MDL", "nick B"},
                                                     {"materials/vgui/logo.vtf", "same logo"}});
  // Carries the logo in upper case with exactly the same bytes as the workshop add-on, so that
  // path is not a conflict.
  write_vpk(
      addons / "ui.vpk",
      {{"MATERIALS/VGUI/LOGO.vtf", "same logo"}, {"resource/ui/hud.res", "hud"}, {"scripts/vscripts/mode.nut", "nut"}});
  // Also replaces the gambler model, but addonlist.txt has it switched off, so it is left out of
  // conflicts.
  write_vpk(addons / "sounds.vpk",
            {{"sound/weapons/pistol.wav", "bang"}, {"models/survivors/survivor_gambler.mdl", "nick C"}});
  // Not a .vpk, so it never appears in the list, which has four entries.
  write_file(addons / "notes.txt", "not an add-on");
}

// Kinds mapped to their ids, in the order the add-on stores them.
std::vector<std::string> kind_ids(const Addon& addon) {
  std::vector<std::string> ids;
  for (Kind kind : addon.kinds) ids.push_back(kind_id(kind));
  return ids;
}

TEST(AddonList, ListsTitlesStatesAndKinds) {
  TempDir dir;
  make_game(dir.path());
  auto addons = list_addons(dir.path());
  ASSERT_TRUE(addons) << addons.error();
  // Four add-ons: notes.txt is skipped. Here they come in file-name order: skins, sounds, ui, then
  // workshop/...
  ASSERT_EQ(addons->size(), 4u);
  const Addon& skins = (*addons)[0];
  EXPECT_EQ(skins.file, "skins.vpk");
  EXPECT_EQ(skins.title, "Better Pistols");
  EXPECT_EQ(skins.author, "Someone");
  EXPECT_EQ(skins.version, "1.2");
  // One entry for each of the five files written, addoninfo.txt and addonimage.jpg included.
  EXPECT_EQ(skins.entries, 5u);
  EXPECT_EQ(skins.size, fs::file_size(dir / "addons" / "skins.vpk"));
  EXPECT_TRUE(skins.enabled);
  // Five entries yield only two kinds.
  EXPECT_EQ(kind_ids(skins), (std::vector<std::string>{"survivor", "weapon"}));
  EXPECT_EQ(skins.problem, "");
  const Addon& sounds = (*addons)[1];
  EXPECT_EQ(sounds.file, "sounds.vpk");
  // With no addoninfo.txt, the title falls back to the file name without ".vpk".
  EXPECT_EQ(sounds.title, "sounds");
  EXPECT_FALSE(sounds.enabled);
  EXPECT_EQ(kind_ids(sounds), (std::vector<std::string>{"survivor", "sound"}));
  const Addon& ui = (*addons)[2];
  EXPECT_EQ(kind_ids(ui), (std::vector<std::string>{"interface", "script"}));
  const Addon& workshop = (*addons)[3];
  EXPECT_EQ(workshop.file, "workshop/1234567890.vpk");
  EXPECT_EQ(workshop.title, "幸存者换装: 比尔 (老兵)");
  EXPECT_TRUE(workshop.enabled);
  EXPECT_EQ(kind_ids(workshop), (std::vector<std::string>{"survivor", "interface"}));
}

TEST(AddonList, HostileAddonInfoKeepsTheFileName) {
  std::string deep;
  // Braces with no keys, as in the keyvalues test.
  for (int i = 0; i < 50000; ++i) deep += "{";
  std::string nested = "\"AddonInfo\" {";
  // 1000 levels, far past the 32-level limit.
  for (int i = 0; i < 1000; ++i) nested += "\"a\" {";
  // About 100 KiB of description is refused with its byte count, far below the 4 MiB that
  // parse_keyvalues itself accepts.
  std::string big =
      "\"AddonInfo\" { \"addontitle\" \"big\" \"addonDescription\" \"" + std::string(100 * 1024, 'x') + "\" }";
  std::string binary;
  // At i = 0 the value is 0, so the text contains a NUL byte and is refused as not text.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) % 256);
  const struct {
    const char* name;
    std::string info;
    std::string problem;
  } cases[] = {
      {"braces", deep, "addoninfo.txt 格式错误 (第 1 行): 花括号前缺少键名"},
      {"nested", nested, "addoninfo.txt 格式错误 (第 1 行): 嵌套超过 32 层"},
      {"big", big, "addoninfo.txt 太大 (" + std::to_string(big.size()) + " 字节), 未读取"},
      {"binary", binary, "addoninfo.txt 不是文本文件 (含有 NUL 字节)"},
      {"no_block", "\"Something\" { }", "addoninfo.txt 中没有 AddonInfo 块"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each archive also carries a map, so every case keeps two entries and the kind "map" whatever
    // happens to its addoninfo.txt.
    write_vpk(dir / "addons" / (std::string(c.name) + ".vpk"),
              {{"addoninfo.txt", c.info}, {"maps/" + std::string(c.name) + ".bsp", "map"}});
  }
  auto addons = list_addons(dir.path());
  ASSERT_TRUE(addons) << addons.error();
  ASSERT_EQ(addons->size(), std::size(cases));
  // The list order is not assumed; each add-on is matched to its case by file name.
  for (const Addon& addon : *addons) {
    const auto c = std::find_if(std::begin(cases), std::end(cases),
                                [&](const auto& c) { return addon.file == std::string(c.name) + ".vpk"; });
    ASSERT_NE(c, std::end(cases)) << addon.file;
    // A rejected addoninfo.txt leaves the title as the file name, with the reason kept in
    // `problem`.
    EXPECT_EQ(addon.title, c->name);
    EXPECT_EQ(addon.problem, c->problem);
    EXPECT_EQ(addon.entries, 2u);
    EXPECT_EQ(kind_ids(addon), (std::vector<std::string>{"map"}));
  }
}

TEST(AddonList, ADamagedArchiveIsListedWithItsProblem) {
  TempDir dir;
  // Not an archive at all, yet it is still listed.
  write_file(dir / "addons" / "broken.vpk", "not a vpk at all");
  auto addons = list_addons(dir.path());
  ASSERT_TRUE(addons) << addons.error();
  ASSERT_EQ(addons->size(), 1u);
  EXPECT_EQ((*addons)[0].title, "broken");
  EXPECT_EQ((*addons)[0].problem, "无效的 VPK 文件签名");
  // A game folder that does not exist is an error for the whole list, not an empty list.
  EXPECT_FALSE(list_addons(dir / "nothing"));
}

std::vector<Conflict> conflicts_of(const fs::path& game) {
  ListOptions options;
  // Asks for per-file data, which find_conflicts compares across add-ons.
  options.with_files = true;
  auto addons = list_addons(game, options);
  EXPECT_TRUE(addons) << addons.error();
  return addons ? find_conflicts(*addons) : std::vector<Conflict>{};
}

TEST(Conflicts, CaseDiffersIdenticalFilesAndSwitchedOffAddOnsDoNotCount) {
  TempDir dir;
  make_game(dir.path());
  const std::vector<Conflict> conflicts = conflicts_of(dir.path());
  // Only the gambler model counts: the logo copies are identical, and sounds.vpk is off.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "models/survivors/survivor_gambler.mdl");
  EXPECT_EQ(conflicts[0].addons, (std::vector<std::string>{"skins.vpk", "workshop/1234567890.vpk"}));
}

TEST(Conflicts, WithoutChecksumsSameSizedFilesCannotBeTold) {
  TempDir dir;
  // With every CRC 0, identical non-empty files cannot be told apart and still conflict, while the
  // two empty files do not.
  write_vpk(dir / "addons" / "a.vpk", {{"sound/a.wav", "same"}, {"sound/empty.wav", ""}}, false);
  write_vpk(dir / "addons" / "b.vpk", {{"sound/a.wav", "same"}, {"sound/empty.wav", ""}}, false);
  const std::vector<Conflict> conflicts = conflicts_of(dir.path());
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "sound/a.wav");
}

TEST(Conflicts, AreSortedByPathAndNameEveryAddOnThatHoldsThePath) {
  TempDir dir;
  write_vpk(dir / "addons" / "a.vpk", {{"sound/z.wav", "1"}, {"models/b.mdl", "1"}});
  write_vpk(dir / "addons" / "b.vpk", {{"sound/z.wav", "2"}, {"models/b.mdl", "1"}});
  // c has the same bytes as a, in upper case. All three models/b.mdl copies are identical, so that
  // path is not a conflict yet.
  write_vpk(dir / "addons" / "c.vpk", {{"SOUND/Z.WAV", "1"}, {"Models/B.mdl", "1"}});
  const std::vector<Conflict> conflicts = conflicts_of(dir.path());
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "sound/z.wav");
  EXPECT_EQ(conflicts[0].addons, (std::vector<std::string>{"a.vpk", "b.vpk", "c.vpk"}));
  // One index per add-on naming its distinct content: a and c share content 0, and b holds content
  // 1.
  EXPECT_EQ(conflicts[0].contents, (std::vector<std::size_t>{0, 1, 0}));
  // d brings a different models/b.mdl, making that path a second conflict.
  write_vpk(dir / "addons" / "d.vpk", {{"models/B.MDL", "other"}});
  const std::vector<Conflict> more = conflicts_of(dir.path());
  ASSERT_EQ(more.size(), 2u);
  // Conflicts are sorted by path: "models/..." before "sound/...".
  EXPECT_EQ(more[0].path, "models/b.mdl");
  EXPECT_EQ(more[1].path, "sound/z.wav");

  // By pair: a and c carry the same sound, so they do not fight over it.
  const std::vector<ConflictPair> pairs = conflicts_by_pair(more);
  // models/b.mdl gives a-d, b-d and c-d, since a, b and c match each other. sound/z.wav gives a-b
  // and b-c, since a and c match. That makes five pairs, the first three from the path that sorts
  // first.
  ASSERT_EQ(pairs.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.vpk", "d.vpk"}, {"b.vpk", "d.vpk"}, {"c.vpk", "d.vpk"}, {"a.vpk", "b.vpk"}, {"b.vpk", "c.vpk"}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(std::make_pair(pairs[i].first, pairs[i].second), expected[i]) << i;
    // Each pair shares exactly one path here.
    EXPECT_EQ(pairs[i].paths, std::vector<std::string>{i < 3 ? "models/b.mdl" : "sound/z.wav"}) << i;
  }
}

}  // namespace
}  // namespace korvalinde::addons
