// The stdio server: its loop, the answers of its four methods, and the read-only views of the
// profiles the host asks for.
#include "app/ui/mcp/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/nosigpipe.h"
#include "app/pkg/client/client.h"
#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/tool.h"
#include "app/ui/mcp/wire.h"
#include "base/error.h"
#include "base/file.h"
#include "base/float.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace quav::mcp {
namespace {

constexpr base::Duration kDefaultLimit = std::chrono::seconds(30);
// The protocol versions spoken, newest first; they are dates, so string order is their order. Not
// the one of 2025-03-26, which must take batches.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2024-11-05"};
// The answer to a client that names none.
constexpr std::string_view kDefaultVersion = "2024-11-05";
// The tools/call that may run at once; one more is refused until one has been answered.
constexpr size_t kMostCalls = 32;

// The version agreed to: the one asked when it is spoken, else the newest spoken before it (a
// client asks for its newest and mostly speaks those before), else the newest.
std::string_view VersionFor(std::string_view asked) {
  if (asked.empty()) return kDefaultVersion;
  for (std::string_view v : kVersions) {
    if (v <= asked) return v;
  }
  return kVersions[0];
}

std::string InstructionsOf(std::string_view profile) {
  if (profile == "person") {
    return "The person's quav, read only: their Projects, Subjects, Sessions, Agents, group "
           "chats, inbox, flows and memory, and this device's notes. A Project, Subject, Session "
           "or chat of quav's the person names, look up here.";
  }
  if (profile == "session") {
    return "quav, where this Session runs: its Project and its Subject, their other Sessions, "
           "its group chats, memory, skills, flows and automations. A Project, Subject, Session "
           "or chat the person names, look up here.";
  }
  return "The person's quav, their workbench for agent sessions: their Projects, Subjects, "
         "Sessions, Agents, group chats, inbox, memory, skills, flows and automations. A project, "
         "subject, session or chat they name is quav's: look it up here first.";
}

// Writes the line and its LF in one write, going on after partial writes; a reader that went
// away is a failed write.
void WriteLine(int fd, std::string line) {
  line.push_back('\n');
  int err;
  {
    platform::NoSigpipe quiet;
    err = base::WriteAll(fd, line);
  }
  if (err != 0) throw base::ErrnoError("write", err);
}

std::string ResultLine(const std::string& id, const Json& result) {
  std::string out = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":";
  WriteJSON(out, result, false);
  out.push_back('}');
  return out;
}

std::string ErrorLine(const std::string& id, int code, const std::string& message) {
  std::string out = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  base::json::AppendString(out, message);
  out += "},\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
  return out;
}

// Which running call an id stands for: the same string, or a number of the same value (a client
// may write 1 where its request said 1.0). `id` is the JSON of a request's id.
std::string KeyOfID(std::string_view id) {
  if (id.empty() || id.front() == '"') return std::string(id);
  if (std::optional<double> d = base::json::ParseDouble(id)) return base::FormatFloatJSON(*d);
  return std::string(id);
}

// The key of a cancellation's requestId; nothing for one that is no string or number.
std::optional<std::string> KeyOfRequestID(const Json& id) {
  if (id.is_string()) {
    std::string out;
    base::json::AppendString(out, id.get_ref<const std::string&>());
    return out;
  }
  if (id.is_number()) return base::FormatFloatJSON(id.get<double>());
  return std::nullopt;
}

class Loop {
 public:
  Loop(std::vector<Tool> tools, conn shared, std::string instructions, base::Duration limit)
      : tools_(std::move(tools)),
        shared_(std::move(shared)),
        instructions_(std::move(instructions)),
        limit_(limit > base::Duration::zero() ? limit : kDefaultLimit),
        held_(heldTools(tools_)) {
    Json listed = Json::array();
    for (size_t i = 0; i < tools_.size(); ++i) {
      byName_.emplace(tools_[i].Name, i);
      listed.push_back({{"name", tools_[i].Name},
                        {"description", tools_[i].Description},
                        {"inputSchema", tools_[i].Schema}});
    }
    list_ = Json{{"tools", std::move(listed)}};
  }

  // Reads and answers lines until the input ends, then waits for the calls still running and
  // writes their answers. A failure to read or write, or the context's end, cancels the calls
  // still running and is thrown once they have returned.
  //
  // The reading moves from thread to thread: the thread that reads a tools/call hands the
  // reading to a task and carries the call out itself, so that a call starts without waiting for
  // another thread to wake, while the next line (a ping, a cancellation) is still read at once.
  void Run(const base::Context& ctx, int in, int out) {
    out_ = out;
    base::CancelScope run(ctx);  // ended by a failed write too, which wakes the read
    LineReader reader(in);
    run_ = &run;
    ctx_ = &ctx;
    reader_ = &reader;
    reading_ = true;
    Read();
    std::exception_ptr ended;
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [this] { return !reading_ && running_.empty() && answering_ == 0; });
      ended = readFailure_;
    }
    {
      std::lock_guard lock(out_mu_);
      if (failed_ && !ctx.Done()) ended = failed_;
    }
    tasks_.Stop();
    run_ = nullptr;
    if (ended) std::rethrow_exception(ended);
  }

 private:
  // A tools/call running on a task of its own.
  struct Running {
    explicit Running(const base::Context& run) : scope(run) {}
    base::CancelScope scope;  // the call's context, below the run's
    bool cancelled = false;   // by the client: its answer is not written; guarded by mu_
  };

  // Reads and answers lines in this thread until the input ends, or until a tools/call comes
  // that this thread then carries out, the reading gone on to a task. Only the thread that reads
  // touches the reader.
  void Read() {
    const base::Context run = run_->context();
    std::exception_ptr ended;
    try {
      for (;;) {
        std::optional<std::string_view> line = reader_->Next(run);
        if (!line) break;
        if (ctx_->Done()) throw base::ContextError(*ctx_);
        std::optional<Message> m = reader_->cut() ? CutMessage(*line) : ReadMessage(*line);
        if (!m) continue;
        if (m->error == 0 && m->has_id && m->method == "tools/call") {
          if (Call(run, *m)) return;  // the reading went on to a task
          continue;
        }
        Handle(*m);
      }
    } catch (...) {
      ended = std::current_exception();
      run_->Cancel();
    }
    std::lock_guard lock(mu_);
    readFailure_ = ended;
    reading_ = false;
    Ended();
  }

  void Handle(const Message& m) {
    if (m.error != 0) return Put(ErrorLine(m.has_id ? m.id : "null", m.error, m.message));
    if (!m.has_id) {
      if (m.method == "notifications/cancelled") CancelCall(m.params);
      return;
    }
    Put(Answer(m));
  }

  // Writes an answer of the loop's own; throws the write's failure (or an earlier one's).
  void Put(const std::string& line) {
    std::lock_guard lock(out_mu_);
    if (failed_) std::rethrow_exception(failed_);
    try {
      WriteLine(out_, line);
    } catch (...) {
      failed_ = std::current_exception();
      throw;
    }
  }

  // A tools/call: refused at once, or carried out in this thread once a task reads on (true),
  // or answered that it could not start when no task can (false: this thread reads on).
  bool Call(const base::Context& run, const Message& m) {
    const std::string key = KeyOfID(m.id);
    std::shared_ptr<Running> call;
    std::string refused;
    {
      std::lock_guard lock(mu_);
      if (running_.contains(key)) {
        refused =
            ErrorLine(m.id, kInvalidRequest, "invalid request: a call of this id is still running");
      } else if (running_.size() >= kMostCalls) {
        refused = ResultLine(
            m.id, result(Json(), std::make_exception_ptr(base::Error(fmt::format(
                                     "too many calls at once: {} are running; call again once "
                                     "one of them has been answered",
                                     kMostCalls)))));
      } else {
        call = std::make_shared<Running>(run);
        running_.emplace(key, call);
      }
    }
    if (!call) {
      Put(refused);
      return false;
    }
    bool started = false;
    try {
      started = tasks_.Start([this](std::stop_token) { Read(); });
    } catch (const std::exception&) {
    }
    if (!started) {
      {
        std::lock_guard lock(mu_);
        running_.erase(key);
      }
      Put(ResultLine(m.id, result(Json(), std::make_exception_ptr(base::Error(
                                              "the call could not be started: no thread")))));
      return false;
    }
    std::string line;
    try {
      line = ResultLine(m.id, Answered(call->scope.context(), m.params));
    } catch (...) {
      line = ResultLine(m.id, result(Json(), std::current_exception()));
    }
    Finish(key, *call, line);
    return true;
  }

  // Lets a call go and writes its answer, unless the client cancelled it. Its id is free before
  // the answer goes out, so that a client may use it again once it has the answer; a
  // cancellation that comes while the answer is written is one that came after it.
  void Finish(const std::string& key, Running& call, const std::string& line) {
    bool write;
    {
      std::lock_guard lock(mu_);
      write = !call.cancelled;
      running_.erase(key);
      ++answering_;
    }
    if (write) {
      std::lock_guard lock(out_mu_);
      if (!failed_) {
        try {
          WriteLine(out_, line);
        } catch (...) {
          failed_ = std::current_exception();
          run_->Cancel();
        }
      }
    }
    std::lock_guard lock(mu_);
    --answering_;
    Ended();
  }

  // Wakes Run once nothing is read, run or answered any more. REQUIRES: mu_ held.
  void Ended() {
    if (!reading_ && running_.empty() && answering_ == 0) done_.notify_all();
  }

  // A cancellation notice: the call of its requestId, when one runs, ends and goes unanswered.
  void CancelCall(const Json& params) {
    const Json* id = Member(params, "requestId");
    std::optional<std::string> key = id != nullptr ? KeyOfRequestID(*id) : std::nullopt;
    if (!key) return;
    std::lock_guard lock(mu_);
    auto it = running_.find(*key);
    if (it == running_.end()) return;
    it->second->cancelled = true;
    it->second->scope.Cancel();
  }

  std::string Answer(const Message& m) {
    if (m.method == "ping") return ResultLine(m.id, Json::object());
    if (m.method == "initialize") {
      std::string version;
      if (const Json* v = Member(m.params, "protocolVersion"); v != nullptr && v->is_string()) {
        version = v->get<std::string>();
      }
      return ResultLine(m.id, Json{{"protocolVersion", VersionFor(version)},
                                   {"capabilities", {{"tools", Json::object()}}},
                                   {"serverInfo", {{"name", "quav"}, {"version", "1"}}},
                                   {"instructions", instructions_}});
    }
    if (m.method == "tools/list") return ResultLine(m.id, list_);
    return ErrorLine(m.id, kNoMethod, "no method " + m.method);
  }

  Json Answered(const base::Context& ctx, const Json& params) {
    std::string name;
    if (const Json* v = Member(params, "name"); v != nullptr && v->is_string()) {
      name = v->get<std::string>();
    }
    const Json* given = Member(params, "arguments");
    const Json none = Json::object();
    const Args args(given != nullptr ? *given : none);
    auto found = byName_.find(name);
    if (found == byName_.end()) {
      return result(Json(), std::make_exception_ptr(
                                base::Error(fmt::format("no tool {}", base::Quote(name)))));
    }
    const Tool& tool = tools_[found->second];
    const base::Context call = ctx.WithTimeout(limit_);
    std::optional<conn> held;
    if (held_.contains(name)) held = holding(shared_, name);
    Json answer;
    std::exception_ptr failure;
    try {
      answer = tool.call(call, held ? *held : shared_, args);
    } catch (const std::exception& e) {
      if (const auto* h = base::As<heldForApproval>(e)) {
        answer = h->said();
      } else {
        failure = std::current_exception();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      return result(answer, failure);
    } catch (const std::exception&) {
      return result(Json(), std::current_exception());
    }
  }

  const std::vector<Tool> tools_;
  const conn shared_;
  const std::string instructions_;
  const base::Duration limit_;
  const std::set<std::string, std::less<>> held_;
  std::map<std::string, size_t, std::less<>> byName_;
  Json list_;

  int out_ = -1;
  base::CancelScope* run_ = nullptr;    // the run's scope while Run runs
  const base::Context* ctx_ = nullptr;  // the run's own context while Run runs
  LineReader* reader_ = nullptr;        // while Run runs; used by the thread that reads alone
  std::mutex out_mu_;                   // guards the writes to out_ and failed_
  std::exception_ptr failed_;           // the first failed write
  std::mutex mu_;                       // guards what follows
  std::condition_variable done_;        // nothing is read, run or answered any more
  std::map<std::string, std::shared_ptr<Running>> running_;  // by KeyOfID of their ids
  bool reading_ = false;                                     // lines are read still
  int answering_ = 0;               // calls let go whose answers are being written
  std::exception_ptr readFailure_;  // what ended the reading: a read, a write, the context
  base::Tasks tasks_;               // last: its tasks use the members above
};

}  // namespace

void serveTools(const base::Context& ctx, int in, int out, std::vector<Tool> tools, conn shared,
                std::string instructions, base::Duration limit) {
  Loop(std::move(tools), std::move(shared), std::move(instructions), limit).Run(ctx, in, out);
}

void CheckProfile(const std::string& profile) {
  if (profile.empty() || KnownProfile(profile)) return;
  throw base::Error(
      fmt::format("no tool profile {}: one of session, person, secretary", base::Quote(profile)));
}

void Serve(const base::Context& ctx, int in, int out, const std::string& profile,
           const std::string& session, const client::Client& client, base::Duration limit) {
  const std::string chosen = !profile.empty()   ? profile
                             : !session.empty() ? std::string("session")
                                                : std::string("person");
  CheckProfile(chosen);
  // A server calls the host for every tool call over its life: over one kept connection, not a
  // new one each.
  conn shared{.Client = std::make_shared<client::Client>(client.KeptAlive()),
              .session = std::string(base::TrimUnicodeSpace(session)),
              .secretary = chosen == "secretary"};
  serveTools(ctx, in, out, Tools(chosen), std::move(shared), InstructionsOf(chosen), limit);
}

std::vector<std::string> Names(std::string_view group) {
  std::vector<std::string> out;
  for (const Tool& t : Tools("secretary")) {
    if (group.empty() || t.Group == group) out.push_back(t.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Allowed(std::string_view profile) {
  if (profile != "session") return {};
  // The tools are fixed in the program, and building them all takes about half a millisecond:
  // a run's start asks for this list every time.
  static const std::vector<std::string> session = [] {
    std::vector<std::string> out;
    for (const Tool& t : Tools("session")) {
      if (t.Unasked) out.push_back(t.Name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return session;
}

}  // namespace quav::mcp
