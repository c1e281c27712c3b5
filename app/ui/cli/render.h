// What the renderer families share inside the command line: the typed makers of say and read
// renderers, the request a renderer reads (an empty one when the command sent another), and the
// functions through which each family adds its renderers to the two tables (renderers.h).
//
//   table.emplace("session diagnostics", sayFor<api::ReadSessionDiagnosticsResult>(
//       [](std::ostream& out, const rec&, api::ReadSessionDiagnosticsResult& r) { ... }));
#pragma once

#include <ostream>
#include <utility>

#include "app/ui/cli/command.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/renderers.h"

namespace quav::cli {

// A say renderer of the result type Res. A result of another type is a fault of the binding; it
// is worded by printHuman rather than dropped.
template <class Res, class Fn>
sayRenderer sayFor(Fn fn) {
  return [fn = std::move(fn)](std::ostream& out, const rec& request, const result& res) {
    if (Res* r = res.as<Res>()) {
      fn(out, request, *r);
    } else if (res.desc != nullptr && res.v) {
      printHuman(out, *res.desc, res.v.get());
    }
  };
}

// The same for a read renderer.
template <class Res, class Fn>
readRenderer readFor(Fn fn) {
  return [fn = std::move(fn)](const reader& rd, std::ostream& out, const rec& request,
                              const result& res) {
    if (Res* r = res.as<Res>()) {
      fn(rd, out, request, *r);
    } else if (res.desc != nullptr && res.v) {
      printHuman(out, *res.desc, res.v.get());
    }
  };
}

// The request as Req, or an empty one when the command sent none of that type (a guided flow
// calling the renderer itself).
template <class Req>
const Req& requestAs(const rec& request) {
  static const Req kNone{};
  const Req* r = request.as<Req>();
  return r != nullptr ? *r : kNone;
}

// The families' renderers, each added under its command's words.
void addLifecycleRenderers(sayerTable& say, readerTable& read);
void addBoardRenderers(sayerTable& say, readerTable& read);
void addOpRenderers(sayerTable& say, readerTable& read);
void addUsageRenderers(sayerTable& say, readerTable& read);
void addSkillRenderers(sayerTable& say, readerTable& read);
void addSlashRenderers(sayerTable& say, readerTable& read);
void addViewRenderers(sayerTable& say, readerTable& read);
void addWorkspaceRenderers(sayerTable& say, readerTable& read);
void addCopyRenderers(sayerTable& say, readerTable& read);
void addMCPRenderers(sayerTable& say, readerTable& read);
void addChatRenderers(sayerTable& say, readerTable& read);
void addWebhookRenderers(sayerTable& say, readerTable& read);
void addConnectRenderers(sayerTable& say, readerTable& read);
void addSettingRenderers(sayerTable& say, readerTable& read);
void addUpdateRenderers(sayerTable& say, readerTable& read);
void addAccountRenderers(sayerTable& say, readerTable& read);
void addWorkRenderers(sayerTable& say, readerTable& read);
void addAgentRenderers(sayerTable& say, readerTable& read);
// The voice renderings' own start-up step, run once the table stands.
void addVoiceRenderers(sayerTable& say);

}  // namespace quav::cli
