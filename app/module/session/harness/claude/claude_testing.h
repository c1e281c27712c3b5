// For the adapter's tests: a line channel over real pipes whose far ends the test holds, so the
// test plays the program, and small helpers to read a run's observations and to make runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "base/error.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude::testing {

inline constexpr base::Duration kWait = 10 * base::kSecond;

// Reads one pipe end into a stream of lines until it ends.
inline void PumpLines(int fd, const std::shared_ptr<Stream<std::string>>& out) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      out->Send(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  out->Close();
}

// The program's side of a run, played by the test. What the adapter sends arrives through a
// pipe and is taken with Take; what the test says goes through another pipe to the adapter.
class PeerChannel : public LineChannel {
 public:
  // How the next Send fails, once.
  enum class Failure { kNone, kNotDelivered, kUncertain };

  PeerChannel() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw base::ErrnoError("pipe", errno);
    }
    to_program_ = in[1];
    from_adapter_ = in[0];
    to_adapter_ = out[1];
    from_program_ = out[0];
    sent_reader_ = std::thread([this] { PumpLines(from_adapter_, sent_); });
    said_reader_ = std::thread([this] { PumpLines(from_program_, lines_); });
  }
  ~PeerChannel() override {
    CloseInput();
    End();
    sent_reader_.join();
    said_reader_.join();
    ::close(from_adapter_);
    ::close(from_program_);
  }

  Receiver<std::string> Lines(const base::Context&) override {
    return Receiver<std::string>(lines_);
  }

  void Send(const base::Context&, std::string_view line) override {
    std::lock_guard lock(mu_);
    Failure f = fail_;
    fail_ = Failure::kNone;
    if (f == Failure::kNotDelivered || to_program_ < 0) {
      throw base::Error(ErrAnswerNotDelivered, "launcher: frame was not delivered");
    }
    if (f == Failure::kUncertain) {
      throw base::Error(ErrAnswerUncertain, "launcher: frame was cut short");
    }
    std::string framed(line);
    framed += '\n';
    size_t done = 0;
    while (done < framed.size()) {
      ssize_t n = ::write(to_program_, framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw base::Error(ErrAnswerUncertain, "launcher: frame was cut short");
      done += static_cast<size_t>(n);
    }
  }

  // ---- the test's side ----

  // The next line the adapter sent; fails the test after kWait.
  std::string Take() {
    if (pushed_back_) {
      std::string l = std::move(*pushed_back_);
      pushed_back_.reset();
      return l;
    }
    std::optional<std::string> l = sent_->Recv(base::Context().WithTimeout(kWait));
    if (!l) {
      ADD_FAILURE() << "the adapter sent nothing within the wait";
      return {};
    }
    return *l;
  }
  // The next line the adapter sent, as JSON.
  nlohmann::json TakeJSON() { return nlohmann::json::parse(Take()); }
  // Whether the adapter sent a line that was not taken yet, waiting at most `d`.
  bool SentWithin(base::Duration d) {
    if (pushed_back_) return true;
    std::optional<std::string> l = sent_->Recv(base::Context().WithTimeout(d));
    if (l) pushed_back_ = std::move(l);
    return pushed_back_.has_value();
  }

  // The program prints a line.
  void Say(std::string_view line) {
    std::lock_guard lock(out_mu_);
    std::string framed(line);
    framed += '\n';
    size_t done = 0;
    while (to_adapter_ >= 0 && done < framed.size()) {
      ssize_t n = ::write(to_adapter_, framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void Say(const nlohmann::json& j) { Say(std::string_view(j.dump())); }

  // Answers a control request the adapter sent with success and the response object.
  void Succeed(const nlohmann::json& request, const nlohmann::json& response) {
    Say(nlohmann::json{{"type", "control_response"},
                       {"response",
                        {{"subtype", "success"},
                         {"request_id", request.at("request_id")},
                         {"response", response}}}});
  }
  // Answers it with an error.
  void Refuse(const nlohmann::json& request, const std::string& error,
              const std::string& code = {}) {
    nlohmann::json r = {
        {"subtype", "error"}, {"request_id", request.at("request_id")}, {"error", error}};
    if (!code.empty()) r["error_code"] = code;
    Say(nlohmann::json{{"type", "control_response"}, {"response", r}});
  }

  // The program's output ends.
  void End() {
    std::lock_guard lock(out_mu_);
    if (to_adapter_ >= 0) ::close(to_adapter_);
    to_adapter_ = -1;
  }
  // The program's input is closed: every later Send is not delivered.
  void CloseInput() {
    std::lock_guard lock(mu_);
    if (to_program_ >= 0) ::close(to_program_);
    to_program_ = -1;
  }
  // The next Send fails this way.
  void FailNext(Failure f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;  // guards to_program_, fail_ and the writes to the adapter's pipe
  int to_program_ = -1;
  Failure fail_ = Failure::kNone;
  int from_adapter_ = -1;
  std::mutex out_mu_;  // guards to_adapter_ and the writes to it
  int to_adapter_ = -1;
  int from_program_ = -1;
  std::optional<std::string> pushed_back_;
  const std::shared_ptr<Stream<std::string>> sent_ = std::make_shared<Stream<std::string>>(4096);
  const std::shared_ptr<Stream<std::string>> lines_ = std::make_shared<Stream<std::string>>(4096);
  std::thread sent_reader_;
  std::thread said_reader_;
};

// The next observation of a run; fails the test after kWait.
inline Observation Next(const Receiver<Observation>& obs) {
  std::optional<Observation> o = obs.Recv(base::Context().WithTimeout(kWait));
  if (!o) {
    ADD_FAILURE() << "no observation within the wait";
    return {};
  }
  return *o;
}

// The next n observations.
inline std::vector<Observation> Next(const Receiver<Observation>& obs, size_t n) {
  std::vector<Observation> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Next(obs));
  return out;
}

// The observations up to and including the first of the kind.
inline std::vector<Observation> Until(const Receiver<Observation>& obs, ObservationKind kind) {
  std::vector<Observation> out;
  for (;;) {
    std::optional<Observation> o = obs.Recv(base::Context().WithTimeout(kWait));
    if (!o) {
      ADD_FAILURE() << "no " << KindName(kind) << " within the wait";
      return out;
    }
    out.push_back(*o);
    if (o->Kind == kind) return out;
  }
}

// The kinds of the observations, in order.
inline std::vector<ObservationKind> Kinds(const std::vector<Observation>& os) {
  std::vector<ObservationKind> out;
  for (const Observation& o : os) out.push_back(o.Kind);
  return out;
}

// A run record on the peer channel, ready at its prompt, without its read loop or handshake:
// the test feeds it lines with Feed and reads what it emits.
inline std::shared_ptr<Srun> ReadyRun(const std::shared_ptr<PeerChannel>& peer, RunSpec spec = {}) {
  spec.Channel = peer;
  auto run =
      std::make_shared<Srun>(std::move(spec), nullptr, "11111111-1111-4111-8111-111111111111");
  std::lock_guard lock(run->mu);
  run->ready = true;
  return run;
}

// Hands one line of the program to the run, as its read loop would.
inline void Feed(Srun& run, std::string_view line) {
  std::optional<Event> e = DecodeEvent(line);
  ASSERT_TRUE(e.has_value()) << "the line does not decode: " << line;
  run.on(run.ctx, *e);
}
inline void Feed(Srun& run, const nlohmann::json& j) { Feed(run, std::string_view(j.dump())); }

// Opens a turn as the program would start the pending message (a run that has not seen a
// command lifecycle opens it on its first event).
inline void OpenTurn(Srun& run, const std::string& turn_id) {
  std::lock_guard lock(run.mu);
  run.turns += 1;
  run.turn = turn_id;
  run.t = TurnState{};
}

}  // namespace quav::session::harness::claude::testing
