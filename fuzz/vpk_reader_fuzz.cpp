// libFuzzer target for the VPK reader: every input is written as an archive
// and unpacked for real, then checked:
//   - odd-sized inputs are unpacked as a multi-part archive instead:
//     in_dir.vpk, with in_000.vpk and in_001.vpk holding the same bytes, so
//     that archive indexes 0 and 1 name real parts and any other a missing one;
//   - nothing was created outside the output folder (the sandbox around it
//     holds exactly the archive and the folder, three levels deep, so that
//     "..", "../..", "../../.." escapes all show);
//   - the result is "解包成功: <folder>" or a non-empty message that is valid
//     UTF-8 (messages reach the page as JSON strings);
// and the input's bytes also drive the UTF-8 validator against an
// independent decoder (valid prefix, error length, incomplete tail) and the
// lossy conversion.
//
// Run it unprivileged (see fuzz/run_fuzz.sh): a broken containment check
// must not be able to write over the machine's files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "vpk/format.h"
#include "vpk/vpk.h"

namespace fs = std::filesystem;
using korvalinde::validate_utf8;

namespace {

struct Sandbox {
  fs::path root;     // <tmp>/korvalinde-vpk-fuzz-<pid>
  fs::path level;    // root/a/b/c
  fs::path archive;  // level/in.vpk
  fs::path folder;   // level/in
  // The multi-part form: level/in_dir.vpk, its parts, its folder level/in_dir.
  fs::path directory_file;
  fs::path parts[2];
  fs::path directory_folder;
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    const char* tmp = std::getenv("KORVALINDE_FUZZ_TMP");
    fs::path base = tmp ? fs::path(tmp) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    Sandbox s;
    s.root = base / ("korvalinde-vpk-fuzz-" + std::to_string(getpid()));
    s.level = s.root / "a" / "b" / "c";
    s.archive = s.level / "in.vpk";
    s.folder = s.level / "in";
    s.directory_file = s.level / "in_dir.vpk";
    s.parts[0] = s.level / "in_000.vpk";
    s.parts[1] = s.level / "in_001.vpk";
    s.directory_folder = s.level / "in_dir";
    std::error_code ignored;
    fs::remove_all(s.root, ignored);
    fs::create_directories(s.level);
    std::atexit([] {
      std::error_code ignore;
      fs::remove_all(sandbox().root, ignore);
    });
    return s;
  }();
  return box;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vpk fuzz: %s\n", what.c_str());
  std::abort();
}

// Nothing but a/, a/b/, a/b/c/, the archive files and the output folders
// (and what is below them).
void check_contained(const Sandbox& box) {
  const std::set<fs::path> allowed{box.root / "a", box.root / "a" / "b", box.level,
                                   box.archive,    box.folder,           box.directory_file,
                                   box.parts[0],   box.parts[1],         box.directory_folder};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(box.root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) die("cannot list the sandbox: " + error.message());
    if (it->path() == box.folder || it->path() == box.directory_folder) {
      it.disable_recursion_pending();
      continue;
    }
    if (!allowed.count(it->path())) die("written outside the output folder: " + it->path().string());
  }
}

// An independent decoder: code points from generic sequences, then the
// well-formedness rules (no overlong forms, no surrogates, nothing above U+10FFFF).
bool reference_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length;
    std::uint32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// True when `prefix` (1 to 3 bytes) can be completed into one well-formed sequence.
bool reference_extendable(std::string_view prefix) {
  for (int missing = 1; missing <= 3; ++missing) {
    for (unsigned second : {0x80u, 0x8Fu, 0x90u, 0x9Fu, 0xA0u, 0xBFu}) {
      std::string candidate(prefix);
      for (int k = 0; k < missing; ++k) {
        candidate += static_cast<char>(candidate.size() == 1 ? second : 0x80u);
      }
      if (reference_valid(candidate)) return true;
    }
  }
  return false;
}

void check_utf8(std::string_view bytes) {
  const auto error = validate_utf8(bytes);
  if (!error) {
    if (!reference_valid(bytes)) die("validator accepted invalid UTF-8");
    return;
  }
  if (!reference_valid(bytes.substr(0, error->valid_up_to))) die("valid_up_to covers invalid bytes");
  std::string_view rest = bytes.substr(error->valid_up_to);
  // A sequence is "open" when it is a prefix of a well-formed one (or one itself).
  auto open = [](std::string_view s) { return reference_valid(s) || reference_extendable(s); };
  if (error->error_len) {
    // The error length counts the bytes that still formed an open sequence;
    // with the next byte it no longer is one (or the lead byte alone is not).
    const std::size_t n = *error->error_len;
    if (n < 1 || n > 3 || n > rest.size()) die("error_len out of range");
    const bool bad_lead = n == 1 && !open(rest.substr(0, 1));
    if (!bad_lead && (!open(rest.substr(0, n)) || rest.size() <= n || open(rest.substr(0, n + 1)))) {
      die("error_len " + std::to_string(n) + " disagrees with the reference");
    }
  } else if (rest.empty() || rest.size() > 3 || !reference_extendable(rest)) {
    die("incomplete tail is not the prefix of a character");
  }
  if (!reference_valid(korvalinde::utf8_lossy(bytes))) die("lossy conversion is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_utf8(bytes.substr(0, 4096));

  const bool multi_part = size % 2 == 1;
  const fs::path& archive = multi_part ? box.directory_file : box.archive;
  const fs::path& folder = multi_part ? box.directory_folder : box.folder;
  if (!korvalinde::write_whole_file(archive, bytes)) die("cannot write the archive");
  if (multi_part) {
    for (const fs::path& part : box.parts) {
      if (!korvalinde::write_whole_file(part, bytes)) die("cannot write a part");
    }
  }
  const auto result = korvalinde::vpk::unpack_vpk(archive.string());
  if (result) {
    if (*result != "解包成功: " + folder.string()) die("unexpected success text: " + *result);
  } else if (result.error().empty() || validate_utf8(result.error())) {
    die("bad error text: " + result.error());
  }
  check_contained(box);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
