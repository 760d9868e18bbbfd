// windows.h must come before the other Windows headers; include sorting
// would move it.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include "platform/path_text.h"

namespace korvalinde {

namespace {

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate (legal in NTFS names) becomes U+FFFD
// instead of throwing as path::u8string() may.
std::string utf16_to_utf8(std::wstring_view native) {
  std::string out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    char32_t unit = static_cast<char16_t>(native[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size()) {
      char32_t low = static_cast<char16_t>(native[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_code_point(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) { return utf16_to_utf8(path.native()); }

// argv is in the ANSI code page; the wide command line has every character.
std::vector<std::string> utf8_program_arguments(int /*argc*/, char** /*argv*/) {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(utf16_to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace korvalinde
