/*
 * Drives Layout, the store of per-owner folders, against real files in a temporary home that each
 * fixture test gets for itself. Under the data root, owner.json names the current owner, and a
 * folder in owners/ belongs to whoever its who.json names, whatever the folder is called. The
 * tests mix Layout calls with files planted by hand, then compare results, failure texts, modes
 * and exact bytes. Sign-ins waiting in pending.json also depend on a key kept outside the data
 * root, in SealKeyDir. One test forks several processes to check that they settle on the same
 * device id.
 */
#include "app/internal/owners/owners.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/fork_testing.h"

namespace quav::owners {
namespace {

namespace fs = std::filesystem;

// Written out rather than computed, so a change in how ID derives its value fails IDTest instead
// of passing unnoticed while existing folders lose their owner.
constexpr const char* kAcct = "a-93368b6601a756a3";  // ID("https://quav.example.com", "acct_42")
// Well formed, "a-" and sixteen hex digits, so it passes Valid without any account behind it.
constexpr const char* kOther = "a-00000000000000ff";

class OwnersTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array
  // and not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/owners_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    layout_.Root = home_ + "/data";
    layout_.SealKeyDir = home_ + "/config/quav";
    // Only the data root is made. SealKeyDir stays absent, which lets tests see whether a call
    // made it, or put a plain file in its way.
    fs::create_directories(layout_.Root);
  }
  // The key folder lies under home_ as well, so one removal takes both trees.
  void TearDown() override { fs::remove_all(home_); }

  std::string Path(const std::string& rel) const { return layout_.Root + "/" + rel; }

  // A folder under owners/ with a who.json of the given owner.
  void MakeFolder(const std::string& name, const std::string& owner,
                  const std::string& device = "dev") {
    // The folder's name and the owner in who.json are independent, so a test can give one owner's
    // folder the id of another. The owner and device are pasted into the JSON unescaped and must
    // hold no quotes or backslashes.
    fs::create_directories(Path("owners/" + name));
    base::WriteFileAtomic(Path("owners/" + name + "/who.json"),
                          R"({"owner":")" + owner + R"(","device_id":")" + device + "\"}\n");
  }

  // Every name under the data root, for checking that nothing was made.
  std::set<std::string> Tree() const {
    // Holds folders as well as files, relative to the root. It compares names only, so a changed
    // file content does not show here.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(layout_.Root)) {
      names.insert(fs::relative(e.path(), layout_.Root).string());
    }
    return names;
  }

  std::string home_;
  Layout layout_;
};

// Uses lstat, so a link would report itself and not its target. The mask drops the file type and
// keeps the permission bits: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Turns a throw into its text. The marker returned when nothing is thrown matches no expected
// message, so a missing failure shows up as a plain text mismatch.
std::string TextOfCall(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(IDTest, OneIdPerAccountWhateverTheTrailingSlashes) {
  EXPECT_EQ(ID("https://quav.example.com", "acct_42"), kAcct);
  EXPECT_EQ(ID("https://quav.example.com/", "acct_42"), kAcct);
  EXPECT_EQ(ID("https://quav.example.com///", "acct_42"), kAcct);
  EXPECT_NE(ID("https://quav.example.com", "acct_43"), kAcct);
  EXPECT_NE(ID("https://other.example.com", "acct_42"), kAcct);
  // Empty inputs still give an id of full length: 2 characters for "a-" and 16 hex digits make 18.
  EXPECT_EQ(ID("", "").size(), 18u);
  EXPECT_TRUE(Valid(ID("https://quav.example.com", "acct_42")));
}

// Hex digits may be upper or lower case, but the word "local" must match exactly. The last row
// gives its length as 6 to keep the NUL inside the string; a check that went through c_str() would
// see only "local" and accept it.
TEST(ValidTest, Table) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"local", true},
      {"a-0123456789abcdef", true},
      {"a-0123456789ABCDEF", true},
      {"Local", false},
      {"local ", false},
      {"", false},
      {"a-0123456789abcde", false},
      {"a-0123456789abcdef0", false},
      {"b-0123456789abcdef", false},
      {"a-0123456789abcdeg", false},
      {"a_0123456789abcdef", false},
      {"a-../../../../etc", false},
      {"../local", false},
      {std::string("local\0", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.id), c.want) << c.id;
}

TEST_F(OwnersTest, BadOwnerIdsAreRefusedAtEveryEntry) {
  // A real folder next to owners/, which a path escape would reach.
  MakeFolder("local", "local");
  // Done before the snapshot, so that owner.json is part of it and the later comparison covers
  // that file too.
  layout_.SetCurrent("local");
  const std::set<std::string> before = Tree();
  Who who{.Owner = "", .DeviceID = "d"};
  // Open has to refuse the id before it asks for a device id, so a call to this is itself a
  // failure.
  auto no_device = []() -> std::string {
    ADD_FAILURE() << "device id asked for";
    return "d";
  };
  for (std::string bad : {"../owners/local", "..", "a/b", "", "Local", "a-123", "/tmp/x",
                          "a-0123456789abcdef/../x"}) {
    who.Owner = bad;
    // The lambdas hold references to bad and who, which is fine because they run within the same
    // turn of the loop. "Claim to" starts from the existing folder of local, so the bad target is
    // the only ground for refusal.
    std::vector<std::pair<const char*, std::function<void()>>> entries = {
        {"SetCurrent", [&] { layout_.SetCurrent(bad); }},
        {"Dir", [&] { layout_.Dir(bad); }},
        {"Exists", [&] { layout_.Exists(bad); }},
        {"Open", [&] { layout_.Open(bad, no_device); }},
        {"Who", [&] { layout_.Who(bad); }},
        {"SetWho", [&] { layout_.SetWho(who); }},
        {"Claim from", [&] { layout_.Claim(bad, Who{.Owner = kAcct, .DeviceID = "d"}); }},
        {"Claim to", [&] { layout_.Claim("local", who); }},
        {"Tidy", [&] { layout_.Tidy(bad); }},
        {"SetPending", [&] { layout_.SetPending(bad, Pending{.Token = "t"}); }},
        {"Pending", [&] { layout_.Pending(bad); }},
        {"ClearPending", [&] { layout_.ClearPending(bad); }},
        {"Remove", [&] { layout_.Remove(bad); }},
    };
    for (const auto& [name, call] : entries) {
      // One text for all entries, with the id in quotes as given, so the empty id reads: owners:
      // "" is not an owner.
      EXPECT_EQ(TextOfCall(call), "owners: \"" + bad + "\" is not an owner") << name << " " << bad;
    }
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(layout_.Current(), "local");
  // SetPending with a bad id must fail before it gets as far as making a key.
  EXPECT_FALSE(fs::exists(layout_.SealKeyDir));
}

TEST_F(OwnersTest, CurrentOwner) {
  // With no owner.json at all the current owner is "local".
  EXPECT_EQ(layout_.Current(), "local");

  layout_.SetCurrent(kAcct);
  EXPECT_EQ(layout_.Current(), kAcct);
  EXPECT_EQ(base::ReadFile(Path("owner.json")), std::string(R"({"owner":")") + kAcct + "\"}\n");
  EXPECT_EQ(ModeOf(Path("owner.json")), 0600u);
  layout_.SetCurrent("local");
  EXPECT_EQ(layout_.Current(), "local");

  // A file that is present but does not hold a valid owner is a failure; it does not fall back to
  // "local" as a missing file does. Text after the closing brace is enough to refuse it.
  for (const char* text : {"", "garbage", "[]", R"({"owner":"../x"})", R"({"owner":7})",
                           R"({"other":"local"})", R"({"owner":"local"} trailing)"}) {
    base::WriteFileAtomic(Path("owner.json"), text);
    EXPECT_EQ(TextOfCall([&] { layout_.Current(); }),
              "owners: " + Path("owner.json") + " is not an owner file")
        << text;
  }
}

TEST_F(OwnersTest, FormerProductDataIsToldByIdentity) {
  // The old database counts only while owner.json is missing, so this has to come before any
  // SetCurrent.
  base::WriteFileAtomic(Path("qel.db"), "x");
  try {
    layout_.Current();
    FAIL() << "no failure";
  } catch (const base::Error& e) {
    // Callers can tell this failure by identity, without matching the text, which varies with the
    // data path.
    EXPECT_TRUE(base::Is(e, ErrBeforeOwnerStores));
    EXPECT_EQ(std::string(e.what()),
              "owners: the data directory is from before owner stores: " + layout_.Root +
                  " holds qel.db; move it away or set host.data_dir elsewhere (quav starts "
                  "empty)");
  }
  // Once owner.json is there the old database is not looked at.
  layout_.SetCurrent("local");
  EXPECT_EQ(layout_.Current(), "local");
}

TEST_F(OwnersTest, DirFindsTheOwnersFolderOrTheNextFreeName) {
  EXPECT_EQ(layout_.Dir(kAcct), Path(std::string("owners/") + kAcct));
  EXPECT_FALSE(layout_.Exists(kAcct));
  EXPECT_FALSE(fs::exists(Path("owners")));  // Dir makes nothing

  // The folder bearing the id holds another owner's who.json: the next count is free.
  MakeFolder(kAcct, kOther);
  // The plain name belongs to kOther, so the count starts at .2. Once .2 belongs to local as well,
  // the answer becomes .3.
  EXPECT_EQ(layout_.Dir(kAcct), Path(std::string("owners/") + kAcct + ".2"));
  MakeFolder(std::string(kAcct) + ".2", "local");
  EXPECT_EQ(layout_.Dir(kAcct), Path(std::string("owners/") + kAcct + ".3"));
  // A folder whose who.json does not parse is free to take.
  fs::create_directories(Path(std::string("owners/") + kAcct + ".3"));
  base::WriteFileAtomic(Path(std::string("owners/") + kAcct + ".3/who.json"), "{");
  EXPECT_EQ(layout_.Dir(kAcct), Path(std::string("owners/") + kAcct + ".3"));

  // A folder of any name whose who.json names the owner is the owner's.
  MakeFolder("zz-moved", kAcct);
  // A who.json naming the owner is looked for before a free name, so zz-moved wins although the .3
  // folder could still be taken.
  EXPECT_EQ(layout_.Dir(kAcct), Path("owners/zz-moved"));
  EXPECT_TRUE(layout_.Exists(kAcct));
  EXPECT_TRUE(layout_.Exists(kOther));
  // The folder called kAcct is kOther's, because who.json decides and the name does not.
  EXPECT_EQ(layout_.Dir(kOther), Path(std::string("owners/") + kAcct));
}

TEST_F(OwnersTest, OpenMakesWhoOnceAndThenReadsIt) {
  // Counts how often Open asks for a device id: once when who.json is made, and not again when it
  // can be read.
  int asked = 0;
  auto maker = [&] {
    ++asked;
    return std::string("dev_1");
  };
  Who who = layout_.Open("local", maker);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(who.Owner, "local");
  EXPECT_EQ(who.DeviceID, "dev_1");
  const std::string path = Path("owners/local/who.json");
  // Empty server, account_id and username are left out, while device_id and unsent_messages are
  // written even when empty or zero.
  EXPECT_EQ(
      base::ReadFile(path),
      "{\n  \"owner\": \"local\",\n  \"device_id\": \"dev_1\",\n  \"unsent_messages\": 0\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(Path("owners/local")), 0700u);
  // The exact set shows that Open leaves no temporary file and does not write owner.json, so
  // opening an owner does not make it current.
  EXPECT_EQ(Tree(), (std::set<std::string>{"owners", "owners/local", "owners/local/who.json"}));

  Who again = layout_.Open("local", maker);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(again.DeviceID, "dev_1");
}

TEST_F(OwnersTest, WhoRoundTripsAndReportsABadFile) {
  // No folder yet gives an empty optional and not a failure.
  EXPECT_FALSE(layout_.Who(kAcct).has_value());
  Who full{.Owner = kAcct,
           .Server = "https://quav.example.com",
           .AccountID = "acct_42",
           .Username = "ada <&>",
           .DeviceID = "dev_9",
           .UnsentMessages = 12};
  layout_.SetWho(full);
  const std::string path = Path(std::string("owners/") + kAcct + "/who.json");
  EXPECT_EQ(base::ReadFile(path),
            std::string("{\n  \"owner\": \"") + kAcct +
                "\",\n  \"server\": \"https://quav.example.com\",\n"
                "  \"account_id\": \"acct_42\",\n"
                "  \"username\": \"ada \\u003c\\u0026\\u003e\",\n"
                "  \"device_id\": \"dev_9\",\n  \"unsent_messages\": 12\n}\n");
  std::optional<Who> got = layout_.Who(kAcct);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Server, full.Server);
  EXPECT_EQ(got->AccountID, full.AccountID);
  EXPECT_EQ(got->Username, full.Username);
  EXPECT_EQ(got->DeviceID, full.DeviceID);
  EXPECT_EQ(got->UnsentMessages, 12);

  // Keys it does not know are ignored.
  base::WriteFileAtomic(path, std::string(R"({"owner":")") + kAcct +
                                  R"(","device_id":"d","extra":{"a":[1,2]},"username":null})");
  // The null username reads as an empty string, the same as a key that is absent.
  got = layout_.Who(kAcct);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeviceID, "d");
  EXPECT_EQ(got->Username, "");

  // A folder whose who.json does not read as a Who belongs to nobody.
  base::WriteFileAtomic(path, std::string(R"({"owner":")") + kAcct + R"(","device_id":5})");
  // The owner key alone would read well, but one field of the wrong type spoils the whole file, so
  // the folder no longer counts as kAcct's.
  EXPECT_FALSE(layout_.Who(kAcct).has_value());
  EXPECT_FALSE(layout_.Exists(kAcct));
}

TEST_F(OwnersTest, ClaimHandsTheFolderOverAndTidyRenamesIt) {
  layout_.Open("local", [] { return std::string("dev_local"); });
  layout_.SetCurrent("local");
  // The device id given here must not survive: Claim keeps the one already in the folder and takes
  // the account's details from this value.
  Who account{.Owner = kAcct,
              .Server = "https://quav.example.com",
              .AccountID = "acct_42",
              .DeviceID = "ignored"};
  layout_.Claim("local", account);

  std::optional<Who> who = layout_.Who(kAcct);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->DeviceID, "dev_local");
  EXPECT_EQ(who->AccountID, "acct_42");
  // Claim rewrites who.json and leaves the folder's name alone; the rename waits for Tidy.
  EXPECT_EQ(layout_.Dir(kAcct), Path("owners/local"));
  // The claimed owner was the current one, so owner.json follows it to the new id.
  EXPECT_EQ(layout_.Current(), kAcct);
  EXPECT_FALSE(layout_.Exists("local"));

  std::vector<Moved> moves = layout_.Tidy(kAcct);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].Owner, kAcct);
  EXPECT_EQ(moves[0].From, Path("owners/local"));
  EXPECT_EQ(moves[0].To, Path(std::string("owners/") + kAcct));
  EXPECT_EQ(layout_.Dir(kAcct), Path(std::string("owners/") + kAcct));
  EXPECT_EQ(layout_.Who(kAcct)->DeviceID, "dev_local");
  // The folder already bears the owner's id, so a second Tidy has nothing to move.
  EXPECT_TRUE(layout_.Tidy(kAcct).empty());

  // Claims that cannot be.
  EXPECT_EQ(TextOfCall([&] { layout_.Claim("local", account); }), "owners: no directory of local");
  // The first refusal came from the missing source, since the old folder now has another name and
  // owner. With a source back in place, the folder kAcct already has is what stands in the way.
  MakeFolder("local", "local");
  EXPECT_EQ(TextOfCall([&] { layout_.Claim("local", account); }),
            std::string("owners: ") + kAcct + " has a directory already");
  // Neither refused claim changed the current owner.
  EXPECT_EQ(layout_.Current(), kAcct);
}

TEST_F(OwnersTest, TidyMovesOnlyTheOwnersFolderAndOnlyToAFreeName) {
  EXPECT_TRUE(layout_.Tidy(kAcct).empty());  // no owners/ at all

  MakeFolder(kAcct, kOther);  // the plain name is taken by another owner
  MakeFolder("b-old", kAcct);
  MakeFolder("c-third", "local");
  // The folder b-old stays where it is: Tidy makes no move to a counted name such as .2 when the
  // plain one is taken.
  EXPECT_TRUE(layout_.Tidy(kAcct).empty());
  EXPECT_TRUE(fs::exists(Path("owners/b-old")));
  EXPECT_EQ(layout_.Who(kOther)->Owner, kOther);

  // A file under the plain name blocks too.
  fs::remove_all(Path(std::string("owners/") + kAcct));
  base::WriteFileAtomic(Path(std::string("owners/") + kAcct), "x");
  EXPECT_TRUE(layout_.Tidy(kAcct).empty());

  fs::remove(Path(std::string("owners/") + kAcct));
  // With the file gone the plain name is free, and the same call now makes exactly one move.
  ASSERT_EQ(layout_.Tidy(kAcct).size(), 1u);
  EXPECT_TRUE(fs::exists(Path(std::string("owners/") + kAcct + "/who.json")));
  EXPECT_TRUE(fs::exists(Path("owners/c-third")));  // another owner's folder never moves
}

TEST_F(OwnersTest, RemoveTakesAnotherOwnersFolderOnly) {
  layout_.Open("local", [] { return std::string("d1"); });
  layout_.Open(kAcct, [] { return std::string("d2"); });
  // Nested content makes sure the removal goes all the way down and does not stop at a folder that
  // is not empty.
  fs::create_directories(Path(std::string("owners/") + kAcct + "/nested/deeper"));
  base::WriteFileAtomic(Path(std::string("owners/") + kAcct + "/nested/deeper/quav.db"), "x");

  // No owner.json was written, so local is current by default and is protected just as if it had
  // been set.
  EXPECT_EQ(TextOfCall([&] { layout_.Remove("local"); }),
            "owners: local is the owner the host runs");
  EXPECT_TRUE(layout_.Exists("local"));

  layout_.Remove(kOther);  // no folder: nothing to do
  layout_.Remove(kAcct);
  EXPECT_FALSE(layout_.Exists(kAcct));
  EXPECT_FALSE(fs::exists(Path(std::string("owners/") + kAcct)));
  EXPECT_TRUE(layout_.Exists("local"));

  // Who is current can no longer be told, so Remove refuses even for an owner without a folder.
  // The current owner is therefore checked before the folder is looked for.
  base::WriteFileAtomic(Path("owner.json"), "bad");
  EXPECT_EQ(TextOfCall([&] { layout_.Remove(kOther); }),
            "owners: " + Path("owner.json") + " is not an owner file");
}

TEST_F(OwnersTest, PendingTokenIsSealedAtRest) {
  EXPECT_FALSE(layout_.Pending(kAcct).has_value());
  // Clearing when nothing is pending succeeds, however often it is done.
  layout_.ClearPending(kAcct);
  layout_.ClearPending(kAcct);

  Pending p{.Server = "https://quav.example.com",
            .Username = "ada",
            .AccountID = "acct_42",
            .DisplayName = "Ada",
            .Pronouns = 2,
            .Token = "tok_very_secret",
            .ExpiresAt = 1767225600000};
  // No Open came before this; SetPending makes the owner's folder itself.
  layout_.SetPending(kAcct, p);
  const std::string path = Path(std::string("owners/") + kAcct + "/pending.json");
  std::string text = base::ReadFile(path);
  EXPECT_EQ(text.find("tok_very_secret"), std::string::npos);
  // The file is checked in front of the token and behind it, since the sealed value is not known
  // to the test. A search with rfind from position 0 matches only at the start. The empty email is
  // left out.
  EXPECT_EQ(text.rfind(R"({"server":"https://quav.example.com","username":"ada",)"
                       R"("account_id":"acct_42","display_name":"Ada","pronouns":2,"token":")",
                       0),
            0u)
      << text;
  // The tail is 30 characters: the token's closing quote, the comma, the 12 of the quoted key, the
  // colon, 13 digits, the brace and the newline.
  EXPECT_EQ(text.substr(text.size() - 30), "\",\"expires_at\":1767225600000}\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  std::optional<Pending> got = layout_.Pending(kAcct);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "tok_very_secret");
  EXPECT_EQ(got->Server, p.Server);
  EXPECT_EQ(got->DisplayName, "Ada");
  EXPECT_EQ(got->Email, "");
  EXPECT_EQ(got->Pronouns, 2);
  EXPECT_EQ(got->ExpiresAt, p.ExpiresAt);

  layout_.ClearPending(kAcct);
  EXPECT_FALSE(layout_.Pending(kAcct).has_value());
  layout_.ClearPending(kAcct);
}

TEST_F(OwnersTest, NoKeyNoPending) {
  // The key's folder cannot be made: the sign-in is not kept at all rather than kept plain.
  base::WriteFileAtomic(home_ + "/config", "a file where the folder goes");
  EXPECT_TRUE(base::ThrowsErrno(
      [&] { layout_.SetPending(kAcct, Pending{.Server = "s", .Token = "tok_plain"}); }, ENOTDIR));
  EXPECT_FALSE(fs::exists(Path(std::string("owners/") + kAcct + "/pending.json")));
}

TEST_F(OwnersTest, PendingThatDoesNotOpenIsRefused) {
  layout_.SetPending("local", Pending{.Server = "s", .Token = "tok"});
  const std::string path = Path("owners/local/pending.json");
  const std::string good = base::ReadFile(path);
  // The searched text is 9 characters long, so at is the index of the first character of the
  // sealed token.
  size_t at = good.find("\"token\":\"") + 9;

  std::string tampered = good;
  // Swaps one character for a different one that is also valid base64, so the refusal has to come
  // from the seal and not from decoding. This needs a sealed token of more than 40 characters.
  tampered[at + 40] = tampered[at + 40] == 'A' ? 'B' : 'A';
  // Puts base64 text that was never sealed in place of everything up to the token's closing quote.
  std::string plain = good.substr(0, at) + "dG9r" + good.substr(good.find('"', at));

  // Shares the data root but has its own key folder. Storing a sign-in for kOther makes a key
  // there, so the later read fails because the key is wrong and not because it is missing.
  Layout foreign = layout_;
  foreign.SealKeyDir = home_ + "/someone-else";
  foreign.SetPending(kOther, Pending{.Token = "makes another key"});

  struct Case {
    const char* name;
    const Layout* layout;
    std::string file;
  } cases[] = {
      {"a changed token", &layout_, tampered},
      {"a token stored unsealed", &layout_, plain},
      {"a token that is not base64", &layout_, good.substr(0, at) + "!!" + good.substr(at + 2)},
      {"another user's key", &foreign, good},
      {"not JSON", &layout_, "{\"server\":"},
      {"a text where a number goes", &layout_, R"({"expires_at":"soon","token":""})"},
  };
  for (const auto& c : cases) {
    base::WriteFileAtomic(path, c.file);
    std::string text = TextOfCall([&] { c.layout->Pending("local"); });
    // Only the start, with the file's path, is fixed; what follows may differ by cause.
    EXPECT_EQ(text.rfind("owners: " + path + ": ", 0), 0u) << c.name << ": " << text;
  }
}

TEST_F(OwnersTest, StoresAndAll) {
  // The path is returned even though owners/ does not exist yet, with an empty list and no
  // failure.
  auto [dir, names] = layout_.Stores();
  EXPECT_EQ(dir, Path("owners"));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(layout_.All().empty());

  MakeFolder("zeta", "local", "d-local");
  MakeFolder("alpha", kOther, "d-other");
  MakeFolder("mid", kAcct, "d-acct");
  MakeFolder("bad-owner", "../x");
  fs::create_directories(Path("owners/empty"));
  base::WriteFileAtomic(Path("owners/a-file"), "x");
  fs::create_directories(Path("owners/broken"));
  base::WriteFileAtomic(Path("owners/broken/who.json"), "not json");

  std::tie(dir, names) = layout_.Stores();
  // Sorted by name, not in the order of creation. Plain files are left out, but folders with a
  // missing or bad who.json are listed.
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha", "bad-owner", "broken", "empty", "mid", "zeta"}));
  std::vector<Who> all = layout_.All();
  // Of the six folders, bad-owner, broken and empty yield no valid owner. The other three keep the
  // order of their folder names: alpha, mid, zeta.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Owner, kOther);
  EXPECT_EQ(all[1].Owner, kAcct);
  EXPECT_EQ(all[2].Owner, "local");
  EXPECT_EQ(all[2].DeviceID, "d-local");
}

TEST_F(OwnersTest, NoTemporaryFileStaysBehindAFailedWrite) {
  layout_.Open("local", [] { return std::string("d"); });
  // A folder in the place of the file makes the commit fail; the old state stays whole.
  fs::create_directories(Path("owner.json/inner"));
  EXPECT_TRUE(base::ThrowsErrno([&] { layout_.SetCurrent("local"); }, EISDIR));
  for (const auto& e : fs::directory_iterator(layout_.Root)) {
    // A leftover would start with ".owner.json." and lie beside the file it was to replace, so the
    // root's own entries are enough to look at.
    EXPECT_NE(e.path().filename().string().rfind(".owner.json.", 0), 0u) << e.path();
  }
}

// Two processes opening one new owner at once: one writes who.json, the other answers with the
// winner's device id.
TEST_F(OwnersTest, ProcessesOpeningANewOwnerAgreeOnOneDeviceId) {
  constexpr int kChildren = 6;
  for (int round = 0; round < 5; ++round) {
    // A new owner each round, so the race is always over a missing who.json. Round 0 gives
    // a-0000000000000001, padded to the length Valid asks for.
    const std::string owner = fmt::format("a-{:016x}", round + 1);
    // A child that fails exits 1.
    const std::vector<int> statuses = base::ForkAtOnce(kChildren, [&](int i) {
      // Each child offers a device id of its own, so two winners would show as different answers.
      Who who = layout_.Open(owner, [i] { return "dev_" + std::to_string(i); });
      // Children share no memory with the parent, so they answer through files, kept outside the
      // data root.
      base::WriteFileAtomic(fmt::format("{}/answer.{}.{}", home_, round, i), who.DeviceID);
      return 0;
    });
    for (int status : statuses) {
      // Stops the test here, because a child that failed may have left no answer to read below.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::optional<Who> stored = layout_.Who(owner);
    ASSERT_TRUE(stored);
    for (int i = 0; i < kChildren; ++i) {
      EXPECT_EQ(base::ReadFile(fmt::format("{}/answer.{}.{}", home_, round, i)), stored->DeviceID)
          << "round " << round << " child " << i;
    }
    // One folder, one who.json, no temporary names.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Path("owners/" + owner))) {
      names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"who.json"});
  }
}

// The owner files byte for byte, and what reading them tolerates and refuses: folders made by
// earlier runs must keep reading back the same.
TEST_F(OwnersTest, WhoFileForm) {
  layout_.SetWho(Who{.Owner = kAcct, .Username = "a\u2028b\"\x01\xff<", .UnsentMessages = -1});
  const std::string path = Path(std::string("owners/") + kAcct + "/who.json");
  EXPECT_EQ(base::ReadFile(path), std::string("{\n  \"owner\": \"") + kAcct +
                                      "\",\n  \"username\": \"a\\u2028b\\\"\\u0001\\ufffd\\u003c\","
                                      "\n  \"device_id\": \"\",\n  \"unsent_messages\": -1\n}\n");

  // Left without its closing brace, so that each case can add keys, close it, or leave it cut
  // short.
  const std::string own = std::string(R"({"owner":")") + kAcct + "\"";
  struct Case {
    std::string text;
    bool read;
    std::string device = "";
    int64_t unsent = 0;
    std::string username = "";
  };
  // Keys match by exact case, null counts as absent, and the last of two equal keys wins, so "a"
  // then "b" gives "b". Counts must be written as integers that fit 64 bits: -9223372036854775808
  // reads, while 9223372036854775808 and 1.0 spoil the file. A raw bad byte and a lone surrogate
  // each become one U+FFFD.
  const Case cases[] = {
      {own + R"(,"device_id":"d"})", true, "d"},
      {" \n" + own + ",\"device_id\":\"d\"}\n\n", true, "d"},
      {own + R"(,"device_id":null,"unsent_messages":null,"server":null})", true},
      {own + R"(,"extra":{"a":[1,{"b":null}]},"Username":"x","DEVICE_ID":"y"})", true},
      {own + R"(,"unsent_messages":-9223372036854775808})", true, "", INT64_MIN},
      {own + R"(,"device_id":"a","device_id":"b"})", true, "b"},
      {own + ",\"username\":\"\xff\\ud800\"}", true, "", 0, "\ufffd\ufffd"},
      {own + R"(,"unsent_messages":1.0})", false},
      {own + R"(,"unsent_messages":9223372036854775808})", false},
      {own + R"(,"unsent_messages":"3"})", false},
      {own + R"(,"server":5})", false},
      {own + R"(,"username":["x"]})", false},
      {own + "} x", false},
      {own + "}{}", false},
      {own, false},
      {"[" + own + "}]", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The folder exists already because SetWho made it above.
    base::WriteFileAtomic(path, c.text);
    std::optional<Who> got = layout_.Who(kAcct);
    ASSERT_EQ(got.has_value(), c.read);
    if (!got) continue;
    EXPECT_EQ(got->Owner, kAcct);
    EXPECT_EQ(got->DeviceID, c.device);
    EXPECT_EQ(got->UnsentMessages, c.unsent);
    EXPECT_EQ(got->Username, c.username);
    EXPECT_EQ(got->Server, "");
  }
}

TEST_F(OwnersTest, PendingFileForm) {
  layout_.SetPending("local", Pending{.Email = "e<", .Pronouns = -1, .Token = "tok"});
  const std::string path = Path("owners/local/pending.json");
  const std::string good = base::ReadFile(path);
  // Here server, username and account_id are written even when empty, unlike in who.json, while
  // the empty display name is left out.
  const std::string head = R"({"server":"","username":"","account_id":"","email":"e\u003c",)"
                           R"("pronouns":-1,"token":")";
  ASSERT_EQ(good.rfind(head, 0), 0u) << good;
  ASSERT_TRUE(good.ends_with("\",\"expires_at\":0}\n")) << good;
  // Cut from a file SetPending wrote, because the cases below need a token that opens with this
  // key.
  const std::string token = good.substr(head.size(), good.find('"', head.size()) - head.size());

  const std::string tok = R"("token":")" + token + "\"";
  struct Case {
    std::string text;
    bool read;
    std::string server = "";
    int64_t expires = 0;
  };
  // Keys follow the rules of who.json: "Server" is ignored beside "server", and null leaves the
  // default. A bad file throws here, whereas a bad who.json only reads as no owner.
  const Case cases[] = {
      {"{" + tok + "}", true},
      {"{" + tok + R"(,"server":"s","Server":"S","extra":[{}],"expires_at":-4})", true, "s", -4},
      {"{" + tok + R"(,"pronouns":null,"email":null,"server":null})", true},
      {"{" + tok + R"(,"pronouns":2.5})", false},
      {"{" + tok + R"(,"expires_at":"1"})", false},
      {"{" + tok + R"(,"email":1})", false},
      {"{" + tok + "} {}", false},
      {"[{" + tok + "}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::WriteFileAtomic(path, c.text);
    std::optional<Pending> got;
    std::string failure = TextOfCall([&] { got = layout_.Pending("local"); });
    if (!c.read) {
      EXPECT_EQ(failure.rfind("owners: " + path + ": ", 0), 0u) << failure;
      continue;
    }
    ASSERT_EQ(failure, "<no failure>");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Token, "tok");
    EXPECT_EQ(got->Server, c.server);
    EXPECT_EQ(got->ExpiresAt, c.expires);
    EXPECT_EQ(got->Pronouns, 0);
    EXPECT_EQ(got->Email, "");
  }
}

TEST_F(OwnersTest, OwnerFileReadings) {
  // A null owner changes nothing, before or after a real one, but a later string replaces an
  // earlier one, so "nobody" gets the file refused. The number 1.5e999 is beyond a double's range,
  // yet does no harm under an unknown key. A nullptr marks a text that must be refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"owner":"local","x":[1,{"y":null}]})", "local"},
      {R"( {"owner":null,"owner":"local"} )", "local"},
      {R"({"owner":"local","owner":null})", "local"},
      {R"({"Owner":"local"})", nullptr},
      {R"({"owner":"local","owner":"nobody"})", nullptr},
      {R"({"owner":"local","n":1.5e999})", "local"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    base::WriteFileAtomic(Path("owner.json"), text);
    std::string got;
    std::string failure = TextOfCall([&] { got = layout_.Current(); });
    if (want == nullptr) {
      EXPECT_EQ(failure, "owners: " + Path("owner.json") + " is not an owner file");
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace quav::owners
