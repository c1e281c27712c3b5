// What the whole-host benches that hold many sessions share: a stopped host's store filled with
// sessions as a session that ran once leaves them (a stopped run, one ended turn of a message and
// its answer).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/model/model.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::benchrig {

// The owner's store of a host's data folder: the one folder below it that holds a database.
inline std::string StoreDirIn(const std::string& data) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.path().filename() == "quav.db") {
      return e.path().parent_path().string();
    }
  }
  throw std::runtime_error("no store under " + data);
}

// Sessions `from` to `from + n - 1` of the agent `agent` in `workdir`, written into the store of
// `dir` (its host stopped), each with a stopped run and an ended turn of a message and its
// answer.
inline void FillHeld(const std::string& dir, const std::string& agent, const std::string& workdir,
                     int from, int n) {
  namespace model = session::model;
  namespace dal = session::dal;
  store::Options o;
  o.Dir = dir;
  o.BusyTimeout = 5 * base::kSecond;
  o.ReceiptRetention = 24 * base::kHour;
  std::unique_ptr<store::Store> st = store::Open(o);
  const base::Time at = base::Now();
  st->Commit([&](store::Tx& tx) {
    for (int i = 0; i < n; ++i) {
      const std::string k = std::to_string(from + i);
      const std::string id = "se_held" + std::string(26 - k.size(), '0') + k;
      model::Session s;
      s.ID = id;
      s.Title = "held " + k;
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.CreatedAt = at;
      s.UpdatedAt = at;
      s.Workdir = workdir;
      s.AgentName = agent;
      s.Generation = 1;
      s.RuntimeID = "rt_" + id.substr(3);
      dal::InsertSession(tx, s);
      model::Runtime rt;
      rt.ID = s.RuntimeID;
      rt.SessionID = id;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      rt.StartedAt = at;
      rt.ObservedAt = at;
      rt.ExitedAt = at;
      rt.ExitCode = 0;
      rt.Stopped = true;
      rt.StopIntent = "shutdown";
      dal::InsertRuntime(tx, rt);
      model::Turn t;
      t.ID = "tu_" + id.substr(3);
      t.SessionID = id;
      t.RuntimeID = rt.ID;
      t.State = model::TurnState::kEnded;
      t.OpenedAt = at;
      t.EndedAt = at;
      t.Seq = 1;
      t.Source = model::TurnSource::kPerson;
      dal::InsertTurn(tx, t);
      for (int m = 0; m < 2; ++m) {
        model::Message msg;
        msg.ID = "me_" + id.substr(3) + std::to_string(m);
        msg.SessionID = id;
        msg.RuntimeID = rt.ID;
        msg.TurnID = t.ID;
        msg.ExtID = "m" + std::to_string(m);
        msg.Author = m == 0 ? model::Author::kPerson : model::Author::kAgent;
        msg.Text = "hello";
        msg.Final = true;
        msg.Revision = 1;
        msg.CreatedAt = at;
        msg.UpdatedAt = at;
        msg.Seq = m + 1;
        dal::InsertMessage(tx, msg);
      }
    }
  });
  st->Close();
}

}  // namespace quav::benchrig
