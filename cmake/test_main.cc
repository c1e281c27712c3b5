// The main of every test program: GoogleTest's, with a watchdog on each test case. A case that
// runs past its limit (a wait that never ends, a task its failed assertion left joining) is named
// on standard error and the program ends at once, so a hang fails the run with the case's name
// within minutes instead of holding it until the run's own limit.
//
// QUAV_TEST_CASE_LIMIT sets the limit in seconds (300 by default); 0 turns the watchdog off, for a
// debugger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), task_([this] { Watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    task_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard lock(mu_);
      name_ = std::string(info.test_suite_name()) + "." + info.name();
      deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    wake_.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!deadline_) {
        wake_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
        const std::string line = "\n[  LIMIT   ] " + name_ + " still running after " +
                                 std::to_string(limit_.count()) +
                                 " s (QUAV_TEST_CASE_LIMIT); the program ends here\n";
        // Straight to the descriptor: the test's own output may hold stdio's lock.
        (void)!write(STDERR_FILENO, line.data(), line.size());
        std::_Exit(124);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  std::string name_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool done_ = false;
  std::thread task_;  // last: it reads the fields above
};

std::chrono::seconds Limit() {
  const char* text = std::getenv("QUAV_TEST_CASE_LIMIT");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(300);
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 0) {
    std::fprintf(stderr, "QUAV_TEST_CASE_LIMIT=%s is not a number of seconds\n", text);
    std::exit(2);
  }
  return std::chrono::seconds(n);
}

}  // namespace

int main(int argc, char** argv) {
  // Every test program runs the watchdog's thread, so a death test's child forked as it stands
  // may inherit a lock that thread held and wait on it for ever (seen: the address sanitizer's
  // allocator). The child runs the program again from the start instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  const std::chrono::seconds limit = Limit();
  if (limit.count() > 0) testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  return RUN_ALL_TESTS();
}
