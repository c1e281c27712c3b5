#include "app/daemon/join.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "app/daemon/private_files.h"
#include "app/pkg/client/lease.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "base/wait.h"

namespace quav::daemon {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstDelay = 250ms;
constexpr base::Duration kMaxDelay = 5s;
constexpr base::Duration kTryLimit = 10s;
// A host too busy to grant a lease is asked this often in all, after pauses from the first
// doubling: a place among its connections comes free within moments of one ending.
constexpr int kBusyTries = 5;
constexpr base::Duration kBusyFirstPause = 100ms;

// "%w: %v": the kind is kept, the cause only as text.
base::Error Failed(const base::Sentinel& kind, const std::exception_ptr& cause) {
  return base::Error(kind, fmt::format("{}: {}", kind.text, base::TextOf(cause)));
}
base::Error NoHostAnswers(const std::exception_ptr& cause) {
  return Failed(ErrNoHostAnswers, cause);
}

// The lease of a host that answers; a busy one is asked again after growing pauses, and is
// never taken for one that does not answer. None when it stayed busy: it runs all the same.
std::shared_ptr<client::Leased> LeaseFromLiveHost(const base::Context& ctx,
                                                  const std::string& socket,
                                                  const std::string& token,
                                                  const std::string& lease_path) {
  base::Duration pause = kBusyFirstPause;
  for (int tries = 1;; ++tries) {
    try {
      return client::Lease(ctx, socket, token, lease_path);
    } catch (const std::exception& e) {
      if (!base::Is(e, client::ErrBusy)) throw NoHostAnswers(std::current_exception());
      if (tries == kBusyTries || !ctx.clock().SleepFor(ctx, pause)) return nullptr;
    }
    pause *= 2;
  }
}

// One successful join: what its keeper and its client's token function share.
class JoinedHost {
 public:
  JoinedHost(std::string socket, std::string path, std::string token)
      : socket_(std::move(socket)), path_(std::move(path)), token_(std::move(token)) {}

  // The token for the next request: the file's when it reads non-empty, else the last one.
  std::string Current() {
    std::lock_guard lock(mu_);
    try {
      std::string token = ReadToken(TokenPath(socket_));
      if (!token.empty()) token_ = std::move(token);
    } catch (const std::exception&) {
      // A host between tokens: the last one may still be good.
    }
    return token_;
  }

  // Holds the lease, and each one after it, until the keeper context ends; without one, it first
  // takes one.
  void Hold(const base::Context& keeper, std::shared_ptr<client::Leased> lease) {
    if (!lease) lease = Rejoin(keeper);
    while (lease) {
      std::mutex mu;  // guards gone
      std::condition_variable_any cv;
      bool gone = false;
      base::Tasks reader;
      client::Leased* held = lease.get();
      reader.Start([&, held](std::stop_token) {
        char buf[256];
        while (held->Read(buf, sizeof buf) > 0) {
        }
        std::lock_guard lock(mu);
        gone = true;
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        base::Wait(cv, lock, keeper, [&] { return gone; });
      }
      // Either way the lease is over: a released keeper ends it, a lost one is already gone.
      lease->Close();
      reader.Close();
      lease.reset();
      if (keeper.Done()) return;
      lease = Rejoin(keeper);
    }
  }

 private:
  // A new lease, tried after growing pauses; none once the keeper context ends.
  std::unique_ptr<client::Leased> Rejoin(const base::Context& keeper) {
    base::Duration delay = kFirstDelay;
    for (;;) {
      if (!keeper.clock().SleepFor(keeper, delay)) return nullptr;
      try {
        std::string token = Current();
        auto lease = client::Lease(keeper.WithTimeout(kTryLimit), socket_, token, path_);
        // Released while the lease was granted: it is not kept.
        if (keeper.Done()) return nullptr;
        return lease;
      } catch (const std::exception&) {
      }
      delay = std::min(delay * 2, kMaxDelay);
    }
  }

  const std::string socket_;
  const std::string path_;
  std::mutex mu_;  // guards token_ and serialises the reads of the token file
  std::string token_;
};

// The keeper task and the once-only end of it.
struct Keeper {
  base::Tasks tasks;
  std::once_flag released;
};

}  // namespace

std::string TokenPath(const std::string& socket) { return socket + ".token"; }

Joined Join(const base::Context& ctx, const std::string& socket, const std::string& lease_path) {
  std::string token;
  try {
    token = ReadToken(TokenPath(socket));
  } catch (const std::exception&) {
    throw NoHostAnswers(std::current_exception());
  }
  std::shared_ptr<client::Leased> lease = LeaseFromLiveHost(ctx, socket, token, lease_path);

  auto joined = std::make_shared<JoinedHost>(socket, lease_path, std::move(token));
  auto keeper = std::make_shared<Keeper>();
  base::TimeSource* clock = &ctx.clock();
  const bool leased = lease != nullptr;
  keeper->tasks.Start([joined, lease, clock](std::stop_token stop) mutable {
    // Made fresh: the caller's context governs the join, not the lease's life.
    base::Context keep = base::Context(std::move(stop)).On(*clock);
    joined->Hold(keep, std::move(lease));
  });
  Release release = [keeper] { std::call_once(keeper->released, [&] { keeper->tasks.Close(); }); };
  return Joined{client::Client::NewSocketWith(socket, [joined] { return joined->Current(); }),
                std::move(release), leased};
}

}  // namespace quav::daemon
