// The secretary's conversation: which session it is (an ordinary session of purpose
// "secretary"), opening it (creating or replacing it as the choices need), the run choices it was
// opened with, the host's hold on it while READY, why the last opening failed, its retirement
// once another device hosts the secretary, and its rotation: a fresh conversation given the old
// one's hand-off and the open list, by hand or once it has been idle long, or a compaction of an
// idle, large one instead. The service owns one, which reaches the service through its core
// (core.h) and its siblings through Conversation::Needs.
//
// Lock order: rotating() (every change of the conversation: an open, a rotation, a retirement, a
// restart) before mu_ and holding_, which are leaves held only to read or edit their fields; the
// session service is called with neither of the leaves held.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/module/secretary/service/core.h"
#include "base/clock.h"
#include "base/duration.h"

namespace quav::api {
struct SessionSummary;
}  // namespace quav::api

namespace quav::secretary::service {

class Hosting;
class Turns;

class Conversation : private Part {
 public:
  // What the conversation takes of the rest of the service beyond its core; the service's,
  // outliving the Conversation.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // the device that hosts the secretary now
    service::Turns* Turns = nullptr;      // the last turn, the open list, the hand-off's turn
  };

  Conversation(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Held over every change of the conversation; tried, never waited on, from the main loop.
  std::timed_mutex& rotating() { return rotating_; }

  // The conversation, none before the first open; throws when it cannot be listed.
  std::shared_ptr<api::SessionSummary> current();
  // Under rotating(): opens it (created, or replaced as the choices need) under the command id,
  // and keeps why it failed, or that it did not.
  void open(const std::string& command_id);
  // Holds the conversation while READY here, and lets it go otherwise or once dropped.
  void syncReference();
  void dropReference();
  // Keeps why the last opening failed (none: it did not); the reason READY carries.
  void failed(std::exception_ptr e);
  std::string reason();

  // Whether the choices need a new conversation in place of cur, opened with the stored run
  // choices given.
  bool newConversation(const api::SessionSummary& cur, const Choices& c, const std::string& session,
                       const std::string& model, const std::string& effort,
                       const std::string& mode);
  // The stored run choices: session, model, effort, mode; throws when they cannot be read.
  std::vector<std::string> storedRun();
  // Whether a small fact is kept; keeps one. Both throw when the store fails.
  bool stateFact(const std::string& key);
  void putFact(const std::string& key, const std::string& value);

  // The main loop's step while ELSEWHERE: stops and archives the conversation here.
  void retireElsewhere();

  // Before a batch: rotates the conversation when it is idle past the rotation time, or compacts
  // it when it is large and idle; true when the batch goes now.
  bool keepUp(const std::string& session_id);
  // A rotation under the command id base, whose hand-off it answers; rotateLocked under
  // rotating().
  std::string rotate(const std::string& base);
  std::string rotateLocked(const std::string& base);

 private:
  void openHeld(const std::string& command_id, const std::string& session_id);
  bool dueToRotate(const std::string& session_id);
  // Calls fn once the session is at its prompt, until fn takes it or the wait ends.
  bool atPrompt(const std::string& session_id, base::Duration wait,
                const std::function<bool()>& fn);

  const Needs needs_;
  std::timed_mutex rotating_;  // guards no field: held over each change of the conversation
  std::mutex mu_;              // a leaf lock: guards reason_
  std::string reason_;
  std::mutex holding_;  // a leaf lock: guards heldSession_ and releaseHeld_
  std::string heldSession_;
  std::function<void()> releaseHeld_;
  base::Time compactedAt_{};  // the main loop's only: the last turn of the last compaction
};

}  // namespace quav::secretary::service
