/*
 * Hands every caller the same set, built from the embedded templates.
 */
#include "app/module/session/service/prompts.h"

#include "app/module/session/service/prompts_files.h"

namespace quav::session::service {

const prompt::Set& Prompts() {
  // Concurrent first callers wait for one initialization.
  static const prompt::Set set = prompt::Must(prompts::EmbeddedFiles(), "prompts/*.tmpl");
  return set;
}

}  // namespace quav::session::service
