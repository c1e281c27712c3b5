// The session routes served over a real socket, for the tests of the routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/session/handler/handler.h"
#include "app/module/session/service/service_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::session::handler::testing {

// The reason key of an error envelope; empty when the body carries none.
inline std::string ReasonOf(const httpapi::testing::Response& r) {
  size_t at = r.body.find("\"key\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  return r.body.substr(at, r.body.find('"', at) - at);
}

// The session routes served on a Unix socket over a real service: a real store, the pipes
// launcher running the stand-in harness and the echo adapter, one hosted Agent "mia".
class RoutesTest : public service::CrudTest {
 protected:
  using Response = httpapi::testing::Response;

  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    CrudTest::TearDown();
  }
  // Serves the routes; the raw route opens files with open_file when one is given.
  void Serve(FileOpener open_file = nullptr) {
    NewCrud();
    Listen(open_file ? New(svc_.get(), std::move(open_file)) : New(svc_.get()));
  }
  // Serves these routes over the service the test made.
  void Listen(std::shared_ptr<routes::Mux> mux) {
    mux_ = std::move(mux);
    server_ = std::make_unique<httpapi::Server>(mux_);
    sock_ = root_ + "/s.sock";
    server_->ListenUnix(sock_);
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpapi::testing::Client::Unix(sock_).Do(method, target, body, headers);
  }
  std::string CreateOverHTTP(const std::string& command) {
    Response r = Do("POST", "/session/v1/sessions",
                    R"({"write_meta":{"command_id":")" + command + R"("},"agent_name":"mia"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return api::FromJSON<api::CreateSessionResult>(r.body).Session->ID;
  }

  std::shared_ptr<routes::Mux> mux_;
  std::unique_ptr<httpapi::Server> server_;
  std::string sock_;
};

}  // namespace quav::session::handler::testing
