#include "base/utf8.h"

namespace korvalinde {

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// The same decisions as Rust's run_utf8_validation: a lead byte fixes the
// sequence width (C2–DF: 2, E0–EF: 3, F0–F4: 4, anything else above 7F is
// invalid on its own); the first continuation byte has a narrowed range that
// excludes overlong forms, surrogates and code points above U+10FFFF; every
// other continuation byte is 80–BF. The error length counts the bytes of the
// sequence accepted before the byte that broke it.
std::optional<Utf8Error> Utf8Validator::feed(std::uint8_t byte) {
  const std::size_t index = index_++;
  if (needed_ == 0) {
    if (byte < 0x80) return std::nullopt;
    sequence_start_ = index;
    accepted_ = 1;
    high_ = 0xBF;
    low_ = 0x80;
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed_ = 2;
      if (byte == 0xE0) low_ = 0xA0;   // no overlong 3-byte forms
      if (byte == 0xED) high_ = 0x9F;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed_ = 3;
      if (byte == 0xF0) low_ = 0x90;   // no overlong 4-byte forms
      if (byte == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
    } else {
      return Utf8Error{index, 1};
    }
    return std::nullopt;
  }
  if (byte < low_ || byte > high_) {
    needed_ = 0;
    return Utf8Error{sequence_start_, accepted_};
  }
  ++accepted_;
  --needed_;
  low_ = 0x80;
  high_ = 0xBF;
  return std::nullopt;
}

std::optional<Utf8Error> Utf8Validator::finish() const {
  if (needed_ != 0) return Utf8Error{sequence_start_, std::nullopt};
  return std::nullopt;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  Utf8Validator validator;
  for (char c : bytes) {
    if (auto error = validator.feed(static_cast<std::uint8_t>(c))) return error;
  }
  return validator.finish();
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto error = validate_utf8(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacement);
    if (!error->error_len) break;  // the rest is one unfinished sequence
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return out;
}

}  // namespace korvalinde
