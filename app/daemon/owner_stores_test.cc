/*
 * Runs OpenOwner, OwnerStores and TakePending against real files in a temporary folder and checks
 * both what the object answers and what is left on disk. The base fixture owns the data folder and
 * the seal key's place, and a second fixture adds an opened store with a counting restart hook. A
 * call of OpenOwner stands for a start of the host, so a test plays several starts by opening the
 * same folder again. What a store serves and what owner.json names are checked apart, because
 * Switch changes the file and not the running store, while Claim changes both. Refused calls are
 * checked by comparing files before and after.
 */
#include "app/daemon/owner_stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAcct = "a-93368b6601a756a3";
// Sorts before kAcct, which the test of Kept relies on when it expects this owner first.
constexpr const char* kOther = "a-00000000000000ff";
// A distinctive text, so that a search of the pending file can show the token is not written there
// in the clear.
constexpr const char* kToken = "tok_secret_7f3a";

class OwnerStoresTest : public ::testing::Test {
 protected:
  // The data folder is made here because Files walks it, and the walk throws on a folder that does
  // not exist. The seal key's folder is only named, not made, and lies outside the data folder:
  // Files cannot see a key appear, so a test that cares checks that path itself.
  OwnerStoresTest() {
    data_ = tmp_.path() + "/data";
    fs::create_directories(data_);
    seal_.SealKeyDir = tmp_.path() + "/config/quav";
  }

  // The layout the stores stand on, for reading back what they wrote.
  owners::Layout Lay() const {
    // Built anew from the files' place on each call and sharing nothing with an OwnerStores under
    // test, so Lay().Current() tells what owner.json says and not what a store has in memory.
    owners::Layout l = seal_;
    l.Root = data_;
    return l;
  }

  std::unique_ptr<OwnerStores> Open() {
    auto [stores, who] = OpenOwner(data_, seal_);
    // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
    // cannot be copied.
    return std::move(stores);
  }

  std::string Path(const std::string& rel) const { return data_ + "/" + rel; }

  std::string Read(const std::string& rel) const { return base::ReadFile(Path(rel)); }

  // The folder name and the owner inside the JSON are given apart, so a test can lay a record that
  // does not match its folder, or one that does not parse.
  void WriteWho(const std::string& folder, const std::string& json) {
    fs::create_directories(Path("owners/" + folder));
    base::WriteFileAtomic(Path("owners/" + folder + "/who.json"), json + "\n");
  }

  // Every file under the data folder with its content, for telling that nothing changed.
  std::map<std::string, std::string> Files() const {
    // Keyed by relative path, so comparing two snapshots does not depend on the order the file
    // system lists entries in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      std::string rel = fs::relative(e.path(), data_).string();
      // Folders are entered too, so that a new empty folder also makes two snapshots differ.
      files[rel] = e.is_regular_file() ? base::ReadFile(e.path().string()) : "<dir>";
    }
    return files;
  }

  // The account is fixed and just the device id varies, since that is the field Switch compares
  // with a kept record.
  static owners::Who AcctWho(const std::string& device) {
    return owners::Who{.Owner = kAcct,
                       .Server = "https://quav.example.com",
                       .AccountID = "acct_42",
                       .Username = "wren",
                       .DeviceID = device};
  }

  static owners::Pending Sign() {
    return owners::Pending{.Server = "https://quav.example.com",
                           .Username = "wren",
                           .AccountID = "acct_42",
                           .DisplayName = "Wren",
                           .Token = kToken,
                           .ExpiresAt = 1700000000000};
  }

  base::TempDir tmp_{"owner_stores_test"};
  std::string data_;
  // The layout without its Root: OpenOwner sets that from the data folder, and Lay does the same
  // for reading back.
  owners::Layout seal_;
};

// "dev_" and 32 lowercase hexadecimal digits.
bool IsDeviceID(const std::string& id) {
  // 4 characters of prefix and 32 digits make 36. The size is checked first, so begin() + 4 below
  // stays within the string.
  if (id.size() != 36 || id.compare(0, 4, "dev_") != 0) return false;
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(OwnerStoresTest, OpenOwnerStartsLocalAndKeepsItsDeviceID) {
  auto [stores, who] = OpenOwner(data_, seal_);
  EXPECT_EQ(stores->Current(), "local");
  EXPECT_EQ(stores->MovedFrom(), "");
  EXPECT_EQ(stores->layout().Root, data_);
  EXPECT_EQ(who.Owner, "local");
  EXPECT_TRUE(IsDeviceID(who.DeviceID)) << who.DeviceID;
  EXPECT_TRUE(fs::exists(Path("owners/local/who.json")));

  // The second start must read the id from who.json; minting again would cut the device off from
  // the id its store was made with.
  auto [again, who2] = OpenOwner(data_, seal_);
  EXPECT_EQ(who2.DeviceID, who.DeviceID);
  EXPECT_EQ(again->MovedFrom(), "");
}

TEST_F(OwnerStoresTest, OpenOwnerOpensTheOwnerOfOwnerJSON) {
  Lay().SetCurrent(kAcct);
  // The id is not in the form of a minted one, so finding it again proves it was read from the
  // record.
  WriteWho(kAcct, R"({"owner":"a-93368b6601a756a3","device_id":"dev_kept","username":"wren"})");
  auto [stores, who] = OpenOwner(data_, seal_);
  EXPECT_EQ(stores->Current(), kAcct);
  EXPECT_EQ(who.DeviceID, "dev_kept");
  EXPECT_EQ(who.Username, "wren");
}

TEST_F(OwnerStoresTest, OpenOwnerFailsUnchangedAndMakesNothing) {
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::string says;
  };
  // The lambdas call Path when they run, not here, so each writes into the folder the loop has
  // just made again.
  const std::vector<Case> cases = {
      {"owner.json not JSON", [&] { base::WriteFileAtomic(Path("owner.json"), "{"); },
       "is not an owner file"},
      {"owner.json names no owner",
       [&] { base::WriteFileAtomic(Path("owner.json"), R"({"owner":"../x"})"); },
       "is not an owner file"},
      {"a data folder from before owner folders",
       [&] { base::WriteFileAtomic(Path("qel.db"), "x"); }, "from before owner stores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so a bad file of the case before cannot be what makes
    // this one fail.
    fs::remove_all(data_);
    fs::create_directories(data_);
    c.lay();
    // Taken after the bad file is laid: the failed start must neither mend that file nor leave an
    // owners folder beside it.
    auto before = Files();
    EXPECT_TRUE(base::ThrowsText([&] { OpenOwner(data_, seal_); }, c.says));
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(OwnerStoresTest, ClaimIsCurrentAtOnceAndTheNextStartMovesTheFolder) {
  auto [stores, local] = OpenOwner(data_, seal_);
  // The device id given here differs from the folder's on purpose; the checks below show that the
  // folder's id wins.
  stores->Claim(AcctWho("dev_ignored"));
  EXPECT_EQ(stores->Current(), kAcct);
  EXPECT_EQ(Lay().Current(), kAcct);
  // The folder keeps its name until the next start; the device id stays the folder's.
  std::optional<owners::Who> claimed = Lay().Who(kAcct);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->DeviceID, local.DeviceID);
  EXPECT_TRUE(fs::exists(Path("owners/local/who.json")));

  auto [next, who] = OpenOwner(data_, seal_);
  EXPECT_EQ(next->Current(), kAcct);
  // MovedFrom is the full path of the old folder, not its bare name.
  EXPECT_EQ(next->MovedFrom(), Path("owners/local"));
  EXPECT_EQ(who.DeviceID, local.DeviceID);
  EXPECT_EQ(who.Username, "wren");
  EXPECT_TRUE(fs::exists(Path(std::string("owners/") + kAcct + "/who.json")));
  EXPECT_FALSE(fs::exists(Path("owners/local")));

  // The folder already bears its owner's name, so this start moves nothing and MovedFrom is empty
  // again.
  auto [third, who3] = OpenOwner(data_, seal_);
  EXPECT_EQ(third->MovedFrom(), "");
}

TEST_F(OwnerStoresTest, ClaimFailureLeavesCurrent) {
  auto stores = Open();
  WriteWho(kAcct, R"({"owner":"a-93368b6601a756a3","device_id":"dev_a"})");
  EXPECT_TRUE(base::ThrowsText([&] { stores->Claim(AcctWho("dev_x")); },
                               "owners: a-93368b6601a756a3 has a directory already"));
  // Claim sets the owner in memory after the layout's part has succeeded, so a throw there leaves
  // memory and owner.json in agreement.
  EXPECT_EQ(stores->Current(), "local");
  EXPECT_EQ(Lay().Current(), "local");
}

// A stores object over `data_` whose restart hook counts its calls.
class SwitchTest : public OwnerStoresTest {
 protected:
  SwitchTest() {
    auto [s, who] = OpenOwner(data_, seal_);
    stores_ = std::move(s);
    local_ = who;
    // The hook asks the stores again, as the serving host may: it must be called without the
    // lock held.
    stores_->SetRestart([this] {
      // Records which owner the store still reports at the moment the hook runs.
      served_at_restart_ = stores_->Current();
      ++restarts_;
    });
  }

  std::unique_ptr<OwnerStores> stores_;
  owners::Who local_;
  std::atomic<int> restarts_{0};
  std::string served_at_restart_;
};

TEST_F(SwitchTest, ToAnOwnerWithoutAFolderWritesItsFilesAndLeaves) {
  stores_->Switch(kAcct, AcctWho(local_.DeviceID), Sign(), 3);

  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(served_at_restart_, "local");
  EXPECT_EQ(stores_->Current(), "local");  // served until the host leaves
  EXPECT_EQ(Lay().Current(), kAcct);
  std::optional<owners::Who> who = Lay().Who(kAcct);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->DeviceID, local_.DeviceID);
  EXPECT_EQ(who->Server, "https://quav.example.com");
  EXPECT_EQ(who->AccountID, "acct_42");
  EXPECT_EQ(who->Username, "wren");
  // The 3 passed to Switch belongs to the owner being left and must not end up in the target's
  // record.
  EXPECT_EQ(who->UnsentMessages, 0);
  std::optional<owners::Pending> pending = Lay().Pending(kAcct);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Token, kToken);
  EXPECT_EQ(pending->DisplayName, "Wren");
  EXPECT_EQ(pending->ExpiresAt, 1700000000000);
  // The owner left keeps its count of unsent messages for the owner list.
  EXPECT_EQ(Lay().Who("local")->UnsentMessages, 3);
}

TEST_F(SwitchTest, BackToAKeptOwnerKeepsItsDeviceAndCount) {
  WriteWho(kAcct, R"({"owner":"a-93368b6601a756a3","server":"https://old.example.com",)"
                  R"("account_id":"acct_old","username":"old","device_id":")" +
                      local_.DeviceID + R"(","unsent_messages":7})");
  owners::Who given = AcctWho(local_.DeviceID);
  // A count in the given record must lose to the kept one: Switch starts from the kept record and
  // takes over server, account id and user name, so 7 stays and 99 is dropped.
  given.UnsentMessages = 99;
  stores_->Switch(kAcct, given, std::nullopt, 0);

  EXPECT_EQ(restarts_.load(), 1);
  owners::Who who = *Lay().Who(kAcct);
  EXPECT_EQ(who.DeviceID, local_.DeviceID);
  EXPECT_EQ(who.UnsentMessages, 7);
  EXPECT_EQ(who.Server, "https://quav.example.com");
  EXPECT_EQ(who.AccountID, "acct_42");
  EXPECT_EQ(who.Username, "wren");
  EXPECT_FALSE(Lay().Pending(kAcct).has_value());
  EXPECT_EQ(Lay().Current(), kAcct);
}

TEST_F(SwitchTest, AKeptOwnerOfAnotherDeviceIsRefused) {
  const std::string kept =
      R"({"owner":"a-93368b6601a756a3","device_id":"dev_elsewhere","unsent_messages":2})";
  WriteWho(kAcct, kept);
  const std::string who_before = Read(std::string("owners/") + kAcct + "/who.json");

  EXPECT_TRUE(base::ThrowsText(
      [&] { stores_->Switch(kAcct, AcctWho(local_.DeviceID), Sign(), 5); },
      "daemon: owner a-93368b6601a756a3 has device dev_elsewhere, not " + local_.DeviceID));
  EXPECT_EQ(restarts_.load(), 0);
  // The device check throws before SetCurrent, so owner.json was not made, and a layout without
  // that file answers "local".
  EXPECT_FALSE(fs::exists(Path("owner.json")));
  EXPECT_EQ(Lay().Current(), "local");
  // The target's files are compared rather than the whole tree, because Switch saves the count of
  // the owner being left before it reaches the device check.
  EXPECT_EQ(Read(std::string("owners/") + kAcct + "/who.json"), who_before);
  EXPECT_FALSE(Lay().Pending(kAcct).has_value());
}

TEST_F(SwitchTest, AFailedWriteKeepsWhatWasWrittenAndDoesNotLeave) {
  // The seal key cannot be made under a plain file, so the pending record cannot be written.
  base::WriteFileAtomic(tmp_.path() + "/plain", "x");
  // Same data folder, different key place: opening works as usual and the failure comes when
  // Switch seals the token.
  owners::Layout broken = seal_;
  broken.SealKeyDir = tmp_.path() + "/plain/quav";
  auto [stores, who] = OpenOwner(data_, broken);
  stores->SetRestart([this] { ++restarts_; });

  EXPECT_TRUE(
      base::ThrowsErrno([&, &stores = stores,
                         &who = who] { stores->Switch(kAcct, AcctWho(who.DeviceID), Sign(), 4); },
                        ENOTDIR));
  EXPECT_EQ(restarts_.load(), 0);
  // Switch writes the left owner's count, then the target's record, then the pending sign-in, and
  // owner.json last. A failure at the third step therefore leaves the first two on disk while the
  // next start still opens the old owner.
  EXPECT_EQ(Lay().Current(), "local");
  EXPECT_TRUE(Lay().Who(kAcct).has_value());  // written before the failure, and left
  EXPECT_EQ(Lay().Who("local")->UnsentMessages, 4);
}

TEST_F(OwnerStoresTest, ASwitchWithoutAHookOnlyWritesTheFiles) {
  auto [stores, who] = OpenOwner(data_, seal_);
  // With no hook set the stored function is empty, and Switch tests it before the call; calling an
  // empty std::function would throw.
  stores->Switch(kAcct, AcctWho(who.DeviceID), std::nullopt, 0);
  EXPECT_EQ(stores->Current(), "local");
  EXPECT_EQ(Lay().Current(), kAcct);

  // The next start is the new owner's.
  auto [next, next_who] = OpenOwner(data_, seal_);
  EXPECT_EQ(next->Current(), kAcct);
  EXPECT_EQ(next_who.DeviceID, who.DeviceID);
}

TEST_F(SwitchTest, SignOutToLocalWithItsOwnDevice) {
  stores_->Switch(kAcct, AcctWho(local_.DeviceID), Sign(), 0);
  auto [signed_in, acct] = OpenOwner(data_, seal_);
  // A counter of its own, since the fixture's already stands at 1 from the first switch.
  int restarts = 0;
  signed_in->SetRestart([&] { ++restarts; });

  // The id has to come from Device: local has a kept record, and Switch refuses any other id for
  // it.
  auto [device, found] = signed_in->Device("local");
  ASSERT_TRUE(found);
  signed_in->Switch("local", owners::Who{.Owner = "local", .DeviceID = device}, std::nullopt, 6);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(Lay().Current(), "local");
  EXPECT_EQ(Lay().Who(kAcct)->UnsentMessages, 6);
  EXPECT_EQ(Lay().Who("local")->DeviceID, local_.DeviceID);
}

TEST_F(OwnerStoresTest, OthersLeavesOutTheCurrentAndUnreadableFolders) {
  auto stores = Open();
  WriteWho(kOther, R"({"owner":"a-00000000000000ff","device_id":"d1","unsent_messages":4})");
  // The folder is named x but the record names the account, so the list must go by the record.
  WriteWho("x", R"({"owner":"a-93368b6601a756a3","server":"https://quav.example.com",)"
                R"("username":"wren","account_id":"acct_42","device_id":"d2"})");
  WriteWho("broken", "{not json");
  WriteWho("stranger", R"({"owner":"../etc","device_id":"d3"})");
  fs::create_directories(Path("owners/empty"));

  std::vector<OwnerOnDevice> others = stores->Kept();
  // Of six folders two remain: local is current, broken does not parse, stranger names no valid
  // owner and empty has no who.json.
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].Owner, kOther);
  EXPECT_EQ(others[0].UnsentMessages, 4);
  EXPECT_EQ(others[0].Server, "");
  EXPECT_EQ(others[1].Owner, kAcct);
  EXPECT_EQ(others[1].Server, "https://quav.example.com");
  EXPECT_EQ(others[1].Username, "wren");
  EXPECT_EQ(others[1].UnsentMessages, 0);
}

TEST_F(OwnerStoresTest, OthersCarriesCountsPastThirtyTwoBitsAsTheLargest) {
  auto stores = Open();
  WriteWho(kOther,
           R"({"owner":"a-00000000000000ff","device_id":"d","unsent_messages":4294967297})");
  std::vector<OwnerOnDevice> others = stores->Kept();
  ASSERT_EQ(others.size(), 1u);
  // 4294967297 is 2^32 + 1. A plain cast to 32 bits would give 1, while the clamp gives
  // 2147483647.
  EXPECT_EQ(others[0].UnsentMessages, std::numeric_limits<int32_t>::max());
}

TEST_F(OwnerStoresTest, DeviceOfAKeptOwnerAndOfANewOne) {
  auto stores = Open();
  WriteWho(kOther, R"({"owner":"a-00000000000000ff","device_id":"dev_kept"})");
  EXPECT_EQ(stores->Device(kOther), std::make_pair(std::string("dev_kept"), true));

  auto before = Files();
  auto [first, found1] = stores->Device(kAcct);
  auto [second, found2] = stores->Device(kAcct);
  EXPECT_FALSE(found1);
  EXPECT_FALSE(found2);
  EXPECT_TRUE(IsDeviceID(first)) << first;
  EXPECT_TRUE(IsDeviceID(second)) << second;
  // With no folder to read from, each call mints a new id, so a caller must hold on to the one it
  // got and pass it to Switch.
  EXPECT_NE(first, second);
  EXPECT_EQ(Files(), before);  // stored nowhere
}

TEST_F(OwnerStoresTest, RemoveAnotherOwnerButNotTheCurrent) {
  auto stores = Open();
  WriteWho(kOther, R"({"owner":"a-00000000000000ff","device_id":"d"})");
  // A nested folder makes sure Remove takes the whole tree, not just who.json.
  fs::create_directories(Path(std::string("owners/") + kOther + "/sessions"));

  EXPECT_TRUE(stores->Remove(kOther));
  EXPECT_FALSE(fs::exists(Path(std::string("owners/") + kOther)));
  // The folder is gone by now, so this answers false instead of throwing.
  EXPECT_FALSE(stores->Remove(kOther));
  // The id is valid and its folder exists, so the refusal comes from the layout's own Remove.
  EXPECT_TRUE(base::ThrowsText([&] { stores->Remove("local"); },
                               "owners: local is the owner the host runs"));
  EXPECT_TRUE(fs::exists(Path("owners/local/who.json")));
}

TEST_F(SwitchTest, BadOwnerIDsAreRefusedBeforeAnyFileChanges) {
  WriteWho(kOther, R"({"owner":"a-00000000000000ff","device_id":"d"})");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string says;
  };
  owners::Who bad_who = AcctWho(local_.DeviceID);
  // Used as both target and record in one case below: the two agree there, so the id check alone
  // can refuse it.
  bad_who.Owner = "../x";
  owners::Who other_who = AcctWho(local_.DeviceID);
  // A valid id of another owner, which passes for an owner and is refused because it differs from
  // the target.
  other_who.Owner = kOther;
  const std::vector<Case> cases = {
      {"Remove", [&] { stores_->Remove("../x"); }, R"(owners: "../x" is not an owner)"},
      {"Remove of an empty id", [&] { stores_->Remove(""); }, R"(owners: "" is not an owner)"},
      {"Device", [&] { stores_->Device("a-zz"); }, R"(owners: "a-zz" is not an owner)"},
      {"Claim", [&] { stores_->Claim(bad_who); }, R"(owners: "../x" is not an owner)"},
      {"Switch to a bad target", [&] { stores_->Switch("../x", bad_who, Sign(), 9); },
       R"(owners: "../x" is not an owner)"},
      {"Switch with a bad record", [&] { stores_->Switch(kAcct, bad_who, Sign(), 9); },
       R"(daemon: switch to a-93368b6601a756a3 given the record of "../x")"},
      {"Switch with another owner's record", [&] { stores_->Switch(kAcct, other_who, Sign(), 9); },
       R"(daemon: switch to a-93368b6601a756a3 given the record of "a-00000000000000ff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is not reset between cases, so the snapshot is taken anew for each and a change
    // is blamed on the right call.
    auto before = Files();
    EXPECT_TRUE(base::ThrowsText(c.call, c.says));
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(stores_->Current(), "local");
  }
  EXPECT_EQ(restarts_.load(), 0);
  // Files does not reach this folder. Its absence shows that no refused Switch got as far as
  // sealing the sign-in it was given.
  EXPECT_FALSE(fs::exists(seal_.SealKeyDir));
}

TEST_F(OwnerStoresTest, TakePending) {
  auto stores = Open();
  std::vector<owners::Pending> adopted;
  auto adopt = [&](const owners::Pending& p) { adopted.push_back(p); };

  // Nothing waits: nothing is called.
  TakePending(*stores, adopt);
  EXPECT_TRUE(adopted.empty());

  Lay().SetPending("local", Sign());
  // No account link: the sign-in stays for a start that has one.
  TakePending(*stores, nullptr);
  EXPECT_TRUE(Lay().Pending("local").has_value());

  TakePending(*stores, adopt);
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].Token, kToken);
  EXPECT_EQ(adopted[0].AccountID, "acct_42");
  EXPECT_FALSE(Lay().Pending("local").has_value());
  // The record was cleared after the adopt above, so the same sign-in is not handed out twice.
  TakePending(*stores, adopt);
  EXPECT_EQ(adopted.size(), 1u);
}

TEST_F(OwnerStoresTest, TakePendingThatFailsKeepsTheRecord) {
  auto stores = Open();
  Lay().SetPending("local", Sign());
  // The whole text is kept, so the check after the failure shows the record was neither cleared
  // nor written again.
  const std::string file = Read("owners/local/pending.json");
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        // The throw leaves TakePending before it reaches ClearPending.
        TakePending(*stores, [](const owners::Pending&) { throw base::Error("link: down"); });
      },
      "link: down"));
  EXPECT_EQ(Read("owners/local/pending.json"), file);
  EXPECT_EQ(file.find(kToken), std::string::npos);  // sealed at rest

  // A record that does not open fails the start, and stays.
  base::WriteFileAtomic(Path("owners/local/pending.json"),
                        R"({"server":"s","username":"u","account_id":"a","token":"AAAA",)"
                        R"("expires_at":1})");
  bool called = false;
  EXPECT_TRUE(base::ThrowsText(
      [&] { TakePending(*stores, [&](const owners::Pending&) { called = true; }); },
      "pending.json"));
  // Reading the record throws before adopt is reached, so no half-read sign-in is handed on.
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::exists(Path("owners/local/pending.json")));
}

}  // namespace
}  // namespace quav::daemon
