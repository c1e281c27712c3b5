// The sessions this host runs itself, as the modules that serve copies of sessions read them
// from here rather than from the account server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quav::api {
struct HeldRequest;
struct Message;
struct Turn;
}  // namespace quav::api

namespace quav::port {

// Records of one of this host's own sessions with a position above the one asked after,
// oldest first, and the last one's position (the one asked after when there is none).
template <class T>
struct OwnPage {
  std::vector<std::shared_ptr<T>> items;
  int64_t next = 0;
};

class OwnSessions {
 public:
  virtual ~OwnSessions() = default;
  // Whether this host's session store holds the session.
  virtual bool Owns(const std::string& session_id) = 0;
  // The session's project as this host's session route reads it (empty for none); none when that
  // route cannot read the session.
  virtual std::optional<std::string> ProjectOf(const std::string& session_id) = 0;
  // At most limit of the session's messages (turns, held requests) after the position; asked
  // only of a session Owns accepted. Throw the session service's refusal or store failure.
  virtual OwnPage<api::Message> MessagesAfter(const std::string& session_id, int64_t after,
                                              int limit) = 0;
  virtual OwnPage<api::Turn> TurnsAfter(const std::string& session_id, int64_t after,
                                        int limit) = 0;
  virtual OwnPage<api::HeldRequest> RequestsAfter(const std::string& session_id, int64_t after,
                                                  int limit) = 0;
};

}  // namespace quav::port
