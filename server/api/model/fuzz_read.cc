// libFuzzer target of the record reader: any text either reads or fails with a base::Error, and
// what reads is written as a text that reads back and writes as the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/testdata/shapes.h"

namespace {

using quav::api::FromJSON;
using quav::api::ToJSON;
using quav::api::model::ReadOptions;

template <class R>
void Check(std::string_view text, const ReadOptions& options) {
  R rec;
  try {
    rec = FromJSON<R>(text, options);
  } catch (const quav::base::Error&) {
    return;
  }
  // A read never gives a NaN or an infinity, so the write cannot fail.
  std::string once = ToJSON(rec);
  if (ToJSON(FromJSON<R>(once, options)) != once) std::abort();
  (void)rec.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<quav::api::ErrorResponse>(text, {});
  Check<quav::api::Containers>(text, {});
  Check<quav::api::Scalars>(text, {});
  Check<quav::api::Status>(text, {.refuse_unknown = true, .enforce_required = true});
  Check<quav::api::Containers>(text, {.refuse_unknown = true, .enforce_required = true});
  return 0;
}
