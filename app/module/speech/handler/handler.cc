/*
 * Declares the "speech" settings and builds the module that serves the two speech routes. Values
 * from DeclareSettings' six keys have the types New takes; New replaces empty or non-positive ones
 * where it has a fallback, moves them into the service's options and puts a router over that
 * service. The router holds a bare pointer to the service, so requests must have ended before the
 * service goes. Close ends the service and leaves both objects in place.
 */
#include "app/module/speech/handler/handler.h"

#include <string_view>
#include <utility>

#include "app/internal/httpapi/mount.h"
#include "base/path.h"
#include "server/api/model/speech.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::speech::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

}  // namespace

std::shared_ptr<routes::Mux> NewHandler(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "speech");
  // The status request carries nothing the answer depends on, so an empty one is passed. The
  // lambda copies the pointer s and does not keep the service alive.
  on.Op<api::GetSpeechRequest>("GetSpeech", [s](ResponseWriter& w, Request&, auto&) {
    httpapi::Respond(w, s->GetSpeech(api::GetSpeechRequest{}));
  });
  // The limit belongs to this route alone and comes to 67,108,864 bytes, counted on the JSON body
  // with its base64, not on the decoded audio.
  on.Body("Transcribe", kTranscribeBodyLimit, s, &service::Service::Transcribe);
  return mux;
}

void Module::Close() {
  // A default-made Module has no service, so closing one that New never filled does nothing.
  if (Service) Service->Close();
}

Module New(bool enabled, std::string model, std::string language, int64_t max_seconds,
           int64_t threads, base::Duration timeout) {
  service::Options o;
  o.Enabled = enabled;
  o.Model = std::move(model);
  o.Language = language.empty() ? "auto" : std::move(language);
  // Only zero and negative values are replaced: -1 becomes 120, while 3 stays 3, since the bounds
  // 5 to 3600 are kept by the settings declaration and not here.
  o.MaxSeconds = max_seconds <= 0 ? 120 : max_seconds;
  o.Threads = threads;
  o.Timeout = timeout <= base::Duration::zero() ? base::kMinute * 2 : timeout;
  Module m;
  // The service lives on the heap, so its address, which the router captures on the next line,
  // stays the same when the Module is moved to the caller.
  m.Service = std::make_unique<service::Service>(std::move(o));
  m.Handler = NewHandler(m.Service.get());
  return m;
}

std::shared_ptr<const settings::Module> DeclareSettings() {
  using namespace settings;
  // Each key waits for a restart because New copies the values into the service's options once.
  return Declare(
      "speech",
      {
          Bool("enabled", false, Restart(), Label("Speech-to-text", "语音转文字"),
               Help("Offer dictation in the message boxes, transcribed on this device.",
                    "在消息框中提供听写，在本设备上转写。")),
          String("model", "", Check([](const SettingValue& v, const Lookup&) {
                   std::string p = TextOf(v);
                   // Empty passes and means no model; "models/a.bin" is refused, as a relative
                   // path would depend on the folder the host was started in.
                   if (!p.empty() && !base::IsAbsPath(p)) {
                     throw base::Error("must be an absolute path");
                   }
                 }),
                 ZeroMeans("none", "无"), Restart(), Label("Speech model", "语音模型"),
                 Help("The whisper.cpp model file dictation uses, as an absolute path.",
                      "听写使用的 whisper.cpp 模型文件，绝对路径。")),
          String("language", "auto", Check([](const SettingValue& v, const Lookup&) {
                   // The text is checked as written: "EN" is refused here, although a request's
                   // language " EN " is accepted.
                   if (!service::IsLanguage(TextOf(v))) {
                     throw base::Error("a language code such as en or zh, or auto");
                   }
                 }),
                 Restart(), Label("Speech language", "语音语言"),
                 Help("The language you dictate in, as a code (en, zh, de, …), or auto to detect "
                      "it each time.",
                      "你听写所用的语言，代码形式（en、zh、de……），或 auto 每次自动识别。")),
          Int("max_seconds", 120, Range(int64_t{5}, int64_t{3600}), Restart(), Advanced(),
              Label("Longest dictation", "最长听写"),
              Help("The longest audio one transcription takes, in seconds.",
                   "一次转写可接受的最长音频，单位秒。")),
          Int("threads", 0, Range(int64_t{0}, int64_t{64}),
              ZeroMeans("whisper.cpp's choice", "由 whisper.cpp 决定"), Restart(), Advanced(),
              Label("Speech threads", "语音线程数"),
              Help("How many threads transcription may use; 0 lets whisper.cpp choose.",
                   "转写可使用的线程数；0 由 whisper.cpp 决定。")),
          Duration("timeout", base::kMinute * 2,
                   Range(base::Duration(base::kSecond * 10), base::Duration(base::kMinute * 30)),
                   Restart(), Advanced(), Label("Transcription timeout", "转写超时"),
                   Help("How long one transcription may take before it is given up.",
                        "一次转写最长可用多久，超过即放弃。")),
      });
}

}  // namespace quav::speech::handler
