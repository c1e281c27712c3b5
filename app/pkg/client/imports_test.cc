/*
 * Checks the wording of import results from a table, then the client call itself against a
 * recorder that stands in for the host. ResultOf builds the results for both: the table passes
 * them straight to the wording functions, and the fixture turns one into JSON for the recorder to
 * answer with.
 */
#include "app/pkg/client/imports.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/recording_testing.h"
#include "base/error_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::client {
namespace {

// Statuses are plain numbers so that a case can hold ones without a word, such as 0, 5 and 9. The
// 100 turns set on every conversation would show up in the text if the total were summed from the
// list and not taken from the result's Turns.
api::ImportConversationsResult ResultOf(std::vector<int> statuses, int turns, int queued, int spans,
                                        std::optional<std::string> not_learned) {
  api::ImportConversationsResult r;
  r.Conversations.emplace();
  for (int s : statuses) {
    auto c = std::make_shared<api::ImportedConversation>();
    c->Status = api::ImportStatus{s};
    c->Turns = 100;  // never recounted
    r.Conversations->push_back(c);
  }
  r.Turns = turns;
  r.Queued = queued;
  r.Spans = spans;
  r.NotLearned = std::move(not_learned);
  return r;
}

TEST(ImportLinesTest, WordThePreviewAndTheImport) {
  struct Case {
    std::vector<int> statuses;
    int turns, queued, spans;
    std::optional<std::string> not_learned;
    std::string counts, done;
  };
  // The last case mixes the order and has two statuses without a word: 0 and 9 count in the total
  // of 9 but are not listed, so the listed counts sum to 7. Its import line counts two new and one
  // grown, and its Queued of -1 adds no learning text. The case with "no account" has 2 turns
  // queued as well, to show that the reason is what gets printed.
  const Case cases[] = {
      {{}, 0, 0, 0, std::nullopt, "0 conversations.", "Nothing new to import."},
      {{1, 1, 6},
       5,
       0,
       0,
       std::nullopt,
       "3 conversations: 2 new, 1 empty.",
       "Imported 2 conversations as archived sessions (5 turns)."},
      {{2},
       1,
       1,
       1,
       std::nullopt,
       "1 conversation: 1 grown.",
       "Imported 1 conversation as archived sessions (1 turn). Learning: 1 turn queued in 1 part."},
      {{1, 4},
       12,
       12,
       3,
       std::nullopt,
       "2 conversations: 1 new, 1 already in quav.",
       "Imported 1 conversation as archived sessions (12 turns). Learning: 12 turns queued in 3 "
       "parts."},
      {{1},
       2,
       0,
       0,
       "learning is off",
       "1 conversation: 1 new.",
       "Imported 1 conversation as archived sessions (2 turns). Learning: not queued: learning "
       "is off"},
      {{1},
       2,
       2,
       1,
       "no account",
       "1 conversation: 1 new.",
       "Imported 1 conversation as archived sessions (2 turns). Learning: not queued: no account"},
      {{3, 7},
       0,
       0,
       0,
       std::nullopt,
       "2 conversations: 1 already imported, 1 unreadable.",
       "Nothing new to import."},
      {{5}, 0, 0, 0, std::nullopt, "1 conversation.", "Nothing new to import."},
      {{0, 9, 7, 1, 2, 3, 4, 6, 1},
       0,
       -1,
       0,
       std::nullopt,
       "9 conversations: 2 new, 1 grown, 1 already imported, 1 already in quav, 1 empty, 1 "
       "unreadable.",
       "Imported 3 conversations as archived sessions (0 turns)."},
  };
  for (const Case& k : cases) {
    api::ImportConversationsResult r =
        ResultOf(k.statuses, k.turns, k.queued, k.spans, k.not_learned);
    EXPECT_EQ(ImportCounts(r), k.counts);
    EXPECT_EQ(ImportDone(r), k.done);
  }
}

class ImportConversationsTest : public ::testing::Test {
 protected:
  // A null id leaves WriteMeta out altogether, while "" sends a WriteMeta with an empty id; the
  // client must refuse both.
  api::ImportConversationsRequest Request(const char* command_id, bool preview) {
    api::ImportConversationsRequest req;
    if (command_id != nullptr) {
      req.WriteMeta = std::make_shared<api::WriteMeta>();
      req.WriteMeta->CommandID = command_id;
    }
    if (preview) req.Preview = true;
    return req;
  }
  // With a null argument the answer carries no receipt. It is written by the API's own codec, so
  // the client reads a well-formed body and only the receipt differs between tests.
  std::string Answer(const char* receipt_for) {
    api::ImportConversationsResult r = ResultOf({1}, 2, 0, 0, std::nullopt);
    if (receipt_for != nullptr) {
      r.Receipt = std::make_shared<api::Receipt>();
      r.Receipt->CommandID = receipt_for;
      r.Receipt->Outcome = api::WriteOutcome{1};
      r.Receipt->RecordedAt = "t";
    }
    return api::ToJSON(r);
  }

  // Shared with the client, so a test can set answers and look at the requests after the client
  // was made. It is declared before c_, whose initializer uses it.
  std::shared_ptr<testing::Recorder> gw_ = std::make_shared<testing::Recorder>();
  Client c_ = Client::NewInProcess(gw_);
  base::Context ctx_;
};

TEST_F(ImportConversationsTest, EvenAPreviewNeedsACommandID) {
  for (const char* id : {static_cast<const char*>(nullptr), ""}) {
    for (bool preview : {true, false}) {
      EXPECT_TRUE(base::Throws([&] { c_.ImportConversations(ctx_, Request(id, preview)); },
                               ErrWriteRequiresCommandID));
    }
  }
  // The refusal comes before sending: none of the four calls reached the recorder.
  EXPECT_TRUE(gw_->Requests().empty());
}

TEST_F(ImportConversationsTest, OnlyAnImportsAnswerNeedsItsReceipt) {
  gw_->Answer(200, Answer(nullptr));
  api::ImportConversationsResult preview = c_.ImportConversations(ctx_, Request("c1", true));
  EXPECT_EQ(preview.GetConversations().size(), 1u);
  ASSERT_EQ(gw_->Requests().size(), 1u);
  EXPECT_EQ(gw_->Requests()[0].method + " " + gw_->Requests()[0].target,
            "POST /session/v1/imports");
  EXPECT_EQ(gw_->Requests()[0].body, R"({"write_meta":{"command_id":"c1"},"preview":true})");

  // The same answer that passed for the preview fails for an import, so the request's preview flag
  // alone decides whether a receipt is needed.
  EXPECT_EQ(base::FailureText([&] { c_.ImportConversations(ctx_, Request("c1", false)); }),
            "client: device unavailable: malformed success response: missing receipt");

  // Here the receipt names c2. The call with c1 is refused and the call with c2 passes on the same
  // body, which leaves the id comparison as the only difference.
  auto gw = std::make_shared<testing::Recorder>();
  gw->Answer(200, Answer("c2"));
  Client c = Client::NewInProcess(gw);
  EXPECT_TRUE(base::Throws([&] { c.ImportConversations(ctx_, Request("c1", false)); },
                           ErrMalformedResponse));
  EXPECT_EQ(c.ImportConversations(ctx_, Request("c2", false)).Turns, 2);
}

}  // namespace
}  // namespace quav::client
