// A gateway for tests of the client's calls: it answers in process (Client::NewInProcess), notes
// every request exactly as it reached it and answers from a script.
//
//   auto gw = std::make_shared<client::testing::Recorder>();
//   gw->Answer(200, R"({"session":{...}})");
//   client::Client c = client::Client::NewInProcess(gw);
//   c.GetSession(ctx, "se_1");
//   EXPECT_EQ(gw->Requests()[0].target, "/session/v1/sessions/se_1");
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"

namespace quav::client::testing {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  base::http::Header header;
};

class Recorder : public base::http::Handler {
 public:
  // Queues an answer; answers are used in the order queued, and the last one stays for every
  // later request. With none queued a request is answered 200 "{}".
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(status, std::move(body));
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    std::pair<int, std::string> answer{200, "{}"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Recorded{r.method, r.target, r.body, r.header});
      if (!answers_.empty()) {
        answer = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    w.Headers().Set("Content-Type", "application/json");
    if (answer.first != 200) w.WriteHeader(answer.first);
    w.Write(answer.second);
  }

 private:
  mutable std::mutex mu_;  // guards answers_ and seen_
  std::deque<std::pair<int, std::string>> answers_;
  std::vector<Recorded> seen_;
};

}  // namespace quav::client::testing
