// The work board: an in-memory notice board of the host process. Modules that own a live fact
// publish it here (sessions and their statuses, messages not yet uploaded, the last upload, the
// source of past turns, the hosted agents) and other modules read it without calling the owner.
// Nothing on it is stored; a new host starts with an empty board.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
// The API's records, declared by the record model; the board carries them without reading them.
struct Turn;
enum class SessionState : int64_t;
enum class SessionStatus : int64_t;
}  // namespace quav::api

namespace quav::workboard {

// A session as published.
struct Session {
  std::string ID;
  std::string Title;
  std::string Harness;
  std::string Agent;    // the hosted agent it belongs to, empty when none
  std::string Subject;  // empty when none
  api::SessionState State{};
  api::SessionStatus Status{};  // 0 when it has no current status
  bool Own = false;             // the host's own (the secretary's), not one of the person's
};

// A hosted agent as published.
struct Agent {
  std::string Name;
  std::string Workdir;
  bool Paused = false;
};

// One rename of a hosted agent, handed from the hosted-agent module to the session service.
struct AgentRename {
  int64_t ID = 0;
  std::string OldName;
  std::string NewName;
};

// One turn offered for memory learning.
struct PastTurn {
  std::shared_ptr<const api::Turn> Turn;
  int64_t Size = 0;
  bool Landed = false;  // at or below the session's uploaded-turns mark: the server has it
};

// The source of past turns; the session service implements it.
class Past {
 public:
  virtual ~Past() = default;
  // Whether the session is the secretary's own.
  virtual bool Assisted(const std::string& session_id) = 0;
  // The session's turns in conversation order with their sizes and landed marks.
  virtual std::vector<PastTurn> PastTurns(const std::string& session_id, bool all) = 0;
};

struct SessionCount {
  int64_t Count = 0;       // sessions that are not the host's own
  bool Published = false;  // a full list has been published at least once
};

struct Cost {
  std::vector<std::string> Titles;  // sessions that are starting, working or need the person
  int64_t Unsent = 0;               // messages not yet uploaded
};

struct Upload {
  base::Time At{};  // when an upload last reached the server; zero before the first
  std::string Err;  // the last pass's failure, empty after a pass without one
};

struct AgentsState {
  bool Any = false;   // at least one agent is hosted
  int64_t Count = 0;  // how many times the agents were published
};

// Any thread may call any operation. Every operation holds the one mutex only to read or replace
// fields (maps are built before it is taken), so none waits on anything else.
class Board {
 public:
  Board() = default;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Replaces all sessions (a later entry with the same id wins) and marks the list published.
  void PublishSessions(std::vector<workboard::Session> sessions);
  // Adds or replaces one session; does not mark the list published.
  void PublishSession(const workboard::Session& session);
  // Removes one session; an absent id changes nothing.
  void DropSession(const std::string& id);
  void PublishCost(int64_t unsent);
  void PublishUpload(base::Time at, std::string err);
  void PublishPast(std::shared_ptr<workboard::Past> past);
  // Replaces the hosted agents, counts the publication and closes the current change signal.
  void PublishAgents(const std::vector<workboard::Agent>& agents);

  std::optional<workboard::Session> Session(const std::string& id) const;
  workboard::SessionCount Sessions() const;
  // The titles of the sessions that leaving this owner would stop, by title then id, and the
  // messages not yet uploaded.
  workboard::Cost Cost() const;
  workboard::Upload Upload() const;
  // The source of past turns, or nullptr until one is published.
  std::shared_ptr<workboard::Past> Past() const;
  workboard::AgentsState Agents() const;
  std::optional<workboard::Agent> Agent(const std::string& name) const;
  // The signal that closes at the next PublishAgents. Take it, wait for it, then ask again.
  std::shared_ptr<const base::Signal> AgentsMoved();

 private:
  mutable std::mutex mu_;  // guards every field below
  bool published_ = false;
  int64_t unsent_ = 0;
  std::map<std::string, workboard::Session> sessions_;
  base::Time up_at_{};
  std::string up_err_;
  std::shared_ptr<workboard::Past> past_;
  std::map<std::string, workboard::Agent> hosted_;
  int64_t agents_ = 0;
  std::shared_ptr<base::Signal> agents_moved_;
};

}  // namespace quav::workboard
