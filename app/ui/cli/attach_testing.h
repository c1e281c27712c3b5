// A host's terminal for tests of the attach relay, served in process (client::Client::
// NewInProcess): the two input settings, the output log read by offset with a long poll, input,
// resize and close of one terminal, each noted as it arrives. A test waits for what it expects
// with Until, which wakes at every request.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/number.h"
#include "base/wait.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/terminal.h"

namespace quav::cli::testing {

class terminalHost : public base::http::Handler {
 public:
  struct read {
    int64_t from = 0;
    int32_t max = 0;
    int32_t waitMs = 0;
    std::optional<int64_t> geometryAfter;
  };

  // What the settings read answers.
  void Settings(std::string escape_wait, std::string backlog) {
    std::lock_guard lock(mu_);
    escapeWait_ = std::move(escape_wait);
    backlog_ = std::move(backlog);
  }
  // The shell writes more output.
  void Output(std::string_view bytes) {
    std::lock_guard lock(mu_);
    output_ += bytes;
    cv_.notify_all();
  }
  // The shell ends after the output it wrote.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Input requests wait, until Release, for the caller to give up on them.
  void HoldInput() {
    std::lock_guard lock(mu_);
    holdInput_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holdInput_ = false;
    cv_.notify_all();
  }
  // Refuses every output read (or every input request) with the error envelope of the code.
  void RefuseOutput(int code) {
    std::lock_guard lock(mu_);
    refuseOutput_ = code;
    cv_.notify_all();
  }
  void RefuseInput(int code) {
    std::lock_guard lock(mu_);
    refuseInput_ = code;
  }
  void RefuseClose(int code) {
    std::lock_guard lock(mu_);
    refuseClose_ = code;
  }
  // The geometry mark every output answer carries from now on.
  void GeometryNext(int64_t mark) {
    std::lock_guard lock(mu_);
    geometryNext_ = mark;
  }

  // Waits until the predicate holds over this host; false after 20 s.
  bool Until(const std::function<bool(const terminalHost&)>& done) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(*this); });
  }

  // The notes below are read under Until or once the relay has returned.
  // Every input request's bytes, in order.
  const std::vector<std::string>& inputs() const { return inputs_; }
  std::string typed() const {
    std::string all;
    for (const std::string& in : inputs_) all += in;
    return all;
  }
  size_t inputsHeld() const { return inputsHeld_; }
  const std::vector<read>& reads() const { return reads_; }
  const std::vector<std::pair<int, int>>& resizes() const { return resizes_; }
  const std::vector<std::string>& closes() const { return closes_; }  // their command ids
  const std::vector<std::string>& settingsRead() const { return settingsRead_; }
  // Every request as "METHOD path", in the order they arrived.
  const std::vector<std::string>& requests() const { return requests_; }

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    w.Headers().Set("Content-Type", "application/json");
    std::unique_lock lock(mu_);
    requests_.push_back(r.method + " " + r.path);
    cv_.notify_all();
    base::http::PathSegments seg = r.Segments();
    const std::vector<std::string>& s = seg.values;
    if (s.size() == 4 && s[0] == "host" && s[2] == "settings") {
      settingsRead_.push_back(s[3]);
      api::GetSettingResult res;
      res.Setting = std::make_shared<api::SettingField>();
      res.Setting->Name = s[3];
      res.Setting->Value = s[3] == "host.attach_escape_wait" ? escapeWait_ : backlog_;
      res.Setting->Options = std::vector<std::string>{};
      res.Revision = "1";
      w.Write(api::ToJSON(res));
      return;
    }
    if (s.size() != 5 || s[0] != "terminal" || s[2] != "terminals" || s[3] != id_) {
      Refuse(w, 2, "no such terminal");
      return;
    }
    const std::string& op = s[4];
    if (op == "output") {
      read rd = ReadQuery(r.raw_query);
      reads_.push_back(rd);
      cv_.notify_all();
      auto ready = [&] {
        return refuseOutput_ != 0 || ended_ || static_cast<int64_t>(output_.size()) > rd.from;
      };
      if (!base::Wait(cv_, lock, r.context, ready)) {
        Refuse(w, 9, "the reader went away");
        return;
      }
      if (refuseOutput_ != 0) {
        Refuse(w, refuseOutput_, "output refused");
        return;
      }
      api::TerminalOutputResult res;
      int64_t from = std::min<int64_t>(rd.from, static_cast<int64_t>(output_.size()));
      res.Data = output_.substr(static_cast<size_t>(from), static_cast<size_t>(rd.max));
      res.Offset = from;
      res.Next = from + static_cast<int64_t>(res.Data->size());
      res.Ended = ended_ && res.Next == static_cast<int64_t>(output_.size());
      res.GeometryNext = geometryNext_;
      w.Write(api::ToJSON(res));
    } else if (op == "input") {
      auto req = api::FromJSON<api::TerminalInputRequest>(r.body);
      ++inputsHeld_;
      cv_.notify_all();
      bool gave_up = !base::Wait(cv_, lock, r.context, [&] { return !holdInput_; });
      --inputsHeld_;
      if (gave_up) {
        Refuse(w, 9, "the writer went away");
        return;
      }
      if (refuseInput_ != 0) {
        Refuse(w, refuseInput_, "input refused");
        return;
      }
      inputs_.push_back(req.GetData());
      cv_.notify_all();
      api::TerminalInputResult res;
      res.Written = static_cast<int32_t>(req.GetData().size());
      w.Write(api::ToJSON(res));
    } else if (op == "resize") {
      auto req = api::FromJSON<api::TerminalResizeRequest>(r.body);
      resizes_.emplace_back(req.Cols, req.Rows);
      cv_.notify_all();
      w.Write("{}");
    } else if (op == "close") {
      auto req = api::FromJSON<api::CloseTerminalRequest>(r.body);
      std::string id = req.WriteMeta ? req.WriteMeta->CommandID : std::string();
      closes_.push_back(id);
      cv_.notify_all();
      if (refuseClose_ != 0) {
        Refuse(w, refuseClose_, "close refused");
        return;
      }
      api::CloseTerminalResult res;
      res.Receipt = std::make_shared<api::Receipt>();
      res.Receipt->CommandID = id;
      res.Receipt->Outcome = api::WriteOutcome::APPLIED;
      res.Receipt->RecordedAt = "2026-01-01T00:00:00Z";
      w.Write(api::ToJSON(res));
    } else {
      Refuse(w, 2, "no such operation");
    }
  }

  static constexpr const char* id_ = "t1";

 private:
  static void Refuse(base::http::ResponseWriter& w, int code, std::string_view message) {
    w.WriteHeader(code == 2 ? 404 : code == 9 ? 503 : 400);
    w.Write(std::string(R"({"error":{"code":)") + std::to_string(code) + R"(,"message":")" +
            std::string(message) + R"("}})");
  }

  static read ReadQuery(std::string_view q) {
    read rd;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = pair.substr(0, eq);
      std::string_view value = pair.substr(eq + 1);
      if (name == "from") rd.from = base::ParseDecimal<int64_t>(value).value_or(-1);
      if (name == "max") rd.max = base::ParseDecimal<int32_t>(value).value_or(-1);
      if (name == "wait_ms") rd.waitMs = base::ParseDecimal<int32_t>(value).value_or(-1);
      if (name == "geometry_after") rd.geometryAfter = base::ParseDecimal<int64_t>(value);
    }
    return rd;
  }

  mutable std::mutex mu_;  // guards every member below
  mutable std::condition_variable_any cv_;
  std::string escapeWait_ = "100ms";
  std::string backlog_ = "65536";
  std::string output_;
  bool ended_ = false;
  bool holdInput_ = false;
  int refuseOutput_ = 0;
  int refuseInput_ = 0;
  int refuseClose_ = 0;
  std::optional<int64_t> geometryNext_;
  size_t inputsHeld_ = 0;
  std::vector<std::string> inputs_;
  std::vector<read> reads_;
  std::vector<std::pair<int, int>> resizes_;
  std::vector<std::string> closes_;
  std::vector<std::string> settingsRead_;
  std::vector<std::string> requests_;
};

}  // namespace quav::cli::testing
