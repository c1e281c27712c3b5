// What the secretary's program tests signed in as Bob share: his chat with Cara in the account's
// copy, as the chat feed brings it, and a group chat of his with Cara and Dan.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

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

// The group chat "grp", titled "Fence crew", of Bob, Cara and Dan, with Cara's first message.
inline void GroupWithCaraAndDan(server::testing::Feeds& feeds) {
  feeds.Put("chat", "chat", "grp",
            R"({"id":"grp","with":"","group":true,"title":"Fence crew","writable":true,)"
            R"("last_at":"2026-01-01T00:00:01.000Z","members":[{"member":"acc_bob"},)"
            R"({"member":"acc_cara"},{"member":"acc_dan"}]})");
  feeds.Put("chat", "message", "grp/m1",
            R"({"id":"m1","seq":1,"author":"acc_cara","body":"hello all","to":[]})");
}

// A message of the group chat "grp": its number, author, text and the accounts it is to.
inline void GroupMessage(server::testing::Feeds& feeds, int64_t seq, const std::string& author,
                         const std::string& body, const std::string& to = "") {
  feeds.Put("chat", "message", fmt::format("grp/m{}", seq),
            fmt::format(R"({{"id":"m{0}","seq":{0},"author":"{1}","body":"{2}","to":[{3}]}})", seq,
                        author, body, to.empty() ? "" : "\"" + to + "\""));
}

}  // namespace quav::cmd::testing
