// The command line for modders' scripts: "vpk pack DIR…", "vpk unpack FILE…",
// "vpk unpack FILE --only PATH…", "vpk list FILE", "vpk verify FILE".
#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "vpk/vpk.h"

namespace korvalinde::vpk {
namespace {

// synopsis is shared by the overall usage list and the per-command usage; text is the detail shown
// only for one command.
struct CommandHelp {
  const char* synopsis;
  const char* text;
};

// Built once on first use. Its keys are also the only commands run_cli accepts, and since std::map
// orders them, cli_usage lists the commands as list, pack, unpack, verify.
const std::map<std::string, CommandHelp>& command_help() {
  static const std::map<std::string, CommandHelp> help = {
      {"pack",
       {"vpk pack DIR...",
        "  把每个文件夹打包为同名 .vpk, 写在文件夹旁边.\n"
        "  (Packs each folder into <folder>.vpk beside it.)\n"}},
      {"unpack",
       {"vpk unpack FILE...  |  FILE --only PATH...",
        "  把每个 VPK 解包到同名文件夹 (去掉扩展名), 该文件夹不能已存在.\n"
        "  多分卷存档: 给出 xxx_dir.vpk, 它旁边的 xxx_000.vpk, xxx_001.vpk ... 会被一起读取.\n"
        "  --only PATH...  只解包这些条目 (路径与 list 显示的一致).\n"
        "  先检查整个目录树和所有分卷, 有错误时什么都不创建.\n"
        "  (Unpacks each archive into a new folder named like it without the extension.\n"
        "   For a multi-part archive give xxx_dir.vpk; its parts xxx_000.vpk... are read\n"
        "   beside it. --only unpacks just the named entries, by the paths that list shows.\n"
        "   Everything is checked first: a broken archive or missing part creates nothing.\n"
        "   On a terminal, archives over 100 MiB show a progress line.)\n"}},
      {"list",
       {"vpk list FILE",
        "  每个条目一行, 以制表符分隔: 路径, 大小 (字节), CRC (十六进制), 存放数据的文件.\n"
        "  (One line per entry, tab-separated: path, size in bytes, CRC in hex, the file\n"
        "   that holds its data.)\n"}},
      {"verify",
       {"vpk verify FILE",
        "  用存档记录的 CRC-32 校验每个条目; 本程序打包的存档不带校验和 (CRC 为 0).\n"
        "  有任何不匹配时退出码非 0.\n"
        "  (Checks every entry against the CRC-32 its record carries; archives packed by\n"
        "   this program carry none. The exit status is non-zero on any mismatch.)\n"}},
  };
  return help;
}

// "help" counts only as the sole argument; after a command name, only --help and -h ask for help.
bool is_help(const std::string& arg) { return arg == "help" || arg == "--help" || arg == "-h"; }

// Exit status 2 marks misuse, apart from 1 for a failed operation.
int usage_error(std::ostream& err) {
  err << cli_usage();
  err.flush();
  return 2;
}

// On failure it prints the message to err and returns 1. On success it prints the value to out and
// returns 0, except for Expected<void>, where it only flushes.
template <class T>
int report(const Expected<T>& result, std::ostream& out, std::ostream& err) {
  if (!result) {
    err << result.error() << '\n';
    err.flush();
    return 1;
  }
  if constexpr (!std::is_void_v<T>) out << *result << '\n';
  out.flush();
  return 0;
}

// One line on a terminal, redrawn in place as whole percents pass.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  // shown_ stays -1 until a line is drawn, so nothing is cleared otherwise. Spaces as wide as the
  // longest line are written, then the cursor returns to column 0 for the output that follows.
  ~ProgressLine() {
    if (shown_ < 0) return;
    err_ << '\r' << std::string(width_, ' ') << '\r';
    err_.flush();
  }
  void update(std::uint64_t done, std::uint64_t total) {
    // At or below the threshold nothing is drawn; this also keeps a total of zero out of the
    // division.
    if (total <= kProgressThreshold) return;
    // Truncated to a whole percent: with done 157286400 of total 314572800 it is 50.
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == shown_) return;
    shown_ = percent;
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "\r解包中 %3d%% (%llu / %llu MiB)", percent,
                      static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
    // snprintf returns the length of the formatted line, and the widest line is kept so the
    // destructor's blanking covers it.
    width_ = std::max<std::size_t>(width_, static_cast<std::size_t>(n));
    err_ << line;
    err_.flush();
  }

 private:
  std::ostream& err_;
  int shown_ = -1;
  std::size_t width_ = 0;
};

Expected<std::string> unpack_one(const std::string& archive, const std::vector<std::string>& only, std::ostream& err,
                                 bool err_is_terminal) {
  UnpackOptions options;
  options.only = only;
  // Declared before unpack_vpk runs, so the callback's reference stays valid. Its destructor
  // clears the line before report prints the result.
  ProgressLine progress(err);
  if (err_is_terminal)
    options.progress = [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
  return unpack_vpk(archive, options);
}

// Arguments before the first "--only" are archives and those after it are entry paths. Example:
// "a.vpk --only x y" unpacks x and y from a.vpk. Both "a.vpk b.vpk --only x" and "a.vpk --only"
// are usage errors.
int run_unpack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  const auto only_flag = std::find(args.begin(), args.end(), "--only");
  const std::vector<std::string> archives(args.begin(), only_flag);
  if (only_flag != args.end()) {
    const std::vector<std::string> only(only_flag + 1, args.end());
    if (archives.size() != 1 || only.empty()) return usage_error(err);
    return report(unpack_one(archives[0], only, err, err_is_terminal), out, err);
  }
  if (archives.empty()) return usage_error(err);
  int status = 0;
  // Every archive is tried even after one fails; the status is 1 if any failed.
  for (const std::string& archive : archives) {
    if (report(unpack_one(archive, {}, err, err_is_terminal), out, err) != 0) status = 1;
  }
  return status;
}

int run_list(const std::string& archive, std::ostream& out, std::ostream& err) {
  // Eight hex digits plus the NUL.
  char crc[9];
  // Lines go to out as entries are walked. If the walk fails partway, the lines already printed
  // stay and the error goes to err.
  auto listed = list_vpk(archive, [&](const ListedEntry& entry) {
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(entry.crc));
    out << entry.path << '\t' << entry.size << '\t' << crc << '\t' << entry.part << '\n';
  });
  return report(listed, out, err);
}

int run_verify(const std::string& archive, std::ostream& out, std::ostream& err) {
  auto summary = verify_vpk(archive, [&](const std::string& line) { err << line << '\n'; });
  // Wrapped as Expected<void> so that report prints only the message and returns 1.
  if (!summary) return report(Expected<void>(fail(summary.error())), out, err);
  const std::string count = std::to_string(summary->entries);
  // An archive without checksums is not a failure: it exits 0 after saying it cannot be checked.
  if (!summary->has_checksums) {
    out << "没有校验和: " << archive << " 的 " << count << " 个条目的 CRC 都是 0, 无法校验\n";
  } else if (summary->mismatches == 0) {
    out << "校验通过: " << archive << " (" << count << " 个条目)\n";
  } else {
    err << "校验失败: " << archive << " (" << summary->mismatches << " / " << count << " 个条目不匹配)\n";
    err.flush();
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace

std::string cli_usage() {
  std::string usage = "用法 (usage):\n";
  for (const auto& [name, help] : command_help()) usage += std::string("  korvalinde-toolkit ") + help.synopsis + "\n";
  usage +=
      "每个命令的说明: korvalinde-toolkit vpk COMMAND --help\n"
      "成功的输出到标准输出, 失败的输出到标准错误; 有任何失败时退出码非 0.\n"
      "(Details: korvalinde-toolkit vpk COMMAND --help. Successes go to standard output,\n"
      " failures to standard error; the exit status is non-zero when anything failed.)\n";
  return usage;
}

std::string cli_usage(const std::string& command) {
  const auto found = command_help().find(command);
  // An unknown command falls back to the full usage.
  if (found == command_help().end()) return cli_usage();
  return std::string("用法 (usage): korvalinde-toolkit ") + found->second.synopsis + "\n" + found->second.text;
}

// The order matters. A lone help argument prints to out with exit 0, and an unknown or missing
// command prints usage to err with exit 2. A help flag anywhere after the command wins, so "unpack
// a.vpk -h" unpacks nothing.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  if (args.size() == 1 && is_help(args[0])) {
    out << cli_usage();
    out.flush();
    return 0;
  }
  if (args.empty() || !command_help().contains(args[0])) return usage_error(err);
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& arg) { return arg == "--help" || arg == "-h"; })) {
    out << cli_usage(command);
    out.flush();
    return 0;
  }
  if (command == "unpack") return run_unpack(rest, out, err, err_is_terminal);
  // Covers list, verify and pack alike; unpack has already left above.
  if (rest.empty()) return usage_error(err);
  if (command == "list" || command == "verify") {
    if (rest.size() != 1) return usage_error(err);
    return command == "list" ? run_list(rest[0], out, err) : run_verify(rest[0], out, err);
  }
  // Only "pack" reaches here, the last of the map's four keys. Each folder is attempted, and the
  // status is 1 if any failed.
  int status = 0;
  for (const std::string& folder : rest) {
    if (report(pack_vpk(folder), out, err) != 0) status = 1;
  }
  return status;
}

}  // namespace korvalinde::vpk
