#include "app/ui/cli/people.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// The account id of number n: "ac_" and 32 hex digits.
std::string Account(int n) { return fmt::format("ac_{:032x}", n); }

const std::string kAnn = Account(1);
const std::string kBob = Account(2);

nameFn Names(std::map<std::string, std::string> names) {
  return [names](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
}

TEST(Named, IdFieldsKeepBareIdsAndOthersReadTheName) {
  nameFn fn = Names({{kAnn, "ann"}});
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::string upper = "ac_" + std::string(32, 'A');
  const Case cases[] = {
      {"owner", kAnn, "ann"},
      {"owner", kAnn + ":reviewer", "ann:reviewer"},
      {"owner", kAnn + ":", "ann:"},
      {"Manager", kAnn, "ann"},
      {"account_id", kAnn, std::nullopt},
      {"id", kAnn, std::nullopt},
      {"id", kAnn + ":reviewer", "ann:reviewer"},
      {"id", kAnn + ":", std::nullopt},
      {"IDs", kAnn + ":x", "ann:x"},
      {"session_id", "<@" + kAnn + ">", std::nullopt},
      {"owner", kBob, std::nullopt},  // no name: left as it is
      {"owner", upper, std::nullopt},
      {"owner", kAnn + "x", std::nullopt},
      {"text", "hi <@" + kAnn + "> and <@" + kBob + ">", "hi @ann and <@" + kBob + ">"},
      {"text", "<@" + kAnn + ">", "@ann"},
      {"text", "only <@" + kBob + ">", std::nullopt},
      {"text", "no people", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::NamedText(c.text, c.name, fn), c.want) << c.name << " " << c.text;
  }
}

TEST(WalkPeople, MapsAreNamedByTheirKeysAndDeepValuesAreLeft) {
  // A reason whose args hold people under their keys, nested in its parts `levels` deep.
  auto Nested = [](int levels) {
    auto top = std::make_shared<api::Reason>();
    api::Reason* at = top.get();
    for (int level = 0;; ++level) {
      at->Key = kAnn;
      at->Args = std::map<std::string, std::string>{{"manager", kAnn}, {"account_id", kAnn}};
      if (level == levels) break;
      auto inner = std::make_shared<api::Reason>();
      at->Parts = std::map<std::string, std::shared_ptr<api::Reason>>{{"inner", inner}};
      at = inner.get();
    }
    return top;
  };
  auto Level = [](api::Reason* r, int level) {
    for (int i = 0; i < level; ++i) r = r->Parts->at("inner").get();
    return r;
  };
  nameFn fn = Names({{kAnn, "ann"}});

  // Counting from the reference that holds the result (0): a reason's fields are one step below
  // it, a map's entries one step below the map, a referenced record one below its entry. So the
  // key of level k is at depth 2 + 3k and its args at 3 + 3k.
  std::shared_ptr<api::Reason> r = Nested(5);
  walkPeople(api::Reason::kDescription, r.get(), fn);
  EXPECT_EQ(r->Key, "ann");
  EXPECT_EQ(r->Args->at("manager"), "ann");
  EXPECT_EQ(r->Args->at("account_id"), kAnn) << "an id key keeps the id";
  EXPECT_EQ(Level(r.get(), 4)->Key, "ann") << "depth 14";
  EXPECT_EQ(Level(r.get(), 4)->Args->at("manager"), "ann") << "depth 15";
  EXPECT_EQ(Level(r.get(), 5)->Key, kAnn) << "depth 17 is too deep";
  EXPECT_EQ(Level(r.get(), 5)->Args->at("manager"), kAnn);

  // Two steps more through a failure (its field and the reason it references): the key of
  // level k is at depth 4 + 3k.
  api::Error e;
  e.Reason = Nested(4);
  e.Message = "<@" + kAnn + "> may not";
  walkPeople(api::Error::kDescription, &e, fn);
  EXPECT_EQ(e.Message, "@ann may not");
  EXPECT_EQ(Level(e.Reason.get(), 4)->Key, "ann") << "depth 16 is named";
  EXPECT_EQ(Level(e.Reason.get(), 4)->Args->at("manager"), kAnn) << "depth 17 is not";
}

// A host in this process that answers the people listing from a table, failing the batches
// asked to fail, and notes the ids of every request.
class PeopleHost : public base::http::Handler {
 public:
  std::map<std::string, api::Person> people;
  std::vector<int> failing;  // the numbers of the requests that fail, from 1
  std::vector<std::vector<std::string>> asked;

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    std::string_view target = r.target;
    size_t q = target.find('?');
    std::vector<std::string> ids;
    for (const auto& [name, value] :
         httpclient::ParseQuery(q == std::string_view::npos ? "" : target.substr(q + 1))) {
      if (name == "ids") ids.push_back(value);
    }
    asked.push_back(ids);
    w.Headers().Set("Content-Type", "application/json");
    if (std::find(failing.begin(), failing.end(), static_cast<int>(asked.size())) !=
        failing.end()) {
      w.WriteHeader(503);
      w.Write(R"({"error":{"code":9,"message":"down"}})");
      return;
    }
    api::ListPeopleResult out;
    out.Items.emplace();
    for (const std::string& id : ids) {
      if (auto it = people.find(id); it != people.end()) {
        out.Items->push_back(std::make_shared<api::Person>(it->second));
      }
    }
    w.Write(api::ToJSON(out));
  }
};

struct Named_ {
  std::shared_ptr<PeopleHost> host = std::make_shared<PeopleHost>();
  client::Client client = client::Client::NewInProcess(host);
  reader rd{base::Context(), &client, {}};

  void Person(const std::string& id, const std::string& username, bool removed = false) {
    api::Person p;
    p.ID = id;
    p.Username = username;
    if (removed) p.Removed = true;
    host->people[id] = p;
  }
};

// Ops whose requesters are the accounts given, in order.
result Ops(const std::vector<std::string>& requesters) {
  auto r = std::make_shared<api::ListSessionOpsResult>();
  r->Items.emplace();
  for (const std::string& who : requesters) {
    auto op = std::make_shared<api::SessionOp>();
    op->Requester = who;
    op->SessionID = "se_1";
    r->Items->push_back(op);
  }
  result res;
  res.desc = &api::ListSessionOpsResult::kDescription;
  res.v = r;
  return res;
}

std::vector<std::string> Requesters(const result& res) {
  std::vector<std::string> out;
  for (const auto& op : *res.as<api::ListSessionOpsResult>()->Items) out.push_back(op->Requester);
  return out;
}

TEST(NamePeople, AsksInBatchesOfAHundredInTheOrderMet) {
  Named_ n;
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    ids.push_back(Account(1000 + i));
    if (i % 5 == 0) ids.push_back(Account(1000 + i));  // met again: asked once
    n.Person(Account(1000 + i), fmt::format("p{}", i));
  }
  result res = Ops(ids);
  n.host->failing = {2};
  namePeople(n.rd, res);
  ASSERT_EQ(n.host->asked.size(), 3u);
  EXPECT_EQ(n.host->asked[0].size(), 100u);
  EXPECT_EQ(n.host->asked[1].size(), 100u);
  EXPECT_EQ(n.host->asked[2].size(), 50u);
  EXPECT_EQ(n.host->asked[0][0], Account(1000));
  EXPECT_EQ(n.host->asked[1][0], Account(1100));
  EXPECT_EQ(n.host->asked[2][49], Account(1249));
  std::vector<std::string> got = Requesters(res);
  EXPECT_EQ(got[0], "p0");
  EXPECT_EQ(got[1], "p0");
  EXPECT_EQ(got.back(), "p249");
  // The second batch failed: its people read "someone".
  EXPECT_EQ(std::count(got.begin(), got.end(), "someone"), 120);
}

TEST(NamePeople, WhoTheHostDoesNotNameIsSomeone) {
  Named_ n;
  n.Person(kAnn, "ann");
  n.Person(kBob, "bob", /*removed=*/true);
  n.Person(Account(3), "");
  result res = Ops({kAnn, kBob, Account(3), Account(4)});
  res.as<api::ListSessionOpsResult>()->Items->at(0)->Text =
      "ask <@" + kAnn + "> and <@" + Account(4) + ">";
  namePeople(n.rd, res);
  EXPECT_THAT(Requesters(res), ::testing::ElementsAre("ann", "someone", "someone", "someone"));
  EXPECT_EQ(res.as<api::ListSessionOpsResult>()->Items->at(0)->GetText(), "ask @ann and @someone");
  EXPECT_EQ(res.as<api::ListSessionOpsResult>()->Items->at(0)->SessionID, "se_1");
}

TEST(NamePeople, NoIdsNoRequest) {
  Named_ n;
  result res = Ops({"ann", "", "ac_short"});
  namePeople(n.rd, res);
  EXPECT_TRUE(n.host->asked.empty());
  EXPECT_THAT(Requesters(res), ::testing::ElementsAre("ann", "", "ac_short"));
  // Without a host every person reads someone, and nothing fails.
  result alone = Ops({kAnn});
  namePeople(reader{}, alone);
  EXPECT_THAT(Requesters(alone), ::testing::ElementsAre("someone"));
}

}  // namespace
}  // namespace quav::cli
