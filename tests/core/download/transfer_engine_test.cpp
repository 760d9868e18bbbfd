/*
 * Tests TransferEngine against a local HTTP and HTTPS test server. Each test inserts a waiting row
 * into a DownloadStore kept in a temporary folder and starts a transfer whose end callback fulfils
 * a promise. It then checks the bytes on disk, the events the fake shell recorded, the stored row
 * and the requests the server saw. run() puts insert, start and a bounded wait together, while
 * start() hands back the handle so a test can cancel mid-transfer. Server requests are drained by
 * take_requests(), so each check sees only the requests made since the last drain.
 */
#include "download/transfer_engine.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "counting_server.h"
#include "database_locker.h"
#include "download/download_events.h"
#include "download/file_naming.h"
#include "fake_shell.h"
#include "http_test_server.h"
#include "open_files.h"
#include "platform/file.h"
#include "temp_dir.h"
#include "wine.h"

namespace korvalinde {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::HttpTestServer;
using testing::is_open_here;
using testing::served_bytes;
using testing::TempDir;

// Every wait in the fixture is bounded by this, so a transfer that never ends shows up as an empty
// outcome or a false wait, not a stuck process.
constexpr auto kEndTimeout = 30s;  // a transfer that hangs fails the test instead of the suite

// Binary mode keeps the bytes exactly as written, so the result can be compared with
// served_bytes() byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Percent-encodes a header value so it can travel in the query string, e.g. a Content-Disposition
// for the server to send back. The curl buffer is copied into a std::string before curl_free
// releases it.
std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

// Two lowercase hex digits per byte, high nibble first: 'A' (0x41) gives 0x41 >> 4 = 4 and 0x41 &
// 15 = 1, so "41". The cdraw case uses this to have the server send raw non-ASCII header bytes.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) out += {digits[byte >> 4], digits[byte & 15]};
  return out;
}

class TransferEngineTest : public korvalinde::testing::LocalServerTest {
 protected:
  // The engine is given the server's CA file, so HTTPS requests to the test server verify. The
  // final drain means first_request_headers() only sees requests made by the test itself.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    store_ = std::make_shared<SharedStore>(*DownloadStore::open_file(dir_ / "downloads.db"));
    engine_ = std::make_unique<TransferEngine>(shell_, store_, TransferEngineOptions{server_->ca_file(), ""});
    server_->take_requests();
  }

  // Rows begin as status::kWaiting with the target's name and path, the same state a real download
  // has before its transfer reports anything.
  std::int64_t insert_row(const std::string& url, const std::filesystem::path& target) {
    DownloadRecord record;
    record.url = url;
    record.filename = file_name_text(target);
    record.path = target.string();
    record.status = status::kWaiting;
    return *store_->with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  }
  DownloadRecord row(std::int64_t id) {
    return *store_->with_lock([&](const DownloadStore& rows) { return rows.get_record(id); });
  }

  // outcome stays empty when the transfer has not ended within kEndTimeout, and the ASSERT_EQ on
  // it then fails.
  struct Run {
    std::int64_t id = 0;
    std::optional<TransferOutcome> outcome;
  };
  // Inserts the row, runs the transfer to its end and returns how it ended.
  Run run(const std::string& url, const std::filesystem::path& target, bool name_from_response = false,
          TransferEngine* engine = nullptr, bool resume = false) {
    Run result;
    result.id = insert_row(url, target);
    auto [handle, ended] = start(result.id, url, target, name_from_response, engine, resume);
    if (ended.wait_for(kEndTimeout) == std::future_status::ready) result.outcome = ended.get();
    return result;
  }
  std::pair<TransferHandle, std::future<TransferOutcome>> start(std::int64_t id, const std::string& url,
                                                                const std::filesystem::path& target,
                                                                bool name_from_response = false,
                                                                TransferEngine* engine = nullptr, bool resume = false) {
    // The promise is shared because the callback is copied into the engine. If the engine discards
    // the callback without calling it, as a cancel does, the last copy destroys the promise
    // unfulfilled and the future reports broken_promise as a std::future_error.
    auto ended = std::make_shared<std::promise<TransferOutcome>>();
    auto future = ended->get_future();
    TransferRequest request;
    request.id = id;
    request.url = url;
    request.target = target;
    request.name_from_response = name_from_response;
    request.resume = resume;
    // A test may pass its own engine, e.g. one without the CA file; otherwise the fixture's engine
    // runs the transfer.
    auto handle =
        (engine != nullptr ? *engine : *engine_)
            .start(std::move(request), [ended](TransferHandle, TransferOutcome outcome) { ended->set_value(outcome); });
    return {handle, std::move(future)};
  }

  // Error events carry [id, message] arrays, and the other events carry objects with an "id". Both
  // are matched here, so each test sees only its own transfer's events.
  std::vector<testing::EmittedEvent> events_of(std::int64_t id) {
    std::vector<testing::EmittedEvent> mine;
    for (auto& emitted : shell_.events()) {
      const Json& payload = emitted.payload;
      Json payload_id = payload.is_array() ? payload[0] : payload["id"];
      if (payload_id == id) mine.push_back(emitted);
    }
    return mine;
  }
  std::vector<std::string> event_names(std::int64_t id) {
    std::vector<std::string> names;
    for (auto& emitted : events_of(id)) names.push_back(emitted.event);
    return names;
  }
  // Drains every pending request but returns only the first one's headers, or an empty object when
  // none came, so contains() checks stay valid.
  Json first_request_headers() {
    Json requests = server_->take_requests();
    return requests.empty() ? Json::object() : requests[0]["headers"];
  }
  // Polls every 2 ms and rescans all of the id's events each time, so an event emitted before the
  // call also counts.
  bool wait_for_event(std::int64_t id, const std::string& name) {
    for (auto deadline = std::chrono::steady_clock::now() + kEndTimeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
      for (auto& seen : event_names(id)) {
        if (seen == name) return true;
      }
    }
    return false;
  }

  // Any request at all counts, and the drain discards it.
  bool wait_for_request() {
    for (auto deadline = std::chrono::steady_clock::now() + kEndTimeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
      if (!server_->take_requests().empty()) return true;
    }
    return false;
  }

  // Declared before store_ and engine_, so it is destroyed after them: the engine stops first,
  // then the folder is removed.
  TempDir dir_;
  FakeShell shell_;
  std::shared_ptr<SharedStore> store_;
  std::unique_ptr<TransferEngine> engine_;
};

TEST_F(TransferEngineTest, DownloadsAFileAndReportsItsStartAndEnd) {
  auto target = dir_ / "plain.bin";
  std::string url = server_->http_url("/file/300000/x.bin");
  auto began = std::chrono::steady_clock::now();
  auto result = run(url, target);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);

  EXPECT_EQ(read_file(target), served_bytes(0, 300000));
  auto events = events_of(result.id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().event, "download-started");
  EXPECT_EQ(events.front().target, "*");
  // The started event carries the name, path and URL in full, with the downloaded count at 0 for a
  // fresh start.
  EXPECT_EQ(events.front().payload.dump(),
            DownloadProgress({result.id, 300000, 0, "下载中", "plain.bin", target.string(), url, 0}).to_json().dump());
  EXPECT_EQ(events.back().event, "download-finished");
  // The finished payload sends null for filename and path and 0 for speed, carrying only totals
  // and the URL.
  EXPECT_EQ(events.back().payload.dump(),
            Json::parse(R"({"id":)" + std::to_string(result.id) +
                        R"(,"total":300000,"downloaded":300000,"status":"已完成","filename":null,"path":null,"url":")" +
                        url + R"(","speed":0})")
                .dump());
  // A transfer shorter than the progress interval reports no progress.
  if (took < 500ms) {
    EXPECT_EQ(events.size(), 2u);
  }

  auto record = row(result.id);
  EXPECT_EQ(record.status, "已完成");
  EXPECT_EQ(record.total_size, 300000u);
  EXPECT_EQ(record.downloaded_size, 300000u);
  Json headers = first_request_headers();
  // Every request carries kUserAgent. A fresh start sends no Range, and a host other than the
  // storage host gets no Referer.
  EXPECT_EQ(headers["user-agent"], kUserAgent);
  EXPECT_FALSE(headers.contains("range"));
  EXPECT_FALSE(headers.contains("referer"));
  EXPECT_EQ(engine_->running_count(), 0u);
  // After completion the engine must have closed the file.
  EXPECT_FALSE(is_open_here(target));
}

// The test server's via parameter stands for the host the request was meant for. Only kStorageHost
// earns a Referer naming the site's root.
TEST_F(TransferEngineTest, SendsTheSiteAsRefererOnlyToTheStorageHost) {
  for (bool storage : {true, false}) {
    std::string url = server_->http_url(std::string("/file/10?via=") + (storage ? kStorageHost : "elsewhere"));
    ASSERT_EQ(run(url, dir_ / (storage ? "storage.bin" : "other.bin")).outcome, TransferOutcome::Completed);
    Json headers = first_request_headers();
    if (storage) {
      EXPECT_EQ(headers["referer"], std::string("https://") + KORVALINDE_SITE_HOST + "/");
    } else {
      EXPECT_FALSE(headers.contains("referer"));
    }
  }
}

// With name_from_response the target is a folder, and the name comes from the response:
// Content-Disposition first, else the last URL segment, else "downloaded_file".
TEST_F(TransferEngineTest, NamesTheFileFromTheResponse) {
  struct Case {
    std::string path_and_query;
    std::string name;
  };
  // When filename and filename* both appear, the plain filename wins. Raw non-ASCII bytes in a
  // quoted name make the header unusable, so the URL segment is used. Slashes are stripped from
  // "../../escape.vpk", leaving "....escape.vpk". After three redirects the final URL's segment is
  // kept still percent-encoded.
  const Case cases[] = {
      {"/file/1000/x.bin?cd=" + escape("attachment; filename=\"a b.vpk\""), "a b.vpk"},
      {"/file/1000/x.bin?cd=" + escape("attachment; filename*=UTF-8''%E4%B8%AD.vpk"), "中.vpk"},
      {"/file/1000/x.bin?cd=" + escape("attachment; filename*=UTF-8''%E4%B8%AD.vpk; filename=\"plain.vpk\""),
       "plain.vpk"},
      {"/file/1000/from-url.vpk?cdraw=" + hex("attachment; filename=\"中.vpk\""), "from-url.vpk"},
      {"/file/1000/x.bin?cd=" + escape("attachment; filename=\"../../escape.vpk\""), "....escape.vpk"},
      {"/file/1000/", "downloaded_file"},
      {"/redirect/3?to=" + escape("/file/1000/final%20name.vpk"), "final%20name.vpk"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    std::string url = server_->http_url(c.path_and_query);
    auto result = run(url, folder.path(), true);
    ASSERT_EQ(result.outcome, TransferOutcome::Completed) << c.path_and_query;
    auto expected_path = folder / path_from_utf8(c.name);
    EXPECT_EQ(read_file(expected_path), served_bytes(0, 1000)) << c.name;
    auto record = row(result.id);
    EXPECT_EQ(record.filename, c.name);
    EXPECT_EQ(record.path, expected_path.string());
    auto started = events_of(result.id).front();
    EXPECT_EQ(started.payload["filename"], c.name);
    EXPECT_EQ(started.payload["path"], expected_path.string());
    EXPECT_EQ(started.payload["url"], url);
    // Exactly one entry in the folder: no temporary or partial file is left beside the named one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "only the named file";
  }
}

// ".." cleans to an empty name, so the engine opens the folder itself as the file. The error text
// is the operating system's for that, and the row's filename stays empty.
TEST_F(TransferEngineTest, ANameThatCleansToNothingFailsOnTheFolder) {
  std::string url = server_->http_url("/file/1000?cd=" + escape("attachment; filename=\"..\""));
  auto result = run(url, dir_.path(), true);
  ASSERT_EQ(result.outcome, TransferOutcome::Failed);
  EXPECT_EQ(event_names(result.id), (std::vector<std::string>{"download-started", "download-error"}));
  EXPECT_EQ(events_of(result.id).back().payload,
            Json::array({result.id, os_error_text(testing::folder_as_file_error())}));
  auto record = row(result.id);
  EXPECT_EQ(record.status, "失败");
  EXPECT_EQ(record.filename, "");
}

// An existing 1 MiB file with resume set yields Range bytes=1048576-. The started event already
// counts those bytes, and the total is the whole 2 MiB.
TEST_F(TransferEngineTest, ResumesAPartialFileWithARange) {
  constexpr std::uint64_t kHalf = 1048576;
  auto target = dir_ / "resume.bin";
  ASSERT_TRUE(write_whole_file(target, served_bytes(0, kHalf)));
  auto result = run(server_->http_url("/file/2097152"), target, false, nullptr, /*resume=*/true);
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);
  EXPECT_EQ(first_request_headers()["range"], "bytes=1048576-");
  EXPECT_TRUE(read_file(target) == served_bytes(0, 2 * kHalf));
  auto events = events_of(result.id);
  EXPECT_EQ(events.front().payload["downloaded"], kHalf);
  EXPECT_EQ(events.front().payload["total"], 2 * kHalf);
  EXPECT_EQ(events.back().payload["downloaded"], 2 * kHalf);
  EXPECT_EQ(row(result.id).total_size, 2 * kHalf);
}

// norange=1 makes the server ignore Range and send the whole file with 200. The engine drops the
// 'x' head and writes from byte 0, so the started event reports 0 downloaded.
TEST_F(TransferEngineTest, AWholeFileAnswerToARangeStartsAgainFromZero) {
  auto target = dir_ / "restart.bin";
  ASSERT_TRUE(write_whole_file(target, std::string(1048576, 'x')));
  auto result = run(server_->http_url("/file/2097152?norange=1"), target, false, nullptr, /*resume=*/true);
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);
  EXPECT_EQ(first_request_headers()["range"], "bytes=1048576-");
  EXPECT_TRUE(read_file(target) == served_bytes(0, 2097152));
  auto started = events_of(result.id).front().payload;
  EXPECT_EQ(started["downloaded"], 0);
  EXPECT_EQ(started["total"], 2097152);
  EXPECT_EQ(row(result.id).downloaded_size, 2097152u);
}

// Each failure here happens before any body arrives, so download-error is the only event. Messages
// are compared as prefixes because curl may append detail.
TEST_F(TransferEngineTest, RefusedOrUnsentRequestsFailWithTheirText) {
  ASSERT_TRUE(write_whole_file(dir_ / "complete.bin", served_bytes(0, 1000)));
  struct Case {
    std::string url;
    std::string target;
    std::string message;  // a prefix of the message
    bool resume = false;
  };
  // The 416 case resumes a file that is already complete, so the range asks for bytes past the
  // end. The check after the loop shows such a failure leaves that file untouched.
  const Case cases[] = {
      {server_->http_url("/file/1000"), "complete.bin", "HTTP Error: 416 Range Not Satisfiable", true},
      {server_->http_url("/status/404"), "a.bin", "HTTP Error: 404 Not Found"},
      {server_->http_url("/status/503"), "a.bin", "HTTP Error: 503 Service Unavailable"},
      {server_->http_url("/status/304"), "a.bin", "HTTP Error: 304 Not Modified"},
      {server_->http_url("/loop"), "a.bin", "Maximum (10) redirects followed"},
      {"http://127.0.0.1:1/x", "a.bin", "Failed to connect to 127.0.0.1 port 1"},
      {"file:///etc/hostname", "a.bin", "Protocol \"file\" not supported"},
      {"not a url", "a.bin", "URL using bad/illegal format or missing URL"},
  };
  for (const Case& c : cases) {
    auto result = run(c.url, dir_ / c.target, false, nullptr, c.resume);
    ASSERT_EQ(result.outcome, TransferOutcome::Failed) << c.url;
    auto events = events_of(result.id);
    ASSERT_EQ(events.size(), 1u) << c.url;
    EXPECT_EQ(events[0].event, "download-error");
    ASSERT_TRUE(events[0].payload.is_array());
    EXPECT_EQ(events[0].payload[0], result.id);
    std::string message = events[0].payload[1];
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_EQ(row(result.id).status, "失败");
  }
  EXPECT_EQ(read_file(dir_ / "complete.bin"), served_bytes(0, 1000));
}

// With no Content-Length the start reports total 0. The total is set from the bytes actually
// received once the body ends.
TEST_F(TransferEngineTest, WithoutContentLengthTheTotalIsLearntAtTheEnd) {
  auto result = run(server_->http_url("/file/70000?nolength=1"), dir_ / "n.bin");
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);
  auto events = events_of(result.id);
  EXPECT_EQ(events.front().payload["total"], 0);
  EXPECT_EQ(events.back().payload["total"], 70000);
  EXPECT_EQ(row(result.id).total_size, 70000u);
  EXPECT_EQ(read_file(dir_ / "n.bin"), served_bytes(0, 70000));
}

// 16 pieces 80 ms apart take about 1.3 s, so at most 1300 / 500 = 2 progress events may appear.
// Each must show a positive speed and more bytes than the one before.
TEST_F(TransferEngineTest, ReportsProgressAtMostEveryHalfSecond) {
  auto began = std::chrono::steady_clock::now();
  auto result = run(server_->http_url("/file/1048576?slow=80"), dir_ / "slow.bin");  // 16 pieces, about 1.3 s
  auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);
  std::vector<Json> progress;
  for (auto& emitted : events_of(result.id)) {
    if (emitted.event == "download-progress") progress.push_back(emitted.payload);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), static_cast<std::size_t>(took_ms.count() / 500));
  std::uint64_t previous = 0;
  for (const Json& payload : progress) {
    EXPECT_EQ(payload["total"], 1048576);
    EXPECT_EQ(payload["status"], "下载中");
    // Progress events leave name, path and URL null; only the started event names them.
    EXPECT_TRUE(payload["filename"].is_null() && payload["path"].is_null() && payload["url"].is_null());
    EXPECT_GT(payload["speed"].get<std::uint64_t>(), 0u);
    EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), previous);
    previous = payload["downloaded"];
  }
  EXPECT_EQ(row(result.id).downloaded_size, 1048576u);
}

// The server closes the connection after 300000 of 1000000 bytes, and curl's text reports the
// 700000 missing. The bytes already written stay on disk for a later resume.
TEST_F(TransferEngineTest, ADroppedConnectionFailsAndKeepsThePartialFile) {
  auto target = dir_ / "dropped.bin";
  auto result = run(server_->http_url("/file/1000000?drop=300000"), target);
  ASSERT_EQ(result.outcome, TransferOutcome::Failed);
  EXPECT_EQ(event_names(result.id), (std::vector<std::string>{"download-started", "download-error"}));
  EXPECT_EQ(events_of(result.id).back().payload[1], "transfer closed with 700000 bytes remaining to read");
  EXPECT_EQ(read_file(target), served_bytes(0, 300000));
  EXPECT_EQ(row(result.id).status, "失败");
}

// /dev/full accepts opens but fails every write with ENOSPC, which the engine reports with the
// system text and code 28.
TEST_F(TransferEngineTest, AWriteErrorFailsWithTheSystemText) {
  if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "needs /dev/full (a disk that is always full)";
  // A resume: a fresh start would leave the taken name alone.
  auto result = run(server_->http_url("/file/100000"), "/dev/full", false, nullptr, /*resume=*/true);
  ASSERT_EQ(result.outcome, TransferOutcome::Failed);
  EXPECT_EQ(events_of(result.id).back().payload, Json::array({result.id, "No space left on device (os error 28)"}));
  EXPECT_EQ(row(result.id).status, "失败");
}

// Another program holds downloads.db locked past the busy timeout while a
// transfer runs to its end: the file and the events are complete at once,
// and the row catches up once the lock is gone instead of staying behind.
TEST_F(TransferEngineTest, RowUpdatesRefusedByALockedDatabaseAreStoredOnceItIsFree) {
  // DatabaseLocker runs in a child process, so the lock is held by another process, as it would be
  // with another program.
  if (auto why = testing::ChildProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto target = dir_ / "locked-db.bin";
  std::string url = server_->http_url("/file/300000");
  auto id = insert_row(url, target);
  testing::DatabaseLocker locker(dir_ / "downloads.db", 0);
  ASSERT_TRUE(locker.locked());
  auto [handle, ended] = start(id, url, target);
  // The transfer must end and emit both events while the lock is still held; row updates may lag,
  // events may not.
  ASSERT_EQ(ended.wait_for(kEndTimeout), std::future_status::ready) << "the events waited for the lock";
  EXPECT_EQ(ended.get(), TransferOutcome::Completed);
  EXPECT_EQ(event_names(id), (std::vector<std::string>{"download-started", "download-finished"}));
  EXPECT_TRUE(read_file(target) == served_bytes(0, 300000));
  locker.release();
  DownloadRecord record;
  // After release, rows are polled every 20 ms until they leave waiting or downloading. A row that
  // never catches up fails the status check after kEndTimeout.
  for (auto deadline = std::chrono::steady_clock::now() + kEndTimeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    record = row(id);
    if (record.status != "等待中" && record.status != "下载中") break;
  }
  EXPECT_EQ(record.status, "已完成");
  EXPECT_EQ(record.total_size, 300000u);
  EXPECT_EQ(record.downloaded_size, 300000u);
}

// Three stages at cancel: no answer yet, a body that has stopped arriving, and a body still
// trickling in. In each, cancel freezes the events and row as they were at that moment.
TEST_F(TransferEngineTest, CancelStopsAWaitingTransferAtOnceAndSilently) {
  struct Case {
    std::string path;
    std::vector<std::string> events_before_cancel;
    std::string status_after;
  };
  const Case cases[] = {
      {"/hang", {}, "等待中"},                                    // no answer at all
      {"/file/1000000?stall=1", {"download-started"}, "下载中"},  // the body stalls
      {"/file/1000000?slow=200", {"download-started"}, "下载中"},
  };
  for (const Case& c : cases) {
    shell_.clear();
    auto target = dir_ / "cancelled.bin";
    auto id = insert_row(server_->http_url(c.path), target);
    auto [handle, ended] = start(id, server_->http_url(c.path), target);
    if (c.events_before_cancel.empty()) {
      ASSERT_TRUE(wait_for_request()) << c.path;
    } else {
      ASSERT_TRUE(wait_for_event(id, c.events_before_cancel.back())) << c.path;
    }
    // The row is read right after cancel, and 300 ms later it must have the same downloaded size:
    // no late write or report slips through.
    ASSERT_TRUE(engine_->cancel(handle));
    auto record_at_cancel = row(id);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(event_names(id), c.events_before_cancel) << c.path;
    EXPECT_EQ(row(id).status, c.status_after);
    EXPECT_EQ(row(id).downloaded_size, record_at_cancel.downloaded_size);
    EXPECT_FALSE(is_open_here(target));
    // Dropped unanswered: the transfer never reported an end.
    ASSERT_EQ(ended.wait_for(0ms), std::future_status::ready);
    // The end callback was discarded without being called, so the promise broke, unlike a transfer
    // that reports Failed.
    EXPECT_THROW(ended.get(), std::future_error);
    // A second cancel of the same handle finds nothing running and returns false.
    EXPECT_FALSE(engine_->cancel(handle));
    EXPECT_EQ(engine_->running_count(), 0u);
  }
}

// The whole transfer runs while this test holds the store lock, so the transfer's row reports
// block on it. cancel() must still return within 10 s.
TEST_F(TransferEngineTest, CancelDoesNotWaitForTheStoreLock) {
  auto target = dir_ / "locked.bin";
  // A body still arriving: a transfer that is complete is no longer cancelled.
  std::string url = server_->http_url("/file/1000000?slow=200");
  auto id = insert_row(url, target);
  std::optional<bool> cancelled;
  store_->with_lock([&](const DownloadStore&) {
    auto [handle, ended] = start(id, url, target);
    // The body arrives while the reports wait for the lock this test holds.
    for (int i = 0; i < 5000 && read_file(target).size() < 65536; ++i) std::this_thread::sleep_for(1ms);
    auto cancelling =
        std::async(std::launch::async, [&, handle = handle] { return engine_->cancel(handle).cancelled; });
    if (cancelling.wait_for(10s) == std::future_status::ready) cancelled = cancelling.get();
  });
  ASSERT_EQ(cancelled, true) << "cancel waited for the store lock";
  std::this_thread::sleep_for(100ms);
  // After the lock is released the cancelled transfer's pending reports are dropped: no event
  // reaches the shell and the row keeps its first status.
  EXPECT_TRUE(events_of(id).empty());
  EXPECT_EQ(row(id).status, "等待中");
}

TEST_F(TransferEngineTest, TrustsOnlyTheConfiguredCertificate) {
  auto result = run(server_->https_url("/file/200000"), dir_ / "secure.bin");
  ASSERT_EQ(result.outcome, TransferOutcome::Completed);
  EXPECT_EQ(read_file(dir_ / "secure.bin"), served_bytes(0, 200000));

  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's Schannel accepts any server certificate when the system's authorities are used";
  }
  // Built without the CA file, this engine trusts only the system's authorities, so the test
  // server's certificate must be refused with a message naming the certificate.
  TransferEngine untrusting(shell_, store_);
  auto refused = run(server_->https_url("/file/200000"), dir_ / "refused.bin", false, &untrusting);
  ASSERT_EQ(refused.outcome, TransferOutcome::Failed);
  std::string message = events_of(refused.id).back().payload[1];
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

// Runs over plain HTTP and then HTTPS. A request the server never answers must not keep a second
// transfer to the same host from completing.
TEST_F(TransferEngineTest, AnAnswerThatNeverComesDoesNotHoldUpTheHostsOtherTransfers) {
  for (bool secure : {false, true}) {
    auto address = [&](const std::string& path) { return secure ? server_->https_url(path) : server_->http_url(path); };
    auto hanging_id = insert_row(address("/hang"), dir_ / "hanging.bin");
    auto [hanging, hanging_end] = start(hanging_id, address("/hang"), dir_ / "hanging.bin");
    auto other = run(address("/file/3000"), dir_ / "other.bin");
    EXPECT_EQ(other.outcome, TransferOutcome::Completed) << (secure ? "https" : "http");
    engine_->cancel(hanging);
    // Clears the name so the HTTPS pass writes a fresh other.bin instead of meeting the first
    // pass's file.
    std::filesystem::remove(dir_ / "other.bin");
  }
}

// Each of the 60 files has its own size, 100000 + i, so a mix-up between transfers shows as wrong
// content or wrong totals. Every third one uses HTTPS.
TEST_F(TransferEngineTest, RunsManyTransfersAtOnce) {
  constexpr int kCount = 60;
  std::vector<std::future<TransferOutcome>> ended;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kCount; ++i) {
    std::string path = "/file/" + std::to_string(100000 + i);
    std::string url = i % 3 == 0 ? server_->https_url(path) : server_->http_url(path);
    ids.push_back(insert_row(url, dir_ / std::to_string(i)));
    ended.push_back(start(ids.back(), url, dir_ / std::to_string(i)).second);
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(ended[i].wait_for(kEndTimeout), std::future_status::ready);
    EXPECT_EQ(ended[i].get(), TransferOutcome::Completed);
    EXPECT_EQ(read_file(dir_ / std::to_string(i)), served_bytes(0, 100000 + i));
    auto record = row(ids[i]);
    EXPECT_EQ(record.status, "已完成");
    EXPECT_EQ(record.total_size, 100000u + i);
    EXPECT_EQ(record.downloaded_size, 100000u + i);
    EXPECT_EQ(event_names(ids[i]), (std::vector<std::string>{"download-started", "download-finished"}));
  }
}

// CountingServer accepts requests but holds every answer until release(), so the engine's per-host
// limit is the only thing that bounds how many connections open.
TEST_F(TransferEngineTest, OpensAtMostEightConnectionsToAHostWhileTheRestWait) {
  if (auto why = testing::CountingServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::CountingServer host;
  constexpr int kCount = 20;
  std::vector<std::int64_t> ids;
  std::vector<std::future<TransferOutcome>> ended;
  for (int i = 0; i < kCount; ++i) {
    auto target = dir_ / ("queued" + std::to_string(i));
    ids.push_back(insert_row(host.url("/f/" + std::to_string(i)), target));
    ended.push_back(start(ids.back(), host.url("/f/" + std::to_string(i)), target).second);
  }
  // After kMaxConnectionsPerHost requests arrive, 300 ms more gives any extra connection time to
  // appear before peak and request counts are checked.
  ASSERT_TRUE(host.wait_for_requests(kMaxConnectionsPerHost, kEndTimeout));
  // Time for any connection beyond the limit to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.peak(), static_cast<std::size_t>(kMaxConnectionsPerHost));
  EXPECT_EQ(host.requests(), static_cast<std::size_t>(kMaxConnectionsPerHost));
  // Nobody has answered yet: every row waits, none has started.
  for (auto id : ids) {
    EXPECT_EQ(row(id).status, "等待中");
    EXPECT_TRUE(events_of(id).empty());
  }

  // Once answers flow, the queued transfers take freed connections, so all 20 requests arrive but
  // never more than the limit at once.
  host.release();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(ended[i].wait_for(kEndTimeout), std::future_status::ready);
    EXPECT_EQ(ended[i].get(), TransferOutcome::Completed);
    EXPECT_EQ(row(ids[i]).status, "已完成");
    EXPECT_EQ(read_file(dir_ / ("queued" + std::to_string(i))), testing::CountingServer::kBody);
  }
  EXPECT_EQ(host.requests(), static_cast<std::size_t>(kCount));
  EXPECT_LE(host.peak(), static_cast<std::size_t>(kMaxConnectionsPerHost));
}

TEST_F(TransferEngineTest, CancellingSomeOfManyReportingTransfersSilencesOnlyThem) {
  // Slow bodies keep every transfer reporting progress, so reports of many
  // transfers are stored together while some of them are being cancelled.
  // As many as may talk to the host at once: all of them report together.
  constexpr int kCount = kMaxConnectionsPerHost;
  constexpr std::uint64_t kSize = 2000000;  // about 3 s: cancels land well inside the body
  std::string url = server_->http_url("/file/" + std::to_string(kSize) + "?slow=100");
  std::vector<std::int64_t> ids;
  std::vector<TransferHandle> handles;
  std::vector<std::future<TransferOutcome>> ended;
  for (int i = 0; i < kCount; ++i) {
    ids.push_back(insert_row(url, dir_ / std::to_string(i)));
    auto [handle, end] = start(ids.back(), url, dir_ / std::to_string(i));
    handles.push_back(handle);
    ended.push_back(std::move(end));
  }
  for (auto id : ids) ASSERT_TRUE(wait_for_event(id, "download-progress"));

  struct AtCancel {
    std::size_t events = 0;
    DownloadRecord record;
  };
  std::map<int, AtCancel> cancelled;
  // Even indices are cancelled, and each one's event count and row are recorded at that moment.
  // Odd ones run on, so their later reports must not carry the cancelled ones' data.
  for (int i = 0; i < kCount; i += 2) {
    ASSERT_TRUE(engine_->cancel(handles[i]));
    cancelled[i] = {events_of(ids[i]).size(), row(ids[i])};
  }
  for (int i = 1; i < kCount; i += 2) ASSERT_EQ(ended[i].wait_for(kEndTimeout), std::future_status::ready);
  std::this_thread::sleep_for(200ms);

  // After every odd transfer has ended plus 200 ms, each cancelled transfer still has exactly the
  // events and row it had when cancelled.
  for (const auto& [i, at_cancel] : cancelled) {
    EXPECT_EQ(events_of(ids[i]).size(), at_cancel.events) << i;
    auto now = row(ids[i]);
    EXPECT_EQ(now.status, at_cancel.record.status) << i;
    EXPECT_EQ(now.downloaded_size, at_cancel.record.downloaded_size) << i;
  }
  for (int i = 1; i < kCount; i += 2) {
    EXPECT_EQ(ended[i].get(), TransferOutcome::Completed);
    auto names = event_names(ids[i]);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "download-started");
    EXPECT_EQ(names.back(), "download-finished");
    // Between started and finished the surviving transfers emit only progress events.
    for (std::size_t n = 1; n + 1 < names.size(); ++n) EXPECT_EQ(names[n], "download-progress") << i;
    auto record = row(ids[i]);
    EXPECT_EQ(record.status, "已完成");
    EXPECT_EQ(record.total_size, kSize);
    EXPECT_EQ(record.downloaded_size, kSize);
  }
}

}  // namespace
}  // namespace korvalinde
