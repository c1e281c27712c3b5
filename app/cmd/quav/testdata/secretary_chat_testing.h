// What the secretary's program tests signed in as Bob share: his chat with Cara in the account's
// copy, as the chat feed brings it.
#pragma once

#include "app/caller/server/testing/feeds.h"

namespace quav::cmd::testing {

// Bob's chat with Cara and her first message, "tea?", on the account's chat feed.
inline void ChatWithCara(server::testing::Feeds& feeds) {
  feeds.Put("chat", "chat", "ch_cara",
            R"({"id":"ch_cara","last_at":"2026-01-01T00:00:03.000Z","writable":true,)"
            R"("with":"acc_cara"})");
  feeds.Put("chat", "message", "ch_cara/m1",
            R"({"id":"m1","seq":1,"author":"acc_cara","body":"tea?"})");
}

}  // namespace quav::cmd::testing
