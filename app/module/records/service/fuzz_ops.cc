// libFuzzer target of what the session ops read of a local client's request: an op listing's
// cursor either is refused or gives a start that reads back the same, and a send request that
// decodes has a fingerprint of 64 hex digits, the same twice and the same under another command
// id.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/records/service/ops.h"
#include "base/fuzz_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace {

using quav::base::FuzzCheck;
namespace records = quav::records::service;
namespace api = quav::api;

// The records module reads a request body of at most 11 MiB; the fuzzer's inputs stay far below.
constexpr size_t kMaxInput = 1 << 20;

bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const int64_t start = records::opsStart(text);
    FuzzCheck(start >= 0, "a negative start");
    if (!text.empty()) {
      FuzzCheck(records::opsStart("copy:" + std::to_string(start)) == start,
                "a start that does not read back");
    }
  } catch (const std::exception&) {
    // Refused.
  }

  api::SendSessionOpRequest req;
  try {
    req = api::FromJSON<api::SendSessionOpRequest>(text);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string fp = records::opFingerprint(req);
  FuzzCheck(Hex64(fp), "a fingerprint that is not 64 hex digits");
  FuzzCheck(records::opFingerprint(req) == fp, "a fingerprint that is not stable");
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "cmd_other";
  FuzzCheck(records::opFingerprint(req) == fp, "a fingerprint that names the command id");
  return 0;
}
