// Session ops through the copy (sessionops_part.h).
#include "app/module/records/service/ops.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sessionops_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

constexpr std::string_view kCopyPrefix = "copy:";
constexpr int32_t kOpsPage = 50;
constexpr int32_t kOpsPageMax = 200;

// The decoded op of a stored body; none when it does not read.
std::optional<api::SessionOp> opOf(std::string_view body) {
  try {
    // A body that fails to parse turns into nullopt, so the listings below skip that row instead
    // of failing the whole read.
    return api::FromJSON<api::SessionOp>(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

int64_t opsStart(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return 0;
  std::string_view c = *cursor;
  if (!c.starts_with(kCopyPrefix)) throw fail::RecordsCursorNotFromListing();
  c.remove_prefix(kCopyPrefix.size());
  // At most 18 digits keep n below 10^18, so neither the sum below nor start + limit in opsCopy
  // can overflow int64_t.
  if (c.empty() || c.size() > 18) throw fail::RecordsCursorNotFromListing();
  int64_t n = 0;
  for (char ch : c) {
    // Refusing everything but digits also refuses a sign, so the offset is never negative.
    if (ch < '0' || ch > '9') throw fail::RecordsCursorNotFromListing();
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string opIDFor(std::string_view account, std::string_view command_id) {
  std::string in(account);
  in += '\0';
  // The NUL keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would hash to
  // the same id.
  in.append(command_id);
  return "op_" + base::Sha256Hex(in).substr(0, 32);
}

// Registers the op reads that the copy answers. The lambdas capture this, so the tables must not
// be used after this SessionOps is gone.
void SessionOps::readers(RouteTables& s) {
  CopyRead one;
  one.query = readOf<api::GetSessionOpRequest, api::GetSessionOpResult>(
      [this](const port::Login& login, const api::GetSessionOpRequest& req, bool) {
        return opCopy(login, req);
      });
  one.check = checked<api::GetSessionOpRequest>(
      [](const api::GetSessionOpRequest& req) { hostcontract::CheckID("id", req.ID); });
  s.copyReads["sessions.GetSessionOp"] = std::move(one);

  CopyRead list;
  list.query = readOf<api::ListSessionOpsRequest, api::ListSessionOpsResult>(
      [this](const port::Login& login, const api::ListSessionOpsRequest& req, bool) {
        // Always holds a value: an empty listing is an answer in itself, while a nullopt from
        // opCopy says that the copy has no such op.
        return std::optional(opsCopy(login, req));
      });
  // Only the session id is checked here; a bad limit or cursor is refused later, in opsCopy.
  list.check = checked<api::ListSessionOpsRequest>(&SessionOps::checkOps);
  list.cursor = paging<api::ListSessionOpsRequest>(
      [](const api::ListSessionOpsRequest& req) { return req.GetCursor(); });
  s.copyReads["sessions.ListSessionOps"] = std::move(list);
}

void SessionOps::signedOutReaders(RouteTables& s) {
  // With no personal store there is nothing to answer from while signed out, so neither route is
  // added.
  if (opt_.Personal == nullptr) return;
  s.signedOut["sessions.SendSessionOp"] = Typed<api::SendSessionOpRequest, api::SessionOpResult>(
      [this](const api::SendSessionOpRequest& req) { return SendSessionOp(req); });
  s.signedOut["sessions.GetSessionOp"] = Typed<api::GetSessionOpRequest, api::GetSessionOpResult>(
      [this](const api::GetSessionOpRequest& req) { return GetSessionOp(req); });
}

void SessionOps::checkOps(const api::ListSessionOpsRequest& req) {
  if (req.SessionID) hostcontract::CheckID("session_id", *req.SessionID);
}

std::optional<api::GetSessionOpResult> SessionOps::opCopy(const port::Login& login,
                                                          const api::GetSessionOpRequest& req) {
  std::optional<std::string> body = listings_.record(login.Server, "session", "op", req.ID);
  if (!body) return std::nullopt;
  api::GetSessionOpResult out;
  // The body is parsed directly, not through opOf, so one that does not parse throws here instead
  // of passing for an op the copy lacks.
  out.Op = std::make_shared<api::SessionOp>(api::FromJSON<api::SessionOp>(*body));
  return out;
}

api::ListSessionOpsResult SessionOps::opsCopy(const port::Login& login,
                                              const api::ListSessionOpsRequest& req) {
  const int32_t limit = req.Limit.value_or(kOpsPage);
  // A limit out of range is refused, not clamped: 0 and 201 throw, 1 and 200 pass.
  if (limit < 1 || limit > kOpsPageMax) throw fail::RecordsLimit1To200OutOfRange();
  // The cursor is read before the store is, so a refused one costs no transaction.
  const int64_t start = opsStart(req.Cursor);

  std::vector<api::SessionOp> ops;
  st_.Read([&](store::Tx& tx) {
    dal::Ops(tx, login.Server, req.SessionID, req.GetOpen(), [&](std::string_view body) {
      if (std::optional<api::SessionOp> op = opOf(body)) ops.push_back(std::move(*op));
    });
  });
  // Seq orders ops within one session, but two sessions can both have a seq 1, so a listing over
  // all sessions goes by creation time. The id breaks ties, which gives equal keys a fixed order
  // from page to page.
  if (req.SessionID) {
    std::sort(ops.begin(), ops.end(), [](const api::SessionOp& a, const api::SessionOp& b) {
      return a.Seq != b.Seq ? a.Seq > b.Seq : a.ID > b.ID;
    });
  } else {
    std::sort(ops.begin(), ops.end(), [](const api::SessionOp& a, const api::SessionOp& b) {
      // The timestamps compare as strings, which is time order as long as they share one
      // fixed-width UTC form.
      return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID > b.ID;
    });
  }

  api::ListSessionOpsResult out;
  out.Items.emplace();
  out.Page = std::make_shared<api::PageInfo>();
  const auto total = static_cast<int64_t>(ops.size());
  // The ops are moved out, so total is taken before the loop and ops is not read after it.
  for (int64_t i = start; i < total && i < start + limit; ++i) {
    out.Items->push_back(std::make_shared<api::SessionOp>(std::move(ops[i])));
  }
  // With 5 ops and limit 2, start 2 leaves 3, so the next cursor is copy:4; start 4 leaves 1 and
  // gives none. A start past the end gives an empty page with no cursor.
  if (start < total && total - start > limit) {
    out.Page->NextCursor = std::string(kCopyPrefix) + std::to_string(start + limit);
  }
  return out;
}

api::GetSessionOpResult SessionOps::GetSessionOp(const api::GetSessionOpRequest& req) {
  hostcontract::CheckID("id", req.ID);
  // The personal store answers alone when home() gives one; otherwise the read goes through the
  // copy's readers.
  if (port::PersonalOps* port = home()) return getLocalOp(*port, req.ID);
  return readTyped(serving_, ops::sessions::GetSessionOp, req);
}

api::ListSessionOpsResult SessionOps::ListSessionOps(const api::ListSessionOpsRequest& req) {
  return readTyped(serving_, ops::sessions::ListSessionOps, req);
}

api::SessionOpResult SessionOps::SendSessionOp(const api::SendSessionOpRequest& req) {
  const std::string cmd = hostcontract::CommandID(req.WriteMeta.get());
  port::PersonalOps* port = home();
  // The port is dereferenced below, so awayFromHome must throw and not return.
  if (port == nullptr) awayFromHome();
  if (req.GetID().empty()) {
    // The id is derived from the command, so sending the same command again names the same op. req
    // is const, hence the copy.
    api::SendSessionOpRequest named = req;
    named.ID = opIDFor("local", cmd);
    return sendLocal(*port, named);
  }
  return sendLocal(*port, req);
}

void SessionOps::opThrough(std::string_view server, std::string_view token,
                           const std::shared_ptr<api::SessionOp>& op) {
  if (!op) return;
  std::string body;
  try {
    // Serialised before the store is opened: an op that cannot be written as JSON leaves the copy
    // as it was, and the caller still has its answer.
    body = api::ToJSON(*op);
  } catch (const std::exception&) {
    return;
  }
  listings_.answer(server, "session", [&](store::Tx& tx, int64_t at) {
    try {
      // The login is checked in the transaction that writes, so it cannot change between the check
      // and the write.
      loginIn(tx, token);
    } catch (...) {
      // The copy is for another login now: the answer still goes back, unpatched.
      if (base::Is(std::current_exception(), ErrLoginChanged)) return;
      throw;
    }
    // An answer older than the copy's op does not replace it: version 3 leaves version 5 in place.
    Copy::putNewer(tx, server, "session", "op", op->ID, body, at, sweep_.nowMs());
  });
  // Runs even when nothing was written, so a woken watcher must look again and not assume a
  // change.
  ops_.moved();
}

std::vector<api::SessionOp> SessionOps::OpsGiven(std::string_view server) {
  std::vector<api::SessionOp> out;
  st_.Read([&](store::Tx& tx) {
    dal::OpsOwned(tx, server, st_.DeviceID(), [&](std::string_view body) {
      if (std::optional<api::SessionOp> op = opOf(body)) out.push_back(std::move(*op));
    });
  });
  return out;
}

std::map<int64_t, api::SessionOpState> SessionOps::EarlierOps(std::string_view server,
                                                              std::string_view session_id,
                                                              int64_t seq) {
  std::map<int64_t, api::SessionOpState> out;
  st_.Read([&](store::Tx& tx) {
    dal::OpsOf(tx, server, session_id, [&](std::string_view body) {
      std::optional<api::SessionOp> op = opOf(body);
      // Strictly below seq, so the op that asks is not among its own predecessors.
      if (op && op->Seq < seq) out[op->Seq] = op->State;
    });
  });
  return out;
}

bool SessionOps::OpsLive(std::string_view server, std::string_view token) {
  return sync_.sourceLive(server, token, "session");
}

bool SessionOps::OpEnded(std::string_view server, std::string_view op_id) {
  std::optional<std::string> body;
  try {
    body = listings_.record(server, "session", "op", op_id);
  } catch (const std::exception&) {
    // False means "not known to have ended": a failed read, a missing op and an unreadable body
    // all answer so.
    return false;
  }
  if (!body) return false;
  std::optional<api::SessionOp> op = opOf(*body);
  // Relies on the order of the enum: the values after RUNNING count as ended, so a new state's
  // number decides how it is treated here.
  return op && static_cast<int64_t>(op->State) > static_cast<int64_t>(api::SessionOpState::RUNNING);
}

api::SessionOpResult SessionOps::ReportOp(const base::Context& ctx, std::string_view server,
                                          std::string_view token,
                                          const api::ReportSessionOpRequest& req) {
  std::shared_ptr<api::SessionOpResult> got = opt_.Server->ReportSessionOp(ctx, server, token, req);
  // With no answer the copy is left alone and no watcher is woken.
  if (!got) return {};
  opThrough(server, token, got->Op);
  return *got;
}

api::ReadSessionOpFileResult SessionOps::ReadOpFile(const base::Context& ctx,
                                                    std::string_view server, std::string_view token,
                                                    std::string_view file_id) {
  api::ReadSessionOpFileRequest req;
  req.ID = std::string(file_id);
  std::shared_ptr<api::ReadSessionOpFileResult> got =
      opt_.Server->ReadSessionOpFile(ctx, server, token, req);
  return got ? *got : api::ReadSessionOpFileResult{};
}

}  // namespace quav::records::service
