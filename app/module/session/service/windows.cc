// Memory windows: the host's side of account memory recall. Each input that goes to a harness
// with memory gets a turn key; the memory source is told of the prompt and the server's answer,
// an injection for that turn, arrives later on its own road ("memory.injection"). The window of
// (session, runtime, turn key) lets a message wait a bounded time for it, and keeps an injection
// that came too late for the next input of the run.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/settings_read.h"
#include "base/record_json.h"
#include "base/wait.h"

namespace quav::session::service {

namespace {

// An injection's body is held whole while it is read: a few memory texts, never more than this.
constexpr size_t kMaxInjectionBody = 4 << 20;

// The JSON body of one injection as ReceiveInjection decodes it. It repeats the session, runtime
// and turn of the delivery key, and the two must agree. Refs and Texts run in parallel, one text
// per ref; a body with unequal lengths is refused.
struct InjectionBody {
  std::string InjectionID, SessionID, RuntimeID, Turn;
  std::vector<std::string> Refs, Texts;
  std::string Ranking;

  // Ties the JSON names to the fields; a field added to the struct is not read until it has an
  // entry here.
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"injection_id", &InjectionBody::InjectionID},
      base::record_json::Member{"session_id", &InjectionBody::SessionID},
      base::record_json::Member{"runtime_id", &InjectionBody::RuntimeID},
      base::record_json::Member{"turn", &InjectionBody::Turn},
      base::record_json::Member{"refs", &InjectionBody::Refs},
      base::record_json::Member{"texts", &InjectionBody::Texts},
      base::record_json::Member{"ranking", &InjectionBody::Ranking},
  };
};

// Empty parts are kept, so "s//t" gives "s", "" and "t", and the caller can refuse them. The views
// point into the key's own storage and must not outlive it.
std::vector<std::string_view> SplitSlash(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = key.find('/');
    parts.push_back(key.substr(0, at));
    if (at == std::string_view::npos) return parts;
    key.remove_prefix(at + 1);
  }
}

}  // namespace

// ---- turn keys ----

std::string Delivery::turnKey() {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(core_.now().time_since_epoch()).count();
  int64_t last = lastKey_.load();
  int64_t next = 0;
  do {
    // Keys keep rising even when the clock stands still or steps back: with last at 1000, a clock
    // of 1000 or 900 gives 1001. When another thread wins the exchange, last is loaded afresh and
    // next is worked out again.
    next = now_ns > last ? now_ns : last + 1;
  } while (!lastKey_.compare_exchange_weak(last, next));
  return "t" + std::to_string(next);
}

// ---- the windows ----

std::shared_ptr<Delivery::Windows::Window> Delivery::Windows::open(const Key& key) {
  // Must run before the prompt is submitted, since deliver drops an injection whose key has no
  // window. An older window under the same key is replaced but lives on with whoever holds it,
  // which is why hold and forget compare pointers.
  auto w = std::make_shared<Window>();
  std::lock_guard lock(mu_);
  m_[key] = w;
  return w;
}

std::pair<std::vector<port::ChosenMemory>, std::optional<Injection>> Delivery::Windows::hold(
    const base::Context& ctx, const Key& key, const std::shared_ptr<Window>& w,
    port::PromptInfo prompt, base::Duration wait) {
  // What the tasks bring back, under mu_.
  struct Results {
    std::optional<bool> accepted;
    std::optional<std::vector<port::ChosenMemory>> chosen;
  };
  // Shared with the tasks, because the submission may report after hold has returned.
  auto got = std::make_shared<Results>();
  // Read now, as prompt is moved into the task below.
  const bool want_chosen = !prompt.Refs.empty();
  Delivery* d = d_;
  base::Tasks& tasks = d->tasks_;
  // Each task reports its own half; an argument left empty does not touch the other half's result.
  auto put = [this, got](std::optional<bool> accepted,
                         std::optional<std::vector<port::ChosenMemory>> chosen) {
    {
      std::lock_guard lock(mu_);
      if (accepted) got->accepted = accepted;
      if (chosen) got->chosen = std::move(chosen);
    }
    cv_.notify_all();
  };
  // Runs beside the wait, so a slow store or memory source cannot stretch the time allowed for the
  // injection.
  const bool started = tasks.Start([d, put, prompt = std::move(prompt)](std::stop_token) mutable {
    std::string subject;
    try {
      d->st_->Read([&](store::Tx& tx) {
        std::optional<model::Session> row = dal::GetSession(tx, prompt.SessionID);
        if (!row) return;
        prompt.ProjectID = row->ProjectID;
        prompt.SubjectID = row->SubjectID;
        prompt.Workdir = row->Workdir;
        prompt.Harness = row->Harness;
      });
    } catch (const std::exception&) {
      // The prompt goes without what the row would add.
    }
    subject = prompt.SubjectID;
    // The submission outlives the message's wait, so that the server still hears of the turn;
    // the service owns it and ends it with its own scope, never leaving it behind at Stop.
    const bool submitting = d->tasks_.Start([d, put, prompt](std::stop_token) {
      bool accepted = false;
      try {
        accepted = d->opt_.Memory->Submit(d->ctx_, prompt);
      } catch (const std::exception& e) {
        d->log_.Debug(
            "memory: a prompt was not taken",
            {{"session", prompt.SessionID}, {"turn", prompt.Turn}, base::log::Err("error", e)});
      }
      d->core_.wakeUpload();
      put(accepted, std::nullopt);
    });
    // Counts as a refusal, so the waiting message does not sit out its whole time for an answer
    // that cannot come.
    if (!submitting) put(false, std::nullopt);
    std::vector<port::ChosenMemory> chosen;
    if (!prompt.Refs.empty()) {
      try {
        chosen = d->opt_.Memory->Chosen(prompt.SessionID, subject, prompt.Refs);
      } catch (const std::exception&) {
        chosen.clear();
      }
    }
    // Reported even when empty: the wait for chosen memories ends only once a value is there.
    put(std::nullopt, std::move(chosen));
  });
  if (!started) put(false, std::vector<port::ChosenMemory>{});

  std::unique_lock lock(mu_);
  bool awaiting_injection = true;
  bool awaiting_chosen = want_chosen;
  std::vector<port::ChosenMemory> chosen;
  // Fixed once, so further passes of the loop do not extend the wait.
  const base::Instant until = base::Later(ctx.clock().Steady(), wait);
  while (awaiting_injection || awaiting_chosen) {
    // Looks only at what is still awaited. Otherwise a refusal already dealt with would keep this
    // true, and the loop would spin until the chosen memories came. An accepted prompt does not
    // end the wait; it only means an injection may follow.
    auto moved = [&] {
      if (awaiting_injection && (w->arrived || (got->accepted && !*got->accepted))) {
        return true;
      }
      return awaiting_chosen && got->chosen.has_value();
    };
    // The time limit covers the injection alone. With a wait of 2 s and chosen memories that take
    // 3 s, the injection is given up at 2 s and the loop goes on to 3 s, bound only by the
    // caller's context.
    const base::Context bound = awaiting_injection ? ctx.WithDeadline(until) : ctx;
    base::Wait(cv_, lock, bound, moved);
    // When the caller has ended, the injection is not taken; one that arrived stays in the window.
    if (ctx.Done()) return {std::move(chosen), std::nullopt};
    if (awaiting_injection && (w->arrived || (got->accepted && !*got->accepted) || bound.Done())) {
      awaiting_injection = false;
    }
    if (awaiting_chosen && got->chosen) {
      chosen = std::move(*got->chosen);
      got->chosen.reset();
      awaiting_chosen = false;
    }
  }
  std::optional<Injection> taken;
  auto it = m_.find(key);
  // The window may have been closed or replaced during the wait; then nothing is taken from it.
  if (it != m_.end() && it->second == w) {
    taken = std::move(w->got);
    // A moved-from optional still counts as filled, so without the reset late would hand out a
    // hollow injection. The window itself stays in the map to catch one that comes later.
    w->got.reset();
    w->arrived = false;
  }
  return {std::move(chosen), std::move(taken)};
}

void Delivery::Windows::deliver(const Key& key, Injection in) {
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    // No window, no taker: an injection for a closed or unknown turn is dropped without an error.
    if (it == m_.end()) return;
    Window& w = *it->second;
    // The same injection delivered twice counts once, even if hold has already taken the first.
    // One with a new id replaces an injection still lying there.
    if (!w.seen.insert(in.ID).second) return;
    w.got = std::move(in);
    w.arrived = true;
  }
  // All windows share this condition variable, so every waiter is woken and checks its own window.
  cv_.notify_all();
}

std::optional<Injection> Delivery::Windows::late(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  // A copy; the injection stays in the window, and asking again gives it again.
  return it->second->got;
}

void Delivery::Windows::forget(const Key& key, const std::shared_ptr<Window>& w) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  // With a null w, whatever is under the key goes; otherwise only that very window, so a newer one
  // opened under the same key survives.
  if (it == m_.end() || (w && it->second != w)) return;
  m_.erase(it);
}

void Delivery::Windows::close(const std::string& runtime_id) {
  std::lock_guard lock(mu_);
  // The second part of the key is the runtime id, so every turn of that run goes at once. A hold
  // still waiting on one of them then returns without an injection.
  std::erase_if(m_, [&](const auto& kv) { return std::get<1>(kv.first) == runtime_id; });
}

size_t Delivery::Windows::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- deliveries ----

void Delivery::ReceiveInjection(std::string_view key, std::string_view body) {
  const std::vector<std::string_view> parts = SplitSlash(key);
  // Exactly three non-empty parts: "s/r" and "s/r/" are both refused.
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    throw base::Error("session: an injection's key is <session>/<runtime>/<turn>, not " +
                      std::string(key));
  }
  // Checked before decoding, so an oversized body is never parsed; exactly 4194304 bytes still
  // pass.
  if (body.size() > kMaxInjectionBody) {
    throw base::Error("session: an injection's body is over " + std::to_string(kMaxInjectionBody) +
                      " bytes");
  }
  InjectionBody b;
  try {
    base::record_json::ReadOptions o;
    // Members this struct does not know are passed over and do not fail the delivery.
    o.skip_unknown = true;
    b = base::record_json::Decode<InjectionBody>(body, o);
  } catch (const std::exception& e) {
    throw base::Error(std::string("session: an injection's body is not its JSON: ") + e.what());
  }
  if (b.InjectionID.empty()) throw base::Error("session: an injection without its injection_id");
  if (b.SessionID != parts[0] || b.RuntimeID != parts[1] || b.Turn != parts[2]) {
    throw base::Error("session: an injection's session, runtime and turn are not its key's " +
                      std::string(key));
  }
  if (b.Texts.size() != b.Refs.size()) {
    throw base::Error("session: an injection's texts are not one per ref");
  }
  win_.deliver(Windows::Key{b.SessionID, b.RuntimeID, b.Turn},
               Injection{std::move(b.InjectionID), std::move(b.Refs), std::move(b.Texts),
                         std::move(b.Ranking)});
}

void Delivery::Subscribe(port::Deliveries& from) {
  inbox_->to = this;
  // The handler keeps the inbox and not this object, so it may be called after the Delivery is
  // gone and then finds no receiver.
  from.Subscribe("memory.injection", [inbox = inbox_](std::string_view key, std::string_view body) {
    // Held during the whole delivery, so Unsubscribe waits for one in progress, and none reaches
    // this object after it returns.
    std::lock_guard lock(inbox->mu);
    if (inbox->to != nullptr) inbox->to->ReceiveInjection(key, body);
  });
}

void Delivery::Unsubscribe() {
  std::lock_guard lock(inbox_->mu);
  inbox_->to = nullptr;
}

// ---- recall ----

base::Duration Delivery::memoryWait() const {
  // The setting's 0s means never holding a message, not its default.
  return std::max(LiveDuration(opt_, "memory_wait"), base::Duration::zero());
}

Delivery::Recall Delivery::recall(const base::Context& ctx, const std::shared_ptr<LiveRun>& run,
                                  const std::string& runtime_id, const std::string& text,
                                  bool start, const model::Session& s,
                                  const std::vector<std::string>& refs,
                                  const std::optional<harness::From>& from, base::Duration wait) {
  Recall out;
  out.given = std::make_shared<LiveRun::Given>();
  LiveRun::Given& g = *out.given;
  g.key = turnKey();
  g.blockLimit = memoryBlockMax();
  g.chosen = refs;
  g.start = start;

  port::PromptInfo p;
  p.SessionID = s.ID;
  p.RuntimeID = runtime_id;
  p.Turn = g.key;
  p.Text = text;
  p.Refs = refs;
  p.Wait = wait;
  p.Recall = start;
  p.Start = start;
  if (from) {
    p.OpID = from->OpID;
    p.FromSession = from->SessionID;
  }
  p.Secretary = s.Purpose == "secretary";

  std::vector<port::ChosenMemory> chosen;
  std::optional<Injection> held;
  // Without a memory source no window is opened and nothing is waited for; attached memories can
  // still form a block below.
  if (opt_.Memory != nullptr) {
    const Windows::Key key{s.ID, runtime_id, g.key};
    std::shared_ptr<Windows::Window> w = win_.open(key);
    std::tie(chosen, held) = win_.hold(ctx, key, w, std::move(p), wait);
  }
  std::optional<Injection> late;
  std::vector<std::string> went_before;
  {
    // Taken only after hold has returned, so the run's input is not locked during the wait. The
    // window lock is taken inside this one; code that needs both must keep that order.
    std::lock_guard lock(run->input);
    if (run->recalled) {
      // Looks under the previous input's key, not the new one, for an injection its hold did not
      // take. Since late leaves it in place, went_before is passed along to MemoryOf with it.
      late = win_.late(Windows::Key{s.ID, runtime_id, run->recalled->key});
      went_before = run->recalled->went;
    }
  }
  std::vector<std::shared_ptr<const Injection>> injections;
  if (held) injections.push_back(std::make_shared<const Injection>(std::move(*held)));
  if (from && from->Attached) {
    const harness::Attached& a = *from->Attached;
    injections.push_back(
        std::make_shared<const Injection>(Injection{a.InjectionID, a.Refs, a.Texts, a.Ranking}));
  }
  AccountMemory am =
      MemoryOf(g.blockLimit, chosen, injections,
               late ? std::make_shared<const Injection>(std::move(*late)) : nullptr, went_before);
  // With no block, the memory, records and went of given stay as they were made; its key, limit,
  // chosen refs and start are set either way.
  if (am.block) {
    g.memory = std::move(am.memory);
    g.records = std::move(am.records);
    g.went = std::move(am.went);
  }
  out.block = std::move(am.block);
  return out;
}

}  // namespace quav::session::service
