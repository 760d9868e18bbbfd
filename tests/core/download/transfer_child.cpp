// Runs one download and waits to be killed: the restart test starts it,
// SIGKILLs it mid-transfer and looks at what the next start finds.
//
//   transfer_child <roaming-root> <url> <target>
// Prints "RUNNING <id>" once the row is "下载中" and bytes are on disk.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "download/download_manager.h"
#include "fake_platform.h"
#include "fake_shell.h"

int main(int argc, char** argv) {
  using namespace korvalinde;
  if (argc != 4) return 2;
  testing::FakeShell shell;
  testing::FakePlatform platform(argv[1]);
  auto manager = DownloadManager::create(shell, platform);
  if (!manager) return 3;
  std::filesystem::path target = argv[3];
  auto id = (*manager)->start(argv[2], target, false);
  if (!id) return 4;
  for (;;) {
    std::error_code missing;
    bool started = !shell.events_named("download-started").empty();
    if (started && std::filesystem::file_size(target, missing) > 0 && !missing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("RUNNING %lld\n", static_cast<long long>(*id));
  std::fflush(stdout);
  for (;;) pause();
}
