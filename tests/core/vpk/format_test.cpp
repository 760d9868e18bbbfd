// UTF-8 checks, the buffered reader and writer.
#include "vpk/format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "temp_dir.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::read_file;
using testing::write_file;

std::optional<std::string> utf8_message(const std::string& bytes) {
  auto error = validate_utf8(bytes);
  if (!error) return std::nullopt;
  return error->message();
}

// Each string here must make validate_utf8 return an empty result. The list covers empty input,
// plain ASCII, CJK text and sequences at the edges of the ranges that the error-position table
// below rejects.
TEST(Utf8, ValidTextHasNoError) {
  for (const std::string text : {"", "abc", " ", "模型/道具", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                 "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\xC2\x80", "\x7F"}) {
    // The result tests false when the input is valid. On failure the text is streamed so the
    // report shows which case it was.
    EXPECT_FALSE(validate_utf8(text)) << text;
  }
}

// "of N bytes" reports error_len and "from index" reports valid_up_to. In "ab\xE4\xB8X" the two
// ASCII bytes are valid, so the index is 2. The lead byte and one continuation byte form a prefix
// that 'X' breaks, so the length is 2.
TEST(Utf8, MessagesCountBytesAndIndexLikeRust) {
  EXPECT_EQ(utf8_message("t\xFFt"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(utf8_message("ab\xE4\xB8X"), "invalid utf-8 sequence of 2 bytes from index 2");
  // All three bytes before 'X' could still begin a four-byte sequence, so they count as one 3-byte
  // error at index 0.
  EXPECT_EQ(utf8_message("\xF0\x9F\x98X"), "invalid utf-8 sequence of 3 bytes from index 0");
  // The input ends after two bytes of a three-byte sequence, so error_len is empty and the
  // "incomplete" wording is used.
  EXPECT_EQ(utf8_message("abc\xE4\xB8"), "incomplete utf-8 byte sequence from index 3");
}

TEST(Utf8, ErrorPositionsFollowTheWellFormedTable) {
  struct Case {
    std::string bytes;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
  };
  // valid_up_to is the number of bytes before the first bad sequence. error_len counts how many
  // bytes that sequence used up before it failed. An empty error_len means the input ran out while
  // the sequence could still have been completed.
  const Case cases[] = {
      {"\x80", 0, 1},  // a lone continuation byte
      {"\xBF", 0, 1},
      {"\xC0\xAF", 0, 1},  // C0 and C1 can only be overlong
      {"\xC1\xBF", 0, 1},
      {"\xF5\x80\x80\x80", 0, 1},  // above U+10FFFF
      {"\xFF", 0, 1},
      {"\xE0\x80\x80", 0, 1},  // overlong 3-byte: E0 needs A0..BF
      {"\xE0\x9F\xBF", 0, 1},
      {"\xED\xA0\x80", 0, 1},  // surrogate: ED needs 80..9F
      {"ok\xED\xA0\x80", 2, 1},
      {"\xF0\x80\x80\x80", 0, 1},  // overlong 4-byte: F0 needs 90..BF
      {"\xF4\x90\x80\x80", 0, 1},  // F4 needs 80..8F
      {"\xC3\x28", 0, 1},
      {"\xE2\x82\x28", 0, 2},
      {"\xF0\x90\x80\x28", 0, 3},
      {"a\xE2\x82", 1, std::nullopt},  // incomplete at the end
      {"\xF0\x9F", 0, std::nullopt},
      {"\xF0", 0, std::nullopt},
      {"\xC3", 0, std::nullopt},
      {"\xE0\xA0", 0, std::nullopt},
      {"\xE0", 0, std::nullopt},
      {"\xC3\xA9\xFF\xFF", 2, 1},  // the first error only
  };
  for (const Case& c : cases) {
    auto error = validate_utf8(c.bytes);
    // ASSERT stops the loop at any case that wrongly passes. The bytes are printed as hex because
    // many cannot be printed as text.
    ASSERT_TRUE(error) << testing::hex(c.bytes);
    EXPECT_EQ(error->valid_up_to, c.valid_up_to) << c.bytes;
    EXPECT_EQ(error->error_len, c.error_len) << c.bytes;
  }
}

// Two bytes give 65536 inputs. Each is sorted by the class of its first byte and its second byte,
// and the expected Utf8Error is worked out from the class alone.
TEST(Utf8, EveryTwoByteInputAgreesWithTheLeadByteClasses) {
  // Exhaustive over two bytes: a class of lead byte and a class of second byte decide the outcome.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      auto error = validate_utf8(bytes);
      const bool ascii_a = a < 0x80, ascii_b = b < 0x80, cont_b = b >= 0x80 && b <= 0xBF;
      // With an ASCII first byte, only valid_up_to is checked when the second byte is not ASCII. A
      // lone continuation byte gives a length-1 error, but a lead byte at the end gives an
      // incomplete error.
      if (ascii_a) {
        if (ascii_b) {
          EXPECT_FALSE(error);
        } else {
          ASSERT_TRUE(error);
          EXPECT_EQ(error->valid_up_to, 1u);
        }
        continue;
      }
      // Only a two-byte lead C2..DF followed by a continuation byte is valid. Every other
      // non-ASCII start must give an error, and this assert guards the dereferences below.
      ASSERT_TRUE(error || (a >= 0xC2 && a <= 0xDF && cont_b)) << a << " " << b;
      if (a >= 0xC2 && a <= 0xDF && cont_b) {
        EXPECT_FALSE(error);
      } else if (a < 0xC2 || a > 0xF4) {
        EXPECT_EQ(*error, (Utf8Error{0, 1}));
      } else if (a <= 0xDF) {
        EXPECT_EQ(*error, (Utf8Error{0, 1}));
      } else {
        // For E0..F4 a second byte inside the narrowed range leaves an incomplete sequence at the
        // end of input. For example, E0 A0 gives {0, nullopt}, while E0 9F and ED A0 give {0, 1}.
        const int low = a == 0xE0 ? 0xA0 : a == 0xF0 ? 0x90 : 0x80;
        const int high = a == 0xED ? 0x9F : a == 0xF4 ? 0x8F : 0xBF;
        if (b >= low && b <= high) {
          EXPECT_EQ(*error, (Utf8Error{0, std::nullopt}));
        } else {
          EXPECT_EQ(*error, (Utf8Error{0, 1}));
        }
      }
    }
  }
}

// Each maximal invalid prefix becomes one replacement sequence \xEF\xBF\xBD. "\xF0\x9F\x98" is
// replaced once, and a truncated tail is replaced once. C0 AF gives two replacements because C0
// cannot start any sequence, so each byte is its own error.
TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98X"), "\xEF\xBF\xBDX");
  EXPECT_EQ(utf8_lossy("abc\xE4\xB8"), "abc\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("模型"), "模型");
  EXPECT_EQ(utf8_lossy(""), "");
}

// Each open() writes its content to a new file in0, in1 and so on inside the fixture's temporary
// folder. This lets one test hold several independent readers.
class ReaderTest : public ::testing::Test {
 protected:
  Reader open(const std::string& content) {
    const auto path = dir_ / ("in" + std::to_string(count_++));
    write_file(path, content);
    auto file = File::open(path, File::Mode::Read);
    EXPECT_TRUE(file) << file.error();
    // The Reader is built from the opened File, which is moved into it.
    return Reader(std::move(*file));
  }
  TempDir dir_;
  int count_ = 0;
};

TEST_F(ReaderTest, IntegersAreLittleEndian) {
  // Read little-endian, "34 12 aa 55" is kSignature, "01 00" is 1 and "ff 7f" is
  // kEmbeddedArchiveIndex. The position then counts all 8 bytes consumed.
  Reader reader = open(testing::hex("34 12 aa 55  01 00  ff 7f"));
  EXPECT_EQ(*reader.read_u32(), kSignature);
  EXPECT_EQ(*reader.read_u16(), 1);
  EXPECT_EQ(*reader.read_u16(), kEmbeddedArchiveIndex);
  EXPECT_EQ(reader.position(), 8u);
}

// Any read that cannot get all of its bytes gives the same message. This holds for a 4-byte read
// of 3 bytes, a 2-byte read of 1 byte and a tree string from an empty file.
TEST_F(ReaderTest, ShortReadsFailWithTheEndOfFileError) {
  Reader reader = open("abc");
  auto value = reader.read_u32();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "failed to fill whole buffer");
  Reader second = open("a");
  EXPECT_EQ(second.read_u16().error(), "failed to fill whole buffer");
  Reader empty = open("");
  EXPECT_EQ(empty.read_tree_string().error(), "failed to fill whole buffer");
}

TEST_F(ReaderTest, TreeStringsEndAtNulAndTheNulIsConsumed) {
  // The first string consumes "abc" and its NUL, which is 4 bytes. The next NUL on its own is an
  // empty string. "def" has no NUL, so the read runs into the end of the file.
  Reader reader = open(std::string("abc\0\0def", 8));
  EXPECT_EQ(*reader.read_tree_string(), "abc");
  EXPECT_EQ(reader.position(), 4u);
  EXPECT_EQ(*reader.read_tree_string(), "");
  auto unterminated = reader.read_tree_string();
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error(), "failed to fill whole buffer");
}

TEST_F(ReaderTest, TreeStringsAreCheckedAsUtf8OnceComplete) {
  Reader reader = open(std::string("ab\xE4\xB8X\0t\xFFt\0", 10));
  // Validation runs only after the NUL is found. The first string's invalid two-byte prefix at
  // index 2 is reported before the second string is reached.
  EXPECT_EQ(reader.read_tree_string().error(), "invalid utf-8 sequence of 2 bytes from index 2");
  // An invalid string that the file ends inside is the end-of-file error.
  Reader cut = open("\xFF\xFF");
  // With no NUL before the end of the file, the end-of-file error is reported rather than the
  // invalid bytes.
  EXPECT_EQ(cut.read_tree_string().error(), "failed to fill whole buffer");
}

// The 10000-byte string is meant to span more than one buffer fill. The reader must join the
// pieces, and its position must keep counting across refills.
TEST_F(ReaderTest, StringsAndPositionsCrossBufferBoundaries) {
  std::string content(10000, 'x');
  content += '\0';
  content += "y";
  content += '\0';
  content += "\x01\x02\x03\x04";
  Reader reader = open(content);
  EXPECT_EQ(*reader.read_tree_string(), std::string(10000, 'x'));
  // 10000 characters plus the consumed NUL give 10001. "y\0" ends at 10003, and the last four
  // bytes read as 0x04030201, ending at 10007, the content size.
  EXPECT_EQ(reader.position(), 10001u);
  EXPECT_EQ(*reader.read_tree_string(), "y");
  EXPECT_EQ(*reader.read_u32(), 0x04030201u);
  EXPECT_EQ(reader.position(), content.size());
}

TEST_F(ReaderTest, SeekDiscardsTheBufferAndResumesThere) {
  std::string content;
  // Byte i holds i % 251, so the value read shows whether it came from the offset that was sought.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i % 251);
  Reader reader = open(content);
  // The first two bytes are 0 and 1, and little-endian order gives 0x0100.
  EXPECT_EQ(*reader.read_u16(), 0x0100);
  ASSERT_TRUE(reader.seek(15000));
  EXPECT_EQ(reader.position(), 15000u);
  std::byte byte;
  ASSERT_TRUE(reader.read_exact(std::span(&byte, 1)));
  EXPECT_EQ(std::to_integer<int>(byte), 15000 % 251);
  // Seeking back to an offset the buffer already passed must still give byte 2. This shows the
  // buffered bytes are not reused after a seek.
  ASSERT_TRUE(reader.seek(2));
  ASSERT_TRUE(reader.read_exact(std::span(&byte, 1)));
  EXPECT_EQ(std::to_integer<int>(byte), 2);
  // Past the end: seeking works, reading fails.
  ASSERT_TRUE(reader.seek(1'000'000));
  EXPECT_EQ(reader.read_u16().error(), "failed to fill whole buffer");
}

TEST_F(ReaderTest, CopyStreamsExactlyTheRangeIncludingWhatIsBuffered) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += static_cast<char>((i * 7) % 256);
  Reader reader = open(content);
  // copy_to must first write the bytes still buffered from offset 4 and then stream the rest from
  // the file, so the copy starts exactly at offset 4.
  ASSERT_TRUE(reader.read_u32());  // the buffer now holds bytes 4..8191
  {
    auto out = File::open(dir_ / "copy1", File::Mode::CreateTruncate);
    // The inner scope closes the output file before read_file compares its contents.
    ASSERT_TRUE(reader.copy_to(*out, 20000));
  }
  EXPECT_EQ(read_file(dir_ / "copy1"), content.substr(4, 20000));
  // The position is 4 bytes read plus 20000 copied.
  EXPECT_EQ(reader.position(), 20004u);
  ASSERT_TRUE(reader.seek(49990));
  auto out = File::open(dir_ / "copy2", File::Mode::CreateTruncate);
  // 49990 + 11 passes the 50000-byte end, so the copy fails with the short-read error.
  auto past_end = reader.copy_to(*out, 11);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error(), "failed to fill whole buffer");
}

TEST_F(ReaderTest, AnOverlongStringIsNotKeptButStillReadToItsEnd) {
  std::string content(kMaxTreeString + 10, 'a');
  content += '\0';
  content += "next";
  content += '\0';
  Reader reader = open(content);
  auto too_long = reader.read_tree_string();
  ASSERT_FALSE(too_long);
  // The error carries the full length of the string, kMaxTreeString + 10, not the limit.
  EXPECT_EQ(too_long.error(), tree_string_too_long_error(kMaxTreeString + 10));

  std::string invalid(kMaxTreeString + 10, 'a');
  invalid += "\xFF";
  invalid += '\0';
  Reader second = open(invalid);
  // The UTF-8 error is still reported at the real index past the limit. This shows validation
  // covers the whole string and takes precedence over the length error.
  EXPECT_EQ(second.read_tree_string().error(),
            "invalid utf-8 sequence of 1 bytes from index " + std::to_string(kMaxTreeString + 10));

  Reader third = open(std::string(kMaxTreeString + 10, 'a'));
  // With no NUL at all, the end-of-file error wins over both the length error and the UTF-8 error.
  EXPECT_EQ(third.read_tree_string().error(), "failed to fill whole buffer");
}

// The expected bytes show that write_tree_string appends its own NUL after "txt", and write_nul
// adds a second 00. kEntryTerminator is written as ff ff.
TEST(Writer, WritesLittleEndianFieldsStringsAndNul) {
  TempDir dir;
  {
    auto file = File::open(dir / "out", File::Mode::CreateTruncate);
    Writer writer(std::move(*file));
    ASSERT_TRUE(writer.write_u32(kSignature));
    ASSERT_TRUE(writer.write_u16(kEntryTerminator));
    ASSERT_TRUE(writer.write_tree_string("txt"));
    ASSERT_TRUE(writer.write_nul());
    // flush() moves the buffered bytes into the file before the Writer goes out of scope.
    ASSERT_TRUE(writer.flush());
  }
  EXPECT_EQ(read_file(dir / "out"), testing::hex("34 12 aa 55 ff ff 74 78 74 00 00"));
}

TEST(Writer, AskingThePositionWritesTheBufferOut) {
  TempDir dir;
  auto file = File::open(dir / "out", File::Mode::CreateTruncate);
  Writer writer(std::move(*file));
  ASSERT_TRUE(writer.write_tree_string("ab"));
  EXPECT_EQ(fs::file_size(dir / "out"), 0u);  // still buffered
  // position() writes out the buffer before it answers. The file grows from 0 to 3 bytes, which is
  // "ab" and its NUL.
  EXPECT_EQ(*writer.position(), 3u);
  EXPECT_EQ(fs::file_size(dir / "out"), 3u);
}

TEST(Writer, LargeAndSmallWritesKeepTheirOrderAndPosition) {
  TempDir dir;
  std::string expected;
  {
    auto file = File::open(dir / "out", File::Mode::CreateTruncate);
    Writer writer(std::move(*file));
    for (int round = 0; round < 5; ++round) {
      std::string small(100 + round, static_cast<char>('a' + round));
      // Large writes of 9000 to 21000 bytes alternate with small ones. This checks that small
      // writes held in the buffer are not overtaken by large ones.
      std::string large(9000 + round * 3000, static_cast<char>('A' + round));
      ASSERT_TRUE(writer.write(std::as_bytes(std::span(small.data(), small.size()))));
      ASSERT_TRUE(writer.write(std::as_bytes(std::span(large.data(), large.size()))));
      expected += small + large;
    }
    EXPECT_EQ(*writer.position(), expected.size());
    // into_file() is called on an rvalue and hands back the underlying File after the buffer is
    // emptied. The later "end" write goes straight to the file and must land after all the
    // buffered bytes.
    auto unbuffered = std::move(writer).into_file();
    ASSERT_TRUE(unbuffered);
    ASSERT_TRUE(unbuffered->write_all(std::as_bytes(std::span("end", 3))));
    expected += "end";
  }
  EXPECT_EQ(read_file(dir / "out"), expected);
}

TEST(FileCopy, TheBufferedCopyStopsAtTheEndOfTheSource) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i % 13);
  write_file(dir / "src", content);
  auto source = File::open(dir / "src", File::Mode::Read);
  auto target = File::open(dir / "dst", File::Mode::CreateTruncate);
  ASSERT_TRUE(source->seek(100));
  // copy_through_buffer starts at the source's current offset, 100, and returns the count it
  // copied.
  EXPECT_EQ(*copy_through_buffer(*source, *target, 12345), 12345u);
  // The oversized request stops at the end of the source, so it copies 20000 − 100 − 12345 = 7555
  // bytes and returns that count.
  EXPECT_EQ(*copy_through_buffer(*source, *target, 1'000'000), 20000u - 100 - 12345);
  ASSERT_TRUE(target->close());
  EXPECT_EQ(read_file(dir / "dst"), content.substr(100));
}

TEST(FileCopy, TheKernelCopyMovesBothPositions) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i % 17);
  write_file(dir / "src", content);
  auto source = File::open(dir / "src", File::Mode::Read);
  auto target = File::open(dir / "dst", File::Mode::CreateTruncate);
  ASSERT_TRUE(target->write_all(std::as_bytes(std::span("head", 4))));
  ASSERT_TRUE(source->seek(10));
  // File::copy_to reads from the source's position, 10, and writes at the target's position, after
  // "head".
  EXPECT_EQ(*source->copy_to(*target, 50000), 50000u);
  EXPECT_EQ(*source->copy_to(*target, 1'000'000), 100000u - 10 - 50000);
  // At the end of the source a further copy returns 0 rather than failing.
  EXPECT_EQ(*source->copy_to(*target, 5), 0u);
  ASSERT_TRUE(target->close());
  EXPECT_EQ(read_file(dir / "dst"), "head" + content.substr(10));
}

}  // namespace
}  // namespace korvalinde::vpk
