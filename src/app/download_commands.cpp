/*
 * Registers the download, history, download-folder, workshop-image and workshop-item commands, all
 * as background commands over one DownloadManager. Each body reads its checked arguments and calls
 * the manager or a workshop helper. An error becomes a failed result, and a success becomes null
 * or a JSON value.
 */
#include "app/download_commands.h"

#include "download/file_naming.h"
#include "download/workshop.h"

namespace korvalinde {
namespace {

// Maps an Expected<void> onto the reply the pages get: the error, or null on success.
CommandResult null_or_error(Expected<void> done) {
  if (!done) return std::move(done).take_error();
  return Json(nullptr);
}

// Builds a settling background command, with settles left at its default of true.
Command background(const char* name, std::vector<ArgSpec> args, CommandBody body) {
  return {name, std::move(args), RunsOn::Background, std::move(body)};
}

}  // namespace

void add_download_commands(CommandTable& table, DownloadManager& manager) {
  // Every lambda captures this raw pointer, so the manager must outlive the table and any queued
  // job.
  DownloadManager* downloads = &manager;
  table.add(background("start_download", {{"url", ArgType::String}, {"path", ArgType::String}},
                       [downloads](const CommandArgs& args) -> CommandResult {
                         // The page's path string is converted from UTF-8; the third argument is
                         // always false for this command.
                         auto id = downloads->start(args.string("url"), path_from_utf8(args.string("path")), false);
                         if (!id) return std::move(id).take_error();
                         return Json(*id);
                       }));
  // id is declared Integer, so check_args has already ensured it fits a signed 64-bit value before
  // integer() reads it.
  table.add(background("pause_download", {{"id", ArgType::Integer}}, [downloads](const CommandArgs& args) {
    return null_or_error(downloads->pause(args.integer("id")));
  }));
  table.add(background("resume_download", {{"id", ArgType::Integer}}, [downloads](const CommandArgs& args) {
    return null_or_error(downloads->resume(args.integer("id")));
  }));
  table.add(background("delete_download", {{"id", ArgType::Integer}, {"deleteFile", ArgType::Boolean}},
                       [downloads](const CommandArgs& args) {
                         return null_or_error(
                             downloads->delete_download(args.integer("id"), args.boolean("deleteFile")));
                       }));
  table.add(background("get_history", {}, [downloads](const CommandArgs&) -> CommandResult {
    auto records = downloads->history();
    if (!records) return std::move(records).take_error();
    Json list = Json::array();
    // Each record is serialised by its own to_json, in the order history returned them; an empty
    // history gives an empty array.
    for (const DownloadRecord& record : *records) list.push_back(record.to_json());
    return list;
  }));
  table.add(background("get_download_dir", {}, [downloads](const CommandArgs&) -> CommandResult {
    auto folder = downloads->download_dir();
    if (!folder) return std::move(folder).take_error();
    // The result is a nested optional: the outer one carries the error, and an empty inner one
    // reads as null on the page.
    return *folder ? Json(**folder) : Json(nullptr);
  }));
  table.add(background("set_download_dir", {{"path", ArgType::String}}, [downloads](const CommandArgs& args) {
    return null_or_error(downloads->set_download_dir(args.string("path")));
  }));
  table.add(background("get_workshop_image_download", {}, [downloads](const CommandArgs&) -> CommandResult {
    auto enabled = workshop_images_enabled(*downloads);
    if (!enabled) return std::move(enabled).take_error();
    return Json(*enabled);
  }));
  table.add(
      background("set_workshop_image_download", {{"enable", ArgType::Boolean}}, [downloads](const CommandArgs& args) {
        return null_or_error(set_workshop_images_enabled(*downloads, args.boolean("enable")));
      }));
  table.add(background("download_workshop_item",
                       {{"url", ArgType::String},
                        {"title", ArgType::String},
                        {"previewUrl", ArgType::OptionalString},
                        {"id", ArgType::String}},
                       [downloads](const CommandArgs& args) -> CommandResult {
                         // previewUrl may be missing or null, and both arrive as nullopt; url,
                         // title and id must be strings.
                         WorkshopItem item{args.string("url"), args.string("title"), args.optional_string("previewUrl"),
                                           args.string("id")};
                         auto started = download_workshop_item(*downloads, item);
                         if (!started) return std::move(started).take_error();
                         return Json(*started);
                       }));
}

}  // namespace korvalinde
