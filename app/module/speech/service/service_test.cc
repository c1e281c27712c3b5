// The service's steps past the engine's readiness, which the engine "none" never reaches, over a
// scripted engine: decoding, the engine's failures, the deadline and the answer; and when the
// engine is made and closed.
#include "app/module/speech/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/module/speech/internal/wav/wav_testing.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "base/time.h"
#include "server/api/fail/fail.h"

namespace quav::speech::service {
namespace {

using namespace std::chrono_literals;
namespace wt = wav::testing;

// What the scripted engines of one test saw.
struct Seen {
  std::atomic<int> made{0};
  std::atomic<int> closed{0};
  std::atomic<int> calls{0};
  std::string language;  // of the last call
  size_t samples = 0;    // of the last call
};

class ScriptedEngine final : public engine::Engine {
 public:
  using Fn = std::function<engine::Result(const base::Context&)>;
  ScriptedEngine(Seen* seen, Fn fn) : seen_(seen), fn_(std::move(fn)) {}
  std::string Name() const override { return "scripted"; }
  bool Ready(std::string*) const override { return true; }
  engine::Result Transcribe(const base::Context& ctx, std::span<const float> samples,
                            std::string_view language) override {
    ++seen_->calls;
    seen_->language = std::string(language);
    seen_->samples = samples.size();
    return fn_(ctx);
  }
  void Close() override {
    ++seen_->closed;
    throw base::Error("closing failed, and nobody minds");
  }

 private:
  Seen* seen_;
  Fn fn_;
};

Options Scripted(Seen* seen, ScriptedEngine::Fn fn) {
  Options o;
  o.Enabled = true;
  o.Language = "zh";
  o.MaxSeconds = 5;
  o.NewEngine = [seen, fn] {
    ++seen->made;
    return std::make_unique<ScriptedEngine>(seen, fn);
  };
  return o;
}

api::TranscribeRequest Req(std::string audio, std::optional<std::string> language = {}) {
  api::TranscribeRequest r;
  r.Audio = std::move(audio);
  r.Language = std::move(language);
  return r;
}

// The reason key and field of the typed refusal fn throws, and its message.
struct Refused {
  std::string key, field, message;
};
Refused RefusalOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  const auto* f = base::As<fail::Error>(e);
  if (f == nullptr) return {"(not refused: " + base::TextOf(e) + ")", "", ""};
  return {f->Key(), f->Field(), f->Message()};
}

engine::Result Said(std::vector<engine::Segment> segs, std::string language = "") {
  return engine::Result{std::move(segs), std::move(language)};
}

// Off says how to turn it on where an engine is built in, and that none is where none is: setting
// speech.enabled would only lead there.
TEST(Status, OffSaysWhatTurningItOnWouldGive) {
  Seen seen;
  Options with = Scripted(&seen, [](const base::Context&) { return Said({}); });
  with.Enabled = false;
  Options without;
  struct Case {
    const char* name;
    Options options;
    std::string engine, reason, refused;
  };
  const Case cases[] = {
      {"an engine built in", with, "off",
       "speech-to-text is off on this host: set speech.enabled to true and restart",
       "speech.off_on_host"},
      {"none built in", without, "none", kBuildText, "speech.speech_text_not_available_host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.options);
    api::GetSpeechResult got = s.GetSpeech({});
    ASSERT_TRUE(got.Speech);
    EXPECT_FALSE(got.Speech->Available);
    EXPECT_TRUE(got.Speech->GetOff());
    EXPECT_EQ(got.Speech->Engine, c.engine);
    EXPECT_EQ(got.Speech->GetReason(), c.reason);
    EXPECT_EQ(RefusalOf([&] { s.Transcribe(Req(wt::Silence16(16000, 1))); }).key, c.refused);
  }
  EXPECT_EQ(seen.made, 0) << "an engine that is off is never made";
}

TEST(Transcribe, StepsPastReadiness) {
  Seen seen;
  Service s(Scripted(&seen, [](const base::Context&) { return Said({{0, 10, "x"}}); }));
  struct Case {
    const char* name;
    std::string audio;
    std::string key, message;
  };
  const Case cases[] = {
      {"not a WAV file", "RIFF....AVI ", "speech.audio_not_wav_file_host",
       "the audio is not a WAV file this host reads: wav: not a WAVE file"},
      {"a format it does not read", wt::Riff(wt::Chunk("fmt ", wt::FmtBody(1, 1, 16000, 12))),
       "speech.audio_not_wav_file_host",
       "the audio is not a WAV file this host reads: wav: unsupported format: PCM bit depth 12"},
      // Under the byte bound, over the seconds: the reader's own length check.
      {"longer than allowed", wt::Silence16(16000, 6), "speech.audio_longer_than_speech_max",
       "the audio is longer than speech.max_seconds (5 s)"},
      {"no samples", wt::Wav16(16000, 1, {}), "speech.audio_holds_no_samples",
       "the audio holds no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refused r = RefusalOf([&] { s.Transcribe(Req(c.audio)); });
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.field, "audio");
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(seen.calls, 0);
}

TEST(Transcribe, TheAnswer) {
  Seen seen;
  std::vector<engine::Segment> segs = {{0, 1200, " Hello"}, {1200, 2500, "world. "}};
  std::string engine_language;
  Service s(Scripted(&seen, [&](const base::Context&) { return Said(segs, engine_language); }));

  // 0.5 s at 8 kHz is 8,000 samples at 16 kHz; the language is the request's, trimmed and in
  // lower case.
  api::TranscribeResult r = s.Transcribe(Req(wt::Silence16(8000, 0.5), "  EN\t"));
  EXPECT_EQ(seen.language, "en");
  EXPECT_EQ(seen.samples, 8000u);
  EXPECT_EQ(r.Text, " Hello world. ");
  ASSERT_EQ(r.GetSegments().size(), 2u);
  EXPECT_EQ(r.GetSegments()[1]->StartMs, 1200);
  EXPECT_EQ(r.GetSegments()[1]->EndMs, 2500);
  EXPECT_EQ(r.GetSegments()[1]->Text, "world. ");
  EXPECT_EQ(r.Language, "en");
  EXPECT_EQ(r.Seconds, 0.5);

  // No request language: the setting's goes to the engine; the engine's own wins in the answer.
  engine_language = "ja";
  segs = {};
  r = s.Transcribe(Req(wt::Silence16(16000, 1)));
  EXPECT_EQ(seen.language, "zh");
  EXPECT_EQ(r.Language, "ja");
  EXPECT_EQ(r.Text, "");
  EXPECT_TRUE(r.GetSegments().empty());
  EXPECT_EQ(r.Seconds, 1.0);
  EXPECT_EQ(seen.made, 1);
}

TEST(Transcribe, EngineFailures) {
  Seen seen;
  std::function<engine::Result(const base::Context&)> fail;
  Service s(Scripted(&seen, [&](const base::Context& ctx) { return fail(ctx); }));
  const std::string wav = wt::Silence16(16000, 1);

  fail = [](const base::Context&) -> engine::Result { throw base::Error(engine::ErrNoEngine); };
  Refused r = RefusalOf([&] { s.Transcribe(Req(wav)); });
  EXPECT_EQ(r.key, "speech.speech_text_not_available_host_2");
  EXPECT_EQ(r.message, "speech-to-text is not available on this host");

  // Any other failure is the engine's own, passed as it is.
  static constexpr base::Sentinel kOwn{"engine: out of memory"};
  fail = [](const base::Context&) -> engine::Result { throw base::Error(kOwn); };
  EXPECT_TRUE(base::Throws([&] { s.Transcribe(Req(wav)); }, kOwn));
}

TEST(Transcribe, TheDeadlineIsTheTranscriptionsOwn) {
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  Seen seen;
  Options o = Scripted(&seen, [](const base::Context& ctx) -> engine::Result {
    ctx.clock().SleepFor(ctx, 24h);
    throw base::ContextError(ctx);
  });
  o.Now = &clock;
  o.Timeout = 90s;
  Service s(std::move(o));

  Refused r;
  std::thread t([&] { r = RefusalOf([&] { s.Transcribe(Req(wt::Silence16(16000, 1))); }); });
  clock.AwaitSleepers(1);
  clock.Advance(89s);
  EXPECT_EQ(clock.Sleepers(), 1);  // still transcribing
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(r.key, "speech.transcription_did_not_end_within");
  EXPECT_EQ(r.field, "");
  EXPECT_EQ(r.message,
            "the transcription did not end within speech.timeout (1m30s); it was "
            "stopped");
}

TEST(Engine, MadeOnceOnFirstNeedAndClosedOnce) {
  Seen seen;
  auto s = std::make_unique<Service>(Scripted(&seen, [](const base::Context&) {
    return Said({{0, 1, "a"}});
  }));
  // Refusals before the engine's step do not make it.
  EXPECT_EQ(RefusalOf([&] { s->Transcribe(Req("")); }).key, "speech.no_audio");
  EXPECT_EQ(RefusalOf([&] { s->Transcribe(Req("x", "english")); }).key,
            "speech.language_code_such_en_zh");
  EXPECT_EQ(seen.made, 0);

  // Racing first calls make it once.
  std::vector<std::thread> ts;
  const std::string wav = wt::Silence16(16000, 0.1);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (i % 2 == 0) {
        s->Transcribe(Req(wav));
      } else {
        EXPECT_EQ(s->GetSpeech({}).Speech->Engine, "scripted");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.made, 1);
  EXPECT_EQ(seen.calls, 4);

  s->Close();
  s->Close();
  EXPECT_EQ(seen.closed, 1);
  s.reset();
  EXPECT_EQ(seen.closed, 1);
}

TEST(Engine, NeverMadeAfterClose) {
  Seen seen;
  Service s(Scripted(&seen, [](const base::Context&) { return Said({}); }));
  s.Close();
  // A call that comes late is answered as if no speech-to-text were built in, and nothing made.
  api::GetSpeechResult st = s.GetSpeech({});
  EXPECT_EQ(st.Speech->Engine, "none");
  EXPECT_FALSE(st.Speech->Available);
  EXPECT_EQ(RefusalOf([&] { s.Transcribe(Req(wt::Silence16(16000, 1))); }).key,
            "speech.speech_text_not_available_host");
  EXPECT_EQ(seen.made, 0);
  EXPECT_EQ(seen.closed, 0);
}

}  // namespace
}  // namespace quav::speech::service
