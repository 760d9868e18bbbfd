// The whole download path through the manager, as a user on Windows meets
// it: HTTP and HTTPS (trusting the fixture server's certificate), a download
// folder with a Chinese name (UTF-16 paths on Windows), file names from the response, free names,
// "<name>.part" renamed over an existing file, pause and resume with a range,
// and the rows and events that report them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/transfer_engine.h"
#include "manager_fixture.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "wine.h"

namespace korvalinde {
namespace {

using testing::ManagerTest;
using testing::served_byte;
using testing::served_bytes;
using testing::wait_until;
using namespace std::chrono_literals;

// A 64-bit FNV-1a of a byte stream, to compare large files without keeping them.
struct Fnv64 {
  // Starts at the FNV-1a 64-bit offset basis. Each byte is XORed in, then the sum is multiplied by
  // the FNV prime, wrapping modulo 2^64.
  std::uint64_t value = 14695981039346656037ull;
  void add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) value = (value ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  }
};

// Reads in 1 MiB chunks. The last read comes up short, so gcount, not the buffer size, says how
// many bytes to hash, and the loop ends once the stream has failed.
std::uint64_t hash_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  Fnv64 hash;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hash.value;
}

// Hashes the bytes the server would send for a file of `size` bytes, 1 MiB at a time, so a 100 MiB
// comparison never holds the whole file. For example, 100 << 20 takes 100 pieces, while 1.5 MiB
// takes one full piece and then one of 0.5 MiB.
std::uint64_t hash_of_served(std::uint64_t size) {
  Fnv64 hash;
  std::string piece;
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    piece = served_bytes(offset, std::min<std::uint64_t>(size - offset, 1 << 20));
    hash.add(piece.data(), piece.size());
  }
  return hash.value;
}

class DownloadPathTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A user's download folder as Windows names it for a Chinese user name.
    folder_ = dir_.path() / u8"Users" / u8"张三" / u8"下载";
    // Every test writes into this folder, so it must exist before any download starts. It lies
    // under the fixture's temp folder and goes away with it.
    std::filesystem::create_directories(folder_);
  }
  // Starts a download and blocks until it has finished or failed and is no longer running, then
  // returns its id. A start that fails is reported and gives -1, and the caller's later assertions
  // then fail.
  std::int64_t run_to_end(const std::string& address, const std::filesystem::path& target,
                          bool name_from_response = false, ExistingFile existing = ExistingFile::PickFreeName) {
    auto id = manager_->start(address, target, name_from_response, existing);
    EXPECT_TRUE(id) << id.error();
    if (!id) return -1;
    EXPECT_TRUE(wait_until(
        [&] { return count_events(*id, event::kDownloadFinished) + count_events(*id, event::kDownloadError) > 0; }));
    EXPECT_TRUE(wait_until([&] { return !manager_->is_running(*id); }));
    return *id;
  }
  // Returns the first error event's payload as JSON text, or an empty string when the download
  // reported no error; it serves as the message of failed assertions.
  std::string error_of(std::int64_t id) {
    for (auto& emitted : events_of(id)) {
      if (emitted.event == event::kDownloadError) return emitted.payload.dump();
    }
    return {};
  }

  std::filesystem::path folder_;
};

TEST_F(DownloadPathTest, DownloadsOverHttpAndHttpsIntoAChineseFolder) {
  // Runs the same download once over plain HTTP and once over HTTPS. The HTTPS side is reachable
  // only because the fixture's manager trusts the server's certificate file.
  for (bool secure : {false, true}) {
    const auto target = folder_ / (secure ? u8"安全的 文件.bin" : u8"普通 文件.bin");
    const std::string address = secure ? server_->https_url("/file/300000") : url("/file/300000");
    auto id = run_to_end(address, target);
    ASSERT_EQ(count_events(id, event::kDownloadFinished), 1) << error_of(id);
    EXPECT_EQ(testing::read_file(target), served_bytes(0, 300000));
    DownloadRecord record = row(id);
    EXPECT_EQ(record.status, status::kCompleted);
    EXPECT_EQ(record.path, path_to_utf8(target)) << "the row keeps the path as UTF-8";
    EXPECT_EQ(record.filename, secure ? "安全的 文件.bin" : "普通 文件.bin");
    EXPECT_EQ(record.total_size, 300000);
  }
}

TEST_F(DownloadPathTest, AnUntrustedCertificateFails) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's Schannel accepts any server certificate when the system's authorities are used";
  }
  // Drops the fixture's manager, which trusts the test certificate, and builds one with default
  // options, so no extra certificate file is set.
  manager_.reset();
  auto made = DownloadManager::create(shell_, platform_, DownloadManagerOptions{});
  ASSERT_TRUE(made) << made.error();
  manager_ = std::move(*made);  // the system's authorities only
  auto id = run_to_end(server_->https_url("/file/1000"), folder_ / u8"不可信.bin");
  EXPECT_EQ(count_events(id, event::kDownloadFinished), 0);
  EXPECT_FALSE(error_of(id).empty());
  EXPECT_EQ(row(id).status, status::kFailed);
}

TEST_F(DownloadPathTest, NamesFromTheResponseAndFreeNamesInTheChineseFolder) {
  // The query carries a Content-Disposition value, percent-encoded once more, whose filename*
  // names 中文.vpk; each download is told to take its name from the response and to save inside
  // folder_.
  const std::string disposition = "/file/2000?cd=attachment%3B%20filename*%3DUTF-8''%25E4%25B8%25AD%25E6%2596%2587.vpk";
  auto first = run_to_end(url(disposition), folder_, true);
  // The same response a second time: with the default PickFreeName and 中文.vpk already present, the
  // second file becomes 中文 (1).vpk.
  auto second = run_to_end(url(disposition), folder_, true);
  ASSERT_EQ(count_events(first, event::kDownloadFinished), 1) << error_of(first);
  ASSERT_EQ(count_events(second, event::kDownloadFinished), 1) << error_of(second);
  EXPECT_EQ(row(first).filename, "中文.vpk");
  EXPECT_EQ(row(second).filename, "中文 (1).vpk");
  EXPECT_EQ(row(second).path, path_to_utf8(folder_ / u8"中文 (1).vpk"));
  EXPECT_EQ(testing::read_file(folder_ / u8"中文.vpk"), served_bytes(0, 2000));
  EXPECT_EQ(testing::read_file(folder_ / u8"中文 (1).vpk"), served_bytes(0, 2000));
  // A name with characters Windows does not allow in file names, cleaned.
  auto cleaned = run_to_end(url("/file/10?cd=attachment%3B%20filename%3D%22a%3Ab%7Cc.bin%22"), folder_, true);
  ASSERT_EQ(count_events(cleaned, event::kDownloadFinished), 1) << error_of(cleaned);
  // The quoted name is a:b|c.bin, and dropping the colon and the bar gives abc.bin.
  EXPECT_EQ(row(cleaned).filename, "abc.bin");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "abc.bin"));
}

TEST_F(DownloadPathTest, AReplacementIsWrittenBesideAndRenamedOverTheOldFile) {
  const auto target = folder_ / u8"模组_123.vpk";
  ASSERT_TRUE(write_whole_file(target, std::string_view("the old version")));
  // This is Replace over an existing target, so the new bytes must go to the partial file beside
  // it. The test checks this while the transfer is still under way.
  auto id = manager_->start(url("/file/3000000/x.vpk?slow=30"), target, false, ExistingFile::Replace);
  ASSERT_TRUE(id) << id.error();
  const auto partial = partial_file_path(target);
  ASSERT_TRUE(wait_for_file(partial, 64 * 1024)) << "the new bytes go to " << path_to_utf8(partial);
  EXPECT_EQ(testing::read_file(target), "the old version") << "the old file stays whole until the new one is";
  ASSERT_TRUE(wait_for_event(*id, event::kDownloadFinished)) << error_of(*id);
  ASSERT_TRUE(wait_until([&] { return !manager_->is_running(*id); }));
  EXPECT_EQ(testing::read_file(target), served_bytes(0, 3000000));
  // After the rename over the target, the partial file is gone and the row names the final path,
  // not the partial one.
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(row(*id).path, path_to_utf8(target));
}

TEST_F(DownloadPathTest, PauseKeepsThePartialFileAndResumeAppendsWithARange) {
  const auto target = folder_ / u8"暂停 续传.bin";
  // 4 MiB. The target does not exist yet, so the bytes are watched growing in the target itself.
  constexpr std::uint64_t kSize = 4 << 20;
  auto id = manager_->start(url("/file/" + std::to_string(kSize) + "?slow=40"), target, false);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_for_file(target, 128 * 1024));
  // Pausing once 128 KiB are on disk must leave a file strictly between empty and whole, which is
  // what the resume starts from.
  ASSERT_TRUE(manager_->pause(*id)) << "pause";
  EXPECT_EQ(row(*id).status, status::kPaused);
  const auto kept = std::filesystem::file_size(target);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize);
  // Empties the server's request log so that the first request logged afterwards is the one the
  // resume makes.
  server_->take_requests();
  ASSERT_TRUE(manager_->resume(*id));
  ASSERT_TRUE(wait_until([&] { return count_events(*id, event::kDownloadFinished) == 1; })) << error_of(*id);
  ASSERT_TRUE(wait_until([&] { return !manager_->is_running(*id); }));
  Json requests = server_->take_requests();
  ASSERT_FALSE(requests.empty());
  const std::string range = requests[0]["headers"].value("range", "");
  // rfind from position 0 matches only at the start, so this checks that the Range header begins
  // with bytes=.
  EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
  EXPECT_EQ(testing::read_file(target), served_bytes(0, kSize));
  EXPECT_EQ(row(*id).status, status::kCompleted);
}

TEST_F(DownloadPathTest, DeletingRemovesTheFileAndTheRow) {
  const auto target = folder_ / u8"删除.bin";
  auto id = run_to_end(url("/file/5000"), target);
  ASSERT_TRUE(std::filesystem::exists(target));
  // The second argument asks for the file on disk to be removed along with the row.
  ASSERT_TRUE(manager_->delete_download(id, true));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(has_row(id));
}

// 100 MB paused part-way, resumed, and compared by hash with the served
// bytes. Runs only when KORVALINDE_LARGE_DOWNLOAD_TEST is set (scripts/test-windows
// sets it under Wine); it prints how long the transfer took.
TEST_F(DownloadPathTest, OneHundredMegabytesPausedAndResumedArriveWhole) {
  if (std::getenv("KORVALINDE_LARGE_DOWNLOAD_TEST") == nullptr) {
    GTEST_SKIP() << "runs in scripts/test-windows (KORVALINDE_LARGE_DOWNLOAD_TEST)";
  }
  // 100 << 20 is 104,857,600 bytes, and the pause is tried once 20 MiB are on disk.
  constexpr std::uint64_t kSize = 100ull << 20;
  const auto target = folder_ / u8"大文件.bin";
  const auto began = std::chrono::steady_clock::now();
  auto id = manager_->start(url("/file/" + std::to_string(kSize) + "/big.bin"), target, false);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_for_file(target, 20 << 20));
  auto paused = manager_->pause(*id);
  const bool was_paused = static_cast<bool>(paused);  // a very fast transfer may have ended first
  if (was_paused) {
    const auto kept = std::filesystem::file_size(target);
    EXPECT_LT(kept, kSize);
    ASSERT_TRUE(manager_->resume(*id));
  }
  ASSERT_TRUE(wait_until([&] { return count_events(*id, event::kDownloadFinished) == 1; })) << error_of(*id);
  ASSERT_TRUE(wait_until([&] { return !manager_->is_running(*id); }));
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("100 MB download on %s (paused and resumed: %s): %.2f s\n", native_platform_name(),
              was_paused ? "yes" : "no", took);
  // Checked only after the timing line is printed, so a run that finished before the pause still
  // reports its time.
  EXPECT_TRUE(was_paused) << paused.error();
  ASSERT_EQ(std::filesystem::file_size(target), kSize);
  // Compares hashes rather than contents, so neither 100 MiB file is held in memory.
  EXPECT_EQ(hash_of_file(target), hash_of_served(kSize));
  EXPECT_EQ(row(*id).total_size, static_cast<std::int64_t>(kSize));
}

}  // namespace
}  // namespace korvalinde
