// Stands in for a release's installer in the update tests: records how it was
// started (its command line, each argument, the file it runs from) and a
// hash of its own bytes into the file KORVALINDE_STANDIN_RECORD names, as
// one JSON object, then ends.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int wmain() {
  const wchar_t* record = _wgetenv(L"KORVALINDE_STANDIN_RECORD");
  if (record == nullptr) return 2;
  std::vector<wchar_t> module(32768);
  DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  if (length == 0 || length >= module.size()) return 3;
  // Our own bytes, read while the updater may still hold the file open.
  unsigned long long hash = 14695981039346656037ull;
  unsigned long long size = 0;
  HANDLE self = CreateFileW(module.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (self == INVALID_HANDLE_VALUE) return 4;
  std::vector<unsigned char> buffer(1 << 16);
  DWORD got = 0;
  while (ReadFile(self, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
    size += got;
  }
  CloseHandle(self);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string text = "{\"command_line\":" + json_string(utf8(GetCommandLineW())) + ",\"arguments\":[";
  for (int i = 1; argv && i < argc; ++i) text += (i > 1 ? "," : "") + json_string(utf8(argv[i]));
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, "],\"size\":%llu,\"fnv64\":\"%016llx\",\"program\":", size, hash);
  text += numbers + json_string(utf8(module.data())) + "}\n";
  // Written whole under a temporary name, then renamed, so a reader never sees half.
  std::wstring temporary = std::wstring(record) + L".tmp";
  HANDLE out = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 5;
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(out);
  return MoveFileExW(temporary.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 6;
}
