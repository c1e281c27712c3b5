// libFuzzer target of the record reader: any text either reads or fails with a base::Error, and
// what reads is written as a text that reads back and writes as the same text again, and as the
// same text through the writer of a larger document. The first two bytes of an input pick one
// record type of the whole model, the third how strictly it is read; the rest is the text. The
// test shapes read the whole input as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"
#include "server/api/model/testdata/shapes.h"

namespace {

using quav::api::FromJSON;
using quav::api::ToJSON;
using quav::api::model::ReadOptions;
using quav::api::model::RecordDesc;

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
  std::string through;
  quav::base::json::Writer w(through);
  quav::api::model::WriteJSON(w, R::kDescription, &rec);
  if (through != once) std::abort();
  if (ToJSON(FromJSON<R>(once, options)) != once) std::abort();
  (void)rec.String();
}

void CheckAny(const RecordDesc& d, std::string_view text, const ReadOptions& options) {
  namespace model = quav::api::model;
  std::shared_ptr<void> rec = model::NewRecord(d);
  try {
    model::ReadJSON(text, d, rec.get(), options);
  } catch (const quav::base::Error&) {
    return;
  }
  std::string once = model::WriteJSON(d, rec.get());
  std::string through;
  quav::base::json::Writer w(through);
  model::WriteJSON(w, d, rec.get());
  if (through != once) std::abort();
  std::shared_ptr<void> back = model::NewRecord(d);
  model::ReadJSON(once, d, back.get(), options);
  if (model::WriteJSON(d, back.get()) != once) std::abort();
  (void)model::Text(d, rec.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<quav::api::ErrorResponse>(text, {});
  Check<quav::api::Containers>(text, {});
  Check<quav::api::Scalars>(text, {});
  Check<quav::api::Status>(text, {.refuse_unknown = true, .enforce_required = true});
  Check<quav::api::Containers>(text, {.refuse_unknown = true, .enforce_required = true});
  if (size >= 3) {
    auto records = quav::api::model::Records();
    const RecordDesc& d = *records[(data[0] | data[1] << 8) % records.size()];
    bool strict = (data[2] & 1) != 0;
    CheckAny(d, text.substr(3), {.refuse_unknown = strict, .enforce_required = strict});
  }
  return 0;
}
