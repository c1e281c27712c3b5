/*
 * Turns command-line flag texts into the members of an API request record, guided by the record's
 * field descriptions. A field set is built over one record, and its set method routes a text
 * either to a special form (scopes, clearing words, empty lists) or to the general path, which
 * parses the text and then stores it. Accepted flags are marked as given, and the later readers
 * (missing fields, command id, query values, path texts) rely on those marks and on the shared
 * record. Refused texts end as usage errors that mostly name the flag. The remaining functions
 * mask secrets, make paths absolute and gather the names of boolean and switch flags.
 */
#include "app/ui/cli/fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/number.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/api/model/access.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/slot.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {

namespace model = api::model;
using model::FieldDesc;
using model::Kind;

namespace {

std::string_view trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// substr clamps its count, so an s shorter than the prefix compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A value converted from a flag's text, held until it is stored, so that a refused text leaves
// an optional member as it was.
struct parsed {
  // The kind decides which member is filled: text also carries binary values, and number also
  // carries enumerations and 32-bit integers. storeOne must be given the same kind that parseOne
  // was.
  std::string text;
  int64_t number = 0;
  bool truth = false;
  std::shared_ptr<void> record;
};

// Takes exactly these spellings, with no trimming or case folding: "True" is true, while "tRUE"
// and "yes" give nullopt, which parseOne reports as a usage error.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The kinds that parseOne can read and storeOne can write. A kind added here needs a case in both.
// Lists are left out because assign unwraps one list level first and then asks about the element
// kind.
bool settable(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kBinary:
    case Kind::kBool:
    case Kind::kI32:
    case Kind::kI64:
    case Kind::kEnum:
    case Kind::kRecord:
      return true;
    default:
      return false;
  }
}

// Whether a draft's hand-over rules read as a list, as the host reads them: the first JSON value
// of the text, whatever follows it. Blank text passes, for the host to say a draft has a rule.
// What each rule holds is the host's to check, naming the rule.
bool isRuleList(std::string_view text) {
  if (trim(text).empty()) return true;
  try {
    base::json::Reader r(text);
    if (r.Peek() != base::json::Token::kBeginArray) return false;
    // Peek has looked at the opening bracket alone. Skipping the whole value makes the reader go
    // through the array, so broken syntax inside it surfaces as a SyntaxError. "[1] x" passes and
    // "{}" does not.
    r.SkipValue();
    return true;
  } catch (const base::json::SyntaxError&) {
    return false;
  }
}

// The record form of a flag's text: a word for the three records that take one, else a JSON
// object decoded as the wire decodes it.
std::shared_ptr<void> parseRecord(const model::RecordDesc& rd, std::string_view text,
                                  std::string_view flag) {
  std::shared_ptr<void> rec = model::NewRecord(rd);
  std::string_view trimmed = trim(text);
  // Text that opens with a brace is read as JSON even for the three records with a short form, so
  // their other members can still be set that way.
  bool object = startsWith(trimmed, "{");
  // Record types are told apart by the address of their description, so these tests match the very
  // description object and not an equal one.
  if (!object && &rd == &api::ImportChoice::kDescription) {
    setImportChoice(rec.get(), text, flag);
    return rec;
  }
  if (!object && &rd == &api::SessionRef::kDescription) {
    static_cast<api::SessionRef*>(rec.get())->ID = std::string(trimmed);
    return rec;
  }
  if (!object && &rd == &api::PersonRef::kDescription) {
    std::string_view name = trimmed;
    // One leading "@" is dropped, so "@sam" and "sam" give the same Username.
    if (startsWith(name, "@")) name.remove_prefix(1);
    static_cast<api::PersonRef*>(rec.get())->Username = std::string(name);
    return rec;
  }
  if (!object) throw usagef("--{} must be a JSON object", flag);
  try {
    model::ReadJSON(text, rd, rec.get());
  } catch (const base::Error& e) {
    // The decoder's error is rethrown as a usage error that names the flag, since the decoder does
    // not know which flag the text came from.
    throw usagef("--{} must be a JSON object: {}", flag, e.what());
  }
  return rec;
}

// One value of the kind (a scalar or a record) from the text.
parsed parseOne(Kind kind, const FieldDesc& f, std::string_view text, std::string_view flag) {
  parsed p;
  switch (kind) {
    case Kind::kString:
    case Kind::kBinary:
      p.text = std::string(text);
      break;
    case Kind::kBool: {
      std::optional<bool> b = parseBool(text);
      if (!b) throw usagef("--{} must be true or false", flag);
      p.truth = *b;
      break;
    }
    case Kind::kI32:
    case Kind::kI64: {
      std::optional<int64_t> n;
      // Parsed at the member's own width, so that storeOne can cast the number back to int32_t
      // without loss.
      if (kind == Kind::kI32) {
        if (auto n32 = base::ParseDecimal<int32_t>(text)) n = *n32;
      } else {
        n = base::ParseDecimal<int64_t>(text);
      }
      if (!n) throw usagef("--{} must be an integer", flag);
      p.number = *n;
      break;
    }
    case Kind::kEnum: {
      auto names = enumNames(*f.enumeration());
      // The keys of names are lower case, so the text is lowered to match in any ASCII case. It is
      // not trimmed.
      auto it = names.find(base::AsciiLower(text));
      if (it == names.end()) {
        std::string list;
        for (const std::string& name : enumList(names)) {
          if (!list.empty()) list += ", ";
          list += name;
        }
        throw usagef("--{} must be one of {}", flag, list);
      }
      p.number = it->second;
      break;
    }
    case Kind::kRecord:
      p.record = parseRecord(*f.record(), text, flag);
      break;
    default:
      throw usagef("--{} has a type the command tree cannot set", flag);
  }
  return p;
}

// Stores the value in the slot whose operations are ops: an optional becomes present, a record
// reference takes the new record.
void storeOne(Kind kind, const model::SlotOps& ops, void* slot, parsed&& p) {
  // A record is handed over as a shared pointer through adopt. The other kinds are written through
  // the address that set returns.
  if (kind == Kind::kRecord) {
    ops.adopt(slot, std::move(p.record));
    return;
  }
  void* v = ops.set(slot);
  switch (kind) {
    case Kind::kString:
    case Kind::kBinary:
      *static_cast<std::string*>(v) = std::move(p.text);
      break;
    case Kind::kBool:
      *static_cast<bool*>(v) = p.truth;
      break;
    case Kind::kI32:
      *static_cast<int32_t*>(v) = static_cast<int32_t>(p.number);
      break;
    case Kind::kI64:
      *static_cast<int64_t*>(v) = p.number;
      break;
    case Kind::kEnum:
      // Every enumeration of the model has int64_t as its underlying type.
      std::memcpy(v, &p.number, sizeof p.number);
      break;
    default:
      break;
  }
}

// The list that slot holds, made present (and empty) when it was absent.
void* presentList(const FieldDesc& f, void* slot) {
  if (!f.ops()->has(slot)) return f.ops()->set(slot);
  return const_cast<void*>(f.ops()->get(slot));
}

// For a list field, record() describes the elements, so this matches a list of AgentScope and not
// a single one.
bool isScopeList(const FieldDesc& f) {
  return f.kind == Kind::kList && f.record() == &api::AgentScope::kDescription;
}

using scopeList = std::optional<std::vector<std::shared_ptr<api::AgentScope>>>;

}  // namespace

// Gives the flag spelling of a wire name: "skill_ids" becomes "skill-ids".
std::string kebab(std::string_view json) {
  std::string out(json);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

fieldSet fields(const model::RecordDesc& desc) { return fields(desc, model::NewRecord(desc)); }

// rec must be a record of the type desc describes. It is shared and not copied, so a caller that
// keeps its own pointer sees the values that flags store. The set holds pointers to desc and to
// its field descriptions, so these must outlive it.
fieldSet fields(const model::RecordDesc& desc, std::shared_ptr<void> rec) {
  fieldSet fs;
  fs.v = std::move(rec);
  fs.desc = &desc;
  // Every member of a generated record is public and has a wire name; the record model has no
  // members that a flag must skip.
  for (const FieldDesc& d : desc.fields()) {
    if (d.wire_name().empty() || d.wire_name() == "-") continue;
    field f;
    f.json = std::string(d.wire_name());
    f.flag = kebab(d.wire_name());
    f.index = d.index;
    f.path = d.binding == model::Binding::kPath;
    f.required = d.required();
    f.desc = &d;
    // Both wire names answer to --command-id. json keeps the original name, by which set and
    // ensureCommandID know whether the id is the member itself or sits inside a WriteMeta record.
    if (d.wire_name() == "write_meta" || d.wire_name() == "command_id") {
      f.flag = "command-id";
      f.commandID = true;
    }
    // byFlag holds positions and not pointers, so it stays right while the list grows and when the
    // whole set is copied or moved.
    fs.byFlag[f.flag] = fs.list.size();
    fs.list.push_back(std::move(f));
  }
  return fs;
}

// The pointer leads into list, so it lasts as long as list is not resized or destroyed. set
// changes fields in place and does not disturb it.
const field* fieldSet::find(std::string_view flag) const {
  auto it = byFlag.find(flag);
  return it == byFlag.end() ? nullptr : &list[it->second];
}

bool fieldSet::given(std::string_view flag) const {
  const field* f = find(flag);
  return f != nullptr && f->set;
}

// Returns the address of the member's slot, which may hold no value yet; ops() tells whether it
// does. The method is const, yet the slot can be written, because the record is held by pointer.
void* fieldSet::value(const field& f) const { return desc->field(v.get(), f.index); }

// Special forms are tried before the general path, and their order matters: words such as "none"
// must be caught here, or assign would store them as ordinary values or refuse them. An unknown
// flag throws before anything is touched.
void fieldSet::set(std::string_view flag, std::string_view text) {
  auto it = byFlag.find(flag);
  if (it == byFlag.end()) throw usagef("unknown flag --{}", flag);
  field& fl = list[it->second];
  const FieldDesc* target = fl.desc;
  void* slot = value(fl);
  // The flag names the whole WriteMeta, but its text is the command_id within it. The record is
  // created if absent and kept if present, and then target and slot are moved to the inner member
  // so that the code below treats it like any other.
  if (fl.json == "write_meta") {
    if (!target->ops()->has(slot)) target->ops()->adopt(slot, model::NewRecord(*target->record()));
    void* meta = const_cast<void*>(target->ops()->get(slot));
    target = target->record()->FindWire("command_id");
    slot = model::Slot(*target, meta);
  }

  std::string_view trimmed = trim(text);
  if (isScopeList(*target)) {
    setScope(*target, slot, text);
  } else if (flag == "skill-ids" && base::EqualFoldAscii(trimmed, "none") &&
             target->kind == Kind::kList) {
    // An empty list that is present clears the skills; an absent one leaves them.
    target->ops()->set(slot);
  } else if (auto z = zeroes.find(flag);
             z != zeroes.end() && base::EqualFoldAscii(trimmed, z->second)) {
    // The word that zeroes lists for this flag empties the member instead of being stored as text.
    // The flag still counts as given.
    target->ops()->clear(slot);
  } else if (desc == &api::DraftHandoverRequest::kDescription && flag == "rules" &&
             !isRuleList(text)) {
    throw usagef(
        "--{} takes hand-over rules as a JSON list, such as "
        "[{{\"words\":[\"invoice\"],\"then\":\"hand\"}}]",
        flag);
  } else if (text == "[]" && target->kind == Kind::kList &&
             ((desc == &api::SetWebhookRulesRequest::kDescription && flag == "rules") ||
              (desc == &api::SetWebhookSubscriptionsRequest::kDescription &&
               flag == "subscriptions"))) {
    // assign would take "[]" as the text of one element. Making the list present without an
    // element lets these two requests carry an empty list.
    target->ops()->set(slot);
  } else {
    assign(*target, slot, text, flag);
  }
  // Reached only when nothing above threw, so a refused text does not mark its flag as given.
  fl.set = true;
}

// A list field takes one element per call: "a" and then "b" give [a, b]. Other fields take the
// text as their whole value.
void assign(const FieldDesc& f, void* slot, std::string_view text, std::string_view flag) {
  if (f.kind == Kind::kList) {
    if (!settable(f.elem)) throw usagef("--{} has a type the command tree cannot set", flag);
    // Parsing comes before presentList, so a refused element does not turn an absent list into an
    // empty one, which would mean something else to the host.
    parsed p = parseOne(f.elem, f, text, flag);
    void* list = presentList(f, slot);
    storeOne(f.elem, *f.ops()->elem(), f.ops()->append(list), std::move(p));
    return;
  }
  if (!settable(f.kind)) throw usagef("--{} has a type the command tree cannot set", flag);
  storeOne(f.kind, *f.ops(), slot, parseOne(f.kind, f, text, flag));
}

// Splits at the first two colons, and the rest goes to the last part whole: "x:1:a:b" gives
// Harness "x", Conversation "1" and Fingerprint "a:b". "x:1" leaves Fingerprint alone. "x", "x:"
// and "x:1:" are refused, since a part that is begun must not be empty.
void setImportChoice(void* choice, std::string_view text, std::string_view flag) {
  std::string_view rest = trim(text);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  bool third = parts.size() == 2;
  parts.push_back(rest);
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty() || (third && parts[2].empty())) {
    throw usagef("--{} must be HARNESS:ID[:FINGERPRINT], as a preview prints it", flag);
  }
  auto* c = static_cast<api::ImportChoice*>(choice);
  c->Harness = std::string(parts[0]);
  c->Conversation = std::string(parts[1]);
  if (third) c->Fingerprint = std::string(parts[2]);
}

void setScope(const FieldDesc& f, void* slot, std::string_view text) {
  // The cast below is valid for this exact member type alone. Comparing the address of the slot
  // operations checks the type before the slot is touched.
  if (f.ops() != &model::kSlotOps<scopeList>)
    base::Fatal("cli: the scopes are not a list of AgentScope");
  auto& list = *static_cast<scopeList*>(slot);
  std::string_view t = trim(text);
  // Present even when nothing is added, so that "none" alone sends [] and clears the scopes.
  if (!list) list.emplace();
  if (base::EqualFoldAscii(t, "none")) return;
  auto scope = std::make_shared<api::AgentScope>();
  // substr clamps, so a text shorter than four characters simply does not match. The prefix is
  // matched in any ASCII case, and space after it is trimmed: "ORG: acme" gives OrgID "acme".
  if (base::EqualFoldAscii(t.substr(0, 4), "org:")) {
    std::string_view slug = trim(t.substr(4));
    if (slug.empty()) throw usagef("--scope org:ORG takes an organization's slug");
    scope->OrgID = std::string(slug);
  } else {
    std::string_view project = t;
    size_t slash = t.rfind('/');
    // The last slash splits off a subject only when "sj_" follows it. "p1/sj_9" gives project "p1"
    // and subject "sj_9", while "team/p1" stays whole as the project. "/sj_9" leaves the project
    // empty and is refused below.
    if (slash != std::string_view::npos && startsWith(t.substr(slash + 1), "sj_")) {
      project = t.substr(0, slash);
      scope->SubjectID = std::string(t.substr(slash + 1));
    }
    if (project.empty()) throw usagef("--scope takes PROJECT, PROJECT/SUBJECT or org:ORG, or none");
    scope->ProjectID = std::string(project);
  }
  list->push_back(std::move(scope));
}

// Probes the numbers 1 to 64, so a value outside that range cannot be set by name; zero is not
// offered. emplace keeps the first entry, so if two names differ only in case, the lower number
// wins.
std::map<std::string, int64_t, std::less<>> enumNames(const model::EnumDesc& e) {
  std::map<std::string, int64_t, std::less<>> names;
  for (int64_t n = 1; n <= 64; ++n) {
    std::string_view name = e.NameOf(n);
    if (name.empty() || name == "<UNSET>") continue;
    names.emplace(base::AsciiLower(name), n);
  }
  return names;
}

// Sorts by number, because the map itself runs in alphabetical order: {high: 2, low: 1} is listed
// as low, high.
std::vector<std::string> enumList(const std::map<std::string, int64_t, std::less<>>& names) {
  std::vector<std::pair<int64_t, std::string>> byNumber;
  for (const auto& [name, n] : names) byNumber.emplace_back(n, name);
  std::sort(byNumber.begin(), byNumber.end());
  std::vector<std::string> out;
  for (auto& [n, name] : byNumber) out.push_back(std::move(name));
  return out;
}

std::string newCommandID() { return "cli-" + base::RandomHex(8); }

// Returns the id the request carries, making one if the flag was not given. A second call finds
// the flag set and returns the same id. Call it after the other flags are set, because nested
// requests get their ids from what is present now. Without a command-id field the result is empty.
std::string fieldSet::ensureCommandID() {
  const field* f = find("command-id");
  if (f == nullptr) return "";
  if (!f->set) {
    set("command-id", newCommandID());
    // Records that the id was made here and not given by the user.
    generatedID = true;
  }
  const void* slot = value(*f);
  std::string id;
  if (f->json == "write_meta") {
    const void* meta = f->desc->ops()->get(slot);
    if (meta == nullptr) return "";
    id = static_cast<const api::WriteMeta*>(meta)->CommandID;
  } else {
    id = pathText(*f->desc, slot);
  }
  // An empty id, as when the flag was given empty text, is not spread to nested requests, since
  // ids derived from it would not be unique to this write.
  if (!id.empty()) fillNestedWriteMeta(id);
  return id;
}

void fieldSet::fillNestedWriteMeta(const std::string& id) {
  // A write that carries another write's request (secretary dispatch's session) gives that one a
  // command id of its own, made from this one so that a retry sends the same request again.
  for (const field& f : list) {
    // The request's own command id field may itself be a record (write_meta), so it is passed over
    // before looking for nested requests.
    if (f.commandID || f.desc->kind != Kind::kRecord) continue;
    void* nested = const_cast<void*>(f.desc->ops()->get(value(f)));
    // An absent nested request stays absent; filling in an id must not bring it into being.
    if (nested == nullptr) continue;
    const FieldDesc* meta = f.desc->record()->FindWire("write_meta");
    if (meta == nullptr || meta->record() != &api::WriteMeta::kDescription) continue;
    void* slot = model::Slot(*meta, nested);
    // A write_meta that came with the nested JSON is kept, even if its command id is empty.
    if (meta->ops()->get(slot) != nullptr) continue;
    std::shared_ptr<void> made = model::NewRecord(api::WriteMeta::kDescription);
    // With the id "cli-7" and a field named session, the nested id is "cli-7.session". The field
    // name keeps the ids of several nested requests apart.
    static_cast<api::WriteMeta*>(made.get())->CommandID = id + "." + f.json;
    meta->ops()->adopt(slot, std::move(made));
  }
}

std::vector<field> fieldSet::pathFields() const {
  std::vector<field> out;
  for (const field& f : list) {
    if (f.path) out.push_back(f);
  }
  return out;
}

// Path fields are left out even when required; pathFields lists those. A required command id
// counts as missing until ensureCommandID or the user has set it, so the order of the two calls
// matters.
std::vector<std::string> fieldSet::missing() const {
  std::vector<std::string> out;
  for (const field& f : list) {
    if (f.required && !f.set && !f.path) out.push_back(f.flag);
  }
  return out;
}

// Gives the text of a single scalar, or an empty string for an absent value and for kinds without
// a case here, such as booleans, lists and records. Enumerations come out as their number and not
// their name.
std::string pathText(const FieldDesc& f, const void* slot) {
  const void* v = f.ops()->get(slot);
  if (v == nullptr) return "";
  switch (f.kind) {
    case Kind::kString:
      return *static_cast<const std::string*>(v);
    case Kind::kI8:
      return std::to_string(*static_cast<const int8_t*>(v));
    case Kind::kI32:
      return std::to_string(*static_cast<const int32_t*>(v));
    case Kind::kI64:
      return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kEnum: {
      int64_t n;
      std::memcpy(&n, v, sizeof n);
      return std::to_string(n);
    }
    default:
      return "";
  }
}

std::string fieldSet::fieldText(std::string_view flag) const {
  const field* f = find(flag);
  if (f == nullptr) return "";
  const void* slot = value(*f);
  const void* v = f->desc->ops()->get(slot);
  if (v == nullptr) return "";
  // Booleans are written here because pathText has no case for them and would return an empty
  // string.
  if (f->desc->kind == Kind::kBool) return *static_cast<const bool*>(v) ? "true" : "false";
  return std::string(trim(pathText(*f->desc, slot)));
}

// Keys are wire names, not flag names. Fields that were not given or belong to the path are
// skipped, and so are given fields whose value has been cleared. Records and lists of anything but
// strings add nothing.
queryValues fieldSet::query() const {
  queryValues q;
  for (const field& f : list) {
    if (!f.set || f.path) continue;
    const FieldDesc& d = *f.desc;
    const void* slot = value(f);
    const void* v = d.ops()->get(slot);
    if (v == nullptr) continue;
    switch (d.kind) {
      case Kind::kBool:
        q[f.json] = {*static_cast<const bool*>(v) ? "true" : "false"};
        break;
      case Kind::kI8:
      case Kind::kI32:
      case Kind::kI64:
      case Kind::kEnum:
      case Kind::kString:
        q[f.json] = {pathText(d, slot)};
        break;
      case Kind::kList:
        if (d.elem == Kind::kString) {
          // Taking the reference creates the key first, so a present but empty list yields a key
          // with no values.
          std::vector<std::string>& values = q[f.json];
          for (size_t i = 0, n = d.ops()->size(v); i < n; ++i) {
            values.push_back(*static_cast<const std::string*>(d.ops()->at(v, i)));
          }
        }
        break;
      default:
        break;
    }
  }
  return q;
}

// secret names one more member to mask beside the password members; when empty, it adds none.
// names holds views, so secret must stay alive until maskMembers returns.
std::string maskSecrets(std::string_view text, std::string_view secret) {
  std::vector<std::string_view> names(kPasswordMembers.begin(), kPasswordMembers.end());
  if (!secret.empty()) names.push_back(secret);
  return maskMembers(text, names);
}

std::string absolutePath(const std::string& text) {
  // Cleared first, so that an errno left over from an earlier call is not reported as the cause.
  // If AbsPath fails without setting it, ENOENT stands in.
  errno = 0;
  std::optional<std::string> abs = base::AbsPath(text);
  if (!abs) {
    int err = errno;
    throw usagef(
        "cannot resolve {}: {}", text,
        base::ErrnoError("the current folder cannot be read", err != 0 ? err : ENOENT).what());
  }
  return *abs;
}

// The hook must run after the flags are set, since it does nothing for a flag not given. It also
// leaves empty text, absolute paths and texts that begin with "~" as they are, so running it twice
// changes nothing more.
prepareHook absoluteField(std::string flag) {
  return [flag = std::move(flag)](fieldSet& fs) {
    const field* f = fs.find(flag);
    if (f == nullptr || !f->set || f->desc->kind != Kind::kString) return;
    const void* v = f->desc->ops()->get(fs.value(*f));
    if (v == nullptr) return;
    std::string text = *static_cast<const std::string*>(v);
    if (text.empty() || base::IsAbsPath(text) || startsWith(text, "~")) return;
    fs.set(flag, absolutePath(text));
  };
}

void absoluteWorkdir(fieldSet& fs) {
  static const prepareHook hook = absoluteField("workdir");
  hook(fs);
}

// Gathers names across the services and not per command, so a name that is boolean in one
// operation is in the set for all of them. Path fields are left out, as they are not given as
// flags.
flagNameSet collectBoolFlags(std::span<const std::string_view> natives) {
  flagNameSet names;
  for (std::span<const routes::Service> services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : services) {
      if (s.Name == "admin") continue;
      for (const routes::Op& op : s.Ops) {
        if (op.request_type == nullptr) continue;
        for (const FieldDesc& d : op.request_type->fields()) {
          if (d.kind == Kind::kBool && d.binding != model::Binding::kPath) {
            names.insert(kebab(d.wire_name()));
          }
        }
      }
    }
  }
  for (std::string_view n : natives) names.emplace(n);
  return names;
}

flagNameSet collectSwitchFlags(std::span<const commandFlags> commands) {
  flagNameSet names;
  for (const commandFlags& c : commands) {
    names.insert(c.switches.begin(), c.switches.end());
    names.insert(c.sugar.begin(), c.sugar.end());
  }
  return names;
}

// The set is built on the first call, from that call's natives; later calls return the same set
// whatever they pass. call_once makes concurrent first callers wait for the finished set, and lets
// a later call try again if building throws.
const flagNameSet& boolFlags(std::span<const std::string_view> natives) {
  static std::once_flag once;
  static flagNameSet names;
  std::call_once(once, [&] { names = collectBoolFlags(natives); });
  return names;
}

// Takes a function so that the command tree is built on the first call alone. That call must bring
// a real one: an empty function also uses up the once flag and leaves the set empty from then on.
const flagNameSet& switchFlags(const std::function<std::vector<commandFlags>()>& tree) {
  static std::once_flag once;
  static flagNameSet names;
  std::call_once(once, [&] {
    if (tree) names = collectSwitchFlags(tree());
  });
  return names;
}

}  // namespace quav::cli
