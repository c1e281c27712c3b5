// The followed-sessions stream on the scripted account server: the "viewer" channel of a device
// link (at its opening or by a ChangeLink post), opened with the entries a host follows (a follow
// key, a key "@" a reached position, or a key "@status" for status alone), and the session copies'
// reads.
//
//   AccountServer server;
//   Viewer viewer(server);
//   std::vector<std::string> entries = viewer.AwaitOpening(ctx, 1);
//   viewer.Messages("dev/s1", frame);  // a "messages" hint to every link carrying the channel
//   viewer.End("NOT_FOUND");           // the channel ends with that code
//
// sessions.GetSessionCopy answers the copies put (Copy), NOT_FOUND for others. The viewer keeps
// the link hooks set before it and adds its own after. The object may go before the server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
struct GetSessionCopyResult;
struct SessionMessagesFrame;
struct SessionStatusFrame;
}  // namespace quav::api

namespace quav::server::testing {

class Viewer {
 public:
  explicit Viewer(AccountServer& server);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The entries of each opening that carried the channel, in order.
  std::vector<std::vector<std::string>> Openings() const;
  // Waits for the n-th such opening (from 1); its entries, empty when ctx ends first.
  std::vector<std::string> AwaitOpening(const base::Context& ctx, size_t n);

  // One hint of that kind, key and body in a frame of its own, to every link carrying the
  // channel.
  void Hint(std::string_view kind, std::string_view key, std::string_view body);
  void Messages(std::string_view key, const api::SessionMessagesFrame& frame);
  // A snapshot: the frame as a reset, everything the session's copy holds.
  void Snapshot(std::string_view key, api::SessionMessagesFrame frame);
  void Status(std::string_view key, const api::SessionStatusFrame& status);
  void Gone(std::string_view key);
  // Ends the channel on every link carrying it, with the code ("" for none).
  void End(std::string_view code, std::string_view message = "");

  // The copy sessions.GetSessionCopy answers for the session.
  void Copy(std::string_view session, const api::GetSessionCopyResult& copy);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
