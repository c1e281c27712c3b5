#include "app/module/session/model/model.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record_json.h"

namespace quav::session::model {
namespace {

namespace record_json = base::record_json;

// The stored texts escape only what JSON needs, and a text that is not UTF-8 is not stored.
constexpr record_json::WriteOptions kWrite{.html_safe = false, .strict_text = true};
// A stored text reads back strictly as JSON (one value, UTF-8, surrogates paired, numbers in
// range), but its members forgivingly: unknown ones are passed over, one of another kind (null
// too) reads as its zero value.
constexpr record_json::ReadOptions kRead{
    .skip_unknown = true, .lenient = true, .strict_text = true};

template <class T>
std::string Text(const T& v) {
  try {
    return record_json::Encode(v, kWrite);
  } catch (const base::Error&) {
    return "";
  }
}

// None when the text does not decode as a T. Most messages store no such text: an empty one is
// answered without a decode that could only fail.
template <class T>
std::optional<T> Read(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    return record_json::Decode<T>(text, kRead);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

bool Session::Equal(const Session& other) const {
  return Title == other.Title && Model == other.Model && Effort == other.Effort &&
         State == other.State && ArchivedAt == other.ArchivedAt;
}

bool Runtime::Live() const {
  return State == RuntimeState::kStarting || State == RuntimeState::kReady;
}

std::optional<std::map<std::string, std::string>> Message::Args() const {
  return Read<std::map<std::string, std::string>>(HostArgs);
}

std::vector<Action> Message::ActionList() const {
  return Read<std::vector<Action>>(Actions).value_or(std::vector<Action>{});
}

std::vector<SessionRef> Message::SessionRefList() const {
  return Read<std::vector<SessionRef>>(SessionRefs).value_or(std::vector<SessionRef>{});
}

std::vector<PersonRef> Message::PeopleList() const {
  return Read<std::vector<PersonRef>>(People).value_or(std::vector<PersonRef>{});
}

std::optional<MessageMemory> Message::MemoryOf() const { return Read<MessageMemory>(Memory); }

std::optional<Goal> GoalOf(const std::string& text) { return Read<Goal>(text); }

std::vector<CatalogCommand> CatalogCommandsOf(const std::string& text) {
  return Read<std::vector<CatalogCommand>>(text).value_or(std::vector<CatalogCommand>{});
}

void TextsOnly::Read(record_json::In& in, std::vector<std::string>& v, std::string_view path) {
  if (in.r.Peek() != base::json::Token::kBeginArray) {
    // Null or a value of another kind, as for any list.
    Texts::Read(in, v, path);
    return;
  }
  in.r.Next();
  v.clear();
  while (in.r.Peek() != base::json::Token::kEndArray) {
    if (in.r.Peek() != base::json::Token::kString) {
      in.r.SkipValue();
      continue;
    }
    in.r.Next();
    v.push_back(in.r.Str());
  }
  in.r.Next();
}

std::string JSONText(const Goal& v) { return Text(v); }
std::string JSONText(const Worktree& v) { return Text(v); }
std::string JSONText(const PullRequest& v) { return Text(v); }
std::string JSONText(const FlowStep& v) { return Text(v); }
std::string JSONText(const std::vector<TurnInjection>& v) { return Text(v); }
std::string JSONText(const std::map<std::string, std::string>& v) { return Text(v); }
std::string JSONText(const std::vector<Action>& v) { return Text(v); }
std::string JSONText(const MessageMemory& v) { return Text(v); }
std::string JSONText(const std::vector<SessionRef>& v) { return Text(v); }
std::string JSONText(const std::vector<PersonRef>& v) { return Text(v); }
std::string JSONText(const std::vector<Question>& v) { return Text(v); }
std::string JSONText(const std::vector<QuestionAnswer>& v) { return Text(v); }
std::string JSONText(const RequestDetail& v) { return Text(v); }
std::string JSONText(const std::vector<CatalogCommand>& v) { return Text(v); }
std::string JSONText(const std::vector<std::string>& v) { return Text(v); }

}  // namespace quav::session::model
