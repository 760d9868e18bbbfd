#pragma once
// How far a pack or unpack command has got, for the page that started it: a
// big folder or archive takes long, and the page shows the bytes written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/access.h"
#include "base/shell.h"

namespace korvalinde {

// Payload {path, done, total}: the command's path, bytes written so far and
// the total to write. Sent to the calling view only.
inline constexpr const char* kVpkProgressEvent = "vpk-progress";
// Reports come at most this often; a job that ends sooner sends none.
inline constexpr std::chrono::milliseconds kVpkProgressInterval{250};

// The view label a caller's events go to.
const char* view_label(Caller caller);

class VpkProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  VpkProgressReporter(Shell& shell, Caller caller, std::string path, Clock clock = std::chrono::steady_clock::now);

  // The progress callback of the archive jobs.
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  Shell& shell_;
  const char* label_;
  std::string path_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace korvalinde
