// The slash-command catalogues that a harness's runs reported, kept per harness, folder and
// configuration, so a session lists its commands before its run reports them again. Runs inside
// the caller's transaction; writes only inside the store's write transaction.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Stores the catalogue of (harness, folder, configuration), replacing the one stored before.
// Fails before writing when the commands do not encode (text that is not UTF-8).
void PutCatalog(store::Tx& tx, std::string_view harness, std::string_view workdir,
                std::string_view config, std::string_view version,
                const std::vector<model::CatalogCommand>& commands, base::Time at);

struct FoundCatalog {
  model::Catalog Catalog;
  bool Exact = false;  // stored for the folder and configuration asked; else the harness's newest
};
// The catalogue of (harness, folder, configuration), else the harness's newest; nothing when the
// harness has none. Stored commands that do not decode read as none.
std::optional<FoundCatalog> CatalogOf(store::Tx& tx, std::string_view harness,
                                      std::string_view workdir, std::string_view config);

}  // namespace quav::session::dal
