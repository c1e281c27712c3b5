/*
 * Ties the host service, its routes and the sessions' profile table into one module, and runs
 * their start and end in order. New builds the service first, since the handler and the table are
 * made over it; Start then gives each keeper pass a task. Close and the destructor take back what
 * was lent before they end anything behind it.
 */
#include "app/module/host/module.h"

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/module/host/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::host {

Module::~Module() {
  Lends.TakeBack();
  keepers_.Close();
  ProfileTable.reset();
  Handler.reset();
  Service.reset();
}

void Module::Start() {
  for (const std::function<void()>& pass : KeeperPasses) {
    keepers_.Start([pass](std::stop_token) {
      try {
        pass();
      } catch (const std::exception&) {
        // The keeper keeps the failure as its problem; the status shows it.
      }
    });
  }
}

void Module::Close() {
  Lends.TakeBack();
  try {
    if (Service) Service->Close();
  } catch (...) {
    // The keepers are closed even when closing the service fails; the failure then goes on to the
    // caller.
    keepers_.Close();
    throw;
  }
  keepers_.Close();
}

std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            std::vector<std::function<void()>> keeper_passes) {
  auto m = std::make_shared<Module>();
  m->KeeperPasses = std::move(keeper_passes);
  m->Service = std::make_unique<service::Service>(st, std::move(opt));
  m->Handler = handler::New(m->Service.get());
  m->ProfileTable = std::make_unique<service::ProfileTable>(*m->Service);
  return m;
}

}  // namespace quav::host
