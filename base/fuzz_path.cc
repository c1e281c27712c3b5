// libFuzzer target of the request path's reading into segments: any text (a request target's path
// is bounded by the header's limit) gives what splitting it at every "/" one segment at a time,
// decoding each and asking IsPathSegment of each, gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "base/http.h"
#include "base/url.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

using quav::base::http::PathSegments;

// The reading spelled out, one segment at a time.
PathSegments Reference(std::string_view path) {
  PathSegments out;
  if (path.empty() || path[0] != '/') return out;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view sent = rest.substr(0, slash);
    if (!sent.empty() || last) {
      std::optional<std::string> value = quav::base::Unescape(sent, quav::base::Escaping::kPath);
      if ((!value || !quav::base::http::IsPathSegment(*value)) && out.ok()) {
        out.bad = out.values.size();
      }
      out.values.push_back(value ? std::move(*value) : std::string(sent));
    }
    if (last) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const PathSegments got = quav::base::http::SplitPath(raw);
  const PathSegments want = Reference(raw);
  quav::base::FuzzCheck(got.values == want.values,
                        "the segments differ from the reading spelled out");
  quav::base::FuzzCheck(got.bad == want.bad,
                        "the bad segment differs from the reading spelled out");
  return 0;
}
