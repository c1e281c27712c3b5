// The host log listing: the request checked in the order level, since, limit, then the log
// reader over the owner folder's host.log and its rotated files, newest first.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/hostlog/hostlog.h"
#include "app/module/host/service/service.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/host.h"

namespace quav::host::service {

namespace {

constexpr int32_t kLimitMax = 1000;

}  // namespace

api::ListHostLogsResult Service::ListHostLogs(const api::ListHostLogsRequest& req) {
  const std::string text(base::TrimUnicodeSpace(req.Text.value_or("")));
  // Debug lines are listed only when asked for.
  int level = base::log::kInfo;
  if (const std::string given(base::TrimUnicodeSpace(req.Level.value_or(""))); !given.empty()) {
    std::optional<int> parsed = base::log::ParseLevel(base::AsciiUpper(given));
    if (!parsed) throw fail::HostLevelMustDebugInfoWarn();
    level = *parsed;
  }
  std::optional<base::Time> since;
  if (req.Since) {
    since = base::ParseRFC3339(*req.Since);
    if (!since) throw fail::HostSinceMalformed();
  }
  int32_t limit = hostlog::kDefaultLimit;
  if (req.Limit) {
    if (*req.Limit < 1 || *req.Limit > kLimitMax) throw fail::HostLimitOutOfRange();
    limit = *req.Limit;
  }

  api::ListHostLogsResult out;
  out.Items = std::vector<std::shared_ptr<api::LogEntry>>{};
  out.Kept = opt_.Resident;
  // A host composed inside a command keeps no log.
  if (!opt_.Resident) return out;
  std::vector<hostlog::Entry> entries;
  try {
    entries = hostlog::Read(opt_.DataDir, level, since, text, limit);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  for (hostlog::Entry& e : entries) {
    auto item = std::make_shared<api::LogEntry>();
    item->At = hostcontract::Timestamp(e.At);
    item->Level = std::move(e.Level);
    item->Message = std::move(e.Msg);
    item->Fields = std::map<std::string, std::string>(e.Attrs.begin(), e.Attrs.end());
    out.Items->push_back(std::move(item));
  }
  return out;
}

}  // namespace quav::host::service
