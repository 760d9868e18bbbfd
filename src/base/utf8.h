#pragma once
// UTF-8 checks shared by every layer: names read from archives, servers and
// pages are checked or cleaned here, by one set of rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalinde {

// Where and how a byte sequence stops being UTF-8, counted the way Rust's
// core::str::Utf8Error counts: `valid_up_to` is the length of the longest
// valid prefix; `error_len` is the number of bytes of the invalid sequence
// (1 to 3), or none when the input ends inside a sequence that could still
// have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// Checks one byte at a time, so a string can be checked while it streams by.
class Utf8Validator {
 public:
  // Feeds the byte at the next index. Returns the error at the first byte
  // that cannot continue the text; after an error the validator is spent.
  std::optional<Utf8Error> feed(std::uint8_t byte);
  // The input has ended: an unfinished sequence is an incomplete one.
  std::optional<Utf8Error> finish() const;

 private:
  std::size_t index_ = 0;  // index of the next byte
  std::size_t sequence_start_ = 0;
  std::size_t accepted_ = 0;               // bytes of the current sequence accepted so far
  std::size_t needed_ = 0;                 // continuation bytes still needed
  std::uint8_t low_ = 0x80, high_ = 0xBF;  // range of the next continuation byte
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);
// Replaces each invalid sequence by U+FFFD, the way Rust's from_utf8_lossy does.
std::string utf8_lossy(std::string_view bytes);

// The width of the sequence that `lead` starts in valid UTF-8 text.
constexpr std::size_t utf8_lead_length(std::uint8_t lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace korvalinde
