/*
 * Keeps the autostart entry in step with the setting and remembers how the last application ended.
 * apply and reconcile both reach applyLocked with applying_ held; it runs the manager and then
 * stores the outcome under mu_. status takes only mu_, and only to copy the problem, so it can
 * answer while an application runs. NewHostService collects what the manager needs and gives the
 * keeper a reader that is asked for the mode anew each time.
 */
#include "app/daemon/host_service.h"

#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/platform/process.h"
#include "base/error.h"
#include "base/quote.h"
#include "server/api/model/host.h"

namespace quav::daemon {

namespace {

bool StartedByService(const std::vector<std::string>& env) {
  std::string want = fmt::format("{}={}", autostart::kStartedBy, autostart::kStartedByService);
  bool found = false;
  // The last entry of a name is the one a program sees.
  for (const std::string& e : env) {
    // Assigned, not or-ed, so a later entry can undo a match: service followed by ui gives true,
    // then false. The "=" keeps longer names with the same beginning out.
    if (e.starts_with(std::string(autostart::kStartedBy) + "=")) found = e == want;
  }
  return found;
}

std::string UserName() {
  // sysconf answers -1 when there is no fixed limit; the buffer then gets 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. The name points into buf and is copied into the result before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

}  // namespace

// thisRun_ reads m_.Env because m has been moved from by then; this relies on m_ being declared
// before thisRun_.
HostService::HostService(autostart::Manager m, std::function<std::string()> mode)
    : m_(std::move(m)), mode_(std::move(mode)), thisRun_(StartedByService(m_.Env)) {}

void HostService::apply(std::string_view mode) {
  std::lock_guard<std::mutex> applying(applying_);
  applyLocked(mode);
}

void HostService::reconcile() noexcept {
  try {
    std::lock_guard<std::mutex> applying(applying_);
    // Read once applying_ is held, so a reconcile that had to wait uses the mode as it is after
    // the wait.
    std::string mode = mode_();
    if (mode != "off") applyLocked(mode);
  } catch (...) {
    // applyLocked kept the failure as the problem; nothing else reports it.
  }
}

void HostService::applyLocked(std::string_view mode) {
  // Held back so that problem_ is updated on success and failure alike before the caller sees the
  // throw. mu_ is not held while the manager works, or status would wait for it.
  std::exception_ptr failure;
  try {
    std::optional<autostart::Mode> m = autostart::ParseMode(mode);
    if (!m) {
      throw base::Error(fmt::format("autostart: {} is not off, login or boot", base::Quote(mode)));
    }
    m_.Apply(*m);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    problem_ = failure ? base::TextOf(failure) : std::string();
  }
  if (failure) std::rethrow_exception(failure);
}

api::HostService HostService::status() {
  std::exception_ptr failure;
  autostart::Status installed = m_.Status(&failure);
  api::HostService out;
  out.Mode = mode_();
  out.Installed = std::string(autostart::Text(installed.Installed));
  out.Manager = installed.Manager;
  out.ThisRun = thisRun_;
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(mu_);
    problem = problem_;
  }
  // A failure to read the entry now goes before the kept one but does not replace it in problem_.
  if (failure) problem = base::TextOf(failure);
  if (!problem.empty()) out.Problem = std::move(problem);
  return out;
}

std::shared_ptr<HostService> NewHostService(const std::shared_ptr<conf::Config>& config) {
  if (!config) return nullptr;
  autostart::Manager m;
  m.OS = "linux";  // the platform this program runs on
  m.Home = config->Fact("home");
  if (m.Home.empty()) return nullptr;
  try {
    m.Exe = platform::SelfExecutable();
  } catch (const std::exception&) {
    return nullptr;
  }
  m.Env = platform::Environ();
  m.User = UserName();
  conf::LiveReader read = config->Live(*conf::Host(), "service");
  return std::make_shared<HostService>(std::move(m), [read] { return read().Text(); });
}

}  // namespace quav::daemon
