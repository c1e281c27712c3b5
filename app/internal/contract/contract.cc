/*
 * Checks values on their way into the services and words failures on their way out. The checks
 * throw the catalogue's typed error at the first rule broken and otherwise give back the value to
 * use, and some build on others: CommandID on CheckID, Model on Text. Mode and ModeOf read one
 * table in opposite directions. StoreErr and ServerFailure take a caught failure, search its chain
 * of causes for something known and translate that; StoreErr hands back what it does not know,
 * while ServerFailure gives none. No state is kept between calls.
 */
#include "app/internal/contract/contract.h"

#include <array>
#include <utility>

#include "app/internal/store/store.h"
#include "app/port/errors.h"
#include "base/number.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"

namespace quav::hostcontract {
namespace {

constexpr size_t kIDMax = 128;
constexpr std::string_view kServerSays = "the server says: ";

bool IDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The agent modes the harnesses know, by their wire names.
struct ModeName {
  api::AgentMode mode;
  std::string_view name;
};
constexpr std::array<ModeName, 6> kModeNames = {{
    {api::AgentMode::ASK, "ask"},
    {api::AgentMode::BYPASS, "bypass"},
    {api::AgentMode::PLAN, "plan"},
    {api::AgentMode::EDITS, "edits"},
    {api::AgentMode::AUTO, "auto"},
    {api::AgentMode::DONT_ASK, "dont_ask"},
}};

// The links of a failure's chain, outermost first, each as the exception_ptr that holds it.
template <class Fn>
void EachLink(std::exception_ptr err, Fn&& fn) {
  while (err) {
    try {
      std::rethrow_exception(err);
    } catch (const base::Error& e) {
      if (fn(err, e)) return;
      // The handler keeps the current exception alive while err moves on to its cause.
      err = e.cause();
      continue;
    } catch (const std::exception& e) {
      fn(err, e);
      return;
    } catch (...) {
      // Something thrown that is no std::exception has no text or cause to read, so the walk ends
      // without showing it to fn.
      return;
    }
  }
}

// The typed error made from the server's own refusal.
fail::Error FromServer(const port::ServerError& said, const std::exception_ptr& cause) {
  api::Code code = api::Code::UNAVAILABLE;
  try {
    code = api::CodeFromString(said.Code());
  } catch (const base::Error&) {
    // A code this host does not know is as good as the server being unavailable.
  }
  // INTERNAL passed on would read as a failure of this host, whose own unknown failures are
  // answered so.
  if (code == api::Code::UNSPECIFIED || code == api::Code::INTERNAL) code = api::Code::UNAVAILABLE;
  api::Error record;
  record.Code = code;
  record.Message = std::string(kServerSays) + said.Message();
  if (!said.Field().empty()) record.Field = said.Field();
  if (said.Reason()) record.Reason = std::make_shared<api::Reason>(*said.Reason());
  fail::Error out = *fail::FromContract(&record);
  if (said.RetryAfter() > base::Duration{0}) out = out.After(said.RetryAfter());
  return out.Because(cause);
}

}  // namespace

void CheckID(std::string_view field, std::string_view value) {
  // The size is in bytes, which equals characters here because IDChar lets ASCII alone through.
  bool ok = !value.empty() && value.size() <= kIDMax;
  for (char c : value) ok = ok && IDChar(c);
  if (!ok) throw fail::CommonIdentifierMalformed(field);
}

bool HexID(std::string_view s, std::string_view prefix) {
  // With the prefix "sk_" this asks for 35 bytes, so the loop below sees exactly 32.
  if (s.size() != prefix.size() + 32 || !s.starts_with(prefix)) return false;
  for (char c : s.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string CommandID(const api::WriteMeta* meta) {
  if (meta == nullptr) throw fail::CommonWriteMetaCommandIdRequired();
  CheckID("write_meta.command_id", meta->CommandID);
  return meta->CommandID;
}

std::string Text(std::string_view field, std::string_view text, size_t max) {
  std::string_view trimmed = base::TrimUnicodeSpace(text);
  size_t count = base::RuneCount(trimmed);
  if (count == 0 || count > max) {
    throw fail::CommonTrimmedLengthOutOfRange(field, static_cast<int64_t>(max));
  }
  // Runs on the trimmed text, so a newline at either end is gone by now and one in the middle is
  // refused.
  for (std::string_view rest = trimmed; !rest.empty();) {
    base::Rune r = base::DecodeRune(rest);
    // An invalid byte decodes as U+FFFD, which is no control character.
    if (IsControl(r.value)) throw fail::CommonMustNotContainControlCharacters(field);
    rest.remove_prefix(r.size);
  }
  return std::string(trimmed);
}

std::optional<uint64_t> ParseVersion(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<uint64_t> v = base::ParseDecimal<uint64_t>(*text);
  // "007" reads as 7 and passes; "0" and "00" read as 0 and are refused like text that does not
  // parse.
  if (!v || *v == 0) throw fail::CommonExpectedVersionMustPositiveDecimal();
  return v;
}

std::string Version(uint64_t version) { return std::to_string(version); }

std::string Timestamp(base::Time t) { return base::FormatRFC3339Milli(t); }

base::Time ParseTimestamp(std::string_view text) {
  return base::ParseRFC3339(text).value_or(base::Time{});
}

std::shared_ptr<api::Receipt> Receipt(std::string_view command_id, std::optional<uint64_t> version,
                                      base::Time at) {
  auto r = std::make_shared<api::Receipt>();
  r->CommandID = command_id;
  r->Outcome = api::WriteOutcome::APPLIED;
  if (version) r->Version = Version(*version);
  r->RecordedAt = Timestamp(at);
  return r;
}

std::exception_ptr StoreErr(std::exception_ptr err) {
  if (!err) return nullptr;
  std::exception_ptr typed;
  EachLink(err, [&](const std::exception_ptr& link, const std::exception& e) {
    if (dynamic_cast<const fail::Error*>(&e) == nullptr) return false;
    typed = link;
    return true;
  });
  // A typed error wins over the store's sentinels, wherever in the chain either stands.
  if (typed) return typed;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (base::Is(e, store::ErrReserved)) {
      return std::make_exception_ptr(fail::CommonOriginalOperationMayHaveApplied());
    }
    if (base::Is(e, store::ErrCommandReused)) {
      return std::make_exception_ptr(fail::CommonCommandIdWasAlreadyUsed());
    }
  } catch (...) {
  }
  return err;
}

std::optional<fail::Error> ServerFailure(const std::exception_ptr& err) {
  if (!err) return std::nullopt;
  const std::exception* top = nullptr;
  // Shares ownership of the exception, because top goes on pointing into it after the handler has
  // ended.
  std::exception_ptr hold = err;
  try {
    std::rethrow_exception(hold);
  } catch (const std::exception& e) {
    top = &e;
  } catch (...) {
    return std::nullopt;
  }

  // The first match wins, so the order matters for a chain that holds several: the server's own
  // refusal is preferred to what the link reports, and the bare ErrNoAnswer comes last.
  if (const auto* said = base::As<port::ServerError>(*top)) return FromServer(*said, err);
  if (const auto* not_served = base::As<port::NotServed>(*top)) {
    return fail::LinkNotServed(not_served->Host()).Because(err);
  }
  if (const auto* down = base::As<port::Unreachable>(*top)) {
    // Asked before the status, since a busy server has one too: 503 with Busy set would otherwise
    // be taken for an answer from something in front.
    if (down->Busy()) {
      fail::Error busy = fail::LinkServerBusy(down->Host(), down->Status());
      if (down->RetryAfter() > base::Duration{0}) busy = busy.After(down->RetryAfter());
      return busy.Because(err);
    }
    if (down->Status() != 0) {
      return fail::LinkServerNotQuav(down->Status(), down->Host()).Because(err);
    }
    std::string detail = down->Cause() ? base::TextOf(down->Cause()) : "";
    return fail::LinkServerUnreachable(down->Host(), detail).Because(err);
  }
  // Given back as it stands, without err added as its cause.
  if (const auto* typed = base::As<fail::Error>(*top)) return *typed;
  if (base::Is(*top, port::ErrNoAnswer)) {
    std::string detail = top->what();
    std::string prefix = std::string(port::ErrNoAnswer.text) + ": ";
    // "the server did not answer: no device link" leaves "no device link", since the catalogue's
    // message supplies those words itself. With a wrapper outermost the prefix is absent and the
    // text stays whole.
    if (detail.rfind(prefix, 0) == 0) detail.erase(0, prefix.size());
    return fail::LinkServerUnreachable("", detail).Because(err);
  }
  return std::nullopt;
}

std::string Mode(std::string_view field, api::AgentMode mode) {
  if (mode == api::AgentMode::UNSPECIFIED) return "";
  for (const ModeName& m : kModeNames) {
    if (m.mode == mode) return std::string(m.name);
  }
  throw fail::CommonModeNotOneHostKnows(api::String(mode), field);
}

std::optional<api::AgentMode> ModeOf(std::string_view word) {
  for (const ModeName& m : kModeNames) {
    if (!word.empty() && m.name == word) return m.mode;
  }
  return std::nullopt;
}

std::string Model(std::string_view field, std::string_view id) {
  // Must come before Text, which refuses an empty text.
  if (base::TrimUnicodeSpace(id).empty()) return "";
  std::string model = Text(field, id, kModelIDMax);
  // front() needs a character, and Text has thrown for an empty result. Tabs and line ends were
  // refused there as control characters, so a space or a leading dash is what remains to be
  // caught.
  if (model.find_first_of(" \t\r\n") != std::string::npos || model.front() == '-') {
    throw fail::CommonModelIdMalformed(field);
  }
  return model;
}

}  // namespace quav::hostcontract
