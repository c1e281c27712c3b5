// The copy-or-server read decision: a copy route is answered by the copy while every feed it
// reads is live and no write of this host is missing from it; else by the server; and when the
// server gives no answer, by a copy that synced once, saying when.
#include "app/module/records/service/readpath.h"

#include "app/internal/contract/contract.h"
#include "app/internal/httpapi/bind.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

// A copy that did not answer: the server continues.
const CopyAnswer kNoCopyAnswer{};

bool isCopyCursor(std::string_view c) { return c.starts_with("copy:"); }

// The reader's answer; none when the cache sweep dropped some of the list, which the copy then
// cannot answer. Any other failure of the reader is the read's.
CopyAnswer querySwept(const CopyRead& read, const port::Login& login, const Rec& request,
                      bool stale) {
  if (!read.query) return kNoCopyAnswer;
  try {
    return read.query(login, request, stale);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    if (base::Is(err, ErrSwept)) return kNoCopyAnswer;
    std::rethrow_exception(err);
  }
}

// Sets the result's copy_synced_at, when it has the field and a time is given.
void stampSynced(const Rec& result, const std::optional<std::string>& at) {
  if (!at || result.type == nullptr || !result.ptr) return;
  httpapi::SetFields(*result.type, result.ptr.get(), {{"copy_synced_at", {*at}}});
}

}  // namespace

std::string routeKey(const routes::Op& op) {
  std::string k(op.Service.view());
  k += '.';
  k += op.Name.view();
  return k;
}

std::string_view sourceOf(const routes::Op& op) {
  std::string_view copy = op.Copy;
  return copy.substr(0, copy.find('.'));
}

Decided Serving::decide(const base::Context& ctx, const Rec& request, bool wait,
                        const routes::Op& op, const CopyRead& read, const port::Login& login) {
  if (read.check) read.check(request);
  // ErrSentWhole: a viewer copy was sent whole while the server read its list; read again.
  for (int tries = 0; tries < 3; ++tries) {
    try {
      return decideOnce(ctx, request, wait, op, read, login);
    } catch (...) {
      if (!base::Is(std::current_exception(), ErrSentWhole)) throw;
    }
  }
  throw fail::RecordsSessionCopyChangedWhileRead();
}

Decided Serving::decideOnce(const base::Context& ctx, const Rec& request, bool wait,
                            const routes::Op& op, const CopyRead& read, const port::Login& login) {
  CopyAnswer first = copyFirst(request, wait, op, read, login);
  if (first.ok) return Decided{std::move(first.result), std::nullopt};

  Decided got;
  try {
    if (read.server) {
      got.value = read.server(login, request);
    } else {
      got = serverRead(ctx, request, op, login);
    }
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    if (base::Is(err, ErrSentWhole)) throw;
    if (base::Is(err, port::ErrNoAnswer)) {
      markAway(login.Server);
      CopyAnswer stale = copyStale(request, op, read, login);
      if (stale.ok) return Decided{std::move(stale.result), std::nullopt};
    }
    std::rethrow_exception(serverErr(err));
  }
  if (read.complete) {
    read.complete(got.value, false);
    got.raw.reset();
  }
  return got;
}

CopyAnswer Serving::copyFirst(const Rec& request, bool wait, const routes::Op& op,
                              const CopyRead& read, const port::Login& login) {
  if (!read.query) return kNoCopyAnswer;
  if (read.kept) return read.query(login, request, false);
  const std::string_view source = sourceOf(op);
  const std::string cursor = read.cursor ? read.cursor(request) : std::string();
  if (isCopyCursor(cursor)) {
    CopyAnswer got = querySwept(read, login, request, true);
    if (got.ok) return copied(std::move(got), false, op, read, login);
  } else if (!cursor.empty()) {
    return kNoCopyAnswer;
  }
  std::vector<std::string_view> sources{source};
  sources.insert(sources.end(), read.also.begin(), read.also.end());
  for (std::string_view s : sources) {
    if (!sync_.readLive(s, login)) return kNoCopyAnswer;
    if (wait ? behind(s, login) : behindNow(s, login)) return kNoCopyAnswer;
  }
  CopyAnswer got = querySwept(read, login, request, false);
  if (!got.ok) return kNoCopyAnswer;
  return copied(std::move(got), awayNow(login.Server), op, read, login);
}

CopyAnswer Serving::copyStale(const Rec& request, const routes::Op& op, const CopyRead& read,
                              const port::Login& login) {
  if (read.kept) return kNoCopyAnswer;
  const std::string cursor = read.cursor ? read.cursor(request) : std::string();
  if (!cursor.empty() && !isCopyCursor(cursor)) return kNoCopyAnswer;
  if (!listings_.syncedAt(login.Server, sourceOf(op))) return kNoCopyAnswer;
  CopyAnswer got = querySwept(read, login, request, true);
  if (!got.ok) return kNoCopyAnswer;
  return copied(std::move(got), true, op, read, login);
}

CopyAnswer Serving::copied(CopyAnswer got, bool stale, const routes::Op& op, const CopyRead& read,
                           const port::Login& login) {
  const std::string_view source = sourceOf(op);
  // An answer that stands for its whole text is read into its record before it is changed.
  const auto changing = [&] {
    Rec& res = got.result;
    if (res.texts && res.texts->Holds(res.ptr.get())) {
      res.texts->Fill();
      res.texts.reset();
    }
  };
  if (!read.kept && (stale || !sync_.sourceLive(login.Server, login.Token, source))) {
    if (std::optional<std::string> at = staleAt(login.Server, source)) {
      changing();
      stampSynced(got.result, at);
    }
  }
  if (read.complete) {
    changing();
    read.complete(got.result, !stale);
  }
  return got;
}

Decided Serving::serverRead(const base::Context& ctx, const Rec& request, const routes::Op& op,
                            const port::Login& login) {
  const int64_t asked = hooks_.asked(request);
  Rec value{op.result_type, op.NewResult()};
  std::string body;
  // The operation is the serving tables' choice at run time, so the call goes by it, not by a
  // typed call of the port.
  opt_.Server->Route(ctx, login.Server, login.Token, op, op.Bind(request.type, request.ptr.get()),
                     port::Reading::kRouteWhole, *value.type, value.ptr.get(), 0,
                     [&](std::string got) -> std::string_view {
                       body = hooks_.answeredAt(request, std::move(got), asked, op);
                       return body;
                     });
  if (hooks_.sentWholeSince && hooks_.sentWholeSince(request, asked))
    throw base::Error(ErrSentWhole);
  return Decided{std::move(value), std::move(body)};
}

Rec Serving::readHereRec(const routes::Op& op, Rec request) {
  port::Login login = login_.signedIn();
  base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
  // A route whose copy reader has not come yet passes through: a read without a query is the
  // server's to answer.
  static const CopyRead kServerOnly;
  auto it = tables_.copyReads.find(routeKey(op));
  const CopyRead& read = it == tables_.copyReads.end() ? kServerOnly : it->second;
  Rec got = decide(ctx, request, false, op, read, login).value;
  // The service's own callers read the records themselves.
  if (got.texts) {
    got.texts->Fill();
    got.texts.reset();
  }
  return got;
}

std::optional<std::string> Serving::staleAt(std::string_view server, std::string_view source) {
  std::optional<base::Time> at = listings_.syncedAt(server, source);
  if (!at) return std::nullopt;
  return hostcontract::Timestamp(*at);
}

}  // namespace quav::records::service
