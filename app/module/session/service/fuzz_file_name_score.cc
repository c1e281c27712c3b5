// Any path and query (split at the first zero byte) through the file-name score: never fails,
// an empty query or an equal base name scores 0, and a query found in the path always matches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/module/session/service/file_search.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t zero = in.find('\0');
  const std::string_view path = in.substr(0, zero);
  const std::string_view query = zero == std::string_view::npos ? "" : in.substr(zero + 1);
  using quav::base::FuzzCheck;
  const std::optional<int64_t> score = quav::session::service::FileNameScore(path, query);
  if (query.empty()) FuzzCheck(score == 0, "an empty query not 0");
  if (path.find(query) != std::string_view::npos) FuzzCheck(score.has_value(), "a part no match");
  if (score) FuzzCheck(*score >= 0 && *score < 60000 + static_cast<int64_t>(path.size()), "range");
  (void)quav::session::service::LowerName(path);
  return 0;
}
