// The speech module behind a real server on a Unix socket: its routes, the status it answers and
// every refusal of a transcription, in the order they are given.
#include "app/module/speech/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/speech/internal/wav/wav_testing.h"
#include "base/base64.h"
#include "base/temp_dir.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::speech::handler {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;
namespace wt = wav::testing;

// The defaults describe a module that is switched on but has no model, so Serve({}) gets past the
// "off" state. Thread count and timeout are not varied by these tests; Serve fixes them at 0 and
// two minutes.
struct Settings {
  bool enabled = true;
  std::string model;
  std::string language = "auto";
  int64_t max_seconds = 120;
};

// Runs one module and one server at a time on a socket in a temporary folder. A test calls Serve
// before Do or Status, and may call it again to carry on with other settings.
class SpeechTest : public ::testing::Test {
 protected:
  SpeechTest() : tmp_("speech_handler_test") {}
  void TearDown() override { Stop(); }

  // Whatever ran before is stopped first, because the new server listens on the same socket path
  // and replacing m_ destroys the service the old handler points to.
  void Serve(const Settings& s, httpapi::ServerOptions options = {}) {
    Stop();
    m_ = New(s.enabled, s.model, s.language, s.max_seconds, 0, 2min);
    server_ = std::make_unique<httpapi::Server>(m_.Handler, options);
    socket_ = tmp_.path() + "/api.sock";
    server_->ListenUnix(socket_);
  }
  // The server goes before the service, since its handler calls the service through a bare
  // pointer. Also works before the first Serve, when there is no server and m_ is still empty.
  void Stop() {
    if (server_) server_->Close();
    server_.reset();
    m_.Close();
  }

  // A new client is made for each request, so no connection to an earlier server is used again
  // after Serve has replaced it.
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  // The body of a transcription of the bytes, with the language when one is given.
  static std::string Body(std::string_view audio, std::optional<std::string> language = {}) {
    std::string b64;
    base::AppendBase64(b64, audio);
    json j = {{"audio", b64}};
    // No language leaves the key out of the JSON, while an empty string sends "language": "";
    // RequestLanguages tests both.
    if (language) j["language"] = *language;
    return j.dump();
  }
  // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  json Status() {
    Response a = Do("GET", "/speech/v1/status");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body)["speech"];
  }

  // Members are destroyed in reverse order: the server first, then the module its handler points
  // into, and the folder holding the socket last.
  base::TempDir tmp_;
  Module m_;
  std::unique_ptr<httpapi::Server> server_;
  std::string socket_;
};

// A refusal's status, reason key, field and message.
struct Refusal {
  int status;
  std::string key, field, message;
};
// Field and message become empty when the answer lacks them, but the reason key must be there: an
// answer without one throws and so fails the test.
Refusal RefusalOf(const Response& a) {
  json e = json::parse(a.body)["error"];
  return {a.status, e["reason"]["key"].get<std::string>(), e.value("field", ""),
          e.value("message", "")};
}

// Compares the router with the shared route table and then with literal patterns, so a change to
// the table alone is noticed too. The HEAD request shows that the GET route answers HEAD as well.
TEST_F(SpeechTest, TheTwoRoutesOfTheTable) {
  Serve({});
  std::vector<std::string> want;
  for (const routes::Service& svc : routes::HostServices) {
    if (svc.Name != "speech") continue;
    for (const routes::Op& op : svc.Ops) want.push_back(op.Pattern());
  }
  EXPECT_EQ(m_.Handler->Patterns(), want);
  EXPECT_EQ(want,
            (std::vector<std::string>{"GET /speech/v1/status", "POST /speech/v1/transcribe"}));
  EXPECT_EQ(Do("HEAD", "/speech/v1/status").status, 200);
}

TEST_F(SpeechTest, Status) {
  // Off in a build without an engine: turning it on would not help, and that is said first.
  Serve({false, "/models/base.bin", "de", 30});
  // The whole object is compared, so an extra key fails as well: while switched off, the
  // configured model is left out and "off" appears.
  json off = Status();
  EXPECT_EQ(off, (json{{"available", false},
                       {"engine", "none"},
                       {"reason", service::kBuildText},
                       {"language", "de"},
                       {"max_seconds", 30},
                       {"off", true}}));

  // Switched on, the same settings show the model and drop "off", yet "available" stays false
  // because the engine is still "none".
  Serve({true, "/models/base.bin", "de", 30});
  EXPECT_EQ(Status(), (json{{"available", false},
                            {"engine", "none"},
                            {"reason", service::kBuildText},
                            {"model", "/models/base.bin"},
                            {"language", "de"},
                            {"max_seconds", 30}}));
  EXPECT_TRUE(
      std::string(service::kBuildText).starts_with("this quav was built without speech-to-text: "));

  // The module's own defaults for values it is not given; no model, none shown.
  Serve({true, "", "", 0});
  json d = Status();
  EXPECT_EQ(d["language"], "auto");
  EXPECT_EQ(d["max_seconds"], 120);
  EXPECT_FALSE(d.contains("model"));
  EXPECT_FALSE(d.contains("off"));
}

// Several bodies are wrong in more than one way, and the refusal expected is the one that must
// come first. Body("", "english") has a bad language and no audio: the language is named when
// speech is on, the missing engine when it is off.
TEST_F(SpeechTest, RefusalsInTheirOrder) {
  const std::string wav = wt::Silence16(16000, 1);
  // With max_seconds at 5 this is 960,000 + 65,536 + 1 = 1,025,537 bytes, one more than is
  // allowed; substr(1) below cuts it to exactly 1,025,536, which passes the size check.
  const std::string too_big(5 * 192'000 + 65'536 + 1, 'x');  // and no WAV file either
  struct Case {
    const char* name;
    Settings settings;
    std::string body;
    Refusal want;
  };
  const std::string none_text =
      std::string("speech-to-text is not available on this host: ") + service::kBuildText;
  const Case cases[] = {
      {"off in a build without an engine: the build, before the language and the audio",
       {false, "", "auto", 120},
       Body("", "english"),
       {503, "speech.speech_text_not_available_host", "", none_text}},
      {"the language before the audio",
       {},
       Body("", "english"),
       {400, "speech.language_code_such_en_zh", "language",
        "language is a code such as en or zh, or auto"}},
      {"no audio", {}, Body(""), {400, "speech.no_audio", "audio", "no audio"}},
      {"no audio field", {}, "{}", {400, "speech.no_audio", "audio", "no audio"}},
      {"the size before anything is decoded",
       {true, "", "auto", 5},
       Body(too_big, " EN "),
       {400, "speech.audio_longer_than_speech_max", "audio",
        "the audio is longer than speech.max_seconds (5 s)"}},
      {"the most bytes allowed go on to the engine",
       {true, "", "auto", 5},
       Body(too_big.substr(1)),
       {503, "speech.speech_text_not_available_host", "", none_text}},
      {"engine none, after every check of the input",
       {},
       Body(wav, "yue"),
       {503, "speech.speech_text_not_available_host", "", none_text}},
      {"not JSON",
       {},
       "audio",
       {400, "host.request_body_not_valid_json", "", "request body is not a valid JSON request"}},
      {"an empty body",
       {},
       "",
       {400, "host.request_body_not_valid_json", "", "request body is not a valid JSON request"}},
  };
  // Each case gets a server of its own, as the settings are fixed when the module is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.settings);
    Refusal got = RefusalOf(Do("POST", "/speech/v1/transcribe", c.body));
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.field, c.want.field);
    EXPECT_EQ(got.message, c.want.message);
  }
}

// No engine is built in, so an accepted language shows itself by the next refusal, the missing
// engine. Blanks around the code and capitals are tolerated; one letter, seven letters, digits,
// inner blanks and letters outside ASCII are not.
TEST_F(SpeechTest, RequestLanguages) {
  Serve({true, "", "fr", 120});
  struct Case {
    std::optional<std::string> language;
    bool taken;
  };
  const Case cases[] = {
      {" EN ", true}, {"en", true},         {"yue", true},      {"AUTO", true},
      {"", true},     {std::nullopt, true}, {"e", false},       {"english", false},
      {"e1", false},  {"fr\u00e9", false},  {"\u00e9s", false}, {"z h", false},
  };
  const std::string wav = wt::Silence16(16000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("(none)"));
    Refusal got = RefusalOf(Do("POST", "/speech/v1/transcribe", Body(wav, c.language)));
    EXPECT_EQ(got.key, c.taken ? "speech.speech_text_not_available_host"
                               : "speech.language_code_such_en_zh");
  }
}

TEST_F(SpeechTest, TheBodyLimit) {
  // A server that takes more than the route does, so that the route's own limit is the one met.
  httpapi::ServerOptions roomy;
  // 80 MiB for one body lies above the route's 64 MiB.
  roomy.body_limit = 80 << 20;
  roomy.bodies_limit = 256 << 20;
  Serve({}, roomy);
  // A body of exactly 64 MiB, blanks inside the record filling it out, is read to the end.
  std::string body = Body(wt::Silence16(16000, 1));
  // The closing brace is taken off, blanks fill the body to one byte short of the limit, and the
  // brace goes back on, so the JSON stays valid at exactly 67,108,864 bytes.
  body.pop_back();
  body.append(static_cast<size_t>(kTranscribeBodyLimit) - body.size() - 1, ' ');
  body += '}';
  ASSERT_EQ(body.size(), 67'108'864u);
  // The engine's refusal proves that the body was read and parsed whole; a body cut short would
  // have failed as JSON.
  EXPECT_EQ(RefusalOf(Do("POST", "/speech/v1/transcribe", body)).key,
            "speech.speech_text_not_available_host");

  // One more blank makes 67,108,865 bytes, still valid JSON, so only the size can be the cause of
  // the refusal.
  body.insert(body.size() - 1, " ");
  Refusal over = RefusalOf(Do("POST", "/speech/v1/transcribe", body));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.key, "host.request_body_over_bytes");
  EXPECT_EQ(over.message, "request body is over 67108864 bytes");
}

TEST(Settings, SpeechModule) {
  auto m = DeclareSettings();
  ASSERT_EQ(m->Fields.size(), 6u);
  const char* keys[] = {"enabled", "model", "language", "max_seconds", "threads", "timeout"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(m->Fields[i].Key, keys[i]);

  // The defaults resolve, and each check refuses with its own words.
  settings::Resolved r = settings::Resolve({m}, {}, {}, nullptr, {}, {});
  // Nothing is configured in this Resolve, so these values are the declared defaults.
  EXPECT_FALSE(r.Bool(*m, "enabled"));
  EXPECT_EQ(r.String(*m, "model"), "");
  EXPECT_EQ(r.String(*m, "language"), "auto");
  EXPECT_EQ(r.Int(*m, "max_seconds"), 120);
  EXPECT_EQ(r.Int(*m, "threads"), 0);
  EXPECT_EQ(r.Duration(*m, "timeout"), 2min);
  struct Case {
    const char* key;
    std::string text;
    std::string says;  // empty: taken
  };
  // Ranges are tried at both sides of a bound: 5 and 3600 seconds are taken, 4 and 3601 refused.
  // For those refusals, says holds just the bound the message must mention.
  const Case cases[] = {
      {"model", "/opt/models/ggml-base.bin", ""},
      {"model", "models/ggml-base.bin", "must be an absolute path"},
      {"language", "zh", ""},
      {"language", "yue", ""},
      {"language", "EN", "a language code such as en or zh, or auto"},
      {"language", "e", "a language code such as en or zh, or auto"},
      {"max_seconds", "5", ""},
      {"max_seconds", "3600", ""},
      {"max_seconds", "4", "5"},
      {"max_seconds", "3601", "3600"},
      {"threads", "64", ""},
      {"threads", "65", "64"},
      {"timeout", "10s", ""},
      {"timeout", "30m", ""},
      {"timeout", "9s", "10s"},
      {"timeout", "31m", "30m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    const settings::Field* f = m->Field(c.key);
    ASSERT_NE(f, nullptr);
    std::exception_ptr e;
    try {
      // Parsing and validating share the try block, so a refusal from either step counts.
      settings::Validate(*f, settings::Parse(*f, c.text), r);
    } catch (...) {
      e = std::current_exception();
    }
    if (c.says.empty()) {
      EXPECT_FALSE(e) << base::TextOf(e);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(base::TextOf(e).find(c.says), std::string::npos) << base::TextOf(e);
    }
  }
  EXPECT_TRUE(m->Field("enabled")->Restart);
  EXPECT_TRUE(m->Field("model")->Restart);
  EXPECT_TRUE(m->Field("language")->Restart);
  EXPECT_TRUE(m->Field("max_seconds")->Restart);
  EXPECT_TRUE(m->Field("threads")->Advanced && m->Field("threads")->Restart);
  EXPECT_TRUE(m->Field("timeout")->Advanced && m->Field("timeout")->Restart);
  EXPECT_EQ(m->Field("threads")->ZeroMeans.En, "whisper.cpp's choice");
}

}  // namespace
}  // namespace quav::speech::handler
