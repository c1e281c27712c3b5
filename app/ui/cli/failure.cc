#include "app/ui/cli/failure.h"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "app/pkg/client/error.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/print.h"
#include "app/ui/recovery/recovery.h"
#include "base/ascii.h"
#include "server/api/fail/fail.h"
#include "server/api/fail/say/say.h"
#include "server/api/model/common.h"

namespace quav::cli {
namespace {

bool Chinese(std::string_view lang) { return chineseLocale(lang); }

// The commands that mend a refusal of the host whose words name no command, by its reason.
struct commandStep {
  std::string_view reason;
  std::string_view en;
  std::string_view zh;
};
constexpr commandStep kCommandSteps[] = {
    {"secretary.secretary_off_host_secretary_enabled",
     "turn it on: quav config set secretary.enabled true",
     "开启它：quav config set secretary.enabled true"},
};

// The command step for a refusal's reason; none when its words are its own next step.
const commandStep* CommandStepFor(std::string_view reason) {
  for (const commandStep& s : kCommandSteps) {
    if (reason == s.reason) return &s;
  }
  return nullptr;
}

// The lines of a refusal in Chinese; none when the catalogue does not know its reason.
std::optional<std::string> InChinese(std::string_view lang, const client::Error& ce) {
  fail::Error typed = ce.Failure();
  const fail::say::Catalog& chinese = fail::say::For(lang);
  fail::say::Worded said = chinese.Reason(typed.Reason());
  if (!said.Found) return std::nullopt;
  // A refusal the catalogue says by its detail alone carries a sentence of the library that
  // refused, such as the settings' bounds for config set: in Chinese where there is one.
  if (std::optional<fail::say::Sentence> entry = chinese.Find(typed.Key());
      entry && entry->S == "{detail}") {
    said.S = settingRefusalIn(lang, said.S);
  }
  std::string out = "quav: " + said.S + "\n";
  // A reason with a command step has that command as its next step, said once after these lines.
  if (!said.Next.empty() && CommandStepFor(typed.Key()) == nullptr) {
    out += "quav: " + said.Next + "\n";
  }
  out += "quav: (";
  out += api::String(ce.Code());
  out += " " + typed.Key();
  if (!ce.RequestID().empty()) out += ", request " + ce.RequestID();
  out += ": " + ce.Message() + ")\n";
  return out;
}

}  // namespace

std::string Describe(const client::Error& ce) {
  std::string text = base::AsciiLower(api::String(ce.Code()));
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  text += ": " + ce.Message();
  if (!ce.Field().empty()) text += " (" + ce.Field() + ")";
  return text;
}

Described::Described(const client::Error& ce)
    : base::Error(Describe(ce), std::make_exception_ptr(ce)) {}

SignInFailure::SignInFailure(const std::exception_ptr& e) : base::Error(base::TextOf(e), e) {}

WithNextStep::WithNextStep(const std::exception_ptr& e, std::string en, std::string zh)
    : base::Error(base::TextOf(e), e), en_(std::move(en)), zh_(std::move(zh)) {}

namespace {

// The next step's line before its controls are escaped.
std::string StepLine(std::string_view lang, const std::exception_ptr& e) {
  if (const auto* step = base::As<WithNextStep>(e)) {
    return "quav: " + (Chinese(lang) ? step->zh() : step->en());
  }
  const auto* ce = base::As<client::Error>(e);
  if (ce == nullptr || ce->Reason() == nullptr) return {};
  const api::Reason& why = *ce->Reason();
  if (const commandStep* s = CommandStepFor(why.GetKey())) {
    return "quav: " + std::string(Chinese(lang) ? s->zh : s->en);
  }
  // An answer with no contract header reads as generation 0: what answered is likely no account
  // server at all, rather than an old one.
  if (why.GetKey() == "link.server_too_old") {
    auto gen = why.GetArgs().find("server_generation");
    auto server = why.GetArgs().find("server");
    if (gen != why.GetArgs().end() && gen->second == "0" && server != why.GetArgs().end()) {
      return "quav: " +
             (Chinese(lang)
                  ? fmt::format("应答没有带契约头：请确认 {} 是 quav 的账号服务器"
                                "（quav config get link.server）",
                                server->second)
                  : fmt::format("its answer carried no contract header: check that {} is quav's "
                                "account server (quav config get link.server)",
                                server->second));
    }
  }
  return {};
}

}  // namespace

std::string NextStepLine(std::string_view lang, const std::exception_ptr& e) {
  // A step may quote what the refusal named, a harness's name or a server's address.
  return escapeControls(StepLine(lang, e));
}

namespace {

// The lines SayFailure writes.
std::string FailureLines(std::string_view lang, const std::exception_ptr& e) {
  const auto* ce = base::As<client::Error>(e);
  if (ce != nullptr && ce->Reason() != nullptr && Chinese(lang)) {
    std::optional<std::string> lines;
    try {
      lines = InChinese(lang, *ce);
    } catch (const std::exception&) {
      // A reason that does not read back as a typed one is said in its own words below.
    }
    if (lines) return *lines;
  }
  // The command line's own failures are said in the person's language; a refusal of the host
  // that the catalogue cannot word keeps the host's text.
  if (ce == nullptr && base::As<fail::Error>(e) == nullptr) {
    return "quav: " + inLanguage(lang, base::TextOf(e)) + "\n";
  }
  return "quav: " + base::TextOf(e) + "\n";
}

}  // namespace

void SayFailure(std::ostream& err, std::string_view lang, const std::exception_ptr& e) {
  // A refusal quotes what it names as it is stored, a title or another device's name: shown
  // escaped, it cannot act on the terminal.
  err << escapeControls(FailureLines(lang, e));
}

std::string RecoveryLine(std::string_view lang, const std::exception_ptr& e) {
  const std::string_view id = recovery::OfError(e);
  const recovery::State* state = recovery::Of(id);
  if (state == nullptr) return {};
  if (id.starts_with("server_unreachable") && base::As<SignInFailure>(e) != nullptr) return {};
  // A server older than this quav: the refusal says its operator updates it, and updating this
  // quav would not help.
  if (const auto* ce = base::As<client::Error>(e);
      id == "versions_apart" && ce != nullptr && ce->Reason() != nullptr &&
      ce->Reason()->GetKey() == "link.server_too_old") {
    return {};
  }
  // A state whose command the failure's own lines name is said already.
  if (!state->CLI.empty() &&
      (FailureLines(lang, e) + NextStepLine(lang, e)).find(state->CLI) != std::string::npos) {
    return {};
  }
  return "quav: " + (Chinese(lang) ? state->LineZh(true) : state->Line(true));
}

}  // namespace quav::cli
