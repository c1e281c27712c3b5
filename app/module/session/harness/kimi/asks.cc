// Stub: the kimi log helper replaces this file with Kimi's permission asks and questions.
#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {

void Krun::serve(const base::Context& ctx, const Message& m) { refuse(ctx, m); }
void Krun::permission(const base::Context&, const Message&) {}
void Krun::form(const base::Context&, const Message&) {}
void Krun::Respond(const base::Context&, const std::string&, const harness::Answer&) {
  throw base::Error(ErrNoOpenRequest);
}

}  // namespace quav::session::harness::kimi
