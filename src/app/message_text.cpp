#include "app/message_text.h"

#include <string>

namespace korvalinde {

Expected<void> check_message_text(std::string_view text, MessageLimits limits) {
  if (text.size() > limits.max_bytes) {
    return fail("message refused: " + std::to_string(text.size()) + " bytes, more than the limit of " +
                std::to_string(limits.max_bytes));
  }
  if (json_nesting_depth(text) > static_cast<std::size_t>(limits.max_depth)) {
    return fail("message refused: nested deeper than " + std::to_string(limits.max_depth) + " levels");
  }
  return {};
}

Expected<Json> parse_message(std::string_view text, MessageLimits limits) {
  if (auto checked = check_message_text(text, limits); !checked) return std::move(checked).take_error();
  // The parser takes a NUL byte for the end of the text and would accept
  // whatever follows it unread; JSON text never holds a bare NUL.
  if (text.find('\0') != std::string_view::npos) return fail("message refused: not JSON");
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("message refused: not JSON");
  return parsed;
}

}  // namespace korvalinde
