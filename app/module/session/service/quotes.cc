// Quotes and peer stamps. A person's message may quote an earlier person's or agent's message of
// its session: the quote is checked against that message and a short excerpt of it kept. When a
// session's agent writes to another session or to a chat through the account server, the
// gateway's hooks check the request's ids and stamp it with this device (and a chat post with
// the writing session's agent name), whatever the caller sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/server.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/intercom.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr char kEllipsis[] = "\u2026";

// A copy of the request to stamp when it is of type R; null for any other request.
template <class R>
std::shared_ptr<R> Stampable(const Mentions::AnyRequest& req) {
  if (req.type != &R::kDescription || req.record == nullptr) return nullptr;
  return std::make_shared<R>(*static_cast<const R*>(req.record.get()));
}

}  // namespace

// ---- quotes ----

std::optional<Mentions::Quoted> Mentions::quoted(store::Tx& tx, const std::string& session_id,
                                                 const api::QuoteOf* quote) {
  if (quote == nullptr) return std::nullopt;
  hostcontract::CheckID("quote.id", quote->ID);
  std::optional<model::Message> m = dal::MessageByID(tx, quote->ID);
  if (!m || m->SessionID != session_id ||
      (m->Author != model::Author::kPerson && m->Author != model::Author::kAgent)) {
    throw fail::SessionQuoteNotMessage();
  }
  conv_.soFar(*m);
  const int64_t set = LiveInt(opt_, "quote_excerpt_max");
  const size_t limit = static_cast<size_t>(set > 0 ? set : DefaultInt("quote_excerpt_max"));
  Quoted q;
  q.id = m->ID;
  q.excerpt = excerptOf(quote->Excerpt, m->Text, limit);
  q.given.ID = m->ID;
  q.given.Author = m->Author == model::Author::kPerson ? "person" : "agent";
  q.given.Excerpt = q.excerpt;
  q.given.At = m->CreatedAt;
  return q;
}

std::string Mentions::excerptOf(std::string_view offered, std::string_view text, size_t limit) {
  std::string_view s = base::TrimUnicodeSpace(offered);
  if (s.empty()) s = base::TrimUnicodeSpace(text);
  // The byte offset and the value of each character.
  std::vector<std::pair<size_t, char32_t>> runes;
  for (std::string_view rest = s; !rest.empty();) {
    const base::Rune r = base::DecodeRune(rest);
    runes.emplace_back(s.size() - rest.size(), r.value);
    rest.remove_prefix(r.size);
  }
  if (runes.size() <= limit) return std::string(s);
  // A cut at a word's end when one lies in the excerpt's second half.
  size_t cut = limit;
  for (size_t i = limit - 1; i > limit / 2; --i) {
    if (base::IsUnicodeSpace(runes[i].second)) {
      cut = i;
      break;
    }
  }
  std::string out(base::TrimUnicodeSpace(s.substr(0, runes[cut].first)));
  out += kEllipsis;
  return out;
}

// ---- peer stamps ----

Mentions::AnyRequest Mentions::StampMessage(const AnyRequest& req) {
  auto r = Stampable<api::MessageSessionRequest>(req);
  if (!r) return req;
  hostcontract::CommandID(r->WriteMeta.get());
  hostcontract::CheckID("from_session_id", r->FromSessionID);
  hostcontract::CheckID("session_id", r->SessionID);
  if (r->FromSessionID == r->SessionID) throw fail::SessionAgentCannotWriteOwnSession();
  reports_.login();
  r->DeviceID = devc_;
  return AnyRequest{req.type, std::move(r)};
}

Mentions::AnyRequest Mentions::StampPost(const AnyRequest& req) {
  auto r = Stampable<api::PostToChatRequest>(req);
  if (!r) return req;
  hostcontract::CommandID(r->WriteMeta.get());
  hostcontract::CheckID("from_session_id", r->FromSessionID);
  hostcontract::CheckID("chat", r->Chat);
  reports_.login();
  r->DeviceID = devc_;
  // The agent's name is this device's word for its own session, never the caller's.
  r->Agent.reset();
  std::optional<model::Session> from;
  try {
    st_->Read([&](store::Tx& tx) { from = dal::GetSession(tx, r->FromSessionID); });
  } catch (const std::exception&) {
    from.reset();
  }
  if (from && !from->AgentName.empty()) r->Agent = from->AgentName;
  return AnyRequest{req.type, std::move(r)};
}

Mentions::AnyRequest Mentions::StampCardUpdate(const AnyRequest& req) {
  auto r = Stampable<api::UpdatePostedCardRequest>(req);
  if (!r) return req;
  hostcontract::CommandID(r->WriteMeta.get());
  hostcontract::CheckID("from_session_id", r->FromSessionID);
  hostcontract::CheckID("chat", r->Chat);
  reports_.login();
  r->DeviceID = devc_;
  return AnyRequest{req.type, std::move(r)};
}

}  // namespace quav::session::service
