// Linux: XDG folders, the freedesktop file manager interface, xdg-open.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/ascii.h"
#include "platform/install_posix.h"
#include "platform/platform.h"
#include "platform/process_memory.h"
#include "platform/spawn.h"

// The process environment, passed unchanged to execve and posix_spawn.
extern char** environ;

namespace korvalinde {
namespace fs = std::filesystem;

// Reads errno, so it must run before any other call can change it.
std::string last_os_error_text() { return os_error_text(errno); }

namespace {

// What xdg-open is given: a local file or folder by its absolute path, or a
// web address. Anything else names a scheme that xdg-open would hand to
// whatever program has claimed it.
bool is_file_or_web_address(const std::string& target) {
  // A NUL byte would end the argument early when handed to the program, so such a target is
  // refused.
  if (target.empty() || target.find('\0') != std::string::npos) return false;
  // Only an absolute path counts as a file; a relative one is refused.
  if (target.front() == '/') return true;
  return starts_with_ignoring_case(target, "http://") || starts_with_ignoring_case(target, "https://");
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Expected<fs::path> home_dir() {
  std::string home = env_or_empty("HOME");
  // HOME comes first; the password database is asked only when HOME is unset or empty.
  if (!home.empty()) return fs::path(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return fail("No home directory found");
}

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Expected<fs::path> data_home() {
  fs::path configured = env_or_empty("XDG_DATA_HOME");
  // An unset XDG_DATA_HOME gives an empty path, which is not absolute, so it falls back like a
  // relative one.
  if (configured.is_absolute()) return configured;
  auto home = home_dir();
  if (!home) return home;
  return *home / ".local" / "share";
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<fs::path> configured_download_dir(const fs::path& home) {
  fs::path config = env_or_empty("XDG_CONFIG_HOME");
  if (!config.is_absolute()) config = home / ".config";
  // A missing file makes the first getline fail, so the result is nullopt.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    // rfind(key, 0) is a prefix test: only lines starting with the key are read.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // e.g. "$HOME/Downloads" gives home/"Downloads"; relative_path drops the leading slash so the
    // / operator appends instead of replacing home.
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    // A relative value is skipped and later lines are still searched.
    if (fs::path(value).is_absolute()) return fs::path(value);
  }
  return std::nullopt;
}

// The pointers point into `args`, which must outlive the result and stay unchanged; the final
// nullptr ends argv for execve.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& arg : args) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

std::string file_uri(const std::string& path) {
  // Every byte other than an alphanumeric character or one of /-._~ is percent-encoded as two hex
  // digits, e.g. a space becomes %20.
  std::string absolute = fs::absolute(path).string();
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::vector<std::string> read_own_arguments() {
  // cmdline holds the arguments, argv[0] included, each ended by a NUL byte; each getline with
  // '\0' yields one.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

[[noreturn]] void exec_or_exit(const std::string& program, char** argv);

class LinuxPlatform final : public Platform {
 public:
  // Roaming and local data share one folder on Linux.
  Expected<fs::path> roaming_data_dir() override { return app_dir(); }
  Expected<fs::path> local_data_dir() override { return app_dir(); }

  // user-dirs.dirs comes first, then ~/Downloads only if it exists as a folder; otherwise an
  // error.
  Expected<fs::path> downloads_dir() override {
    auto home = home_dir();
    if (!home) return home;
    if (auto configured = configured_download_dir(*home)) return *configured;
    fs::path fallback = *home / "Downloads";
    std::error_code ignored;
    if (fs::is_directory(fallback, ignored)) return fallback;
    return fail("No Downloads folder is configured");
  }

  void reveal_in_file_manager(const std::string& path) override {
    // Asks the file manager over D-Bus to show the item; the empty string is the startup id.
    // --print-reply makes dbus-send wait up to 3000 ms for the answer, so its exit status tells
    // the fallback logic whether a service took the request.
    std::vector<std::string> show_items = {"dbus-send",
                                           "--session",
                                           "--print-reply",
                                           "--reply-timeout=3000",
                                           "--dest=org.freedesktop.FileManager1",
                                           "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "array:string:" + file_uri(path),
                                           "string:"};
    // Without a file manager service, open the folder itself, but only one
    // that is there: xdg-open would hand anything else to whatever claims it.
    const fs::path parent = fs::path(path).parent_path();
    std::error_code error;
    std::vector<std::string> open_parent;
    // Without a usable parent, open_parent stays empty and only the D-Bus call is tried.
    if (parent.is_absolute() && fs::is_directory(parent, error)) open_parent = {"xdg-open", parent.string()};
    spawn_detached_with_fallback(show_items, open_parent);
  }

  void open_with_default_app(const std::string& path) override {
    // Any other target is ignored without an error.
    if (is_file_or_web_address(path)) spawn_detached({"xdg-open", path});
  }

  [[noreturn]] void restart_process() override {
    std::error_code error;
    // /proc/self/exe names the running program even when it was started through a link or a
    // relative path.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    // Flushed now because the child's execve and this process's _Exit both discard unwritten stdio
    // buffers.
    std::fflush(nullptr);
    if (!error) {
      std::vector<std::string> args = read_own_arguments();
      // With no arguments read, argv[0] becomes the program path.
      if (args.empty()) args.push_back(program.string());
      auto argv = c_argv(args);
      const std::string program_path = program.string();
      // The child turns into a new copy of the program; this process ends with status 0 whether or
      // not the fork or exec worked.
      if (fork() == 0) {
        // The new instance must not inherit this one's descriptors: a
        // listening socket or a lock it holds would still be "in use".
        syscall(SYS_close_range, 3U, ~0U, 0U);
        exec_or_exit(program_path, argv.data());
      }
    }
    // _Exit skips atexit handlers and static destructors.
    std::_Exit(0);
  }

 private:
  // <data home>/<kAppIdentifier>.
  static Expected<fs::path> app_dir() {
    auto base = data_home();
    if (!base) return base;
    return *base / kAppIdentifier;
  }
};

// Runs in a forked child of a possibly multi-threaded process: only
// async-signal-safe calls from here on.
[[noreturn]] void exec_or_exit(const std::string& program, char** argv) {
  // execve returns only on failure; 127 is the shell's usual status for a program that could not
  // be run.
  execve(program.c_str(), argv, environ);
  _exit(127);
}

}  // namespace

std::string find_on_path(const std::string& name) {
  // A name with a slash is a path and is not searched; it is returned only when executable.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path_list = env_or_empty("PATH");
  // An unset or empty PATH falls back to a fixed list of system folders.
  if (path_list.empty()) path_list = "/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path_list);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are skipped rather than taken as the current folder.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool spawn_detached_with_fallback(const std::vector<std::string>& first, const std::vector<std::string>& fallback) {
  // Everything is prepared before fork: the children only exec, wait and exit.
  std::vector<std::string> first_args = first;
  std::vector<std::string> fallback_args = fallback;
  // Resolved before fork: find_on_path allocates and reads the environment, which the forked
  // children do not.
  std::string first_program = find_on_path(first.at(0));
  std::string fallback_program = fallback.empty() ? std::string() : find_on_path(fallback.at(0));
  // False only when neither program can be found.
  if (first_program.empty() && fallback_program.empty()) return false;
  auto first_argv = c_argv(first_args);
  auto fallback_argv = c_argv(fallback_args);

  // Three levels: this process waits for the middle one, the middle one exits at once, and its
  // child (the grandchild) runs the programs.
  pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    // The middle process exits at once so the program is re-parented and
    // never left as a zombie; a grandchild does the work.
    if (fork() != 0) _exit(0);
    // stdin comes from /dev/null; stdout is redirected only in the worker running the first
    // program, which hides dbus-send's printed reply, while the fallback keeps the inherited
    // output.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
    }
    // With no fallback the grandchild runs the first program directly.
    if (fallback_program.empty()) exec_or_exit(first_program, first_argv.data());
    if (!first_program.empty()) {
      // A worker runs the first program; the fallback runs only if that worker could not be
      // started, was killed, or exited non-zero.
      pid_t worker = fork();
      if (worker == 0) {
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        exec_or_exit(first_program, first_argv.data());
      }
      int status = 0;
      // Exit status 0 from the first program: the fallback is not needed.
      if (worker > 0 && waitpid(worker, &status, 0) == worker && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        _exit(0);
      }
    }
    // Reached when the first program is missing or failed; fallback_program is non-empty here,
    // since an empty one exec'ed the first program above.
    exec_or_exit(fallback_program, fallback_argv.data());
  }
  int status = 0;
  // Reaps only the middle process, which exits at once; the started programs are not waited for.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // True means a program was found and the first fork worked, not that any program ran
  // successfully.
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv) { return spawn_detached_with_fallback(argv, {}); }

bool running_as_root() { return geteuid() == 0; }

namespace {

// Reads both pipes until they close or the deadline passes.
bool drain_until(int out_fd, int err_fd, ProgramOutcome& outcome, std::chrono::steady_clock::time_point deadline) {
  // A finished pipe gets fd -1, which poll skips.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.standard_output, &outcome.standard_error};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    // The time left is recomputed on each pass, so the deadline bounds the whole drain, not each
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Deadline reached with a pipe still open: not finished.
    if (left.count() <= 0) return false;
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // revents is also set on hang-up or error, which the read below then turns into closing that
      // pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

Expected<ProgramOutcome> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Fails before any pipe is made when the program is not on PATH.
  const std::string program = find_on_path(argv.at(0));
  if (program.empty()) return fail("Cannot find the program " + argv.at(0));
  std::vector<std::string> args = argv;
  auto c_args = c_argv(args);
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipes out of other started programs; dup2 in the spawn actions gives this
  // child copies on 1 and 2 without the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(last_os_error_text());
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string error = last_os_error_text();
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin from /dev/null, so a program asking for input reads end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The write ends are closed here so the pipes reach end of file once the child and anything it
  // started have closed their copies.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutcome outcome;
  // Nothing is drained when posix_spawn failed.
  const bool finished =
      spawned == 0 && drain_until(out_pipe[0], err_pipe[0], outcome, std::chrono::steady_clock::now() + limit);
  close(out_pipe[0]);
  close(err_pipe[0]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return fail("Cannot start " + argv.at(0) + ": " + os_error_text(spawned));
  // A program still running at the deadline is killed, then reaped like one that ended by itself.
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return fail(argv.at(0) + " did not finish in time");
  // A program ended by a signal has no exit status and gets -1.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Expected<void> flush_file_system(const fs::path& path) {
  // Any file or folder on the file system will do: syncfs flushes the whole file system that holds
  // it.
  int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return fail(last_os_error_text());
  const int flushed = syncfs(handle);
  // The error text is taken before close, which could change errno.
  const std::string error = flushed != 0 ? last_os_error_text() : std::string();
  close(handle);
  if (flushed != 0) return fail(error);
  return {};
}

Expected<void> replace_symlink(const fs::path& link, const fs::path& target) {
  // e.g. link /a/current gives /a/.current.new: the same folder keeps rename on one file system,
  // where it replaces the link in one step.
  const fs::path fresh = link.parent_path() / ("." + link.filename().string() + ".new");
  (void)unlink(fresh.c_str());  // left over from an interrupted swap
  if (symlink(target.c_str(), fresh.c_str()) != 0) return fail(last_os_error_text());
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    const std::string error = last_os_error_text();
    (void)unlink(fresh.c_str());
    return fail(error);
  }
  // The rename is durable only once the folder that holds the link is synced.
  int folder = open(link.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the folder is not reported; the new link is already in place.
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return {};
}

fs::path running_program_path() {
  std::error_code error;
  // An empty path when the link cannot be read.
  return fs::read_symlink("/proc/self/exe", error);
}

[[noreturn]] void restart_as(const fs::path& program) {
  std::vector<std::string> args = read_own_arguments();
  if (args.empty()) args.push_back(program.string());
  // argv[0] becomes the new program's path; the remaining arguments are this process's own.
  args[0] = program.string();
  auto argv = c_argv(args);
  const std::string program_path = program.string();
  std::fflush(nullptr);
  if (fork() == 0) {
    // Closes every descriptor from 3 up, so the new program inherits only stdin, stdout and
    // stderr.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    exec_or_exit(program_path, argv.data());
  }
  std::_Exit(0);
}

const char* native_platform_name() {
#if defined(__x86_64__)
  // The name is fixed at build time by the target processor; another processor fails to compile.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform name for this processor"
#endif
}

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is counted in KiB on Linux, so it is scaled to bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux counts KiB
}

// isatty returns 1 only for a terminal.
bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

// Each call returns a new LinuxPlatform owned by the caller.
std::unique_ptr<Platform> make_native_platform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace korvalinde
