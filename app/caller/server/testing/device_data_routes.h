// A device's own data on the scripted account server: sessions.UploadDeviceData, which keeps the
// session records, messages, turns and held requests each batch carries and acknowledges what it
// holds, sessions.ReportStatus, which keeps the statuses reported, devices.ReportDeviceChecks,
// which keeps the start-up checks the host reports, and devices.ReportSecretary, which keeps the
// secretary's status reports. Every request is kept decoded, with waits on them.
//
//   AccountServer server;
//   DeviceDataRoutes data(server);
//   data.AckMessagesAtMost("se_1", 40);      // the server says it holds no more than 40
//   data.Refuse("poison");                    // a batch with a message saying it is refused
//   ... the host uploads ...
//   data.AwaitHeld(ctx, [&](const DeviceDataRoutes::Held& h) { return h.messages.size() == 3; });
//
// Each batch is answered with one acknowledgement per session it names: for each of messages,
// turns and held requests the highest sequence number the server holds of that session (0 for
// none), never above a cap set with AckMessagesAtMost. A batch that holds a message whose text
// contains a refused word is refused whole with INVALID_ARGUMENT, as the server refuses a record
// it cannot take, and nothing of it is kept. A failure set with Fail answers every later upload
// until it is cleared. Removals of kind "session" forget the session and its records, of kind
// "messages" its messages, turns and requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
struct ReportDeviceChecksRequest;
struct ReportSecretaryRequest;
struct ReportStatusRequest;
struct SecretaryHolds;
struct UploadDeviceDataRequest;
}  // namespace quav::api

namespace quav::server::testing {

class DeviceDataRoutes {
 public:
  // What the server holds of one session: the record's JSON (empty when none came) and, by id,
  // the texts of its messages and the JSON of its turns and requests with their sequences.
  struct Kept {
    std::string record;
    std::map<std::string, std::pair<int64_t, std::string>> messages;  // id -> (seq, text)
    std::map<std::string, std::pair<int64_t, std::string>> turns;     // id -> (seq, JSON)
    std::map<std::string, std::pair<int64_t, std::string>> requests;  // id -> (seq, JSON)
  };
  using Held = std::map<std::string, Kept>;

  // Scripts the two operations on the server; the script outlives this object as the server's.
  explicit DeviceDataRoutes(AccountServer& server);

  // Acknowledges at most this sequence number of the session's messages.
  void AckMessagesAtMost(const std::string& session, int64_t at);
  // Refuses every batch with a message whose text contains the word; empty refuses none.
  void Refuse(std::string word);
  // Every later upload answered so; none clears it.
  void Fail(std::optional<Reply> reply);
  // The keep_ms of every status answer; 0 leaves it out.
  void SetKeep(int64_t keep_ms);

  // The uploads as they came, decoded, in order, refused ones too.
  std::vector<api::UploadDeviceDataRequest> Batches() const;
  std::vector<api::ReportStatusRequest> Statuses() const;
  std::vector<api::ReportDeviceChecksRequest> Checks() const;
  // The secretary's status reports (devices.ReportSecretary), in order.
  std::vector<api::ReportSecretaryRequest> Secretaries() const;
  // The holds of the last secretary report that carried any, as the account server keeps them:
  // `device` the reporting device's id (the path's), `at` when the report came; null for none.
  std::shared_ptr<api::SecretaryHolds> LastHolds() const;
  // What the server holds now.
  Held Holds() const;
  // Waits until n uploads came; false when ctx ends first.
  bool AwaitBatches(const base::Context& ctx, size_t n) const;
  // Waits until what the server holds satisfies the test; false when ctx ends first.
  bool AwaitHeld(const base::Context& ctx, const std::function<bool(const Held&)>& test) const;
  // Waits until n status reports came; false when ctx ends first.
  bool AwaitStatuses(const base::Context& ctx, size_t n) const;
  // Waits until the latest checks reported satisfy the test; false when ctx ends first.
  bool AwaitChecks(const base::Context& ctx,
                   const std::function<bool(const api::ReportDeviceChecksRequest&)>& test) const;
  // Waits until the latest secretary report satisfies the test; false when ctx ends first.
  bool AwaitSecretary(const base::Context& ctx,
                      const std::function<bool(const api::ReportSecretaryRequest&)>& test) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
