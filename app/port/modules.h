// Services of other modules that a module must not depend on directly: device memory, session
// learning, session work, the account link's device feed, the session ops kept while
// signed out, the account's project names, the session ops sent as a person's client sends
// them and whether a session is kept out of memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
enum class SessionOpState : int64_t;
struct SessionMeta;
struct SessionOp;
struct SessionOpResult;
struct SendSessionOpRequest;
struct RecallDeviceMemoriesRequest;
struct RecallDeviceMemoriesResult;
struct FeedFrame;
struct MemberPresence;
}  // namespace quav::api

namespace quav::port {

// The memory module's device memory notes.
class DeviceMemory {
 public:
  virtual ~DeviceMemory() = default;
  virtual std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context& ctx, const api::RecallDeviceMemoriesRequest& req) = 0;
};

// Lets account memory learn from sessions that have settled.
class SessionLearning {
 public:
  virtual ~SessionLearning() = default;
  virtual void ForgetSession(const base::Context& ctx, std::string_view session_id) = 0;
  virtual void LearnSettledSession(const base::Context& ctx, std::string_view session_id,
                                   base::Time settled_at) = 0;
  // The sessions still waiting to be learnt from.
  virtual std::vector<std::string> PendingLearningSessions(const base::Context& ctx) = 0;
};

// What the records copy engine knows of this device's session work.
class SessionWork {
 public:
  virtual ~SessionWork() = default;
  // Fires when the session ops on this device change; ask again for the next change.
  virtual std::shared_ptr<const base::Signal> OpsMoved() = 0;
  // When the account's copy holds the session's meta with this device as its device and the
  // work status DONE, the time that meta was last updated; the zero time otherwise.
  virtual base::Time SessionDone(std::string_view server, std::string_view session_id) = 0;
};

// The device feed that the account link delivers.
class LinkFeed {
 public:
  virtual ~LinkFeed() = default;
  // The device link came up (true) or went down (false).
  virtual void LinkConnected(bool connected) = 0;
  // The position after which the device feed of that server continues.
  virtual std::string LinkCursor(std::string_view server) = 0;
  // One frame of the device feed, to be applied; a failure stops the feed.
  virtual void LinkFrame(std::string_view server, std::string_view token,
                         const api::FeedFrame& frame) = 0;
  // live: the feed has caught up; gone: the link's work for that server and token has stopped;
  // reason: the text of the failure that ended the stream, empty otherwise.
  virtual void LinkLive(std::string_view server, std::string_view token, bool live, bool gone,
                        std::string_view reason) = 0;
  // The member presence the link reported; null when there is none.
  virtual void LinkPresence(std::string_view server, std::string_view token,
                            const api::MemberPresence* presence) = 0;
  // Presence information changed and must be read again.
  virtual void LinkPresenceMoved() = 0;
};

// The account link's deliveries of the server's messages by kind.
class Deliveries {
 public:
  virtual ~Deliveries() = default;
  // The handler gets each delivery's key and body; it throws to refuse one.
  using Handler = std::function<void(std::string_view key, std::string_view body)>;
  // Registers the one handler of the kind; a later registration replaces it.
  virtual void Subscribe(const std::string& kind, Handler handler) = 0;
};

// The session ops that the project module keeps for sessions made while signed out.
class LocalOps {
 public:
  virtual ~LocalOps() = default;
  virtual void DropSession(std::string_view session_id) = 0;
  // Moves an op whose state is below SUCCEEDED; whether a row changed.
  virtual bool MoveOp(std::string_view op_id, api::SessionOpState state,
                      std::string_view reason) = 0;
  // The ops below SUCCEEDED, by creation time and op id.
  virtual std::vector<api::SessionOp> OpenOps() = 0;
  // Files the session's meta; refused when the project store cannot take it.
  virtual void PlaceSession(const api::SessionMeta& meta) = 0;
  // Carries an Agent's new name into the metas and the open ops that name the old one; throws
  // when it cannot, and the rename then stays pending.
  virtual void RenameAgent(const std::string& old_name, const std::string& new_name) = 0;
};

// The account's projects as the records module reads them: from the personal store while the
// local owner is signed out, else from the copy or the account server.
class ProjectNames {
 public:
  virtual ~ProjectNames() = default;
  // A project's name by its id; empty when the id is not a plain id or names no project that
  // can be read now.
  virtual std::string ProjectName(std::string_view project_id) = 0;
};

// The session ops as a person's client sends them, answered as the host answers that client:
// kept here for the signed-out local owner, else passed to the account server.
class SessionOpSender {
 public:
  virtual ~SessionOpSender() = default;
  // Its own 30 seconds, whatever the caller's; a refusal comes back as the typed failure it
  // carries.
  virtual api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) = 0;
};

// A session's organisation and whether it keeps itself out of memory; Error says why that could
// not be read (Org still set when it was learned).
struct KeptOutAnswer {
  std::string Org;
  bool Kept = false;
  std::string Error;
};

// Whether a session's organisation keeps itself out of memory, read as the host's routes answer
// a person's client: the session's project (this host's session, else the account's copy of it),
// that project's organisation, and the organisation's memory.off.
class MemoryKeeping {
 public:
  virtual ~MemoryKeeping() = default;
  virtual KeptOutAnswer SessionKept(const std::string& session_id) = 0;
};

}  // namespace quav::port
