// For the echo harness's tests and benchmark: an in-memory line loop-back channel, and a short
// text of an observation's fields that tests compare whole.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/echo/line.h"
#include "app/module/session/harness/harness.h"
#include "base/quote.h"

namespace quav::session::harness::echo {

// Every line sent comes back, in order, like a loop-back program would write it. Lines of the
// kinds named in hold_kinds are kept back until Release; Send fails while fail_sends is set.
class MemChannel : public LineChannel {
 public:
  Receiver<std::string> Lines(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (!lines_error_.empty()) throw base::Error(lines_error_);
    return Receiver<std::string>(back_);
  }

  void Send(const base::Context&, std::string_view line) override {
    std::unique_lock lock(mu_);
    if (fail_sends_) throw base::Error(ErrAnswerNotDelivered, "launcher: frame was not delivered");
    sent_.emplace_back(line);
    std::optional<Line> decoded = DecodeLine(line);
    if (decoded && hold_kinds_.count(decoded->Kind) > 0) {
      kept_.emplace_back(line);
      return;
    }
    lock.unlock();
    back_->Send(std::string(line));
  }

  void HoldKinds(std::set<std::string> kinds) {
    std::lock_guard lock(mu_);
    hold_kinds_ = std::move(kinds);
  }
  // Lets the kept lines come back, in order; later lines of those kinds are not kept.
  void Release() {
    std::vector<std::string> kept;
    {
      std::lock_guard lock(mu_);
      kept.swap(kept_);
      hold_kinds_.clear();
    }
    for (std::string& l : kept) back_->Send(std::move(l));
  }
  void FailSends(bool fail) {
    std::lock_guard lock(mu_);
    fail_sends_ = fail;
  }
  void FailLines(std::string error) {
    std::lock_guard lock(mu_);
    lines_error_ = std::move(error);
  }
  // The program's output ends.
  void EndOutput() { back_->Close(); }
  // Writes a line back as if the program had written it.
  void Inject(std::string line) { back_->Send(std::move(line)); }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The kinds of the lines sent, in order.
  std::vector<std::string> SentKinds() {
    std::vector<std::string> kinds;
    for (const std::string& l : Sent()) {
      std::optional<Line> d = DecodeLine(l);
      kinds.push_back(d ? d->Kind : "?");
    }
    return kinds;
  }

 private:
  std::mutex mu_;  // guards every field below but back_
  std::set<std::string> hold_kinds_;
  std::vector<std::string> kept_;
  std::vector<std::string> sent_;
  bool fail_sends_ = false;
  std::string lines_error_;
  const std::shared_ptr<Stream<std::string>> back_ = std::make_shared<Stream<std::string>>(4096);
};

namespace describe_internal {

inline std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

}  // namespace describe_internal

// The observation's kind and every field it sets (Seq and At aside), as "KindMessage turn=t1
// msg=m1 text="echo: hi" final model=echo-1".
inline std::string Describe(const Observation& o) {
  using describe_internal::List;
  std::string s = KindName(o.Kind);
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) s += fmt::format(" {}={}", key, v);
  };
  auto quoted = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) s += fmt::format(" {}={}", key, base::Quote(v));
  };
  auto number = [&](std::string_view key, int64_t v, bool always = false) {
    if (v != 0 || always) s += fmt::format(" {}={}", key, v);
  };
  auto flag = [&](std::string_view key, bool v) {
    if (v) s += fmt::format(" {}", key);
  };
  text("turn", o.TurnID);
  text("msg", o.MessageID);
  quoted("text", o.Text);
  flag("final", o.Final);
  text("req", o.RequestID);
  text("kind", o.RequestKind);
  if (!o.Choices.empty()) s += " choices=" + List(o.Choices);
  if (o.Kind == KindResolved || o.Kind == KindRequestClosed) number("res", o.Resolution, true);
  text("closed", o.ClosedReason);
  quoted("error", o.Error);
  text("conv", o.Conversation);
  number("tokens", o.Tokens, o.Kind == KindContext || o.Kind == KindCompaction);
  number("window", o.Window);
  number("bg", o.Background, o.Kind == KindBackground);
  flag("compacted", o.Compacted);
  text("injection", o.InjectionID);
  if (!o.Refs.empty()) s += " refs=" + List(o.Refs);
  text("hook", o.Hook);
  if (o.Kind == KindTurnOpened) number("source", o.Source, true);
  text("native", o.NativeTurn);
  number("end", o.End);
  text("model", o.Model);
  text("effort", o.Effort);
  text("mode", o.Mode);
  text("version", o.Version);
  if (o.Detail) {
    const RequestDetail& d = *o.Detail;
    s += " detail{";
    std::string in;
    auto part = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) in += fmt::format("{}{}={}", in.empty() ? "" : " ", key, base::Quote(v));
    };
    part("tool", d.Tool);
    part("command", d.Command);
    part("dir", d.Dir);
    if (!d.Paths.empty()) in += (in.empty() ? "" : " ") + std::string("paths=") + List(d.Paths);
    if (!d.Diff.empty()) in += " diff";
    part("reason", d.Reason);
    part("blocked", d.BlockedPath);
    if (!d.Actions.empty()) in += " actions=" + List(d.Actions);
    part("subagent", d.Subagent);
    part("plan", d.Plan);
    part("planfile", d.PlanFile);
    if (d.Review) in += " review";
    s += in + "}";
  }
  text("command", o.Command);
  if (!o.Offers.empty()) s += " offers=" + List(o.Offers);
  if (!o.Commands.empty()) {
    std::vector<std::string> names;
    for (const harness::Command& c : o.Commands) names.push_back(c.Name);
    s += " commands=" + List(names);
  }
  if (o.Kind == KindActivity) number("activity", o.Activity, true);
  number("attempt", o.Attempt);
  number("attempts", o.Attempts);
  if (o.Kind == KindGoal) {
    if (!o.Goal) {
      s += " goal=none";
    } else {
      s += fmt::format(" goal{{{} {} budget={} used={}}}", base::Quote(o.Goal->Objective),
                       o.Goal->Status, o.Goal->TokenBudget, o.Goal->TokensUsed);
    }
  }
  if (o.Kind == KindCompaction) number("compaction", o.Compaction, true);
  number("before", o.TokensBefore);
  if (o.Subagent) {
    s += fmt::format(" sub{{{} {} {} {} {}}}", o.Subagent->ID, o.Subagent->Status,
                     base::Quote(o.Subagent->Label), o.Subagent->Kind, o.Subagent->Model);
  }
  if (o.Tool) {
    const harness::Tool& t = *o.Tool;
    s += fmt::format(" tool{{{} {} {}", t.ID, t.Name, t.Status);
    if (!t.Background.empty()) s += " bg=" + t.Background + " task=" + t.Task;
    if (!t.Output.empty()) s += " out=" + base::Quote(t.Output);
    s += "}";
  }
  if (o.Usage) {
    s += fmt::format(" usage{{in={} cache={} out={}}}", o.Usage->Input, o.Usage->CacheRead,
                     o.Usage->Output);
  }
  return s;
}

}  // namespace quav::session::harness::echo
