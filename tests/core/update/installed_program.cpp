// A stand-in for the application inside a per-user installation: it knows its
// version from the VERSION file of its version folder and updates itself the
// way the application does (clear the replaced version once started, check,
// download, verify, install, restart into the new version).
//
//   installed_program version
//   installed_program --version          "Korvalinde Toolkit <version>", as the
//                                        application answers an update's
//                                        health check
//   installed_program update <manifest url> <ca file> <public key> <log file>
//
// The log file gets "running <version>" at each start, "no update: <reason>",
// and "failed: <error>".

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/install_posix.h"
#include "update/https_client.h"
#include "update/linux_installation.h"
#include "update/updater.h"

namespace {

using namespace korvalinde;

std::string own_version() {
  std::ifstream in(running_program_path().parent_path().parent_path() / "VERSION");
  std::string version;
  std::getline(in, version);
  return version;
}

void log_line(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << std::endl;
}

int update(const std::string& manifest_url, const std::string& ca_file, const std::string& public_key,
           const std::string& log) {
  const Installation installation = locate_installation(running_program_path());
  auto hold = hold_running_version(installation, running_program_path());
  if (!hold) log_line(log, "failed: " + hold.error());
  log_line(log, "running " + own_version());
  if (auto cleared = remove_replaced_versions(installation); !cleared) log_line(log, "failed: " + cleared.error());

  HttpsClientOptions options;
  options.ca_file = ca_file;
  UpdateSettings settings{manifest_url, public_key, own_version(), "linux-x86_64"};
  auto check = check_for_update(settings, make_https_manifest_fetcher(options));
  if (!check) return log_line(log, "failed: " + check.error()), 1;
  if (!check->update) return log_line(log, "no update: " + check->reason), 0;

  auto program = download_and_install(*check->update, public_key, make_https_package_downloader(options), installation);
  if (!program) return log_line(log, "failed: " + program.error()), 1;
  if (hold) hold->release();
  restart_as(*program);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    std::cout << program_version_line(own_version()) << std::endl;
    return 0;
  }
  if (mode == "version") {
    std::cout << own_version() << std::endl;
    return 0;
  }
  if (mode == "update" && argc == 6) {
    return update(argv[2], argv[3], argv[4], argv[5]);
  }
  std::cerr << "usage: installed_program version | --version | update <manifest> <ca> <key> <log>\n";
  return 2;
}
