// Reply drafts: a reply the secretary keeps for the person to send in a chat of two or a group
// topic, one a place, until the person discards it, someone of theirs writes there after it, or
// the reply request open when it was drafted closes. Drafts live on the device hosting the
// account's secretary; another device discards one through the account server, which relays a
// device call here.
#include <exception>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/receipts.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"

namespace quav::secretary::service {
namespace {

// Draft bodies and notes are limited in characters counted after trimming, not bytes: 20000
// two-byte letters pass although they fill 40000 bytes.
constexpr size_t kMaxDraftBody = 20000;
constexpr size_t kMaxDraftNote = 500;
// Bounds the whole discard through the account server, on the service's clock; the service closing
// ends it sooner.
constexpr base::Duration kDiscardThere = 70 * base::kSecond;

// A null request counts as closed, so callers may read its FromSeq only once this has returned
// true.
bool RequestOpen(const std::shared_ptr<api::ChatReplyRequest>& r) {
  return r && (r->State == "person" || r->State == "working" || r->State == "secretary");
}

}  // namespace

// Topic, Note and ReplyWanted are set only when the row holds something for them; a chat of two
// (topic 0) shows no Topic. After and Request are never shown.
std::shared_ptr<api::HeldDraft> PackDraft(const DraftRow& row) {
  auto d = std::make_shared<api::HeldDraft>();
  d->Chat = row.Chat;
  if (row.Topic != 0) d->Topic = row.Topic;
  d->Body = row.Body;
  if (!row.Note.empty()) d->Note = row.Note;
  d->At = hostcontract::Timestamp(base::FromUnixMilli(row.At));
  if (row.ReplyWanted) d->ReplyWanted = true;
  return d;
}

// Without Records the copy counts as live, so a caller that needs places tests Records itself; a
// throw counts as not live.
bool CopyLive(const Options& o) {
  try {
    return o.Records == nullptr || o.Records->Live();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<port::ReplyPlace> Drafts::place(const std::string& chat, int64_t topic) {
  if (opt_.Records == nullptr) return std::nullopt;
  try {
    return opt_.Records->Where(chat, topic);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The pair goes into After and Request. With the person's last message at 12 and an open request
// from 9 it is {12, 9}; with no open request, {12, 0}. A copy that is not live may lag, so it
// gives {-1, 0}, which dropAnswered settles later.
std::pair<int64_t, int64_t> Drafts::baseline(const port::ReplyPlace& p) {
  if (!p.Known || !CopyLive(opt_)) return {-1, 0};
  return {p.Mine, RequestOpen(p.Request) ? p.Request->FromSeq : 0};
}

// No store means no drafts, but a failing read throws, so that callers can tell it from an empty
// list.
std::vector<DraftRow> Drafts::draftRows() {
  std::vector<DraftRow> out;
  if (opt_.Store == nullptr) return out;
  opt_.Store->Read([&](store::Tx& tx) { out = dal::Drafts(tx); });
  return out;
}

std::vector<std::shared_ptr<api::HeldDraft>> Drafts::draftList() {
  std::vector<std::shared_ptr<api::HeldDraft>> out;
  for (const DraftRow& d : draftRows()) out.push_back(PackDraft(d));
  return out;
}

// The checks run inside the coordinated write but ahead of Written, so a refusal throws before
// PutDraft is reached.
api::DraftReplyResult Drafts::DraftReply(const api::DraftReplyRequest& req) {
  return writes_.coordinatedWrite<api::DraftReplyResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        const StateNow st = state();
        // Off has a refusal of its own; every other state short of READY shares one, which carries
        // the state's reason.
        if (st.State == api::SecretaryState::OFF) throw fail::SecretaryOffOnHost();
        if (st.State != api::SecretaryState::READY) throw fail::SecretaryNoSecretaryHost(st.Reason);
        DraftRow d;
        d.Chat = std::string(base::TrimUnicodeSpace(req.Chat));
        if (d.Chat.empty()) throw fail::SecretaryReplyDraftNeedsChat();
        d.Body = std::string(base::TrimUnicodeSpace(req.Body));
        if (d.Body.empty() || base::RuneCount(d.Body) > kMaxDraftBody) {
          throw fail::SecretaryBodyLengthOutOfRange(static_cast<int64_t>(kMaxDraftBody));
        }
        d.Note = std::string(base::TrimUnicodeSpace(req.GetNote()));
        if (base::RuneCount(d.Note) > kMaxDraftNote) {
          throw fail::SecretaryNoteMustAtMostCharacters(static_cast<int64_t>(kMaxDraftNote));
        }
        d.Topic = req.GetTopic();
        d.ReplyWanted = req.GetReplyWanted();
        d.At = base::UnixMilli(now_->Now());
        // A place that cannot be read does not refuse the draft, it only skips these checks; one
        // that was read but is not known, or is the person's own, does refuse it. Topic 0 stands
        // for no topic: a group needs one and a chat of two must have none.
        if (std::optional<port::ReplyPlace> p = place(d.Chat, d.Topic)) {
          if (!p->Known || p->Self) throw fail::SecretaryReplyDraftNoChat(d.Chat);
          if (p->Group && d.Topic == 0) throw fail::SecretaryReplyDraftGroupNeedsTopic();
          if (!p->Group && d.Topic != 0) throw fail::SecretaryReplyDraftTopicInChatOfTwo();
          std::tie(d.After, d.Request) = baseline(*p);
        }
        api::DraftReplyResult out =
            writes_.Written<api::DraftReplyResult>(id, payload, [&](store::Tx& tx) {
              dal::PutDraft(tx, d);
              api::DraftReplyResult r;
              r.Draft = PackDraft(d);
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
              return r;
            });
        return out;
      });
}

// Reached both from this device's own request and from a device call. Chat is trimmed as
// DraftReply trims it, so both name the same place.
api::DiscardReplyDraftResult Drafts::discardHere(const api::DiscardReplyDraftRequest& req) {
  return writes_.coordinatedWrite<api::DiscardReplyDraftResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        const std::string chat(base::TrimUnicodeSpace(req.Chat));
        const int64_t topic = req.GetTopic();
        api::DiscardReplyDraftResult out =
            writes_.Written<api::DiscardReplyDraftResult>(id, payload, [&](store::Tx& tx) {
              api::DiscardReplyDraftResult r;
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
              // Read before the delete, in the same transaction, so that the result can show what
              // went. With no draft there, the result carries the receipt alone and the discard
              // still succeeds.
              if (std::optional<DraftRow> d = dal::DraftAt(tx, chat, topic))
                r.Draft = PackDraft(*d);
              dal::DeleteDraft(tx, chat, topic);
              return r;
            });
        return out;
      });
}

api::DiscardReplyDraftResult Drafts::discardThere(const api::DiscardReplyDraftRequest& req) {
  const std::optional<port::Login> l = login();
  if (opt_.Server == nullptr || !l || !l->Registered)
    throw fail::SecretaryHostHasNoAccountService();
  api::DiscardAccountSecretaryDraftRequest there;
  there.WriteMeta = req.WriteMeta;
  there.Chat = req.Chat;
  there.Topic = req.Topic;
  const base::Context ctx = bounded(kDiscardThere);
  std::shared_ptr<api::DiscardAccountSecretaryDraftResult> got;
  try {
    got = opt_.Server->DiscardAccountSecretaryDraft(ctx, l->Server, l->Token, there);
  } catch (...) {
    // The server's refusal, the hosting device's among them, as the typed error it carries.
    if (std::optional<fail::Error> typed = hostcontract::ServerFailure(std::current_exception())) {
      throw *typed;
    }
    throw;
  }
  // Reached only once the server's call returned. What this device remembers of the hosting device
  // may still list the draft, so it is forgotten before the mark moves and watchers read again.
  needs_.Hosting->forgetReached();
  moveMark();
  api::DiscardReplyDraftResult out;
  if (got) {
    out.Draft = got->Draft;
    out.Receipt = got->Receipt;
  }
  return out;
}

// Only ELSEWHERE goes through the server. In any other state, off included, the discard acts on
// this host's store, so drafts left here can still be removed.
api::DiscardReplyDraftResult Drafts::DiscardReplyDraft(const api::DiscardReplyDraftRequest& req) {
  if (base::TrimUnicodeSpace(req.Chat).empty()) throw fail::SecretaryReplyDraftNeedsChat();
  if (state().State == api::SecretaryState::ELSEWHERE) return discardThere(req);
  return discardHere(req);
}

// The hosting device's end of a relayed discard. A body that does not parse gets the same refusal
// as one with no chat.
std::optional<std::string> Drafts::AnswerCall(const std::string& kind, const std::string& body) {
  if (kind != kDraftDiscardCall) return std::nullopt;
  api::DiscardReplyDraftRequest req;
  try {
    req = api::FromJSON<api::DiscardReplyDraftRequest>(body);
  } catch (const std::exception&) {
    throw fail::SecretaryReplyDraftNeedsChat();
  }
  if (base::TrimUnicodeSpace(req.Chat).empty()) throw fail::SecretaryReplyDraftNeedsChat();
  if (!req.WriteMeta) req.WriteMeta = std::make_shared<api::WriteMeta>();
  // READY is required here, unlike in DiscardReplyDraft, and discardHere is called directly, so a
  // relayed call is never sent on to the server again.
  if (state().State != api::SecretaryState::READY) throw fail::SecretaryReplyDraftNotHosting();
  try {
    // Typed refusals pass unchanged; any other failure of the discard is answered as not hosting.
    return api::ToJSON(discardHere(req));
  } catch (const fail::Error&) {
    throw;
  } catch (const std::exception&) {
    throw fail::SecretaryReplyDraftNotHosting();
  }
}

// Works in three steps: reads the rows, compares each with its place as the copy has it now, then
// commits all changes together. The places are looked up outside the commit.
void Drafts::dropAnswered() {
  if (opt_.Records == nullptr || opt_.Store == nullptr || !CopyLive(opt_)) return;
  std::vector<DraftRow> rows;
  try {
    rows = draftRows();
  } catch (const std::exception&) {
    return;
  }
  std::vector<DraftRow> drop, settle;
  for (DraftRow& d : rows) {
    std::optional<port::ReplyPlace> p = place(d.Chat, d.Topic);
    // A place that cannot be read proves nothing about a reply, so its draft stays as it is.
    if (!p || !p->Known) continue;
    // With no baseline yet, nothing can be compared: this round only records one, and drops are
    // judged from the next. Should the copy stop being live meanwhile, baseline gives -1 again and
    // the draft waits on.
    if (d.After == -1) {
      const int64_t at = d.At;
      DraftRow s = d;
      std::tie(s.After, s.Request) = baseline(*p);
      s.At = at;
      settle.push_back(std::move(s));
      continue;
    }
    // With After 12, a last message still at 12 keeps the draft and one at 13 drops it.
    const bool wrote = p->Mine > d.After;
    // A draft made under request 40 is dropped when no request is open or when the open one starts
    // elsewhere, say at 55. Request 0 means none was open at drafting, so this test never drops
    // such a draft.
    const bool closed =
        d.Request != 0 && !(RequestOpen(p->Request) && p->Request->FromSeq == d.Request);
    if (wrote || closed) drop.push_back(d);
  }
  if (drop.empty() && settle.empty()) return;
  const auto step = [&](store::Tx& tx) {
    // At is passed with the place because chat and topic alone would also name a newer draft put
    // there since the rows were read.
    for (const DraftRow& d : drop) dal::DropDraft(tx, d.Chat, d.Topic, d.At);
    for (const DraftRow& d : settle) dal::SettleDraft(tx, d);
  };
  try {
    // Settling changes only After and Request, which PackDraft leaves out, so the mark moves only
    // when a draft was dropped.
    if (!drop.empty()) {
      opt_.Store->Commit(step);
      moveMark();
    } else {
      opt_.Store->Commit(step);
    }
  } catch (const std::exception&) {
    // Made again next round.
  }
}

}  // namespace quav::secretary::service
