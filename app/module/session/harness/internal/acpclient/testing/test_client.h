// For tests and benchmarks of the ACP transport: the smallest run on it. Its handshake, its
// answer to an agent request and what it does with a notification are the test's to give; what
// reaches it (notifications, unread lines, prompt replies) is kept for the test to look at, and
// the transport's operations and state are open to the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "base/wait.h"

namespace quav::session::harness::acpclient::testing {

// dsh's values of the transport's parameters, with the given answer limit.
inline Params DshParams(base::Duration wait = base::Duration::zero()) {
  Params p;
  p.adapter = "dsh";
  p.agent = "dsh";
  p.wait = wait;
  return p;
}

// A prompt's turn as the test client's prompts carry it.
struct TestTurn : TurnBase {
  explicit TestTurn(std::string n) : name(std::move(n)) {}
  std::string name;
};

class TestClient : public Client {
 public:
  using Begin = std::function<void(TestClient&, const base::Context&)>;
  using Serve = std::function<void(TestClient&, const base::Context&, const Message&)>;
  using Notice = std::function<void(TestClient&, const base::Context&, const Message&)>;
  using Chunk = std::function<bool(TestClient&, const base::Context&, const MessageChunk&)>;

  TestClient(std::shared_ptr<LineChannel> channel, Params p = DshParams(),
             base::TimeSource* clock = nullptr)
      : Client(SpecOf(std::move(channel)), std::move(p), clock) {}
  ~TestClient() override { close(); }

  // Set before Start.
  Begin onBegin;    // none: no handshake
  Serve onServe;    // none: every request is refused
  Notice onNotice;  // none: notifications are kept in `notices`
  Chunk onChunk;    // none: message chunks go to notice (with Params::chunks set)
  // Where each chunk's text ends in the text onChunk was last given (the read loop's).
  std::vector<size_t> chunkEnds;

  void Start() { start(); }

  // ---- Run ----
  std::vector<std::string> Args() override { return {}; }
  void Close() override { close(); }
  StringMap Env() override { return {}; }
  void Respond(const base::Context&, const std::string&, const Answer&) override {
    throw base::Error(ErrNoOpenRequest);
  }
  void Submit(const base::Context&, const Input&) override { throw base::Error(ErrCannot); }
  std::vector<std::string> Unset() override { return {}; }

  // The handshake of an ACP run: initialize, then session/new (or session/resume of `resume`);
  // stores the session id.
  void Handshake(const base::Context& ctx, const std::string& cwd, const std::string& resume = "") {
    initialize(ctx, InitializeParams());
    Json p{{"cwd", cwd}, {"mcpServers", Json::array()}};
    std::string id = resume;
    if (resume.empty()) {
      Json r = demand(ctx, "session/new", p);
      id = rpcjson::Text(r, "sessionId");
    } else {
      p["sessionId"] = resume;
      demand(ctx, "session/resume", p);
    }
    std::lock_guard lock(mu);
    session = id;
    seen.notify_all();
  }

  // Waits (10 s at most, in real time) until pred holds, with mu held; answers pred().
  bool WaitFor(const std::function<bool()>& pred, base::Duration bound = 10 * base::kSecond) {
    std::unique_lock lock(mu);
    return base::Wait(seen, lock, base::Context().WithTimeout(bound), pred);
  }

  // What reached the run, guarded by mu.
  std::vector<Message> notices;
  std::vector<std::string> unread;
  struct PromptReply {
    std::string turn;
    Reply reply;
    bool slotEmpty = false;  // the waiter's slot was still empty when the turn heard of it
  };
  std::vector<PromptReply> promptReplies;
  int ended = 0;                        // endedLocked calls
  std::shared_ptr<ReplySlot> watching;  // the slot whose state promptReplyLocked records
  std::condition_variable_any seen;     // with mu: something above changed

  using Client::after;
  using Client::afterLocked;
  using Client::answer;
  using Client::answerError;
  using Client::awaitReply;
  using Client::demand;
  using Client::emit;
  using Client::errText;
  using Client::failed;
  using Client::failStart;
  using Client::finish;
  using Client::forget;
  using Client::initialize;
  using Client::mu;
  using Client::next;
  using Client::reading;
  using Client::readLine;
  using Client::readLines;
  using Client::refuse;
  using Client::request;
  using Client::session;
  using Client::spawn;
  using Client::uncertain;
  using Client::waits;
  using Client::waitText;
  using Client::write;

 protected:
  void begin(const base::Context& ctx) override {
    if (onBegin) onBegin(*this, ctx);
  }
  void promptReplyLocked(const std::shared_ptr<TurnBase>& turn, const Reply& reply) override {
    auto* t = dynamic_cast<TestTurn*>(turn.get());
    promptReplies.push_back({t ? t->name : "", reply, watching && !watching->got});
    seen.notify_all();
  }
  void serve(const base::Context& ctx, const Message& m) override {
    if (onServe) {
      onServe(*this, ctx, m);
    } else {
      refuse(ctx, m);
    }
  }
  void notice(const base::Context& ctx, const Message& m) override {
    if (onNotice) {
      onNotice(*this, ctx, m);
      return;
    }
    std::lock_guard lock(mu);
    notices.push_back(m);
    seen.notify_all();
  }
  bool chunk(const base::Context& ctx, const MessageChunk& c,
             std::span<const size_t> ends) override {
    chunkEnds.assign(ends.begin(), ends.end());
    return onChunk && onChunk(*this, ctx, c);
  }
  void unreadLocked(std::string_view line) override {
    unread.emplace_back(line);
    seen.notify_all();
  }
  void endedLocked() override {
    ++ended;
    Observation o;
    o.Kind = KindTurnFailed;
    o.Error = params.adapter + " ended";
    o.End = EndOther;
    emit(std::move(o));
    seen.notify_all();
  }

 private:
  static RunSpec SpecOf(std::shared_ptr<LineChannel> channel) {
    RunSpec s;
    s.Channel = std::move(channel);
    return s;
  }
};

}  // namespace quav::session::harness::acpclient::testing
