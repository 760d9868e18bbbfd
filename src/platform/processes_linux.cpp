// Linux: the process list is /proc. A process is matched by the file name of
// its executable, of its first argument, or by its command name (which the
// kernel cuts to 15 bytes).
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/processes.h"

namespace korvalinde {
namespace {

// Keeps the text after the last '/', or the whole string when there is none: "/usr/bin/hl2_linux"
// gives "hl2_linux".
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file that cannot be opened or read leaves `text` empty, so an unreadable /proc entry yields ""
// and matches nothing.
std::string first_line_of(const std::string& path, char end) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, end);
  return text;
}

// cmdline holds the arguments separated by NUL bytes; each piece, the program name included, must
// equal `argument` exactly.
bool has_argument(const std::string& pid, std::string_view argument) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  for (std::string piece; std::getline(in, piece, '\0');) {
    if (piece == argument) return true;
  }
  return false;
}

bool runs(const std::string& pid, std::string_view executable) {
  const std::string dir = "/proc/" + pid;
  char target[PATH_MAX];
  // readlink does not add a terminating NUL, so the returned length bounds the string; it fails
  // for processes the user may not inspect, which then fall through to cmdline and comm.
  const ssize_t length = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string exe(target, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" to the link when the executable file was removed or replaced
    // since the process started.
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (base_name(exe) == executable) return true;
  }
  if (base_name(first_line_of(dir + "/cmdline", '\0')) == executable) return true;
  const std::string comm = first_line_of(dir + "/comm", '\n');
  // comm holds at most 15 bytes of the name, so a 20-byte executable name is compared by its first
  // 15 bytes.
  return !comm.empty() && comm == executable.substr(0, 15);
}

}  // namespace

bool process_running_with_argument(std::string_view executable, std::string_view argument) {
  if (executable.empty()) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    // Only entries made wholly of digits are process ids; names like "self" are skipped.
    if (name[0] < '0' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    // An empty argument means the executable alone decides.
    if (runs(name, executable) && (argument.empty() || has_argument(name, argument))) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool process_running(std::string_view executable) { return process_running_with_argument(executable, {}); }

}  // namespace korvalinde
