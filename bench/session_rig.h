// What the session benchmarks share: the owner's session store opened as the host opens it (a
// real file in a fresh folder, migrated), a harness table of one echo harness over /bin/cat, and
// an active session of that harness.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::bench {

inline std::unique_ptr<store::Store> OpenSessionStore(const std::string& dir) {
  store::Options o;
  o.Dir = dir;
  o.BusyTimeout = 5 * base::kSecond;
  o.ReceiptRetention = 24 * base::kHour;
  std::unique_ptr<store::Store> st = store::Open(o);
  st->Migrate(dbschema::session::kService, dbschema::session::Steps());
  return st;
}

inline base::Context Within(base::Duration d) { return base::Context().WithTimeout(d); }

// The one harness the benchmarks run: echo, its program /bin/cat.
class EchoTable : public session::harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<session::harness::Info> List(const base::Context&) override {
    session::harness::Info i;
    i.Name = "echo";
    i.Adapter = "echo";
    i.Program = "/bin/cat";
    i.Available = true;
    return {i};
  }
};

// An active echo session working in `workdir`.
inline void AddEchoSession(store::Store& st, const std::string& id, const std::string& workdir) {
  st.Commit([&](store::Tx& tx) {
    session::model::Session s;
    s.ID = id;
    s.ProjectID = "p";
    s.Title = "t";
    s.Harness = "echo";
    s.State = session::model::State::kActive;
    s.Version = 1;
    s.Workdir = workdir;
    session::dal::InsertSession(tx, s);
  });
}

}  // namespace quav::bench
