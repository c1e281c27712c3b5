// libFuzzer target of what the copy reads from a record body that the account server sent: the
// facts of every kind, the parent by each rule, and every merge rule against itself and a
// fixed body, never fail and give the same answer twice; a listing cursor is either read back to
// itself or refused with the listing's own refusal; a message body's mentions are shown by name
// once and for all.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/module/records/service/facts.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/people_part.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace {

using quav::base::FuzzCheck;
namespace records = quav::records::service;

// The link reads a frame of at most a few MiB; a record's body is a part of that.
constexpr size_t kMaxInput = 1 << 20;

struct Kind {
  const char* source;
  const char* kind;
};
constexpr Kind kKinds[] = {{"project", "project"}, {"project", "subject"}, {"session", "meta"},
                           {"session", "op"},      {"chat", "org"},        {"chat", "chat"},
                           {"chat", "inbox"},      {"chat", "topic"},      {"devices", "device"},
                           {"memory", "memory"},   {"chat", "message"},    {"session", "session"},
                           {"chat", "other"}};
constexpr const char* kRules[] = {"inbox", "topic", "chat", "op", "memory", "project"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& k : kKinds) {
    const records::Facts a = records::factsOf(k.source, k.kind, "d1/k/2", body);
    const records::Facts b = records::factsOf(k.source, k.kind, "d1/k/2", body);
    FuzzCheck(a.parent == b.parent && a.sort == b.sort && a.tags == b.tags && a.text == b.text,
              "facts differ between two reads");
    const std::string sha = records::textSha(a.title, a.text);
    FuzzCheck(sha.empty() == (a.title.empty() && a.text.empty()), "a digest of nothing");
  }
  for (const char* member : {"prefix", "subject", "session_id"}) {
    quav::feedkinds::Kind kind;
    kind.Parent = member;
    quav::feedkinds::ParentOf(kind, body, body);
  }
  for (const char* name : kRules) {
    records::NewerRule rule = records::newerRules(name);
    FuzzCheck(rule(body, body), "a version does not replace itself");
    rule(body, R"({"version":"3","last_seq":3,"message_count":3,"read_seq":3})");
    rule("{}", body);
  }
  try {
    auto at = records::Listings::atCursor(std::string(body));
    if (at) {
      auto back = records::Listings::atCursor(at->cursor());
      FuzzCheck(back && back->sort == at->sort && back->key == at->key, "a cursor reads otherwise");
    }
  } catch (const quav::fail::Error& e) {
    FuzzCheck(e.Key() == "records.cursor_not_from_listing", "another refusal of a cursor");
  }
  const std::map<std::string, std::string> names{{"ac_" + std::string(32, '0'), "ann"}};
  const std::string shown = records::People::mentionsWith(names, body);
  FuzzCheck(records::People::mentionsWith(names, shown) == shown, "a mention left after showing");
  return 0;
}
