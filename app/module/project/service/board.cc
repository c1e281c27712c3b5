// The session board kept signed out: every session placed in a covered subject, filtered, in
// board order (work status, then newest change, then greater session id), one page at a time;
// and what the host's work board shows of each session listed.
//
// Every call reads every meta of every covered subject and sorts them in memory before it cuts
// the page, so its cost grows with the sessions kept, not with the page. The records are sorted
// and filtered as the store keeps them and only the page is packed: the board key of a packed
// meta (its work status, updated_at read back to the millisecond, its session id) is the stored
// record's own.
#include <unicode/uchar.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/pack/pack.h"
#include "app/module/project/service/internal.h"
#include "app/module/project/service/service.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {

namespace {

// The underlying listings are read in pages of the largest size they allow.
constexpr int64_t kPage = kLimitMax;

// Equal under simple Unicode case folding, code point by code point.
bool FoldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune x = base::DecodeRune(a);
    base::Rune y = base::DecodeRune(b);
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
    if (x.value == y.value) continue;
    if (u_foldCase(static_cast<UChar32>(x.value), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

// The filters of a board request, trimmed.
struct Filter {
  std::optional<int64_t> WorkStatus;
  std::string Agent;
  std::string Owner;
  std::string Label;

  bool Passes(const model::SessionMeta& m) const {
    if (WorkStatus && m.WorkStatus != *WorkStatus) return false;
    if (!Agent.empty() && m.AgentName != Agent) return false;
    // A meta kept here is always the owner's.
    if (!Owner.empty() && !base::EqualFoldAscii(Owner, pack::kLocal)) return false;
    if (!Label.empty()) {
      bool any = false;
      for (const std::string& l : m.Labels) any = any || FoldEqual(l, Label);
      if (!any) return false;
    }
    return true;
  }
};

cursor::Board KeyOf(const model::SessionMeta& m) {
  return cursor::Board{.W = static_cast<int16_t>(m.WorkStatus),
                       .At = base::UnixMilli(m.UpdatedAt),
                       .ID = m.SessionID};
}

}  // namespace

void Service::titled(std::vector<std::shared_ptr<api::SubjectSession>>& items) {
  if (opt_.Board == nullptr) return;
  for (const std::shared_ptr<api::SubjectSession>& item : items) {
    if (!item || !item->Meta) continue;
    std::optional<workboard::Session> s = opt_.Board->Session(item->Meta->Session);
    if (!s) continue;
    auto shown = std::make_shared<api::SessionShown>();
    shown->Title = s->Title;
    shown->State = s->State;
    shown->Harness = s->Harness;  // always given, empty included
    item->Shown = std::move(shown);
  }
}

api::ListSessionMetaResult Service::ListSessionMeta(const api::ListSessionMetaRequest& req) {
  const std::string& project_id = req.GetProject();
  const std::string& subject_id = req.GetSubject();
  if (!project_id.empty()) hostcontract::CheckID("project", project_id);
  if (!subject_id.empty()) hostcontract::CheckID("subject", subject_id);
  Filter filter;
  if (req.WorkStatus) {
    const auto w = static_cast<int64_t>(*req.WorkStatus);
    if (w < 1 || w > 5) throw fail::ProjectWorkStatusTodoProgressReview();
    filter.WorkStatus = w;
  }
  const int32_t limit = internal::Limit(req.Limit);
  std::optional<cursor::Board> after;
  if (!req.GetCursor().empty()) {
    try {
      after = cursor::ReadBoard(req.GetCursor());
    } catch (const base::Error&) {
      throw fail::ProjectCursorBad(cursor::ErrCursor.text);
    }
  }
  filter.Agent = internal::Trimmed(req.GetAgent());
  filter.Owner = internal::Trimmed(req.GetOwner());
  filter.Label = internal::Trimmed(req.GetLabel());

  // The subjects the board covers, in their listings' order.
  std::vector<std::string> subjects;
  auto projectSubjects = [&](const std::string& project) {
    const std::vector<model::SubjectState> states = {model::SubjectState::kOpen,
                                                     model::SubjectState::kClosed};
    int64_t at = 0;
    std::string id;
    for (;;) {
      std::vector<model::Subject> page;
      st_->Read(
          [&](store::Tx& tx) { page = dal::ListSubjects(tx, project, states, at, id, kPage); });
      for (const model::Subject& s : page) subjects.push_back(s.ID);
      if (static_cast<int64_t>(page.size()) < kPage) break;
      at = base::UnixMilli(page.back().UpdatedAt);
      id = page.back().ID;
    }
  };
  if (!subject_id.empty()) {
    // Whatever the subject's and its project's states.
    model::Subject s;
    try {
      s = subject(subject_id);
    } catch (const fail::Error& e) {
      if (e.Code() == api::Code::NOT_FOUND) throw fail::ProjectNoSubject2(subject_id);
      throw;
    }
    if (!project_id.empty() && project_id != s.ProjectID) {
      throw fail::ProjectNoSubject2(subject_id);
    }
    subjects.push_back(s.ID);
  } else if (!project_id.empty()) {
    projectSubjects(personal(project_id, "project").ID);
  } else {
    // Every active project by name key, each followed by its subjects.
    std::string key, id;
    for (;;) {
      std::vector<model::Personal> page;
      st_->Read([&](store::Tx& tx) {
        page = dal::ListPersonal(tx, model::State::kActive, key, id, kPage);
      });
      for (const model::Personal& p : page) projectSubjects(p.ID);
      if (static_cast<int64_t>(page.size()) < kPage) break;
      key = model::NameKey(page.back().Name);
      id = page.back().ID;
    }
  }

  // Every meta of the covered subjects that passes the filters, newest created first.
  std::vector<model::SessionMeta> kept;
  for (const std::string& subject : subjects) {
    int64_t at = 0;
    std::string id;
    for (;;) {
      std::vector<model::SessionMeta> page;
      st_->Read([&](store::Tx& tx) { page = dal::ListMetas(tx, subject, at, id, kPage); });
      const bool more = static_cast<int64_t>(page.size()) == kPage;
      if (more) {
        // The page's last row, kept or not, is where the next one starts.
        at = base::UnixMilli(page.back().CreatedAt);
        id = page.back().SessionID;
      }
      for (model::SessionMeta& m : page) {
        if (filter.Passes(m)) kept.push_back(std::move(m));
      }
      if (!more) break;
    }
  }

  cursor::Page<model::SessionMeta> cut = cursor::BoardPage(kept, KeyOf, after, limit);
  api::ListSessionMetaResult out;
  out.Page = std::make_shared<api::PageInfo>();
  if (!cut.next.empty()) out.Page->NextCursor = std::move(cut.next);
  std::vector<std::shared_ptr<api::SubjectSession>> items;
  items.reserve(cut.items.size());
  for (model::SessionMeta& m : cut.items) {
    auto item = std::make_shared<api::SubjectSession>();
    item->Meta = std::make_shared<api::SessionMeta>(pack::SessionMeta(std::move(m)));
    items.push_back(std::move(item));
  }
  titled(items);
  out.Items = std::move(items);
  return out;
}

}  // namespace quav::project::service
