#include "app/module/session/handler/handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/internal/httpapi/httpapi.h"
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

std::optional<std::string> TextWhenNonEmpty(const Values& q, std::string_view name) {
  const std::string* v = First(q, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  return *v;
}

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
  if (!n) throw refusal();
  return n;
}

// Exactly "true" or "false"; an empty value counts as absent.
std::optional<bool> StrictFlag(const Values& q, std::string_view name, fail::Error (*refusal)()) {
  const std::string* v = First(q, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw refusal();
}

// The spellings of a boolean that scripts use; anything else, the empty value included, is the
// refusal.
std::optional<bool> LenientFlag(const Values& q, std::string_view name, fail::Error (*refusal)()) {
  const std::string* v = First(q, name);
  if (v == nullptr) return std::nullopt;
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
  const std::string* v = First(q, name);
  if (v != nullptr && *v == "true") return true;
  return std::nullopt;
}

std::string PathValue(const Request& r, std::string_view name) {
  return std::string(r.PathValue(name));
}

using httpapi::Answer;

// A body route: the body decoded up to the limit, then the path's id over the record's.
template <class Req, class Fn>
void Body(ResponseWriter& w, const Request& r, int64_t limit, Fn&& fn) {
  Req req;
  if (!httpapi::DecodeUpTo(w, r, &req, limit)) return;
  if constexpr (requires { req.ID; }) {
    if (!r.PathValue("id").empty()) req.ID = PathValue(r, "id");
  }
  Answer(w, [&] { return fn(req); });
}

// What serves an operation of T: the service itself or the part of it that keeps the operation.
template <class T>
T& Server(service::Service* svc) {
  if constexpr (std::is_same_v<T, service::Workspace>) {
    return svc->workspace();
  } else if constexpr (std::is_same_v<T, service::Delivery>) {
    return svc->delivery();
  } else if constexpr (std::is_same_v<T, service::Files>) {
    return svc->files();
  } else if constexpr (std::is_same_v<T, service::Views>) {
    return svc->views();
  } else if constexpr (std::is_same_v<T, service::Imports>) {
    return svc->imports();
  } else if constexpr (std::is_same_v<T, service::Statuses>) {
    return svc->statuses();
  } else {
    return *svc;
  }
}

// The session service's handler record: the methods serve the routes named after them.
struct h {
  service::Service* svc;

  void create(ResponseWriter& w, Request& r) {
    Body<api::CreateSessionRequest>(w, r, kBodyLimit, [&](auto& req) { return svc->Create(req); });
  }
  void list(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListSessionsRequest req;
      req.Limit = httpapi::Int32(q, "limit");
      if (auto s = Integer<int32_t>(q, "state", &fail::SessionStateMustNumber)) {
        req.State = static_cast<api::SessionState>(*s);
      }
      req.Cursor = TextWhenPresent(q, "cursor");
      req.SubjectID = TextWhenPresent(q, "subject_id");
      req.AgentName = TextWhenPresent(q, "agent_name");
      req.Workdir = TextWhenPresent(q, "workdir");
      req.NewChat = StrictFlag(q, "new_chat", &fail::SessionNewChatMustTrueFalse);
      return svc->List(req);
    });
  }
  void get(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::GetSessionRequest req;
      req.ID = PathValue(r, "id");
      req.Activity = LenientFlag(q, "activity", &fail::SessionActivityMustBoolean);
      return svc->Get(req);
    });
  }
  void changes(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::GetSessionChangesRequest req;
      req.ID = PathValue(r, "id");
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
  void update(ResponseWriter& w, Request& r) {
    Body<api::UpdateSessionRequest>(w, r, kBodyLimit, [&](auto& req) { return svc->Update(req); });
  }
  void mode(ResponseWriter& w, Request& r) {
    Body<api::SetSessionModeRequest>(w, r, kBodyLimit,
                                     [&](auto& req) { return svc->SetMode(req); });
  }
  void start(ResponseWriter& w, Request& r) {
    Body<api::StartSessionRequest>(w, r, kBodyLimit, [&](auto& req) { return svc->Start(req); });
  }
  void open(ResponseWriter& w, Request& r) {
    Body<api::OpenSessionRequest>(w, r, kBodyLimit, [&](auto& req) { return svc->Open(req); });
  }
  void shutdown(ResponseWriter& w, Request& r) {
    Body<api::ShutdownSessionRequest>(w, r, kBodyLimit,
                                      [&](auto& req) { return svc->Shutdown(req); });
  }
  // Archive or Unarchive: one handler per service operation.
  base::http::HandlerFunc::Fn mover(
      api::SessionMoveResult (service::Service::*move)(const api::SessionMoveRequest&)) {
    return [s = svc, move](ResponseWriter& w, Request& r) {
      Body<api::SessionMoveRequest>(w, r, kBodyLimit, [&](auto& req) { return (s->*move)(req); });
    };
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
      return svc->statuses().WaitSessions(r.context, req);
    });
  }
  void diagnostics(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionDiagnosticsRequest req;
      req.ID = PathValue(r, "id");
      req.RuntimeID = TextWhenPresent(q, "runtime_id");
      return svc->ReadDiagnostics(req);
    });
  }
  void harnesses(ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListHarnessesRequest req;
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
      req.After = Integer<int64_t>(q, "after", &fail::SessionAfterMustInteger);
      req.Before = Integer<int64_t>(q, "before", &fail::SessionBeforeMustInteger);
      req.Limit = httpapi::Int32(q, "limit");
      req.WaitMs = httpapi::Int32(q, "wait_ms");
      req.Latest = StrictFlag(q, "latest", &fail::SessionLatestMustTrueFalse);
      return svc->reads().ListMessages(r.context, req);
    });
  }
  void send(ResponseWriter& w, Request& r) {
    Body<api::SendMessageRequest>(w, r, kBodyLimit,
                                  [&](auto& req) { return svc->delivery().SendMessage(req); });
  }
  void queue(ResponseWriter& w, Request& r) {
    Body<api::QueueMessageRequest>(w, r, kBodyLimit,
                                   [&](auto& req) { return svc->delivery().QueueMessage(req); });
  }
  void unhold(ResponseWriter& w, Request& r) {
    Body<api::CancelHeldMessageRequest>(w, r, kBodyLimit, [&](auto& req) {
      req.HeldID = PathValue(r, "held_id");
      return svc->delivery().CancelHeldMessage(req);
    });
  }
  void attach(ResponseWriter& w, Request& r) {
    Body<api::AttachSessionFileRequest>(
        w, r, kAttachBodyLimit, [&](auto& req) { return svc->files().AttachSessionFile(req); });
  }
  void interrupt(ResponseWriter& w, Request& r) {
    Body<api::InterruptSessionRequest>(w, r, kBodyLimit,
                                       [&](auto& req) { return svc->delivery().Interrupt(req); });
  }
  void continueSession(ResponseWriter& w, Request& r) {
    Body<api::ContinueSessionRequest>(
        w, r, kBodyLimit, [&](auto& req) { return svc->outages().ContinueSession(req); });
  }
  void compact(ResponseWriter& w, Request& r) {
    Body<api::CompactSessionRequest>(
        w, r, kBodyLimit, [&](auto& req) { return svc->commands().CompactSession(req); });
  }
  void goal(ResponseWriter& w, Request& r) {
    Body<api::UpdateSessionGoalRequest>(w, r, kBodyLimit,
                                        [&](auto& req) { return svc->commands().UpdateGoal(req); });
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
      if (auto s = httpapi::Int32(q, "state")) req.State = static_cast<api::HeldRequestState>(*s);
      return svc->requests().ListRequests(req);
    });
  }
  void respond(ResponseWriter& w, Request& r) {
    Body<api::RespondRequestRequest>(w, r, kBodyLimit, [&](auto& req) {
      req.RequestID = PathValue(r, "request_id");
      return svc->requests().RespondRequest(req);
    });
  }
  void requestApproval(ResponseWriter& w, Request& r) {
    Body<api::RequestApprovalRequest>(
        w, r, kBodyLimit, [&](auto& req) { return svc->requests().RequestApproval(req); });
  }
  void imports(ResponseWriter& w, Request& r) {
    api::ImportConversationsRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    std::exception_ptr error;
    api::ImportConversationsResult result;
    try {
      result = svc->imports().ImportConversations(r.context, req);
    } catch (...) {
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
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::string InlineDisposition(std::string_view name) {
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    if (!TokenChar(c)) token = false;
    if ((c < ' ' || c > '~') && c != '\t') ascii = false;
  }
  if (token) return "inline; filename=" + std::string(name);
  if (ascii) {
    std::string out = "inline; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::string out = "inline; filename*=utf-8''";
  for (unsigned char c : name) {
    if (TokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void ServeFileBytes(ResponseWriter& w, const Request& r, const FileOpener& open_file) {
  service::SessionFileBytes f;
  try {
    Values q = httpapi::ParseQuery(r.raw_query);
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
      got = ::pread(f.File.get(), first.data(), first.size(), 0);
    } while (got < 0 && errno == EINTR);
    first.resize(got > 0 ? static_cast<size_t>(got) : 0);
    media = httpcontent::DetectMediaType(first);
  }
  base::http::Header& hd = w.Headers();
  hd.Set("Content-Type", media);
  hd.Set("Cache-Control", "no-cache");
  hd.Set("X-Content-Type-Options", "nosniff");
  hd.Set("X-Frame-Options", "SAMEORIGIN");
  hd.Set("Content-Security-Policy", media.starts_with("application/pdf")
                                        ? "frame-ancestors 'self'"
                                        : "sandbox; frame-ancestors 'self'");
  std::string_view path = f.Path;
  size_t slash = path.find_last_of('/');
  hd.Set("Content-Disposition",
         InlineDisposition(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  httpcontent::ServeContent(
      w, r, httpcontent::Content{.fd = f.File.get(), .size = f.Size, .mod_time = f.ModTime});
}

std::shared_ptr<routes::Mux> New(service::Service* svc) {
  return New(svc, [svc](const std::string& id, const std::string& path) {
    return svc->files().OpenSessionFileBytes(id, path);
  });
}

std::shared_ptr<routes::Mux> New(service::Service* svc, FileOpener open_file) {
  auto mux = std::make_shared<routes::Mux>();
  auto hs = std::make_shared<h>(h{svc});
  // A method of h as a route's function.
  auto m = [hs](void (h::*fn)(ResponseWriter&, Request&)) {
    return [hs, fn](ResponseWriter& w, Request& r) { ((*hs).*fn)(w, r); };
  };
  // A route that takes only the path's id, or nothing, through one operation of the service or
  // of one of its parts.
  auto only = [svc]<class T, class Req, class Res>(Res (T::*op)(const Req&)) {
    return [svc, op](ResponseWriter& w, Request& r) {
      Answer(w, [&] {
        Req req;
        if constexpr (requires { req.ID; }) req.ID = PathValue(r, "id");
        return (Server<T>(svc).*op)(req);
      });
    };
  };
  // A body route served by one operation of the service or of one of its parts, with no more to
  // it.
  auto body = [svc]<class T, class Req, class Res>(Res (T::*op)(const Req&), int64_t limit) {
    return [svc, op, limit](ResponseWriter& w, Request& r) {
      Body<Req>(w, r, limit, [&](auto& req) { return (Server<T>(svc).*op)(req); });
    };
  };
  // A body route whose operation, of the service or of one of its parts, also takes the
  // request's context.
  auto body_ctx = [svc]<class T, class Req, class Res>(
                      Res (T::*op)(const base::Context&, const Req&), int64_t limit) {
    return [svc, op, limit](ResponseWriter& w, Request& r) {
      Body<Req>(w, r, limit, [&](auto& req) { return (Server<T>(svc).*op)(r.context, req); });
    };
  };
  using S = service::Service;
  using W = service::Workspace;
  using D = service::Delivery;
  using I = service::Imports;

  // Each route under its operation's name: its method and path are the route table's alone.
  mux->HandleOp("session", "CreateSession", m(&h::create));
  mux->HandleOp("session", "ListSessions", m(&h::list));
  mux->HandleOp("session", "GetSession", m(&h::get));
  mux->HandleOp("session", "GetSessionChanges", m(&h::changes));
  mux->HandleOp("session", "RemoveSessionWorktree", body(&W::RemoveWorktree, kBodyLimit));
  mux->HandleOp("session", "RestoreSessionWorktree", body(&W::RestoreWorktree, kBodyLimit));
  mux->HandleOp("session", "CreateSessionPullRequest", body(&W::CreatePullRequest, kBodyLimit));
  mux->HandleOp("session", "SetSessionPlace", body(&W::SetPlace, kBodyLimit));
  mux->HandleOp("session", "ListSessionClones", only(&W::ListClones));
  mux->HandleOp("session", "GetAgentActivity", m(&h::activity));
  mux->HandleOp("session", "ListAgentMCPServers", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::ListAgentMCPServersRequest req;
      req.AgentName = PathValue(r, "agent_name");
      return svc->views().ListAgentMCPServers(req);
    });
  });
  mux->HandleOp("session", "ControlSessionMCPServer",
                body(&service::Views::ControlSessionMCPServer, kBodyLimit));
  mux->HandleOp("session", "UpdateSession", m(&h::update));
  mux->HandleOp("session", "SetSessionMode", m(&h::mode));
  mux->HandleOp("session", "StartSession", m(&h::start));
  mux->HandleOp("session", "OpenSession", m(&h::open));
  mux->HandleOp("session", "ShutdownSession", m(&h::shutdown));
  mux->HandleOp("session", "ArchiveSession", hs->mover(&S::Archive));
  mux->HandleOp("session", "UnarchiveSession", hs->mover(&S::Unarchive));
  mux->HandleOp("session", "DeleteSession", [svc](ResponseWriter& w, Request& r) {
    // The command id travels in the query; a body is never read.
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::DeleteSessionRequest req;
      req.ID = PathValue(r, "id");
      req.CommandID = TextAlways(q, "command_id");
      req.ExpectedVersion = TextWhenPresent(q, "expected_version");
      return svc->Delete(req);
    });
  });
  mux->HandleOp("session", "ForkSession", body(&W::Fork, kBodyLimit));
  mux->HandleOp("session", "MarkSessionSeen", m(&h::seen));
  mux->HandleOp("session", "WaitSessions", m(&h::statuses));
  mux->HandleOp("session", "ListWaiting", only(&service::Statuses::ListWaiting));
  mux->HandleOp("session", "ReadSessionDiagnostics", m(&h::diagnostics));
  mux->HandleOp("session", "ListHarnesses", m(&h::harnesses));
  mux->HandleOp("session", "ListHarnessSkills", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ListHarnessSkillsRequest req;
      req.Harness = TextWhenPresent(q, "harness");
      return svc->imports().ListHarnessSkills(req);
    });
  });
  mux->HandleOp("session", "ListProfileModels", body(&I::ListProfileModels, kBodyLimit));
  mux->HandleOp("session", "PreviewProfileImport",
                body_ctx(&I::PreviewProfileImport, kProfileImportBodyLimit));
  mux->HandleOp("session", "ImportProfiles", body_ctx(&I::ImportProfiles, kProfileImportBodyLimit));
  mux->HandleOp("session", "ListMessages", m(&h::messages));
  mux->HandleOp("session", "SendMessage", m(&h::send));
  mux->HandleOp("session", "QueueMessage", m(&h::queue));
  mux->HandleOp("session", "ListHeldMessages", only(&D::ListHeldMessages));
  mux->HandleOp("session", "CancelHeldMessage", m(&h::unhold));
  mux->HandleOp("session", "ReadSessionFile", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionFileRequest req;
      req.ID = PathValue(r, "id");
      req.Path = TextAlways(q, "path");
      req.ReadText = LenientFlag(q, "read_text", &fail::SessionReadTextMustBoolean);
      return svc->files().ReadSessionFile(req);
    });
  });
  mux->HandleOp("session", "ReadSessionFileBytes",
                [open_file = std::move(open_file)](ResponseWriter& w, Request& r) {
                  ServeFileBytes(w, r, open_file);
                });
  mux->HandleOp("session", "OpenSessionFile", body(&service::Files::OpenSessionFile, kBodyLimit));
  mux->HandleOp("session", "StatSessionFiles", body(&service::Files::StatSessionFiles, kBodyLimit));
  mux->HandleOp("session", "SearchSessionFiles", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::BrowseSessionDeviceDirRequest req;
      req.Query = TextAlways(q, "query");
      req.Path = TextAlways(q, "path");
      req.ID = PathValue(r, "id");
      return svc->files().SearchSessionFiles(r.context, req);
    });
  });
  mux->HandleOp("session", "AttachSessionFile", m(&h::attach));
  mux->HandleOp("session", "ReadSessionAttachment", [svc](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      Values q = httpapi::ParseQuery(r.raw_query);
      api::ReadSessionAttachmentRequest req;
      req.ID = PathValue(r, "id");
      req.Path = TextAlways(q, "path");
      return svc->files().ReadSessionAttachment(req);
    });
  });
  mux->HandleOp("session", "InterruptSession", m(&h::interrupt));
  mux->HandleOp("session", "ContinueSession", m(&h::continueSession));
  mux->HandleOp("session", "CompactSession", m(&h::compact));
  mux->HandleOp("session", "UpdateSessionGoal", m(&h::goal));
  mux->HandleOp("session", "ListSessionCommands", m(&h::commands));
  mux->HandleOp("session", "ListRequests", m(&h::requests));
  mux->HandleOp("session", "RespondRequest", m(&h::respond));
  mux->HandleOp("session", "RequestApproval", m(&h::requestApproval));
  mux->HandleOp("session", "ImportConversations", m(&h::imports));
  mux->HandleOp("session", "ListFolders", m(&h::folders));
  mux->HandleOp("session", "CreateFolder", body(&W::CreateFolder, kBodyLimit));
  return mux;
}

}  // namespace quav::session::handler
