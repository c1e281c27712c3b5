// The speech module: its settings module "speech", the speech service, and the HTTP handler of
// the two speech routes under /speech/v1/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/module/speech/service/service.h"
#include "base/duration.h"

namespace quav::routes {
class Mux;
}  // namespace quav::routes
namespace quav::settings {
struct Module;
}  // namespace quav::settings

namespace quav::speech::handler {

// The most bytes a transcription's request body may hold: base64 makes a recording a third
// larger than the file.
inline constexpr int64_t kTranscribeBodyLimit = 64 << 20;

// Declares the settings module "speech"; call it once at program start.
std::shared_ptr<const settings::Module> DeclareSettings();

// The router of the two speech routes over the service, which must outlive it: each mounted by
// its operation's name in the route table (httpapi::Mounts), in the table's order.
std::shared_ptr<routes::Mux> NewHandler(service::Service* s);

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<routes::Mux> Handler;
  // Closes the service.
  void Close();
};

// The module from the six settings: an empty language is "auto", a maximum of 0 seconds or less
// is 120, a timeout of 0 or less is 2 minutes. The engine is made on first use.
Module New(bool enabled, std::string model, std::string language, int64_t max_seconds,
           int64_t threads, base::Duration timeout);

}  // namespace quav::speech::handler
