// Running a route command: request, questions, names, dry run, the call, its follow-ups and the
// output; what one command does beside them is in its hooks.
#include "app/ui/cli/execute.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/help.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/names.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/people.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/route_run.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/routes/routes.h"

namespace quav::cli {

namespace {

// How long a wait hook may take when no --timeout was given.
constexpr base::Duration kWaitLimit = 10 * base::kMinute;
// The longest answer line kept from standard input; the rest of a longer line is dropped.
constexpr size_t kMaxAnswerLine = 4096;

// A refusal of the host as the run reports it: the exit code of its code and its technical
// wording; nothing for another failure.
std::optional<runStop> HostRefusal(const std::exception_ptr& e) {
  const client::Error* ce = base::As<client::Error>(e);
  if (ce == nullptr) return std::nullopt;
  return runStop{exitFor(ce->Code(), 8), std::make_exception_ptr(Described(*ce))};
}

// The positional arguments a command takes, as a person reads them: "no arguments", "2
// arguments (ID STATE)", "1 or 2 arguments (NAME [VALUE])", "at most 1 argument ([NAME])".
std::string Expected(size_t least, const std::vector<field>& pos, const command& c) {
  const size_t most = pos.size();
  if (most == 0) return "no arguments";
  const char* plural = most == 1 ? "" : "s";
  std::string count;
  if (least == most) {
    count = fmt::format("{} argument{}", most, plural);
  } else if (least == 0) {
    count = fmt::format("at most {} argument{}", most, plural);
  } else if (least + 1 == most) {
    count = fmt::format("{} or {} arguments", least, most);
  } else {
    count = fmt::format("{} to {} arguments", least, most);
  }
  return fmt::format("{} ({})", count, fmt::join(positionalWords(c, pos), " "));
}

// A word a shell passes as it is, so that an example may show it.
bool PlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("._/:@%+=,-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The kind of thing an id names by its prefix.
struct idPrefix {
  std::string_view prefix;
  std::string_view thing;
};
constexpr idPrefix kIdPrefixes[] = {
    {"se_", "session"}, {"rt_", "runtime"}, {"tu_", "turn"},    {"ms_", "message"},
    {"rq_", "request"}, {"hm_", "held"},    {"pr_", "project"}, {"sj_", "subject"},
    {"sk_", "skill"},   {"dm_", "note"},    {"dev_", "device"}, {"or_", "org"},
};

// What a value given to a command that takes no more arguments was likely meant for, said with
// the command that does it ({} the value); by the command's words and the thing the value names,
// by its id, or also by a name where the thing has one.
struct askedFor {
  std::string_view words;
  std::string_view thing;
  bool named;  // a word that is no id names the thing too
  std::string_view says;
};
constexpr askedFor kAskedFor[] = {
    {"session turns", "session", false,
     "quav session turns lists the turns you pay for, on this device and others; one session's "
     "turns: quav session view {} --activity"},
    {"harness list", "harness", true,
     "quav harness list lists every harness of this host, by name"},
};

// The thing a value names by its id's prefix; nothing for a value that is no such id.
std::string_view IdThing(std::string_view value) {
  for (const idPrefix& p : kIdPrefixes) {
    if (value.size() > p.prefix.size() && value.starts_with(p.prefix)) return p.thing;
  }
  return {};
}

// The thing a value names: the kind of its id; else, for a command that takes no positional
// argument, what its noun names (`harness list echo` names a harness); else nothing.
std::string_view ThingOf(std::string_view value, const command& c, bool takes_arguments) {
  if (std::string_view thing = IdThing(value); !thing.empty()) return thing;
  if (takes_arguments) return {};
  std::string_view words = c.words();
  return words.substr(0, words.find(' '));
}

// Whether the flag takes a thing of that kind: its name is the thing, or its id or name.
bool NamesThing(const field& f, std::string_view thing) {
  const std::string& j = f.json;
  return j == thing || j == fmt::format("{}_id", thing) || j == fmt::format("{}_name", thing) ||
         j.ends_with(fmt::format("_{}_id", thing));
}

// Whether the value fits the flag: the flag takes it as its kind (a number, one of its words, a
// JSON object), a time flag reads it as a time, and a value that names a thing goes only with a
// flag of that thing.
bool Fits(const command& c, const field& f, const std::string& value, std::string_view thing) {
  try {
    fieldSet scratch = fields(*c.op.request_type, c.op.NewRequest());
    scratch.set(f.flag, value);
  } catch (const std::exception&) {
    return false;
  }
  const api::model::Kind kind =
      f.desc->kind == api::model::Kind::kList ? f.desc->elem : f.desc->kind;
  if (kind != api::model::Kind::kString) return true;
  if (f.json == "since" || f.json == "until" || f.json.ends_with("_at")) {
    return base::ParseRFC3339(value).has_value();
  }
  return thing.empty() || NamesThing(f, thing);
}

// Whether the field takes one of the positional arguments.
bool IsPositional(const field& f, const std::vector<field>& pos) {
  return std::any_of(pos.begin(), pos.end(), [&](const field& p) { return p.flag == f.flag; });
}

// The required flags not given that the extra values go with, one each in order: each value with
// the first of them left that it fits (an id only with a flag of its kind), as many values as
// there are such flags; empty when a value fits none of those left.
std::vector<const field*> WantedFor(const command& c, const std::vector<const field*>& required,
                                    const std::vector<std::string>& extra) {
  std::vector<const field*> out;
  std::vector<bool> taken(required.size(), false);
  for (const std::string& value : extra) {
    if (out.size() == required.size()) break;
    const field* match = nullptr;
    for (size_t i = 0; i < required.size() && match == nullptr; ++i) {
      if (taken[i] || !Fits(c, *required[i], value, IdThing(value))) continue;
      taken[i] = true;
      match = required[i];
    }
    if (match == nullptr) return {};
    out.push_back(match);
  }
  return out;
}

// What follows "expected ..., got N" when more arguments came than the command takes: the flags
// the extra values likely belong to (the required ones not given that each fits, in order) with
// the command as it would then read, else the flags that take a value of the first extra value's
// kind; with none of them, what the value was likely meant for, else where the command's help is.
std::string ExtraArguments(const command& c, const fieldSet& fs, const std::vector<field>& pos,
                           const std::vector<std::string>& args) {
  std::vector<const field*> required;
  std::vector<std::string> flags;
  const std::string& extra = args[pos.size()];
  const std::string_view thing = ThingOf(extra, c, !pos.empty());
  bool takes_values = false;
  for (const field& f : fs.list) {
    if (f.path || f.commandID || f.set || c.preset.contains(f.flag)) continue;
    // A switch stands alone: no value goes after it.
    if (IsPositional(f, pos) || f.desc->kind == api::model::Kind::kBool) continue;
    takes_values = true;
    if (f.required && f.desc->kind == api::model::Kind::kString) required.push_back(&f);
    if (Fits(c, f, extra, thing)) flags.push_back("--" + f.flag);
  }
  const std::vector<const field*> wanted = WantedFor(
      c, required,
      std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(pos.size()), args.end()));
  if (!takes_values) return {};
  if (wanted.empty() && flags.empty()) {
    for (const askedFor& a : kAskedFor) {
      if (a.words == c.words() && a.thing == thing && (a.named || !IdThing(extra).empty())) {
        return "; " + fmt::format(fmt::runtime(a.says), PlainWord(extra) ? extra : "ID");
      }
    }
    return fmt::format(" (quav {} -h)", c.words());
  }
  if (wanted.empty()) {
    if (flags.size() == 1) {
      return fmt::format("; a value goes after its flag: {} (quav {} -h)", flags[0], c.words());
    }
    if (flags.size() > 4) {
      return fmt::format("; a value goes after one of its flags (quav {} -h lists them)",
                         c.words());
    }
    return fmt::format("; a value goes after one of its flags: {} (quav {} -h)",
                       fmt::join(flags, ", "), c.words());
  }
  std::string example = "quav " + std::string(c.words());
  std::vector<std::string> words = positionalWords(c, pos);
  for (size_t i = 0; i < pos.size() && i < args.size(); ++i) {
    example += " " + (PlainWord(args[i]) ? args[i] : words[i]);
  }
  for (size_t i = 0; i < wanted.size() && pos.size() + i < args.size(); ++i) {
    const std::string& value = args[pos.size() + i];
    example += " --" + wanted[i]->flag + " " +
               (PlainWord(value) ? value : base::AsciiUpper(wanted[i]->flag));
  }
  return "; give it with its flag: " + example;
}

// The required flags of the command a person writes: not set by the command itself, no path
// parameter or positional argument, no command id, and not the password a terminal asks for.
std::vector<const field*> RequiredFlags(const command& c, const fieldSet& fs,
                                        const std::vector<field>& pos, bool asks_password) {
  std::vector<const field*> out;
  for (const field& f : fs.list) {
    if (!f.required || f.path || f.commandID || c.preset.contains(f.flag) ||
        c.defaults.contains(f.flag) || (asks_password && f.flag == "password")) {
      continue;
    }
    if (!IsPositional(f, pos)) out.push_back(&f);
  }
  return out;
}

// How the command is written with what it needs: its words, its positional arguments (the values
// typed where a shell passes them as they are, else their words) and its required flags, each
// with its value's word.
std::string WrittenAs(const command& c, const fieldSet& fs, const std::vector<field>& pos,
                      const std::vector<std::string>& values, bool asks_password) {
  std::string out = "quav " + std::string(c.words());
  std::vector<std::string> words = positionalWords(c, pos);
  for (size_t i = 0; i < pos.size(); ++i) {
    std::string word = words[i];
    // An argument the request needs is written as needed, whatever its place allows.
    if (pos[i].required && word.starts_with('[')) word = word.substr(1, word.size() - 2);
    out += " " + (i < values.size() && PlainWord(values[i]) ? values[i] : word);
  }
  for (const field* f : RequiredFlags(c, fs, pos, asks_password)) {
    out += " --" + f->flag;
    if (f->desc->kind == api::model::Kind::kBool) continue;
    auto choices = c.choices.find(f->flag);
    out += " " + (choices != c.choices.end() ? fmt::format("{}", fmt::join(choices->second, "|"))
                                             : base::AsciiUpper(f->flag));
  }
  return out;
}

// The usage error of a call that lacks what the command needs, with the command as it is written
// as its next step.
std::exception_ptr Lacking(usageErr refusal, const command& c, const std::string& written) {
  const std::string step = fmt::format("write it as {}; quav {} -h says more", written, c.words());
  return std::make_exception_ptr(
      WithNextStep(std::make_exception_ptr(std::move(refusal)), step, inLanguage("zh", step)));
}

// The host's read that shows what a write acts on: the GET of the same service at the write's
// path, or at that path without its last word (POST /agent/v1/agents/:name/delete shows as GET
// /agent/v1/agents/:name); null when there is none.
const routes::Op* ShowingOp(const routes::Op& write) {
  std::string_view path = write.Path;
  std::string_view shorter;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0 &&
                                      path.substr(slash + 1).find(':') == std::string_view::npos) {
    shorter = path.substr(0, slash);
  }
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != write.Service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Method == "GET" && (op.Path == path || (!shorter.empty() && op.Path == shorter))) {
        return &op;
      }
    }
  }
  return nullptr;
}

// The first "title" a JSON text holds, at any depth; empty for none.
std::string FirstTitle(std::string_view text) {
  try {
    base::json::Reader r(text);
    bool title = false;
    for (base::json::Token t = r.Next(); t != base::json::Token::kEnd; t = r.Next()) {
      if (t != base::json::Token::kString) {
        title = false;
        continue;
      }
      if (r.IsKey()) {
        title = r.Str() == "title";
      } else if (title) {
        return r.Str();
      }
    }
  } catch (const std::exception&) {
    // No title to name.
  }
  return {};
}

// The harness that a refusal says this host has not, when it is one that says so.
std::optional<std::string> HarnessNotOnHost(const client::Error& ce) {
  const api::Reason* why = ce.Reason().get();
  if (why == nullptr) return std::nullopt;
  const std::string& key = why->GetKey();
  if (key != "agent.no_harness_device_quav_harness" &&
      !key.starts_with("session.no_harness_configured_host_quav")) {
    return std::nullopt;
  }
  for (std::string_view arg : {"harness", "asked", "name", "n"}) {
    auto it = why->GetArgs().find(std::string(arg));
    if (it != why->GetArgs().end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// One line of the input without its line end, at most kMaxAnswerLine bytes of it; a failed read
// leaves what was read.
std::string ReadLine(std::istream* in) {
  std::string line;
  if (in == nullptr) return line;
  std::streambuf* buf = in->rdbuf();
  if (buf == nullptr) return line;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof() || c == '\n') break;
    if (line.size() < kMaxAnswerLine) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The connection of one run: made on first need, at most once, released when the run ends.
class Connection {
 public:
  // joins: the run joins a host that runs (Env::Join) and starts none.
  Connection(const Env& env, const Global& global, bool joins)
      : env_(env), global_(global), joins_(joins) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (conn_ && conn_->Release) {
      try {
        conn_->Release();
      } catch (...) {
        // A release that fails leaves nothing more to give back.
      }
    }
  }

  // The connection; throws Connect's failure, the same one again on a later call.
  const Conn& Get() {
    if (conn_) return *conn_;
    if (failed_) std::rethrow_exception(failed_);
    try {
      const std::function<Conn(const Global&)>& reach =
          joins_ && env_.Join ? env_.Join : env_.Connect;
      if (!reach) throw base::Error("this quav cannot reach a host");
      Conn conn;
      try {
        conn = reach(global_);
      } catch (...) {
        if (!base::Is(std::current_exception(), ErrNoHostRuns)) throw;
        // Said as it stands, with the ways one starts.
        throw base::Error(
            "no host runs for this device: one runs in a terminal with quav serve (make run in a "
            "checkout), and the first command that needs one starts it in the background",
            std::current_exception());
      }
      if (!conn.Client) {
        if (conn.Release) conn.Release();
        throw base::Error("the connection to the host has no client");
      }
      conn_ = std::move(conn);
    } catch (...) {
      failed_ = std::current_exception();
      throw;
    }
    return *conn_;
  }
  // The connection, or the end of the run with exit code 7.
  const Conn& Need() {
    try {
      return Get();
    } catch (...) {
      stopRun(7, std::current_exception());
    }
  }

 private:
  const Env& env_;
  const Global& global_;
  const bool joins_;
  std::optional<Conn> conn_;
  std::exception_ptr failed_;
};

// The agent scopes of the request's "scope" flag, when it is set and is such a list.
std::vector<std::shared_ptr<api::AgentScope>>* ScopeList(fieldSet& fs) {
  const field* f = fs.find("scope");
  if (f == nullptr || !f->set) return nullptr;
  const api::model::FieldDesc& d = *f->desc;
  if (d.kind != api::model::Kind::kList || d.elem != api::model::Kind::kRecord ||
      d.record() != &api::AgentScope::kDescription) {
    return nullptr;
  }
  auto* slot =
      static_cast<std::optional<std::vector<std::shared_ptr<api::AgentScope>>>*>(fs.value(*f));
  return slot->has_value() ? &**slot : nullptr;
}

client::Query ClientQuery(const queryValues& q) {
  client::Query out;
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) out.emplace_back(name, v);
  }
  return out;
}

std::string IndentedJSON(const api::model::RecordDesc& desc, const void* rec) {
  return escapeJSONControls(base::record_json::internal::Indent(api::model::WriteJSON(desc, rec)));
}

// Writes one event of a stream as a JSON line; heartbeats are skipped.
void WriteEvent(std::ostream& out, std::string_view event, std::string_view data) {
  if (event == "heartbeat") return;
  out << "{\"event\":" << base::Quote(event)
      << ",\"data\":" << escapeJSONControls(std::string(data)) << "}\n";
  out.flush();
  if (!out) throw base::Error("cannot write the event on standard output");
}

class Runner final : public routeRun {
 public:
  Runner(const command& c, const std::vector<std::string>& args, flagMap& flags,
         const std::vector<flagOccurrence>& occurrences, const Global& global, const Env& env)
      : c_(c),
        args_(args),
        flags_(flags),
        occurrences_(occurrences),
        global_(global),
        env_(env),
        conn_(env, global, c.joins) {}

  outcome Run() {
    try {
      return Steps();
    } catch (const runStop& s) {
      return {s.code, s.err};
    } catch (...) {
      return {7, std::current_exception()};
    }
  }

  const Global& global() const override { return global_; }
  const Env& env() const override { return env_; }
  fieldSet& fields() override { return fs_; }
  const std::string& commandID() const override { return command_id_; }
  const Conn& conn() override { return conn_.Need(); }

  result call(const base::Context& ctx, const rec& request) override {
    result res;
    res.desc = c_.op.result_type;
    Client().DoDesc(ctx, c_.op.Method, path_, query_, body_ ? request.desc : nullptr,
                    request.v.get(), *res.desc, &res.v);
    return res;
  }

  void confirm(std::string_view question) override {
    if (global_.Yes) return;
    if (!env_.StdinTTY) {
      stopUsage(fmt::format("{} is a high-risk write; pass --yes to confirm", Words()));
    }
    if (question.empty()) {
      std::string joined;
      for (const std::string& a : args_) joined += (joined.empty() ? "" : " ") + a;
      *env_.Stderr << sayf("{} {}? Type y to continue: ", Words(), joined);
    } else {
      *env_.Stderr << question;
    }
    env_.Stderr->flush();
    if (base::AsciiLower(Trimmed(typedLine())) != "y") stopUsage("not confirmed");
  }

 private:
  std::string_view Words() const { return c_.words(); }
  base::Duration Limit() const { return global_.Timeout; }
  // The limit of the run's call: the command's own unless --timeout was given.
  base::Duration CallLimit() const {
    if (!global_.TimeoutSet && c_.limit) {
      if (std::optional<base::Duration> l = c_.limit(Request())) return *l;
    }
    return Limit();
  }
  const client::Client& Client() { return *conn_.Need().Client; }

  outcome Steps() {
    if (c_.native) stepOr(1, [&] { validate(*c_.native, args_, flags_); });
    if (c_.run) return c_.run(args_, flags_, global_, env_);
    if (args_.size() == 2) {
      if (auto it = c_.alt.find(args_[1]); it != c_.alt.end() && it->second) {
        return execute(*it->second, {args_[0]}, flags_, occurrences_, global_, env_);
      }
    }
    TakeSwitches();
    BuildRequest();
    if (c_.fill) stepOr(1, [&] { c_.fill(*this); });
    AskPerson();
    CheckAndResolve();
    Bind();
    if (global_.DryRun) return DryRun();
    if (c_.ask) {
      stepOr(1, [&] { c_.ask(*this); });
    } else if (risk(c_) == "high-risk-write") {
      // A person asked at a terminal is told first when the thing is not there, and what goes.
      if (!global_.Yes && env_.StdinTTY) SayWhatGoes(LookFirst());
      confirm({});
    }
    return Call();
  }

  // Before a high-risk write is asked about: what it acts on, read as the host shows it. A thing
  // that is not there ends the run with that refusal, so that nothing is asked about it. Its
  // title when it has one; empty when it has none or could not be read.
  std::string LookFirst() {
    const routes::Op* showing = ShowingOp(c_.op);
    if (showing == nullptr) return {};
    std::string path;
    try {
      fieldSet look = cli::fields(*showing->request_type, showing->NewRequest());
      for (const field& f : look.pathFields()) {
        if (fs_.find(f.flag) == nullptr) return {};
        look.set(f.flag, fs_.fieldText(f.flag));
      }
      path = requestPath(*showing, look);
    } catch (const std::exception&) {
      return {};
    }
    std::shared_ptr<void> got;
    try {
      Client().DoDesc(env_.Context.WithTimeout(Limit()), "GET", path, {}, nullptr, nullptr,
                      *showing->result_type, &got);
    } catch (const runStop&) {
      throw;
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      const client::Error* ce = base::As<client::Error>(e);
      if (ce == nullptr || ce->Code() != api::Code::NOT_FOUND) return {};
      // An agent this host does not serve may be the person's on another device, where the
      // command then goes: it is asked about as that one.
      if (c_.onNotFound && agentFallbacks().contains(c_.words())) {
        try {
          remoteAgent elsewhere = findRemoteAgentCard(env_.Context.WithTimeout(Limit()), Client(),
                                                      fs_.fieldText("name"));
          if (elsewhere.card) return sayf("on {}", elsewhere.device);
        } catch (...) {
          return {};
        }
      }
      throw *HostRefusal(e);
    }
    if (!got) return {};
    return FirstTitle(api::model::WriteJSON(*showing->result_type, got.get()));
  }

  // The line before the question of a high-risk write: what goes for good, by the route table,
  // named by the command's arguments and the thing's title.
  void SayWhatGoes(const std::string& title) {
    if (c_.op.Danger.empty()) return;
    std::string what;
    for (const std::string& a : args_) what += (what.empty() ? "" : " ") + a;
    if (!title.empty()) what += what.empty() ? title : " (" + title + ")";
    if (what.empty()) what = Words();
    // The route's risk text says what the write leaves; said before the question, it is what
    // happens once the person goes on.
    *env_.Stderr << sayf("{}: once you go on, {}\n", what, said(c_.op.Danger));
  }

  // The switches that are on, taken off the flags.
  void TakeSwitches() {
    for (const auto& [name, words] : c_.switches) {
      auto it = flags_.find(name);
      if (it == flags_.end()) continue;
      bool on = it->second.empty() || it->second.back() != "false";
      if (on) on_.insert(name);
      flags_.erase(it);
    }
  }

  // The request from presets, defaults, sugar, flags and positional arguments, its preparation
  // and its command id.
  void BuildRequest() {
    stepOr(1, [&] { fs_ = cli::fields(*c_.op.request_type, c_.op.NewRequest()); });
    fs_.zeroes = c_.zeroes;
    stepOr(1, [&] {
      for (const auto& [flag, text] : c_.preset) fs_.set(flag, text);
      for (const auto& [flag, text] : c_.defaults) fs_.set(flag, text);
    });
    stepOr(1, [&] {
      for (const auto& [name, target] : c_.sugar) {
        auto it = flags_.find(name);
        if (it == flags_.end()) continue;
        flags_.erase(it);
        fs_.set(target.first, target.second);
      }
    });
    stepOr(1, [&] {
      for (const flagOccurrence& o : occurrences_) {
        if (!flags_.contains(o.name)) continue;
        std::string_view name = o.name;
        if (fs_.find(name) == nullptr) {
          std::string_view alias = flagAlias(name);
          if (!alias.empty() && fs_.find(alias) != nullptr) name = alias;
        }
        try {
          fs_.set(name, o.value);
        } catch (const usageErr& e) {
          // The flags the command takes are one line away, and the one meant, when a flag the
          // command has not was mistyped, on the next.
          std::exception_ptr refusal =
              std::make_exception_ptr(usagef("{}; run quav {} -h", e.what(), Words()));
          if (fs_.find(name) == nullptr) refusal = withGuesses(refusal, FlagGuesses(name));
          std::rethrow_exception(refusal);
        }
      }
    });
    std::vector<field> pos = positional(c_, fs_);
    size_t need = pos.size() > static_cast<size_t>(c_.optional)
                      ? pos.size() - static_cast<size_t>(c_.optional)
                      : 0;
    if (args_.size() > pos.size()) {
      stopUsage(fmt::format("expected {}, got {}{}", Expected(need, pos, c_), args_.size(),
                            ExtraArguments(c_, fs_, pos, args_)));
    }
    if (args_.size() < need) {
      // A positional argument given with a flag of its name is named first: the command has no
      // such flag, and the argument goes where the others are.
      std::vector<std::string> values = args_;
      std::string flagged;
      for (size_t i = args_.size(); i < pos.size(); ++i) {
        if (!fs_.given(pos[i].flag)) break;
        if (flagged.empty()) flagged = pos[i].flag;
        values.push_back(fs_.fieldText(pos[i].flag));
      }
      usageErr refusal = flagged.empty()
                             ? usagef("expected {}, got {}", Expected(need, pos, c_), args_.size())
                             : usagef("unknown flag --{}", flagged);
      stopRun(1, Lacking(std::move(refusal), c_, WrittenAs(c_, fs_, pos, values, canAsk())));
    }
    stepOr(1, [&] {
      for (size_t i = 0; i < args_.size(); ++i) fs_.set(pos[i].flag, args_[i]);
    });
    if (c_.prepare) stepOr(1, [&] { c_.prepare(fs_); });
    stepOr(1, [&] { command_id_ = fs_.ensureCommandID(); });
  }

  // The flags of the command nearest one it has not: its request's flags, their other names, its
  // switches and the flags on every command.
  std::vector<std::string> FlagGuesses(std::string_view typed) const {
    std::vector<std::string> known;
    const std::vector<field> pos = positional(c_, fs_);
    for (const field& f : fs_.list) {
      if (f.path || IsPositional(f, pos) || c_.preset.contains(f.flag)) continue;
      known.push_back(f.flag);
      for (const std::string& alias : aliasesOf(f.flag, fs_)) known.push_back(alias);
    }
    for (const auto& [name, doc] : c_.switches) known.push_back(name);
    for (const auto& [name, target] : c_.sugar) known.push_back(name);
    for (const nativeFlag& f : globalFlags()) known.emplace_back(f.name);
    return nearestFlags(typed, known);
  }

  // The password and the secret setting's value the person types without echo.
  void AskPerson() {
    if (fs_.find("password") != nullptr && !fs_.given("password") &&
        (fs_.find("email") == nullptr || fs_.given("email")) && canAsk()) {
      askSecret("password", "password: ");
    }
    if (!c_.secret.empty()) {
      if (const field* f = fs_.find(c_.secret)) {
        secret_json_ = f->json;
        if (!f->set && !global_.DryRun && canAsk()) AskSettingSecret();
      }
    }
  }

  // A secret setting's value, asked for with the setting's name; nothing is asked when the host
  // cannot be reached or the setting cannot be read.
  void AskSettingSecret() {
    std::string name = fs_.fieldText("name");
    api::GetSettingResult setting;
    try {
      setting = conn_.Get().Client->GetSetting(env_.Context.WithTimeout(Limit()), name);
    } catch (...) {
      return;
    }
    if (!setting.Setting || !setting.Setting->Secret) return;
    askSecret(c_.secret, setting.Setting->Name + ": ");
  }

  // The required flags, the e-mail codes and the names.
  void CheckAndResolve() {
    std::vector<std::string> missing = fs_.missing();
    // The password is asked on a terminal once the account is named: it is not missing there.
    if (canAsk()) std::erase(missing, std::string("password"));
    if (!missing.empty()) {
      // A positional argument is named as the command's help shows it, a flag as a flag.
      std::vector<field> pos = positional(c_, fs_);
      std::vector<std::string> words = positionalWords(c_, pos);
      std::vector<std::string> names;
      for (const std::string& m : missing) {
        std::string name = "--" + m;
        for (size_t i = 0; i < pos.size(); ++i) {
          if (pos[i].flag != m) continue;
          name = words[i];
          if (name.starts_with('[')) name = name.substr(1, name.size() - 2);
        }
        names.push_back(std::move(name));
      }
      stopRun(1, Lacking(usagef("missing required {}", fmt::join(names, ", ")), c_,
                         WrittenAs(c_, fs_, pos, args_, canAsk())));
    }
    if (std::optional<std::string> ref = serverProjectRef(c_, fs_)) {
      std::string text = fs_.fieldText(*ref);
      if (!text.starts_with("pr_")) {
        lookup l = resolveServerProject(env_.Context.WithTimeout(Limit()), Client(), text);
        if (l.err) stopRun(l.code, l.err);
        stepOr(1, [&] { fs_.set(*ref, l.id); });
      }
    }
    if (auto* scopes = ScopeList(fs_)) {
      for (const std::shared_ptr<api::AgentScope>& s : *scopes) {
        if (!s) continue;
        const std::string& org = s->GetOrgID();
        if ((org.empty() && s->ProjectID.starts_with("pr_")) || org.starts_with("or_")) continue;
        lookup l = org.empty() ? resolveServerProject(env_.Context.WithTimeout(Limit()), Client(),
                                                      s->ProjectID)
                               : resolveOrg(env_.Context.WithTimeout(Limit()), Client(), org);
        if (l.err) stopRun(l.code, l.err);
        (org.empty() ? s->ProjectID : *s->OrgID) = l.id;
      }
    }
  }

  // The path, and the query of a GET or DELETE or else the body.
  void Bind() {
    stepOr(1, [&] { path_ = requestPath(c_.op, fs_); });
    if (c_.op.Method == "GET" || c_.op.Method == "DELETE") {
      query_ = ClientQuery(fs_.query());
    } else {
      body_ = true;
    }
  }

  outcome DryRun() {
    std::ostream& out = *env_.Stdout;
    out << c_.op.Method << ' ' << path_;
    if (!query_.empty()) out << '?' << httpclient::EncodeQuery(query_);
    out << '\n';
    if (body_) {
      std::string json =
          c_.dryRun ? c_.dryRun(Request()) : api::model::WriteJSON(*fs_.desc, fs_.v.get());
      out << escapeJSONControls(
                 maskSecrets(base::record_json::internal::Indent(json), secret_json_))
          << '\n';
    }
    out.flush();
    return {0, nullptr};
  }

  rec Request() const { return rec{fs_.desc, fs_.v}; }

  // The connection, the call, its follow-ups and the output.
  outcome Call() {
    const Conn& conn = conn_.Need();
    const client::Client& cl = *conn.Client;
    if (c_.resident && !conn.Resident) {
      stopRun(5, std::make_exception_ptr(usagef(
                     "{} needs a resident host; this host was composed in-process and ends with "
                     "the command",
                     Words())));
    }
    if (c_.streamed) return StreamCall(cl);
    if (env_.Context.Done()) stopRun(7, std::make_exception_ptr(base::ContextError(env_.Context)));

    base::Context ctx = env_.Context.WithTimeout(CallLimit());

    rec request = Request();
    result res;
    try {
      res = c_.send ? c_.send(*this, ctx, request) : call(ctx, request);
    } catch (const runStop&) {
      throw;
    } catch (...) {
      res = Failed(ctx, cl, request, std::current_exception());
    }
    if (res.desc == nullptr || !res.v) {
      stopRun(7, std::make_exception_ptr(base::Error("the host's answer gave no result")));
    }

    bool wait = !on_.contains("no-wait");
    if (c_.announce && wait) c_.announce(env_, global_, res);
    int code = 0;
    if (c_.wait && wait) {
      base::Context wctx = env_.Context.WithTimeout(global_.TimeoutSet ? Limit() : kWaitLimit);
      outcome o = c_.wait(wctx, cl, request, res);
      if (o.err) return o;
      code = o.code;
    }
    Print(ctx, cl, request, res);
    if (c_.verify) stepOr(5, [&] { c_.verify(request, res); });
    if (c_.enter && !global_.JSON && env_.StdinTTY && env_.StdoutTTY && env_.Terminal) {
      if (std::string id = c_.enter(res); !id.empty()) return enterTerminal(conn, id, env_);
    }
    return {code, nullptr};
  }

  // A failed call, with the other way of a NOT_FOUND when the command has one.
  result Failed(const base::Context& ctx, const client::Client& cl, const rec& request,
                const std::exception_ptr& e) {
    const client::Error* ce = base::As<client::Error>(e);
    if (ce == nullptr) {
      if (!command_id_.empty() && fs_.generatedID && env_.StdoutTTY && !global_.JSON) {
        stopRun(7, std::make_exception_ptr(base::Error(
                       fmt::format("{}\nquav: it may have been done or not: run the same command "
                                   "with --command-id {} to do it at most once",
                                   base::TextOf(e), command_id_),
                       e)));
      }
      stopRun(7, e);
    }
    if (ce->Code() != api::Code::NOT_FOUND || !c_.onNotFound) {
      runStop refused = *HostRefusal(e);
      // A field the person gave as a flag is named as that flag.
      if (std::optional<std::string> flag = FlagOfField(ce->Field())) {
        refused.err = std::make_exception_ptr(FlagWorded(*ce, *flag));
      }
      if (c_.refusal) refused.err = c_.refusal(refused.err);
      // A restart that a step would name is not one this host can make itself when it runs in
      // a terminal.
      auto byHand = [&] {
        api::GetHostStatusResult status;
        try {
          status = cl.GetHostStatus(env_.Context.WithTimeout(Limit()));
        } catch (...) {
          status.Status = nullptr;
        }
        return runsByHand(status.Status.get());
      };
      if (std::optional<std::string> harness = HarnessNotOnHost(*ce);
          harness && env_.Configured && env_.Configured(global_, *harness)) {
        refused.err = std::make_exception_ptr(
            byHand()
                ? WithNextStep(
                      refused.err,
                      fmt::format("the host read its harness table when it started, before {} was "
                                  "added to it; it runs in the terminal it was started in (make "
                                  "run, or quav serve): Ctrl-C there stops it, and the same "
                                  "command starts it again with the table",
                                  *harness),
                      fmt::format("主机在启动时读取了 harness 表，{} 是之后才加入的；它运行在启动它"
                                  "的终端里（make run 或 quav serve）：在那里按 Ctrl-C 停止它，"
                                  "再运行同一个命令即可带着新的表重新启动",
                                  *harness))
                : WithNextStep(
                      refused.err,
                      fmt::format("the host read its harness table when it started, before {} was "
                                  "added to it: quav host restart reads it again",
                                  *harness),
                      fmt::format("主机在启动时读取了 harness 表，{} 是之后才加入的：运行 quav "
                                  "host restart 重新读取",
                                  *harness)));
      }
      if (const api::Reason* why = ce->Reason().get();
          why != nullptr && why->GetKey() == "host.update_url_after_restart" && byHand()) {
        refused.err = withRestartByHand(refused.err);
      }
      if (const api::Reason* why = ce->Reason().get();
          why != nullptr && why->GetKey() == "session.device_hosts_no_agent_account") {
        refused.err = std::make_exception_ptr(WithNextStep(
            refused.err,
            "quav agent hosted lists the agents this device hosts; quav agent create NAME "
            "--harness HARNESS --workdir DIR hosts one",
            "quav agent hosted 列出本设备托管的智能体；quav agent create NAME --harness HARNESS "
            "--workdir DIR 可托管一个"));
      }
      throw refused;
    }
    try {
      return c_.onNotFound(ctx, cl, request, e);
    } catch (...) {
      stopLookup(std::current_exception());
    }
  }

  // The flag the person types for a request field named by its JSON name, as "--wait-ms"; none
  // for a field the command takes as a positional argument or sets itself.
  std::optional<std::string> FlagOfField(std::string_view json) const {
    if (json.empty()) return std::nullopt;
    const std::vector<field> pos = positional(c_, fs_);
    for (const field& f : fs_.list) {
      if (f.json != json || f.path || f.commandID || c_.preset.contains(f.flag)) continue;
      if (IsPositional(f, pos)) return std::nullopt;
      return "--" + f.flag;
    }
    return std::nullopt;
  }

  // The result as JSON, or in words.
  void Print(const base::Context& ctx, const client::Client& cl, const rec& request, result& res) {
    std::ostream& out = *env_.Stdout;
    if (global_.JSON || !env_.StdoutTTY) {
      out << IndentedJSON(*res.desc, res.v.get()) << '\n';
      out.flush();
      return;
    }
    namePeople(reader{ctx, &cl, args_}, res);
    if (c_.read) {
      c_.read(reader{ctx, &cl, args_}, out, request, res);
    } else if (c_.say) {
      c_.say(out, request, res);
    } else {
      printHuman(out, *res.desc, res.v.get());
    }
    out.flush();
  }

  // The streaming call: one JSON line per event until the stream ends or the run is stopped.
  outcome StreamCall(const client::Client& cl) {
    base::CancelScope scope(env_.Context);
    base::Context ctx = global_.TimeoutSet ? scope.context().WithTimeout(Limit()) : scope.context();
    std::ostream& out = *env_.Stdout;
    // A person at a terminal reads the host's events in words; a script gets them as they came.
    const bool worded = !global_.JSON && env_.StdoutTTY && c_.event;
    // The host's word on why it ends the stream, its last frame.
    std::string leaving;
    bool begun = false;
    try {
      cl.Stream(ctx, path_, query_, [&](std::string_view event, std::string_view data) {
        begun = true;
        if (event == "leaving") leaving.assign(data);
        if (worded && event == "leaving" && c_.ended) return;  // said as the stream ends
        if (worded && event == "event") {
          c_.event(reader{ctx, &cl, args_}, out, data);
          out.flush();
          if (!out) throw base::Error("cannot write the event on standard output");
          return;
        }
        WriteEvent(out, event, data);
      });
    } catch (...) {
      const std::exception_ptr e = std::current_exception();
      // A stream cut short once it ran (its host's process killed) is said in words alone: the
      // transport's own text tells a person nothing more.
      if (begun && !ctx.Done() && base::As<client::Error>(e) == nullptr &&
          base::Is(e, client::ErrDeviceUnavailable) && env_.Stderr != nullptr) {
        if (std::string line = RecoveryLine(env_.Lang, e); !line.empty()) {
          *env_.Stderr << line << '\n' << std::flush;
          return {7, nullptr};
        }
      }
      stopLookup(e);
    }
    // An interrupt ends the stream quietly; the run still reports it.
    if (env_.Context.Cancelled()) {
      stopRun(7, std::make_exception_ptr(base::ContextError(env_.Context)));
    }
    // Neither the person nor the time limit ended it: the host did.
    if (c_.ended && !ctx.Done() && env_.Stderr != nullptr) {
      c_.ended(*env_.Stderr, leaving);
      env_.Stderr->flush();
    }
    return {0, nullptr};
  }

  const command& c_;
  const std::vector<std::string>& args_;
  flagMap& flags_;
  const std::vector<flagOccurrence>& occurrences_;
  const Global& global_;
  const Env& env_;
  Connection conn_;  // released when the run ends, after the output and a terminal entered

  std::set<std::string, std::less<>> on_;  // the switches that are on
  fieldSet fs_;
  std::string command_id_;
  std::string secret_json_;  // the JSON name of the secret flag, masked in a dry run
  std::string path_;
  client::Query query_;
  bool body_ = false;
};

}  // namespace

void stopRun(int code, std::exception_ptr err) { throw runStop{code, std::move(err)}; }

void stopUsage(std::string text) { stopRun(1, std::make_exception_ptr(usageErr(std::move(text)))); }

void stopLookup(const std::exception_ptr& e) {
  if (std::optional<runStop> s = HostRefusal(e)) throw *s;
  stopRun(7, e);
}

const client::Client& routeRun::client() { return *conn().Client; }

bool routeRun::canAsk() const { return env().StdinTTY && static_cast<bool>(env().ReadSecret); }

void routeRun::askSecret(std::string_view flag, const std::string& prompt) {
  std::string answer;
  stepOr(1, [&] { answer = env().ReadSecret(prompt); });
  stepOr(1, [&] { fields().set(flag, answer); });
}

std::string routeRun::typedLine() const { return ReadLine(env().Stdin); }

std::string requestPath(const routes::Op& op, const fieldSet& fs) {
  std::string path = op.Bind(fs.desc, fs.v.get()).path;
  // A parameter's "?" is escaped, so the first one begins the query.
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  return path;
}

outcome enterTerminal(const Conn& conn, const std::string& id, const Env& env) {
  try {
    if (!env.Terminal) throw base::Error("this quav cannot enter a host terminal");
    env.Terminal(conn, id);
    return {0, nullptr};
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (std::optional<runStop> s = HostRefusal(e)) return {s->code, s->err};
    return {7, e};
  }
}

outcome execute(const command& c, const std::vector<std::string>& args, flagMap& flags,
                const std::vector<flagOccurrence>& occurrences, const Global& global,
                const Env& env) {
  Runner r(c, args, flags, occurrences, global, env);
  return r.Run();
}

}  // namespace quav::cli
