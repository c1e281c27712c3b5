// libFuzzer target of the reader of git's "diff --numstat -z" output: any bytes either count or
// are refused, never crash or overflow; the counts only grow, binary files are among the files,
// and a read that refuses keeps what the records before the bad one gave.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/service/git_reads.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;
using quav::session::service::CountNumstat;
using quav::session::service::NumstatCount;

// The most the runner keeps of git's output.
constexpr size_t kMaxInput = 4 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  NumstatCount n;
  const bool ok = CountNumstat(out, n);
  FuzzCheck(n.added >= 0 && n.removed >= 0, "a count went below zero");
  FuzzCheck(n.binary >= 0 && n.binary <= n.files, "more binary files than files");
  FuzzCheck(static_cast<size_t>(n.files) <= size, "more files than bytes");
  NumstatCount again;
  FuzzCheck(CountNumstat(out, again) == ok, "the same bytes read differently");
  FuzzCheck(again.added == n.added && again.removed == n.removed && again.files == n.files &&
                again.binary == n.binary,
            "the same bytes counted differently");
  // A well-formed record after a whole read adds exactly itself.
  if (ok && n.files < INT32_MAX && n.added < INT64_MAX - 2 && n.removed < INT64_MAX - 1) {
    std::string more(out);
    more.append(
        std::string_view("\0"
                         "2\t1\tx",
                         6));
    NumstatCount plus;
    FuzzCheck(CountNumstat(more, plus), "a good record after good ones was refused");
    FuzzCheck(plus.files == n.files + 1 && plus.added == n.added + 2 &&
                  plus.removed == n.removed + 1 && plus.binary == n.binary,
              "a good record added the wrong counts");
  }
  return 0;
}
