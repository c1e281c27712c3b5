// The conversation import's answer worded for a person: the preview's summary by status and an
// import's result line. Neither line ends in a line feed.
//
//   api::ImportConversationsResult r = c.ImportConversations(ctx, request);
//   fmt::print("{}\n", request.GetPreview() ? client::ImportCounts(r) : client::ImportDone(r));
#pragma once

#include <string>

namespace quav::api {
struct ImportConversationsResult;
}  // namespace quav::api

namespace quav::client {

// "3 conversations: 2 new, 1 empty.": the number of conversations, then the count of each
// status that has a word, in a fixed order.
std::string ImportCounts(const api::ImportConversationsResult& result);

// "Imported 2 conversations as archived sessions (5 turns).", with what became of their
// learning; "Nothing new to import." when nothing was new or grown.
std::string ImportDone(const api::ImportConversationsResult& result);

}  // namespace quav::client
