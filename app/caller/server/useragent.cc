/*
 * Holds one version and its formatted user agent for the whole process, behind a mutex. The setter
 * derives the agent from the version and stores both; the readers lock the same mutex and return
 * copies.
 */
#include "app/caller/server/useragent.h"

#include <mutex>
#include <string>
#include <string_view>

namespace quav::server {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Each pair is replaced whole under the lock, so a reader never sees one half of a change.
struct Stamp {
  std::mutex mu;
  std::string version;
  std::string agent;
};

std::string AgentOf(std::string_view version, std::string_view extra) {
  std::string agent = "quav/";
  agent.append(version).append(" (linux/").append(kArch);
  if (!extra.empty()) agent.append("; ").append(extra);
  agent += ')';
  return agent;
}

Stamp& TheStamp() {
  // Built on the first call, which the language makes thread-safe, so a read before any set finds
  // the defaults.
  static Stamp s{{}, "dev", AgentOf("dev", "")};
  return s;
}

}  // namespace

void SetUserAgent(std::string_view version, std::string_view extra) {
  // Done before AgentOf, so that the agent and the stored version both say "dev".
  if (version.empty()) version = "dev";
  std::string agent = AgentOf(version, extra);
  Stamp& s = TheStamp();
  std::lock_guard lock(s.mu);
  s.version.assign(version);
  s.agent = std::move(agent);
}

std::string UserAgent() {
  Stamp& s = TheStamp();
  std::lock_guard lock(s.mu);
  return s.agent;
}

std::string Version() {
  Stamp& s = TheStamp();
  std::lock_guard lock(s.mu);
  return s.version;
}

}  // namespace quav::server
