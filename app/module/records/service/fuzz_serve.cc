// libFuzzer target of what the serving path reads of a request body a local client sent and of a
// stored answer: the command id of any body or query never fails and is the same twice; a replayed
// answer either fails or reads as one JSON value whose replay is itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/records/service/http.h"
#include "base/fuzz_testing.h"
#include "base/json.h"

namespace {

using quav::base::FuzzCheck;
namespace records = quav::records::service;

// The records module reads a request body of at most 11 MiB; the fuzzer's inputs stay far below.
constexpr size_t kMaxInput = 1 << 20;

bool ReadsWhole(std::string_view text) {
  try {
    quav::base::json::Reader r(text);
    r.SkipValue();
    return r.Next() == quav::base::json::Token::kEnd;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  FuzzCheck(records::commandID(body) == records::commandID(body), "command id not stable");
  FuzzCheck(records::queryCommandID(body) == records::queryCommandID(body),
            "query command id not stable");
  std::string replayed;
  try {
    replayed = records::replayedAnswer(body);
  } catch (const std::exception&) {
    return 0;
  }
  FuzzCheck(ReadsWhole(replayed), "a replayed answer that does not read");
  FuzzCheck(records::replayedAnswer(replayed) == replayed, "a replay that is not stable");
  return 0;
}
