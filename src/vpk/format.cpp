/*
 * Reading and writing of VPK archive bytes through fixed buffers, with integers in little-endian
 * order. Reader refills its buffer from the file and keeps begin_ and end_ around the bytes not
 * yet consumed. It counts in file_position_ every byte taken from the file, so the stream position
 * is that count minus the unread bytes; seek and copy_to keep that count right when they bypass
 * the buffer. Writer gathers small writes and counts in flushed_ what reached the file, so
 * position() flushes first. into_file() flushes once more and hands back the file, so placeholders
 * can be patched in place by seeking.
 */
#include "vpk/format.h"

#include <algorithm>
#include <cstring>

namespace korvalinde::vpk {

// --- Reader ----------------------------------------------------------------

Expected<bool> Reader::fill() {
  // Called only when the buffer is empty, so it overwrites all of it. A read of zero bytes means
  // end of file and yields false, which read_exact and read_tree_string turn into kEofError.
  auto got = file_.read(buffer_);
  if (!got) return std::move(got).take_error();
  begin_ = 0;
  end_ = *got;
  file_position_ += *got;
  return *got != 0;
}

// Copies across as many refills as needed. When the file ends partway, the bytes already copied
// stay in `out`, the stream has moved past them, and the result is kEofError.
Expected<void> Reader::read_exact(std::span<std::byte> out) {
  while (!out.empty()) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::move(more).take_error();
      if (!*more) return fail(std::string(kEofError));
    }
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    out = out.subspan(n);
  }
  return {};
}

Expected<std::uint16_t> Reader::read_u16() {
  std::array<std::byte, 2> bytes;
  if (auto read = read_exact(bytes); !read) return std::move(read).take_error();
  // Lowest byte first, so the bytes 34 12 give 0x1234.
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[0]) | (std::to_integer<unsigned>(bytes[1]) << 8));
}

Expected<std::uint32_t> Reader::read_u32() {
  std::array<std::byte, 4> bytes;
  if (auto read = read_exact(bytes); !read) return std::move(read).take_error();
  return std::to_integer<std::uint32_t>(bytes[0]) | (std::to_integer<std::uint32_t>(bytes[1]) << 8) |
         (std::to_integer<std::uint32_t>(bytes[2]) << 16) | (std::to_integer<std::uint32_t>(bytes[3]) << 24);
}

std::string tree_string_too_long_error(std::uint64_t length) {
  return "VPK Tree 解析错误: 字符串过长 (" + std::to_string(length) + " 字节)";
}

Expected<std::string> Reader::read_tree_string() {
  std::string text;
  Utf8Validator validator;
  std::optional<Utf8Error> invalid;
  std::uint64_t length = 0;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::move(more).take_error();
      if (!*more) return fail(std::string(kEofError));
    }
    const char* start = reinterpret_cast<const char*>(buffer_.data()) + begin_;
    const std::size_t available = end_ - begin_;
    const void* nul = std::memchr(start, 0, available);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : available;
    // After the first invalid byte, nothing more is fed to the validator. Scanning still goes on
    // to the NUL so that the stream stays aligned on the next string.
    for (std::size_t i = 0; i < n && !invalid; ++i) invalid = validator.feed(static_cast<std::uint8_t>(start[i]));
    // Keeps at most kMaxTreeString bytes but counts them all. Example: with length at
    // kMaxTreeString - 10 and a chunk of 100 bytes, only 10 are appended and length ends at
    // kMaxTreeString + 90, which gives the too-long error below.
    if (length < kMaxTreeString) text.append(start, std::min<std::uint64_t>(n, kMaxTreeString - length));
    length += n;
    begin_ += n;
    if (nul) {
      ++begin_;  // the NUL is consumed, not kept
      break;
    }
  }
  // finish() reports a multi-byte sequence cut short by the NUL. A UTF-8 error takes precedence
  // over the length error.
  if (!invalid) invalid = validator.finish();
  if (invalid) return fail(invalid->message());
  if (length > kMaxTreeString) return fail(tree_string_too_long_error(length));
  return text;
}

Expected<void> Reader::seek(std::uint64_t position) {
  // The buffer is dropped before the file seek, so it is empty even when the seek fails;
  // file_position_ changes only on success.
  begin_ = end_ = 0;
  if (auto sought = file_.seek(position); !sought) return sought;
  file_position_ = position;
  return {};
}

Expected<void> Reader::copy_to(File& out, std::uint64_t length) {
  // Whatever is still buffered first, then the file itself.
  const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(length, end_ - begin_));
  if (buffered > 0) {
    if (auto written = out.write_all(std::span(buffer_.data() + begin_, buffered)); !written) return written;
    begin_ += buffered;
    length -= buffered;
  }
  if (length == 0) return {};
  auto copied = file_.copy_to(out, length);
  if (!copied) return std::move(copied).take_error();
  // Counted before the short-copy check, so position() also stays right after a partial copy.
  file_position_ += *copied;
  if (*copied < length) return fail(std::string(kEofError));
  return {};
}

// --- Writer ----------------------------------------------------------------

Expected<void> Writer::flush() {
  // An empty buffer makes no call to the file.
  if (used_ == 0) return {};
  if (auto written = file_.write_all(std::span(buffer_.data(), used_)); !written) return written;
  flushed_ += used_;
  used_ = 0;
  return {};
}

Expected<void> Writer::write(std::span<const std::byte> data) {
  // Flushes only when the data does not fit in the space left. Example: with 8000 bytes used, a
  // 500-byte write flushes those 8000 and then buffers the 500.
  if (data.size() > buffer_.size() - used_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // Reached only with an empty buffer, since data this large cannot fit beside anything. It goes
  // to the file directly, and byte order is kept.
  if (data.size() >= buffer_.size()) {
    if (auto written = file_.write_all(data); !written) return written;
    flushed_ += data.size();
    return {};
  }
  std::memcpy(buffer_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

Expected<void> Writer::write_u16(std::uint16_t value) { return write(le16(value)); }
Expected<void> Writer::write_u32(std::uint32_t value) { return write(le32(value)); }

Expected<void> Writer::write_tree_string(std::string_view text) {
  if (auto written = write(std::as_bytes(std::span(text.data(), text.size()))); !written) return written;
  return write_nul();
}

Expected<void> Writer::write_nul() {
  const std::byte nul{0};
  return write(std::span(&nul, 1));
}

// Flushing makes flushed_ the full logical position. The packer records placeholder offsets this
// way and later patches them on the file returned by into_file().
Expected<std::uint64_t> Writer::position() {
  if (auto flushed = flush(); !flushed) return std::move(flushed).take_error();
  return flushed_;
}

// Moves file_ out, so the Writer must not be used afterwards.
Expected<File> Writer::into_file() && {
  if (auto flushed = flush(); !flushed) return std::move(flushed).take_error();
  return std::move(file_);
}

}  // namespace korvalinde::vpk
