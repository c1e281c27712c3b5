// Any text as the query of a recall, on a store with a few notes: every query runs as one
// statement, never an error of the full-text syntax, and every note it finds is of the place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dbschema/memory/steps.h"
#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "base/duration.h"
#include "base/fuzz_testing.h"

namespace {

namespace dal = quav::memory::dal;
namespace store = quav::store;

// The service refuses a query of more than 200 code points; a little more is room for bytes.
constexpr size_t kMaxInput = 1024;

store::Store& Notes() {
  static store::Store* st = [] {
    char dir[] = "/tmp/memory_recall_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    store::Options o;
    o.Dir = dir;
    o.BusyTimeout = quav::base::kSecond;
    o.ReceiptRetention = quav::base::kHour;
    o.SkipSync = true;
    store::Store* s = store::Open(o).release();
    s->Migrate(quav::dbschema::memory::kService, quav::dbschema::memory::Steps());
    s->Commit([](store::Tx& tx) {
      const std::vector<dal::DeviceMemory> notes = {
          {.ID = "dm_1",
           .Title = "Build",
           .Text = "use \"make\" -j8 AND ninja",
           .Tags = {"ci"},
           .Scope = dal::kScopeDevice,
           .CreatedAt = 1,
           .UpdatedAt = 1},
          {.ID = "dm_2",
           .Title = "Ümlaut",
           .Text = "NEAR(a b) * ^x",
           .Workdir = "/w",
           .Scope = dal::kScopeDirectory,
           .CreatedAt = 2,
           .UpdatedAt = 2},
      };
      for (const dal::DeviceMemory& m : notes) dal::PutDeviceMemory(tx, m);
    });
    return s;
  }();
  return *st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string query(reinterpret_cast<const char*>(data), size);
  if (query.find('\0') != std::string::npos) return 0;  // refused before any statement
  struct Place {
    int64_t scope;
    const char* workdir;
  };
  for (const Place& p : {Place{dal::kScopeDevice, ""}, Place{dal::kScopeDirectory, "/w"}}) {
    Notes().Read([&](store::Tx& tx) {
      for (const dal::DeviceMemory& m :
           dal::RecallDeviceMemories(tx, p.scope, p.workdir, query, 50)) {
        quav::base::FuzzCheck(m.Scope == p.scope && m.Workdir == p.workdir,
                              "a note of another place");
      }
    });
  }
  return 0;
}
