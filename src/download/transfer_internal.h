#pragma once
// What the parts of the transfer engine share: one transfer's state and the
// steps that run inside libcurl's callbacks. Not for use outside the engine.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/transfer_engine.h"
#include "platform/file.h"

namespace korvalinde {

using TransferClock = std::chrono::steady_clock;

template <class Work>
void run_guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    // A failed report (out of memory, say) must not take the thread down.
  }
}

struct TransferEngine::Transfer {
  std::uint64_t serial = 0;
  TransferRequest request;
  EndedCallback on_ended;
  TransferEngine* engine = nullptr;

  // Written under the engine's mutex; read without it by the networking
  // thread, which stops a cancelled transfer at its next callback.
  std::atomic<bool> cancelled{false};
  // Guarded by the engine's mutex.
  bool off_network = false;                            // handle removed from the multi, file closed
  bool ending = false;                                 // complete or failed: a cancel no longer applies
  std::optional<std::filesystem::path> chosen_target;  // the file chosen, when not the request's target
  std::optional<std::string> validator;                // of a fresh answer: stored with the row
  std::uint64_t answered_total = 0;

  // Networking thread only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::filesystem::path target;      // the file the download ends up as
  std::filesystem::path write_path;  // where the bytes go: the target, or "<target>.part" to rename over it
  bool rename_at_end = false;
  bool open_as_is = false;  // no free name to look for: the folder of a name that cleaned to nothing
  std::string filename;
  std::string path_text;
  std::uint64_t resume_offset = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t last_reported_bytes = 0;
  TransferClock::time_point last_report;
  std::optional<File> file;
  bool answered = false;               // the final response has been accepted or refused
  std::optional<std::string> failure;  // our own reason for stopping, reported at the end
  // Headers of the response being read; every new status line (a redirect
  // hop, an interim answer) starts them afresh.
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_range;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool has_location = false;
};

// The steps of one transfer that run inside libcurl's callbacks, on the
// networking thread.
struct TransferSteps {
  using Transfer = TransferEngine::Transfer;
  using Event = TransferEngine::Event;

  static size_t on_header(char* buffer, size_t size, size_t count, void* user) noexcept;
  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;
  static bool read_header_line(Transfer& transfer, std::string_view line);
  static bool end_of_headers(Transfer& transfer);
  static long response_code(Transfer& transfer);
  // Accepts or refuses the final response. false stops the transfer with
  // `failure` set.
  static bool answer(Transfer& transfer);
  static bool accept_answer(Transfer& transfer);
  // What identifies this version of the file for If-Range: a strong ETag,
  // else the Last-Modified date; empty when there is neither.
  static std::string validator_of(const Transfer& transfer);
  // Records the file a fresh start chose before it exists, so that a cancel
  // from now on knows it; false when the transfer was cancelled first.
  static bool choose(Transfer& transfer, const std::filesystem::path& file);
  static bool name_is_taken(const std::filesystem::path& file);
  // A fresh start whose name is the request's: replace a taken one by way of
  // "<name>.part", or pick a free name.
  static bool choose_fresh_file(Transfer& transfer);
  // "name", "name (1).ext", "name (2).ext", …: the first that is free. The
  // file is created here, exclusively, so no other file is ever opened.
  static bool pick_free_name(Transfer& transfer, const std::filesystem::path& folder, const std::string& name);
  static void post_file(Transfer& transfer);
  static bool name_from_response(Transfer& transfer);
  static void record_start(Transfer& transfer);
  static bool open_file(Transfer& transfer);
  static bool write_body(Transfer& transfer, std::string_view chunk);
  static void report_progress_when_due(Transfer& transfer);
  static bool configure(TransferEngine& engine, Transfer& transfer);
};

}  // namespace korvalinde
