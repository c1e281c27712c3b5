#include "app/ui/cli/people.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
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

// What a walk visits: the texts of a record, which the visit may rewrite in place.
class Walk {
 public:
  explicit Walk(const client::TextVisit& visit) : visit_(visit) {}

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
    visit_(text, name);
  }

  const client::TextVisit& visit_;
};

}  // namespace

client::Texts recordTexts(const model::RecordDesc& desc, void* rec) {
  return [&desc, rec](const client::TextVisit& visit) { Walk(visit).Record(desc, rec, 1); };
}

void walkPeople(const model::RecordDesc& desc, void* rec, const nameFn& fn) {
  client::NameTexts(recordTexts(desc, rec), fn);
}

std::map<std::string, std::string> usernames(const reader& rd,
                                             const std::vector<std::string>& ids) {
  if (rd.client == nullptr) return {};
  return rd.client->Usernames(rd.ctx, ids);
}

void namePeople(const reader& rd, result& res) {
  if (res.desc == nullptr || !res.v) return;
  res.unnamed =
      client::NamePeople(recordTexts(*res.desc, res.v.get()),
                         [&rd](const std::vector<std::string>& ids) { return usernames(rd, ids); });
}

}  // namespace quav::cli
