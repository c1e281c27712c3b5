#include "app/ui/cli/failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The words after a field's name that make it the subject of its sentence ("wait_ms must be 0 to
// 30000"), where it is a flag the person typed; before anything else ("harness echo lists no
// models") the name is a word of the sentence.
constexpr std::string_view kAfterField[] = {"must ", "is ", "are ", "holds ", "names ", "needs "};

// One line of a refusal with the field's name written as the flag where the line names the field
// itself: as its first word, followed by what is said of it (in English, or in Chinese), and in
// parentheses; any "quav: " before the line stays.
std::string NamedByFlag(std::string_view line, std::string_view field, std::string_view flag) {
  std::string out;
  constexpr std::string_view kLead = "quav: ";
  if (line.starts_with(kLead)) {
    out = kLead;
    line.remove_prefix(kLead.size());
  }
  if (line.size() > field.size() + 1 && line.starts_with(field) && line[field.size()] == ' ') {
    const std::string_view rest = line.substr(field.size() + 1);
    const bool said_of = static_cast<unsigned char>(rest.front()) >= 0x80 ||
                         std::any_of(std::begin(kAfterField), std::end(kAfterField),
                                     [&](std::string_view w) { return rest.starts_with(w); });
    if (said_of) {
      out.append(flag);
      line.remove_prefix(field.size());
    }
  }
  std::string text(line);
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"},
                                    std::pair<std::string_view, std::string_view>{"（", "）"}}) {
    const std::string named = std::string(open) + std::string(field) + std::string(close);
    const std::string instead = std::string(open) + std::string(flag) + std::string(close);
    for (size_t at = text.find(named); at != std::string::npos;
         at = text.find(named, at + instead.size())) {
      text.replace(at, named.size(), instead);
    }
  }
  return out + text;
}

// The refusal with its message worded by the flag.
client::Error ByFlag(const client::Error& ce, std::string_view flag) {
  api::Error wire = ce.Wire();
  wire.Message = NamedByFlag(ce.Message(), ce.Field(), flag);
  return client::Error(wire, ce.Status(), ce.RequestID());
}

}  // namespace

FlagWorded::FlagWorded(const client::Error& ce, std::string flag)
    : Described(ByFlag(ce, flag)), field_(ce.Field()), flag_(std::move(flag)) {}

std::string FlagWorded::worded(std::string_view text) const {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += NamedByFlag(text.substr(at, end - at), field_, flag_);
    at = end;
  }
  return out;
}

SignInFailure::SignInFailure(const std::exception_ptr& e) : base::Error(base::TextOf(e), e) {}

WithNextStep::WithNextStep(const std::exception_ptr& e, std::string en, std::string zh)
    : base::Error(base::TextOf(e), e), en_(std::move(en)), zh_(std::move(zh)) {}

std::vector<std::string> nearestWords(std::string_view typed,
                                      std::span<const std::string> candidates) {
  const std::string word = base::AsciiLower(typed);
  const size_t most = word.size() <= 4 ? 1 : 2;
  // The edits between two words, a swap of two letters side by side counted as one.
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  std::vector<std::string> out;
  size_t best = most + 1;
  for (const std::string& c : candidates) {
    // Words far apart in length are more edits apart than a guess allows: not measured.
    const size_t apart = c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
    if (word.empty() || c == word || apart > most) continue;
    const size_t d = distance(word, base::AsciiLower(c));
    if (d > most || d > best) continue;
    if (d < best) out.clear();
    best = d;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  if (out.size() > 3) out.resize(3);
  return out;
}

std::vector<std::string> nearestFlags(std::string_view typed, std::span<const std::string> known) {
  std::vector<std::string> near = nearestWords(typed, known);
  for (std::string& n : near) n.insert(0, "--");
  return near;
}

std::exception_ptr withGuesses(const std::exception_ptr& e,
                               const std::vector<std::string>& guesses) {
  if (guesses.empty()) return e;
  std::string en;
  std::string zh;
  for (const std::string& g : guesses) {
    en += (en.empty() ? "" : " or ") + g;
    zh += (zh.empty() ? "" : " 或 ") + g;
  }
  // A command is run; a flag is only meant.
  const bool flags = guesses.front().starts_with("--");
  return std::make_exception_ptr(
      WithNextStep(e, fmt::format("did you mean {}?", en),
                   fmt::format(fmt::runtime(flags ? "你是指 {} 吗？" : "你是要运行 {} 吗？"), zh)));
}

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
    if (lines) {
      if (const auto* named = base::As<FlagWorded>(e)) return named->worded(*lines);
      return *lines;
    }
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
