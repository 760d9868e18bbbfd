/*
 * Carries out the per-user Linux self-update and its clean-up with flock() locks and child
 * processes. download_and_install takes install.lock, downloads into an exclusively created file,
 * unlinks it while keeping the descriptor, and verifies the bytes read through it.
 * install_verified then rewinds that same descriptor for two tar runs (list, then extract), runs
 * the new program's --version, and renames the folder and current into place.
 * remove_replaced_versions takes the same install.lock and deletes every versions/ entry except
 * the one current resolves to and those whose in-use lock is held shared. hold_running_version
 * takes that shared lock and retries until the locked file is still the one on disk.
 */
#include "update/linux_installation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/install_posix.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "update/manifest.h"

// Handed to posix_spawnp, so tar runs with this process's environment.
extern char** environ;

namespace korvalinde {
namespace fs = std::filesystem;
namespace {

// Applies to each tar run on its own, so listing and unpacking each get five minutes.
constexpr std::chrono::minutes kTarTimeLimit{5};
constexpr const char* kInstallLockName = "install.lock";
constexpr const char* kInUseFolderName = "in-use";

fs::path versions_dir(const Installation& installation) { return installation.root / "versions"; }
fs::path current_link(const Installation& installation) { return installation.root / "current"; }
// One file per version name, shared by the hold and the clean-up. Example: versions/2.1.0 is
// guarded by in-use/2.1.0.lock.
fs::path in_use_lock_path(const Installation& installation, const std::string& version) {
  return installation.root / kInUseFolderName / (version + ".lock");
}

std::string errno_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

// A version becomes a folder name: nothing that could leave versions/ or hide.
bool is_safe_folder_name(const std::string& version) {
  // A leading dot is refused because hidden names under versions/ belong to downloads and partial
  // folders, which clean-up removes without checking holds. The allowed characters exclude '/', so
  // "1.2/x" fails on the slash and "../x" fails on the first dot.
  if (version.empty() || version.front() == '.') return false;
  for (char c : version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '-' || c == '+' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// An open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing, for a lock that must outlive this wrapper.
  int take() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Busy can only come from a non-blocking request (LOCK_NB).
enum class LockOutcome { Taken, Busy, Failed };

// flock() on the file at `path` (created when missing). Such locks belong to
// the open file, so they also keep apart two users of one process.
LockOutcome lock_file(const fs::path& path, int operation, Descriptor& into, std::string& error) {
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. A newly created lock file gets
  // mode 0600.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    error = "Cannot open " + path_to_utf8(path) + ": " + errno_text(errno);
    return LockOutcome::Failed;
  }
  // With LOCK_NB, a held lock gives EWOULDBLOCK and is reported as Busy. Without it the call
  // blocks, and an interrupting signal simply retries.
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockOutcome::Busy;
    error = "Cannot lock " + path_to_utf8(path) + ": " + errno_text(errno);
    return LockOutcome::Failed;
  }
  // The caller's descriptor changes only on success, and the lock lasts as long as that descriptor
  // stays open.
  into = std::move(fd);
  return LockOutcome::Taken;
}

Error update_in_progress() { return fail("另一个实例正在安装更新，请等它完成后再试"); }

// A program run with `input` as its standard input, its output collected, and
// killed once `limit` has passed.
Expected<ProgramOutcome> run_with_input(const std::vector<std::string>& argv, int input,
                                        std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where they are duplicated onto stdout
  // and stderr, so each read end sees end-of-file once those close.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(errno_text(code));
  }
  // Copied because the exec argument array needs mutable char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& arg : args) c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0], so "tar" is whichever tar comes first there.
  const int spawned = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reading happens only when the spawn succeeded. finished turns false only when the deadline
  // passes, and that later decides the kill and the error.
  bool finished = spawned == 0;
  pollfd pipes[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.standard_output, &outcome.standard_error};
  int open_count = 2;
  while (finished && open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      finished = false;
      break;
    }
    // Waits at most a second at a time to recheck the deadline. Example: with 3500 ms left it
    // waits 1000 ms.
    const int ready = ::poll(pipes, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A poll error other than an interruption stops reading with finished still true.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(pipes[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i].fd = -1;
        --open_count;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // Checked only after both read ends are closed. spawned holds the error number itself, not
  // errno.
  if (spawned != 0) return fail("Cannot start " + argv.at(0) + ": " + errno_text(spawned));
  // Killed before waitpid, so the wait cannot outlast the deadline by much.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return fail(argv.at(0) + " did not finish in time");
  // A child ended by a signal reports -1.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Error tar_failed(const std::string& what, const ProgramOutcome& outcome) {
  // Only tar's standard error goes into the message, with trailing line breaks trimmed, so an
  // empty stderr gives just "Cannot <what> the update package".
  std::string detail = outcome.standard_error;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return fail("Cannot " + what + " the update package" + (detail.empty() ? "" : ": " + detail));
}

// tar reading the package from the verified descriptor, from its start.
Expected<ProgramOutcome> run_tar(int package, const std::vector<std::string>& arguments, const std::string& what) {
  // Rewound because the verification read the descriptor to its end and the listing run reads it
  // again before unpacking. The child shares this file offset through dup2.
  if (::lseek(package, 0, SEEK_SET) != 0) return fail("Cannot " + what + " the update package: " + errno_text(errno));
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto outcome = run_with_input(argv, package, kTarTimeLimit);
  if (!outcome) return fail("Cannot " + what + " the update package: " + outcome.error());
  if (outcome->exit_code != 0) return tar_failed(what, *outcome);
  return outcome;
}

// Every entry must stay inside the folder it is unpacked into.
Expected<void> check_entry_names(const std::string& listing) {
  // Each line tar -t prints is one entry name.
  std::istringstream lines(listing);
  std::string name;
  while (std::getline(lines, name)) {
    if (name.empty()) continue;
    // Example: "bin/../../x" splits into bin, .., .., x and is refused at the first "..".
    // "bin/a..b" passes because only a whole part is compared.
    if (name.front() == '/') return fail("The update package holds an absolute path: " + name);
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part == "..") return fail("The update package holds a path that leaves its folder: " + name);
    }
  }
  return {};
}

// Names are listed and checked first, so nothing is written when an entry would leave the folder.
// Both passes read the same unlinked descriptor, so they see the same bytes.
Expected<void> unpack(int package, const fs::path& into) {
  auto listing = run_tar(package, {"-tzf", "-"}, "read");
  if (!listing) return std::move(listing).take_error();
  if (auto names = check_entry_names(listing->standard_output); !names) return names;
  // --no-same-owner gives extracted files to the user running tar, not to the owners recorded in
  // the archive.
  auto unpacked = run_tar(package, {"-xzf", "-", "-C", path_to_utf8(into), "--no-same-owner"}, "unpack");
  if (!unpacked) return std::move(unpacked).take_error();
  return {};
}

Expected<void> remove_tree(const fs::path& path) {
  std::error_code error;
  // remove_all on a missing path is not an error, so clearing a partial folder that was never made
  // succeeds.
  fs::remove_all(path, error);
  if (error) return fail("Cannot remove " + path_to_utf8(path) + ": " + os_error_text(error));
  return {};
}

void observe_step(const InstallStepObserver& observe, InstallStep step) {
  if (observe) observe(step);
}

// The new program, run where it was unpacked, must say it is `version`.
Expected<void> check_new_program_runs(const fs::path& program, const std::string& version) {
  const auto refused = [&](const std::string& why) {
    return fail("新版本 " + version + " 无法运行，已放弃切换: " + why);
  };
  // The answer must match exactly the line program_version_line builds for the version, within
  // kHealthCheckTimeLimit.
  auto outcome = run_program({path_to_utf8(program), "--version"}, kHealthCheckTimeLimit);
  if (!outcome) return refused(outcome.error());
  // Only the first line counts, with a trailing carriage return dropped. With no newline, find
  // gives npos and substr keeps the whole output.
  std::string first_line = outcome->standard_output.substr(0, outcome->standard_output.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  if (outcome->exit_code != 0) {
    // At most 200 bytes of standard error go into the refusal.
    std::string detail = outcome->standard_error.substr(0, 200);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return refused("exit status " + std::to_string(outcome->exit_code) + (detail.empty() ? "" : ": " + detail));
  }
  if (first_line != program_version_line(version)) {
    return refused("--version printed " + quote_for_message(first_line));
  }
  return {};
}

// A file of this download's own in versions/, created exclusively.
Expected<fs::path> create_download_file(const Installation& installation, const std::string& version) {
  constexpr std::string_view kSuffix = ".download";
  // Example: version 2.1.0 gives versions/.2.1.0-XXXXXX.download. mkostemps replaces the six X's
  // in place, keeps the 9-character suffix, and creates the file exclusively. The leading dot
  // makes clean-up treat it as a leftover.
  std::string name = path_to_utf8(versions_dir(installation) / ("." + version + "-XXXXXX")) + std::string(kSuffix);
  const int fd = ::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0)
    return fail("Cannot create the download file in " + path_to_utf8(versions_dir(installation)) + ": " +
                errno_text(errno));
  ::close(fd);
  return fs::path(name);
}

// Opens the downloaded file and removes its name: from now on only this
// descriptor reaches those bytes, and nothing else can write them.
Expected<Descriptor> take_downloaded_file(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // errno is saved before unlink can overwrite it.
  const int code = errno;
  (void)::unlink(path.c_str());
  if (fd.get() < 0) return fail("Cannot read the update package: " + errno_text(code));
  struct stat status {};
  // Refuses anything that is not a regular file, such as a directory at that name.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail("Cannot read the update package: not a regular file");
  }
  return fd;
}

// Unpacks the verified package, checks that its program runs, and switches
// `current` to it. The caller holds install.lock.
Expected<fs::path> install_verified(const Installation& installation, int package, const std::string& version,
                                    const InstallStepObserver& observe) {
  // Both names derive from the version. Example: installing 2.1.0 again reuses
  // versions/.2.1.0.partial and targets versions/2.1.0.
  const fs::path partial = versions_dir(installation) / ("." + version + ".partial");
  const fs::path final_folder = versions_dir(installation) / version;
  std::error_code error;
  // When either path is missing, equivalent returns false and sets error, so the install goes on.
  if (fs::equivalent(final_folder, current_link(installation), error)) {
    return fail("Version " + version + " is the one installed");
  }
  // Whatever an interrupted attempt left is redone from the package.
  if (auto removed = remove_tree(partial); !removed) return std::move(removed).take_error();
  // create_directory returns false without an error when the folder already exists; only a real
  // error stops here.
  if (!fs::create_directory(partial, error) && error) {
    return fail("Cannot create " + path_to_utf8(partial) + ": " + os_error_text(error));
  }
  observe_step(observe, InstallStep::Unpacking);
  if (auto unpacked = unpack(package, partial); !unpacked) {
    (void)remove_tree(partial);
    return std::move(unpacked).take_error();
  }
  observe_step(observe, InstallStep::Unpacked);
  // installation.program is the running program's path within its version folder, so the package
  // must use the same layout.
  if (!fs::is_regular_file(partial / installation.program, error)) {
    (void)remove_tree(partial);
    return fail("The update package holds no " + path_to_utf8(installation.program));
  }
  if (auto runs = check_new_program_runs(partial / installation.program, version); !runs) {
    (void)remove_tree(partial);
    return std::move(runs).take_error();
  }
  // Flushed before any rename makes the folder reachable through current.
  if (auto flushed = flush_file_system(partial); !flushed) {
    (void)remove_tree(partial);
    return fail("Cannot write version " + version + " to disk: " + flushed.error());
  }
  // A folder of the same version left from before goes, unless an instance
  // still runs from it.
  if (fs::exists(final_folder, error)) {
    Descriptor in_use;
    std::string lock_error;
    const LockOutcome outcome =
        lock_file(in_use_lock_path(installation, version), LOCK_EX | LOCK_NB, in_use, lock_error);
    if (outcome != LockOutcome::Taken) {
      (void)remove_tree(partial);
      if (outcome == LockOutcome::Busy) return fail("版本 " + version + " 正在被另一个实例使用，无法替换");
      return fail(lock_error);
    }
    if (auto removed = remove_tree(final_folder); !removed) return std::move(removed).take_error();
  }
  // Stays within versions/, so it is a single rename on one file system.
  fs::rename(partial, final_folder, error);
  if (error) return fail("Cannot put version " + version + " in place: " + os_error_text(error));
  observe_step(observe, InstallStep::Switching);
  // Relative, so the whole installation folder can be moved.
  if (auto switched = replace_symlink(current_link(installation), fs::path("versions") / version); !switched) {
    return fail("Cannot switch to version " + version + ": " + switched.error());
  }
  // Returned through current rather than the version folder.
  return current_link(installation) / installation.program;
}

// The version folder (its name under versions/) that `program` lies in.
std::string version_folder_of(const Installation& installation, const fs::path& program) {
  // Example: <root>/versions/2.1.0/bin/prog gives 2.1.0/bin/prog, whose first part 2.1.0 is
  // returned. A program outside versions/ starts with ".." and gives an empty string.
  const fs::path relative = program.lexically_normal().lexically_relative(versions_dir(installation));
  if (relative.empty() || *relative.begin() == "..") return "";
  return relative.begin()->string();
}

}  // namespace

// Only normalised lexically. Symbolic links must already be resolved by the caller.
Installation locate_installation(const fs::path& running_program) {
  const fs::path program = running_program.lexically_normal();
  // <root>/versions/<version>/<program within the version>
  for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.parent_path().filename() != "versions") continue;
    const fs::path root = folder.parent_path().parent_path();
    std::error_code error;
    // A versions folder counts only when its parent also holds a symbolic link named current.
    if (!fs::is_symlink(root / "current", error)) continue;
    return Installation{InstallationKind::PerUser, root, program.lexically_relative(folder)};
  }
  const std::string text = path_to_utf8(program);
  // The path prefix alone decides a system package.
  if (text.starts_with("/usr/")) return Installation{InstallationKind::SystemPackage, {}, {}};
  return Installation{};
}

Expected<fs::path> download_and_install(const AvailableUpdate& update, const std::string& public_key,
                                        const PackageDownloader& download, const Installation& installation,
                                        const InstallStepObserver& observe) {
  if (installation.kind != InstallationKind::PerUser) return fail("This installation cannot replace itself");
  if (!is_safe_folder_name(update.version)) return fail("The update's version cannot name a folder: " + update.version);
  // A package whose signed claim is refused is not even fetched.
  if (auto claimed = check_release_claim(update, public_key); !claimed) return std::move(claimed).take_error();

  Descriptor lock;
  std::string lock_error;
  // Non-blocking, so a second installer is refused with a message rather than waiting. The lock
  // lives in lock until this function returns, which covers install_verified.
  switch (lock_file(installation.root / kInstallLockName, LOCK_EX | LOCK_NB, lock, lock_error)) {
    case LockOutcome::Taken:
      break;
    case LockOutcome::Busy:
      return update_in_progress();
    case LockOutcome::Failed:
      return fail(lock_error);
  }
  auto target = create_download_file(installation, update.version);
  if (!target) return std::move(target).take_error();
  // A failed download is deleted by name; once take_downloaded_file has run, the name is already
  // gone.
  if (auto downloaded = download_package(update, download, *target); !downloaded) {
    (void)delete_file(*target);
    return std::move(downloaded).take_error();
  }
  auto package = take_downloaded_file(*target);
  if (!package) return std::move(package).take_error();
  const int fd = package->get();
  // Reads the descriptor that install_verified later rewinds and hands to tar, so the unpacked
  // bytes are the verified ones. A read of 0 ends the stream; an error other than EINTR ends it
  // with a failure.
  auto verified = verify_update_stream(update, public_key, [fd](std::span<std::byte> buffer) -> Expected<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail("Cannot read the update package: " + errno_text(errno));
    }
  });
  if (!verified) return std::move(verified).take_error();
  return install_verified(installation, fd, update.version, observe);
}

Expected<void> remove_replaced_versions(const Installation& installation) {
  // Other kinds have no versions/ to clear.
  if (installation.kind != InstallationKind::PerUser) return {};
  Descriptor lock;
  std::string lock_error;
  switch (lock_file(installation.root / kInstallLockName, LOCK_EX | LOCK_NB, lock, lock_error)) {
    case LockOutcome::Taken:
      break;
    case LockOutcome::Busy:
      return {};  // an update is being installed: its new version clears up
    case LockOutcome::Failed:
      return fail(lock_error);
  }
  std::error_code error;
  // canonical resolves current to the real version folder, which each entry is compared against.
  const fs::path running = fs::canonical(current_link(installation), error);
  if (error) return fail("Cannot read " + path_to_utf8(current_link(installation)) + ": " + os_error_text(error));
  for (const fs::directory_entry& entry : fs::directory_iterator(versions_dir(installation), error)) {
    std::error_code same_error;
    if (fs::equivalent(entry.path(), running, same_error)) continue;
    const std::string name = entry.path().filename().string();
    // A version that an instance runs from stays; what interrupted updates
    // left (hidden names) is nobody's, since no update runs now.
    Descriptor in_use;
    // Hidden entries (partial folders, download files) are removed without taking an in-use lock.
    if (!name.starts_with(".")) {
      const fs::path lock_path = in_use_lock_path(installation, name);
      // The in-use folder may not exist yet if no instance has ever taken a hold.
      if (!fs::exists(lock_path.parent_path(), same_error)) fs::create_directories(lock_path.parent_path(), same_error);
      std::string in_use_error;
      const LockOutcome outcome = lock_file(lock_path, LOCK_EX | LOCK_NB, in_use, in_use_error);
      if (outcome == LockOutcome::Busy) continue;
      if (outcome == LockOutcome::Failed) return fail(in_use_error);
    }
    // A failed removal stops the clean-up, and later entries wait for the next start.
    if (auto removed = remove_tree(entry.path()); !removed) return removed;
    // No instance can take a hold meanwhile: a hold is taken on the version
    // folder that exists, and this lock is still held.
    if (in_use.get() >= 0) (void)::unlink(in_use_lock_path(installation, name).c_str());
  }
  // An error opening versions/ leaves the loop empty and is reported here.
  if (error) return fail("Cannot list " + path_to_utf8(versions_dir(installation)) + ": " + os_error_text(error));
  return {};
}

RunningVersionHold::RunningVersionHold(RunningVersionHold&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

RunningVersionHold& RunningVersionHold::operator=(RunningVersionHold&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

// Closing the descriptor drops the shared flock.
void RunningVersionHold::release() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

Expected<RunningVersionHold> hold_running_version(const Installation& installation, const fs::path& running_program) {
  // Outside a per-user installation an empty hold is returned, not an error.
  if (installation.kind != InstallationKind::PerUser) return RunningVersionHold{};
  const std::string version = version_folder_of(installation, running_program);
  // A program running from a hidden folder, such as the health check in a partial folder, takes no
  // hold.
  if (version.empty() || version.front() == '.') return RunningVersionHold{};
  const fs::path lock_path = in_use_lock_path(installation, version);
  std::error_code error;
  fs::create_directories(lock_path.parent_path(), error);
  if (error) return fail("Cannot create " + path_to_utf8(lock_path.parent_path()) + ": " + os_error_text(error));
  // Waits only while a clean-up removes this very version; a lock file that
  // clean-up removed meanwhile is taken afresh.
  for (;;) {
    Descriptor fd;
    std::string lock_error;
    // LOCK_SH blocks while clean-up holds this version's lock exclusively.
    if (lock_file(lock_path, LOCK_SH, fd, lock_error) != LockOutcome::Taken) return fail(lock_error);
    struct stat held {
    }, named{};
    // If clean-up unlinked the lock file while this waited, the locked inode no longer matches the
    // name, and the loop opens the name afresh.
    if (::fstat(fd.get(), &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      // take moves the descriptor into the hold, so the Descriptor's destructor does not close it.
      return RunningVersionHold(fd.take());
    }
  }
}

}  // namespace korvalinde
