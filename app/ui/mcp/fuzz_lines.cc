// libFuzzer target of the MCP server's line reader: any bytes, under a bound on a line's length
// and a first buffer size (the input's first two bytes choose them), are cut into the lines a
// plain split at each line feed gives (a carriage return right before it, or at the very end,
// removed; a last line without a line feed kept), each line longer than the bound, its carriage
// return counted, given as its first bound's bytes and marked cut; the buffer never past the
// bound and a line feed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/mcp/wire.h"
#include "base/context.h"
#include "base/file.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;

struct Line {
  std::string text;
  bool cut = false;
  bool operator==(const Line&) const = default;
};

std::vector<Line> PlainSplit(std::string_view bytes, size_t most) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (line.size() > most) {
      lines.push_back({std::string(line.substr(0, most)), true});
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({std::string(line), false});
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t most = 1 + data[0] % 64;
  const size_t first = 1 + data[1] % (most + 1);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  quav::base::Fd fd(::memfd_create("mcp-lines", MFD_CLOEXEC));
  FuzzCheck(fd.get() >= 0, "memfd_create");
  FuzzCheck(quav::base::WriteAll(fd.get(), bytes) == 0, "write");
  FuzzCheck(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");

  quav::mcp::LineReader reader(fd.get(), most, first);
  std::vector<Line> got;
  while (std::optional<std::string_view> line = reader.Next(quav::base::Context())) {
    got.push_back({std::string(*line), reader.cut()});
    FuzzCheck(reader.capacity() <= most + 1, "the buffer past its bound");
    FuzzCheck(got.size() <= bytes.size() + 1, "more lines than bytes");
  }
  FuzzCheck(got == PlainSplit(bytes, most), "lines other than a plain split's");
  return 0;
}
