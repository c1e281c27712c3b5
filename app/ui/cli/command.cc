// The shared rules of route commands: their positional fields and their risk class; the
// reader's one fetch.
#include "app/ui/cli/command.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"

namespace quav::cli {

bool reader::get(std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& query,
                 const api::model::RecordDesc& desc, std::shared_ptr<void>* out) const {
  if (client == nullptr) return false;
  try {
    client->DoDesc(ctx, "GET", path, query, nullptr, nullptr, desc, out);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<field> positional(const command& c, const fieldSet& fs) {
  std::vector<field> out;
  if (!c.args.empty()) {
    for (const std::string& name : c.args) {
      if (const field* f = fs.find(name)) out.push_back(*f);
    }
    return out;
  }
  for (const field& f : fs.list) {
    if (f.path && !c.preset.contains(f.flag)) out.push_back(f);
  }
  return out;
}

std::string risk(const command& c) {
  const routes::Op& op = c.op;
  // What the route table says cannot be undone is asked about too, whatever its method.
  if (op.Method == "DELETE" || !op.Danger.empty() || c.highRisk) return "high-risk-write";
  if (op.Effect == "read") return "read";
  return "write";
}

}  // namespace quav::cli
