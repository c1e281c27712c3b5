// libFuzzer target of the client's reading of a success answer: any body either decodes into the
// record or fails with an ErrMalformedResponse failure, and never crashes or loops. The first two
// bytes pick one record type of the whole model; the rest is the body. The envelope of a failure
// answer is read from the whole input as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace client = quav::client;
  namespace model = quav::api::model;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)client::FromEnvelope(400, text);
  try {
    client::DecodeResult(text, nullptr, nullptr);
  } catch (const quav::base::Error& e) {
    if (!quav::base::Is(e, client::ErrMalformedResponse)) std::abort();
  }
  if (size < 2) return 0;
  auto records = model::Records();
  const model::RecordDesc& d = *records[(data[0] | data[1] << 8) % records.size()];
  std::shared_ptr<void> rec = model::NewRecord(d);
  try {
    client::DecodeResult(text.substr(2), &d, rec.get());
  } catch (const quav::base::Error& e) {
    if (!quav::base::Is(e, client::ErrMalformedResponse)) std::abort();
  }
  return 0;
}
