// Device notes through the service: their checks, places, receipts and recall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/module/memory/service/service.h"
#include "app/module/memory/service/service_testing.h"
#include "server/api/model/common.h"
#include "server/api/model/device_memory.h"

namespace quav::memory::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Calls the service directly, with no routes in between, so a refusal reaches the test as the
// exception the service threw.
class DeviceTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since NewService comes from it.
    ServiceTest::SetUp();
    s_ = NewService();
  }
  // A request that passes every check as it stands, so that a test can spoil one field and know
  // which check answered. The default is a device note without a folder.
  static api::NoteDeviceMemoryRequest Note(
      std::string command, std::string title,
      api::DeviceMemoryScope scope = api::DeviceMemoryScope::DEVICE,
      std::optional<std::string> workdir = std::nullopt) {
    api::NoteDeviceMemoryRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = std::move(command);
    req.Title = std::move(title);
    // The text follows the title, so two notes with different titles differ in their text as well.
    req.Text = "the text of " + req.Title;
    req.Scope = scope;
    req.Workdir = std::move(workdir);
    return req;
  }
  // Arguments left out stay unset in the request, so the service's own defaults for scope and
  // limit apply. The titles come back in the order the service gave them.
  std::vector<std::string> Recall(std::optional<std::string> query,
                                  std::optional<api::DeviceMemoryScope> scope = std::nullopt,
                                  std::optional<std::string> workdir = std::nullopt,
                                  std::optional<int32_t> limit = std::nullopt) {
    api::RecallDeviceMemoriesRequest req;
    req.Query = std::move(query);
    req.Scope = scope;
    req.Workdir = std::move(workdir);
    req.Limit = limit;
    std::vector<std::string> out;
    const std::shared_ptr<api::RecallDeviceMemoriesResult> got =
        s_->RecallDeviceMemories(ctx_, req);
    for (const auto& m : got->GetItems()) out.push_back(m->Title);
    return out;
  }
  // The refusal fn throws, as "code reason field".
  static std::string Refusal(const std::function<void()>& fn) {
    // Only the service's refusals are caught; any other exception goes on and fails the test.
    try {
      fn();
    } catch (const fail::Error& e) {
      return std::string(api::String(e.Code())) + " " + e.Key() + " " + e.Field();
    }
    // Reached when fn threw nothing; it matches no expected refusal, so a call wrongly let through
    // shows up in the comparison.
    return "none";
  }

  std::unique_ptr<Service> s_;
};

// Follows one note through trimming, path cleaning, storing and its receipt, then sends it again
// to see the replay.
TEST_F(DeviceTest, ANoteIsKeptTrimmedWithAFreshIdAndOneTime) {
  // The doubled slash and the "." fall away and "src/.." cancels out, which leaves /home/me/work.
  api::NoteDeviceMemoryRequest req =
      Note("c1", "  Build  ", api::DeviceMemoryScope::DIRECTORY, "/home/me//work/./src/../");
  req.Text = "\n use make\tand ninja \n";
  // The first two tags are equal after trimming except for case, which is enough to keep both.
  req.Tags = {" ci ", "CI", "fast"};
  api::NoteDeviceMemoryResult r = s_->NoteDeviceMemory(req);
  ASSERT_TRUE(r.Memory);
  EXPECT_THAT(r.Memory->ID, MatchesRegex("dm_[0-9a-f]{32}"));
  EXPECT_EQ(r.Memory->Title, "Build");
  // Only the ends are trimmed; the tab between the words stays.
  EXPECT_EQ(r.Memory->Text, "use make\tand ninja");
  EXPECT_THAT(r.Memory->GetTags(), ElementsAre("ci", "CI", "fast")) << "tags differing in case";
  EXPECT_EQ(r.Memory->Workdir, "/home/me/work");
  EXPECT_EQ(r.Memory->Scope, api::DeviceMemoryScope::DIRECTORY);
  EXPECT_EQ(r.Memory->CreatedAt, "2026-12-17T10:00:00.000Z");
  // Both times come from one reading of the clock, so they are equal to the millisecond.
  EXPECT_EQ(r.Memory->UpdatedAt, r.Memory->CreatedAt);
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->CommandID, "c1");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Receipt->RecordedAt, "2026-12-17T10:00:00.000Z");

  // The same request again is the first note, replayed; another title under the id is refused.
  clock_.Advance(base::kSecond);
  // The clock has moved by a second, yet this is still a replay: the time of the call is no part
  // of what is compared.
  api::NoteDeviceMemoryResult again = s_->NoteDeviceMemory(req);
  EXPECT_EQ(again.Memory->ID, r.Memory->ID);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  api::NoteDeviceMemoryRequest other = req;
  // Only the title differs; the command id is still c1, so the stored request no longer matches.
  other.Title = "Other";
  EXPECT_EQ(Refusal([&] { s_->NoteDeviceMemory(other); }),
            "COMMAND_REUSED common.command_id_was_already_used write_meta.command_id");
  // The trailing slash is cleaned off before the lookup. Finding exactly one note also shows that
  // the replay wrote no second one.
  EXPECT_THAT(Recall(std::nullopt, api::DeviceMemoryScope::DIRECTORY, "/home/me/work/"),
              ElementsAre("Build"));
}

// Each case spoils one part of a valid note and names the refusal expected; then a note at the
// upper bounds is kept.
TEST_F(DeviceTest, WhatANoteMayNotBe) {
  struct Case {
    const char* name;
    std::function<void(api::NoteDeviceMemoryRequest&)> edit;
    const char* want;
  };
  // Every want is the code, the reason key and the field, in the form Refusal builds.
  const Case cases[] = {
      {"no write meta", [](auto& r) { r.WriteMeta.reset(); },
       "INVALID_ARGUMENT common.write_meta_command_id_required write_meta.command_id"},
      {"a bad command id", [](auto& r) { r.WriteMeta->CommandID = "a b"; },
       "INVALID_ARGUMENT common.must_1_128_characters_letters write_meta.command_id"},
      {"a blank title", [](auto& r) { r.Title = "  "; },
       "INVALID_ARGUMENT common.must_1_characters_after_trimming title"},
      {"a title of 201", [](auto& r) { r.Title = std::string(201, 't'); },
       "INVALID_ARGUMENT common.must_1_characters_after_trimming title"},
      {"a title with a line feed", [](auto& r) { r.Title = "a\nb"; },
       "INVALID_ARGUMENT common.must_not_contain_control_characters title"},
      {"a text of white space", [](auto& r) { r.Text = " \n\t "; },
       "INVALID_ARGUMENT memory.text_must_1_20000_characters text"},
      {"a text of 20001", [](auto& r) { r.Text = std::string(20001, 'x'); },
       "INVALID_ARGUMENT memory.text_must_1_20000_characters text"},
      {"a text with NUL", [](auto& r) { r.Text = std::string("a\0b", 3); },
       "INVALID_ARGUMENT memory.text_must_1_20000_characters text"},
      {"no scope", [](auto& r) { r.Scope = api::DeviceMemoryScope::UNSPECIFIED; },
       "INVALID_ARGUMENT memory.scope_must_device_directory scope"},
      {"scope 3", [](auto& r) { r.Scope = static_cast<api::DeviceMemoryScope>(3); },
       "INVALID_ARGUMENT memory.scope_must_device_directory scope"},
      {"a device note with a folder", [](auto& r) { r.Workdir = "/w"; },
       "INVALID_ARGUMENT memory.device_scope_has_no_workdir workdir"},
      {"a folder's note without one", [](auto& r) { r.Scope = api::DeviceMemoryScope::DIRECTORY; },
       "INVALID_ARGUMENT memory.directory_scope_needs_absolute_workdir workdir"},
      {"a relative folder",
       [](auto& r) {
         r.Scope = api::DeviceMemoryScope::DIRECTORY;
         r.Workdir = "work/src";
       },
       "INVALID_ARGUMENT memory.directory_scope_needs_absolute_workdir workdir"},
      {"a folder over 4096",
       [](auto& r) {
         r.Scope = api::DeviceMemoryScope::DIRECTORY;
         // With the slash this is 4097 code points, one over the limit.
         r.Workdir = "/" + std::string(4096, 'd');
       },
       "INVALID_ARGUMENT memory.directory_scope_needs_absolute_workdir workdir"},
      {"21 tags",
       [](auto& r) {
         // Note leaves the tags unset, so an empty list is put in place before anything is pushed
         // to it.
         r.Tags.emplace();
         // The tags t0 to t20 are all different, so their number is the only thing wrong with
         // them.
         for (int i = 0; i < 21; ++i) r.Tags->push_back("t" + std::to_string(i));
       },
       "INVALID_ARGUMENT memory.at_most_20_tags tags"},
      {"tags alike but for white space",
       [](auto& r) {
         // The two differ as sent and are equal once trimmed, which is when they are compared.
         r.Tags = {"ci", " ci"};
       },
       "INVALID_ARGUMENT memory.tags_must_unique tags"},
      {"a tag of 51", [](auto& r) { r.Tags = {std::string(51, 'g')}; },
       "INVALID_ARGUMENT common.must_1_characters_after_trimming tags"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new request, so no edit carries over. The command id can be the same
    // throughout because a refused note records nothing under it.
    api::NoteDeviceMemoryRequest req = Note("c1", "T");
    c.edit(req);
    EXPECT_EQ(Refusal([&] { s_->NoteDeviceMemory(req); }), c.want) << c.name;
  }
  // Without a scope this reads the device's notes, so it shows that none of the refused device
  // notes was stored.
  EXPECT_THAT(Recall(std::nullopt), IsEmpty());

  // At the bounds a note is kept; a folder of 4096 code points in all is one.
  api::NoteDeviceMemoryRequest at =
      Note("edge", std::string(200, 't'), api::DeviceMemoryScope::DIRECTORY,
           "/" + std::string(4095, 'd'));
  at.Text = std::string(20000, 'x');
  at.Tags.emplace();
  // The number in front keeps the tags distinct, and from 10 on it brings them to 2 + 48 = 50
  // characters, the longest allowed.
  for (int i = 0; i < 20; ++i) at.Tags->push_back(std::to_string(i) + std::string(48, 'g'));
  EXPECT_EQ(s_->NoteDeviceMemory(at).Receipt->Outcome, api::WriteOutcome::APPLIED);
}

// Recall is tried for order, default limit, matching and the separation of places, then for the
// requests it refuses.
TEST_F(DeviceTest, RecallReadsOnePlaceNewestFirst) {
  for (int i = 0; i < 12; ++i) {
    s_->NoteDeviceMemory(Note("d" + std::to_string(i), "device " + std::to_string(i)));
    // Times are stored in milliseconds, so one millisecond between notes is the least that gives
    // each its own time; newest first would otherwise have ties to settle.
    clock_.Advance(base::kMillisecond);
  }
  s_->NoteDeviceMemory(Note("w", "Folder note", api::DeviceMemoryScope::DIRECTORY, "/w/p"));
  // Twelve notes were kept and the default limit is ten, so the two oldest, device 0 and device 1,
  // are left out.
  EXPECT_THAT(Recall(std::nullopt),
              ElementsAre("device 11", "device 10", "device 9", "device 8", "device 7", "device 6",
                          "device 5", "device 4", "device 3", "device 2"))
      << "ten at most without a limit";
  // 50 is the highest limit taken. The count is 12, not 13, because the folder's note belongs to
  // another place.
  EXPECT_EQ(Recall(std::nullopt, std::nullopt, std::nullopt, 50).size(), 12u);
  // The query is trimmed and matches whatever its case, and the folder's trailing slash is cleaned
  // off.
  EXPECT_THAT(Recall("  FOLDER ", api::DeviceMemoryScope::DIRECTORY, "/w/p/"),
              ElementsAre("Folder note"));
  EXPECT_THAT(Recall("fo", api::DeviceMemoryScope::DIRECTORY, "/w/p"), ElementsAre("Folder note"));
  // The note was kept under /w/p; a place is matched whole, not as a prefix.
  EXPECT_THAT(Recall(std::nullopt, api::DeviceMemoryScope::DIRECTORY, "/w"), IsEmpty())
      << "never from the parent folder";
  EXPECT_THAT(Recall("folder"), IsEmpty()) << "a device recall holds no folder's note";

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  };
  // Both ends of the limit are tried just outside the range of 1 to 50. The folder without a scope
  // is refused because the scope then falls back to the device.
  const Case cases[] = {
      {"a query of 201", [&] { Recall(std::string(201, 'q')); },
       "INVALID_ARGUMENT memory.query_must_at_most_200 query"},
      {"a query with NUL", [&] { Recall(std::string("a\0b", 3)); },
       "INVALID_ARGUMENT memory.query_must_at_most_200 query"},
      {"limit 0", [&] { Recall(std::nullopt, std::nullopt, std::nullopt, 0); },
       "INVALID_ARGUMENT memory.limit_must_1_50 limit"},
      {"limit 51", [&] { Recall(std::nullopt, std::nullopt, std::nullopt, 51); },
       "INVALID_ARGUMENT memory.limit_must_1_50 limit"},
      {"a device recall with a folder", [&] { Recall(std::nullopt, std::nullopt, "/w"); },
       "INVALID_ARGUMENT memory.device_scope_has_no_workdir workdir"},
      {"a relative folder", [&] { Recall(std::nullopt, api::DeviceMemoryScope::DIRECTORY, "w"); },
       "INVALID_ARGUMENT memory.directory_scope_needs_absolute_workdir workdir"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.call), c.want) << c.name;
}

// The command id f is refused three times before it succeeds, which shows that a refusal does not
// use it up.
TEST_F(DeviceTest, ForgettingOnceAndReplayingIt) {
  api::NoteDeviceMemoryResult kept = s_->NoteDeviceMemory(Note("n", "Gone soon"));
  auto forget = [&](std::string command, std::string id) {
    api::ForgetDeviceMemoryRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = std::move(command);
    req.ID = std::move(id);
    return s_->ForgetDeviceMemory(req);
  };
  // The length is right at 35 characters, but upper-case hex digits are not accepted.
  EXPECT_EQ(Refusal([&] { forget("f", "dm_" + std::string(32, 'A')); }),
            "INVALID_ARGUMENT memory.id_must_dm_followed_32 id");
  // One digit short: 34 characters in all.
  EXPECT_EQ(Refusal([&] { forget("f", "dm_" + std::string(31, '0')); }),
            "INVALID_ARGUMENT memory.id_must_dm_followed_32 id");
  // This id is well formed, so it passes the shape check and is refused only inside the write,
  // where no such note is found.
  EXPECT_EQ(Refusal([&] { forget("f", "dm_" + std::string(32, '0')); }),
            "NOT_FOUND memory.device_memory_not_found id");
  // Nothing was recorded for the refused command id: it forgets the real note.
  api::ForgetDeviceMemoryResult gone = forget("f", kept.Memory->ID);
  EXPECT_EQ(gone.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_THAT(Recall(std::nullopt), IsEmpty());
  // The note is already gone, yet the repeat succeeds, because its answer comes from the receipt
  // and not from another search.
  EXPECT_EQ(forget("f", kept.Memory->ID).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // A new command id has no receipt to replay, so the search runs and finds nothing.
  EXPECT_EQ(Refusal([&] { forget("g", kept.Memory->ID); }),
            "NOT_FOUND memory.device_memory_not_found id");
}

// Calls DevicePlace by itself, without a store or a service.
TEST(DevicePlaceTest, UnixRules) {
  struct Case {
    int64_t scope;
    std::string workdir;
    std::string want;  // "!" for a refusal
  };
  // Scope 1 is the device, 2 a directory, and 0 neither. Climbing above the root stays at the
  // root, so "/../../a" becomes "/a". The two long paths stand on either side of the limit, at
  // 4096 and 4097 code points.
  const Case cases[] = {
      {1, "", ""},
      {1, "/x", "!"},
      {2, "/", "/"},
      {2, "/a//b/", "/a/b"},
      {2, "/a/./b/../c", "/a/c"},
      {2, "/..", "/"},
      {2, "/../../a", "/a"},
      {2, "a", "!"},
      {2, "", "!"},
      {2, std::string("/a\0b", 4), "!"},
      {2, "/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {2, "/" + std::string(4096, 'a'), "!"},
      {0, "", "!"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = DevicePlace(c.scope, c.workdir);
    } catch (const fail::Error&) {
      // No accepted place can be mistaken for this mark, since a place is either empty or starts
      // with a slash.
      got = "!";
    }
    // Cutting the folder to 20 characters keeps the 4096-character cases from flooding a failure
    // message.
    EXPECT_EQ(got, c.want) << c.scope << " " << c.workdir.substr(0, 20);
  }
  // Code points, not bytes: 2048 two-byte letters are 4097 bytes with the slash.
  std::string wide = "/";
  // With the slash this makes 2049 code points, well under 4096, so a limit counted in bytes would
  // wrongly refuse it.
  for (int i = 0; i < 2048; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(DevicePlace(2, wide), wide);
}

}  // namespace
}  // namespace quav::memory::service
