#include "app/module/speech/service/service.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/module/speech/internal/wav/reader.h"
#include "app/module/speech/internal/wav/wav.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"

namespace quav::speech::service {

const char* const kBuildText =
    "this quav was built without speech-to-text: a build with dictation needs whisper.cpp "
    "(libwhisper) installed where quav is built";

namespace {

constexpr const char* kOffText =
    "speech-to-text is off on this host: set speech.enabled to true and restart";
// Bytes of audio per second allowed before decoding: 48 kHz of 32-bit stereo, the most a
// dictation recorder writes, with room for the headers on top.
constexpr int64_t kBytesPerSecond = 192'000;
constexpr int64_t kHeaderRoom = 65'536;

}  // namespace

bool IsLanguage(std::string_view code) {
  if (code == "auto") return true;
  if (code.size() < 2 || code.size() > 3) return false;
  for (char c : code) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

Service::Service(Options o) : o_(std::move(o)), after_close_(engine::NewNone(kBuildText)) {}

Service::~Service() { Close(); }

engine::Engine* Service::engine() {
  std::call_once(made_,
                 [this] { engine_ = o_.NewEngine ? o_.NewEngine() : engine::NewNone(kBuildText); });
  return engine_ ? engine_.get() : after_close_.get();
}

void Service::Close() {
  std::call_once(closed_, [this] {
    std::call_once(made_, [] {});
    if (!engine_) return;
    try {
      engine_->Close();
    } catch (...) {
      // Closing is the engine's last word; nothing acts on its failure.
    }
  });
}

api::GetSpeechResult Service::GetSpeech(const api::GetSpeechRequest&) {
  auto s = std::make_shared<api::SpeechStatus>();
  if (!o_.Enabled && !o_.NewEngine) {
    // Turning it on would only lead to this: a build without an engine says so first.
    s->Engine = "none";
    s->Available = false;
    s->Off = true;
    s->Reason = kBuildText;
  } else if (!o_.Enabled) {
    s->Engine = "off";
    s->Available = false;
    s->Off = true;
    s->Reason = kOffText;
  } else {
    engine::Engine* e = engine();
    std::string why;
    s->Available = e->Ready(&why);
    s->Engine = e->Name();
    if (!s->Available && !why.empty()) s->Reason = why;
    if (!o_.Model.empty()) s->Model = o_.Model;
  }
  s->Language = o_.Language;
  s->MaxSeconds = static_cast<int32_t>(o_.MaxSeconds);
  api::GetSpeechResult r;
  r.Speech = std::move(s);
  return r;
}

api::TranscribeResult Service::Transcribe(const api::TranscribeRequest& req) {
  // As the status says: turning it on would not help a build without an engine.
  if (!o_.Enabled && !o_.NewEngine) throw fail::SpeechUnavailableBecause(kBuildText);
  if (!o_.Enabled) throw fail::SpeechOffOnHost();

  std::string language = base::AsciiLower(base::TrimUnicodeSpace(req.GetLanguage()));
  if (language.empty()) language = o_.Language;
  if (!IsLanguage(language)) throw fail::SpeechLanguageCodeSuchEnZh();

  const std::string& audio = req.GetAudio();
  if (audio.empty()) throw fail::SpeechNoAudio();
  // An over-long recording is refused before a byte of it is decoded.
  if (static_cast<int64_t>(audio.size()) > o_.MaxSeconds * kBytesPerSecond + kHeaderRoom) {
    throw fail::SpeechAudioLongerThanSpeechMax(o_.MaxSeconds);
  }

  engine::Engine* e = engine();
  std::string why;
  if (!e->Ready(&why)) throw fail::SpeechUnavailableBecause(why);

  std::vector<float> samples;
  try {
    wav::SpanReader r(audio);
    samples = wav::Read16k(r, o_.MaxSeconds);
  } catch (const std::exception& x) {
    if (base::Is(x, wav::ErrTooLong)) throw fail::SpeechAudioLongerThanSpeechMax(o_.MaxSeconds);
    throw fail::SpeechAudioNotWavFileHost(x.what());
  }
  if (samples.empty()) throw fail::SpeechAudioHoldsNoSamples();

  // The deadline is the transcription's own: a caller that goes away does not stop it.
  base::TimeSource& clock = o_.Now != nullptr ? *o_.Now : base::RealTime();
  base::Context ctx = base::Context().On(clock).WithTimeout(o_.Timeout);
  engine::Result got;
  try {
    got = e->Transcribe(ctx, samples, language);
  } catch (const std::exception& x) {
    if (base::Is(x, engine::ErrNoEngine)) throw fail::SpeechUnavailable();
    if (base::Is(x, base::ErrDeadlineExceeded) || ctx.Done()) {
      throw fail::SpeechTranscriptionDidNotEndWithin(o_.Timeout);
    }
    throw;
  }

  api::TranscribeResult out;
  std::vector<std::shared_ptr<api::SpeechSegment>> segments;
  segments.reserve(got.Segments.size());
  for (engine::Segment& g : got.Segments) {
    if (!segments.empty()) out.Text += ' ';
    out.Text += g.Text;
    auto seg = std::make_shared<api::SpeechSegment>();
    seg->StartMs = g.StartMs;
    seg->EndMs = g.EndMs;
    seg->Text = std::move(g.Text);
    segments.push_back(std::move(seg));
  }
  out.Segments = std::move(segments);
  out.Language = got.Language.empty() ? language : got.Language;
  out.Seconds = static_cast<double>(samples.size()) / 16000.0;
  return out;
}

}  // namespace quav::speech::service
