#pragma once
// Limits on the raw text of a message from a page, checked before any parser
// sees it: the remote site may send anything, and a document nested tens of
// thousands of levels deep would overflow the stack of a recursive parser,
// copier or printer. No message the pages really send comes near these.
#include <cstddef>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace korvalinde {

struct MessageLimits {
  std::size_t max_bytes;
  int max_depth;  // arrays and objects open at once
};

inline constexpr MessageLimits kMessageLimits{std::size_t{4} << 20, 64};  // 4 MiB

// Refuses text over the size limit, then text nested deeper than the depth
// limit (a linear scan that skips brackets inside JSON strings).
Expected<void> check_message_text(std::string_view text, MessageLimits limits = kMessageLimits);

// The text checked, then parsed; any failure is a message for the caller.
Expected<Json> parse_message(std::string_view text, MessageLimits limits = kMessageLimits);

}  // namespace korvalinde
