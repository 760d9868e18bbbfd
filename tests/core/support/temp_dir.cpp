/*
 * Creates a uniquely named directory under the system temporary directory when constructed, and
 * deletes it with all its contents when destroyed.
 */
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <system_error>

namespace korvalinde::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The name joins a random number, the steady clock's tick count and a process-wide counter, so
  // two TempDirs made in the same tick still get different names.
  path_ = std::filesystem::temp_directory_path() / ("korvalinde-test-" + std::to_string(std::random_device{}()) + "-" +
                                                    std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps remove_all from throwing out of a destructor; if removal fails,
  // whatever remains is left behind.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvalinde::testing
