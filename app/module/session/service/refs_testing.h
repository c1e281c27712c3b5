// The fixture of the tests of session references, people, quotes and peer stamps: the service on
// a real store with a signed-in login and an account server whose answers each test scripts by
// path, and the helper through which the tests call the resolution steps of the service's
// mentions (mentions.h).
#pragma once

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/mentions.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"
#include "app/port/errors.h"

namespace quav::session::service {

// The mentions' steps as the tests call them.
class RefsPeer {
 public:
  using PointedAt = Mentions::PointedAt;
  using Named = Mentions::Named;
  using Quoted = Mentions::Quoted;
  using RefEntries = Mentions::RefEntries;
  using PersonEntries = Mentions::PersonEntries;
  static std::optional<PointedAt> Referenced(Service& s, const std::string& session,
                                             const Mentions::RefEntries& entries) {
    return s.mentions().referenced(session, entries);
  }
  static std::optional<Named> People(Service& s, const Mentions::PersonEntries& entries) {
    return s.mentions().people(entries);
  }
  static void CheckPeople(const Mentions::PersonEntries& entries) {
    Mentions::checkPeople(entries);
  }
  static std::string ExcerptOf(std::string_view offered, std::string_view text, size_t limit) {
    return Mentions::excerptOf(offered, text, limit);
  }
  static void RefsOn(model::Message& m, const std::optional<PointedAt>& p) {
    Mentions::refsOn(m, p);
  }
};

// The account server: every raw call is recorded and answered by its path (the query left
// out) from the script; a path with no answer is a 404 in the server's envelope.
class ScriptedServer : public FakeServer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::exception_ptr fail{};  // thrown instead of an answer
  };
  struct Seen {
    std::string server, token;
    port::ServerCall call;
  };

  void Answer(const std::string& path, Reply r) {
    std::lock_guard lock(callsMu_);
    replies_[path] = std::move(r);
  }
  std::vector<Seen> Calls() {
    std::lock_guard lock(callsMu_);
    return calls_;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const Seen& s : Calls()) out.push_back(s.call.Method + " " + s.call.Path);
    return out;
  }

  port::ServerAnswer Call(const base::Context&, std::string_view server, std::string_view token,
                          const port::ServerCall& call) override {
    std::lock_guard lock(callsMu_);
    calls_.push_back(Seen{std::string(server), std::string(token), call});
    auto it = replies_.find(call.Path.substr(0, call.Path.find('?')));
    if (it == replies_.end()) {
      return port::ServerAnswer{.Status = 404,
                                .Body = R"({"error":{"code":2,"message":"no such thing"}})"};
    }
    if (it->second.fail) std::rethrow_exception(it->second.fail);
    return port::ServerAnswer{.Status = it->second.status, .Body = it->second.body};
  }

 private:
  std::mutex callsMu_;  // guards replies_ and calls_
  std::map<std::string, Reply> replies_;
  std::vector<Seen> calls_;
};

// "se_" and the number as 32 hex digits.
inline std::string Sid(int n) { return fmt::format("se_{:032x}", n); }

class RefsTest : public ServiceTest {
 protected:
  struct Setup {
    bool login = true;   // the Login option is given
    bool server = true;  // the Server option is given
    int excerptMax = 0;
  };
  void SetUp() override {
    ServiceTest::SetUp();
    // A user name that could be named: the signed-in person is no contact of their own.
    login_.login.Username = "myself";
  }
  void NewRefs(Setup setup) {
    if (!launcher_) StartLauncher();
    Options o = Opts();
    if (setup.login) o.Login = &login_;
    if (setup.server) o.Server = &server_;
    settings_.Set("quote_excerpt_max", int64_t{setup.excerptMax});
    o.Settings = &settings_;
    More(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  void NewRefs() { NewRefs(Setup{}); }
  // The quote checked against the message it quotes, in a read of its own.
  std::optional<RefsPeer::Quoted> Quote(const std::string& session, const api::QuoteOf* quote) {
    std::optional<RefsPeer::Quoted> out;
    st_->Read([&](store::Tx& tx) { out = svc_->mentions().quoted(tx, session, quote); });
    return out;
  }
  // What a test adds to the options.
  virtual void More(Options&) {}

  void SignedIn(bool in) {
    std::lock_guard lock(login_.mu);
    login_.signedIn = in;
  }
  // A session row of this device.
  void AddRow(const std::string& id, const std::string& title, const std::string& project,
              const std::string& subject, const std::string& agent) {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.ProjectID = project;
      s.SubjectID = subject;
      s.AgentName = agent;
      s.Title = title;
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = root_;
      dal::InsertSession(tx, s);
    });
  }
  static RefsPeer::RefEntries Refs(const std::vector<std::string>& ids) {
    RefsPeer::RefEntries out;
    for (const std::string& id : ids) {
      auto r = std::make_shared<api::SessionRef>();
      r->ID = id;
      r->Title = "a title the caller made up";
      out.push_back(std::move(r));
    }
    return out;
  }
  static RefsPeer::PersonEntries Names(const std::vector<std::string>& names) {
    RefsPeer::PersonEntries out;
    for (const std::string& n : names) {
      auto p = std::make_shared<api::PersonRef>();
      p->Username = n;
      p->AccountID = "acct_made_up";
      out.push_back(std::move(p));
    }
    return out;
  }
  // The session copy answer of the account server.
  static std::string CopyBody(const std::string& id, int level) {
    return fmt::format(
        R"({{"session":{{"id":"{}","project_id":"pr_9","title":"Remote work","subject_id":"sj_2",)"
        R"("agent_name":"ada"}},"device":"dv_other","level":{}}})",
        id, level);
  }

  port::testing::FakeSignedIn login_{SessionLogin()};
  ScriptedServer server_;
};

// The key, code and field of a typed failure, "<untyped: ...>" for another.
struct Refusal {
  std::string key{};
  api::Code code{};
  std::string field{};
  std::string message{};
  bool operator==(const Refusal& o) const {
    return key == o.key && code == o.code && field == o.field;
  }
};
inline Refusal RefusalOf(const std::exception_ptr& e) {
  const auto* f = base::As<fail::Error>(e);
  if (f == nullptr) return Refusal{"<untyped: " + base::TextOf(e) + ">", {}, "", ""};
  return Refusal{f->Key(), f->Code(), f->Field(), f->Message()};
}
inline std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.key << " " << api::String(r.code) << " on \"" << r.field << "\": " << r.message;
}

}  // namespace quav::session::service
