// The command line for modders' scripts: "vpk pack DIR…", "vpk unpack FILE…".
#include <ostream>
#include <string>
#include <vector>

#include "vpk/vpk.h"

namespace korvalinde::vpk {

std::string cli_usage() {
  return "用法 (usage):\n"
         "  korvalinde-toolkit vpk pack DIR...     把每个文件夹打包为同名 .vpk (pack each folder into <folder>.vpk)\n"
         "  korvalinde-toolkit vpk unpack FILE...  把每个 VPK 解包到同名文件夹 (unpack each archive into a folder)\n"
         "每个路径一行: 成功的输出到标准输出, 失败的输出到标准错误; 有任何失败时退出码非 0.\n"
         "(One line per path: successes on standard output, failures on standard error;\n"
         " the exit status is non-zero when any path failed.)\n";
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    out << cli_usage();
    out.flush();
    return 0;
  }
  const bool pack = !args.empty() && args[0] == "pack";
  const bool unpack = !args.empty() && args[0] == "unpack";
  if ((!pack && !unpack) || args.size() < 2) {
    err << cli_usage();
    err.flush();
    return 2;
  }
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Expected<std::string> result = pack ? pack_vpk(args[i]) : unpack_vpk(args[i]);
    if (result) {
      out << *result << '\n';
      out.flush();
    } else {
      err << result.error() << '\n';
      err.flush();
      status = 1;
    }
  }
  return status;
}

}  // namespace korvalinde::vpk
