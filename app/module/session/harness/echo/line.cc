#include "app/module/session/harness/echo/line.h"

#include <array>
#include <variant>

#include "base/json.h"

namespace quav::session::harness::echo {
namespace {

namespace json = base::json;

using TextMember = std::string Line::*;
using ListMember = std::vector<std::string> Line::*;
struct GoalMember {};

struct Member {
  std::string_view name;
  std::variant<TextMember, ListMember, GoalMember> field;
};

// Wire order; EncodeLine writes them in this order.
constexpr std::array<Member, 22> kMembers{{
    {"kind", &Line::Kind},
    {"turn", &Line::Turn},
    {"text", &Line::Text},
    {"host", &Line::Host},
    {"memory", &Line::Memory},
    {"refs", &Line::Refs},
    {"injection", &Line::Injection},
    {"device_memory", &Line::DeviceMemory},
    {"from", &Line::From},
    {"from_agent", &Line::FromAgent},
    {"quote", &Line::Quote},
    {"quote_of", &Line::QuoteOf},
    {"session_refs_block", &Line::SessionRefsBlock},
    {"session_refs", &Line::SessionRefs},
    {"people_block", &Line::PeopleBlock},
    {"people", &Line::People},
    {"request", &Line::Request},
    {"answer", &Line::Answer},
    {"control", &Line::Control},
    {"model", &Line::Model},
    {"effort", &Line::Effort},
    {"goal", GoalMember{}},
}};

void WriteGoal(json::Writer& w, const LineGoal& g) {
  w.BeginObject();
  w.Key("Action");
  w.Int(g.Action);
  w.Key("Objective");
  w.String(g.Objective);
  w.Key("Budget");
  w.Int(g.Budget);
  w.Key("Automatic");
  w.Bool(g.Automatic);
  w.EndObject();
}

// Thrown inside the decoder for a member of the wrong shape; never leaves this file.
struct Mismatch {};

void Expect(json::Token got, json::Token want) {
  if (got != want) throw Mismatch{};
}

std::string ReadText(json::Reader& r) {
  json::Token t = r.Next();
  if (t == json::Token::kNull) return {};
  Expect(t, json::Token::kString);
  return r.Str();
}

std::vector<std::string> ReadList(json::Reader& r) {
  std::vector<std::string> out;
  json::Token t = r.Next();
  if (t == json::Token::kNull) return out;
  Expect(t, json::Token::kBeginArray);
  while ((t = r.Next()) != json::Token::kEndArray) {
    if (t == json::Token::kNull) {
      out.emplace_back();
      continue;
    }
    Expect(t, json::Token::kString);
    out.push_back(r.Str());
  }
  return out;
}

int64_t ReadInt(json::Reader& r) {
  json::Token t = r.Next();
  if (t == json::Token::kNull) return 0;
  Expect(t, json::Token::kNumber);
  std::optional<int64_t> v = json::ParseInt64(r.NumberText());
  if (!v) throw Mismatch{};
  return *v;
}

bool ReadBool(json::Reader& r) {
  json::Token t = r.Next();
  if (t == json::Token::kNull || t == json::Token::kFalse) return false;
  Expect(t, json::Token::kTrue);
  return true;
}

std::optional<LineGoal> ReadGoal(json::Reader& r) {
  json::Token t = r.Next();
  if (t == json::Token::kNull) return std::nullopt;
  Expect(t, json::Token::kBeginObject);
  LineGoal g;
  while ((t = r.Next()) != json::Token::kEndObject) {
    Expect(t, json::Token::kString);
    std::string key = r.Str();
    if (key == "Action") {
      g.Action = ReadInt(r);
    } else if (key == "Objective") {
      g.Objective = ReadText(r);
    } else if (key == "Budget") {
      g.Budget = ReadInt(r);
    } else if (key == "Automatic") {
      g.Automatic = ReadBool(r);
    } else {
      r.SkipValue();
    }
  }
  return g;
}

}  // namespace

std::string EncodeLine(const Line& line) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const Member& m : kMembers) {
    if (auto* text = std::get_if<TextMember>(&m.field)) {
      const std::string& v = line.*(*text);
      if (v.empty() && m.name != "kind") continue;
      w.Key(m.name);
      w.String(v);
    } else if (auto* list = std::get_if<ListMember>(&m.field)) {
      const std::vector<std::string>& v = line.*(*list);
      if (v.empty()) continue;
      w.Key(m.name);
      w.BeginArray();
      for (const std::string& s : v) w.String(s);
      w.EndArray();
    } else if (line.Goal) {
      w.Key(m.name);
      WriteGoal(w, *line.Goal);
    }
  }
  w.EndObject();
  return out;
}

std::optional<Line> DecodeLine(std::string_view text) {
  Line line;
  try {
    json::Reader r(text);
    Expect(r.Next(), json::Token::kBeginObject);
    json::Token t;
    while ((t = r.Next()) != json::Token::kEndObject) {
      Expect(t, json::Token::kString);
      std::string key = r.Str();
      const Member* found = nullptr;
      for (const Member& m : kMembers) {
        if (m.name == key) {
          found = &m;
          break;
        }
      }
      if (found == nullptr) {
        r.SkipValue();
      } else if (auto* text_member = std::get_if<TextMember>(&found->field)) {
        line.*(*text_member) = ReadText(r);
      } else if (auto* list = std::get_if<ListMember>(&found->field)) {
        line.*(*list) = ReadList(r);
      } else {
        line.Goal = ReadGoal(r);
      }
    }
    Expect(r.Next(), json::Token::kEnd);
  } catch (const Mismatch&) {
    return std::nullopt;
  } catch (const json::SyntaxError&) {
    return std::nullopt;
  }
  return line;
}

}  // namespace quav::session::harness::echo
