// The KeyValues reader: a tokenizer over the raw bytes and a block parser
// whose depth is bounded, so that hostile text ends in a message.
#include "addons/keyvalues.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "base/utf8.h"
#include "platform/path_text.h"

namespace korvalinde::addons {
namespace {

// End marks exhausted input, not an error.
enum class TokenKind { End, Open, Close, String };

// begin and end are byte offsets into the parsed text. For a pair they become the node's value
// span, and for '}' begin becomes close_brace.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // the string's content, escapes resolved
  bool quoted = false;
  std::size_t begin = 0;  // raw span, quotes included
  std::size_t end = 0;
};

class Parser {
 public:
  // Escapes are resolved only for Escapes::Steam.
  Parser(std::string_view text, std::string_view what, Escapes escapes)
      : text_(text), what_(what), escapes_(escapes == Escapes::Steam) {}

  // The NUL check covers the whole text before any token is read. The root is a block at depth 0
  // that ends only at End.
  Expected<KvNode> parse() {
    if (text_.find('\0') != std::string_view::npos) return fail(std::string(what_) + " 不是文本文件 (含有 NUL 字节)");
    // A UTF-8 byte order mark is not part of the first key.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    KvNode root;
    root.is_block = true;
    if (!parse_block(root, 0)) return fail(error_);
    return root;
  }

 private:
  bool error(const std::string& message) {
    if (error_.empty()) {
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + pos_, '\n'));
      error_ = std::string(what_) + " 格式错误 (第 " + std::to_string(line) + " 行): " + message;
    }
    return false;
  }

  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        // The newline is left in place and skipped as whitespace on the next pass. A single '/' is
        // not a comment and ends the skipping.
        const std::size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? text_.size() : eol;
      } else {
        return;
      }
    }
  }

  // The only failure is a quoted string with no closing quote. At the end of the text the token
  // keeps kind End.
  bool next(Token& token) {
    skip_space_and_comments();
    token = Token{};
    token.begin = pos_;
    if (pos_ >= text_.size()) return true;
    const char c = text_[pos_];
    if (c == '{' || c == '}') {
      token.kind = c == '{' ? TokenKind::Open : TokenKind::Close;
      token.end = ++pos_;
      return true;
    }
    token.kind = TokenKind::String;
    std::string raw;
    if (c == '"') {
      token.quoted = true;
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) return error("字符串缺少右引号");
        const char d = text_[pos_++];
        if (d == '"') break;
        if (escapes_ && d == '\\' && pos_ < text_.size()) {
          const char e = text_[pos_];
          if (e == '"' || e == '\\') {
            raw += e;
            ++pos_;
            continue;
          }
          if (e == 'n' || e == 't') {
            raw += e == 'n' ? '\n' : '\t';
            ++pos_;
            continue;
          }
        }
        raw += d;
      }
    } else {
      // A bare string ends at whitespace, a brace, a quote or "//", so `key{` splits into two
      // tokens.
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '{' || d == '}' || d == '"') break;
        if (d == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') break;
        raw += d;
        ++pos_;
      }
    }
    token.end = pos_;
    // Invalid UTF-8 is read with replacement characters rather than refused.
    token.text = utf8_lossy(raw);
    return true;
  }

  // Only unquoted text qualifies: "[$WIN32]" bare is a condition, while the quoted "[x]" is an
  // ordinary string.
  static bool is_condition(const Token& token) {
    return token.kind == TokenKind::String && !token.quoted && token.text.size() >= 2 && token.text.front() == '[' &&
           token.text.back() == ']';
  }

  // Reads the next token, skipping one "[$CONDITION]".
  bool next_skipping_condition(Token& token) {
    if (!next(token)) return false;
    // Only one condition is skipped; a second one in a row comes back as a string.
    if (is_condition(token)) return next(token);
    return true;
  }

  // Each loop reads a key, then either a value or a nested block. When the check sees depth + 1 >=
  // 32, blocks can nest at most 31 levels below the root, which bounds the recursion.
  bool parse_block(KvNode& block, std::size_t depth) {
    Token token;
    while (true) {
      if (!next_skipping_condition(token)) return false;
      if (token.kind == TokenKind::End) {
        if (depth != 0) return error("块 \"" + block.key + "\" 缺少右花括号");
        return true;
      }
      if (token.kind == TokenKind::Close) {
        if (depth == 0) return error("多余的右花括号");
        block.close_brace = token.begin;
        return true;
      }
      if (token.kind == TokenKind::Open) return error("花括号前缺少键名");
      KvNode node;
      node.key = std::move(token.text);
      if (!next_skipping_condition(token)) return false;
      if (token.kind == TokenKind::Open) {
        if (depth + 1 >= kMaxKeyValuesDepth) return error("嵌套超过 " + std::to_string(kMaxKeyValuesDepth) + " 层");
        node.is_block = true;
        if (!parse_block(node, depth + 1)) return false;
      } else if (token.kind == TokenKind::String) {
        node.value = std::move(token.text);
        node.value_begin = token.begin;
        node.value_end = token.end;
        // A condition after a value belongs to the pair.
        const std::size_t before = pos_;
        Token after;
        if (!next(after)) return false;
        if (!is_condition(after)) pos_ = before;
      } else {
        return error("键 \"" + node.key + "\" 缺少值");
      }
      block.children.push_back(std::move(node));
    }
  }

  std::string_view text_;
  std::string_view what_;
  std::size_t pos_ = 0;
  std::string error_;
  bool escapes_;
};

}  // namespace

// A linear search that returns the first match in file order, or nullptr when no key matches.
const KvNode* KvNode::find(std::string_view wanted) const {
  for (const KvNode& child : children) {
    if (equals_ignoring_case(child.key, wanted)) return &child;
  }
  return nullptr;
}

// Only A–Z change; bytes of 0x80 and above are untouched, so UTF-8 text stays intact.
std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

Expected<KvNode> parse_keyvalues(std::string_view text, std::string_view what, Escapes escapes) {
  // The message gives 4 << 20 >> 20 = 4 MiB.
  if (text.size() > kMaxKeyValuesBytes)
    return fail(std::string(what) + " 太大 (超过 " + std::to_string(kMaxKeyValuesBytes >> 20) + " MiB)");
  return Parser(text, what, escapes).parse();
}

Expected<KvNode> read_keyvalues_file(const std::string& path_utf8, std::string_view what, Escapes escapes) {
  std::ifstream in(path_from_utf8(path_utf8), std::ios::binary);
  if (!in) return fail("无法读取 " + std::string(what) + ": " + path_utf8);
  // One byte more than the limit is read. A larger file then arrives as limit + 1 bytes and
  // parse_keyvalues refuses it, rather than silently parsing a cut-off text; gcount trims shorter
  // files.
  std::string text(kMaxKeyValuesBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_keyvalues(text, what, escapes);
}

}  // namespace korvalinde::addons
