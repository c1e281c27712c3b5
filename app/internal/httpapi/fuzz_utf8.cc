// libFuzzer target of the UTF-8 check of request bodies: any bytes are taken, or refused as a
// text that is not UTF-8 (naming a field) or as a body that is not JSON; never anything else. A
// body of UTF-8 is always taken, and the answer is the same every time. The first byte of an
// input picks the record type the body is read as; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/httpapi/bind.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/record.h"
#include "server/api/model/testdata/shapes.h"

namespace {

using quav::base::FuzzCheck;

// A body's answer: none when taken, else "key|field".
std::optional<std::string> Answer(const quav::api::model::RecordDesc& desc, std::string_view body) {
  try {
    quav::httpapi::RefuseBadUTF8(desc, body);
  } catch (const quav::fail::Error& e) {
    return e.Key() + "|" + e.Field();
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const quav::api::model::RecordDesc& desc = data[0] % 2 == 0
                                                 ? quav::api::Containers::kDescription
                                                 : quav::api::CreateAgentRequest::kDescription;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<std::string> got = Answer(desc, body);
  FuzzCheck(Answer(desc, body) == got, "the answer changes between calls");
  if (!got) return 0;
  FuzzCheck(!quav::base::ValidUTF8(body), "a body of UTF-8 is refused");
  FuzzCheck(*got == "host.request_body_not_valid_json|" ||
                (got->starts_with("host.must_valid_utf_8|") &&
                 got->size() > sizeof "host.must_valid_utf_8|" - 1),
            "a refusal other than a named text or a body that is not JSON");
  return 0;
}
