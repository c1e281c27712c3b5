// What the session module asks of an agent: its choices, profile, folder trust and text; and
// the agent for a folder and a harness, made when there is none.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/model/model.h"
#include "app/module/agent/service/service.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"

namespace quav::agent::service {

namespace {

// The names tried for a folder: the base, then base-2 to base-50.
constexpr int64_t kMadeTries = 50;
// Bytes of a base name, at most.
constexpr size_t kBaseMax = 56;

// The runs of characters a made name may not hold.
const re2::RE2& NotNameChars() {
  static const re2::RE2 re("[^a-z0-9._-]+");
  return re;
}

// The base name for a folder: its last element in lower case, every run of other characters
// than a-z, 0-9, '.', '_' and '-' one '-', no '-' or '.' at either end, cut to kBaseMax bytes;
// "agent" when nothing is left.
std::string BaseName(const std::string& folder) {
  std::string last = base::BasePath(folder);
  std::string lower;
  for (std::string_view rest = last; !rest.empty();) {
    base::Rune r = base::DecodeRune(rest);
    rest.remove_prefix(r.size);
    base::AppendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
  }
  re2::RE2::GlobalReplace(&lower, NotNameChars(), "-");
  size_t from = lower.find_first_not_of("-.");
  size_t to = lower.find_last_not_of("-.");
  std::string name = from == std::string::npos ? "" : lower.substr(from, to - from + 1);
  if (name.empty()) name = "agent";
  if (name.size() > kBaseMax) name.resize(kBaseMax);
  return name;
}

// The first 8 bytes of SHA-256(folder, a zero byte, harness) as 16 lowercase hex digits.
std::string Key(const std::string& folder, const std::string& harness) {
  std::string data = folder;
  data.push_back('\0');
  data += harness;
  base::Sha256Digest d = base::Sha256(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (size_t i = 0; i < 8; ++i) {
    key.push_back(kHex[d[i] >> 4]);
    key.push_back(kHex[d[i] & 0xf]);
  }
  return key;
}

// Whether a failure of a create means the name is held: here, on another device, or by a
// pending rename.
bool NameHeld(const fail::Error& e) {
  return e.Field() == "name" &&
         (e.Code() == api::Code::ALREADY_EXISTS || e.Code() == api::Code::FAILED_PRECONDITION);
}

}  // namespace

std::string Service::AgentFor(const base::Context& ctx, const std::string& folder,
                              const std::string& harness) {
  std::vector<model::Agent> agents;
  try {
    st_->Read([&](store::Tx& tx) { agents = dal::List(tx); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }

  // A folder that fails the check is used as given; the create then fails with the check's
  // own failure.
  std::string dir = folder;
  try {
    dir = checkWorkdir(folder);
  } catch (const std::exception&) {
  }
  const std::string clean = base::CleanPath(dir);

  // Oldest first; List gives name order, which a stable sort keeps for equal times.
  std::stable_sort(agents.begin(), agents.end(), [](const model::Agent& a, const model::Agent& b) {
    return a.Created < b.Created;
  });
  std::set<std::string> taken;
  for (const model::Agent& a : agents) {
    if (a.Harness == harness && base::CleanPath(a.Workdir) == clean) return a.Name;
    taken.insert(a.Name);
  }

  const std::string base = BaseName(dir);
  const std::string key = Key(dir, harness);
  for (int64_t i = 1; i <= kMadeTries; ++i) {
    std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    if (taken.contains(name)) continue;

    api::CreateAgentRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = "agent-for-" + key + "-" + name;
    req.Name = name;
    req.Workdir = dir;
    req.Harness = harness;
    req.Mode = api::AgentMode::ASK;
    try {
      CreateAgent(ctx, req);
    } catch (const fail::Error& e) {
      if (NameHeld(e)) continue;
      throw;
    }

    try {
      api::GetHostedAgentRequest get;
      get.Name = name;
      api::HostedAgentResult got = GetHostedAgent(get);
      if (got.Agent && got.Agent->Harness == harness &&
          base::CleanPath(got.Agent->GetWorkdir()) == clean) {
        return name;
      }
    } catch (const std::exception&) {
    }
  }
  throw fail::AgentNoFreeName(dir, base, kMadeTries);
}

Choice Service::Choices(const std::string& name) {
  Choice c;
  if (name.empty()) return c;
  std::optional<dal::Choice> got;
  st_->Read([&](store::Tx& tx) { got = dal::Choices(tx, name); });
  if (!got) return c;
  c.Model = std::move(got->Model);
  c.Effort = std::move(got->Effort);
  c.Mode = got->Mode.empty() ? "ask" : std::move(got->Mode);
  c.Found = true;
  return c;
}

std::optional<std::string> Service::Profile(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::optional<std::string> profile;
  st_->Read([&](store::Tx& tx) { profile = dal::ProfileOf(tx, name); });
  return profile;
}

std::pair<bool, bool> Service::Trusts(const std::string& name) {
  if (name.empty()) return {false, false};
  std::optional<std::string> trust;
  st_->Read([&](store::Tx& tx) { trust = dal::TrustOf(tx, name); });
  if (!trust) return {false, false};
  return {*trust != "distrust", true};
}

void Service::Distrust(const std::string& name) {
  st_->Commit([&](store::Tx& tx) { dal::SetFolderTrust(tx, name, "distrust"); });
}

std::pair<std::string, std::string> Service::Text(const std::string& name) {
  if (name.empty()) return {};
  std::pair<std::string, std::string> text;
  st_->Read([&](store::Tx& tx) { text = dal::Text(tx, name); });
  return text;
}

std::vector<std::string> Service::Workdirs() {
  std::vector<std::string> dirs;
  try {
    st_->Read([&](store::Tx& tx) { dirs = dal::Workdirs(tx); });
  } catch (const std::exception&) {
  }
  return dirs;
}

}  // namespace quav::agent::service
