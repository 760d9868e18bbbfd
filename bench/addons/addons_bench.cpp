// Helper of bench/addons/run.sh.
//
//   addons_bench generate GAME COUNT [SEED]
//       Writes COUNT add-ons into GAME/addons (every third one under
//       addons/workshop) with an addoninfo.txt and 20 to 600 files each, in
//       folders like real ones. About a tenth of the paths are shared between
//       add-ons (survivor models, weapon sounds, interface files), some of
//       them with the same content. Every record carries the file's CRC-32.
//       File contents are short: only the trees are read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vpk/archive.h"
#include "vpk/format.h"

namespace fs = std::filesystem;

namespace {

// A 64-bit xorshift generator: each next() mixes the state with three shift-and-xor steps and
// returns it, so one seed always gives the same add-ons; a zero state would stay zero forever,
// which the offset generate adds to the seed keeps away from seed 0.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Reduces modulo n, so n must be nonzero; below(10) == 0 holds for about one draw in ten.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1) that never reaches 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Appends raw bytes, such as the little-endian words from vpk::le16 and le32, to a string buffer.
void put(std::string& out, std::span<const std::byte> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One entry to pack: its path inside the archive and its full content.
struct File {
  std::string path, content;
};

// Builds a single-file archive: the tree goes first, every file's content follows it in one data
// block, and each entry points at its offset in that block; returns false if the stream failed.
bool write_vpk(const fs::path& target, const std::vector<File>& files) {
  // Extension → folder → (name, index into files); the maps sort extensions and folders, and names
  // keep the order of files.
  std::map<std::string, std::map<std::string, std::vector<std::pair<std::string, std::size_t>>>> tree;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    const std::size_t slash = path.rfind('/');
    // A path with no slash, like addoninfo.txt, goes in the folder named by a single space.
    const std::string dir = slash == std::string::npos ? " " : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // Splits at the last dot: "file_3.dx90.vtx" gives name "file_3.dx90" and extension "vtx".
    const std::size_t dot = file.rfind('.');
    tree[file.substr(dot + 1)][dir].emplace_back(file.substr(0, dot), i);
  }
  std::string bytes, data;
  for (const auto& [ext, dirs] : tree) {
    bytes += ext + '\0';
    for (const auto& [dir, names] : dirs) {
      bytes += dir + '\0';
      for (const auto& [name, index] : names) {
        const std::string& content = files[index].content;
        bytes += name + '\0';
        // Each entry holds the CRC-32 of the content, zero preload bytes, the embedded-archive
        // index, the offset and length in the data block, then the terminator.
        put(bytes, korvalinde::vpk::le32(
                       korvalinde::vpk::crc32_update(0, std::as_bytes(std::span(content.data(), content.size())))));
        put(bytes, korvalinde::vpk::le16(0));
        put(bytes, korvalinde::vpk::le16(korvalinde::vpk::kEmbeddedArchiveIndex));
        // The offset is the data block's size before this content is appended: 0 for the first
        // file, then 7 after a 7-byte file.
        put(bytes, korvalinde::vpk::le32(static_cast<std::uint32_t>(data.size())));
        put(bytes, korvalinde::vpk::le32(static_cast<std::uint32_t>(content.size())));
        put(bytes, korvalinde::vpk::le16(korvalinde::vpk::kEntryTerminator));
        data += content;
      }
      // An empty name ends a folder, an empty folder ends an extension, and the final empty
      // extension ends the tree.
      bytes += '\0';
    }
    bytes += '\0';
  }
  bytes += '\0';
  std::string header;
  put(header, korvalinde::vpk::le32(korvalinde::vpk::kSignature));
  put(header, korvalinde::vpk::le32(1));
  // The header holds the signature, version 1 and the tree's byte count, which tells a reader
  // where the data block begins.
  put(header, korvalinde::vpk::le32(static_cast<std::uint32_t>(bytes.size())));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << header << bytes << data;
  return out.good();
}

// Writes count archives into game/addons and an addonlist.txt, then prints the total number of
// packed entries; returns 1 at the first archive that cannot be written.
int generate(const fs::path& game, std::size_t count, std::uint64_t seed) {
  Rng rng{seed * 2654435761u + 88172645463325252ull};
  static const char* kShared[] = {"models/survivors/survivor_gambler",
                                  "models/survivors/survivor_coach",
                                  "models/survivors/survivor_producer",
                                  "models/survivors/survivor_mechanic",
                                  "models/weapons/arms/v_arms_bill",
                                  "models/v_models/v_pistola",
                                  "sound/weapons/pistol/gunfire/pistol_fire",
                                  "sound/weapons/rifle/gunfire/rifle_fire",
                                  "materials/vgui/hud/logo",
                                  "resource/ui/hud/hudweaponselection",
                                  "scripts/weapon_rifle",
                                  "scripts/vscripts/director_base_addon"};
  static const char* kExt[] = {"vtf", "vmt", "mdl", "vvd", "dx90.vtx", "phy", "wav", "mp3", "txt", "nut", "res"};
  static const char* kTop[] = {"materials/models/survivors",   "models/props", "sound/music",     "maps",
                               "materials/vgui/loadingscreen", "particles",    "models/infected", "sound/player"};
  fs::create_directories(game / "addons" / "workshop");
  std::uint64_t total_files = 0;
  for (std::size_t a = 0; a < count; ++a) {
    std::vector<File> files;
    files.push_back({"addoninfo.txt", "\"AddonInfo\"\n{\n\t\"addontitle\"\t\"Bench add-on " + std::to_string(a) +
                                          "\"\n\t\"addonauthor\"\t\"bench\"\n\t\"addonversion\"\t\"1\"\n}\n"});
    files.push_back({"addonimage.jpg", "jpg" + std::to_string(a)});
    // Log-uniform count in [20, 600): a draw of 0.5 gives sqrt(20 × 600) ≈ 109.5, truncated to 109
    // files besides the two fixed ones.
    const auto n = static_cast<std::size_t>(std::exp(std::log(20.0) + rng.unit() * (std::log(600.0) - std::log(20.0))));
    // Own files live under one randomly chosen top folder, e.g. "maps/addon_4", spread over twelve
    // subfolders d0 to d11.
    const std::string own = std::string(kTop[rng.below(std::size(kTop))]) + "/addon_" + std::to_string(a);
    for (std::size_t i = 0; i < n; ++i) {
      if (rng.below(10) == 0) {
        // Shared bases carry no extension, so the same base with two different drawn extensions
        // makes two different paths.
        const std::string base = kShared[rng.below(std::size(kShared))];
        // Half of the shared files carry one common content: no conflict between those.
        const std::string content = rng.below(2) ? std::string("common") : "own " + std::to_string(a);
        files.push_back({base + "." + kExt[rng.below(std::size(kExt))], content});
      } else {
        files.push_back({own + "/d" + std::to_string(rng.below(12)) + "/file_" + std::to_string(i) + "." +
                             kExt[rng.below(std::size(kExt))],
                         "content " + std::to_string(a) + "/" + std::to_string(i)});
      }
    }
    // One path named twice by chance keeps only its first file.
    std::sort(files.begin(), files.end(), [](const File& x, const File& y) { return x.path < y.path; });
    files.erase(std::unique(files.begin(), files.end(), [](const File& x, const File& y) { return x.path == y.path; }),
                files.end());
    total_files += files.size();
    // Indices divisible by 3 go to the workshop folder, named by 3000000000 + a: add-on 3 becomes
    // workshop/3000000003.vpk.
    const fs::path target = a % 3 == 0 ? game / "addons" / "workshop" / (std::to_string(3000000000ull + a) + ".vpk")
                                       : game / "addons" / ("addon_" + std::to_string(a) + ".vpk");
    if (!write_vpk(target, files)) {
      std::fprintf(stderr, "cannot write %s\n", target.c_str());
      return 1;
    }
  }
  std::ofstream list(game / "addonlist.txt", std::ios::binary);
  list << "\"AddonList\"\n{\n";
  // Lists every seventh index from 1 (1, 8, 15, …) with the value "0".
  for (std::size_t a = 1; a < count; a += 7) list << "\t\"addon_" << a << ".vpk\"\t\t\"0\"\n";
  list << "}\n";
  std::printf("generated %zu add-ons with %llu files in %s\n", count, static_cast<unsigned long long>(total_files),
              game.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Needs at least three arguments; the seed defaults to 1, and std::stoul and std::stoull throw
  // on a non-numeric count or seed.
  if (args.size() >= 3 && args[0] == "generate")
    return generate(args[1], std::stoul(args[2]), args.size() > 3 ? std::stoull(args[3]) : 1);
  std::fprintf(stderr, "usage: addons_bench generate GAME COUNT [SEED]\n");
  return 2;
}
