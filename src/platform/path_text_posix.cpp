#include "base/utf8.h"
#include "platform/path_text.h"

namespace korvalinde {

// Linux names are bytes, taken as UTF-8 both ways.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::vector<std::string> utf8_program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace korvalinde
