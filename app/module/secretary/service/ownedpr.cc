// A followed session's linked pull request becomes an object it owns, and how a worker lets go
// of what it owns.
#include <exception>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/service/follows_part.h"
#include "base/time.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// Reads the list of followed workers in one transaction, then handles each worker on its own:
// session lookup, a check read, and a write only where ownership is to change. A failure for one
// worker skips that worker and the loop goes on; a failure of the first read ends the call with
// nothing changed.
void Follows::learnPullRequests() {
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return;
  std::vector<std::string> followed;
  try {
    opt_.Store->Read([&](store::Tx& tx) { followed = dal::Following(tx); });
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& worker : followed) {
    std::shared_ptr<api::SessionSummary> s;
    try {
      s = opt_.Sessions->Get(worker);
    } catch (const std::exception&) {
      continue;
    }
    if (!s || !s->Session || !s->Session->PullRequest ||
        s->Session->State == api::SessionState::ARCHIVED) {
      continue;
    }
    const api::SessionPullRequest& pr = *s->Session->PullRequest;
    std::optional<OwnedObject> o = ParseOwned(pr.Repo + "#" + std::to_string(pr.Number));
    // Repo "acme/app" with Number 2 is parsed as "acme/app#2". Text that parses as another kind of
    // object is passed over, since only a pull request is recorded here.
    if (!o || o->Kind != "github") continue;
    // Stays 0 when LinkedAt cannot be parsed; the pull request is still considered, with 0 as its
    // link time.
    int64_t linked = 0;
    if (std::optional<base::Time> t = base::ParseRFC3339(pr.LinkedAt)) {
      linked = base::UnixMilli(*t);
    }
    // Asked in a plain read first, so that a worker with nothing to change costs no write
    // transaction and no canonicalOwns call.
    bool unowned = false;
    try {
      opt_.Store->Read(
          [&](store::Tx& tx) { unowned = dal::PullRequestUnowned(tx, worker, o->Name, linked); });
    } catch (const std::exception&) {
      continue;
    }
    if (!unowned) continue;
    // canonicalOwns and Record take a list, so the object is copied into one. The parsed object
    // itself stays as it was, and its Name serves both checks and the log line.
    std::vector<OwnedObject> one{*o};
    canonicalOwns(one);
    const int64_t now = base::UnixMilli(now_->Now());
    try {
      commitMoved([&](store::Tx& tx) {
        // Asked again inside the write, so that a record made meanwhile stands.
        if (!dal::PullRequestUnowned(tx, worker, o->Name, linked)) return;
        dal::Record(tx, worker, "pull_request", one, now);
      });
    } catch (const std::exception& e) {
      opt_.Log.Warn("secretary: could not record the pull request a session it follows linked",
                    {{"session", worker}, {"pull_request", o->Name}, {"error", e.what()}});
    }
  }
}

// Gives the reason as text, or an empty string while the worker can still own things. No session
// service, a lookup that throws and a session that is not found all give the same "gone" answer.
std::string Follows::workerGone(const std::string& worker) {
  std::shared_ptr<api::SessionSummary> s;
  try {
    s = opt_.Sessions != nullptr ? opt_.Sessions->Get(worker) : nullptr;
  } catch (const std::exception&) {
    s = nullptr;
  }
  if (!s || !s->Session) return "its session is gone from this host";
  if (s->Session->State == api::SessionState::ARCHIVED) return "its session is archived";
  return "";
}

void Follows::disown(const std::string& worker) {
  if (opt_.Store == nullptr) return;
  try {
    commitMoved([&](store::Tx& tx) { dal::Disown(tx, worker); });
  } catch (const std::exception&) {
    // Not reported: the next read that finds the worker gone tries again.
  }
}

// Narrower than disown: it names the one object to give up. A store failure is logged and does not
// reach the caller.
void Follows::letGoClosed(const std::string& worker, const std::string& object) {
  if (opt_.Store == nullptr) return;
  try {
    commitMoved([&](store::Tx& tx) { dal::LetGoClosed(tx, worker, object); });
  } catch (const std::exception& e) {
    opt_.Log.Warn("secretary: could not let go of an object that closed",
                  {{"worker", worker}, {"object", object}, {"error", e.what()}});
  }
}

}  // namespace quav::secretary::service
