// The session service's prompt set: the texts it types into conversations as host turns, kept as
// template files compiled into the program (prompts/*.tmpl) and parsed once.
#pragma once

#include "server/pkg/prompt/prompt.h"

namespace quav::session::service {

// The set, parsed at its first use; a file that does not parse stops the program.
const prompt::Set& Prompts();

}  // namespace quav::session::service
