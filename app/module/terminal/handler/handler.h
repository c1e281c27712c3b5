// The terminal module: its settings module "terminal", the terminal service over the shells,
// and the HTTP handler of the six terminal routes under /terminal/v1/.
#pragma once

#include <memory>
#include <string>

#include "app/module/terminal/service/service.h"

namespace quav::routes {
class Mux;
}  // namespace quav::routes
namespace quav::settings {
struct Module;
}  // namespace quav::settings

namespace quav::terminal {

using service::ErrHostLeaving;
using service::ErrNoShells;
using service::ErrShellNotRunning;
using service::ErrUnknownShell;

namespace handler {

// Declares the settings module "terminal"; call it once at program start.
std::shared_ptr<const settings::Module> DeclareSettings();

// The router of the six terminal routes over the service, which must outlive it: each mounted by
// its operation's name in the route table (httpapi::Mounts), in the table's order, a body
// read up to 1 MiB with the path's values over it.
std::shared_ptr<routes::Mux> NewHandler(service::Service* s);

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<routes::Mux> Handler;
  // Closes the service.
  void Close();
};

Module New(store::Store* st, std::shared_ptr<service::Shells> shells, std::string shell,
           std::string start_dir, bool keep_ended, int max, bool resident, base::TimeSource* now);

}  // namespace handler
}  // namespace quav::terminal
