// Group-chat candidates: messages in the chats the secretary watches that ask nothing of the
// person, admitted by rule within a daily budget, given to the secretary last in its batch, and
// judged by it ("act" or "ignore", with a reason). Only the secretary's host takes them; the rows
// are the dal's (dal/candidates.h). The service owns one, which reaches the service through its
// core (core.h) and the hosting through Candidates::Needs.
//
// Lock order: the candidates keep no lock of their own; the chat copy, the inbox and the store
// are called with none held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"

namespace quav::api {
struct ChatMessage;
struct JudgeCandidateRequest;
struct JudgeCandidateResult;
struct SecretaryCandidate;
}  // namespace quav::api

namespace quav::secretary::service {

class Hosting;

// The watched chats, as the choices give them.
struct Watch {
  std::string Mode;                                    // off, observe or auto
  std::vector<std::string> Chats;                      // in the order they first appear
  std::map<std::string, std::vector<int64_t>> Topics;  // by chat; 0 for the whole chat
  int64_t Budget = 0;                                  // candidates given in any 24 hours
};

// Whether the message of a group chat is a candidate: it has a body, is by another person (not
// a secretary, an agent, a session or a hook, and not declined), not to the person (me), and in
// a watched topic (0 in topics watches them all).
bool Admitted(const api::ChatMessage& m, const std::string& me, const std::vector<int64_t>& topics);

class Candidates : private Part {
 public:
  // What the candidates take of the rest of the service beyond its core; the service's,
  // outliving the Candidates.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // whether this device hosts the secretary
  };

  Candidates(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  // POST /secretary/v1/judge.
  api::JudgeCandidateResult JudgeCandidate(const api::JudgeCandidateRequest& req);
  // The main loop's step while READY here: admits the new messages of the watched group chats.
  void takeCandidates();
  // The cards of the waiting candidates, oldest first; the batch gives them last.
  std::vector<Card> CandidateCards();
  // The newest candidates, as the API shows them.
  std::vector<std::shared_ptr<api::SecretaryCandidate>> candidateList();

 private:
  Watch watching();

  const Needs needs_;
};

}  // namespace quav::secretary::service
