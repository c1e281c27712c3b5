// What the speech service asks of a speech-to-text engine, and the one engine this host carries:
// "none", which says that no speech-to-text was built in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quav::speech::engine {

// The engine cannot transcribe at all.
inline constexpr base::Sentinel ErrNoEngine{"speech: no engine"};

struct Segment {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
};

struct Result {
  std::vector<Segment> Segments;
  std::string Language;  // the language found or used; may be empty
};

// An engine is shared by every request once made, so Transcribe may be called on several threads
// at once; an engine that cannot run twice at once guards itself.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  // Whether it can transcribe; when not, why goes into *why.
  virtual bool Ready(std::string* why) const = 0;
  // Mono samples at 16 kHz in -1 to 1, and a language code or "auto". Honours the context's
  // deadline; throws ErrNoEngine when it cannot transcribe at all, or its own failure.
  virtual Result Transcribe(const base::Context& ctx, std::span<const float> samples,
                            std::string_view language) = 0;
  // Releases it. Its failure is nobody's to hear.
  virtual void Close() = 0;
};

// The engine "none": never ready, for the reason given.
std::unique_ptr<Engine> NewNone(std::string why);

}  // namespace quav::speech::engine
