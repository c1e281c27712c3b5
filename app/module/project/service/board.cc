// The session board kept signed out: every session placed in a covered subject, filtered, in
// board order (work status, then newest change, then greater session id), one page at a time;
// and what the host's work board shows of each session listed.
//
// Every call meets every meta of every covered subject before it cuts the page, so its cost
// grows with the sessions kept, not with the page. A row is filtered and placed by the columns
// of its board key, read from the row in place; only those among the page's first (and the one
// after) are made records, and only the page is packed: the board key of a packed meta (its work
// status, updated_at read back to the millisecond, its session id) is the stored record's own.
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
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

  bool Passes(const dal::MetaRow& m) const {
    if (WorkStatus && m.WorkStatus() != *WorkStatus) return false;
    if (!Agent.empty() && m.AgentName() != Agent) return false;
    // A meta kept here is always the owner's.
    if (!Owner.empty() && !base::EqualFoldAscii(Owner, pack::kLocal)) return false;
    if (!Label.empty()) {
      bool any = false;
      for (const std::string& l : m.Labels()) any = any || FoldEqual(l, Label);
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

// A board key whose id is borrowed, so that a row is placed without a copy of its id.
struct Key {
  int16_t W = 0;
  int64_t At = 0;
  std::string_view ID;
};
Key KeyIn(const model::SessionMeta& m) {
  return Key{.W = static_cast<int16_t>(m.WorkStatus),
             .At = base::UnixMilli(m.UpdatedAt),
             .ID = m.SessionID};
}
// cursor::BoardBefore on borrowed keys: weight ascending, then time mark and id descending.
bool Before(const Key& a, const Key& b) {
  if (a.W != b.W) return a.W < b.W;
  if (a.At != b.At) return a.At > b.At;
  return a.ID > b.ID;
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
      if (e.Code() == api::Code::NOT_FOUND) throw fail::ProjectNoSubjectToList(subject_id);
      throw;
    }
    if (!project_id.empty() && project_id != s.ProjectID) {
      throw fail::ProjectNoSubjectToList(subject_id);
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

  // The metas that can be on the page: of those of the covered subjects that pass the filters
  // and come after the cursor, the limit + 1 first in board order (one more tells whether a page
  // follows), kept as a heap whose top is the last of them. A row is read whole only when it
  // takes a place; the record it displaces lends it its room.
  const size_t room = static_cast<size_t>(limit) + 1;
  std::optional<Key> from;
  if (after) from = Key{.W = after->W, .At = after->At, .ID = after->ID};
  auto later = [](const model::SessionMeta& a, const model::SessionMeta& b) {
    return Before(KeyIn(a), KeyIn(b));
  };
  std::vector<model::SessionMeta> first;
  first.reserve(room);
  auto place = [&](const dal::MetaRow& r) {
    if (!filter.Passes(r)) return;
    const Key k{
        .W = static_cast<int16_t>(r.WorkStatus()), .At = r.UpdatedAt(), .ID = r.SessionID()};
    if (from && !Before(*from, k)) return;
    if (first.size() < room) {
      r.Read(first.emplace_back());
    } else if (Before(k, KeyIn(first.front()))) {
      std::pop_heap(first.begin(), first.end(), later);
      r.Read(first.back());
    } else {
      return;
    }
    std::push_heap(first.begin(), first.end(), later);
  };
  for (const std::string& subject : subjects) {
    int64_t at = 0, last_at = 0;
    std::string id, last_id;
    for (;;) {
      int64_t met = 0;
      st_->Read([&](store::Tx& tx) {
        met = dal::EachMeta(tx, subject, at, id, kPage, [&](const dal::MetaRow& r) {
          // The last row, kept or not, is where the next page starts.
          last_at = r.CreatedAt();
          last_id.assign(r.SessionID());
          place(r);
        });
      });
      if (met < kPage) break;
      at = last_at;
      id.assign(last_id);
    }
  }

  cursor::Page<model::SessionMeta> cut =
      cursor::BoardPage(std::span<const model::SessionMeta>(first), KeyOf, after, limit);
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
