// The renderer tables: every family's renderers under their commands' words, and the two the
// command line's core words itself.
#include "app/ui/cli/renderers.h"

#include <ostream>
#include <string>
#include <utility>

#include "app/ui/cli/flows.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {}  // namespace

// The returned closure owns the renderer it was given and passes it an escaping stream in place of
// the caller's, so a renderer needs no escaping of its own to keep this rule. Wrap a renderer
// once: a second wrap would run text that is already escaped through writeEscaped again.
sayRenderer escapedSay(sayRenderer say) {
  return [say = std::move(say)](std::ostream& out, const rec& request, const result& res) {
    writeEscaped(out, [&](std::ostream& escaped) { say(escaped, request, res); });
  };
}

// As escapedSay, with the reader handed through unchanged, since what a renderer asks of the host
// is escaped when it is written, not when it is read.
readRenderer escapedRead(readRenderer read) {
  return [read = std::move(read)](const reader& rd, std::ostream& out, const rec& request,
                                  const result& res) {
    writeEscaped(out, [&](std::ostream& escaped) { read(rd, escaped, request, res); });
  };
}

namespace {

struct tables {
  sayerTable say;
  readerTable read;
};

// The language runs this initializer once, and other threads calling meanwhile wait for it.
// Nothing called from inside it may use sayers() or readers(), because entering the initializer
// again on the same thread is undefined behaviour.
const tables& all() {
  static const tables t = [] {
    tables made;
    // emplace keeps the entry that is already there, so a key added twice leaves the first
    // renderer in force without any error.
    made.say.emplace("session import",
                     sayFor<api::ImportConversationsResult>(
                         [](std::ostream& out, const rec& rq, api::ImportConversationsResult& rs) {
                           printImport(out, requestAs<api::ImportConversationsRequest>(rq), rs);
                         }));
    made.say.emplace("device folders",
                     sayFor<api::ListDeviceFoldersResult>(
                         [](std::ostream& out, const rec& rq, api::ListDeviceFoldersResult& rs) {
                           sayDeviceFolders(out, requestAs<api::ListDeviceFoldersRequest>(rq), rs);
                         }));
    addLifecycleRenderers(made.say, made.read);
    addBoardRenderers(made.say, made.read);
    addOpRenderers(made.say, made.read);
    addUsageRenderers(made.say, made.read);
    addSkillRenderers(made.say, made.read);
    addSlashRenderers(made.say, made.read);
    addViewRenderers(made.say, made.read);
    addWorkspaceRenderers(made.say, made.read);
    addCopyRenderers(made.say, made.read);
    addMCPRenderers(made.say, made.read);
    // Host and account results.
    addSettingRenderers(made.say, made.read);
    addUpdateRenderers(made.say, made.read);
    addAccountRenderers(made.say, made.read);
    addWorkRenderers(made.say, made.read);
    addAgentRenderers(made.say, made.read);
    made.read.emplace("host status", readHostStatus);
    made.say.emplace("host stop", sayHostStop);
    made.say.emplace("host restart", sayHostRestart);
    addChatRenderers(made.say, made.read);
    addWebhookRenderers(made.say, made.read);
    addConnectRenderers(made.say, made.read);
    // The voice keys join once the table stands, in a step of their own.
    addVoiceRenderers(made.say);
    // Whatever a renderer writes reaches the terminal with its control characters escaped.
    for (auto& [words, say] : made.say) say = escapedSay(std::move(say));
    // Both wrapping loops come after the last add call; an entry filed later would write to the
    // terminal unescaped.
    for (auto& [words, read] : made.read) read = escapedRead(std::move(read));
    return made;
  }();
  return t;
}

}  // namespace

const sayerTable& sayers() { return all().say; }
const readerTable& readers() { return all().read; }

}  // namespace quav::cli
