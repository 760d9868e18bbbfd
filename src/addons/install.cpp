// Installing a downloaded add-on: check the archive, then copy it into
// addons/ through a temporary file and a rename.
#include <algorithm>
#include <system_error>

#include "addons/addons.h"
#include "addons/keyvalues.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "vpk/archive.h"
#include "vpk/vpk.h"

namespace korvalinde::addons {
namespace fs = std::filesystem;
namespace {

// Eight MiB (8 << 20 = 8,388,608 bytes) is the most one copy_to call moves, so progress is
// reported between slices of at most this size.
constexpr std::uint64_t kCopySlice = std::uint64_t{8} << 20;

// The size is read once, and the loop copies until that many bytes have moved; for a 20 MiB file
// the slices are 8, 8 and 4 MiB and progress sees 8, 16 and 20 of 20 MiB. The data is flushed to
// disk before close, so the caller renames a complete file.
Expected<void> copy_file_to(const fs::path& source, const fs::path& target, const InstallOptions& options) {
  auto in = File::open(source, File::Mode::Read);
  if (!in) return std::move(in).take_error();
  auto size = in->size();
  if (!size) return std::move(size).take_error();
  auto out = File::open(target, File::Mode::CreateTruncate);
  if (!out) return std::move(out).take_error();
  std::uint64_t done = 0;
  while (done < *size) {
    auto copied = in->copy_to(*out, std::min(kCopySlice, *size - done));
    if (!copied) return std::move(copied).take_error();
    // A zero-byte slice before the known size is reached means the source shrank; without this
    // check the loop would never end.
    if (*copied == 0) return fail("复制时源文件变短了: " + path_to_utf8(source));
    done += *copied;
    if (options.progress) options.progress(done, *size);
  }
  if (auto flushed = out->flush_to_disk(); !flushed) return flushed;
  return out->close();
}

}  // namespace

// Every check runs before any byte is written: a regular file, a .vpk extension in any case, not a
// multipart name, and an existing addons folder. Then every entry's CRC is verified, and only then
// does the copy start.
Expected<fs::path> install_addon(const fs::path& game, const fs::path& archive, const InstallOptions& options) {
  const std::string shown = path_to_utf8(archive);
  const std::string name = path_to_utf8(archive.filename());
  std::error_code error;
  if (!fs::is_regular_file(archive, error)) return fail("不是文件, 未安装: " + shown);
  if (!equals_ignoring_case(path_to_utf8(archive.extension()), ".vpk")) return fail("不是 .vpk 文件, 未安装: " + shown);
  if (vpk::multipart_stem(shown)) return fail("多分卷存档 (_dir.vpk) 不能作为模组安装: " + shown);
  const fs::path addons = game / "addons";
  if (!fs::is_directory(addons, error)) return fail("游戏文件夹中没有 addons 文件夹: " + path_to_utf8(addons));

  std::uint64_t mismatches = 0;
  // The callback counts mismatched entries. An unreadable archive and a nonzero count both refuse
  // the install.
  auto summary = vpk::verify_vpk(shown, [&](const std::string&) { ++mismatches; });
  if (!summary) return fail("存档已损坏, 未安装: " + shown + ": " + summary.error());
  if (mismatches != 0)
    return fail("存档已损坏, 未安装: " + shown + ": " + std::to_string(mismatches) + " 个条目的 CRC 不匹配");

  const fs::path target = addons / archive.filename();
  // This early check avoids a useless copy. With replace set, the later rename overwrites the
  // existing file.
  if (!options.replace && fs::exists(target, error)) return fail("模组已存在: addons/" + name);
  // The temporary file sits in addons/ itself, so the rename stays inside one folder. Its name
  // ends in ".korvalinde-part" rather than ".vpk", so the listing's is_vpk_name never counts a
  // half-copied add-on.
  fs::path temporary = addons / ("." + name + ".korvalinde-part");
  auto copied = copy_file_to(archive, temporary, options);
  // The check is repeated because the target may have appeared while the copy ran.
  if (copied && !options.replace && fs::exists(target, error)) copied = fail("模组已存在: addons/" + name);
  if (copied) {
    fs::rename(temporary, target, error);
    if (!error) return target;
    copied = fail("无法写入 " + path_to_utf8(target) + ": " + os_error_text(error));
  }
  // Any failure after the copy began removes the temporary file. A removal error is ignored so
  // that the message still names the first failure.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return fail("安装失败: " + shown + ": " + copied.error());
}

}  // namespace korvalinde::addons
