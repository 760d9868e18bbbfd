#include <string_view>

#include "platform/file.h"

namespace korvalinde {

Expected<void> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> data) {
  auto file = File::open(path, File::Mode::CreateTruncate);
  if (!file) return std::move(file).take_error();
  if (auto written = file->write_all(data); !written) return written;
  return file->close();
}

Expected<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  return write_whole_file(path, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace korvalinde
