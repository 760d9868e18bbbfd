#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"
#include "platform/platform.h"

namespace korvalinde {
namespace {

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
  }
  return O_RDONLY;
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Expected<File> File::open(const std::filesystem::path& path, Mode mode) {
  int fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  return File(fd);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { (void)close(); }

Expected<std::size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

Expected<void> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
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
  if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
  return {};
}

}  // namespace korvalinde
