/*
 * check_message_text examines the raw message text before any parsing and refuses it when it is
 * longer than max_bytes or its brackets nest deeper than max_depth; parse_message applies
 * kMessageLimits this way before it parses. Depth counts [ and { together, ignores brackets inside
 * strings while honouring backslash escapes, and stray closing brackets never push it below zero.
 * Size is checked first, so 65 opening brackets against a 64-byte limit fail on size.
 */
#include "app/message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalinde {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MessageText, SizeAndDepthAreCheckedOnTheText) {
  const MessageLimits limits{64, 3};
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // With limits {64, 3}, 62 x's in quotes make exactly 64 bytes and pass, while 63 make 65 and
  // fail. In the escaped-backslash case the string closes after the two backslashes, so the arrays
  // that follow reach depth 4.
  const Case cases[] = {
      {"flat object", R"({"a":1,"b":"x"})", true},
      {"at the depth limit", nested_arrays(3), true},
      {"one level too deep", nested_arrays(4), false},
      {"objects count like arrays", R"({"a":{"b":{"c":{}}}})", false},
      {"siblings do not add up", "[[[]],[[]],[[]]]", true},
      {"brackets inside a string are text", R"(["[[[[{{{{"])", true},
      {"an escaped quote does not end the string", R"(["\"[[[[[["])", true},
      {"an escaped backslash does end it", R"(["\\",[[[]]]])", false},
      {"at the size limit", "\"" + std::string(62, 'x') + "\"", true},
      {"one byte over the size limit", "\"" + std::string(63, 'x') + "\"", false},
      {"size is checked before depth", std::string(65, '['), false},
      {"stray closing brackets buy no depth", "]]]]" + nested_arrays(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_message_text(c.text, limits);
    EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error());
  }
}

TEST(MessageText, RefusalsSayWhy) {
  const MessageLimits limits{10, 2};
  auto too_big = check_message_text(std::string(11, ' '), limits);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "message refused: 11 bytes, more than the limit of 10");
  auto too_deep = check_message_text("[[[]]]", limits);
  ASSERT_FALSE(too_deep);
  // Each refusal message states the byte count and the limit, or the depth limit.
  EXPECT_EQ(too_deep.error(), "message refused: nested deeper than 2 levels");
}

// A page once sent tens of thousands of levels: parsing, copying or printing
// that recursively ran out of stack.
TEST(MessageText, ParsingRefusesHostileTextAndAcceptsRealMessages) {
  EXPECT_FALSE(parse_message(nested_arrays(60000)));
  EXPECT_FALSE(parse_message(R"({"payload":)" + nested_arrays(100) + "}"));
  EXPECT_FALSE(parse_message(std::string(kMessageLimits.max_bytes + 1, ' ')));
  // Text with a NUL byte in it is passed with its full length, so parsing must refuse what follows
  // the NUL instead of stopping there; a truncated object is refused with the same message.
  for (const std::string& text : {std::string("{\"target\":"), std::string("7\0[[{", 5), std::string("{}\0", 3)}) {
    auto not_json = parse_message(text);
    ASSERT_FALSE(not_json) << "accepted: " << *not_json;
    EXPECT_EQ(not_json.error(), "message refused: not JSON");
  }

  // A batch download of a large collection stays well inside the limits.
  Json items = Json::array();
  for (int i = 0; i < 2000; ++i) {
    items.push_back({{"url", "https://files.example.org/item/" + std::to_string(i) + ".vpk"},
                     {"title", "A workshop item with a long title number " + std::to_string(i)},
                     {"preview", "https://images.example.org/preview/" + std::to_string(i) + ".jpg"},
                     {"id", std::to_string(3000000000LL + i)}});
  }
  const Json call = {{"target", "ui"}, {"payload", {{"type", "batch_download_request"}, {"items", items}}}};
  // 2000 items with long strings fit within kMessageLimits and parse back equal to the value that
  // was dumped.
  auto parsed = parse_message(call.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, call);
}

}  // namespace
}  // namespace korvalinde
