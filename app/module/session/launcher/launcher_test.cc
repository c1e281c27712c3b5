/*
 * Checks which event kinds end a run and how the unknown-harness refusal is worded and matched.
 */
#include "app/module/session/launcher/launcher.h"

#include <gtest/gtest.h>

namespace quav::session::launcher {
namespace {

TEST(EventTest, OnlyExitAndFailedStartAreTerminal) {
  const struct {
    // A plain int, so that 5 and 99, which no enumerator names, can be tried too.
    int kind;
    bool terminal;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, false}, {99, false}};
  for (const auto& c : cases) {
    Event e;
    e.Kind = static_cast<EventKind>(c.kind);
    EXPECT_EQ(e.Terminal(), c.terminal) << "kind " << c.kind;
  }
}

TEST(UnknownHarnessTest, QuotesTheNameAndMatchesItsKind) {
  // Quotes inside the name must come back escaped.
  base::Error e = UnknownHarness("my \"h\"");
  EXPECT_EQ(e.text(), "launcher: unknown harness: \"my \\\"h\\\"\" is not a configured harness");
  EXPECT_TRUE(base::Is(e, ErrUnknownHarness));
  EXPECT_FALSE(base::Is(e, ErrUnknownRuntime));
}

}  // namespace
}  // namespace quav::session::launcher
