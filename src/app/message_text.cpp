#include "app/message_text.h"

#include <string>

namespace korvalinde {

Expected<void> check_message_text(std::string_view text, MessageLimits limits) {
  if (text.size() > limits.max_bytes) {
    return fail("message refused: " + std::to_string(text.size()) + " bytes, more than the limit of " +
                std::to_string(limits.max_bytes));
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.max_depth) {
        return fail("message refused: nested deeper than " + std::to_string(limits.max_depth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

Expected<Json> parse_message(std::string_view text, MessageLimits limits) {
  if (auto checked = check_message_text(text, limits); !checked) return std::move(checked).take_error();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("message refused: not JSON");
  return parsed;
}

}  // namespace korvalinde
