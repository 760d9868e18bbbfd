/*
 * Windows side of File: the HANDLE is kept as an integer, each Mode maps to a CreateFileW access
 * right and disposition, and each failure takes its text from last_os_error_text. ReadFile and
 * WriteFile count in DWORD, so one call handles at most kMaxChunk bytes. copy_to has no kernel
 * copy here and always uses copy_through_buffer.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file.h"
#include "platform/platform.h"

namespace korvalinde {
namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct OpenFlags {
  DWORD access;
  DWORD disposition;
};

// CREATE_ALWAYS empties an existing file, OPEN_ALWAYS keeps it, CREATE_NEW fails on an existing
// name; FILE_APPEND_DATA without GENERIC_WRITE makes every write land at the end.
OpenFlags flags_for(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read:
      return {GENERIC_READ, OPEN_EXISTING};
    case File::Mode::CreateTruncate:
      return {GENERIC_WRITE, CREATE_ALWAYS};
    case File::Mode::CreateAppend:
      return {FILE_APPEND_DATA, OPEN_ALWAYS};
    case File::Mode::ReadWriteCreate:
      return {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS};
    case File::Mode::CreateNew:
      return {GENERIC_WRITE, CREATE_NEW};
  }
  return {GENERIC_READ, OPEN_EXISTING};
}

// 1 GiB, well below the DWORD limit of one ReadFile or WriteFile call.
constexpr DWORD kMaxChunk = 1u << 30;

}  // namespace

const int kFolderIsNotAFileError = ERROR_ACCESS_DENIED;

Expected<File> File::open(const std::filesystem::path& path, Mode mode) {
  const OpenFlags flags = flags_for(mode);
  // Sharing read, write and delete lets other handles read, change, delete or rename the file
  // while this one stays open.
  HANDLE handle = CreateFileW(path.c_str(), flags.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, flags.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Expected<std::size_t> File::read(std::span<std::byte> buffer) {
  DWORD got = 0;
  // A larger buffer is filled only in part; the caller sees a shorter count, not end of file
  // (which is 0).
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxChunk));
  if (!ReadFile(native(handle_), buffer.data(), wanted, &got, nullptr)) return fail(last_os_error_text());
  return static_cast<std::size_t>(got);
}

Expected<void> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxChunk));
    if (!WriteFile(native(handle_), data.data(), chunk, &written, nullptr)) return fail(last_os_error_text());
    // WriteFile may write less than asked; the rest goes out on the next pass.
    data = data.subspan(written);
  }
  return {};
}

Expected<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(native(handle_), position, nullptr, FILE_BEGIN)) return fail(last_os_error_text());
  return {};
}

Expected<std::uint64_t> File::size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(native(handle_), &size)) return fail(last_os_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Expected<void> File::truncate(std::uint64_t length) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &info, sizeof(info))) {
    return fail(last_os_error_text());
  }
  return {};
}

Expected<std::uint64_t> File::copy_to(File& target, std::uint64_t length) {
  return copy_through_buffer(*this, target, length);
}

Expected<void> File::flush_to_disk() {
  if (!FlushFileBuffers(native(handle_))) return fail(last_os_error_text());
  return {};
}

Expected<void> File::close() {
  // -1 marks no handle; handle_ is reset before CloseHandle, so a failed close is never retried on
  // the same handle.
  if (handle_ == -1) return {};
  HANDLE handle = native(std::exchange(handle_, -1));
  if (!CloseHandle(handle)) return fail(last_os_error_text());
  return {};
}

}  // namespace korvalinde
