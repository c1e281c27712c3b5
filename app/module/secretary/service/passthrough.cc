// Pass-through to worker sessions: what was passed to a worker that owns its object waits in
// secretary_passed until the worker is at its prompt, is given to it as a host turn, and the
// secretary is told afterwards in one card what went to whom. A worker hands a topic message
// back to the secretary with a reason.
#include "app/module/secretary/service/passthrough.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/service.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

constexpr size_t kMaxBackReason = 500;

struct Waiting {
  std::string item, kind, version, worker, text;
};

// "pass." and 24 hex digits of the SHA-256 of item, version and worker.
std::string PassID(const Waiting& w) {
  const std::string hex = base::Sha256Hex(w.item + "\n" + w.version + "\n" + w.worker);
  return "pass." + hex.substr(0, 24);
}

std::string MessageOf(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fail::Error*>(&e)) return f->Message();
  return e.what();
}

}  // namespace

bool PassLater(const std::exception& e) {
  const auto* f = dynamic_cast<const fail::Error*>(&e);
  if (f == nullptr) return false;
  const std::string key = f->Reason() ? f->Reason()->Key : "";
  if (key == "session.agent_not_at_prompt" || key == "session.message_being_sent") return true;
  if (f->InputEffect() != 1) return false;
  return f->Code() == api::Code::UNAVAILABLE ||
         (f->Code() == api::Code::FAILED_PRECONDITION && f->Field().empty());
}

void Service::settlePass(int64_t state, const std::string& why, const std::string& item,
                         const std::string& version, const std::string& worker) {
  if (state == 3) {
    opt_.Log.Warn("secretary: a card or a topic message was not passed to its worker",
                  {{"item", item}, {"session", worker}, {"reason", why}});
  }
  try {
    opt_.Store->Commit([&](store::Tx& tx) {
      tx.Exec(
          "UPDATE secretary_passed SET state = ?, why = ?, settled_at = ? WHERE item = ? AND "
          "version = ? AND state = 1",
          state, why, base::UnixMilli(now_->Now()), item, version);
    });
    moveMark();
  } catch (const std::exception&) {
    // settled in a later round
  }
}

void Service::givePassed() {
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return;
  std::vector<Waiting> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT item, kind, version, worker, text FROM secretary_passed WHERE state = 1 ORDER "
          "BY at",
          {}, [&](const store::Row& r) {
            rows.push_back(Waiting{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
            return true;
          });
    });
  } catch (const std::exception&) {
    return;
  }
  for (const Waiting& w : rows) {
    const std::string id = PassID(w);
    bool at_prompt = false;
    try {
      at_prompt = opt_.Sessions->AtPrompt(w.worker);
    } catch (const std::exception&) {
      at_prompt = false;
    }
    if (at_prompt) {
      try {
        opt_.Sessions->SubmitHost(id, w.worker, w.kind == "card" ? "card" : "chat-message", w.item,
                                  w.text);
      } catch (const std::exception& e) {
        if (!PassLater(e)) settlePass(3, MessageOf(e), w.item, w.version, w.worker);
        continue;
      }
      settlePass(2, "", w.item, w.version, w.worker);
      continue;
    }
    std::shared_ptr<api::SessionSummary> s;
    try {
      s = opt_.Sessions->Get(w.worker);
    } catch (const std::exception&) {
      continue;
    }
    if (!s) continue;
    if (s->Runtime && s->Runtime->State != api::RuntimeState::EXITED &&
        s->Runtime->State != api::RuntimeState::FAILED) {
      continue;  // on its way to its prompt
    }
    try {
      opt_.Sessions->Open(id + ".open" + (s->Runtime ? "." + s->Runtime->ID : ""), w.worker);
    } catch (const std::exception&) {
      // given at its prompt in a later round, or opened again
    }
  }
}

void Service::markPassed() {
  if (opt_.Store == nullptr || opt_.Inbox == nullptr) return;
  std::vector<std::string> items;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT item FROM secretary_passed WHERE kind = 'card' AND marked = 0 GROUP BY item "
          "ORDER BY MIN(at)",
          {}, [&](const store::Row& r) {
            items.push_back(r.Text(0));
            return true;
          });
    });
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& item : items) {
    api::MarkInboxRequest req;
    req.Ids = std::vector<std::string>{item};
    req.State = api::InboxState::READ;
    try {
      opt_.Inbox->MarkInbox(req);
    } catch (const fail::Error& e) {
      if (e.Code() != api::Code::NOT_FOUND) continue;
    } catch (const std::exception&) {
      continue;
    }
    try {
      opt_.Store->Commit([&](store::Tx& tx) {
        tx.Exec("UPDATE secretary_passed SET marked = 1 WHERE item = ?", item);
      });
    } catch (const std::exception&) {
      // marked again in a later round
    }
  }
}

std::vector<Card> Service::PassedCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  struct Settled {
    std::string item, kind, version, worker, object, title, why;
    int64_t state = 0;
  };
  std::vector<Settled> rows;
  std::map<std::string, std::string> names;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT p.item, p.kind, p.version, p.worker, p.object, p.title, p.why, p.state, "
          "COALESCE(NULLIF(o.name, ''), p.object) FROM secretary_passed p LEFT JOIN "
          "secretary_owned o ON o.object = p.object WHERE p.told = 0 AND p.state != 1 ORDER BY "
          "p.settled_at, p.item, p.at",
          {}, [&](const store::Row& r) {
            rows.push_back(Settled{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(8), r.Text(5),
                                   r.Text(6), r.Int64(7)});
            return true;
          });
    });
  } catch (const std::exception&) {
    return out;
  }
  for (const Settled& r : rows) {
    std::string name;
    if (opt_.Sessions != nullptr) {
      try {
        std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(r.worker);
        if (s && s->Session) name = s->Session->Title;
      } catch (const std::exception&) {
        name.clear();
      }
    }
    const prompt::Value values(prompt::Value::Map{
        {"Item", r.item},
        {"Message", r.kind == "message"},
        {"Object", r.object},
        {"Title", r.title},
        {"Worker", r.worker},
        {"Name", name},
        {"Given", r.state == 2},
        {"Why", r.why},
    });
    Card c;
    c.Kind = "passed";
    c.Ref = r.item;
    c.Version = r.version + "." + std::to_string(r.state);
    c.Title = Prompts().Text("passed title", values);
    c.Body = Prompts().Text("passed card", values);
    c.Ack = [this, item = r.item, version = r.version, state = r.state] {
      try {
        opt_.Store->Commit([&](store::Tx& tx) {
          tx.Exec(
              "UPDATE secretary_passed SET told = 1 WHERE item = ? AND version = ? AND state = ?",
              item, version, state);
        });
        moveMark();
      } catch (const std::exception&) {
        // told again in a later batch
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

api::HandBackMessageResult Service::HandBackMessage(const api::HandBackMessageRequest& req) {
  return writes_.coordinatedWrite<api::HandBackMessageResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        hostcontract::CheckID("session_id", req.SessionID);
        hostcontract::CheckID("chat", req.Chat);
        const std::string reason(base::TrimUnicodeSpace(req.Reason));
        const size_t n = base::RuneCount(reason);
        if (n < 1 || n > kMaxBackReason) {
          throw fail::SecretaryHandBackReason(static_cast<int64_t>(kMaxBackReason));
        }
        const std::string item = "chat:" + req.Chat + ":" + std::to_string(req.Seq);
        const std::string version = std::to_string(req.Seq);
        const base::Time now = now_->Now();
        api::HandBackMessageResult out;
        const bool replayed =
            writes_.writeLocked<api::HandBackMessageResult>(id, payload, out, [&](store::Tx& tx) {
              std::string worker, object;
              bool found = false;
              tx.Query(
                  "SELECT worker, object FROM secretary_passed WHERE item = ? AND version = ? AND "
                  "kind = 'message'",
                  {item, version}, [&](const store::Row& r) {
                    found = true;
                    worker = r.Text(0);
                    object = r.Text(1);
                    return false;
                  });
              if (!found || worker != req.SessionID) {
                throw fail::SecretaryHandBackNotPassed(req.Seq, req.Chat, req.SessionID);
              }
              const std::string key = "back:" + item + "@" + version;
              bool already = false;
              tx.Query("SELECT 1 FROM secretary_state WHERE key = ?", {key},
                       [&](const store::Row&) {
                         already = true;
                         return false;
                       });
              if (already) throw fail::SecretaryHandBackAlready(req.Seq, req.Chat);
              HandedBack b;
              b.worker = worker;
              b.object = object;
              b.seq = req.Seq;
              b.reason = reason;
              b.at = base::UnixMilli(now);
              tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, ?)", key,
                      base::record_json::Encode(b));
              api::HandBackMessageResult r;
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        if (replayed) internal::MarkReplayed(out);
        signalWake();
        return out;
      });
}

}  // namespace quav::secretary::service
