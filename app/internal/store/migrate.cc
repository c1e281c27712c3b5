// Schema steps: a service's steps run one at a time, each in its own immediate transaction with
// the records of its count and checksum.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "app/internal/store/conn.h"
#include "app/internal/store/store.h"
#include "base/number.h"
#include "base/quote.h"
#include "server/pkg/schemastep/schemastep.h"

namespace quav::store {

namespace {

constexpr std::string_view kGetMeta = "SELECT value FROM meta WHERE key = ?";
constexpr std::string_view kSetMeta =
    "INSERT INTO meta(key, value) VALUES (?, ?)\nON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

// The meta value under key, or nothing.
std::optional<std::string> GetMeta(Tx& tx, const std::string& key) {
  std::optional<std::string> value;
  tx.Query(kGetMeta, {key}, [&](const Row& r) { value = r.Text(0); });
  return value;
}

// Only a count that parses as a decimal is accepted, so a damaged value stops the migration
// instead of being taken as step 0.
int64_t ParseCount(const std::string& text) {
  std::optional<int64_t> v = base::ParseDecimal<int64_t>(text);
  if (!v) throw base::Error(fmt::format("store: parsing {}: invalid syntax", base::Quote(text)));
  return *v;
}

std::set<std::string> Objects(Tx& tx) {
  std::set<std::string> names;
  tx.Query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {},
           [&](const Row& r) { names.insert(r.Text(0)); });
  return names;
}

}  // namespace

// Runs at most one step and returns whether it ran one, so the caller loops until false. With a
// recorded count of 1 and three known steps, it runs steps[1], records it as step 2 and returns
// true.
bool Store::MigrateStep(std::string_view service, const std::vector<std::string>& steps) {
  Conn* c = conn_.get();
  bool more = false;
  const std::string svc(service);
  // An immediate transaction takes the write lock before the count is read, so no other writer can
  // run the same step between the reading and the recording.
  InTx(c, "BEGIN IMMEDIATE", [&](Tx& tx) {
    const auto known = static_cast<int64_t>(steps.size());
    std::optional<std::string> count = GetMeta(tx, "schema:" + svc);
    const int64_t v = count ? ParseCount(*count) : 0;
    if (v > known) {
      throw base::Error(ErrNewer, fmt::format("{}: service {} at step {}, this binary knows {}",
                                              ErrNewer.text, svc, v, known));
    }
    if (v < 0) {
      throw base::Error(ErrStepDiffers, fmt::format("{}: service {} has invalid step {}",
                                                    ErrStepDiffers.text, svc, v));
    }
    std::vector<schemastep::Recorded> recorded;
    for (int64_t n = 1; n <= v; ++n) {
      std::optional<std::string> sum = GetMeta(tx, fmt::format("schema-sum:{}:{}", svc, n));
      // A step without a recorded checksum is passed on with an empty one, so that the plan can
      // list it in Fill instead of this failing here.
      recorded.push_back({n, sum.value_or("")});
    }
    schemastep::PlanResult plan;
    try {
      plan = schemastep::Plan(recorded, steps);
    } catch (const std::exception& e) {
      throw base::Error(ErrStepDiffers,
                        fmt::format("{}: service {}: {}", ErrStepDiffers.text, svc, e.what()),
                        std::current_exception());
    }
    // Fill holds step numbers counted from 1, hence the n - 1. This comes before the early return,
    // so missing checksums are stored even when no step is left to run.
    for (int64_t n : plan.Fill) {
      tx.Exec(kSetMeta, fmt::format("schema-sum:{}:{}", svc, n), schemastep::Sum(steps[n - 1]));
    }
    if (v == known) return;

    const std::set<std::string> before = Objects(tx);
    try {
      c->ExecScript(steps[v]);
    } catch (const std::exception& e) {
      throw base::Error(fmt::format("store: {} migration {}: {}", svc, v + 1, e.what()),
                        std::current_exception());
    }
    const std::set<std::string> after = Objects(tx);
    // The store's own tables, such as meta and receipt, carry no prefix, so its steps are exempt.
    if (svc != "store") {
      const std::string prefix = svc + "_";
      auto check = [&](const std::set<std::string>& a, const std::set<std::string>& b) {
        for (const auto& name : a) {
          if (b.count(name) != 0 || name.starts_with(prefix)) continue;
          throw base::Error(ErrOutsideNamespace,
                            fmt::format("{}: {} migration {} changed {}", ErrOutsideNamespace.text,
                                        svc, v + 1, base::Quote(name)));
        }
      };
      // The first pass finds objects the step created, the second those it dropped. For the
      // service session, session_a passes in both, while sessionx is refused because the prefix
      // includes the underscore.
      check(after, before);
      check(before, after);
    }
    // Checksum and count are written in the step's own transaction, so a step and its record are
    // kept or lost together.
    tx.Exec(kSetMeta, fmt::format("schema-sum:{}:{}", svc, v + 1), schemastep::Sum(steps[v]));
    tx.Exec(kSetMeta, "schema:" + svc, fmt::format("{}", v + 1));
    more = true;
  });
  return more;
}

void Store::Migrate(std::string_view service, const std::vector<std::string>& steps) {
  // The name store is refused here because MigrateStep would skip the namespace check for it.
  if (!ValidServiceName(service) || service == "store") {
    throw base::Error(fmt::format("store: invalid service name {}", base::Quote(service)));
  }
  auto hold = Writer();
  try {
    // Set before the loop because SQLite does not let the level change inside a transaction. A
    // failure in a later step leaves the earlier ones committed, so the next call resumes after
    // them.
    conn_->SetSync(SyncOf(opt_, false));
    while (MigrateStep(service, steps)) {
    }
  } catch (...) {
    Watch(std::current_exception());
  }
}

}  // namespace quav::store
