/*
 * Turns a key, named arguments and an English template into an immutable Reason, wraps it in an
 * Error, and carries both to and from the wire records. A catalogue entry goes through Make and
 * MakeReason, which format the inputs with arg or part, fill the template with say and finish in
 * refuse. A received record goes through FromContract and reasonFrom, which take the English
 * ready-made. Contract is the way out and leaves the cause and the input effect behind. Decorating
 * an Error builds a new one that shares the same Reason. Kinds of failure are compared by reason
 * key or identity, not by code or text.
 */
#include "server/api/fail/fail.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/quote.h"
#include "server/api/fail/internal.h"
#include "server/api/model/common.h"

namespace quav::fail {

namespace internal {

// Reads a placeholder from the brace at index at: a lower-case letter, then lower-case letters,
// digits or underscores up to a closing brace. On success end holds the index of that closing
// brace, so {a_1} at index 0 gives 4. On false end is not written, so the caller must not read it.
bool PlaceholderAt(std::string_view text, size_t at, size_t* end) {
  size_t i = at + 1;
  if (i >= text.size() || text[i] < 'a' || text[i] > 'z') return false;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') {
      *end = i;
      return true;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return false;
}

std::shared_ptr<const Reason> say(std::string key, std::string_view english,
                                  std::vector<Arg> args) {
  // The later of two arguments of one name counts.
  std::unordered_map<std::string_view, std::string_view> values;
  for (const Arg& a : args) values.insert_or_assign(a.Name, a.Value);
  std::string out;
  out.reserve(english.size());
  // Template text before this index is already dealt with in out; the stretch from here to i is
  // still owed.
  size_t copied = 0;
  for (size_t i = english.find('{'); i != std::string_view::npos; i = english.find('{', i)) {
    size_t end;
    if (!PlaceholderAt(english, i, &end)) {
      // Moves one character, not past the whole run, so in {{a}} the inner brace still starts a
      // placeholder.
      ++i;
      continue;
    }
    auto hit = values.find(english.substr(i + 1, end - i - 1));
    if (hit == values.end()) {
      i = end + 1;  // an unknown placeholder stays as written
      continue;
    }
    out.append(english.substr(copied, i - copied));
    out.append(hit->second);  // inserted values are not scanned again
    copied = i = end + 1;
  }
  out.append(english.substr(copied));
  return std::make_shared<Reason>(Reason::Made{}, std::move(key), std::move(args), std::move(out));
}

Error refuse(api::Code code, std::string field, std::shared_ptr<const Reason> reason) {
  // Copied first, because the call below moves reason away.
  std::string message = reason->English;
  return Error(code, std::move(reason), std::move(field), std::move(message), base::Duration{0}, 0,
               nullptr);
}

// Rebuilds the tree of reasons by recursion. The record holds no template, so the English comes
// from the caller: the error's message at the top, the argument's value for a nested reason.
std::shared_ptr<const Reason> reasonFrom(const api::Reason* record, std::string english) {
  if (record == nullptr) return Plain(std::move(english));
  // Names of args and parts together, in ascending byte order.
  const auto& given = record->GetArgs();
  const auto& parts = record->GetParts();
  std::vector<std::string_view> names;
  for (const auto& [name, value] : given) names.push_back(name);
  for (const auto& [name, nested] : parts) {
    // A name found in both maps is listed once, and its one argument then takes both the value and
    // the part.
    if (!given.contains(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Arg> args;
  args.reserve(names.size());
  for (std::string_view name : names) {
    Arg a{std::string(name), "", nullptr};
    if (auto value = given.find(a.Name); value != given.end()) a.Value = value->second;
    if (auto nested = parts.find(a.Name); nested != parts.end()) {
      a.Part = reasonFrom(nested->second.get(), a.Value);
    }
    args.push_back(std::move(a));
  }
  return std::make_shared<Reason>(Reason::Made{}, record->Key, std::move(args), std::move(english));
}

Arg arg(std::string name, Format format, std::string_view text) {
  if (format == Format::kQ) return Arg{std::move(name), base::Quote(text), nullptr};
  return Arg{std::move(name), std::string(text), nullptr};
}

Arg part(std::string name, std::shared_ptr<const Reason> reason) {
  if (reason == nullptr) return Arg{std::move(name), "", nullptr};
  std::string value = reason->English;
  return Arg{std::move(name), std::move(value), std::move(reason)};
}

std::shared_ptr<const Reason> MakeReason(const Entry& entry, std::initializer_list<Input> inputs) {
  // The loop below steps through the inputs by the number of specs, so the two counts must agree
  // before it starts.
  if (inputs.size() != static_cast<size_t>(entry.arg_count())) {
    base::Fatal(fmt::format("fail: {} takes {} arguments, not {}", entry.key(), entry.arg_count(),
                            inputs.size()));
  }
  std::vector<Arg> args;
  args.reserve(inputs.size());
  const Input* in = inputs.begin();
  for (const ArgSpec& spec : entry.args()) {
    // The entry's format, not the input, decides whether a part or a value is read, so inputs must
    // follow entry.args() in order and kind.
    if (spec.format() == Format::kNested) {
      args.push_back(part(std::string(spec.name()), *in->part()));
    } else {
      args.push_back(arg(std::string(spec.name()), spec.format(), in->value()->text()));
    }
    ++in;
  }
  return say(std::string(entry.key()), entry.english(), std::move(args));
}

Error Make(const Entry& entry, std::initializer_list<Input> inputs) {
  std::string field(entry.field());
  // Takes the input's own text: a kQ argument is quoted in the English but unquoted as the field.
  if (entry.field_arg() >= 0) field = inputs.begin()[entry.field_arg()].value()->text();
  return refuse(static_cast<api::Code>(entry.code()), std::move(field), MakeReason(entry, inputs));
}

}  // namespace internal

std::string Reason::Arg(std::string_view name) const {
  // The first match wins here while say renders the last, so b=2 followed by b=3 gives 2 although
  // the sentence shows 3.
  for (const fail::Arg& a : Args) {
    if (a.Name == name) return a.Value;
  }
  return "";
}

Error Reason::Refusal(api::Code code, std::string field) const {
  // shared_from_this needs a shared_ptr to own this reason already; without one it throws
  // std::bad_weak_ptr.
  return internal::refuse(code, std::move(field), shared_from_this());
}

std::shared_ptr<api::Reason> Reason::Contract() const {
  if (Key.empty()) return nullptr;
  auto record = std::make_shared<api::Reason>();
  record->Key = Key;
  for (const fail::Arg& a : Args) {
    // The maps are created on first use, so a reason without arguments leaves Args unset instead
    // of holding an empty map.
    if (!record->Args) record->Args.emplace();
    (*record->Args)[a.Name] = a.Value;
    if (a.Part == nullptr) continue;
    // A plain nested reason yields no record, so it travels as its English in Args alone.
    if (auto nested = a.Part->Contract()) {
      if (!record->Parts) record->Parts.emplace();
      (*record->Parts)[a.Name] = std::move(nested);
    }
  }
  return record;
}

std::shared_ptr<const Reason> Plain(std::string text) {
  return std::make_shared<Reason>(Reason::Made{}, "", std::vector<fail::Arg>{}, std::move(text));
}

// The base class is initialised before the members, so what() is formatted while message still
// holds its text; only afterwards is it moved into message_.
Error::Error(api::Code code, std::shared_ptr<const fail::Reason> reason, std::string field,
             std::string message, base::Duration retry_after, uint8_t input_effect,
             std::exception_ptr cause)
    : base::Error(fmt::format("{}: {}", api::String(code), message), std::move(cause)),
      code_(code),
      reason_(std::move(reason)),
      field_(std::move(field)),
      message_(std::move(message)),
      retry_after_(retry_after),
      input_effect_(input_effect) {}

const std::string& Error::Key() const noexcept {
  // Static because Key returns a reference, which has to outlive the call.
  static const std::string kEmpty;
  return reason_ == nullptr ? kEmpty : reason_->Key;
}

bool Error::Is(const std::exception& target) const noexcept {
  const Error* first = base::As<Error>(target);
  if (first == nullptr || first == this) return false;
  const std::string& key = first->Key();
  return !key.empty() && key == Key();
}

Error Error::Because(std::exception_ptr cause) const {
  return Error(code_, reason_, field_, message_, retry_after_, input_effect_, std::move(cause));
}

Error Error::Input(uint8_t input_effect) const {
  // cause() is handed on explicitly; the constructor would otherwise build a copy without it.
  return Error(code_, reason_, field_, message_, retry_after_, input_effect, cause());
}

Error Error::After(base::Duration retry_after) const {
  return Error(code_, reason_, field_, message_, retry_after, input_effect_, cause());
}

std::shared_ptr<api::Error> Error::Contract() const {
  auto record = std::make_shared<api::Error>();
  record->Code = code_;
  record->Message = message_;
  if (reason_ != nullptr) record->Reason = reason_->Contract();
  if (!field_.empty()) record->Field = field_;
  // Whole milliseconds, the rest dropped: half a millisecond goes as 0.
  if (retry_after_ > base::Duration{0}) {
    record->RetryAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(retry_after_).count();
  }
  return record;
}

std::optional<Error> FromContract(const api::Error* record) {
  if (record == nullptr) return std::nullopt;
  base::Duration retry_after{0};
  if (int64_t ms = record->GetRetryAfterMs(); ms > 0) {
    // A peer's hint beyond what nanoseconds hold waits as long as they can.
    constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
    // The bound is 9223372036854: that many milliseconds still convert, while one more would
    // overflow and becomes the maximum instead.
    retry_after = ms > kMaxMs ? base::Duration::max() : std::chrono::milliseconds(ms);
  }
  return Error(record->Code, internal::reasonFrom(record->Reason.get(), record->Message),
               record->GetField(), record->Message, retry_after, 0, nullptr);
}

bool Is(const std::exception& held, const Error& sample) noexcept {
  return base::FindInChain(held, [&](const std::exception& x) {
           // Identity is tested first because Error::Is answers false for the very same object,
           // and plain errors have no key to match by.
           if (&x == &sample) return true;
           auto* err = dynamic_cast<const Error*>(&x);
           return err != nullptr && err->Is(sample);
         }) != nullptr;
}

bool Is(const std::exception_ptr& held, const Error& sample) noexcept {
  return base::WithFailure(held, [&](const std::exception& e) { return Is(e, sample); });
}

}  // namespace quav::fail
