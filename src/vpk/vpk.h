#pragma once
// The VPK commands and their command line.
//
// Both commands are synchronous and self-contained: they may take long on big
// archives, so the caller runs them off the UI thread. Memory stays bounded
// whatever the sizes: the tree goes through 8192-byte buffers and file data is
// streamed in 8192-byte chunks.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde::vpk {

// Unpacks the VPK archive at `path` into a new folder beside it (the path
// without its extension): a single file, or a multi-part archive
// ("<stem>_dir.vpk" with "<stem>_000.vpk"… beside it). Success: "解包成功: " +
// the folder's path. Failure: the documented unpacking message, a message
// naming a missing or short part, or, for an entry whose target would lie
// outside the folder, "VPK 条目路径不安全 (将写到目标文件夹之外): " + the
// entry's path. The whole tree is walked, and every entry's target and data
// range checked, before anything is created: those failures leave nothing
// behind. A failure while writing keeps what was written.
Expected<std::string> unpack_vpk(const std::string& path);

struct UnpackOptions {
  // The entries to unpack, by the path that list_vpk shows ("\\" counts as
  // "/"; a file without extension also by its bare name); empty: all of
  // them. A path that names no entry is refused before anything is written.
  std::vector<std::string> only;
  // Called as data lands: bytes written so far, and the total to write.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};
Expected<std::string> unpack_vpk(const std::string& path, const UnpackOptions& options);

// One entry of an archive: its path below the output folder ("/"-separated),
// its size (preload and data), the CRC its record carries, and the file that
// holds its data.
struct ListedEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string part;
};
// Calls `each` for every entry, in tree order.
Expected<void> list_vpk(const std::string& path, const std::function<void(const ListedEntry&)>& each);

struct VerifySummary {
  std::uint64_t entries = 0;
  // False when every record carries CRC 0, as this program writes them:
  // such an archive has nothing to check against.
  bool has_checksums = false;
  std::uint64_t mismatches = 0;
};
// Checks every entry's CRC-32 (preload and data) against its record, after
// checking that every entry's data is where the tree says. `mismatch` gets
// one line per entry whose content differs.
Expected<VerifySummary> verify_vpk(const std::string& path, const std::function<void(const std::string&)>& mismatch);

// Packs every regular file below the folder `path` into "<folder>.vpk" beside
// it (version 1). Success: "打包成功: " + the archive's path. Failure: the
// documented packing message, or, before anything is written, the refusal of
// data that 32-bit offsets cannot address (see pack_too_large_error).
Expected<std::string> pack_vpk(const std::string& path);

struct PackOptions {
  // Called as data lands in the archive: bytes of file data written so far,
  // and the total that the walk found.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};
Expected<std::string> pack_vpk(const std::string& path, const PackOptions& options);

// The command line that follows "vpk": {"pack", DIR…}, {"unpack", FILE…},
// {"unpack", FILE, "--only", PATH…}, {"list", FILE}, {"verify", FILE}.
// Each path's success text goes to `out`, its failure text to `err`, one
// line each, in order. Usage goes to `err` on bad arguments (exit status 2),
// to `out` for "help" and for "--help" after a command. Returns 0 only when
// everything succeeded, else 1. With `err_is_terminal`, unpacking an archive
// of more than kProgressThreshold bytes redraws one progress line on `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal = false);

inline constexpr std::uint64_t kProgressThreshold = std::uint64_t{100} << 20;

// The usage text of run_cli, and of one of its commands.
std::string cli_usage();
std::string cli_usage(const std::string& command);

}  // namespace korvalinde::vpk
