// Device notes: kept, recalled and forgotten in the owner's store, never sent anywhere.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "base/error.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_memory.h"

namespace quav::memory::service {

namespace {

// The receipt service of the two writes.
constexpr char kReceipts[] = "memory";

// The text, query and workdir limits count code points, not bytes; kTagsMax counts entries, and
// the two kLimit values count recalled notes.
constexpr size_t kTitleMax = 200;
constexpr size_t kTextMax = 20000;
constexpr size_t kTagsMax = 20;
constexpr size_t kTagMax = 50;
constexpr size_t kQueryMax = 200;
constexpr int32_t kLimitDefault = 10;
constexpr int32_t kLimitMax = 50;
constexpr size_t kWorkdirMax = 4096;

// 16 bytes of the kernel's random source; its failure fails the write.
std::string RandomID() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may hand back fewer bytes than asked for, so the loop goes on from where the last
  // call stopped until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal that interrupts the call is no failure; the same stretch is asked for again.
      if (errno == EINTR) continue;
      throw base::ErrnoError("memory: getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  // 16 bytes give 32 hex digits, 35 characters with the prefix, which is the shape NoteID asks
  // for.
  return "dm_" + base::Hex(std::span<const uint8_t>(bytes, sizeof bytes));
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The scope is cast straight back to the API's enum, the reverse of the cast in NoteDeviceMemory,
// so the stored numbers and the enum's must stay equal. Times are stored as Unix milliseconds and
// become text only here.
std::shared_ptr<api::DeviceMemory> Pack(const dal::DeviceMemory& m) {
  auto out = std::make_shared<api::DeviceMemory>();
  out->ID = m.ID;
  out->Title = m.Title;
  out->Text = m.Text;
  out->Tags = m.Tags;
  out->Scope = static_cast<api::DeviceMemoryScope>(m.Scope);
  out->Workdir = m.Workdir;
  out->CreatedAt = hostcontract::Timestamp(base::FromUnixMilli(m.CreatedAt));
  out->UpdatedAt = hostcontract::Timestamp(base::FromUnixMilli(m.UpdatedAt));
  return out;
}

// One receipt-keyed write of a device note: the kept result read back, replayed or not; the
// request a repeated command id is compared by is {"Operation": word, "Request": request}. A
// failure of the body keeps nothing.
template <class Res, class Req>
Res WriteDevice(store::Store* st, std::string_view word, const std::string& command_id,
                const Req& req, const std::function<Res(store::Tx&)>& body) {
  // The word is part of what is compared, so an id used for a note cannot be replayed as a forget.
  return hostcontract::Receipts(st, kReceipts)
      .Written<Res>(command_id, hostcontract::Payload(word, api::ToJSON(req)), body);
}

// Checks the shape only: the prefix and 32 lower-case hex digits. Whether such a note exists is
// found out later, inside the write.
bool NoteID(std::string_view id) {
  if (id.size() != 35 || id.substr(0, 3) != "dm_") return false;
  for (char c : id.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Turns a scope and folder into the one spelling that notes are both kept and recalled under. Both
// paths must go through here: "/a//b/" is kept as "/a/b", and a recall with the raw spelling would
// miss it.
std::string DevicePlace(int64_t scope, std::string_view workdir) {
  switch (scope) {
    case dal::kScopeDevice:
      if (!workdir.empty()) throw fail::MemoryDeviceScopeHasNoWorkdir();
      return "";
    case dal::kScopeDirectory:
      // The length is taken before cleaning, so an overlong path is refused even where its cleaned
      // form would fit.
      if (!base::IsAbsPath(workdir) || HoldsNul(workdir) ||
          base::RuneCount(workdir) > kWorkdirMax) {
        throw fail::MemoryDirectoryScopeNeedsAbsoluteWorkdir();
      }
      return base::CleanPath(workdir);
    default:
      throw fail::MemoryScopeMustDeviceDirectory();
  }
}

// Every check of the request runs before the write begins, and their order decides which refusal a
// request with several faults gets: command id, title, text, scope and folder, then tags.
api::NoteDeviceMemoryResult Service::NoteDeviceMemory(const api::NoteDeviceMemoryRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  dal::DeviceMemory m;
  m.Title = hostcontract::Text("title", req.Title, kTitleMax);
  // Trimming comes before measuring, so white space around the text does not count towards its
  // limit, and a text of white space alone is empty and refused.
  m.Text = std::string(base::TrimUnicodeSpace(req.Text));
  if (m.Text.empty() || base::RuneCount(m.Text) > kTextMax || HoldsNul(m.Text)) {
    throw fail::MemoryTextLengthOutOfRange();
  }
  // The cast takes any number; DevicePlace on the next line refuses what is neither scope.
  m.Scope = static_cast<int64_t>(req.Scope);
  m.Workdir = DevicePlace(m.Scope, req.GetWorkdir());
  const std::vector<std::string>& tags = req.GetTags();
  if (tags.size() > kTagsMax) throw fail::MemoryAtMost20Tags();
  std::set<std::string> seen;
  for (const std::string& tag : tags) {
    std::string t = hostcontract::Text("tags", tag, kTagMax);
    // Tags are compared after trimming and with their case: "ci" and " ci" clash, "ci" and "CI" do
    // not.
    if (!seen.insert(t).second) throw fail::MemoryTagsMustUnique();
    m.Tags.push_back(std::move(t));
  }
  return WriteDevice<api::NoteDeviceMemoryResult>(st_, "note", command_id, req, [&](store::Tx& tx) {
    // The id is made inside the body, so a replay answers with the id of the first write instead
    // of a new one.
    m.ID = RandomID();
    // One reading of the clock serves both times of the note and the receipt, so the three agree.
    const base::Time now = Now();
    m.CreatedAt = m.UpdatedAt = base::UnixMilli(now);
    dal::PutDeviceMemory(tx, m);
    api::NoteDeviceMemoryResult out;
    out.Memory = Pack(m);
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, now);
    return out;
  });
}

std::shared_ptr<api::RecallDeviceMemoriesResult> Service::RecallDeviceMemories(
    const base::Context&, const api::RecallDeviceMemoriesRequest& req) {
  // Without a scope the device's notes are read, so a request that gives a folder but no scope is
  // refused by DevicePlace.
  const int64_t scope = req.IsSetScope() ? static_cast<int64_t>(req.GetScope()) : dal::kScopeDevice;
  const std::string place = DevicePlace(scope, req.GetWorkdir());
  const std::string query(base::TrimUnicodeSpace(req.GetQuery()));
  // Only the upper bound is checked; an empty query is let through to the store's recall.
  if (base::RuneCount(query) > kQueryMax || HoldsNul(query)) {
    throw fail::MemoryQueryTooLongOrHasNul();
  }
  // The default stands in for an absent limit only; a limit given as 0 is refused.
  const int32_t limit = req.IsSetLimit() ? req.GetLimit() : kLimitDefault;
  if (limit < 1 || limit > kLimitMax) throw fail::MemoryLimitOutOfRange();
  auto out = std::make_shared<api::RecallDeviceMemoriesResult>();
  std::vector<std::shared_ptr<api::DeviceMemory>> items;
  st_->Read([&](store::Tx& tx) {
    for (const dal::DeviceMemory& m : dal::RecallDeviceMemories(tx, scope, place, query, limit)) {
      items.push_back(Pack(m));
    }
  });
  out->Items = std::move(items);
  return out;
}

api::ForgetDeviceMemoryResult Service::ForgetDeviceMemory(
    const api::ForgetDeviceMemoryRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  if (!NoteID(req.ID)) throw fail::MemoryIdMalformed();
  return WriteDevice<api::ForgetDeviceMemoryResult>(
      st_, "forget", command_id, req, [&](store::Tx& tx) {
        // Throwing inside the body leaves no receipt, so the same command id can still be used for
        // a note that exists. After a success the id is answered from its receipt, without looking
        // for the note again.
        if (!dal::ForgetDeviceMemory(tx, req.ID)) throw fail::MemoryDeviceMemoryNotFound();
        api::ForgetDeviceMemoryResult out;
        out.Receipt = hostcontract::Receipt(command_id, std::nullopt, Now());
        return out;
      });
}

}  // namespace quav::memory::service
