/*
 * Pins down what the lookups answer for known and unknown words, what each pattern matches or
 * leaves alone, and how identities are handed out. Most cases are tables of input and expected
 * output, chosen in pairs that sit on either side of a rule. The patterns are reached through
 * their accessors, so these tests exercise the same compiled objects the program uses. The
 * identity test works on a map of its own and looks at the process-wide one only to see that it is
 * untouched.
 */
#include "app/ui/cli/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/api/model/identity.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

// Keys compare exactly, case included, so "P" is known and "p" is not. The target of an alias is
// not itself an alias: "org" gives "org-id", but "org-id" gives nothing.
TEST(Tables, NameLookups) {
  EXPECT_EQ(shortFlag("P"), "project");
  EXPECT_EQ(shortFlag("L"), "limit");
  EXPECT_EQ(shortFlag("h"), "help");
  EXPECT_EQ(shortFlag("p"), "");
  EXPECT_EQ(shortFlag("l"), "");
  EXPECT_EQ(shortFlag("LL"), "");
  EXPECT_EQ(flagAlias("org"), "org-id");
  EXPECT_EQ(flagAlias("person"), "people");
  EXPECT_EQ(flagAlias("org-id"), "");
  EXPECT_EQ(nounAlias("pj"), "project");
  EXPECT_EQ(nounAlias("hook"), "webhook");
  EXPECT_EQ(nounAlias("project"), "");
}

TEST(Tables, Operations) {
  EXPECT_TRUE(residentOnly("StartSession"));
  EXPECT_TRUE(residentOnly("GetMemoryStatus"));
  EXPECT_FALSE(residentOnly("ListSessions"));
  EXPECT_TRUE(untimed("StreamEvents"));
  EXPECT_FALSE(untimed("StartSession"));
  // The table counts in seconds and chrono converts when comparing: 600 s is 10 minutes and 660 s
  // is 11.
  EXPECT_EQ(longCallLimit("ApplyUpdate"), std::chrono::minutes(10));
  EXPECT_EQ(longCallLimit("CreateSessionPullRequest"), std::chrono::minutes(11));
  EXPECT_EQ(longCallLimit("ListSessions"), std::nullopt);
}

TEST(Tables, Modes) {
  EXPECT_EQ(modeSentence(3), "plans and reads, and acts on nothing");
  EXPECT_EQ(modeSentence(2), "acts without asking");
  EXPECT_EQ(modeSentence(0), "");
  EXPECT_EQ(modeSentence(9), "");
  EXPECT_EQ(permissionWords("acceptEdits"),
            "it edits files without asking, and asks before anything else");
  EXPECT_EQ(permissionWords("auto"),
            "it weighs each call itself, runs what it judges lower-risk and refuses the rest, "
            "asking nothing");
  EXPECT_EQ(permissionWords("Default"), "");
}

TEST(Patterns, AllCompile) {
  for (const re2::RE2* re :
       {&designNotePattern(), &personSentencePattern(), &reasonKeyPattern(), &accountIDPattern(),
        &mentionPattern(), &bindCodePattern(), &escapePattern(), &pullRequestPattern(),
        &passwordPattern(), &signedFieldsPattern()}) {
    // RE2 does not throw on a malformed pattern, it only records the error, so a broken text has
    // to be caught by asking ok().
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

TEST(Patterns, CompiledOnceAcrossThreads) {
  std::vector<const re2::RE2*> seen(8);
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so every slot is
    // written before the loop below reads it. Each thread writes its own slot, so the vector needs
    // no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = &mentionPattern(); });
    }
  }
  for (const re2::RE2* re : seen) EXPECT_EQ(re, seen[0]);
}

// The last two cases must stay as they are: "phase x" has no number, and in "phase 3xy" the
// pattern allows one letter after the number and then needs a word boundary, which x followed by y
// does not give.
TEST(Patterns, DesignNotesRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"Lists sessions (phase 3).", "Lists sessions."},
      {"Lists sessions (slice 2a) now", "Lists sessions now"},
      {"Lists sessions, phase 12 of it", "Lists sessions of it"},
      {"Lists sessions slice 4b.", "Lists sessions."},
      {"See it  (docs/design/sessions.md §3.1).", "See it."},
      {"Lists sessions, docs/design/sessions.md §4.2", "Lists sessions"},
      {"Lists sessions, docs/api/ list_all.md", "Lists sessions"},
      {"Lists sessions, docs/api/list.md.", "Lists sessions."},
      {"The phases (phase x) stay", "The phases (phase x) stay"},
      {"a phase 3xy word", "a phase 3xy word"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(removeDesignNotes(in), want) << in;
}

TEST(Patterns, PersonSentences) {
  const std::pair<std::string, bool> cases[] = {
      {"Fails with FAILED_PRECONDITION when closed.", true},
      {"Answers UNAVAILABLE when the host is gone.", true},
      {"Errors are typed.", true},
      {"Also lists archived ones.", true},
      {"Answers 409 with the current value.", true},
      {"Reusing a command id answers the first result.", true},
      {"StartSession starts it.", true},
      {"As ListSessions does.", true},
      {"Refusals: as the server's `StartSecondFactor`.", true},
      {"Refusals: none beyond transport.", true},
      {"The command line asks first unless `--yes`.", false},
      {"Lists the sessions of this device.", false},
      {"Starts a session.", false},
  };
  for (const auto& [in, match] : cases) {
    // PartialMatch leaves anchoring to the pattern, whose alternatives differ: "Errors" counts
    // only at the start, an upper-case code anywhere. `--yes` in backquotes does not match,
    // because that alternative wants a name such as StartSession with a second capital.
    EXPECT_EQ(re2::RE2::PartialMatch(in, personSentencePattern()), match) << in;
  }
}

TEST(Patterns, Finders) {
  const std::string id = "ac_0123456789abcdef0123456789abcdef";
  std::string got;
  EXPECT_TRUE(re2::RE2::FullMatch(id + ":main", accountIDPattern(), &got));
  EXPECT_EQ(got, id);
  EXPECT_TRUE(re2::RE2::FullMatch(id, accountIDPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("ac_0123", accountIDPattern()));
  EXPECT_TRUE(re2::RE2::PartialMatch("hi <@" + id + "> there", mentionPattern(), &got));
  EXPECT_EQ(got, id);

  EXPECT_TRUE(re2::RE2::PartialMatch("send ABCD-2345 to the bot", bindCodePattern()));
  EXPECT_FALSE(re2::RE2::PartialMatch("send ABCI-2345 to the bot", bindCodePattern()));  // no I
  // After 2345 comes another digit, so there is no word boundary and the code is not found inside
  // the longer run.
  EXPECT_FALSE(re2::RE2::PartialMatch("send ABCD-23450", bindCodePattern()));

  std::string text = "failed to open the session (session_not_found)";
  re2::RE2::Replace(&text, reasonKeyPattern(), "");
  EXPECT_EQ(text, "failed to open the session");
  text = "not a key (closed)";
  // A reason key needs at least one underscore, which keeps an ordinary word in parentheses in the
  // text.
  EXPECT_FALSE(re2::RE2::Replace(&text, reasonKeyPattern(), ""));

  std::string owner, name, number;
  EXPECT_TRUE(re2::RE2::FullMatch("https://github.com/my-org/repo.name_x/pull/42",
                                  pullRequestPattern(), &owner, &name, &number));
  EXPECT_EQ(owner + " " + name + " " + number, "my-org repo.name_x 42");
  // Each address breaks one part of the pattern: the scheme, the end, the characters of an owner,
  // the host, the path word and the start.
  for (const char* bad : {"http://github.com/o/r/pull/1", "https://github.com/o/r/pull/1/files",
                          "https://github.com/o_o/r/pull/1", "https://gitlab.com/o/r/pull/1",
                          "https://github.com/o/r/pulls/1", "xhttps://github.com/o/r/pull/1"}) {
    EXPECT_FALSE(re2::RE2::FullMatch(bad, pullRequestPattern())) << bad;
  }
}

// The link case holds two OSC sequences, each ended by ST, and the word between them must survive.
// In "a\x1bMb" the escape takes exactly one character with it, the M.
TEST(Patterns, EscapesRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1bMb", "ab"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(removeEscapes(in), want);
}

TEST(Patterns, MembersMasked) {
  // The last member has "password" as its value; no colon follows that string, so it is not taken
  // for a name. The escaped quote inside the first value must not end it early.
  EXPECT_EQ(maskMembers(R"({"password": "s3\"cret","current_password":"x","name":"password"})",
                        kPasswordMembers),
            R"({"password": "***","current_password":"***","name":"password"})");
  // Here the two backslashes are one escaped backslash, so the quote behind them closes the value.
  // The blanks around the colon are kept, and null is no string and stays.
  EXPECT_EQ(maskMembers(R"({"new_password" :	"a\\","password":null})", kPasswordMembers),
            R"({"new_password" :	"***","password":null})");
  EXPECT_EQ(
      maskMembers(R"({"sign":"abc","url":"https://x","value":"v","other":"o"})", kSignedMembers),
      R"({"sign":"***","url":"***","value":"***","other":"o"})");
}

TEST(SeenIdentities, EachAttemptTakesItsOwnIdentityOnce) {
  api::StartExternalAuthResult first, second;
  first.AuthorizeURL = "https://example.test/authorize?state=s1";
  second.AuthorizeURL = "https://example.test/authorize?state=s2";
  auto login = std::make_shared<api::ExternalIdentity>();
  login->Login = "ada";
  seenIdentityMap seen;
  seen.store(first, login);
  // Asking for another attempt gives null and leaves the first one's identity in place for the
  // next line.
  EXPECT_EQ(seen.take(second), nullptr);
  EXPECT_EQ(seen.take(first), login);
  EXPECT_EQ(seen.take(first), nullptr);
  EXPECT_EQ(seenIdentities().take(first), nullptr);
}

}  // namespace
}  // namespace quav::cli
