/*
 * Stores attached bytes in memory and serves them back by file id. Attach checks the request,
 * records it, and keeps the file's description together with its data; Read looks the id up and
 * answers with copies of both. The list of requests and the map of files are separate, so a test's
 * Drop ends the reads of a file while Attached still shows its request.
 */
#include "app/caller/server/testing/op_files.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

struct OpFiles::State {
  struct Kept {
    api::SessionOpFile file;
    std::string data;
  };
  mutable std::mutex mu;  // guards everything below
  std::vector<api::AttachSessionOpFileRequest> attached;
  std::map<std::string, Kept> kept;  // by file id

  // Gives the refusal for a request without a token, or nullopt to let it go on. It touches no
  // shared state, so the handlers call it before they lock.
  static std::optional<Reply> Unsigned(const Request& r) {
    if (!r.header.Get("Authorization").empty()) return std::nullopt;
    return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
  }

  Reply Attach(const Request& r) {
    if (std::optional<Reply> refused = Unsigned(r)) return *refused;
    auto req = api::FromJSON<api::AttachSessionOpFileRequest>(r.body);
    if (req.Path) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "a path is not read by the server",
                            "path");
    }
    if (req.GetData().empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "data is empty", "data");
    }
    std::lock_guard lock(mu);
    attached.push_back(req);
    api::AttachSessionOpFileResult out;
    out.File = std::make_shared<api::SessionOpFile>();
    // Numbered by the requests taken so far, a list that does not shrink, so an id is not used
    // again after Drop: with of_1 dropped, the next file is of_2.
    out.File->ID = fmt::format("of_{}", attached.size());
    out.File->Name = req.GetName();
    out.File->Size = static_cast<int64_t>(req.GetData().size());
    out.File->Sha256 = base::Sha256Hex(req.GetData());
    kept[out.File->ID] = {*out.File, req.GetData()};
    out.Receipt = std::make_shared<api::Receipt>();
    // The command id is echoed and not compared with earlier ones, so a request sent twice keeps
    // two files.
    out.Receipt->CommandID = req.WriteMeta ? req.WriteMeta->CommandID : "";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Reply::Record(out);
  }

  Reply Read(const Request& r) {
    if (std::optional<Reply> refused = Unsigned(r)) return *refused;
    std::lock_guard lock(mu);
    auto it = kept.find(r.Segment(3));
    if (it == kept.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such file");
    api::ReadSessionOpFileResult out;
    out.File = std::make_shared<api::SessionOpFile>(it->second.file);
    out.Data = it->second.data;
    return Reply::Record(out);
  }
};

OpFiles::OpFiles(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("sessions", "AttachSessionOpFile", [s = s_](const Request& r) { return s->Attach(r); });
  server.On("sessions", "ReadSessionOpFile", [s = s_](const Request& r) { return s->Read(r); });
}

std::vector<api::AttachSessionOpFileRequest> OpFiles::Attached() const {
  std::lock_guard lock(s_->mu);
  return s_->attached;
}

void OpFiles::Drop(const std::string& id) {
  std::lock_guard lock(s_->mu);
  s_->kept.erase(id);
}

}  // namespace quav::server::testing
