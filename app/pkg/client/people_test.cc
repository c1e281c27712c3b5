// The two walks of naming over a list of texts: what is asked, what is written and what is kept
// of the texts as they were. The rules for one text are tested where the command line and the
// MCP server walk their answers.
#include "app/pkg/client/people.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quav::client {
namespace {

using ::testing::ElementsAre;

const std::string kAnn = "ac_" + std::string(32, 'a');
const std::string kBob = "ac_" + std::string(32, 'b');
const std::string kCat = "ac_" + std::string(32, 'c');

// Texts under their keys, walked in order.
struct Answer {
  std::vector<std::pair<std::string, std::string>> members;  // key, text

  Texts texts() {
    return [this](const TextVisit& visit) {
      for (auto& [key, text] : members) visit(text, key);
    };
  }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.second);
    return out;
  }
};

TEST(NamePeople, AsksOnceForEachIdInTheOrderMetAndKeepsWhatItChanged) {
  Answer a{{{"requester", kBob},
            {"owner", kCat},
            {"text", "ask <@" + kAnn + "> and <@" + kBob + ">"},
            {"owner_id", kAnn},
            {"title", "nobody"},
            {"assignee", kAnn + ":rev"}}};
  std::vector<std::vector<std::string>> asked;
  Unnamed was = NamePeople(a.texts(), [&](const std::vector<std::string>& ids) {
    asked.push_back(ids);
    return std::map<std::string, std::string>{{kAnn, "ann"}, {kCat, ""}};
  });
  EXPECT_THAT(asked, ElementsAre(ElementsAre(kBob, kCat, kAnn)));
  EXPECT_THAT(a.values(), ElementsAre("someone", "someone", "ask @ann and @someone", kAnn, "nobody",
                                      "ann:rev"));
  // The two people without a name read alike; what they held tells them apart.
  const std::string& requester = a.members[0].second;
  const std::string& owner = a.members[1].second;
  EXPECT_EQ(was.size(), 4u);
  EXPECT_EQ(was.at(&requester), kBob);
  EXPECT_EQ(was.at(&owner), kCat);
  EXPECT_EQ(was.at(&a.members[2].second), "ask <@" + kAnn + "> and <@" + kBob + ">");
  EXPECT_EQ(was.count(&a.members[3].second), 0u) << "an id under an id key stays";
}

TEST(NamePeople, AnAnswerThatNamesNobodyAsksNothing) {
  Answer a{{{"owner", "ann"}, {"text", "<@ac_short>"}, {"owner_id", kAnn}}};
  bool asked = false;
  Unnamed was = NamePeople(a.texts(), [&](const std::vector<std::string>&) {
    asked = true;
    return std::map<std::string, std::string>{};
  });
  EXPECT_FALSE(asked);
  EXPECT_TRUE(was.empty());
  EXPECT_THAT(a.values(), ElementsAre("ann", "<@ac_short>", kAnn));
}

}  // namespace
}  // namespace quav::client
