// What the records service's tests share: a store with the copy's tables, the login a test
// signs in and out, frames written in a line each, and reads of the copy's rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dbschema/records/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "app/port/testing/signed_in.h"
#include "base/log.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/feed.h"

namespace quav::records::service::testing {

inline constexpr char kServer[] = "https://account.test";

inline port::Login Login(std::string account = "acc_1", std::string token = "tok_1",
                         std::string server = kServer) {
  return port::Login{.Server = std::move(server),
                     .Token = std::move(token),
                     .AccountID = std::move(account),
                     .Username = "wren"};
}

// A frame, written a record at a time.
class Frame {
 public:
  Frame& Put(int64_t seq, std::string kind, std::string key, std::string body) {
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = seq;
    r->Kind = std::move(kind);
    r->Key = std::move(key);
    r->Body = std::move(body);
    add(std::move(r));
    return *this;
  }
  Frame& Remove(int64_t seq, std::string kind, std::string key) {
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = seq;
    r->Kind = std::move(kind);
    r->Key = std::move(key);
    r->Removed = true;
    add(std::move(r));
    return *this;
  }
  Frame& Reset() {
    f_.Reset = true;
    return *this;
  }
  Frame& Upto(int64_t upto) {
    f_.Upto = upto;
    return *this;
  }
  Frame& Resume(std::string resume) {
    f_.Resume = std::move(resume);
    return *this;
  }
  operator const api::FeedFrame&() const { return f_; }

 private:
  void add(std::shared_ptr<api::FeedRecord> r) {
    if (!f_.Records) f_.Records.emplace();
    f_.Records->push_back(std::move(r));
  }
  api::FeedFrame f_;
};

// The records a logger was given.
class Logged : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<base::log::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<base::log::Record> records_;
};

// The reason key a call fails with; "" when it does not fail ("other: " and the text when it
// throws something else).
inline std::string KeyOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Key();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

class RecordsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The store keeps its own time, so that the test's clock counts the service's waits alone.
    store::Options o = Opts();
    o.Now = nullptr;
    st_ = store::Open(o);
    st_->Migrate(dbschema::records::kService, dbschema::records::Steps());
    login_.Set(Login());
    svc_ = Make();
    // The copy is the signed-in account's from the start, so that rows a test writes by hand
    // are not dropped by the first hand-over.
    svc_->login().signedIn();
  }
  void TearDown() override {
    svc_.reset();
    st_.reset();
  }

  // A service over the test's store, login and clock; edit changes what it is built over.
  std::unique_ptr<Service> Make(const std::function<void(Options&)>& edit = nullptr) {
    Options n;
    n.Login = &login_;
    n.Sync = true;
    n.Log = base::log::Logger(logged_);
    n.Now = &clock_;
    if (edit) edit(n);
    return std::make_unique<Service>(*st_, std::move(n));
  }

  // One read of a route's copy reader as the read path runs it, the request checked first; none
  // when the server is to answer.
  template <class Res, class Req>
  std::optional<Res> ReadCopy(std::string_view route, Req req, const port::Login& login,
                              bool stale = false) {
    const CopyRead& read = svc_->serving().tables().copyReads.at(std::string(route));
    Rec r = Rec::of(std::move(req));
    if (read.check) read.check(r);
    CopyAnswer got = read.query(login, r, stale);
    if (!got.ok) return std::nullopt;
    return *got.result.template as<Res>();
  }

  void Apply(const api::FeedFrame& frame, std::string_view source = "chat",
             std::string_view token = "tok_1") {
    svc_->copy().applyFrame(kServer, token, source, frame);
  }

  // The rows of a query, each its columns joined by "|", rows joined by " ".
  std::string Rows(const std::string& sql, int columns) {
    std::string out;
    st_->Read([&](store::Tx& tx) {
      tx.Query(sql, {}, [&](const store::Row& r) {
        if (!out.empty()) out += " ";
        for (int c = 0; c < columns; ++c) {
          if (c) out += "|";
          out += r.Text(c);
        }
      });
    });
    return out;
  }
  int64_t Count(const std::string& sql) { return StoreTest::Count(*st_, sql); }
  void Exec(const std::string& sql) {
    st_->Commit([&](store::Tx& tx) { tx.Exec(sql); });
  }
  // The keys of a source's records, by kind and key.
  std::string Keys(const std::string& source = "chat") {
    return Rows("SELECT kind || ':' || key FROM records_record WHERE source = '" + source +
                    "' ORDER BY kind, key",
                1);
  }
  int64_t NowMs() { return base::UnixMilli(clock_.Now()); }

  port::testing::FakeSignedIn login_{std::nullopt};
  std::shared_ptr<Logged> logged_ = std::make_shared<Logged>();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
};

}  // namespace quav::records::service::testing
