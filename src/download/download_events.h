#pragma once
// The download events the views receive and the payload three of them carry.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace korvalinde {

namespace event {
inline constexpr const char* kDownloadStarted = "download-started";
inline constexpr const char* kDownloadProgress = "download-progress";
inline constexpr const char* kDownloadFinished = "download-finished";
inline constexpr const char* kDownloadPaused = "download-paused";
inline constexpr const char* kDownloadError = "download-error";
}  // namespace event

struct DownloadProgress {
  std::int64_t id = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::string status;
  std::optional<std::string> filename;
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::uint64_t speed = 0;  // bytes per second over the last progress interval

  Json to_json() const {
    auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    Json json;
    json["id"] = id;
    json["total"] = total;
    json["downloaded"] = downloaded;
    json["status"] = status;
    json["filename"] = text_or_null(filename);
    json["path"] = text_or_null(path);
    json["url"] = text_or_null(url);
    json["speed"] = speed;
    return json;
  }
};

// The payload of "download-error": [id, message].
inline Json download_error_payload(std::int64_t id, const std::string& message) { return Json::array({id, message}); }

}  // namespace korvalinde
