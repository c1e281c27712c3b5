// The speech service: this host's status for dictation, and transcription of one WAV file per
// request through a speech-to-text engine made on first use. Nothing is kept: no file, record or
// receipt, so a repeated request transcribes again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/module/speech/internal/engine/engine.h"
#include "base/clock.h"
#include "base/duration.h"
#include "server/api/model/speech.h"

namespace quav::speech::service {

// Why the engine "none" cannot transcribe: no speech-to-text was built in.
extern const char* const kBuildText;

// "auto", or two or three letters a to z: the language codes the setting and a request name.
bool IsLanguage(std::string_view code);

struct Options {
  bool Enabled = false;
  std::string Model;                           // empty for none
  std::string Language = "auto";               // a code, or "auto"
  int64_t MaxSeconds = 120;                    // the longest audio taken
  int64_t Threads = 0;                         // for an engine that runs threads; 0 its own choice
  base::Duration Timeout = base::kMinute * 2;  // the longest one transcription may take
  // What the transcription deadline is measured on; null is the real clock.
  base::TimeSource* Now = nullptr;
  // Makes the engine on first use; empty makes the engine "none" with kBuildText.
  std::function<std::unique_ptr<engine::Engine>()> NewEngine;
};

// Serves calls on many threads at once; the engine, once made, is shared by all of them.
class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Whether this host can transcribe, and with what. Never fails.
  api::GetSpeechResult GetSpeech(const api::GetSpeechRequest& req);
  // The text of the request's WAV audio, or a typed refusal.
  api::TranscribeResult Transcribe(const api::TranscribeRequest& req);
  // Ensures no engine is made from now on and closes the one made, its failure unheard. The
  // service takes no call after it; a second Close does nothing.
  void Close();

 private:
  // The engine, made by the first call that needs it.
  engine::Engine* engine();

  const Options o_;
  std::once_flag made_;  // makes engine_ once, or never once Close has run it
  std::once_flag closed_;
  std::unique_ptr<engine::Engine> engine_;  // written once under made_, then only read
  // What a call that comes after Close is answered by, so that it never finds no engine.
  const std::unique_ptr<engine::Engine> after_close_;
};

}  // namespace quav::speech::service
