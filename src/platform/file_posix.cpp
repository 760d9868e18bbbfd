/*
 * POSIX side of File: the handle holds a file descriptor, failures become text from errno, and
 * read, write and close tolerate EINTR. On Linux copy_to first lets the kernel copy with
 * copy_file_range, then hands whatever remains to copy_through_buffer, which also settles where
 * the source ends.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/file.h"
#include "platform/platform.h"

namespace korvalinde {
namespace {

// Maps each Mode to open(2) flags; O_EXCL with O_CREAT makes CreateNew fail whenever the name
// already exists.
int open_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read:
      return O_RDONLY;
    case File::Mode::CreateTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::CreateAppend:
      return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::ReadWriteCreate:
      return O_RDWR | O_CREAT;
    case File::Mode::CreateNew:
      return O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only with a value outside the enum.
  return O_RDONLY;
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

const int kFolderIsNotAFileError = EISDIR;

Expected<File> File::open(const std::filesystem::path& path, Mode mode) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts; a created file gets mode
  // 0644, less the umask.
  int fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  return File(fd);
}

Expected<std::size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

Expected<void> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the span is advanced past what was written and the
    // rest sent on the next pass.
    ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<std::uint64_t> File::copy_to(File& target, std::uint64_t length) {
  std::uint64_t copied = 0;
#ifdef __linux__
  // In the kernel, from position to position. Where the kernel cannot
  // (another file system on older kernels, special files, no support), the
  // rest goes through the buffer; a short count of 0 before `length` may be
  // a file system that does not report its data this way, so the buffer has
  // the last word on the end of the file.
  while (copied < length) {
    // Each call asks for at most 1 GiB; e.g. 3 GiB needs at least three calls.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, std::uint64_t{1} << 30));
    // Null offsets make the kernel read and write at both descriptors' current positions and
    // advance them.
    ssize_t n = ::copy_file_range(fd_of(handle_), nullptr, fd_of(target.handle_), nullptr, want, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // These codes mean the kernel cannot do this copy, so the loop ends and the buffer copies the
    // rest; any other error is returned.
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
        errno != EPERM && errno != ETXTBSY) {
      return fail(last_os_error_text());
    }
    // Also reached on n == 0, which may or may not be the end of the source.
    break;
  }
#endif
  if (copied == length) return copied;
  auto rest = copy_through_buffer(*this, target, length - copied);
  if (!rest) return std::move(rest).take_error();
  return copied + *rest;
}

Expected<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_os_error_text());
  return {};
}

Expected<std::uint64_t> File::size() {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return fail(last_os_error_text());
  return static_cast<std::uint64_t>(info.st_size);
}

Expected<void> File::truncate(std::uint64_t length) {
  if (::ftruncate(fd_of(handle_), static_cast<off_t>(length)) != 0) return fail(last_os_error_text());
  return {};
}

Expected<void> File::flush_to_disk() {
  if (::fsync(fd_of(handle_)) != 0) return fail(last_os_error_text());
  return {};
}

Expected<void> File::close() {
  if (handle_ < 0) return {};
  int fd = fd_of(std::exchange(handle_, -1));
  // EINTR is not reported: the descriptor is treated as closed either way, and handle_ is already
  // -1, so it is never closed a second time.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
  return {};
}

}  // namespace korvalinde
