// The Windows update path as the page's install command runs it, in a
// process of its own (a started installer ends it):
//   update_child <manifest address> <public key setting> <certificate file> <result file>
// Checks the manifest (running version 1.0.9, this platform), then downloads,
// verifies and starts the installer. The installer's start ends this process
// with status 0; otherwise the reason goes to <result file> and the status
// is 2 (no update: 3).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "update/https_client.h"
#include "update/installer.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  using namespace korvalinde;
  const std::vector<std::string> args = utf8_program_arguments(argc, argv);
  if (args.size() != 4) return 64;
  const std::string& endpoint = args[0];
  const std::string& public_key = args[1];
  const HttpsClientOptions options{.ca_file = args[2]};
  const auto result_file = path_from_utf8(args[3]);
  auto report = [&](const std::string& text, int status) {
    (void)write_whole_file(result_file, text);
    return status;
  };
  const UpdateSettings settings{endpoint, public_key, "1.0.9", native_platform_name()};
  auto checked = check_for_update(settings, make_https_manifest_fetcher(options));
  if (!checked) return report(checked.error(), 2);
  if (!checked->update) return report(checked->reason, 3);
  auto installed = install_update_and_restart(*checked->update, public_key, make_https_package_downloader(options));
  return report(installed ? std::string("returned without starting the installer") : installed.error(), 2);
}
