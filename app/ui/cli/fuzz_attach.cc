// Keys of any bytes, in reads of any sizes (each read's length is the byte before it), through
// the attach relay's input filter: it holds back at most a Ctrl-] with what follows it and an
// escape sequence not yet complete, and forwards everything else unchanged and in order; once
// the person asked to leave, what went out is a beginning of what was typed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/ui/cli/attach.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  quav::cli::attachForwarder f;
  std::string typed, forwarded;
  bool leave = false;
  while (!rest.empty() && !leave) {
    size_t n = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    std::string_view chunk = rest.substr(0, n);
    rest.remove_prefix(chunk.size());
    typed += chunk;
    quav::cli::attachForwarder::fed got = f.feed(chunk);
    forwarded += got.forward;
    leave = got.leave;
  }
  if (leave) {
    quav::base::FuzzCheck(typed.starts_with(forwarded), "forwarded what was not typed");
    return 0;
  }
  std::string left = f.flush();
  quav::base::FuzzCheck(left.size() <= 4096 + 96, "held back more than its bound");
  forwarded += left;
  // A plain key ends whatever is still held with nothing pending.
  quav::cli::attachForwarder::fed last = f.feed("x");
  quav::base::FuzzCheck(!last.leave, "a plain key left");
  forwarded += last.forward;
  quav::base::FuzzCheck(forwarded == typed + "x", "forwarded other than what was typed");
  return 0;
}
