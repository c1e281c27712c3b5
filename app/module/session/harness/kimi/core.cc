// The run's life (its record, Close and Finish) and where Kimi's run reads its
// transport differently from the shared client: what Kimi says that is not JSON before its
// session opens, and the end of its output.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"
#include "base/utf8.h"

namespace quav::session::harness::kimi {

// Builds a run on the shared client, keeps what Kimi prints before its session opens, and turns
// the end of its output into a failed turn. Waits that are zero or negative in the config fall
// back to defaults. A line the client cannot read lands in `said`, which the message about an
// unfinished handshake later quotes. The free functions look up the model and thinking choices
// among a session's options.
Krun::Krun(RunSpec s, const Config& c)
    : Client(std::move(s),
             acpclient::Params{.adapter = "kimi",
                               .agent = "Kimi",
                               .wait = c.wait,
                               .errorDetails = true,
                               .chunks = true},
             c.clock),
      compactWait(c.compactWait > base::Duration::zero() ? c.compactWait : kDefaultCompact),
      servers(mcpServers(spec)),
      poll(c.poll > base::Duration::zero() ? c.poll : kDefaultPoll),
      home(c.home),
      logWait(c.logWait > base::Duration::zero() ? c.logWait : kDefaultLogWait) {}

Krun::~Krun() { close(); }

void Krun::Close() { close(); }

void Krun::Finish() { finish(); }

// Each usable line replaces the one before, so `said` holds the last thing Kimi printed before
// `session` was set.
void Krun::unreadLocked(std::string_view line) {
  if (!session.empty()) return;
  std::string_view s = base::TrimUnicodeSpace(line);
  if (s.empty()) return;
  // Only whole characters: a character cut at the limit is dropped.
  std::string out = ValidPart(s.substr(0, kSaidMax));
  if (!out.empty()) said = std::move(out);
}

// With no turn running, `active` is null and finishLocked returns without a report.
void Krun::endedLocked() {
  Observation end;
  end.Kind = KindTurnFailed;
  end.Error = "kimi ended";
  end.End = EndOther;
  finishLocked(active, std::move(end));
}

std::string Krun::endedBeforeHandshakeLocked() {
  std::string text = "Kimi ended before its handshake";
  if (!said.empty()) text += ", saying: " + said;
  return text;
}

// ---- options ----

std::vector<std::string> values(const Option& o) {
  std::vector<std::string> out;
  for (const acpclient::ConfigChoice& c : o.options) {
    // A choice without nested options is a value itself; one with them is a group, whose own value
    // is left out.
    if (c.options.empty()) {
      out.push_back(c.value);
      continue;
    }
    for (const acpclient::ConfigChoice& g : c.options) out.push_back(g.value);
  }
  return out;
}

bool has(const Option& o, std::string_view value) {
  for (const std::string& v : values(o)) {
    if (v == value) return true;
  }
  return false;
}

// The pointer leads into `options` and holds only as long as that vector is unchanged; null means
// no such option.
const Option* modelOption(const std::vector<Option>& options) {
  for (const Option& o : options) {
    if (o.id == "model" || o.category == "model") return &o;
  }
  return nullptr;
}

const Option* thinkingOption(const std::vector<Option>& options) {
  for (const Option& o : options) {
    if (o.id == "thinking" || o.category == "thought_level") return &o;
  }
  return nullptr;
}

std::optional<SessionReply> readSessionReply(const Json& result) {
  std::optional<acpclient::SessionResult> s = acpclient::ReadSessionResult(result);
  // An unreadable result yields nullopt rather than a reply with empty fields.
  if (!s) return std::nullopt;
  SessionReply r;
  r.sessionID = std::move(s->sessionID);
  r.options = std::move(s->options);
  r.mode = std::move(s->mode);
  return r;
}

std::string Krun::modelLocked() const {
  const Option* m = modelOption(options);
  return m ? m->currentValue : std::string();
}

}  // namespace quav::session::harness::kimi
