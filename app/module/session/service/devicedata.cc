// The upload's pieces: records gathered with their marks, sent in batches, refusals worked
// around one record at a time, and the marks the server's acknowledgements allow stored in one
// write per batch.
#include "app/module/session/service/devicedata.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/reads.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/number.h"
#include "base/sha256.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The one error code that means the server refused the data itself. Any other failure stops the
// send.
constexpr char kInvalid[] = "INVALID_ARGUMENT";

// An exception that is not a ServerError, such as a store or local failure, is not a refusal, so
// it never starts the record-by-record resend.
bool Refused(const std::exception_ptr& e) {
  const auto* said = base::As<port::ServerError>(e);
  return said != nullptr && said->Code() == kInvalid;
}

// Text that is not a decimal number counts as position 0.
int64_t Position(const std::string& hash) { return base::ParseDecimal<int64_t>(hash).value_or(0); }

// Each session's acknowledgement, a later one replacing an earlier one, in the order the
// sessions were first acknowledged.
void Merge(std::vector<port::SessionAck>& into, const std::vector<port::SessionAck>& acks) {
  for (const port::SessionAck& a : acks) {
    // An entry already there is overwritten whole, not raised field by field, so a later
    // acknowledgement may also lower a position.
    auto it = std::find_if(into.begin(), into.end(),
                           [&](const port::SessionAck& b) { return b.Session == a.Session; });
    if (it == into.end()) {
      into.push_back(a);
    } else {
      *it = a;
    }
  }
}

}  // namespace

// The empty answer for "session" is what lets acked() pass session marks through unchanged.
std::string_view AckKind(std::string_view kind) {
  if (kind == "msgseq") return "msgack";
  if (kind == "reqseq") return "reqack";
  if (kind == "turnseq") return "turnack";
  return "";
}

std::pair<std::string, std::string> Fingerprint(std::string json) {
  // Hashed before the move, which would leave nothing to hash.
  std::string hash = base::Sha256Hex(json);
  return {std::move(json), std::move(hash)};
}

// The context is kept by reference, so the caller's must outlive the piece.
Piece::Piece(Needs needs, const base::Context& ctx, port::Login login)
    : needs_(std::move(needs)), ctx_(ctx), login_(std::move(login)) {}

void Piece::add(Item item) {
  const size_t size = item.size();
  // With 500000 bytes held, a 30000-byte record would reach 530000, past 524288, so the held ones
  // go first. The check for an empty batch lets a single record larger than kBytes go alone. When
  // this flush throws, the new record is not added.
  if (!items_.empty() && bytes_ + size > kBytes) flush();
  bytes_ += size;
  items_.push_back(std::move(item));
  if (items_.size() >= kRecords) flush();
}

void Piece::streams(const std::string& session, int64_t msgseq, int64_t reqseq, int64_t turnseq) {
  for (;;) {
    // Turns are read before the messages and requests but added after them, so whatever was stored
    // by the time a turn was read goes ahead of that turn.
    Page<api::Turn> turns = needs_.Reads->TurnsAfter(session, turnseq, kPage);
    for (;;) {
      const int64_t after = msgseq;
      Page<api::Message> page = needs_.Reads->MessagesAfter(session, after, kPage);
      for (const auto& m : page.items) {
        // The mark never falls below the position the page was read from, even if a record carries
        // a lower number.
        add(Item{.kind = "message",
                 .session = session,
                 .json = api::ToJSON(*m),
                 .ended = nullptr,
                 .mark = {"msgseq", session, std::to_string(std::max(m->Seq, after))}});
      }
      msgseq = std::max(msgseq, page.next);
      // A short page is the last one: 450 messages come as 200, 200 and 50. A full page that did
      // not move the position also ends the loop, which would otherwise read it forever.
      if (page.items.size() < static_cast<size_t>(kPage) || page.next <= after) break;
    }
    for (;;) {
      const int64_t after = reqseq;
      Page<api::HeldRequest> page = needs_.Reads->RequestsAfter(session, after, kPage);
      for (const auto& q : page.items) {
        add(Item{.kind = "request",
                 .session = session,
                 .json = api::ToJSON(*q),
                 .ended = nullptr,
                 .mark = {"reqseq", session, std::to_string(std::max(q->Seq, after))}});
      }
      reqseq = std::max(reqseq, page.next);
      if (page.items.size() < static_cast<size_t>(kPage) || page.next <= after) break;
    }
    for (const auto& t : turns.items) {
      add(Item{.kind = "turn",
               .session = session,
               .json = api::ToJSON(*t),
               .ended = t,
               .mark = {"turnseq", session, std::to_string(std::max(t->Seq, turnseq))}});
    }
    // After a full page of turns the messages and requests are read again from where they stopped,
    // to catch those stored meanwhile.
    if (turns.items.size() < static_cast<size_t>(kPage) || turns.next <= turnseq) return;
    turnseq = turns.next;
  }
}

void Piece::flush() {
  if (items_.empty()) return;
  // Emptied before the send, so a failure leaves no records behind to be sent twice by this piece.
  // Their marks stay unmoved, so they count as not sent.
  std::vector<Item> items = std::move(items_);
  items_.clear();
  bytes_ = 0;
  Outcome out = send(items);
  // Even when the send stopped midway, the marks of the records before the stop are stored, and
  // only then is the error thrown, so those records need not go again.
  if (out.sent > 0) {
    std::vector<Sent> proposed;
    proposed.reserve(out.sent);
    for (size_t i = 0; i < out.sent; ++i) proposed.push_back(items[i].mark);
    const Marks marks = acked(proposed, out.acks, out.refused);
    needs_.Store->Commit([&](store::Tx& tx) { keepMarks(tx, marks.upserts, marks.deletes); });
    // The intake is told only after the commit: a failed store write throws past this step.
    if (needs_.Intake != nullptr) {
      std::vector<api::Turn> landed;
      for (size_t i = 0; i < out.sent; ++i) {
        const std::shared_ptr<const api::Turn>& t = items[i].ended;
        // A turn uploaded while still running, or without an end time, has not landed yet.
        if (!t || t->State == api::TurnState::RUNNING || !t->EndedAt) continue;
        if (out.refusedTurns.contains(t->ID)) continue;
        landed.push_back(*t);
      }
      needs_.Intake->TurnsLanded(ctx_, login_.AccountID, landed);
    }
  }
  if (out.error) std::rethrow_exception(out.error);
}

port::DeviceBatch Piece::batchOf(const std::vector<Item>& items) const {
  port::DeviceBatch b;
  for (const Item& it : items) {
    // Any kind other than the three named goes as a message.
    if (it.kind == "turn") {
      b.Turns.push_back({it.session, it.json});
    } else if (it.kind == "request") {
      b.Requests.push_back({it.session, it.json});
    } else if (it.kind == "session") {
      b.Sessions.push_back(it.json);
    } else {
      b.Messages.push_back({it.session, it.json});
    }
  }
  return b;
}

port::Uploaded Piece::call(const port::DeviceBatch& batch) {
  // Counted before the call, so failed calls count too, as does each record sent alone.
  ++batches_;
  // The timeout is taken anew for each call, so a batch resent record by record may last many
  // times as long.
  return needs_.Server->UploadDeviceData(ctx_.WithTimeout(needs_.Timeout), login_.Server,
                                         login_.Token, needs_.Device, batch);
}

// Tries the whole batch, then single records if it was refused. With three records of which the
// second is refused, four calls are made and `sent` is 3; if the third then fails for another
// reason, `sent` is 2 and `error` is set.
Piece::Outcome Piece::send(const std::vector<Item>& items) {
  Outcome out;
  std::exception_ptr whole;
  try {
    Merge(out.acks, call(batchOf(items)).Acks);
    out.sent = items.size();
    return out;
  } catch (...) {
    whole = std::current_exception();
  }
  if (!Refused(whole)) {
    out.error = whole;
    return out;
  }
  // One of them is refused: each goes alone, and the ones refused alone are left out.
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    std::exception_ptr alone;
    // A batch of one has already been refused alone, so the same call is not repeated.
    if (items.size() == 1) {
      alone = whole;
    } else {
      try {
        Merge(out.acks, call(batchOf({it})).Acks);
      } catch (...) {
        alone = std::current_exception();
      }
    }
    if (!alone) continue;
    if (!Refused(alone)) {
      // Record i is not counted: it and those after it get no mark.
      out.sent = i;
      out.error = alone;
      return out;
    }
    if (it.ended) out.refusedTurns.insert(it.ended->ID);
    // Only stream records put their session here, because acked() uses the set to move stream
    // positions past a refusal.
    if (it.kind != "session") out.refused.insert(it.session);
  }
  out.sent = items.size();
  return out;
}

Marks Piece::acked(const std::vector<Sent>& proposed, const std::vector<port::SessionAck>& acks,
                   const std::set<std::string>& refused) {
  Marks out;
  // Without any acknowledgement there is no position to compare with, so the proposed marks stand
  // as they are.
  if (acks.empty()) {
    out.upserts = proposed;
    return out;
  }
  std::set<std::string> acknowledged;
  for (const port::SessionAck& a : acks) acknowledged.insert(a.Session);
  // (kind, session) -> the position sent; records are added in sequence order, so the last one
  // is the highest.
  std::map<std::pair<std::string, std::string>, int64_t> sent;
  for (const Sent& m : proposed) {
    if (!AckKind(m.kind).empty() && acknowledged.contains(m.id)) {
      sent[{m.kind, m.id}] = Position(m.hash);
    } else {
      out.upserts.push_back(m);
    }
  }
  for (const port::SessionAck& a : acks) {
    for (const auto& [kind, value] : {std::pair<std::string, int64_t>{"msgseq", a.Messages},
                                      {"turnseq", a.Turns},
                                      {"reqseq", a.Requests}}) {
      auto it = sent.find({kind, a.Session});
      const bool had = it != sent.end();
      // The server's position is the starting point, above or below what was sent. With 12 sent
      // and 9 acknowledged, msgseq becomes 9 and msgack is deleted; if a record of the session was
      // refused, msgseq becomes 12 and msgack keeps 9.
      int64_t mark = value;
      // A refused record is not sent again and again: the stream moves past it.
      if (had && refused.contains(a.Session) && it->second > mark) mark = it->second;
      // Nothing held and nothing sent for this stream: no mark is written.
      if (value == 0 && !had) continue;
      out.upserts.push_back(Sent{kind, a.Session, std::to_string(mark)});
      // What the server holds stays known where the mark went past it.
      const std::string ack(AckKind(kind));
      if (mark > value) {
        out.upserts.push_back(Sent{ack, a.Session, std::to_string(value)});
      } else {
        out.deletes.push_back(Sent{ack, a.Session, ""});
      }
    }
  }
  return out;
}

void Piece::keepMarks(store::Tx& tx, const std::vector<Sent>& upserts,
                      const std::vector<Sent>& deletes) {
  for (const Sent& m : upserts) {
    // The WHERE applies only to a row that already exists. It keeps an acknowledgement that
    // arrives after the session was deleted from replacing the empty hash of its pending removal.
    tx.Exec(
        "INSERT INTO session_upload (kind, id, hash) VALUES (?, ?, ?)\n"
        "ON CONFLICT (kind, id) DO UPDATE SET hash = excluded.hash\n"
        "WHERE NOT (session_upload.kind = 'session' AND session_upload.hash = ''\n"
        "  AND NOT EXISTS (SELECT 1 FROM session_session WHERE id = excluded.id))",
        m.kind, m.id, m.hash);
  }
  for (const Sent& m : deletes) {
    // The hash of a delete is ignored; kind and id pick the row.
    tx.Exec("DELETE FROM session_upload WHERE kind = ? AND id = ?", m.kind, m.id);
  }
}

}  // namespace quav::session::service
