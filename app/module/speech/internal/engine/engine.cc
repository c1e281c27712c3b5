/*
 * Provides the engine used when no speech-to-text is built in: it reports itself as not ready with
 * a fixed reason, and transcribing throws ErrNoEngine.
 */
#include "app/module/speech/internal/engine/engine.h"

#include <utility>

namespace quav::speech::engine {

namespace {

class None final : public Engine {
 public:
  explicit None(std::string why) : why_(std::move(why)) {}
  std::string Name() const override { return "none"; }
  // Writes through why unconditionally, so callers must pass a valid string.
  bool Ready(std::string* why) const override {
    *why = why_;
    return false;
  }
  Result Transcribe(const base::Context&, std::span<const float>, std::string_view) override {
    throw base::Error(ErrNoEngine);
  }
  void Close() override {}

 private:
  const std::string why_;
};

}  // namespace

std::unique_ptr<Engine> NewNone(std::string why) { return std::make_unique<None>(std::move(why)); }

}  // namespace quav::speech::engine
