// The files an INPUT or MESSAGE op brings to its session: those the sender attached on the
// account server, fetched and checked against the op's size and SHA-256, and paths of files on
// this device, read; each kept as the session's attachment and added to the op's text as its
// quoted path. And the gateway's hook that reads a file named by its path for an op being sent.
#include "app/module/session/service/op_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/service/files_part.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr int64_t kMostOpFile = 16777216;  // 16 MiB
constexpr size_t kChunk = 1 << 16;

// What reading a regular file at most `limit` bytes long found.
enum class Read { kOk, kNotRegular, kSize, kFailed };
struct Got {
  Read how = Read::kOk;
  std::string bytes;
  std::string failure;  // the read error's text, for kFailed
};

// Reads the file the path names (links followed), refusing anything but a regular file of 1 to
// `limit` bytes; a file that changed meanwhile is measured by what was read.
Got ReadRegular(const std::string& path, int64_t limit) {
  Got out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {Read::kNotRegular, "", ""};
  if (st.st_size <= 0 || st.st_size > limit) return {Read::kSize, "", ""};
  // Non-blocking: a pipe swapped in after the look is not waited on.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {Read::kNotRegular, "", ""};
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  const size_t most = static_cast<size_t>(limit) + 1;
  std::vector<char> buf(kChunk);
  while (out.bytes.size() < most) {
    const size_t want = std::min(buf.size(), most - out.bytes.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Read::kFailed, "", base::ErrnoError("read " + path, errno).what()};
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  if (out.bytes.empty() || out.bytes.size() > static_cast<size_t>(limit)) {
    return {Read::kSize, "", ""};
  }
  return out;
}

}  // namespace

int64_t OpFileLimit(int64_t setting) {
  return setting <= 0 || setting > kMostOpFile ? DefaultInt("attachment_bytes") : setting;
}

std::string QuotedPath(std::string_view path) {
  std::string out;
  base::json::AppendString(out, path, false, false);
  return out;
}

Mentions::AnyRequest OpFileFromPath(const Mentions::AnyRequest& req) {
  using Req = api::AttachSessionOpFileRequest;
  if (req.type != &Req::kDescription || req.record == nullptr) return req;
  const Req& in = *static_cast<const Req*>(req.record.get());
  if (!in.Path) return req;
  if (in.Data) throw fail::SessionProvideExactlyOnePathData();
  const std::string path = base::CleanPath(*in.Path);
  if (!base::IsAbsPath(path)) throw fail::SessionPathMustAbsolute();
  Got got = ReadRegular(path, kOpFileByPathMost);
  switch (got.how) {
    case Read::kNotRegular:
      throw fail::SessionPathMustNameReadableRegular();
    case Read::kSize:
      throw fail::SessionOpFileSizeOutOfRange(kOpFileByPathMost);
    case Read::kFailed:
      throw fail::SessionLauncherCannotReached(got.failure);
    case Read::kOk:
      break;
  }
  auto out = std::make_shared<Req>(in);
  out->Path.reset();
  out->Name = base::BasePath(path);
  out->Data = std::move(got.bytes);
  return Mentions::AnyRequest{req.type, std::move(out)};
}

DeviceFile ReadDeviceAttachment(const std::string& path, int64_t limit) {
  DeviceFile out;
  if (!base::IsAbsPath(path)) {
    out.failure = "path must be absolute";
    return out;
  }
  Got got = ReadRegular(path, limit);
  switch (got.how) {
    case Read::kNotRegular:
      out.failure = "path must name a readable regular file";
      return out;
    case Read::kSize:
      out.failure = "attachment must contain 1 to " + std::to_string(limit) + " bytes";
      return out;
    case Read::kFailed:
      out.failure = "the file could not be read";
      return out;
    case Read::kOk:
      break;
  }
  out.name = base::BasePath(path);
  out.bytes = std::move(got.bytes);
  return out;
}

std::string OpFileFailure(const api::SessionOpFile& file, std::string_view data, int64_t limit) {
  if (static_cast<int64_t>(data.size()) != file.Size || base::Sha256Hex(data) != file.Sha256) {
    return "the file " + file.Name + " read from the server is not the one attached";
  }
  if (static_cast<int64_t>(data.size()) > limit) {
    return "the file " + file.Name +
           " is over this device's attachment limit (session.attachment_bytes)";
  }
  return "";
}

Reports::OpText Reports::opText(const base::Context& ctx, const api::SessionOp& op,
                                const std::string& message_id, const port::Login& login) {
  OpText out;
  const std::vector<std::shared_ptr<api::SessionOpFile>>& files = op.GetFiles();
  const std::vector<std::string>& paths = op.GetDevicePaths();
  if ((files.empty() && paths.empty()) || !message_id.empty()) {
    out.text = op.GetText();
    return out;
  }
  const int64_t limit = OpFileLimit(LiveInt(opt_, "attachment_bytes"));
  std::vector<std::string> lines;
  if (!op.GetText().empty()) lines.push_back(op.GetText());
  auto keep = [&](const std::string& key, const std::string& name,
                  const std::string& bytes) -> std::optional<std::string> {
    try {
      lines.push_back(QuotedPath(files_.storeAttachment(op.SessionID, key, name, bytes)));
    } catch (...) {
      return "the file " + name + " could not be kept here: " + FailText(std::current_exception());
    }
    return std::nullopt;
  };
  for (const std::shared_ptr<api::SessionOpFile>& f : files) {
    if (!f) continue;
    api::ReadSessionOpFileResult got;
    try {
      got = opt_.Ops->ReadOpFile(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token, f->ID);
    } catch (...) {
      const auto* refused = base::As<port::ServerError>(std::current_exception());
      if (refused != nullptr && refused->Code() == "NOT_FOUND") {
        out.failure = "the file " + f->Name + " is no longer kept on the server";
        return out;
      }
      throw;
    }
    if (std::string why = OpFileFailure(*f, got.GetData(), limit); !why.empty()) {
      out.failure = std::move(why);
      return out;
    }
    if (std::optional<std::string> why = keep(op.ID + "/" + f->ID, f->Name, got.GetData())) {
      out.failure = std::move(*why);
      return out;
    }
  }
  // A device's own files go into a session only for the person who owns both: anyone else who
  // may send the session an op could otherwise read this device's files through it.
  if (!paths.empty() && (op.Requester != op.Owner || op.Owner != login.AccountID)) {
    out.failure = "only the session's owner attaches files of this device";
    return out;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    DeviceFile f = ReadDeviceAttachment(paths[i], limit);
    if (!f.failure.empty()) {
      out.failure = "the file " + base::BasePath(paths[i]) + " on this device: " + f.failure;
      return out;
    }
    if (std::optional<std::string> why =
            keep(op.ID + "/device/" + std::to_string(i), f.name, f.bytes)) {
      out.failure = std::move(*why);
      return out;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

}  // namespace quav::session::service
