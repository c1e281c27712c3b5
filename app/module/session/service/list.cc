// Reading one session and listing sessions page by page. A page is one query of limit + 1 rows
// (the extra row only tells whether another page follows) and one query of their runtimes.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/packing.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/sessions.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/views.h"
#include "base/base64.h"
#include "base/record_json.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

namespace rj = base::record_json;

constexpr int32_t kDefaultLimit = 50;
constexpr int32_t kMaxLimit = 500;
constexpr int64_t kCursorForm = 2;
// A cursor is a few hundred bytes; anything much longer was never made here.
constexpr size_t kMaxCursor = 8192;

// The listing's filter as its cursor carries it: equal filters give equal texts.
struct FilterText {
  std::string Workdir;
  std::string Subject;
  std::string Agent;
  bool NewChat = false;
  std::string Purpose;
  bool ByPurpose = false;
  bool Automated = false;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"Workdir", &FilterText::Workdir},
      rj::Member{"Subject", &FilterText::Subject},
      rj::Member{"Agent", &FilterText::Agent},
      rj::Member{"NewChat", &FilterText::NewChat},
      rj::Member{"Purpose", &FilterText::Purpose},
      rj::Member{"ByPurpose", &FilterText::ByPurpose},
      rj::Member{"Automated", &FilterText::Automated},
  };
};

struct Cursor {
  int64_t v = 0;
  std::string w;
  int64_t f = 0;
  int64_t t = 0;
  std::string i;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"v", &Cursor::v}, rj::Member{"w", &Cursor::w}, rj::Member{"f", &Cursor::f},
      rj::Member{"t", &Cursor::t}, rj::Member{"i", &Cursor::i},
  };
};

std::string FilterJSON(const dal::Filter& f) {
  return rj::Encode(
      FilterText{f.Workdir, f.Subject, f.Agent, f.NewChat, f.Purpose, f.ByPurpose, f.Automated});
}

std::string EncodeCursor(const Cursor& c) {
  std::string out;
  base::AppendBase64RawURL(out, rj::Encode(c));
  return out;
}

// The position after which the page starts; refused unless this listing made the cursor.
dal::ListKey DecodeCursor(const std::string& text, const std::string& filter, int64_t state) {
  std::string json;
  if (text.size() > kMaxCursor || !base::DecodeBase64RawURL(text, json)) {
    throw fail::SessionCursorDoesNotBelongListing();
  }
  Cursor c;
  try {
    c = rj::Decode<Cursor>(json);
  } catch (const std::exception&) {
    throw fail::SessionCursorDoesNotBelongListing();
  }
  if (c.v != kCursorForm || c.w != filter || c.f != state) {
    throw fail::SessionCursorDoesNotBelongListing();
  }
  return dal::ListKey{c.t, c.i};
}

}  // namespace

// ---- one session ----

api::GetSessionResult Sessions::Get(const api::GetSessionRequest& req) {
  hostcontract::CheckID("id", req.ID);
  const bool activity = req.Activity.value_or(false);
  api::GetSessionResult r;
  Views::ActivityInput in;
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      r.Summary = std::make_shared<api::SessionSummary>(summary(tx, s));
      if (!activity) return;
      in.usage = dal::SessionUsage(tx, s.ID);
      in.conversation = dal::HarnessConversation(tx, s.ID);
      in.directory = s.Workdir;
      in.worktree = s.Worktree;
      in.session = std::move(s);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // The slow reads of the view come after the store read, which they never hold open.
  if (activity) r.Activity = views_.activity(*r.Summary, in);
  return r;
}

// ---- listings ----

api::ListSessionsResult Sessions::List(const api::ListSessionsRequest& req) {
  dal::Filter f;
  f.NewChat = req.NewChat.value_or(false);
  if (req.Workdir) f.Workdir = cleanWorkdir(*req.Workdir);
  if (req.SubjectID) {
    hostcontract::CheckID("subject_id", *req.SubjectID);
    f.Subject = *req.SubjectID;
  }
  if (req.AgentName) {
    if (!IsAgentName(*req.AgentName)) throw fail::SessionAgentNameMalformed();
    f.Agent = *req.AgentName;
  }
  f.ByPurpose = true;  // a person's listing never shows the host's own sessions
  return list(req, f);
}

api::ListSessionsResult Sessions::ListPurpose(const std::string& purpose,
                                              const api::ListSessionsRequest& req) {
  dal::Filter f;
  f.Purpose = purpose;
  f.ByPurpose = true;
  return list(req, f);
}

api::ListSessionsResult Sessions::ListAutomated(const api::ListSessionsRequest& req) {
  dal::Filter f;
  f.Automated = true;
  return list(req, f);
}

api::ListSessionsResult Sessions::list(const api::ListSessionsRequest& req,
                                       const dal::Filter& filter) {
  // The filter's text goes into cursors only: made when a cursor is read or written.
  std::optional<std::string> fingerprint;
  auto filter_text = [&]() -> const std::string& {
    if (!fingerprint) fingerprint = FilterJSON(filter);
    return *fingerprint;
  };
  int64_t limit = kDefaultLimit;
  if (req.Limit) {
    if (*req.Limit < 1 || *req.Limit > kMaxLimit) throw fail::SessionLimitOutOfRange(kMaxLimit);
    limit = *req.Limit;
  }
  const int64_t asked = req.State ? static_cast<int64_t>(*req.State) : 0;
  // The one state asked for, from lists made once rather than one made at every call.
  static const std::vector<model::State> kActiveOnly{model::State::kActive};
  static const std::vector<model::State> kArchivedOnly{model::State::kArchived};
  const std::vector<model::State>* states_ptr = nullptr;
  if (asked == 0 || asked == static_cast<int64_t>(model::State::kActive)) {
    states_ptr = &kActiveOnly;
  } else if (asked == static_cast<int64_t>(model::State::kArchived)) {
    states_ptr = &kArchivedOnly;
  } else {
    throw fail::SessionUnknownState(asked);
  }
  const std::vector<model::State>& states = *states_ptr;
  std::optional<dal::ListKey> after;
  if (req.Cursor) after = DecodeCursor(*req.Cursor, filter_text(), asked);

  api::ListSessionsResult r;
  r.Page = std::make_shared<api::PageInfo>();
  try {
    // Runs again when the page's first read and those after it would see different commits:
    // everything it gathers is its own until the end.
    auto read = [&](store::Tx& tx) {
      std::vector<std::shared_ptr<api::SessionSummary>> items;
      r.Page->NextCursor.reset();
      std::vector<model::Session> rows = dal::List(tx, states, after, limit + 1, filter);
      if (static_cast<int64_t>(rows.size()) > limit) {
        rows.resize(limit);
        const model::Session& last = rows.back();
        r.Page->NextCursor = EncodeCursor(
            Cursor{kCursorForm, filter_text(), asked, base::UnixMilli(last.CreatedAt), last.ID});
      }
      std::vector<std::string> ids;
      for (const model::Session& s : rows) {
        if (!s.RuntimeID.empty()) ids.push_back(s.RuntimeID);
      }
      std::map<std::string, model::Runtime> runtimes = dal::RuntimesByID(tx, ids);
      items.reserve(rows.size());
      for (const model::Session& s : rows) {
        std::optional<model::Runtime> rt;
        if (auto it = runtimes.find(s.RuntimeID); it != runtimes.end()) rt = it->second;
        auto [st, unread] = statuses_.status(tx, s, rt);
        auto item = std::make_shared<api::SessionSummary>();
        item->Session = std::make_shared<api::Session>(pack::Session(devc_, s));
        if (rt) item->Runtime = packing_.packRuntime(*rt);
        item->Status = st;
        item->Unread = unread;
        item->ShutdownCount = holders_.shutdownCount(s.ID);
        if (opt_.SessionTools) item->SessionTools = opt_.SessionTools(s);
        items.push_back(std::move(item));
      }
      r.Items = std::move(items);
    };
    // Handed over by reference: the read's function holds no copy of its captures, and takes no
    // memory for them.
    st_->ReadRerunnable(std::ref(read));
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return r;
}

// ---- a session's purpose, the idle logs ----

std::string Sessions::Purpose(const std::string& session_id) {
  std::string purpose;
  try {
    st_->Read([&](store::Tx& tx) { purpose = core_.load(tx, session_id).Purpose; });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return purpose;
}

int64_t Sessions::DropAcknowledgedLogs(base::Duration age,
                                       const std::map<std::string, dal::Acked>& acked) {
  if (age <= base::Duration::zero() || acked.empty()) return 0;
  std::vector<std::string> idle;
  st_->Read([&](store::Tx& tx) { idle = dal::IdleLogs(tx, core_.now() - age, acked); });
  int64_t dropped = 0;
  for (const std::string& id : idle) {
    int64_t n = 0;
    // Asked again inside the commit: a session that became active meanwhile is left alone.
    st_->Commit([&](store::Tx& tx) {
      n = 0;
      const dal::Acked& a = acked.at(id);
      if (dal::IdleLog(tx, core_.now() - age, id, a)) n = dal::DropLogs(tx, id, a);
    });
    dropped += n;
    if (n > 0) statuses_.notifyStatus(id);
  }
  return dropped;
}

// ---- summaries ----

api::SessionSummary Sessions::summary(store::Tx& tx, const model::Session& s) {
  std::optional<model::Runtime> rt = core_.current(tx, s);
  auto [st, unread] = statuses_.status(tx, s, rt);
  api::SessionSummary r;
  r.Session = std::make_shared<api::Session>(pack::Session(devc_, s));
  if (rt) r.Runtime = packing_.packRuntime(*rt);
  r.Status = st;
  r.Unread = unread;
  r.ShutdownCount = holders_.shutdownCount(s.ID);
  if (opt_.SessionTools) r.SessionTools = opt_.SessionTools(s);
  if (ws_.placeOpen(tx, s)) r.PlaceOpen = true;
  return r;
}

}  // namespace quav::session::service
