#include "app/ui/cli/people.h"

#include <re2/re2.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "server/api/model/access.h"
#include "server/api/model/record.h"
#include "server/api/model/slot.h"

namespace quav::cli {
namespace {

namespace model = api::model;
using model::Kind;

// The deepest a value is visited, counting one step for entering a reference or an optional
// value, a field, a list element or a map entry.
constexpr int kMaxDepth = 16;

// What a walk visits: the texts of a record, rewritten in place.
class Walk {
 public:
  explicit Walk(const nameFn& fn) : fn_(fn) {}

  void Record(const model::RecordDesc& desc, void* rec, int depth) {
    if (depth > kMaxDepth || rec == nullptr) return;
    for (const model::FieldDesc& f : desc.fields()) Field(f, rec, depth + 1);
  }

 private:
  void Field(const model::FieldDesc& f, void* rec, int depth) {
    if (depth > kMaxDepth) return;
    void* slot = model::Slot(f, rec);
    const model::SlotOps* ops = f.ops();
    void* held = const_cast<void*>(ops->get(slot));
    if (held == nullptr) return;
    std::string_view name = f.wire_name();
    switch (f.kind) {
      case Kind::kString:
        // An optional text is a value held by reference: one step more.
        Text(*static_cast<std::string*>(held), name, f.optional ? depth + 1 : depth);
        return;
      case Kind::kRecord:
        Record(*f.record(), held, depth + 1);
        return;
      case Kind::kList: {
        const model::SlotOps* elem = ops->elem();
        size_t n = ops->size(held);
        for (size_t i = 0; i < n; ++i) {
          Element(f, elem, const_cast<void*>(ops->at(held, i)), name, depth + 1);
        }
        return;
      }
      case Kind::kMap: {
        struct Entry {
          Walk* walk;
          const model::FieldDesc* f;
          const model::SlotOps* elem;
          int depth;
        } entry{this, &f, ops->elem(), depth + 1};
        ops->each(held, &entry, [](void* ctx, const std::string& key, const void* value) {
          auto* e = static_cast<Entry*>(ctx);
          // The map is the result's own, so its values may be written.
          e->walk->Element(*e->f, e->elem, const_cast<void*>(value), key, e->depth);
        });
        return;
      }
      default:
        return;
    }
  }

  // A list element or a map value of the field, in its slot.
  void Element(const model::FieldDesc& f, const model::SlotOps* ops, void* slot,
               std::string_view name, int depth) {
    if (depth > kMaxDepth) return;
    if (f.elem == Kind::kString) {
      Text(*static_cast<std::string*>(slot), name, depth);
    } else if (f.elem == Kind::kRecord) {
      Record(*f.record(), const_cast<void*>(ops->get(slot)), depth + 1);
    }
  }

  void Text(std::string& text, std::string_view name, int depth) {
    if (depth > kMaxDepth) return;
    if (std::optional<std::string> changed = named(text, name, fn_)) text = std::move(*changed);
  }

  const nameFn& fn_;
};

}  // namespace

std::optional<std::string> named(std::string_view text, std::string_view name, const nameFn& fn) {
  // Most texts name nobody: neither an id nor a mention can be in them.
  bool mentions = text.find("<@ac_") != std::string_view::npos;
  if (!text.starts_with("ac_") && !mentions) return std::nullopt;
  std::string lowered = base::AsciiLower(name);
  std::string id, qualifier;
  bool whole = RE2::FullMatch(text, accountIDPattern(), &id, &qualifier);
  if (lowered.ends_with("id") || lowered.ends_with("ids")) {
    if (!whole || qualifier.size() < 2) return std::nullopt;
    std::string n = fn(id);
    if (n.empty()) return std::nullopt;
    return n + qualifier;
  }
  if (whole) {
    std::string n = fn(id);
    if (n.empty()) return std::nullopt;
    return n + qualifier;
  }
  if (!mentions) return std::nullopt;
  std::string out;
  bool changed = false;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match[2];
  while (mentionPattern().Match(rest, 0, rest.size(), RE2::UNANCHORED, match, 2)) {
    size_t at = static_cast<size_t>(match[0].data() - rest.data());
    out.append(rest.data(), at);
    std::string n = fn(std::string(match[1].data(), match[1].size()));
    if (n.empty()) {
      out.append(match[0].data(), match[0].size());
    } else {
      out += '@';
      out += n;
      changed = true;
    }
    rest.remove_prefix(at + match[0].size());
  }
  if (!changed) return std::nullopt;
  out.append(rest.data(), rest.size());
  return out;
}

void walkPeople(const model::RecordDesc& desc, void* rec, const nameFn& fn) {
  Walk(fn).Record(desc, rec, 1);
}

std::map<std::string, std::string> usernames(const reader& rd,
                                             const std::vector<std::string>& ids) {
  if (rd.client == nullptr) return {};
  return rd.client->Usernames(rd.ctx, ids);
}

void namePeople(const reader& rd, result& res) {
  if (res.desc == nullptr || !res.v) return;
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  walkPeople(*res.desc, res.v.get(), [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
    return std::string();
  });
  if (ids.empty()) return;
  std::map<std::string, std::string> names = usernames(rd, ids);
  walkPeople(*res.desc, res.v.get(), [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() || it->second.empty() ? std::string("someone") : it->second;
  });
}

}  // namespace quav::cli
