// Following sessions: Follow and Dispatch, and the news a followed session gives; the steps that
// begin and end a follow, and the rule that decides whether it outlasts a finished turn, are the
// dal's (dal/followed.h).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/briefs.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/receipts.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::secretary::service {
namespace {

using prompt::Value;

// Counted in runes, not bytes. stalled() cuts a longer latest message to this many and adds an
// ellipsis.
constexpr size_t kLatestMax = 300;
// finalReply() reads this many of the newest messages. The number is also compared with what came
// back, to tell whether the start of the last turn may lie out of view.
constexpr int kReplyWindow = 20;

// The first n characters of s.
std::string FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    base::Rune r = base::DecodeRune(s.substr(at));
    // A decode that reports size 0 still moves on by one byte, so each pass consumes input. The
    // cut falls after a whole decoded rune, so a multi-byte character is not split.
    at += r.size == 0 ? 1 : r.size;
  }
  return std::string(s.substr(0, at));
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the text just put in, so a replacement is not scanned again. from
  // must not be empty: an empty string matches at each position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// 2026-03-05 14:07 UTC
std::string UTCMinute(int64_t ms) {
  // Whole seconds are enough, since the text stops at the minute. tm_year counts from 1900 and
  // tm_mon from 0, hence the two additions below: 1,800,000,000,000 ms gives 2027-01-15 08:00 UTC.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// This number is what the follow row keeps as status_seen, and newsAll() compares it with later
// statuses. Giving an enum value another number would make stored rows disagree with the sessions
// they describe.
int64_t StatusNumber(api::SessionStatus s) { return static_cast<int64_t>(s); }

// Only these two statuses can stall. The same test is handed to dal::AckNews when a status is
// acknowledged.
bool Busy(api::SessionStatus s) {
  return s == api::SessionStatus::STARTING || s == api::SessionStatus::WORKING;
}

std::string NewsText(std::string_view name, Value::Map values) {
  return Prompts().Text(name, Value(std::move(values)));
}

// The session's newest messages, oldest first, at most limit.
std::vector<std::shared_ptr<api::Message>> Newest(port::PurposeSessions& sessions,
                                                  const std::string& session, int limit) {
  api::ListMessagesRequest req;
  req.ID = session;
  req.Latest = true;
  req.Limit = limit;
  return sessions.ListMessages(req).GetItems();
}

}  // namespace

// "stalled" is not among these words, because a stall is not a status: newsCards() puts that word
// in itself when the item carries a stall.
std::string StatusWord(api::SessionStatus s) {
  switch (s) {
    case api::SessionStatus::STARTING:
      return "starting";
    case api::SessionStatus::WORKING:
      return "working";
    case api::SessionStatus::IDLE:
      return "idle";
    case api::SessionStatus::NEEDS_YOU:
      return "needs-you";
    case api::SessionStatus::ERROR:
      return "error";
    case api::SessionStatus::READY:
      return "ready";
    default:
      return "unspecified";
  }
}

std::string Minutes(int64_t millis) {
  // Rounds to the nearest minute, halves up: 30,000 ms is 0.5 and gives 1m, while 20,000 ms is
  // 0.33 and gives an empty text. 65 minutes split into h = 1 and m = 5, so 1h5m.
  const int64_t mins = static_cast<int64_t>(std::llround(static_cast<double>(millis) / 60000.0));
  if (mins <= 0) return "";
  const int64_t h = mins / 60, m = mins % 60;
  if (h == 0) return fmt::format("{}m", m);
  if (m == 0) return fmt::format("{}h", h);
  return fmt::format("{}h{}m", h, m);
}

void Follows::commitMoved(const std::function<void(store::Tx&)>& fn) {
  // The mark moves only after the commit has returned. When Commit throws, the mark stays where it
  // was and the caller gets the exception.
  opt_.Store->Commit(fn);
  moveMark();
}

// Without a store the list is empty. A failing read is passed on to the caller, unlike in
// followedSessions(), which turns it into an empty list.
std::vector<std::string> Follows::following() {
  std::vector<std::string> out;
  if (opt_.Store == nullptr) return out;
  opt_.Store->Read([&](store::Tx& tx) { out = dal::Following(tx); });
  return out;
}

std::vector<std::shared_ptr<api::FollowedSession>> Follows::followedSessions() {
  std::vector<std::shared_ptr<api::FollowedSession>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const dal::FollowRow& row : dal::Follows(tx)) {
        auto f = std::make_shared<api::FollowedSession>();
        f->SessionID = row.Session;
        f->Started = row.Started;
        f->Since = hostcontract::Timestamp(base::FromUnixMilli(row.Since));
        out.push_back(std::move(f));
      }
    });
  } catch (const std::exception&) {
    // The read may fail after some rows were added. Clearing them makes the answer either the
    // whole list or nothing, not a part that looks complete.
    out.clear();
  }
  return out;
}

// Only asks the rule and changes nothing; acknowledgeNews() does the ending. With no store or a
// failing read the answer is false, so the follow is kept when in doubt.
bool Follows::followEnds(const std::string& session, bool answered) {
  if (opt_.Store == nullptr) return false;
  bool stays = true;
  try {
    opt_.Store->Read([&](store::Tx& tx) { stays = dal::OutlastsTurn(tx, session, answered); });
  } catch (const std::exception&) {
    return false;
  }
  return !stays;
}

std::vector<OwnedObject> Follows::ownsChecked(const std::vector<std::string>& owns) {
  // Parsing comes first, so malformed text is refused before topics are checked or names are
  // turned into canonical refs. The two later steps work in place on the parsed list.
  std::vector<OwnedObject> out = ParseOwns(owns);
  topicFloors(out);
  canonicalOwns(out);
  return out;
}

api::FollowResult Follows::Follow(const api::FollowRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("session_id", req.SessionID);
  const bool stop = req.GetStop();
  // A stop only parses its owns: malformed ones are still refused, but they go through neither the
  // topic check nor the canonical refs, and they are not recorded below.
  std::vector<OwnedObject> owns = stop ? ParseOwns(req.GetOwns()) : ownsChecked(req.GetOwns());
  if (!stop) {
    bool own = true;
    try {
      // Own() throws for a session it does not know. That is treated like the secretary's own
      // session, so both end in the same refusal. With no session service each follow is refused,
      // while a stop skips this test.
      own = opt_.Sessions == nullptr || opt_.Sessions->Own(req.SessionID);
    } catch (const std::exception&) {
      own = true;
    }
    if (own) throw fail::SecretaryNoSessionFollow(req.SessionID);
  }
  api::FollowResult out = writes_.coordinatedWrite<api::FollowResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        // Read once, so the follow row, the ownership record and the receipt all carry the same
        // moment.
        const base::Time now = now_->Now();
        const int64_t ms = base::UnixMilli(now);
        api::FollowResult got = writes_.Written<api::FollowResult>(id, payload, [&](store::Tx& tx) {
          if (stop) {
            dal::Unfollow(tx, req.SessionID);
          } else if (req.GetOnce()) {
            dal::FollowOnce(tx, req.SessionID, ms);
          } else {
            dal::Follow(tx, req.SessionID, false, ms);
          }
          // Recorded in the transaction that begins the follow, so the two are stored together or
          // not at all.
          if (!stop) dal::Record(tx, req.SessionID, "follow", owns, ms);
          api::FollowResult r;
          // The stored result holds an empty list on purpose. A repeated command gets that stored
          // result back, and the list is filled in after the write, so a replay shows what is
          // followed now and not what was followed then.
          r.Following = std::vector<std::string>{};
          r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
          return r;
        });
        return got;
      });
  out.Following = following();
  return out;
}

std::string Follows::makeInSubject(const std::string& id, const api::DispatchRequest& req) {
  if (opt_.Records == nullptr) throw fail::SecretaryHostCannotHandWorkInto();
  const std::string subject = req.GetSubjectID();
  hostcontract::CheckID("subject_id", subject);
  api::SendSessionOpRequest op;
  op.WriteMeta = std::make_shared<api::WriteMeta>();
  // Derived from the dispatch's own command id, so running the same dispatch again names its op
  // the same: d2 gives d2.create.
  op.WriteMeta->CommandID = id + ".create";
  op.Kind = api::SessionOpKind::CREATE;
  op.Agent = std::string(base::TrimUnicodeSpace(req.Session->GetAgentName()));
  op.SubjectID = subject;
  op.Title = req.Session->Title;
  op.Workdir = req.Session->Workdir;
  op.Worktree = req.Session->Worktree;
  op.WorktreeBase = req.Session->WorktreeBase;
  op.WorktreeCarry = req.Session->WorktreeCarry;
  if (!req.GetRepo().empty()) op.Repo = req.GetRepo();
  api::SessionOpResult got = opt_.Records->SendOp(op);
  const std::shared_ptr<api::SessionOp>& o = got.Op;
  if (!o) throw fail::SecretarySubjectNotCreated("failed", "the op came back empty");
  switch (o->State) {
    case api::SessionOpState::FAILED:
      throw fail::SecretarySubjectNotCreated("failed", o->GetReason());
    case api::SessionOpState::CANCELLED:
      throw fail::SecretarySubjectNotCreated("cancelled", o->GetReason());
    case api::SessionOpState::EXPIRED:
      throw fail::SecretarySubjectNotCreated("expired", o->GetReason());
    default:
      // States other than the three refused ones, such as ACCEPTED, count as made. The session id
      // is then known, though the session itself may not have reached this host.
      return o->SessionID;
  }
}

// The checks, the session's creation and its opening run in the lambda; the store work waits in
// the returned Step. The checks on state, brief, owns, agent and repo all stand before the first
// outside call, so a refusal by them leaves no session behind.
api::DispatchResult Follows::Dispatch(const api::DispatchRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  api::DispatchResult out = writes_.composeWith<api::DispatchResult>(
      id, Payload::Composite("dispatch", req), [&]() -> Work<api::DispatchResult> {
        const StateNow st = state();
        // Off has no reason of its own to put after "not ready:".
        if (st.State == api::SecretaryState::OFF) throw fail::SecretaryOffOnHost();
        if (st.State != api::SecretaryState::READY) throw fail::SecretaryNotReady(st.Reason);
        if (!opt_.Resident || opt_.Sessions == nullptr) throw fail::SecretaryNeedsResidentHost();
        const std::string brief(base::TrimUnicodeSpace(req.Brief));
        if (brief.empty() || !req.Session) throw fail::SecretarySessionBriefRequired();
        std::vector<OwnedObject> owns = ownsChecked(req.GetOwns());
        if (base::TrimUnicodeSpace(req.Session->GetAgentName()).empty()) {
          throw fail::SecretarySessionAgentRequired();
        }
        const std::string subject = req.GetSubjectID();
        if (!req.GetRepo().empty() && subject.empty()) {
          throw fail::SecretaryDispatchRepoNeedsSubject();
        }
        std::string session;
        bool later = false;
        if (!subject.empty()) {
          session = makeInSubject(id, req);
          try {
            // The summary is not used; the call only shows whether this host can read the session.
            opt_.Sessions->Get(session);
          } catch (const std::exception&) {
            // Not on this host yet: it is opened once it arrives.
            later = true;
          }
        } else {
          api::CreateSessionRequest create = *req.Session;
          // The copied request still shares its WriteMeta pointer with the caller's. A new object
          // is set here instead of writing through the pointer, which would change the caller's
          // request.
          create.WriteMeta = std::make_shared<api::WriteMeta>();
          create.WriteMeta->CommandID = id + ".create";
          api::CreateSessionResult made = opt_.Sessions->Create(create);
          if (!made.Session) throw fail::SecretarySessionBriefRequired();
          session = made.Session->ID;
        }
        // A session that has yet to arrive cannot be opened here, so its kept brief carries Open =
        // true in place of this call.
        if (!later) opt_.Sessions->Open(id + ".open", session);
        const base::Time now = now_->Now();
        const int64_t ms = base::UnixMilli(now);
        Work<api::DispatchResult> w;
        w.Value.SessionID = session;
        // At this point the brief is only kept in the store, so the answer says queued and Briefed
        // is false.
        w.Value.Brief = "queued";
        w.Value.Briefed = false;
        w.Value.Receipt = hostcontract::Receipt(id, std::nullopt, now);
        // Captures by value, because the step runs after this lambda has returned and its locals
        // are gone. The brief and the ownership go into one transaction.
        w.Step = [=](store::Tx& tx) {
          KeepBrief(tx, session, ms,
                    KeptBrief{.Command = id, .Brief = brief, .At = ms, .Open = later});
          dal::Record(tx, session, "dispatch", owns, ms);
        };
        return w;
      });
  signalWake();
  return out;
}

// ---- news ----

std::pair<std::string, bool> Follows::finalReply(const std::string& session) {
  // Reads the last turn twice over, newest message first: one pass finds the turn's id, the next
  // collects its last agent text and whether the secretary asked for it. A failed read or no turn
  // gives an empty reply and false.
  std::vector<std::shared_ptr<api::Message>> msgs;
  try {
    msgs = Newest(*opt_.Sessions, session, kReplyWindow);
  } catch (const std::exception&) {
    return {"", false};
  }
  std::string turn;
  // Messages without a turn id are passed over, so a stray one at the end does not hide the last
  // turn.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (*it && !(*it)->GetTurnID().empty()) {
      turn = (*it)->GetTurnID();
      break;
    }
  }
  if (turn.empty()) return {"", false};
  std::string reply;
  bool answers = false, start_seen = false;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!*it) continue;
    const api::Message& m = **it;
    if (m.GetTurnID() == turn) {
      const std::string_view text = base::TrimUnicodeSpace(m.Text);
      // Going backwards, the first agent text that is not blank is the turn's final one; earlier
      // agent messages of the turn are ignored.
      if (reply.empty() && m.Author == api::MessageAuthor::AGENT && !text.empty()) {
        reply = std::string(text);
      }
      // One message sent from a session that Own() confirms is enough. A sender that cannot be
      // looked up counts as not the secretary's, and the search goes on with older messages.
      if (!answers && !m.GetFromSession().empty()) {
        try {
          answers = opt_.Sessions->Own(m.GetFromSession());
        } catch (const std::exception&) {
          answers = false;
        }
      }
    } else if (!m.GetTurnID().empty()) {
      start_seen = true;
    }
  }
  // The whole window lies in the last turn: its prompt is out of view.
  if (static_cast<int>(msgs.size()) >= kReplyWindow && !start_seen) answers = true;
  return {reply, answers};
}

std::string Follows::finishedTurn(Followed& f, const std::string& name, int64_t reply_max) {
  std::string reply;
  bool answers = false;
  // Messages are read only when something needs them: the reply text, or for a once-follow whether
  // the turn answers. With reply_max 0 a once-follow still reads them and then drops the text.
  if (reply_max > 0 || f.Once) std::tie(reply, answers) = finalReply(f.ID);
  if (reply_max <= 0) reply.clear();
  int64_t cut = 0;
  // With reply_max 10, "0123456789x" becomes "0123456789…" and cut is 10, which lets the news say
  // it was shortened. A reply of exactly 10 runes stays whole and cut stays 0.
  if (reply_max > 0 && base::RuneCount(reply) > static_cast<size_t>(reply_max)) {
    reply = FirstRunes(reply, static_cast<size_t>(reply_max)) + "…";
    cut = reply_max;
  }
  // The reply is placed between reply tags, so a closing tag inside it would end the quotation
  // early. Done after the cut, so the added space does not count against reply_max.
  ReplaceAll(reply, "</reply>", "</ reply>");
  f.Answered = f.Once && answers;
  // The verdict is kept in f, so the text sent now and the ending in acknowledgeNews() later rest
  // on the same decision.
  f.Ends = followEnds(f.ID, f.Answered);
  return NewsText("follow finished", {{"Name", name},
                                      {"ID", f.ID},
                                      {"Answered", f.Answered},
                                      {"Ends", f.Ends},
                                      {"Reply", reply},
                                      {"Cut", cut}});
}

bool Follows::stalled(Followed& f, const std::string& name, base::Duration after,
                      std::string& text) {
  const int64_t wait = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  if (wait <= 0) return false;
  const int64_t now = base::UnixMilli(now_->Now());
  // Quiet time is counted from Since at the earliest, so a younger follow cannot have stalled and
  // its messages need not be read.
  if (now - f.Since < wait) return false;
  std::vector<std::shared_ptr<api::Message>> newest;
  try {
    newest = Newest(*opt_.Sessions, f.ID, 1);
  } catch (const std::exception&) {
    return false;
  }
  int64_t quiet = f.Since;
  std::string latest;
  if (!newest.empty() && newest.back()) {
    if (std::optional<base::Time> t = base::ParseRFC3339(newest.back()->UpdatedAt)) {
      // The later of the follow's start and the newest message counts. A time that does not parse
      // leaves the follow's start in place.
      quiet = std::max(quiet, base::UnixMilli(*t));
    }
    latest = std::string(base::TrimUnicodeSpace(newest.back()->Text));
    if (base::RuneCount(latest) > kLatestMax) latest = FirstRunes(latest, kLatestMax) + "…";
    ReplaceAll(latest, "</latest>", "</ latest>");
  }
  // Silent if the quiet is too short or this same quiet moment was already told. With a 10 minute
  // wait, a follow quiet since minute 0 is told at 65 and not again at 95; a message at 95 makes a
  // new moment, told at 140 as 45m.
  if (now - quiet < wait || quiet == f.Told) return false;
  // A non-zero value marks the item as a stall for newsCards() and acknowledgeNews(), and it is
  // the moment stored as told.
  f.Stalled = quiet;
  text = NewsText("follow stalled",
                  {{"Name", name},
                   {"ID", f.ID},
                   {"Status", f.Status == api::SessionStatus::STARTING ? "starting" : "working"},
                   {"Since", UTCMinute(quiet)},
                   {"For", Minutes(now - quiet)},
                   {"Latest", latest}});
  return true;
}

std::vector<NewsItem> Follows::newsAll(bool first) {
  std::vector<NewsItem> out;
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return out;
  std::set<std::string> skip;
  {
    std::lock_guard lock(mu_);
    skip = newsInFlight_;
  }
  std::map<std::string, int64_t> told;
  std::set<std::string> once;
  std::vector<Followed> rows;
  try {
    // Stall marks, once marks, waiting briefs and follow rows come from one read, so they belong
    // to the same state of the store. A session whose brief still waits gives no news.
    opt_.Store->Read([&](store::Tx& tx) {
      told = dal::StallsTold(tx);
      once = dal::OnceFollows(tx);
      skip.merge(dal::Briefed(tx));
      for (const dal::FollowRow& row : dal::Follows(tx)) {
        Followed f;
        f.ID = row.Session;
        f.Started = row.Started;
        f.Seen = row.Seen;
        f.Since = row.Since;
        f.Revision = row.Revision;
        rows.push_back(std::move(f));
      }
    });
  } catch (const std::exception&) {
    return out;
  }
  const Choices c = choices();
  for (Followed f : rows) {
    if (skip.contains(f.ID)) continue;
    {
      std::lock_guard lock(mu_);
      // Asked again for each row: the lock is not held while sessions are read, so another
      // gathering may have claimed this one since the first look.
      if (newsInFlight_.contains(f.ID)) continue;
    }
    std::shared_ptr<api::SessionSummary> s;
    try {
      s = opt_.Sessions->Get(f.ID);
    } catch (const std::exception&) {
      continue;
    }
    if (!s) continue;
    f.Status = s->Status;
    f.Once = once.contains(f.ID);
    if (auto t = told.find(f.ID); t != told.end()) f.Told = t->second;
    const std::string name = s->Session ? s->Session->Title : "";
    std::string text;
    std::string what;
    // The stall test comes before the comparison with Seen, because a stalled session usually
    // still has the status already acknowledged and would be skipped.
    if (Busy(f.Status) && stalled(f, name, c.StallAfter, text)) {
      what = "stalled";
    } else if (StatusNumber(f.Status) == f.Seen) {
      continue;
    } else {
      const bool idle =
          f.Status == api::SessionStatus::IDLE || f.Status == api::SessionStatus::READY;
      const Value::Map named{{"Name", name}, {"ID", f.ID}};
      // Only a WORKING that was acknowledged makes an idle session finished. Other changes to
      // idle, such as READY to IDLE, are told as unobserved. A plain follow whose first status is
      // idle has Seen 0 and Started false, and falls through to the silent case.
      if (idle && f.Seen == StatusNumber(api::SessionStatus::WORKING)) {
        what = "finished";
        text = finishedTurn(f, name, c.FollowReply);
      } else if (idle && (f.Seen != 0 || f.Started)) {
        what = "unobserved";
        text = NewsText("follow unobserved", named);
      } else if (f.Status == api::SessionStatus::NEEDS_YOU) {
        what = "needs you";
        text = NewsText("follow needs you", named);
      } else if (f.Status == api::SessionStatus::ERROR) {
        what = "failed";
        text = NewsText("follow failed", named);
      } else {
        // Nothing to tell: the status is taken as seen at once.
        try {
          // Stores a silent change, such as IDLE to WORKING. Without it Seen would not become
          // WORKING, and the idle that follows could not be told as a finished turn.
          commitMoved([&](store::Tx& tx) { ackNews(tx, f); });
        } catch (const std::exception&) {
          // told again next round
        }
        continue;
      }
    }
    out.push_back(NewsItem{f, name, std::move(text), false});
    if (first) break;
  }
  return out;
}

std::optional<Followed> Follows::news(std::string* text) {
  // Only looks: the item is neither claimed nor acknowledged, so the next call can give the same
  // one.
  std::vector<NewsItem> got = newsAll(true);
  if (got.empty()) return std::nullopt;
  if (text != nullptr) *text = got.front().Turn;
  return got.front().F;
}

std::function<void()> Follows::claimNews(const NewsItem& item) {
  const std::string& id = item.F.ID;
  {
    std::lock_guard lock(mu_);
    // The claim is taken before the row is checked, so two gatherings cannot both pass the check
    // for one session. A null result means the item must not be told.
    if (!newsInFlight_.insert(id).second) return nullptr;
  }
  bool match = false;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      // The row must still have the status, start and revision read with the item. A follow that
      // ended and began again, or was acknowledged meanwhile, no longer matches.
      match = dal::FollowUnchanged(tx, id, item.F.Seen, item.F.Since, item.F.Revision);
    });
  } catch (const std::exception&) {
    match = false;
  }
  // id is copied into the closure, since the item may be gone when it runs. Until release is
  // called, newsAll() leaves this session out.
  const auto release = [this, id] {
    std::lock_guard lock(mu_);
    newsInFlight_.erase(id);
  };
  if (!match) {
    release();
    return nullptr;
  }
  return release;
}

bool Follows::ackNews(store::Tx& tx, const Followed& f) {
  return dal::AckNews(tx, dal::FollowRow{f.ID, f.Started, f.Seen, f.Since, f.Revision},
                      StatusNumber(f.Status), Busy(f.Status));
}

void Follows::acknowledgeNews(const Followed& f) {
  if (f.Stalled != 0) {
    try {
      commitMoved([&](store::Tx& tx) { dal::TellStall(tx, f.ID, f.Stalled); });
    } catch (const std::exception&) {
      // the later steps still run
    }
  }
  try {
    // Runs for a stall as well. The steps commit separately, so one that fails does not undo or
    // stop the others.
    commitMoved([&](store::Tx& tx) { ackNews(tx, f); });
  } catch (const std::exception&) {
    // told again
  }
  if (f.Ends) {
    try {
      commitMoved([&](store::Tx& tx) { dal::EndWithTurn(tx, f.ID, f.Since, f.Answered); });
    } catch (const std::exception&) {
      // the sweep or a later turn ends it
    }
  }
}

std::vector<Card> Follows::newsCards() {
  std::vector<Card> out;
  for (NewsItem& item : newsAll(false)) {
    std::function<void()> release = claimNews(item);
    if (!release) continue;
    const std::string word = item.F.Stalled != 0 ? "stalled" : StatusWord(item.F.Status);
    const KeptOut k = needs_.Names->keptOf(item.F.ID);
    item.Kept = k.kept;
    Card c;
    c.Kind = "news";
    c.Ref = item.F.ID + ":" + word;
    // Holds all that tells two news of one session apart. Two stalls in the same status differ by
    // their quiet moment, and a renewed follow by its start.
    c.Version = fmt::format("{}.{}.{}.{}.{}", item.F.ID, item.F.Since, item.F.Revision,
                            StatusNumber(item.F.Status), item.F.Stalled);
    c.Title = NewsText("news title", {{"Name", item.Name},
                                      {"ID", item.F.ID},
                                      {"Status", word},
                                      {"Kept", k.kept},
                                      {"Org", k.org},
                                      {"Unknown", k.unknown}});
    c.Body = std::move(item.Turn);
    // Takes its own copy of the follow, as the item does not outlive this loop. Ack does not free
    // the claim; Release does, and a card released without Ack is gathered again.
    c.Ack = [this, f = item.F] { acknowledgeNews(f); };
    c.Release = std::move(release);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quav::secretary::service
