// The project module's faces held in memory. FakeLocalOps is the session ops it keeps for
// sessions made while signed out, as the session service sees them (port::LocalOps): none until
// a test keeps some; moves, places, drops and renames recorded, and waits for a move or a read.
// FakePersonalOps is the personal owner's ops and projects as the records' session ops see them
// (port::PersonalOps): no op, subject or project until a test gives some. FakePersonalHandover is
// the same work as the link's hand-over reads it (port::PersonalHandover): none until a test
// gives some.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/project.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::port::testing {

class FakeLocalOps : public port::LocalOps {
 public:
  // Thrown by RenameAgent while set (set it while no service runs).
  std::exception_ptr rename_fails;

  void Keep(const api::SessionOp& op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }
  std::vector<api::SessionOp> OpenOps() override {
    std::lock_guard lock(mu_);
    ++reads_;
    changed_.notify_all();
    std::vector<api::SessionOp> open;
    for (const api::SessionOp& op : ops_) {
      if (op.State < api::SessionOpState::SUCCEEDED) open.push_back(op);
    }
    return open;
  }
  bool MoveOp(std::string_view id, api::SessionOpState state, std::string_view reason) override {
    std::lock_guard lock(mu_);
    for (api::SessionOp& op : ops_) {
      if (op.ID != id || op.State >= api::SessionOpState::SUCCEEDED) continue;
      op.State = state;
      op.Reason = std::string(reason);
      moves_.push_back(std::string(id) + " " + std::string(api::String(state)));
      reasons_.push_back(std::string(reason));
      changed_.notify_all();
      return true;
    }
    return false;
  }
  void PlaceSession(const api::SessionMeta& meta) override {
    std::lock_guard lock(mu_);
    placed_.try_emplace(meta.Session, meta);
  }
  void DropSession(std::string_view id) override {
    std::lock_guard lock(mu_);
    placed_.erase(std::string(id));
    dropped_.emplace_back(id);
  }
  // Renames the open ops' Agent, recorded as "old -> new".
  void RenameAgent(const std::string& old_name, const std::string& new_name) override {
    std::lock_guard lock(mu_);
    if (rename_fails) std::rethrow_exception(rename_fails);
    for (api::SessionOp& op : ops_) {
      if (op.State < api::SessionOpState::SUCCEEDED && op.Agent == old_name) op.Agent = new_name;
    }
    renamed_.push_back(old_name + " -> " + new_name);
  }

  // The op kept under the id (one of no id when none is).
  api::SessionOp Op(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const api::SessionOp& op : ops_) {
      if (op.ID == id) return op;
    }
    return {};
  }
  // The moves in order, each "op STATE".
  std::vector<std::string> Moves() {
    std::lock_guard lock(mu_);
    return moves_;
  }
  // The same with the reason each was given: "op STATE reason".
  std::vector<std::string> MovesWithReasons() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < moves_.size(); ++i) out.push_back(moves_[i] + " " + reasons_[i]);
    return out;
  }
  void ForgetMoves() {
    std::lock_guard lock(mu_);
    moves_.clear();
    reasons_.clear();
  }
  std::optional<api::SessionMeta> Placed(const std::string& session) {
    std::lock_guard lock(mu_);
    auto it = placed_.find(session);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  std::vector<std::string> Renamed() {
    std::lock_guard lock(mu_);
    return renamed_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Until the op ended; false after 30 s.
  bool AwaitEnded(const std::string& id) {
    return Await([&] {
      for (const api::SessionOp& op : ops_) {
        if (op.ID == id) return op.State >= api::SessionOpState::SUCCEEDED;
      }
      return false;
    });
  }
  // Until the ops were read n times; false after 30 s.
  bool AwaitReads(int n) {
    return Await([&] { return reads_ >= n; });
  }

 private:
  bool Await(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), pred);
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<api::SessionOp> ops_;
  std::vector<std::string> moves_;
  std::vector<std::string> reasons_;  // of each of moves_
  std::map<std::string, api::SessionMeta> placed_;
  std::vector<std::string> dropped_;
  std::vector<std::string> renamed_;
  int reads_ = 0;
};

class FakePersonalOps : public port::PersonalOps {
 public:
  // The subjects that take a new session, each with its project.
  std::map<std::string, std::string> placeable;
  // The projects GetProject finds, by id.
  std::map<std::string, api::Project> projects;
  int recorded = 0;  // the calls of RecordOp

  port::LocalOpLooked LocalOp(const std::string& op_id) override {
    auto it = ops_.find(op_id);
    if (it == ops_.end()) return {};
    return {std::make_shared<api::SessionOp>(it->second.first), it->second.second, true};
  }
  port::LocalOpRecorded RecordOp(const api::SessionOp& op,
                                 const std::string& fingerprint) override {
    ++recorded;
    if (auto it = ops_.find(op.ID); it != ops_.end()) {
      if (it->second.second != fingerprint) throw fail::ProjectOpIdWasUsedAnother();
      return {std::make_shared<api::SessionOp>(it->second.first), true};
    }
    ops_[op.ID] = {op, fingerprint};
    return {std::make_shared<api::SessionOp>(op), false};
  }
  std::string Placeable(const std::string& subject_id) override {
    auto it = placeable.find(subject_id);
    if (it == placeable.end()) throw fail::RecordsNoSubject(subject_id);
    return it->second;
  }
  api::GetProjectResult GetProject(const api::GetProjectRequest& req) override {
    api::GetProjectResult r;
    if (auto it = projects.find(req.ID); it != projects.end()) {
      r.Project = std::make_shared<api::Project>(it->second);
    }
    return r;
  }

  std::string FingerprintOf(const std::string& id) { return ops_[id].second; }
  // Moves a recorded op on, as the session service does.
  void Move(const std::string& id, api::SessionOpState state) { ops_[id].first.State = state; }

 private:
  std::map<std::string, std::pair<api::SessionOp, std::string>> ops_;  // with fingerprints
};

class FakePersonalHandover : public port::PersonalHandover {
 public:
  api::ImportPersonalWorkRequest work;

  std::pair<int64_t, int64_t> PersonalCounts() override {
    return {static_cast<int64_t>(work.GetProjects().size()),
            static_cast<int64_t>(work.GetSubjects().size())};
  }
  int64_t PersonalSkillCount() override { return static_cast<int64_t>(work.GetSkills().size()); }
  api::ImportPersonalWorkRequest PersonalWork() override { return work; }
};

}  // namespace quav::port::testing
