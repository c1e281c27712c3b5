// libFuzzer target of what the package reads of git's and gh's output: any bytes, as git's
// standard error in a clone (in pieces, as the pipe hands them over), as a push's porcelain
// output and standard error, and as gh's JSON answers, are read without a crash, within the
// writer's bounds, and no shown text keeps an address's credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/caller/github/text.h"
#include "base/clock.h"
#include "base/fuzz_testing.h"

namespace {

namespace github = quav::github;
using quav::base::FuzzCheck;

constexpr size_t kMaxInput = 1 << 18;

void NoCredentials(const std::string& text, std::string_view what) {
  FuzzCheck(github::WithoutCredentials(text) == text, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  static quav::base::FakeTime clock(quav::base::Time{});
  int heard = 0;
  github::ProgressWriter writer(
      [&](const quav::port::GitProgress& p) {
        FuzzCheck(p.Percent >= 0 && p.Percent <= 100, "a percent out of range");
        FuzzCheck(!p.Phase.empty(), "a progress without a phase");
        ++heard;
      },
      clock);
  // The first byte chooses how the rest is cut into writes.
  size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (size_t at = 0; at < in.size(); at += piece) {
    writer.Write(in.substr(at, piece));
    if (at % 7 == 0) clock.Advance(100 * quav::base::kMillisecond);
  }
  std::string said = writer.Said();
  FuzzCheck(said.size() <= github::ProgressWriter::kTailMax, "a tail over its bound");

  std::string cut = github::WithoutCredentials(in);
  NoCredentials(cut, "credentials left after they were cut");
  auto [reason, outcome] = github::ClassifyClone(github::WithoutCredentials(said), "git");
  NoCredentials(reason, "credentials in a clone's reason");
  NoCredentials(github::Classify(false, in, "git over https").Says, "credentials in a push check");
  github::GitSaid(in);
  github::FirstLine(in, "no answer");
  github::Cut(in, 160);

  size_t half = in.size() / 2;
  std::string_view out = in.substr(0, half);
  std::string_view err = in.substr(half);
  github::PushFlag(out, "refs/heads/feature");
  NoCredentials(github::RejectedWhy(out, err), "credentials in a refusal");

  github::ReadRepoView(in);
  github::ReadPullRequestList(in, "octo/tools", "feature");
  quav::port::NewPullRequest want{"octo/tools", "feature", "main", "T", "", false};
  if (auto pr = github::Pulled(github::LastLine(in), want)) {
    FuzzCheck(pr->Number > 0, "a pull request numbered 0");
  }
  github::AlreadyOpen(in);
  return 0;
}
