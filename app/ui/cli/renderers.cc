// The renderer tables and the renderings of archive and unarchive.
#include "app/ui/cli/renderers.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "app/pkg/client/composite.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/print.h"
#include "base/quote.h"
#include "base/time.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// What a session operation sent elsewhere does to the session, by its kind.
std::string_view opVerb(api::SessionOpKind kind) {
  switch (kind) {
    case api::SessionOpKind::ARCHIVE:
      return "archived";
    case api::SessionOpKind::UNARCHIVE:
      return "unarchived";
    case api::SessionOpKind::SHUTDOWN:
      return "shut down";
    default:
      return "";
  }
}

// " by Mar 5 09:07" for an RFC 3339 time, in local time; empty for any other text.
std::string byWhen(const std::string& expires) {
  std::optional<base::Time> t = base::ParseRFC3339(expires);
  if (!t) return "";
  std::time_t secs = static_cast<std::time_t>(base::UnixMilli(*t) / 1000);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "";
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format(" by {} {} {:02}:{:02}", kMonths[local.tm_mon % 12], local.tm_mday,
                     local.tm_hour, local.tm_min);
}

// A say renderer of one request and result type; any other answer is worded by printHuman.
template <class Req, class Res, class Fn>
sayRenderer typed(Fn fn) {
  return [fn](std::ostream& out, const rec& request, const result& res) {
    const Req* rq = request.as<Req>();
    Res* rs = res.as<Res>();
    if (rq != nullptr && rs != nullptr) {
      fn(out, *rq, *rs);
    } else if (res.desc != nullptr && res.v) {
      printHuman(out, *res.desc, res.v.get());
    }
  };
}

}  // namespace

std::string sessionName(const std::string& id, const std::string& title,
                        const std::string& harness) {
  if (!title.empty()) return title;
  return id + " (untitled " + harness + ")";
}

std::string sentElsewhereLine(const result& res) {
  const client::Elsewhere& at = res.at ? *res.at : client::Elsewhere{};
  std::string session = at.Title.empty() ? "the session" : base::Quote(at.Title);
  api::SessionOpKind kind = api::SessionOpKind::UNSPECIFIED;
  std::string expires;
  if (const auto* r = res.as<api::SessionOpResult>(); r != nullptr && r->Op) {
    kind = r->Op->Kind;
    expires = r->Op->ExpiresAt;
  }
  if (at.Online) {
    return fmt::format("Sent to {}: {} is {} there in a moment.\n", at.Device, session,
                       opVerb(kind));
  }
  return fmt::format("Sent to {}, which is offline: {} is {} there when it is back online{}.\n",
                     at.Device, session, opVerb(kind), byWhen(expires));
}

readRenderer saySessionMove(std::string words) {
  return
      [words = std::move(words)](const reader&, std::ostream& out, const rec&, const result& res) {
        if (res.at) {
          out << sentElsewhereLine(res);
          return;
        }
        const auto* moved = res.as<api::SessionMoveResult>();
        if (moved == nullptr || !moved->Session) return;
        const api::Session& s = *moved->Session;
        out << "Session " << sessionName(s.ID, s.Title, s.Harness) << ' ' << words << '\n';
      };
}

const sayerTable& sayers() {
  static const sayerTable table{
      {"session import",
       typed<api::ImportConversationsRequest, api::ImportConversationsResult>(
           [](std::ostream& out, const api::ImportConversationsRequest& rq,
              const api::ImportConversationsResult& rs) { printImport(out, rq, rs); })},
      {"device folders",
       typed<api::ListDeviceFoldersRequest, api::ListDeviceFoldersResult>(
           [](std::ostream& out, const api::ListDeviceFoldersRequest& rq,
              api::ListDeviceFoldersResult& rs) { sayDeviceFolders(out, rq, rs); })},
      {"host status", sayHostStatus},
  };
  return table;
}

const readerTable& readers() {
  static const readerTable table{
      {"session archive", saySessionMove("archived; quav session unarchive brings it back")},
      {"session unarchive", saySessionMove("is unarchived")},
  };
  return table;
}

}  // namespace quav::cli
