// What carrying out a session op does to a session: the service's own operations, reached
// through one interface so that the op steps can be exercised without running every operation
// behind them. Internal to the session service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quav::api {
struct Session;
struct SessionOp;
}  // namespace quav::api

namespace quav::session::service {

class Service;

class OpActions {
 public:
  virtual ~OpActions() = default;
  // The session as this device packs it; null when it is not on this device.
  virtual std::shared_ptr<api::Session> SessionOf(const std::string& session_id) = 0;
  // Each throws its failure.
  virtual void OpRename(const std::string& command_id, const std::string& session_id,
                        const std::string& title) = 0;
  virtual void OpMove(const std::string& command_id, const std::string& session_id,
                      bool archive) = 0;
  virtual void OpShutdown(const std::string& command_id, const std::string& session_id) = 0;
  // Starts an ACTIVE session whose run is neither live nor stopping; nothing otherwise.
  virtual void OpResume(const std::string& session_id) = 0;
  virtual void OpRestart(const std::string& command_id, const std::string& session_id) = 0;
  // Whether the new model and effort wait for a restart of the live run.
  virtual bool OpSettings(const std::string& command_id, const std::string& session_id,
                          const std::optional<std::string>& model,
                          const std::optional<std::string>& effort) = 0;
  struct Rest {
    bool atPrompt = false;
    bool background = false;
  };
  virtual Rest AtRest(const std::string& session_id) = 0;
  // The CREATE step of a local op: the result text (empty on success) and whether it finished.
  virtual std::pair<std::string, bool> CreateStep(const api::SessionOp& op) = 0;
};

// The service's own actions.
std::unique_ptr<OpActions> OwnActions(Service* service);

}  // namespace quav::session::service
