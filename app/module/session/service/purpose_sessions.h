// The sessions of one purpose as this service runs them for the module that keeps them.
#pragma once

#include <string>
#include <utility>

#include "app/port/session.h"

namespace quav::session::service {

// Declares the port's implementation for a single purpose, bound at construction to a service and
// a purpose string. The forward declaration is enough because the header keeps just a reference; a
// source file that calls into the service must include its full header.
class Service;

// The reference and the const string make objects of this class impossible to assign; another
// purpose needs another object.
class PurposeSessions : public port::PurposeSessions {
 public:
  // The service must outlive this.
  PurposeSessions(Service& service, std::string purpose)
      : svc_(service), purpose_(std::move(purpose)) {}

  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int limit) override;
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string& command_id,
                                                 const std::string& title, const std::string& dir,
                                                 const std::string& harness) override;
  void Open(const std::string& command_id, const std::string& session_id) override;
  void Shutdown(const std::string& command_id, const std::string& session_id) override;
  void Archive(const std::string& command_id, const std::string& session_id) override;
  // The caller gets a function back and has to hold on to it, as this object keeps no copy.
  std::function<void()> HoldSession(const std::string& session_id) override;
  bool AtPrompt(const std::string& session_id) override;
  std::shared_ptr<const base::Signal> Changed() override;
  // nullopt means the count is not known, which differs from a count of zero.
  std::optional<int64_t> ContextTokens(const std::string& session_id) override;
  void SubmitHost(const std::string& command_id, const std::string& session_id,
                  const std::string& kind, const std::string& ref,
                  const std::string& text) override;
  std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() override;
  // Empty when the host began to leave before a hand-off came.
  std::string AskHandoff(const std::string& command_id, const std::string& session_id,
                         const std::string& subject, base::Duration prompt_wait,
                         base::Duration answer_wait) override;
  void Compact(const std::string& session_id) override;
  api::ListMessagesResult ListMessages(const api::ListMessagesRequest& req) override;
  void RestartIdle(const std::string& command_id, const std::string& session_id,
                   const std::string& runtime_id) override;
  void SendMessage(const std::string& command_id, const std::string& session_id,
                   const std::string& text) override;
  std::shared_ptr<api::SessionSummary> Get(const std::string& session_id) override;
  // The way to test an id from elsewhere, since methods such as Archive do not compare the purpose
  // themselves.
  bool Own(const std::string& session_id) override;
  api::CreateSessionResult Create(const api::CreateSessionRequest& req) override;

 private:
  // Not owned, and used by every method.
  Service& svc_;
  // Set once from the constructor's by-value argument, which is moved in.
  const std::string purpose_;
};

}  // namespace quav::session::service
