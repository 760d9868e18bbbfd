#pragma once
// A file handle whose failures carry the operating system's own text
// ("<message> (os error N)"). Closed when the object goes away.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/expected.h"

namespace korvalinde {

class File {
 public:
  enum class Mode {
    Read,            // existing file, read only
    CreateTruncate,  // write; created or emptied
    CreateAppend,    // write at the end; created when missing
    ReadWriteCreate,  // read and write; created when missing, kept otherwise
    CreateNew         // write; fails when anything already has the name (never opens an existing file)
  };

  static Expected<File> open(const std::filesystem::path& path, Mode mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buffer.size() bytes; 0 at end of file.
  Expected<std::size_t> read(std::span<std::byte> buffer);
  Expected<void> write_all(std::span<const std::byte> data);
  // Copies up to `length` bytes from this file's position to `target`'s
  // position, advancing both, and returns how many were copied: fewer only
  // when this file ends first. Memory stays flat whatever the length: the
  // kernel copies where the system can (copy_file_range on Linux), otherwise
  // copy_through_buffer moves kCopyChunk bytes at a time.
  Expected<std::uint64_t> copy_to(File& target, std::uint64_t length);
  Expected<void> seek(std::uint64_t offset);
  Expected<std::uint64_t> size();
  Expected<void> truncate(std::uint64_t length);
  Expected<void> flush_to_disk();
  // Closes now, reporting a failure that a destructor would have to drop.
  Expected<void> close();

 private:
  using Handle = std::intptr_t;
  explicit File(Handle handle) : handle_(handle) {}
  Handle handle_ = -1;
};

// The portable copy: read and write kCopyChunk bytes at a time, from each
// file's position, until `length` bytes or the end of `source`. Returns the
// bytes copied. (File::copy_to on a system without an in-kernel copy.)
inline constexpr std::size_t kCopyChunk = 8192;
Expected<std::uint64_t> copy_through_buffer(File& source, File& target, std::uint64_t length);

// Deletes a file, never a folder: a folder is refused with the system's own
// text for that ("Is a directory" / "Access is denied"). A missing file is no
// failure.
Expected<void> delete_file(const std::filesystem::path& path);
// The system's error code for deleting a folder as a file.
extern const int kFolderIsNotAFileError;

// Writes the whole file, replacing any previous content.
Expected<void> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> data);
Expected<void> write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korvalinde
