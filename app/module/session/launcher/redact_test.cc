#include "app/module/session/launcher/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quav::session::launcher {
namespace {

TEST(SecretValuesTest, Cases) {
  using V = std::vector<std::string>;
  const struct {
    const char* what;
    V entries;
    V want;
  } cases[] = {
      {"eight bytes under a stem", {"API_TOKEN=12345678"}, {"12345678"}},
      {"seven bytes is too short", {"API_TOKEN=1234567"}, {}},
      {"no equals sign", {"API_TOKEN"}, {}},
      {"name without a stem", {"HOME=/home/someone/far/away"}, {}},
      {"stem anywhere, any case",
       {"KEYBOARD_LAYOUT=us-international", "my_Auth_x=abcdefgh"},
       {"us-international", "abcdefgh"}},
      {"same value twice comes once", {"A_KEY=samevalue1", "B_SECRET=samevalue1"}, {"samevalue1"}},
      {"longer first",
       {"X_KEY=short123", "Y_PASSWORD=muchlongervalue"},
       {"muchlongervalue", "short123"}},
      {"value may hold equals signs", {"DB_CREDENTIAL=a=b=c=d=e"}, {"a=b=c=d=e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretValues(c.entries), c.want) << c.what;
  }
}

TEST(CredentialNameTest, WordsOfTheName) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"GITHUB_TOKEN", true}, {"apiKey", true},           {"OAuth", true},
      {"monkey", true},       {"--password", true},       {"db.passwd", true},
      {"Passwort", true},     {"aws_credentials", true},  {"Authorization", true},
      {"APIKey", true},       {"keyboard", false},        {"author", false},
      {"secretary", false},   {"KEYBOARD_LAYOUT", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialName(c.name), c.want) << c.name;
}

TEST(RedactTest, Cases) {
  const std::string ghp = "ghp_" + std::string(36, 'a');
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"user information of an address",
       "clone https://user:pw@example.com/r.git and go",
       {},
       "clone https://[redacted]@example.com/r.git and go"},
      {"address without user information",
       "see https://example.com/a@b",
       {},
       "see https://example.com/a@b"},
      {"bearer keeps its whitespace", "Bearer abc.def~x", {}, "Bearer [redacted]"},
      {"basic in another case", "BASIC\t QWxhZGRpbjpvcGVu", {}, "BASIC\t [redacted]"},
      {"authorization header",
       "Authorization: Bearer tok123",
       {},
       "Authorization: [redacted] [redacted]"},
      {"environment pair", "GITHUB_TOKEN=abcdef rest", {}, "GITHUB_TOKEN=[redacted] rest"},
      {"colon and space", "password: hunter2", {}, "password: [redacted]"},
      {"JSON member", R"({"apiKey": "abc123", "n": 1})", {}, R"({"apiKey": "[redacted]", "n": 1})"},
      {"escaped JSON member", R"({\"password\":\"pw\"})", {}, R"({\"password\":\"[redacted]\"})"},
      {"stem but no credential word", "keyboard=us-intl", {}, "keyboard=us-intl"},
      {"secretary is no credential", "secretary=alice", {}, "secretary=alice"},
      {"monkey is a credential word", "monkey=banana", {}, "monkey=[redacted]"},
      {"inner pair of a name that is no credential",
       "author=x:token=abc",
       {},
       "author=x:token=[redacted]"},
      {"flag with a value", "run --api-key sk_live_1234 now", {}, "run --api-key [redacted] now"},
      {"flag after an equals sign", "opts=-token abc", {}, "opts=-token [redacted]"},
      {"flag followed by another flag", "run --token -v", {}, "run --token -v"},
      {"listed value inside a word", "xxhunter2hunter2yy", {"hunter2hunter2"}, "xx[redacted]yy"},
      {"listed value in list order, longer first",
       "abcdefghijkl abcdefgh",
       {"abcdefghijkl", "abcdefgh"},
       "[redacted] [redacted]"},
      {"model-provider key", "use sk-abcdefghijklmnopqrst here", {}, "use [redacted] here"},
      {"model-provider key too short",
       "use sk-abcdefghijklmno here",
       {},
       "use sk-abcdefghijklmno here"},
      {"published prefix in another case",
       "use SK-abcdefghijklmnopqrst here",
       {},
       "use SK-abcdefghijklmnopqrst here"},
      {"GitHub token", "t " + ghp, {}, "t [redacted]"},
      {"GitHub token in another case",
       "t GHP_" + std::string(36, 'a'),
       {},
       "t GHP_" + std::string(36, 'a')},
      {"fine-grained token", "github_pat_11ABCDEFGHIJKLMNOPQRST_xyz", {}, "[redacted]"},
      {"AWS key id", "id AKIAABCDEFGHIJKLMNOP.", {}, "id [redacted]."},
      {"AWS key id is whole words only",
       "id AKIAABCDEFGHIJKLMNOPQ",
       {},
       "id AKIAABCDEFGHIJKLMNOPQ"},
      {"plain text", "nothing to see here\nsecond line", {}, "nothing to see here\nsecond line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redact(c.text, c.secrets), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quav::session::launcher
