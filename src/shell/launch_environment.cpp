#include "launch_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include "app/launch_args.h"
#include "platform/platform.h"

namespace korvalinde::shell {
namespace {

void add_flag_once(std::string& flags, const std::string& flag) {
  if (flags.find(flag) != std::string::npos) return;
  flags += (flags.empty() ? "" : " ") + flag;
}

}  // namespace

void prepare_browser_environment(bool testing_build) {
  std::string flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
  if (!testing_build) {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    flags = without_remote_debugging_flags(flags);
  }
  // The three bar and overlay views show the same local page: one renderer
  // process for them starts faster and takes less memory than three.
  add_flag_once(flags, "--process-per-site");
  // The network service and the compositor run in this process, so no child
  // process is left for the engine's second, unsandboxed zygote to start:
  // without it one process and about 7 MiB of private memory fewer stay
  // resident. A process that would need it is started on its own instead.
  add_flag_once(flags, "--no-unsandboxed-zygote");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
  if (running_as_root()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

}  // namespace korvalinde::shell
