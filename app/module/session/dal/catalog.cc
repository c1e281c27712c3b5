#include "app/module/session/dal/catalog.h"

#include <fmt/format.h>

#include <string>

#include "app/internal/store/store.h"
#include "base/error.h"

namespace quav::session::dal {
namespace {

constexpr char kCatalogColumns[] = "harness, workdir, config, version, commands, updated_at";

model::Catalog ScanCatalog(const store::Row& row) {
  model::Catalog c;
  c.Harness = row.Text(0);
  c.Workdir = row.Text(1);
  c.Config = row.Text(2);
  c.Version = row.Text(3);
  c.Commands = model::CatalogCommandsOf(row.Text(4));
  c.UpdatedAt = base::FromUnixMilli(row.Int64(5));
  return c;
}

}  // namespace

void PutCatalog(store::Tx& tx, std::string_view harness, std::string_view workdir,
                std::string_view config, std::string_view version,
                const std::vector<model::CatalogCommand>& commands, base::Time at) {
  const std::string text = model::JSONText(commands);
  if (text.empty()) throw base::Error("command catalogue: the commands do not encode");
  tx.Exec(fmt::format("INSERT INTO session_command_catalog ({}) VALUES (?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (harness, workdir, config) DO UPDATE SET "
                      "version = excluded.version, commands = excluded.commands, "
                      "updated_at = excluded.updated_at",
                      kCatalogColumns),
          harness, workdir, config, version, text, base::UnixMilli(at));
}

std::optional<FoundCatalog> CatalogOf(store::Tx& tx, std::string_view harness,
                                      std::string_view workdir, std::string_view config) {
  std::optional<FoundCatalog> found;
  tx.Query(fmt::format("SELECT {} FROM session_command_catalog WHERE harness = ? AND "
                       "workdir = ? AND config = ?",
                       kCatalogColumns),
           {harness, workdir, config}, [&](const store::Row& row) {
             found = FoundCatalog{ScanCatalog(row), true};
           });
  if (found) return found;
  tx.Query(fmt::format("SELECT {} FROM session_command_catalog WHERE harness = ? "
                       "ORDER BY updated_at DESC LIMIT 1",
                       kCatalogColumns),
           {harness}, [&](const store::Row& row) {
             found = FoundCatalog{ScanCatalog(row), false};
           });
  return found;
}

}  // namespace quav::session::dal
