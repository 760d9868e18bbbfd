/*
 * Platform-independent parts of File: the move operations and the destructor build on each
 * system's close, copy_through_buffer is the chunked copy that copy_to falls back on, and
 * delete_file and write_whole_file are helpers over std::filesystem and File::open.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "platform/platform.h"

namespace korvalinde {

Expected<void> delete_file(const std::filesystem::path& path) {
  std::error_code error;
  // Checked first because std::filesystem::remove would also delete an empty folder; a folder is
  // refused with the system's own folder-as-file text.
  if (std::filesystem::is_directory(path, error)) return fail(os_error_text(kFolderIsNotAFileError));
  // remove returns false with no error code for a missing path, which counts as success.
  if (!std::filesystem::remove(path, error) && error) return fail(os_error_text(error));
  return {};
}

// Ownership moves with the handle; both systems use -1 for "none".
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Self-assignment is skipped, or close would end the handle that is about to be taken over.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { (void)close(); }

Expected<std::uint64_t> copy_through_buffer(File& source, File& target, std::uint64_t length) {
  std::array<std::byte, kCopyChunk> chunk;
  std::uint64_t copied = 0;
  while (copied < length) {
    // Each pass asks for at most one chunk; e.g. length 20000 reads 8192, 8192, then 3616.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, chunk.size()));
    auto got = source.read(std::span(chunk.data(), want));
    if (!got) return std::move(got).take_error();
    // 0 means the source ended before `length`; the count so far is returned.
    if (*got == 0) break;
    if (auto written = target.write_all(std::span(chunk.data(), *got)); !written)
      return std::move(written).take_error();
    copied += *got;
  }
  return copied;
}

Expected<void> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> data) {
  auto file = File::open(path, File::Mode::CreateTruncate);
  if (!file) return std::move(file).take_error();
  if (auto written = file->write_all(data); !written) return written;
  // Closed explicitly so a failure on closing reaches the caller instead of being dropped by the
  // destructor.
  return file->close();
}

Expected<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  return write_whole_file(path, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace korvalinde
