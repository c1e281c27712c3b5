/*
 * Exercises lending from both ends: what a slot answers before, during and after a loan, and how a
 * take-back waits for a running call. Through takes and drops a hold in one step, so it can probe
 * a slot without keeping it held. The threaded test orders its steps with two signals and notes
 * what finished first in a list.
 */
#include "app/port/lent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"

namespace quav::port {
namespace {

using ::testing::ElementsAre;

struct Face {
  virtual ~Face() = default;
  virtual std::string Name() = 0;
};

struct Named final : Face {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string Name() override { return name; }
  std::string name;
};

// The name the slot answers with, or "none".
std::string Through(const Lent<Face>& slot) {
  Held<Face> f = slot.Hold();
  return f ? f->Name() : "none";
}

TEST(Lent, AnswersWhatIsLentUntilItsLenderTakesItBack) {
  Named given("given"), lent("lent"), again("again");
  Lent<Face> never;
  Lent<Face> kept(&given);
  Lent<Face> slot;
  EXPECT_EQ(Through(never), "none");
  EXPECT_EQ(Through(slot), "none") << "nothing before it is lent";
  {
    Lender lender;
    slot.Lend(&lent, lender);
    EXPECT_EQ(Through(slot), "lent");
    lender.TakeBack();
    EXPECT_EQ(Through(slot), "none");
    lender.TakeBack();  // a second take-back changes nothing
    // Lent again through another lender, which takes it back as it goes.
    Lender other;
    slot.Lend(&again, other);
    EXPECT_EQ(Through(slot), "again");
  }
  EXPECT_EQ(Through(slot), "none") << "a lender that goes takes back what it lent";
  Lender unrelated;
  unrelated.TakeBack();
  EXPECT_EQ(Through(kept), "given") << "a face given with the slot stays";
}

TEST(Lent, ATakeBackReturnsOnceTheCallThatHoldsTheFaceHasReturned) {
  Named lent("lent");
  Lent<Face> slot;
  Lender lender;
  slot.Lend(&lent, lender);
  base::Signal holding, release;
  std::mutex mu;  // guards order
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::thread call([&] {
    Held<Face> f = slot.Hold();
    holding.Notify();
    release.Wait();
    // Noted while f is still held: the hold is dropped only when f is destroyed at the end of the
    // lambda, so "taken back" cannot come first.
    note("the call returned");
  });
  ASSERT_TRUE(holding.Wait(base::Context().WithTimeout(30 * base::kSecond)));
  std::thread closer([&] {
    lender.TakeBack();
    note("taken back");
  });
  // The take-back has begun once a new call finds nothing lent.
  while (Through(slot) != "none") std::this_thread::yield();
  // The slot already answers "none" while the hold count is still 1, so the take-back is under way
  // and has to wait for this call.
  release.Notify();
  // Both threads are joined before order is read, since that read takes no lock.
  call.join();
  closer.join();
  EXPECT_THAT(order, ElementsAre("the call returned", "taken back"));
}

}  // namespace
}  // namespace quav::port
