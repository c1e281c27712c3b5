// The views' ways to the login, through the login part.
#include "app/module/records/service/core.h"

#include "app/module/records/service/login_part.h"
#include "app/port/server.h"

namespace quav::records::service {

port::Login View::signedIn() { return login_.signedIn(); }

void View::loginIn(store::Tx& tx, std::string_view token) { login_.loginIn(tx, token); }

}  // namespace quav::records::service
