#pragma once
// The VPK directory format as this system reads and writes it:
// the byte layout, its constants, and the buffered primitive reads and writes
// that unpacking and packing share.
//
// Layout of a single-file VPK (all integers unsigned little-endian):
//
//   header     u32 signature 0x55AA1234, u32 version (1 or 2), u32 tree size,
//              and for version 2 four more u32 (data, archive MD5, other MD5,
//              signature section sizes), read and ignored
//   tree       tree size bytes: extension level → path level → name level,
//              each list of NUL-terminated tree strings ended by an empty
//              string (a lone NUL); each name is followed by its entry record
//              and then its preload bytes
//   data       every byte after the tree; its first byte is the data base
//
//   entry record (18 bytes, right after the name's NUL):
//     +0 u32 CRC   +4 u16 preload byte count   +6 u16 archive index
//     +8 u32 entry offset (from the data base)  +12 u32 entry length
//     +16 u16 terminator 0xFFFF
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace korvalinde::vpk {

// --- Constants, beside the layout above -----------------------------------
// Data is copied in slices of this size so that progress moves within big files.
inline constexpr std::uint64_t kCopySlice = std::uint64_t{32} << 20;
inline constexpr std::uint32_t kSignature = 0x55AA1234;  // on disk: 34 12 AA 55
inline constexpr std::uint32_t kWrittenVersion = 1;      // the only version written
inline constexpr std::uint32_t kVersion1 = 1;
inline constexpr std::uint32_t kVersion2 = 2;
inline constexpr std::uint64_t kHeaderSizeV1 = 12;              // signature, version, tree size
inline constexpr std::uint64_t kHeaderSizeV2 = 28;              // + four section sizes
inline constexpr std::uint64_t kTreeSizeOffset = 8;             // where the tree size lies in the header
inline constexpr std::uint16_t kEmbeddedArchiveIndex = 0x7FFF;  // data lies in this same file
inline constexpr std::uint16_t kEntryTerminator = 0xFFFF;
inline constexpr std::size_t kEntryRecordSize = 18;
inline constexpr std::string_view kNone = " ";    // "no extension" / "archive root"
inline constexpr std::size_t kBufferSize = 8192;  // the read and write buffers
// 32-bit offsets and lengths: the data section spans at most 4 GiB.
inline constexpr std::uint64_t kMaxDataSection = std::uint64_t{1} << 32;

// The end-of-file error of every read that the archive cannot satisfy.
inline constexpr std::string_view kEofError = "failed to fill whole buffer";

// A tree string longer than this cannot name anything on any file system;
// reading keeps at most this many bytes of one string in memory (see
// Reader::read_tree_string).
inline constexpr std::size_t kMaxTreeString = std::size_t{1} << 20;

// --- Reader ----------------------------------------------------------------

// A file read through an 8192-byte buffer, with a logical stream position
// (the file position minus the bytes still waiting in the buffer).
class Reader {
 public:
  explicit Reader(File file) : file_(std::move(file)) {}

  Expected<void> read_exact(std::span<std::byte> out);
  Expected<std::uint16_t> read_u16();
  Expected<std::uint32_t> read_u32();
  // Bytes up to the next NUL (consumed, not kept), checked as UTF-8 once the
  // NUL is found. The end of the file before the NUL is the end-of-file
  // error. A string longer than kMaxTreeString is consumed to its NUL without
  // being kept: the end-of-file and UTF-8 errors come out as they would for
  // any string, and a string that is valid but that long fails with
  // tree_string_too_long_error().
  Expected<std::string> read_tree_string();

  std::uint64_t position() const { return file_position_ - (end_ - begin_); }
  // Discards the buffer; reading resumes at `position`.
  Expected<void> seek(std::uint64_t position);
  // The size of the underlying file, now.
  Expected<std::uint64_t> file_size() { return file_.size(); }

  // Streams exactly `length` bytes from the current position to `out`'s
  // position: what is still buffered, then File::copy_to (in the kernel where
  // the system can, else kCopyChunk bytes at a time). Fails with the
  // end-of-file error when the file ends first (what was read is written).
  Expected<void> copy_to(File& out, std::uint64_t length);

 private:
  // Refills an empty buffer. Returns false at the end of the file.
  Expected<bool> fill();

  File file_;
  std::array<std::byte, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t file_position_ = 0;  // of the underlying file
};

std::string tree_string_too_long_error(std::uint64_t length);

// --- Writer ----------------------------------------------------------------

// A file written through an 8192-byte buffer, with a logical stream position
// (everything written so far, buffered or not).
class Writer {
 public:
  explicit Writer(File file) : file_(std::move(file)) {}

  Expected<void> write(std::span<const std::byte> data);
  Expected<void> write_u16(std::uint16_t value);
  Expected<void> write_u32(std::uint32_t value);
  // The string's bytes, then a NUL.
  Expected<void> write_tree_string(std::string_view text);
  Expected<void> write_nul();

  // Writes the buffer out first, as the format's stream position does.
  Expected<std::uint64_t> position();
  Expected<void> flush();
  // Writes the buffer out and hands back the unbuffered file, positioned at
  // the end of what was written.
  Expected<File> into_file() &&;

 private:
  File file_;
  std::array<std::byte, kBufferSize> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes handed to the file
};

// Little-endian encoding, for callers that patch fields in place.
inline std::array<std::byte, 4> le32(std::uint32_t value) {
  return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
          std::byte((value >> 24) & 0xFF)};
}
inline std::array<std::byte, 2> le16(std::uint16_t value) {
  return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF)};
}

}  // namespace korvalinde::vpk
