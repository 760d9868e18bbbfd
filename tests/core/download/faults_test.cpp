// Transfers broken off by the server or by the disk end in a row that can be
// resumed, and the resume completes the file byte for byte. POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "download/download_events.h"
#include "manager_fixture.h"

namespace korvalinde {
namespace {

using testing::ManagerTest;
using testing::read_file;
using testing::served_bytes;
using testing::wait_until;
using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 2 << 20;
constexpr std::uint64_t kCut = 300000;

class FaultsTest : public ManagerTest {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (limited_) restore_file_size_limit();
  }

  // A folder whose disk holds 1 MiB: a tmpfs of its own when this process
  // may mount one, else a limit on file size for this process (writes beyond
  // it fail with EFBIG instead of ENOSPC). Returns the error text a write
  // beyond it gives.
  std::string small_disk(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0) {
      mounted_ = folder;
      return "No space left on device (os error 28)";
    }
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    rlimit limit = saved_limit_;
    limit.rlim_cur = 1 << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
    limited_ = true;
    return "File too large (os error 27)";
  }
  void make_room() {
    if (!mounted_.empty()) {
      ASSERT_EQ(mount("tmpfs", mounted_.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
    }
    if (limited_) restore_file_size_limit();
  }
  void restore_file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    limited_ = false;
  }
  void expect_resumes_to_the_whole_file(std::int64_t id, const std::filesystem::path& target, const char* what) {
    auto kept = std::filesystem::file_size(target);
    server_->take_requests();
    ASSERT_TRUE(manager_->resume(id)) << what;
    ASSERT_TRUE(wait_for_event(id, event::kDownloadFinished)) << what;
    Json requests = server_->take_requests();
    ASSERT_EQ(requests.size(), 1u) << what;
    EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(kept) + "-") << what;
    EXPECT_TRUE(read_file(target) == served_bytes(0, kSize)) << what;
    EXPECT_EQ(row(id).status, "已完成") << what;
    EXPECT_EQ(row(id).downloaded_size, kSize) << what;
  }

  std::filesystem::path mounted_;
  bool limited_ = false;
  rlimit saved_limit_{};
};

// A connection dropped mid-body fails; one that stalls mid-body has no time
// limit: it stays "下载中" until the user pauses it. Neither is ever taken for
// complete, and both resume from the bytes on disk.
TEST_F(FaultsTest, ABodyBrokenOffByTheServerResumesToTheWholeFile) {
  struct Case {
    const char* what;
    const char* fault;
    const char* status;  // once the body stopped coming
  };
  const Case cases[] = {{"dropped", "drop", "失败"}, {"stalled", "stallat", "下载中"}};
  for (const Case& c : cases) {
    auto target = downloads_folder() / (std::string(c.what) + ".bin");
    auto address =
        url("/file/" + std::to_string(kSize) + "?once=" + c.what + "&" + c.fault + "=" + std::to_string(kCut));
    auto id = *manager_->start(address, target, false);
    ASSERT_TRUE(wait_for_file(target, kCut)) << c.what;
    if (std::string(c.status) == "失败") {
      ASSERT_TRUE(wait_until([&] { return !manager_->is_running(id); })) << c.what;
    } else {
      std::this_thread::sleep_for(1s);  // the stall goes on: nothing ends it
      EXPECT_TRUE(manager_->is_running(id)) << c.what;
    }
    EXPECT_EQ(row(id).status, c.status) << c.what;
    EXPECT_EQ(count_events(id, event::kDownloadFinished), 0) << c.what;
    EXPECT_TRUE(read_file(target) == served_bytes(0, kCut)) << c.what;
    if (manager_->is_running(id)) {
      ASSERT_TRUE(manager_->pause(id)) << c.what;
      EXPECT_EQ(row(id).status, "已暂停") << c.what;
    }
    expect_resumes_to_the_whole_file(id, target, c.what);
  }
}

// A disk that fills up fails the download with the system's text; the bytes
// that fitted stay, the row stays readable, and once there is room the resume
// completes the file.
TEST_F(FaultsTest, AFullDiskFailsWithTheSystemTextAndResumesOnceThereIsRoom) {
  auto folder = dir_ / "small-disk";
  const std::string error = small_disk(folder);
  std::cout << "small disk: " << (mounted_.empty() ? "file size limit" : "tmpfs") << "\n";
  auto target = folder / "big.bin";
  auto id = *manager_->start(url("/file/" + std::to_string(kSize)), target, false);
  ASSERT_TRUE(wait_for_event(id, event::kDownloadError));
  EXPECT_EQ(events_of(id).back().payload, Json::array({id, error}));
  auto record = row(id);
  EXPECT_EQ(record.status, "失败");
  EXPECT_EQ(record.total_size, kSize);
  auto kept = std::filesystem::file_size(target);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 1u << 20);
  EXPECT_LE(record.downloaded_size, kept);
  EXPECT_TRUE(read_file(target) == served_bytes(0, kept));
  make_room();
  expect_resumes_to_the_whole_file(id, target, "full disk");
}

}  // namespace
}  // namespace korvalinde
