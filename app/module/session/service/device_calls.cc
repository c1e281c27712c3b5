/*
 * Takes device calls delivered on a topic, works out an answer on a background task and posts it
 * to the server as JSON. A delivery is parsed, given a slot from one of two counters guarded by
 * flightMu_, and handed to a task that either dispatches on the call's kind or refuses it as busy.
 * Failures thrown while answering become the error half of the same request, so the asker gets a
 * typed refusal. The slot is held until posting has ended, retries included. Subscribe and
 * Unsubscribe share a small locked inbox that decides whether deliveries still reach the object.
 */
#include "app/module/session/service/device_calls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/platform/dir.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/workspace.h"
#include "app/port/secretary.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr char kTopic[] = "device.call";

// The JSON text of the record, "<", ">" and "&" as they are.
template <class R>
std::string TextOf(const R& rec) {
  std::string out;
  base::json::Writer w(out, false);
  api::model::WriteJSON(w, R::kDescription, &rec);
  return out;
}

// The call's body as the kind's request; refused when it is not that JSON.
template <class R>
R BodyOf(const api::DeviceCallFrame& frame) {
  // Whatever the parser throws becomes this one refusal; the parser's own message is not passed
  // on.
  try {
    return api::FromJSON<R>(frame.Body);
  } catch (const std::exception&) {
    throw fail::SessionCallBodyNotJson();
  }
}

// The typed refusal a failure carries, else that `what` could not be read.
[[noreturn]] void CallError(const std::exception_ptr& err, const std::string& what) {
  // A failure that is already typed goes on as it is, so its code, message and reason survive up
  // to answer().
  if (base::As<fail::Error>(err) != nullptr) std::rethrow_exception(err);
  throw fail::SessionHarnessSkillsUnreadable(what);
}

// Runs the call's serving operation, its failure answered as CallError says.
template <class F>
auto Serving(const std::string& what, F f) -> decltype(f()) {
  // Catching everything, even what does not derive from std::exception, means the caller sees a
  // fail::Error or a result. CallError does not return, so no value is needed after the catch.
  try {
    return f();
  } catch (...) {
    CallError(std::current_exception(), what);
  }
}

// An error code's name as the asking device reads it.
std::string CodeName(api::Code code) {
  // There is no default: the listed codes share one return, and a value outside the list falls out
  // of the switch to "<UNSET>".
  switch (code) {
    case api::Code::UNSPECIFIED:
    case api::Code::INVALID_ARGUMENT:
    case api::Code::NOT_FOUND:
    case api::Code::ALREADY_EXISTS:
    case api::Code::VERSION_CONFLICT:
    case api::Code::COMMAND_REUSED:
    case api::Code::UNAUTHENTICATED:
    case api::Code::PERMISSION_DENIED:
    case api::Code::FAILED_PRECONDITION:
    case api::Code::UNAVAILABLE:
    case api::Code::INTERNAL:
    case api::Code::RESOURCE_EXHAUSTED:
      return std::string(api::String(code));
  }
  return "<UNSET>";
}

// The refusal as the asking device reads it.
void Refuse(api::AnswerDeviceCallRequest& req, const fail::Error& refused) {
  // ID and Call stay untouched, so the refusal still names the call it belongs to. Reason is set
  // only when the refusal has one.
  req.Error = std::make_shared<api::CallError>();
  req.Error->Code = CodeName(refused.Code());
  req.Error->Message = refused.Message();
  if (refused.Reason()) req.Error->Reason = refused.Reason()->Contract();
}

// The refusal of a folder that could not be listed.
[[noreturn]] void Unlisted(const std::string& path, int err, const std::string& text) {
  // The errno of the failed open or read decides first. The stat afterwards tells a plain file
  // from a folder that failed for another cause; it may overwrite errno, but err was passed by
  // value.
  if (err == ENOENT) throw fail::SessionDoesNotExist(path);
  if (err == EACCES || err == EPERM) throw fail::SessionHostMayNotRead(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw fail::SessionListedPathNotFolder(path);
  }
  throw fail::SessionCannotListed(path, text);
}

// Directories first, then by name without regard to letter case, then by the bytes of the name.
bool Before(const std::shared_ptr<api::DeviceDirEntry>& a,
            const std::shared_ptr<api::DeviceDirEntry>& b) {
  // For a folder "b" and files "a" and "A" the order is "b", "A", "a": the folder leads, the
  // lowered names tie, and "A" has the smaller byte.
  if (a->Dir != b->Dir) return a->Dir;
  const std::string la = base::AsciiLower(a->Name);
  const std::string lb = base::AsciiLower(b->Name);
  if (la != lb) return la < lb;
  return a->Name < b->Name;
}

}  // namespace

std::optional<api::DeviceCallFrame> ReadDeviceCall(std::string_view payload) {
  // Checked ahead of parsing, so an oversized payload costs no decoding; one of exactly
  // kDeviceCallMost bytes is still read.
  if (payload.size() > kDeviceCallMost) return std::nullopt;
  api::DeviceCallFrame frame;
  try {
    frame = api::FromJSON<api::DeviceCallFrame>(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Without an ID an answer could not be matched to its call, and without a kind there is nothing
  // to dispatch on.
  if (frame.ID.empty() || frame.Kind.empty()) return std::nullopt;
  return frame;
}

bool PostTooLarge(const api::AnswerDeviceCallRequest& req) {
  // The cheap test comes first and spares encoding an answer that is too long by itself. The
  // second measures the whole encoded request, since an answer within the limit can pass it once
  // the other fields are added.
  if (req.GetAnswer().size() > kDeviceAnswerMost) return true;
  return api::ToJSON(req).size() > kDeviceAnswerMost;
}

DeviceCalls::DeviceCalls(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

// ---- taking a call ----

void DeviceCalls::ReceiveDeviceCall(std::string_view, std::string_view payload) {
  std::optional<api::DeviceCallFrame> frame = ReadDeviceCall(payload);
  if (!frame) return;
  // The call is answered, or refused as busy, on a task of its own: the delivery's task only
  // hands it over, as the link acknowledges the delivery there once this returns.
  bool refused = false;
  bool dropped = false;
  {
    // Test and increment happen under one lock, so two deliveries cannot both take the last slot.
    // Calls fill the answering slots first, then the refusing ones, and beyond both they are
    // dropped without a post.
    std::lock_guard lock(flightMu_);
    if (inFlight_ < kDeviceCallsInFlight) {
      ++inFlight_;
    } else if (refusing_ < kDeviceRefusalsInFlight) {
      ++refusing_;
      refused = true;
    } else {
      dropped = true;
    }
  }
  if (dropped) {
    log_.Warn("a device call was dropped: as many as may be are being answered and refused",
              {{"call", frame->ID}, {"kind", frame->Kind}});
    return;
  }
  // Gives back the slot on the counter it was taken from, which is why `refused` is captured by
  // value. The hook is copied under the lock but called outside it, so it may itself lead to code
  // that takes flightMu_.
  auto done = [this, refused](const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(flightMu_);
      --(refused ? refusing_ : inFlight_);
      hook = answeredHook_;
    }
    if (hook) hook(call);
  };
  // Copied before the frame is moved into the task, because the not-started path below still needs
  // the ID.
  const std::string id = frame->ID;
  const bool started =
      tasks_.Start([this, refused, done, call = std::move(*frame)](std::stop_token) {
        if (refused) {
          refuseBusy(call);
        } else {
          answer(call);
        }
        done(call.ID);
      });
  // The task's own call to done() will not come, so the slot is released here; otherwise the
  // counter would stay raised.
  if (!started) done(id);  // the service has closed: nothing is answered any more
}

void DeviceCalls::Subscribe(port::Deliveries& from) {
  // Set before subscribing, so the first delivery already finds its receiver. The callback holds
  // the inbox rather than `this`, and so can outlive the subscription's owner.
  inbox_->to = this;
  from.Subscribe(kTopic, [inbox = inbox_](std::string_view key, std::string_view body) {
    // Held for the whole of ReceiveDeviceCall, which makes Unsubscribe wait for a delivery in
    // progress. That is bearable because receiving only hands the call to a task.
    std::lock_guard lock(inbox->mu);
    if (inbox->to != nullptr) inbox->to->ReceiveDeviceCall(key, body);
  });
}

void DeviceCalls::Unsubscribe() {
  // Once this returns, later deliveries find no receiver and do nothing. Tasks already started are
  // not stopped here.
  std::lock_guard lock(inbox_->mu);
  inbox_->to = nullptr;
}

// Sends either an answer or an error: each failure caught here is kept in `refused` and written
// into the request at the end.
void DeviceCalls::answer(const api::DeviceCallFrame& frame) {
  api::AnswerDeviceCallRequest req;
  req.ID = devc_;
  req.Call = frame.ID;
  std::shared_ptr<const fail::Error> refused;
  try {
    req.Answer = answerDeviceCall(frame);
  } catch (const fail::Error& e) {
    // Copied, as the caught exception may be gone once the handler ends.
    refused = std::make_shared<fail::Error>(e);
  } catch (const std::exception&) {
    refused =
        std::make_shared<fail::Error>(fail::SessionHarnessSkillsUnreadable("the call's answer"));
  }
  // An oversized answer is taken out before the error goes in, so the asker learns why it gets
  // nothing instead of waiting for a post that is too big.
  if (!refused && PostTooLarge(req)) {
    req.Answer.reset();
    refused = std::make_shared<fail::Error>(fail::SessionAnswerTooLarge());
  }
  if (refused) Refuse(req, *refused);
  post(req, 2);
}

void DeviceCalls::refuseBusy(const api::DeviceCallFrame& frame) {
  log_.Warn("a device call was refused: too many are being answered",
            {{"call", frame.ID}, {"kind", frame.Kind}});
  api::AnswerDeviceCallRequest req;
  req.ID = devc_;
  req.Call = frame.ID;
  Refuse(req, fail::SessionDeviceCallsBusy(kDeviceCallsInFlight));
  // Once: in a flood the server is slow, and a task tries no longer than the asker waits.
  post(req, 1);
}

void DeviceCalls::post(const api::AnswerDeviceCallRequest& req, int tries) {
  port::Login login;
  try {
    // The login is read when posting, not when the call arrives, so a sign-out while the answer
    // was being worked out takes effect here.
    login = needs_.Reports->login();
  } catch (const std::exception&) {
    return;  // signed out: worked out, never posted
  }
  if (opt_.Server == nullptr) return;
  std::string last;
  for (int attempt = 0; attempt < tries; ++attempt) {
    // With two tries, the first goes out at once and the second a second later; with one try there
    // is no wait. An interrupted sleep ends the posting without a warning.
    if (attempt > 0 && !clock_->SleepFor(ctx_, base::kSecond)) return;
    try {
      // The timeout is made anew for each try, and it derives from ctx_, so ending ctx_ also ends
      // a post under way.
      opt_.Server->AnswerDeviceCall(ctx_.WithTimeout(opt_.Timeout), login.Server, login.Token, req);
      return;
    } catch (const std::exception& e) {
      // A failure after ctx_ has ended is expected on closing, so it is neither retried nor
      // logged.
      if (ctx_.Done()) return;
      last = e.what();
    }
  }
  log_.Warn("a device call's answer was not posted", {{"call", req.Call}, {"error", last}});
}

// ---- the kinds ----

std::string DeviceCalls::answerDeviceCall(const api::DeviceCallFrame& frame) {
  // Each branch decodes the body its kind needs, asks another part and returns JSON text. Refusals
  // leave as exceptions for answer() to catch.
  const std::string& kind = frame.Kind;
  if (kind == "session.dir") {
    const auto req = BodyOf<api::DeviceDirRequest>(frame);
    // An empty query lists one folder here; a query with text goes to the file search instead.
    if (req.GetQuery().empty()) return TextOf(answerSessionDir(req));
    api::BrowseSessionDeviceDirRequest search;
    search.ID = req.SessionID;
    search.Path = req.Path;
    search.Query = req.Query;
    api::BrowseSessionDeviceDirResult found;
    try {
      found = needs_.Files->SearchSessionFiles(ctx_, search);
    } catch (const fail::Error&) {
      // Typed refusals are let through first; the wider handler below would otherwise flatten them
      // into the general search failure.
      throw;
    } catch (const std::exception&) {
      throw fail::SessionFilesUnsearchable();
    }
    return found.Dir ? TextOf(*found.Dir) : std::string("null");
  }
  if (kind == "session.seen") {
    const auto req = BodyOf<api::DeviceSeenRequest>(frame);
    api::MarkSessionSeenRequest seen;
    seen.ID = req.SessionID;
    seen.Opened = req.Opened;
    Serving("the session", [&] { return needs_.Statuses->MarkSeen(seen); });
    return TextOf(api::MarkSessionDeviceSeenResult{});
  }
  if (kind == "harness.skill") {
    const auto req = BodyOf<api::DeviceHarnessSkillRequest>(frame);
    return TextOf(
        Serving("the harness skills", [&] { return needs_.Harnesses->AnswerSkill(req); }));
  }
  if (kind == "harness.skills") {
    return TextOf(Serving("the harness skills", [&] { return needs_.Harnesses->AnswerSkills(); }));
  }
  if (kind == "session.folders") {
    const auto req = BodyOf<api::DeviceFoldersRequest>(frame);
    api::ListFoldersRequest list;
    list.Path = req.Path;
    list.Hidden = req.Hidden;
    api::ListFoldersResult got =
        Serving("the folder", [&] { return needs_.Workspace->ListFolders(list); });
    const int32_t limit = req.Limit.value_or(0);
    // Only a positive limit cuts. With 5 folders, a limit of 2 keeps the first two and sets
    // Truncated, while a limit of 5 leaves the result as ListFolders gave it. Testing the sign
    // first keeps a negative limit from turning into a huge size_t.
    if (limit > 0 && got.Items && static_cast<size_t>(limit) < got.Items->size()) {
      got.Items->resize(static_cast<size_t>(limit));
      got.Truncated = true;
    }
    return TextOf(got);
  }
  if (kind == "session.activity") {
    const auto req = BodyOf<api::DeviceActivityRequest>(frame);
    api::GetSessionRequest get;
    get.ID = req.SessionID;
    get.Activity = true;
    api::GetSessionDeviceActivityResult out;
    // The session is fetched whole, but only its activity goes into the answer.
    out.Activity = Serving("the session's activity", [&] { return needs_.Get(get); }).Activity;
    return TextOf(out);
  }
  if (kind == "session.commands") {
    const auto req = BodyOf<api::DeviceCommandsRequest>(frame);
    api::ListSessionCommandsRequest list;
    list.ID = req.SessionID;
    return TextOf(
        Serving("the session's commands", [&] { return needs_.Commands->ListCommands(list); }));
  }
  // Asked last, so it sees only kinds not handled above. The hold lasts through the call, and an
  // empty optional means the kind is not its own, which leads to the refusal below.
  if (const port::Held<port::SessionSecretary> secretary =
          opt_.Later != nullptr ? opt_.Later->Secretary.Hold()
                                : port::Held<port::SessionSecretary>()) {
    if (std::optional<std::string> answered = secretary->AnswerCall(kind, frame.Body)) {
      return *answered;
    }
  }
  throw fail::SessionUnknownDeviceCallKind(kind);
}

api::DeviceDirResponse DeviceCalls::answerSessionDir(const api::DeviceDirRequest& req) {
  std::optional<model::Session> s;
  try {
    // A store that fails and a session that is absent give different refusals, hence the optional
    // filled inside the read.
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, req.SessionID); });
  } catch (const std::exception&) {
    throw fail::SessionUnreadable();
  }
  if (!s) throw fail::SessionDeviceHoldsNoSuchSession();

  std::string home;
  try {
    if (needs_.Home) home = needs_.Home();
  } catch (const std::exception&) {
    home.clear();
  }
  // With a known home, "~/src" becomes home joined with "/src"; without one the path stays as
  // written. This serves the default folders only, so a requested "~/src" fails the absolute-path
  // check.
  auto expand = [&](const std::string& path) {
    if (!path.starts_with('~') || home.empty()) return path;
    return base::JoinPath(home, std::string_view(path).substr(1));
  };
  // An empty path or a failing check counts as "not a folder", which lets the choice below move on
  // to the next candidate.
  auto folder = [&](const std::string& path) {
    if (path.empty()) return false;
    try {
      return needs_.IsFolder(path);
    } catch (const std::exception&) {
      return false;
    }
  };
  std::string path = req.GetPath();
  if (path.empty()) {
    const std::string workdir = expand(s->Workdir);
    const std::string start = expand(BrowseStart(opt_));
    // The session's workdir wins, then the configured start, then home. Home is not tested here;
    // if it is empty, the absolute-path check refuses the call.
    path = folder(workdir) ? workdir : folder(start) ? start : home;
  }
  if (!base::IsAbsPath(path)) throw fail::SessionPathNotAbsoluteNoField();
  path = base::CleanPath(path);
  int32_t limit = req.Limit.value_or(0);
  // A missing, zero, negative or too large limit becomes kDeviceDirMost, so the cast to size_t
  // below gets a positive number.
  if (limit <= 0 || limit > kDeviceDirMost) limit = kDeviceDirMost;

  // The names first, in byte order, each with its type as the folder reports it.
  platform::Dir dir;
  std::vector<platform::Dir::Entry> entries;
  try {
    dir = platform::Dir::OpenFollowing(path);
    for (;;) {
      std::vector<platform::Dir::Entry> batch = dir.Next(512);
      if (batch.empty()) break;
      for (platform::Dir::Entry& e : batch) entries.push_back(std::move(e));
    }
  } catch (const base::ErrnoError& e) {
    Unlisted(path, e.err(), e.what());
  }
  // This order decides which names survive the limit. With "a", "B", "c" and a limit of 2, byte
  // order gives "B", "a", "c", so "B" and "a" are kept and the final sort shows them as "a", "B".
  std::sort(
      entries.begin(), entries.end(),
      [](const platform::Dir::Entry& a, const platform::Dir::Entry& b) { return a.name < b.name; });

  api::DeviceDirResponse out;
  out.Path = path;
  // At the root the parent equals the path itself, so Parent stays unset and the asker can tell
  // there is no way up.
  if (const std::string parent = base::DirPath(path); parent != path) out.Parent = parent;
  const size_t keep = std::min(entries.size(), static_cast<size_t>(limit));
  out.Truncated = entries.size() > keep;
  // Emplaced even when nothing follows, so an empty folder answers with an empty list rather than
  // an absent one.
  std::vector<std::shared_ptr<api::DeviceDirEntry>>& listed = out.Entries.emplace();
  listed.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const platform::Dir::Entry& e = entries[i];
    auto entry = std::make_shared<api::DeviceDirEntry>();
    entry->Name = e.name;
    struct stat st {};
    bool known = false;
    if (e.type == platform::Dir::Type::Link) {
      // A link is what it leads to, when that can be looked at; else the link itself.
      known = ::fstatat(dir.fd(), e.name.c_str(), &st, 0) == 0 ||
              ::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      known = ::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // An entry removed since the listing can no longer be looked at; it stays in the answer with
    // the type the folder reported and size 0.
    entry->Dir = known ? S_ISDIR(st.st_mode) : e.type == platform::Dir::Type::Folder;
    entry->Size = known && !entry->Dir ? static_cast<int64_t>(st.st_size) : 0;
    listed.push_back(std::move(entry));
  }
  // Runs only now because Before reads Dir, which the loop above fills in. It rearranges the kept
  // entries and does not change which ones were kept.
  std::stable_sort(listed.begin(), listed.end(), Before);
  return out;
}

}  // namespace quav::session::service
