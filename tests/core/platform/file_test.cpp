/*
 * Tests the File open modes, seeking, truncation and reading through a small buffer. It also
 * checks that a failure carries os_error_text for the operating system's error number.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {
using testing::TempDir;

// Views the characters as bytes without copying them, in the form write_all takes.
std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Reads to the end in 3-byte pieces and stops on a read error or on a read that returns zero
// bytes.
std::string read_text(const std::filesystem::path& path) {
  auto file = File::open(path, File::Mode::Read);
  EXPECT_TRUE(file) << file.error();
  std::string out;
  std::array<std::byte, 3> chunk{};  // small on purpose: reads loop
  for (;;) {
    auto n = file->read(chunk);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}

// CreateAppend writes after the existing bytes. ReadWriteCreate keeps all 11 bytes, so writing
// 'WORLD' at offset 6 overwrites 'world', and truncate(8) then leaves 'hello WO'. Finally
// write_whole_file replaces the whole content.
TEST(File, ModesWriteWhatTheySay) {
  TempDir dir;
  const auto path = dir / "f.bin";
  ASSERT_TRUE(write_whole_file(path, "hello"));
  {
    auto append = File::open(path, File::Mode::CreateAppend);
    ASSERT_TRUE(append);
    ASSERT_TRUE(append->write_all(bytes(" world")));
  }
  EXPECT_EQ(read_text(path), "hello world");
  {
    auto patch = File::open(path, File::Mode::ReadWriteCreate);
    ASSERT_TRUE(patch);
    EXPECT_EQ(*patch->size(), 11u);
    ASSERT_TRUE(patch->seek(6));
    ASSERT_TRUE(patch->write_all(bytes("WORLD")));
    ASSERT_TRUE(patch->truncate(8));
  }
  EXPECT_EQ(read_text(path), "hello WO");
  ASSERT_TRUE(write_whole_file(path, "x"));
  EXPECT_EQ(read_text(path), "x");
}

TEST(File, FailuresCarryTheOsText) {
  TempDir dir;
  auto missing = File::open(dir / "missing", File::Mode::Read);
  ASSERT_FALSE(missing);
  // ENOENT and ERROR_FILE_NOT_FOUND share the number 2.
  EXPECT_EQ(missing.error(), os_error_text(2));
  if (!kWindowsPathRules) {
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  }
  // Opening a folder for writing fails with the text for kFolderIsNotAFileError.
  auto is_dir = File::open(dir.path(), File::Mode::CreateTruncate);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error(), os_error_text(kFolderIsNotAFileError));
  // Wine offers /dev/full too.
  auto full = File::open("/dev/full", File::Mode::CreateTruncate);
  ASSERT_TRUE(full);
  auto written = full->write_all(bytes("data"));
  ASSERT_FALSE(written);
  const int disk_full = kWindowsPathRules ? 112 : 28;  // ERROR_DISK_FULL, ENOSPC
  EXPECT_EQ(written.error(), os_error_text(disk_full));
}

}  // namespace
}  // namespace korvalinde
