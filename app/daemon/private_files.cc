#include "app/daemon/private_files.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/random.h"

namespace quav::daemon {

namespace {

// A token file is 64 digits; anything near this bound is not one.
constexpr size_t kTokenLimit = 64 * 1024;
constexpr int kTries = 40;
constexpr auto kPause = std::chrono::milliseconds(25);

// The test hooks, made on their first use rather than at every start.
struct HeldHooks {
  std::mutex mu;  // guards check and pause
  std::function<bool(const std::exception_ptr&)> check;
  std::function<void()> pause;
};

HeldHooks& heldHooks() {
  static HeldHooks hooks;
  return hooks;
}

void Pause() {
  std::function<void()> pause;
  {
    HeldHooks& h = heldHooks();
    std::lock_guard lock(h.mu);
    pause = h.pause;
  }
  if (pause) {
    pause();
  } else {
    std::this_thread::sleep_for(kPause);
  }
}

// Runs op until it succeeds, fails with something other than held, or has failed kTries times.
template <typename Op>
auto WithRetries(Op op) {
  for (int i = 1;; ++i) {
    try {
      return op();
    } catch (const std::exception&) {
      if (i >= kTries || !Held(std::current_exception())) throw;
    }
    Pause();
  }
}

}  // namespace

std::string RandomHex(size_t n) { return base::RandomHex(n); }

bool SameSecret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  }
  return diff == 0;
}

void WritePrivate(const std::string& path, std::string_view bytes) {
  // A file left by an earlier run is replaced rather than written through, and the new one is
  // given mode 0600 whatever the umask: the content is a secret.
  base::AtomicWrite how;
  how.temp = path + ".tmp";
  how.sync_dir = false;
  how.keep_temp = true;
  how.rename = RenameHeld;
  base::WriteFileAtomic(path, bytes, how);
}

std::string ReadToken(const std::string& path) {
  return WithRetries([&] { return base::ReadRegularFile(path, kTokenLimit); });
}

void RenameHeld(const std::string& from, const std::string& to) {
  WithRetries([&] { base::Rename(from, to); });
}

bool Held(const std::exception_ptr& failure) {
  std::function<bool(const std::exception_ptr&)> check;
  {
    HeldHooks& h = heldHooks();
    std::lock_guard lock(h.mu);
    check = h.check;
  }
  // Linux never refuses a file because another process has it open.
  return check ? check(failure) : false;
}

void SetHeldCheck(std::function<bool(const std::exception_ptr&)> check) {
  HeldHooks& h = heldHooks();
  std::lock_guard lock(h.mu);
  h.check = std::move(check);
}

void SetHeldPause(std::function<void()> pause) {
  HeldHooks& h = heldHooks();
  std::lock_guard lock(h.mu);
  h.pause = std::move(pause);
}

}  // namespace quav::daemon
