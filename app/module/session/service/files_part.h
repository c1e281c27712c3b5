// The files of the sessions: reading, stating, opening and searching the files of a session's
// folders (files.h, file_search.h), and the attachments of what a person sends, stored under the
// data folder or referred to where they lie (attachments.h). The service owns one, which reaches
// the service through its core (core.h) and the views through Files::Needs; nothing here reaches
// the service's insides.
//
// Lock order: the files part has no lock of its own. Attaching and opening a file take the
// command id's claim, then a store transaction, as the service's order says (service.h); the
// calls of the core and the views are made with no lock of the service held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/file.h"
#include "base/time.h"

namespace quav::api {
struct AttachSessionFileRequest;
struct AttachSessionFileResult;
struct BrowseSessionDeviceDirRequest;
struct BrowseSessionDeviceDirResult;
struct OpenSessionFileRequest;
struct OpenSessionFileResult;
struct ReadSessionAttachmentRequest;
struct ReadSessionAttachmentResult;
struct ReadSessionFileRequest;
struct ReadSessionFileResult;
struct StatSessionFilesRequest;
struct StatSessionFilesResult;
}  // namespace quav::api

namespace quav::platform {
class Dir;
}  // namespace quav::platform

namespace quav::session::service {

class Views;
struct SessionFolder;  // files.h

// One regular file of a session's folder, open at its start for reading and seeking.
struct SessionFileBytes {
  base::Fd File;
  std::string Path;  // the file's full path
  int64_t Size = 0;
  base::Time ModTime{};
  std::string MediaType;  // detected from the file's first bytes
};

class Files : private Part {
 public:
  // What the files part takes of the rest of the service beyond its core (core.h).
  // The settings it reads through the core: the preview, file search, opener and attachment
  // options.
  struct Needs {
    // The views, which say where the session's agent works (Views::workPlace).
    service::Views* Views = nullptr;
  };

  Files(Core& core, Needs needs);
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // ---- session files and file-name search (files.cc, file_search.cc) ----
  api::ReadSessionFileResult ReadSessionFile(const api::ReadSessionFileRequest& req);
  // The caller owns the open file and closes it (by dropping the record).
  SessionFileBytes OpenSessionFileBytes(const std::string& id, const std::string& path);
  api::OpenSessionFileResult OpenSessionFile(const api::OpenSessionFileRequest& req);
  api::StatSessionFilesResult StatSessionFiles(const api::StatSessionFilesRequest& req);
  api::BrowseSessionDeviceDirResult SearchSessionFiles(
      const base::Context& ctx, const api::BrowseSessionDeviceDirRequest& req);

  // ---- attachments (attachments.cc) ----
  api::AttachSessionFileResult AttachSessionFile(const api::AttachSessionFileRequest& req);
  api::ReadSessionAttachmentResult ReadSessionAttachment(
      const api::ReadSessionAttachmentRequest& req);
  // Removes the attachment folders of the current owner's sessions that are gone; throws the
  // failure that ended it.
  void pruneAttachments();
  // Stores the bytes as the command's attachment of the session; the stored file's path.
  std::string storeAttachment(const std::string& session_id, const std::string& command_id,
                              const std::string& name, std::string_view bytes);

  // ---- the folders of a session's files (files.cc) ----
  // The folders a session's files are found in (files.h).
  SessionFolder folderOf(const std::string& session_id);

  // ---- test seams ----
  // Called with the found path between finding a file and opening it.
  void onFound(std::function<void(const std::string&)> f) { filesFound_ = std::move(f); }

 private:
  // ---- attachments (attachments.cc) ----
  // The session's attachment folder, made when missing with create; links never followed.
  platform::Dir attachmentDir(const std::string& session_id, bool create);
  // The most bytes of one attachment.
  int64_t attachmentLimit();
  // The bytes written as the command's attachment in the session's folder, which the caller
  // has recorded as this owner's; the stored file's path.
  std::string writeAttachment(const std::string& session_id, const std::string& command_id,
                              const std::string& name, std::string_view bytes);
  // The cleaned path of a file of this device attached where it lies, once it is read.
  static std::string attachInPlace(const std::string& path, int64_t limit);

  std::function<void(const std::string&)> filesFound_;  // onFound

  Views& views_;
};

}  // namespace quav::session::service
