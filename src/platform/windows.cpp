// Windows: known folders, explorer with "/select,", ShellExecute, and a
// restart through CreateProcess.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h must come before the other Windows headers.
#include <windows.h>
// (kept apart so that include sorting leaves windows.h first)
#include <knownfolders.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "platform/install_windows.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/process_memory.h"
#include "platform/spawn.h"

namespace korvalinde {
namespace fs = std::filesystem;

// GetLastError must be read before any other system call on this thread, or it reports that call's
// result instead.
std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

namespace {

// What ShellExecute is given: a local file or folder by its drive path, or a
// web address. Anything else names a protocol handler (ms-msdt:, search-ms:,
// …) that ShellExecute would start, or a share on another machine.
bool is_file_or_web_address(const std::string& target) {
  // An embedded NUL would end the wide string ShellExecute sees, so the text checked here would
  // differ from the target opened.
  if (target.find('\0') != std::string::npos) return false;
  // Accepts "C:\x" or "c:/x"; "\\host\share" and relative paths fail this test.
  const bool drive_path = target.size() >= 3 && std::isalpha(static_cast<unsigned char>(target[0])) &&
                          target[1] == ':' && (target[2] == '\\' || target[2] == '/');
  return drive_path || starts_with_ignoring_case(target, "http://") || starts_with_ignoring_case(target, "https://");
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call measures the UTF-16 length, the second fills a string of exactly that size.
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

Expected<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(result)) {
    // The returned buffer is freed on failure as well; when it is null this does nothing.
    CoTaskMemFree(raw);
    // HRESULT_CODE keeps the low 16 bits, the Win32 error code when the failure wraps one.
    return fail(os_error_text(static_cast<int>(HRESULT_CODE(result))));
  }
  fs::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

// One argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quote_argument(const std::wstring& arg) {
  // Backslashes are doubled only before a quote or the closing quote: `a"b` becomes `"a\"b"`,
  // `C:\dir\` becomes `"C:\dir\\"`, and an empty argument becomes `""`.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so the closing quote is not read as escaped.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

bool create_process(const std::wstring& program, const std::wstring& command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command-line buffer, so it receives a writable copy.
  std::wstring mutable_line = command_line;
  // With an empty program the first token of the command line names what to start. Both handles
  // are closed at once: the child is never waited on.
  BOOL started = CreateProcessW(program.empty() ? nullptr : program.c_str(), mutable_line.data(), nullptr, nullptr,
                                FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  if (!started) return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

class WindowsPlatform final : public Platform {
 public:
  Expected<fs::path> roaming_data_dir() override { return joined(FOLDERID_RoamingAppData); }
  Expected<fs::path> local_data_dir() override { return joined(FOLDERID_LocalAppData); }
  Expected<fs::path> downloads_dir() override { return known_folder(FOLDERID_Downloads); }

  void reveal_in_file_manager(const std::string& path) override {
    // explorer reads "/select," and the path as two arguments.
    spawn_detached({"explorer", "/select,", path});
  }

  void open_with_default_app(const std::string& path) override {
    if (!is_file_or_web_address(path)) return;
    std::wstring wide = widen(path);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  [[noreturn]] void restart_process() override {
    std::fflush(nullptr);
    // 32768 wide characters fits the longest extended-length path; a length equal to the buffer
    // size means the name was cut, and no restart is tried.
    std::vector<wchar_t> program(32768);
    DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length > 0 && length < program.size()) {
      int argc = 0;
      LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
      std::wstring line = quote_argument(program.data());
      // When the command line cannot be split, the program restarts without arguments.
      for (int i = 1; argv && i < argc; ++i) line += L" " + quote_argument(argv[i]);
      if (argv) LocalFree(argv);
      create_process(program.data(), line);
    }
    // _Exit runs no destructors or exit handlers, hence the flush above; the status is 0 even if
    // the new process did not start.
    std::_Exit(0);
  }

 private:
  // A failure from the known folder is passed on unchanged.
  static Expected<fs::path> joined(REFKNOWNFOLDERID id) {
    auto base = known_folder(id);
    if (!base) return base;
    return *base / kAppIdentifier;
  }
};

}  // namespace

Expected<void> run_installer_and_exit(const std::filesystem::path& installer) {
  const std::wstring path = installer.wstring();
  bool started = false;
  // The extension is compared without regard to case, so ".MSI" also goes through msiexec.
  if (_wcsicmp(installer.extension().c_str(), L".msi") == 0) {
    // A Windows Installer package is run by msiexec from the system folder,
    // named in full: a bare name would be searched for beside this program
    // and in the current folder first.
    std::vector<wchar_t> system(MAX_PATH);
    const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    // A length at or above the buffer size means the folder name did not fit.
    if (length == 0 || length >= system.size()) return fail("Cannot start the installer: " + last_os_error_text());
    const std::wstring msiexec = std::wstring(system.data(), length) + L"\\msiexec.exe";
    started = create_process(msiexec, quote_argument(msiexec) + L" /i " + quote_argument(path));
  } else {
    started = create_process(path, quote_argument(path));
  }
  if (!started) return fail("Cannot start the installer: " + last_os_error_text());
  // Reached only once the installer runs; this process then ends with status 0 so the installer
  // can replace its files.
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string find_on_path(const std::string& name) {
  std::wstring wide = widen(name);
  std::vector<wchar_t> found(MAX_PATH * 4);
  // ".exe" is added only when the name has no extension; a result that does not fit, or no match,
  // gives an empty string.
  DWORD length = SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (length == 0 || length >= found.size()) return {};
  std::wstring path(found.data(), length);
  return path_to_utf8(fs::path(path));
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring line;
  for (const auto& arg : argv) line += (line.empty() ? L"" : L" ") + quote_argument(widen(arg));
  // When lookup fails the program is empty, and CreateProcessW resolves the first token of the
  // line itself.
  return create_process(widen(find_on_path(argv[0])), line);
}

bool spawn_detached_with_fallback(const std::vector<std::string>& first, const std::vector<std::string>& fallback) {
  // The fallback starts only when `first` cannot be started; the exit status of `first` is not
  // checked here.
  return spawn_detached(first) || (!fallback.empty() && spawn_detached(fallback));
}

bool running_as_root() { return false; }

const char* native_platform_name() {
#if defined(_M_X64) || defined(__x86_64__)
  return "windows-x86_64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "windows-aarch64";
#else
#error "no update platform name for this processor"
#endif
}

std::uint64_t peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  // A failed query reports 0 bytes.
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return counters.PeakWorkingSetSize;
}

bool standard_error_is_terminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so output redirected to a file or a pipe
  // counts as no terminal.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::unique_ptr<Platform> make_native_platform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace korvalinde
