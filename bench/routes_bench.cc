// Matching a request to its operation over the whole route table, and binding a request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::routes {
namespace {

// Flattens the host and server tables into one list that Paths and Requests both walk. The
// pointers lead into the tables' own Op entries, so nothing is copied and they hold for as long as
// the tables do.
std::vector<const Op*> AllOps() {
  std::vector<const Op*> out;
  for (std::span<const Service> list : {HostServices, ServerServices}) {
    for (const Service& s : list) {
      for (const Op& op : s.Ops) out.push_back(&op);
    }
  }
  return out;
}

// One request path per operation, its parameters filled, with some queries.
std::vector<std::pair<std::string, std::string>> Paths() {
  std::vector<std::pair<std::string, std::string>> out;
  int i = 0;
  for (const Op* op : AllOps()) {
    // All parameters of one path get the same value, the operation's index: v0 throughout the
    // first path, v1 throughout the second. The index must be read here, before the next line
    // raises it.
    std::string path = op->AtPath([&](std::string_view) { return "v" + std::to_string(i); });
    // The increment runs for every operation, and the query goes on those at 0, 3, 6 and so on.
    if (i++ % 3 == 0) path += "?after=5&limit=20";
    out.emplace_back(std::string(op->Method), path);
  }
  return out;
}

void BM_Match(benchmark::State& state) {
  const Matcher m = NewMatcher({HostServices, ServerServices});
  const auto paths = Paths();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto& [method, path] = paths[i];
    found += m.Match(method, path) != nullptr;
    if (++i == paths.size()) i = 0;
  }
  // Each iteration adds at most one to found, so the totals agree only if every lookup gave an
  // operation.
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a path did not match");
}
BENCHMARK(BM_Match);

// Paths that match nothing: the router's worst case is to look at every branch.
void BM_MatchNone(benchmark::State& state) {
  const Matcher m = NewMatcher({HostServices, ServerServices});
  const std::vector<std::string> paths = {"/session/v1/sessions/se_1/nothing",
                                          "/identity/v1/orgs/o/members/x/y", "/nothing/v1/at/all",
                                          "/session/v1//sessions/a/b/c/d"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Match("GET", paths[i]));
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(BM_MatchNone);

// A record of each operation's request type, read from JSON with every path field set.
struct Request {
  const Op* op;
  // The type is erased here, so the record may be read or bound only through the op beside it.
  std::shared_ptr<void> record;
};

std::vector<Request> Requests() {
  std::vector<Request> out;
  for (const Op* op : AllOps()) {
    std::string json = "{";
    for (const api::model::FieldDesc& f : op->request_type->fields()) {
      std::string value;
      if (f.binding == api::model::Binding::kPath) {
        // The space cannot stand raw in a URL path, so the string value is one that needs
        // escaping.
        value = f.kind == api::model::Kind::kString ? "\"se_1 x\"" : "42";
      } else if (f.kind == api::model::Kind::kString) {
        value = "\"text\"";
      } else if (f.kind == api::model::Kind::kI32 || f.kind == api::model::Kind::kI64) {
        value = "7";
      } else {
        // Fields of other kinds outside the path stay unset, so the records carry only strings and
        // integers there.
        continue;
      }
      // A size of 1 means only the opening brace is there, so the first field written gets no
      // comma, even when fields before it were skipped.
      if (json.size() > 1) json += ",";
      json += "\"" + std::string(f.wire_name()) + "\":" + value;
    }
    json += "}";
    Request r{op, op->NewRequest()};
    api::model::ReadJSON(json, *op->request_type, r.record.get());
    out.push_back(std::move(r));
  }
  return out;
}

void BM_Bind(benchmark::State& state) {
  // Built before the loop, so that reading the JSON is not timed. The loop then takes the
  // operations in turn, which makes the reported time a mean over them.
  const auto requests = Requests();
  size_t i = 0;
  for (auto _ : state) {
    const Request& r = requests[i];
    benchmark::DoNotOptimize(r.op->Bind(r.record.get()));
    if (++i == requests.size()) i = 0;
  }
}
BENCHMARK(BM_Bind);

// Only GET and DELETE operations: path and query, no body.
void BM_BindQuery(benchmark::State& state) {
  std::vector<Request> requests;
  for (Request& r : Requests()) {
    // Moving out is fine because the list from Requests is a temporary that lives until this loop
    // ends.
    if (r.op->Method == "GET" || r.op->Method == "DELETE") requests.push_back(std::move(r));
  }
  size_t i = 0;
  for (auto _ : state) {
    const Request& r = requests[i];
    benchmark::DoNotOptimize(r.op->Bind(r.record.get()));
    if (++i == requests.size()) i = 0;
  }
}
BENCHMARK(BM_BindQuery);

}  // namespace
}  // namespace quav::routes

BENCHMARK_MAIN();
