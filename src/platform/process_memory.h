#pragma once
// How much memory this process has held at most, for checks that a job's
// memory stays flat whatever its input.
#include <cstdint>

namespace korvalinde {

// The peak resident set (Linux) or peak working set (Windows), in bytes.
std::uint64_t peak_resident_bytes();

}  // namespace korvalinde
