// The device links of a client: at most one per server address, token and device, opened when
// its first channel is asked for and held while any channel is.
//
// A link's holding task pauses 20 ms, so that channels asked for together share one opening,
// then reads the devices service's link stream with every channel held in its query. Its id
// comes in the stream's "link" event; a channel asked for later is added, and one whose caller
// gives up removed, by a ChangeLink post, the posts of one link sent one after another by a
// posting task. An added channel that the server does not start within 10 s is ended. Each
// channel's frames go, in order, through a queue of 64 to the channel's delivering task, which
// calls its caller's callback; a full queue holds the reading of the whole link until it has
// room. The reading task hands a channel's frames over in batches, once it has handed on all it
// has read (Client::Events' on_read) or gathered half a queue, and the delivering task takes
// each batch at once: one wake-up for a batch, not for each frame. The frames delivered come
// back to the reading task, which reads later frames into them when nothing else holds them
// (LinkEventReader, link_events.h).
// When the stream ends, every channel ends with the stream's failure (one asked for after the
// stream was given up waits for the next opening instead); nothing reconnects here. A channel's
// call returns only once its delivering task is done, so that its callback is never called after
// the call returned.
//
// Locks: the set's lock, then a link's (Held takes both in that order; nothing takes the set's
// under a link's); a channel's own lock comes last. No lock is held while a queue is written, a
// callback runs or a request is sent.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/client.h"
#include "app/port/server.h"
#include "base/context.h"

namespace quav::server {

class Client::Links {
 public:
  explicit Links(Client& client);
  ~Links();
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // StreamFeed and FollowSessions of the client (port/server.h).
  [[noreturn]] void Feed(const base::Context& ctx, std::string_view server, std::string_view token,
                         std::string_view feed, int64_t after, std::string_view resume,
                         std::string_view device, const port::FrameFn& frame);
  [[noreturn]] void Viewer(const base::Context& ctx, std::string_view server,
                           std::string_view token, const std::vector<std::string>& sessions,
                           const port::FrameFn& frame);

  struct Key {
    std::string base;  // the server's address as the caller gave it
    std::string token;
    std::string device;
    auto operator<=>(const Key&) const = default;
  };
  class Link;

 private:
  std::shared_ptr<Link> Get(const Key& key);
  // The first link of that address and token, by device id, whose holding task runs and which
  // holds a channel; null for none.
  std::shared_ptr<Link> Held(std::string_view server, std::string_view token);

  Client& client_;
  std::mutex mu_;  // guards links_
  std::map<Key, std::shared_ptr<Link>> links_;
};

}  // namespace quav::server
