// Names resolved through the host, and the not-found hooks that send a change to the device where
// an agent or a session lives.
#include "app/ui/cli/names.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/composite.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/failure.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// Projects are listed this many a page.
constexpr int32_t kProjectPage = 500;

// Whether the texts are equal once each character is case-folded (simple folding, so that a name
// in any script matches as the person typed it in another case).
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune x = base::DecodeRune(a);
    base::Rune y = base::DecodeRune(b);
    if (x.value == base::kRuneError || y.value == base::kRuneError) {
      // A byte that is no character matches only itself.
      if (a.substr(0, x.size) != b.substr(0, y.size)) return false;
    } else if (u_foldCase(static_cast<UChar32>(x.value), U_FOLD_CASE_DEFAULT) !=
               u_foldCase(static_cast<UChar32>(y.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

// The lookup's answer for the failure being handled: a refusal of the host keeps the exit code
// of its code, worded as every refusal is; anything else is a failure to reach the host.
lookup FailedLookup() {
  try {
    throw;
  } catch (const client::Error& ce) {
    return lookup{{}, exitFor(ce.Code(), 8), std::make_exception_ptr(Described(ce))};
  } catch (...) {
    return lookup{{}, 7, std::current_exception()};
  }
}

lookup NotFound(std::string text) {
  return lookup{{}, 3, std::make_exception_ptr(base::Error(std::move(text)))};
}

// The request's write meta with a command id, made from the context's clock when the person
// gave none: "cli-" and the nanoseconds since 1970.
std::shared_ptr<api::WriteMeta>& EnsureWriteMeta(std::shared_ptr<api::WriteMeta>& meta,
                                                 const base::Context& ctx) {
  if (meta == nullptr || meta->CommandID.empty()) {
    auto made = std::make_shared<api::WriteMeta>();
    int64_t ns = ctx.clock().Now().time_since_epoch().count();
    made->CommandID = fmt::format("cli-{}", ns);
    meta = std::move(made);
  }
  return meta;
}

// The not-found hook of an agent change that another device serves: the same request sent to
// the account server by `call`, its answer kept with the serving device's name. Req has the
// members Name and WriteMeta.
template <class Req, class Res>
notFoundHook remoteFallback(Res (client::Client::*call)(const base::Context&, const Req&) const) {
  return [call](const base::Context& ctx, const client::Client& c, const rec& request,
                const std::exception_ptr& failure) -> result {
    Req* req = request.as<Req>();
    if (req == nullptr) std::rethrow_exception(failure);
    remoteAgent found = findRemoteAgentCard(ctx, c, req->Name);
    if (found.card == nullptr) std::rethrow_exception(failure);
    EnsureWriteMeta(req->WriteMeta, ctx);
    result out;
    static_cast<rec&>(out) = rec::of(std::make_shared<Res>((c.*call)(ctx, *req)));
    out.hostedOn = found.device;
    return out;
  };
}

}  // namespace

std::optional<std::string> serverProjectRef(const command& c, const fieldSet& fs) {
  if (c.projectFlag.empty()) return std::nullopt;
  const field* f = fs.find(c.projectFlag);
  if (f == nullptr || !f->set || (c.projectInPath && !f->path)) return std::nullopt;
  return f->flag;
}

lookup resolveServerProject(const base::Context& ctx, const client::Client& c,
                            const std::string& name) {
  std::vector<std::shared_ptr<api::Project>> matches;
  for (api::ProjectState state : {api::ProjectState::ACTIVE, api::ProjectState::ARCHIVED}) {
    api::ListProjectsRequest request;
    request.State = state;
    request.Limit = kProjectPage;
    while (true) {
      api::ListProjectsResult page;
      try {
        page = c.ListProjects(ctx, request);
      } catch (...) {
        return FailedLookup();
      }
      for (const std::shared_ptr<api::Project>& p : page.GetItems()) {
        if (p != nullptr && SameIgnoringCase(p->Name, name)) matches.push_back(p);
      }
      // A cursor that comes back unchanged would page for ever.
      if (page.Page == nullptr || page.Page->GetNextCursor().empty() ||
          page.Page->GetNextCursor() == request.GetCursor() || page.GetItems().empty()) {
        break;
      }
      request.Cursor = page.Page->GetNextCursor();
    }
  }
  if (matches.size() == 1) return lookup{matches.front()->ID, 0, nullptr};
  if (matches.empty()) {
    return NotFound(
        fmt::format("not found: no project named {} that you see (give its id or its name)",
                    base::Quote(name)));
  }
  std::vector<std::string> each;
  for (const std::shared_ptr<api::Project>& p : matches) {
    std::string owner = p->GetOrg().empty() ? "personal" : p->GetOrg();
    each.push_back(owner + " " + p->ID);
  }
  return lookup{{},
                4,
                std::make_exception_ptr(base::Error(
                    fmt::format("{} projects are named {} ({}); give the id", matches.size(),
                                base::Quote(name), fmt::join(each, ", "))))};
}

lookup resolveOrg(const base::Context& ctx, const client::Client& c, const std::string& slug) {
  api::ListMyOrgsResult orgs;
  try {
    orgs = c.ListOrgs(ctx);
  } catch (...) {
    return FailedLookup();
  }
  for (const std::shared_ptr<api::Org>& o : orgs.GetItems()) {
    if (o != nullptr && SameIgnoringCase(o->Slug, slug)) return lookup{o->ID, 0, nullptr};
  }
  return NotFound(fmt::format("not found: no organization {} that you are in (quav org list)",
                              base::Quote(slug)));
}

remoteAgent findRemoteAgentCard(const base::Context& ctx, const client::Client& c,
                                const std::string& name) {
  std::shared_ptr<api::AccountStatus> status;
  try {
    status = c.GetAccountStatus(ctx).Status;
  } catch (...) {
    // Without the account's status there is no other device to look for.
    return {};
  }
  if (status == nullptr || !status->SignedIn) return {};
  api::ListAgentsResult cards = c.ListAgents(ctx, {name});
  for (const std::shared_ptr<api::AgentCard>& card : cards.GetItems()) {
    if (card == nullptr || card->Name != name) continue;
    bool own = (!status->GetUsername().empty() && card->Owner == status->GetUsername()) ||
               (!status->GetAccountID().empty() && card->Owner == status->GetAccountID());
    const std::string& serving = card->GetServingDevice();
    bool elsewhere = !serving.empty() && serving != status->DeviceID;
    if (!own || !elsewhere) continue;
    std::string device =
        card->GetServingDeviceName().empty() ? serving : card->GetServingDeviceName();
    return remoteAgent{card, std::move(device)};
  }
  return {};
}

notFoundHook fallbackElsewhere(api::SessionOpKind kind) {
  return [kind](const base::Context& ctx, const client::Client& c, const rec& request,
                const std::exception_ptr& failure) -> result {
    std::shared_ptr<api::WriteMeta>* meta = nullptr;
    std::string id;
    if (auto* shutdown = request.as<api::ShutdownSessionRequest>();
        shutdown != nullptr && shutdown->GetRuntimeID().empty()) {
      meta = &shutdown->WriteMeta;
      id = shutdown->ID;
    } else if (auto* move = request.as<api::SessionMoveRequest>();
               move != nullptr && move->GetExpectedVersion().empty()) {
      meta = &move->WriteMeta;
      id = move->ID;
    } else {
      // A request bound to one run or one version of the session is about this host's copy.
      std::rethrow_exception(failure);
    }
    client::SentElsewhere sent = c.OpElsewhere(ctx, id, kind, EnsureWriteMeta(*meta, ctx));
    if (sent.failure) std::rethrow_exception(sent.failure);
    if (!sent.sent || sent.result == nullptr) std::rethrow_exception(failure);
    result out;
    static_cast<rec&>(out) = rec::of(sent.result);
    out.at = sent.where;
    return out;
  };
}

const std::map<std::string, notFoundHook, std::less<>>& agentFallbacks() {
  static const std::map<std::string, notFoundHook, std::less<>> hooks{
      {"agent edit", remoteFallback(&client::Client::EditAgent)},
      {"agent pause", remoteFallback(&client::Client::PauseRemoteAgent)},
      {"agent resume", remoteFallback(&client::Client::ResumeRemoteAgent)},
      {"agent delete", remoteFallback(&client::Client::DeleteRemoteAgent)},
  };
  return hooks;
}

}  // namespace quav::cli
