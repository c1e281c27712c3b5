#include "app/internal/gateway/gateway.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "base/error.h"
#include "server/api/routes/routes.h"

namespace quav::gateway {
namespace {

using base::http::HandlerFunc;
using base::http::RecordingWriter;
using base::http::Request;
using base::http::ResponseWriter;

const routes::Op kOps[] = {routes::Op{}};

routes::Service Svc(std::string_view name, std::string_view prefix,
                    std::span<const routes::Op> ops = kOps) {
  return routes::Service{name, prefix, ops};
}

// A handler that answers its name and the path it was given.
std::shared_ptr<base::http::Handler> Named(std::string name) {
  return std::make_shared<HandlerFunc>(
      [name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.path); });
}

RecordingWriter Serve(Gateway& g, const std::string& target) {
  RecordingWriter w;
  Request r = Request::Make("GET", target);
  g.ServeHTTP(w, r);
  return w;
}

TEST(Gateway, RoutesByTheFirstTwoSegments) {
  Gateway g;
  g.Mount(Svc("session", "/session/v1/"), Named("session"));
  g.Mount(Svc("host", "/host/v1/"), Named("host"));
  struct Case {
    std::string target;
    std::string body;  // empty: refused
  } cases[] = {
      {"/session/v1/sessions/x", "session /session/v1/sessions/x"},
      {"/session/v1/", "session /session/v1/"},
      {"/session/v1", "session /session/v1"},
      {"/host/v1/status?x=1", "host /host/v1/status"},
      {"/session/v1/a/b/c/d", "session /session/v1/a/b/c/d"},
      {"/session", ""},
      {"/", ""},
      {"/session/v2/sessions", ""},
      {"/Session/v1/sessions", ""},
      {"//session/v1/x", ""},
      {"/x/v1/y", ""},
  };
  for (const auto& c : cases) {
    RecordingWriter w = Serve(g, c.target);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.target;
      continue;
    }
    EXPECT_EQ(w.status(), 404) << c.target;
    auto e = nlohmann::json::parse(w.body());
    EXPECT_EQ(e["error"]["code"], 2);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.no_service_serves");
    std::string path = Request::Make("GET", c.target).path;
    EXPECT_EQ(e["error"]["message"], "no service serves " + path);
    EXPECT_EQ(e["error"]["reason"]["args"]["path"], path);
    EXPECT_FALSE(e["error"].contains("field"));
  }
}

TEST(Gateway, MountRefusals) {
  Gateway g;
  g.Mount(Svc("session", "/session/v1/"), Named("first"));
  struct Case {
    routes::Service service;
    std::string error;
  } cases[] = {
      {Svc("x", "/x/v2/"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/y/v1/"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/x/v1"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/x/v1/", {}), R"(gateway: service "x" has no valid route table)"},
      {Svc("session", "/session/v1/"), "gateway: prefix /session/v1/ is already mounted"},
  };
  for (const auto& c : cases) {
    try {
      g.Mount(c.service, Named("second"));
      ADD_FAILURE() << c.error;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(g.Mounted(), std::vector<std::string>{"/session/v1/"});
  EXPECT_EQ(Serve(g, "/session/v1/s").body(), "first /session/v1/s") << "the first stays";
}

TEST(Gateway, MountedInByteOrder) {
  Gateway g;
  EXPECT_TRUE(g.Mounted().empty());
  g.Mount(Svc("session", "/session/v1/"), Named("s"));
  g.Mount(Svc("host", "/host/v1/"), Named("h"));
  g.Mount(Svc("Zed", "/Zed/v1/"), Named("z"));
  EXPECT_EQ(g.Mounted(), (std::vector<std::string>{"/Zed/v1/", "/host/v1/", "/session/v1/"}));
}

TEST(Gateway, TheRouteTablesServicesMount) {
  Gateway g;
  for (const auto* list : {&routes::HostServices, &routes::ServerServices}) {
    for (const routes::Service& s : *list) g.Mount(s, Named(std::string(s.Name)));
  }
  EXPECT_EQ(g.Mounted().size(), routes::HostServices.size() + routes::ServerServices.size());
}

TEST(Gateway, OverTheSocket) {
  char tmpl[] = "/tmp/quav-gw-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string socket = std::string(tmpl) + "/s";
  auto g = std::make_shared<Gateway>();
  g->Mount(Svc("session", "/session/v1/"), Named("session"));
  {
    httpapi::Server server(g, {.connection_context = httpapi::StreamConnection});
    server.ListenUnix(socket);
    auto c = httpapi::testing::Client::Unix(socket);
    auto ok = c.Do("GET", "/session/v1/sessions/se_1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "session /session/v1/sessions/se_1");
    auto missing = c.Do("POST", "/memory/v1/memories", "{}");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["message"],
              "no service serves /memory/v1/memories");
    EXPECT_TRUE(missing.keep_alive);
    EXPECT_EQ(c.Do("GET", "/session/v1").status, 200) << "the connection serves on";
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quav::gateway
