#include "app/module/session/model/model.h"

#include <nlohmann/json.hpp>

namespace quav::session::model {
namespace {

using json = nlohmann::ordered_json;

// Parses text as JSON; a discarded value when it does not parse.
json Parse(const std::string& text) {
  if (text.empty()) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool Bool(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A list of texts; none when the key is missing or not such a list.
std::optional<std::vector<std::string>> Texts(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An absent or empty list is written as null: it reads back as an empty list.
json TextList(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

std::string Dump(const json& j) {
  try {
    return j.dump();
  } catch (const json::exception&) {
    return "";
  }
}

template <class T, class F>
std::vector<T> ListOf(const std::string& text, F each) {
  json j = Parse(text);
  std::vector<T> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) return {};
    out.push_back(each(e));
  }
  return out;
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
  json j = Parse(HostArgs);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<Action> Message::ActionList() const {
  return ListOf<Action>(Actions, [](const json& e) {
    return Action{Str(e, "kind"), Str(e, "value")};
  });
}

std::vector<SessionRef> Message::SessionRefList() const {
  return ListOf<SessionRef>(SessionRefs, [](const json& e) {
    return SessionRef{Str(e, "id"), Str(e, "title")};
  });
}

std::vector<PersonRef> Message::PeopleList() const {
  return ListOf<PersonRef>(People, [](const json& e) {
    return PersonRef{Str(e, "username"), Str(e, "account_id")};
  });
}

std::optional<MessageMemory> Message::MemoryOf() const {
  json j = Parse(Memory);
  if (!j.is_object()) return std::nullopt;
  MessageMemory m;
  m.Chosen = Texts(j, "chosen").value_or(std::vector<std::string>{});
  m.Recalled = Texts(j, "recalled").value_or(std::vector<std::string>{});
  m.InjectionID = Str(j, "injection_id");
  return m;
}

std::string JSONText(const Goal& v) {
  json j;
  j["objective"] = v.Objective;
  j["status"] = v.Status;
  if (v.TokenBudget != 0) j["token_budget"] = v.TokenBudget;
  j["tokens_used"] = v.TokensUsed;
  // duration_cast cuts toward zero.
  j["time_used_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(v.TimeUsed).count();
  j["by_agent"] = v.ByAgent;
  j["updated_at"] = base::UnixMilli(v.UpdatedAt);
  if (!v.MessageID.empty()) j["message_id"] = v.MessageID;
  return Dump(j);
}

std::optional<Goal> GoalOf(const std::string& text) {
  json j = Parse(text);
  if (!j.is_object()) return std::nullopt;
  Goal g;
  g.Objective = Str(j, "objective");
  g.Status = Str(j, "status");
  g.TokenBudget = Int(j, "token_budget");
  g.TokensUsed = Int(j, "tokens_used");
  g.TimeUsed = std::chrono::milliseconds(Int(j, "time_used_ms"));
  g.ByAgent = Bool(j, "by_agent");
  g.UpdatedAt = base::FromUnixMilli(Int(j, "updated_at"));
  g.MessageID = Str(j, "message_id");
  return g;
}

std::string JSONText(const Worktree& v) {
  json j;
  j["repository"] = v.Repository;
  j["base"] = v.Base;
  j["base_commit"] = v.BaseCommit;
  if (v.Carried) j["carried"] = true;
  if (!v.Dir.empty()) j["dir"] = v.Dir;
  if (v.RemovedAt) j["removed_at"] = *v.RemovedAt;
  if (!v.Snapshot.empty()) j["snapshot"] = v.Snapshot;
  if (!v.ForkedFrom.empty()) j["forked_from"] = v.ForkedFrom;
  if (!v.Clone.empty()) j["clone"] = v.Clone;
  if (v.FetchedAt) j["fetched_at"] = *v.FetchedAt;
  if (v.FetchFailed) j["fetch_failed"] = true;
  return Dump(j);
}

std::string JSONText(const PullRequest& v) {
  json j;
  j["url"] = v.URL;
  j["repo"] = v.Repo;
  j["number"] = v.Number;
  j["head"] = v.Head;
  j["base"] = v.Base;
  if (v.Draft) j["draft"] = true;
  if (v.Existed) j["existed"] = true;
  j["linked_at"] = v.LinkedAt;
  return Dump(j);
}

std::string JSONText(const FlowStep& v) {
  json j;
  j["run"] = v.Run;
  j["node"] = v.Node;
  j["attempt"] = v.Attempt;
  if (v.Test) j["test"] = true;
  if (v.AgentStep != 0) j["agent_step"] = v.AgentStep;
  return Dump(j);
}

std::string JSONText(const std::vector<TurnInjection>& v) {
  json j = json::array();
  for (const auto& e : v) {
    json o;
    o["injection_id"] = e.InjectionID;
    o["refs"] = e.Refs;  // an empty list when none
    o["ranking"] = e.Ranking;
    o["hook"] = e.Hook;
    o["at"] = base::UnixMilli(e.At);
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const std::map<std::string, std::string>& v) {
  json j = json::object();
  for (const auto& [k, s] : v) j[k] = s;
  return Dump(j);
}

std::string JSONText(const std::vector<Action>& v) {
  json j = json::array();
  for (const auto& e : v) {
    json o;
    o["kind"] = e.Kind;
    if (!e.Value.empty()) o["value"] = e.Value;
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const MessageMemory& v) {
  json j;
  j["chosen"] = TextList(v.Chosen);
  j["recalled"] = TextList(v.Recalled);
  if (!v.InjectionID.empty()) j["injection_id"] = v.InjectionID;
  return Dump(j);
}

std::string JSONText(const std::vector<SessionRef>& v) {
  json j = json::array();
  for (const auto& e : v) j.push_back(json{{"id", e.ID}, {"title", e.Title}});
  return Dump(j);
}

std::string JSONText(const std::vector<PersonRef>& v) {
  json j = json::array();
  for (const auto& e : v) {
    json o;
    o["username"] = e.Username;
    if (!e.AccountID.empty()) o["account_id"] = e.AccountID;
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const std::vector<Question>& v) {
  json j = json::array();
  for (const auto& q : v) {
    json o;
    o["id"] = q.ID;
    o["text"] = q.Question;
    if (!q.Header.empty()) o["header"] = q.Header;
    json opts = json::array();
    for (const auto& op : q.Options) {
      json p;
      p["label"] = op.Label;
      if (!op.Description.empty()) p["description"] = op.Description;
      if (!op.Preview.empty()) p["preview"] = op.Preview;
      opts.push_back(std::move(p));
    }
    o["options"] = q.Options.empty() ? json(nullptr) : opts;
    o["multi_select"] = q.MultiSelect;
    o["allow_other"] = q.AllowOther;
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const std::vector<QuestionAnswer>& v) {
  json j = json::array();
  for (const auto& a : v) {
    json o;
    o["question_id"] = a.QuestionID;
    if (a.Choices) o["selections"] = *a.Choices;
    if (a.Other) o["text"] = *a.Other;
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const RequestDetail& v) {
  json j = json::object();
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto list = [&](const char* k, const std::vector<std::string>& s) {
    if (!s.empty()) j[k] = s;
  };
  text("tool", v.Tool);
  text("command", v.Command);
  text("dir", v.Dir);
  list("paths", v.Paths);
  text("diff", v.Diff);
  text("reason", v.Reason);
  text("blocked_path", v.BlockedPath);
  list("actions", v.Actions);
  text("subagent", v.Subagent);
  text("plan", v.Plan);
  text("plan_file", v.PlanFile);
  if (v.Review) j["review"] = true;
  text("folder", v.Folder);
  text("harness", v.Harness);
  text("operation", v.Operation);
  text("danger", v.Danger);
  text("target", v.Target);
  text("outcome", v.Outcome);
  list("agents", v.Agents);
  list("agents_unknown", v.AgentsUnknown);
  return Dump(j);
}

std::string JSONText(const std::vector<CatalogCommand>& v) {
  json j = json::array();
  for (const auto& c : v) {
    json o;
    o["name"] = c.Name;
    if (!c.Description.empty()) o["description"] = c.Description;
    if (!c.ArgumentHint.empty()) o["argument_hint"] = c.ArgumentHint;
    if (!c.Aliases.empty()) o["aliases"] = c.Aliases;
    j.push_back(std::move(o));
  }
  return Dump(j);
}

std::string JSONText(const std::vector<std::string>& v) { return Dump(json(v)); }

}  // namespace quav::session::model
