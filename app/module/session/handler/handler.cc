/*
 * Turns HTTP requests for sessions into calls on the service's parts. New mounts every operation
 * by name on a mux: some go straight to a service method, others to a function here that fills a
 * request struct from the path and the query and calls the service inside Answer. The query
 * readers differ in how they take absent, empty and malformed values, and a malformed one is
 * thrown as the parameter's own refusal. ServeFileBytes stands apart, since it answers with a
 * file's bytes and sets its own headers. The service is borrowed throughout and must outlive the
 * mux.
 */
#include "app/module/session/handler/handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/mount.h"
#include "app/internal/httpcontent/content.h"
#include "app/internal/httpcontent/media_type.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/views.h"
#include "app/module/session/service/workspace.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::session::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using httpapi::Values;

// ---- query values: only the first value of a name counts ----

const std::string* First(const Values& q, std::string_view name) {
  // The pointer leads into q and holds only as long as q does. A name given with an empty value
  // yields a pointer to an empty string, not null; the readers below differ in what they make of
  // that.
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Set whenever the name is present, even with an empty value.
std::optional<std::string> TextWhenPresent(const Values& q, std::string_view name) {
  const std::string* v = First(q, name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// An empty value counts as absent: "holder=" gives the same as leaving holder out.
std::optional<std::string> TextWhenNonEmpty(const Values& q, std::string_view name) {
  const std::string* v = First(q, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  return *v;
}

// Absent and empty both come out as the empty string, so a field filled this way cannot tell the
// service which of the two it was.
std::string TextAlways(const Values& q, std::string_view name) {
  const std::string* v = First(q, name);
  return v == nullptr ? std::string() : *v;
}

// A signed integer of type I; a present value that is not one, the empty one included, is the
// refusal.
template <class I>
std::optional<I> Integer(const Values& q, std::string_view name, fail::Error (*refusal)()) {
  const std::string* v = First(q, name);
  if (v == nullptr) return std::nullopt;
  std::optional<I> n = base::ParseDecimal<I>(*v);
  // The refusal arrives as a function, so each parameter fails with its own error and that error
  // is built only when needed.
  if (!n) throw refusal();
  return n;
}

// Exactly "true" or "false"; an empty value counts as absent.
std::optional<bool> StrictFlag(const Values& q, std::string_view name, fail::Error (*refusal)()) {
  const std::string* v = First(q, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  // "1" or "True" ends here, although LenientFlag would take either as true.
  throw refusal();
}

// The spellings of a boolean that scripts use; anything else, the empty value included, is the
// refusal.
std::optional<bool> LenientFlag(const Values& q, std::string_view name, fail::Error (*refusal)()) {
  const std::string* v = First(q, name);
  if (v == nullptr) return std::nullopt;
  // The match is on exact text, so a mixed spelling such as "tRUE" is refused.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) return false;
  }
  throw refusal();
}

// True when the value is exactly "true"; anything else leaves the field unset.
std::optional<bool> Switch(const Values& q, std::string_view name) {
  // Never throws: "models=1" and "models=false" both give the same as no models at all.
  const std::string* v = First(q, name);
  if (v != nullptr && *v == "true") return true;
  return std::nullopt;
}

std::string PathValue(const Request& r, std::string_view name) {
  return std::string(r.PathValue(name));
}

using httpapi::Answer;

// The session service's handler record: the methods serve the routes named after them.
struct h {
  // Borrowed, not owned: routes keep this record alive, but the service behind it has to outlive
  // them.
  service::Service* svc;

  void list(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListSessionsRequest req;
      req.Limit = httpapi::Int32(q, "limit");
      if (auto s = Integer<int32_t>(q, "state", &fail::SessionStateMustNumber)) {
        // Only the form is judged here; a number that names no state still reaches List.
        req.State = static_cast<api::SessionState>(*s);
      }
      req.Cursor = TextWhenPresent(q, "cursor");
      req.SubjectID = TextWhenPresent(q, "subject_id");
      req.AgentName = TextWhenPresent(q, "agent_name");
      req.Workdir = TextWhenPresent(q, "workdir");
      req.NewChat = StrictFlag(q, "new_chat", &fail::SessionNewChatMustTrueFalse);
      return svc->sessions().List(req);
    });
  }
  void get(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::GetSessionRequest req;
      req.ID = PathValue(r, "id");
      req.Activity = LenientFlag(q, "activity", &fail::SessionActivityMustBoolean);
      return svc->sessions().Get(req);
    });
  }
  void changes(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::GetSessionChangesRequest req;
      req.ID = PathValue(r, "id");
      // An empty path, view or commit is passed on as set, so "?path=" and no path at all stay
      // different for the service.
      req.Path = TextWhenPresent(q, "path");
      req.View = TextWhenPresent(q, "view");
      req.Commit = TextWhenPresent(q, "commit");
      return svc->workspace().Changes(req);
    });
  }
  void activity(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::GetAgentActivityRequest req;
      req.Days = httpapi::Int32(q, "days");
      req.AgentName = PathValue(r, "agent_name");
      return svc->views().AgentActivity(req);
    });
  }
  void seen(ResponseWriter& w, Request& r) {
    // The body is never read: a seen mark from this route never records an opening.
    Answer(w, [&] {
      api::MarkSessionSeenRequest req;
      req.ID = PathValue(r, "id");
      return svc->statuses().MarkSeen(req);
    });
  }
  void statuses(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::WaitSessionsRequest req;
      req.Holder = TextWhenNonEmpty(q, "holder");
      req.After = Integer<int64_t>(q, "after", &fail::SessionAfterMustInteger);
      req.WaitMs = httpapi::Int32(q, "wait_ms");
      // The request's context goes along because this call may wait, which gives the wait a way to
      // see that the caller has gone.
      return svc->statuses().WaitSessions(r.context, req);
    });
  }
  void diagnostics(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionDiagnosticsRequest req;
      req.ID = PathValue(r, "id");
      req.RuntimeID = TextWhenPresent(q, "runtime_id");
      return svc->runEngine().ReadDiagnostics(req);
    });
  }
  void harnesses(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListHarnessesRequest req;
      // Only "models=true" sets the field, whereas an empty profile is dropped as if it had not
      // been given.
      req.Models = Switch(q, "models");
      req.Profile = TextWhenNonEmpty(q, "profile");
      return svc->imports().ListHarnesses(req);
    });
  }
  void messages(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListMessagesRequest req;
      req.ID = PathValue(r, "id");
      // After and before carry separate refusals, so the caller learns which of the two positions
      // was malformed.
      req.After = Integer<int64_t>(q, "after", &fail::SessionAfterMustInteger);
      req.Before = Integer<int64_t>(q, "before", &fail::SessionBeforeMustInteger);
      req.Limit = httpapi::Int32(q, "limit");
      req.WaitMs = httpapi::Int32(q, "wait_ms");
      req.Latest = StrictFlag(q, "latest", &fail::SessionLatestMustTrueFalse);
      return svc->reads().ListMessages(r.context, req);
    });
  }
  void commands(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::ListSessionCommandsRequest req;
      req.ID = PathValue(r, "id");
      return svc->commands().ListCommands(req);
    });
  }
  void requests(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListRequestsRequest req;
      req.ID = PathValue(r, "id");
      // Int32 is given no refusal here, unlike the state of list, which names one for a value that
      // is not a number.
      if (auto s = httpapi::Int32(q, "state")) req.State = static_cast<api::HeldRequestState>(*s);
      return svc->requests().ListRequests(req);
    });
  }
  // Does without Answer, because the outcome has to be held back until it is known whether the
  // caller is still there. When the body cannot be decoded within the limit, nothing is imported
  // and nothing more is done here.
  void imports(ResponseWriter& w, Request& r) {
    api::ImportConversationsRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    std::exception_ptr error;
    api::ImportConversationsResult result;
    try {
      result = svc->imports().ImportConversations(r.context, req);
    } catch (...) {
      // The failure is kept, not answered at once, so that success and failure both pass the check
      // below before anything is written. On success it stays null; on failure the result stays
      // empty.
      error = std::current_exception();
    }
    // A caller that went away while the import ran is told nothing.
    if (r.context.Done()) return;
    httpapi::Respond(w, result, error);
  }
  void folders(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListFoldersRequest req;
      req.Path = TextWhenPresent(q, "path");
      req.Hidden = StrictFlag(q, "hidden", &fail::SessionHiddenMustTrueFalse);
      return svc->workspace().ListFolders(req);
    });
  }
};

// The bytes of `s` that stand as they are in an RFC 2231 value: token characters other than
// "*", "'" and "%". The token here is MIME's (RFC 2045: no control, space or tspecial), not
// base::http::IsTokenChar's: it also admits "{" and "}".
bool TokenChar(unsigned char c) {
  // Space, controls, DEL and every byte of a non-ASCII character are ruled out here, so the search
  // below sees only printable ASCII.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

// Picks the plainest of three forms that can carry the name: bare when every byte is a token
// character, quoted when it is printable ASCII or tab, and otherwise percent-encoded as UTF-8. One
// pass settles both questions. An empty name is no token but counts as ASCII, so it gives
// filename="" and not a bare, empty value.
std::string InlineDisposition(std::string_view name) {
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    if (!TokenChar(c)) token = false;
    // Tab may stand in a quoted string. Any other control character, line breaks included, sends
    // the name to the encoded form, so none is written raw into the header.
    if ((c < ' ' || c > '~') && c != '\t') ascii = false;
  }
  if (token) return "inline; filename=" + std::string(name);
  if (ascii) {
    std::string out = "inline; filename=\"";
    for (char c : name) {
      // Quote and backslash have meaning inside a quoted string, so each gets a backslash before
      // it; otherwise a quote in the name would end the value early.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::string out = "inline; filename*=utf-8''";
  // The bytes are taken as unsigned so that 0xC3 formats as C3; a negative char would come out
  // with a minus sign.
  for (unsigned char c : name) {
    // These three are token characters but not free in this form: apostrophes part the charset and
    // language from the value, and a percent sign begins an escape. The name "5%é" becomes
    // 5%25%C3%A9.
    if (TokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Opens the file, settles its media type, sets the headers and then hands the descriptor to
// ServeContent. The open file belongs to the local result, so it stays usable until this function
// returns. An opener that throws is answered before any of the file's headers are set, so a
// failure does not carry the file's type or disposition.
void ServeFileBytes(ResponseWriter& w, const Request& r, const FileOpener& open_file) {
  service::SessionFileBytes f;
  try {
    Values q = httpapi::ParseQuery(r.raw_query);
    // A missing path reaches the opener as an empty string; refusing it is left to the opener.
    f = open_file(PathValue(r, "id"), TextAlways(q, "path"));
  } catch (...) {
    httpapi::Fail(w, std::current_exception());
    return;
  }
  std::string media = f.MediaType;
  if (media.empty()) {
    // An opener that did not tell the type: it comes from the first bytes, as the route promises.
    std::string first(httpcontent::kSniffBytes, '\0');
    ssize_t got;
    do {
      // Reading at an explicit offset does not move the descriptor's position, so sniffing leaves
      // no trace for the later serving. A read interrupted by a signal is tried again.
      got = ::pread(f.File.get(), first.data(), first.size(), 0);
    } while (got < 0 && errno == EINTR);
    // The buffer began as NUL bytes, so it is cut to what was read; leftover NULs would make a
    // short text look binary. A failed read leaves it empty, and detection then works on no bytes.
    first.resize(got > 0 ? static_cast<size_t>(got) : 0);
    media = httpcontent::DetectMediaType(first);
  }
  base::http::Header& hd = w.Headers();
  hd.Set("Content-Type", media);
  // The browser may store the bytes but has to ask again before reusing them.
  hd.Set("Cache-Control", "no-cache");
  // Holds the browser to the type declared above, so that a file sent as plain text is not run as
  // a page or script.
  hd.Set("X-Content-Type-Options", "nosniff");
  hd.Set("X-Frame-Options", "SAMEORIGIN");
  // In the sandbox an HTML file from a session runs no scripts and does not share this server's
  // origin. PDFs go without it because browsers' built-in viewers may not work in a sandboxed
  // document. Framing is limited to the same origin either way.
  hd.Set("Content-Security-Policy", media.starts_with("application/pdf")
                                        ? "frame-ancestors 'self'"
                                        : "sandbox; frame-ancestors 'self'");
  std::string_view path = f.Path;
  size_t slash = path.find_last_of('/');
  // Only the last name of the path is offered: "out/a b.txt" gives filename="a b.txt", and a path
  // without a slash is used whole.
  hd.Set("Content-Disposition",
         InlineDisposition(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  // Only the raw descriptor is lent here; ownership stays with f, so serving must not keep it
  // beyond this call.
  httpcontent::ServeContent(
      w, r, httpcontent::Content{.fd = f.File.get(), .size = f.Size, .mod_time = f.ModTime});
}

// Supplies the opener that reads through the service's files part, then mounts through the other
// overload. The part is looked up at each request, and the lambda holds just the pointer.
std::shared_ptr<routes::Mux> New(service::Service* svc) {
  return New(svc, [svc](const std::string& id, const std::string& path) {
    return svc->files().OpenSessionFileBytes(id, path);
  });
}

std::shared_ptr<routes::Mux> New(service::Service* svc, FileOpener open_file) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "session");
  // Shared because the routes outlive this function: each holds a reference to the one record,
  // which goes away with the last of them.
  auto hs = std::make_shared<h>(h{svc});
  // A method of h as a route's function.
  auto m = [hs](void (h::*fn)(ResponseWriter&, Request&)) {
    // Captures the shared pointer by value; a reference to the local hs would dangle as soon as
    // New returns.
    return [hs, fn](ResponseWriter& w, Request& r) { ((*hs).*fn)(w, r); };
  };
  using W = service::Workspace;
  using D = service::Delivery;
  using F = service::Files;
  using I = service::Imports;
  // These addresses are taken once, at mounting, and used for every later request, so the
  // service's parts must stay where they are while the mux is in use.
  W* ws = &svc->workspace();
  D* delivery = &svc->delivery();
  F* files = &svc->files();
  I* imports = &svc->imports();

  // Each route under its operation's name: its method and path are the route table's alone.
  on.Body("CreateSession", kBodyLimit, &svc->sessions(), &service::Sessions::Create);
  on.Op("ListSessions", m(&h::list));
  on.Op("GetSession", m(&h::get));
  on.Op("GetSessionChanges", m(&h::changes));
  on.Body("RemoveSessionWorktree", kBodyLimit, ws, &W::RemoveWorktree);
  on.Body("RestoreSessionWorktree", kBodyLimit, ws, &W::RestoreWorktree);
  on.Body("CreateSessionPullRequest", kBodyLimit, ws, &W::CreatePullRequest);
  on.Body("SetSessionPlace", kBodyLimit, ws, &W::SetPlace);
  on.Path("ListSessionClones", ws, &W::ListClones);
  on.Op("GetAgentActivity", m(&h::activity));
  // Written in place, like the other short handlers below, instead of as a method of h; it
  // captures the service pointer itself.
  on.Op("ListAgentMCPServers", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::ListAgentMCPServersRequest req;
      req.AgentName = PathValue(r, "agent_name");
      return svc->views().ListAgentMCPServers(req);
    });
  });
  on.Body("ControlSessionMCPServer", kBodyLimit, &svc->views(),
          &service::Views::ControlSessionMCPServer);
  on.Body("UpdateSession", kBodyLimit, &svc->updating(), &service::Updating::Update);
  on.Body("SetSessionMode", kBodyLimit, &svc->updating(), &service::Updating::SetMode);
  on.Body("StartSession", kBodyLimit, &svc->runEngine(), &service::RunEngine::Start);
  on.Body("OpenSession", kBodyLimit, &svc->openings(), &service::Opening::Open);
  on.Body("ShutdownSession", kBodyLimit, &svc->runEngine(), &service::RunEngine::Shutdown);
  on.Body("ArchiveSession", kBodyLimit, &svc->archiving(), &service::Archiving::Archive);
  on.Body("UnarchiveSession", kBodyLimit, &svc->archiving(), &service::Archiving::Unarchive);
  on.Op("DeleteSession", [svc](ResponseWriter& w, Request& r) {
    // The command id travels in the query; a body is never read.
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::DeleteSessionRequest req;
      req.ID = PathValue(r, "id");
      // A missing command id arrives as an empty string, while a missing expected_version stays
      // unset and so differs from an empty one.
      req.CommandID = TextAlways(q, "command_id");
      req.ExpectedVersion = TextWhenPresent(q, "expected_version");
      return svc->archiving().Delete(req);
    });
  });
  on.Body("ForkSession", kBodyLimit, ws, &W::Fork);
  on.Op("MarkSessionSeen", m(&h::seen));
  on.Op("WaitSessions", m(&h::statuses));
  on.Path("ListWaiting", &svc->statuses(), &service::Statuses::ListWaiting);
  on.Op("ReadSessionDiagnostics", m(&h::diagnostics));
  on.Op("ListHarnesses", m(&h::harnesses));
  on.Op("ListHarnessSkills", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListHarnessSkillsRequest req;
      req.Harness = TextWhenPresent(q, "harness");
      return svc->imports().ListHarnessSkills(req);
    });
  });
  on.Body("ListProfileModels", kBodyLimit, imports, &I::ListProfileModels);
  // This route and the next share a body limit of their own, apart from the general one.
  on.Body("PreviewProfileImport", kProfileImportBodyLimit, imports, &I::PreviewProfileImport);
  on.Body("ImportProfiles", kProfileImportBodyLimit, imports, &I::ImportProfiles);
  on.Op("ListMessages", m(&h::messages));
  on.Body("SendMessage", kBodyLimit, delivery, &D::SendMessage);
  on.Body("QueueMessage", kBodyLimit, delivery, &D::QueueMessage);
  on.Path("ListHeldMessages", delivery, &D::ListHeldMessages);
  on.Body("CancelHeldMessage", kBodyLimit, delivery, &D::CancelHeldMessage);
  on.Op("ReadSessionFile", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionFileRequest req;
      req.ID = PathValue(r, "id");
      req.Path = TextAlways(q, "path");
      // Scripts' spellings such as "1" or "T" are taken here, but an empty value is refused,
      // unlike the strict flags of the list routes.
      req.ReadText = LenientFlag(q, "read_text", &fail::SessionReadTextMustBoolean);
      return svc->files().ReadSessionFile(req);
    });
  });
  // The opener is moved into the route, its only user, so open_file must not be used further down
  // in this function. No Answer wraps the call, because ServeFileBytes writes both the bytes and
  // its own failures.
  on.Op("ReadSessionFileBytes", [open_file = std::move(open_file)](ResponseWriter& w, Request& r) {
    ServeFileBytes(w, r, open_file);
  });
  on.Body("OpenSessionFile", kBodyLimit, files, &F::OpenSessionFile);
  on.Body("StatSessionFiles", kBodyLimit, files, &F::StatSessionFiles);
  on.Op("SearchSessionFiles", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::BrowseSessionDeviceDirRequest req;
      req.Query = TextAlways(q, "query");
      req.Path = TextAlways(q, "path");
      req.ID = PathValue(r, "id");
      // The context goes along with the search, so the service can notice a request that has
      // ended.
      return svc->files().SearchSessionFiles(r.context, req);
    });
  });
  // An attachment carries a file's content, hence a body limit of its own.
  on.Body("AttachSessionFile", kAttachBodyLimit, files, &F::AttachSessionFile);
  on.Op("ReadSessionAttachment", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionAttachmentRequest req;
      req.ID = PathValue(r, "id");
      req.Path = TextAlways(q, "path");
      return svc->files().ReadSessionAttachment(req);
    });
  });
  on.Body("InterruptSession", kBodyLimit, delivery, &D::Interrupt);
  on.Body("ContinueSession", kBodyLimit, &svc->outages(), &service::Outages::ContinueSession);
  on.Body("CompactSession", kBodyLimit, &svc->commands(), &service::Commands::CompactSession);
  on.Body("UpdateSessionGoal", kBodyLimit, &svc->commands(), &service::Commands::UpdateGoal);
  on.Op("ListSessionCommands", m(&h::commands));
  on.Op("ListRequests", m(&h::requests));
  on.Body("RespondRequest", kBodyLimit, &svc->requests(), &service::Requests::RespondRequest);
  on.Body("RequestApproval", kBodyLimit, &svc->requests(), &service::Requests::RequestApproval);
  // Mounted as a plain function although it takes a body: imports decodes the body itself and may
  // end without an answer.
  on.Op("ImportConversations", m(&h::imports));
  on.Op("ListFolders", m(&h::folders));
  on.Body("CreateFolder", kBodyLimit, ws, &W::CreateFolder);
  return mux;
}

}  // namespace quav::session::handler
