/*
 * Binds the files part to its core and the views.
 */
#include "app/module/session/service/files_part.h"

#include <utility>

namespace quav::session::service {

// needs.Views must be set: it is dereferenced here and kept as a reference.
Files::Files(Core& core, Needs needs) : Part(core), views_(*needs.Views) {}

}  // namespace quav::session::service
