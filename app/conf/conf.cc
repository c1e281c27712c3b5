#include "app/conf/conf.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/conf/host_settings.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "plydoc/canon.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"
#include "plydoc/plydoc.h"

namespace quav::conf {

namespace s = quav::settings;

namespace {

constexpr base::Duration kCommitLockTimeout = 5 * base::kSecond;

// Settings that earlier versions accepted and a configuration may still hold; they are removed
// before every resolution so that such a configuration still loads. The retired modules have no
// settings module any more: their object goes when nothing else is in it.
struct RetiredModule {
  std::string_view module;
  std::vector<std::string_view> keys;
  bool whole_module;
};
const std::vector<RetiredModule>& RetiredSettings() {
  static const std::vector<RetiredModule> table = {
      {"session", {"trash_grace"}, false},
      {"pokes", {"rules", "digest_every", "recent"}, true},
      {"launcher", {"output_window", "geometry_window", "geometry_page", "code_page"}, false},
      {"secretary", {"learn_every", "hand_needs_you"}, false},
      {"memory", {"capture"}, true},
  };
  return table;
}

std::string HomeOfUser() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Inputs Normalized(Inputs in) {
  if (in.GOOS.empty()) in.GOOS = "linux";
  if (in.Home.empty()) in.Home = HomeOfUser();
  if (!in.Env) in.Env = ProcessEnv;
  return in;
}

// The revision of a snapshot: SHA-256 over "key=revision\n" for every document in key order,
// the first 16 hexadecimal digits; "empty" without a snapshot.
std::string RevisionOf(const plydoc::Snapshot* snap) {
  if (snap == nullptr) return "empty";
  base::Sha256Hasher h;
  for (const auto& [key, doc] : snap->Documents) {  // a std::map: already in byte order
    h.Update(key);
    h.Update("=");
    h.Update(doc.Revision);
    h.Update("\n");
  }
  return base::Hex(h.Finish()).substr(0, 16);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates entrypoint.json holding "{}" exclusively, whole or not at all. Answers false when
// another writer made the file first: that document is never replaced.
bool CreateEntrypoint(const std::string& dir) {
  try {
    base::CreateFileExclusive(base::JoinPath(dir, "entrypoint.json"), "{}\n", 0600);
  } catch (const base::ErrnoError& e) {
    if (e.err() == EEXIST) return false;
    throw;
  }
  return true;
}

}  // namespace

namespace {

// The tree without the retired settings, or nothing when it holds none (the common case, in
// which the tree is used as it is rather than copied).
std::optional<plydoc::Value> RetiredRemoved(const plydoc::Value& tree) {
  if (!tree.is_object()) return std::nullopt;
  std::optional<plydoc::Value> copy;
  for (const auto& r : RetiredSettings()) {
    const plydoc::Value* member = (copy ? *copy : tree).Find(r.module);
    if (member == nullptr || !member->is_object()) continue;
    const auto& obj = member->as_object();
    bool holds = false;
    for (auto k : r.keys) holds = holds || obj.count(k) > 0;
    if (!r.whole_module && !holds) continue;
    plydoc::Object stripped = obj;
    for (auto k : r.keys) {
      auto it = stripped.find(k);
      if (it != stripped.end()) stripped.erase(it);
    }
    if (!copy) copy = tree;
    auto& top = copy->as_object();
    if (r.whole_module && stripped.empty()) {
      top.erase(top.find(r.module));
    } else {
      top.find(r.module)->second = plydoc::Value(std::move(stripped));
    }
  }
  return copy;
}

}  // namespace

plydoc::Value WithoutRetiredSettings(const plydoc::Value& tree) {
  std::optional<plydoc::Value> stripped = RetiredRemoved(tree);
  return stripped ? std::move(*stripped) : tree;
}

namespace {

// Names where a setting's value was written: the folder joined with the authoring document's
// key, a space and the pointer inside that document. The documents' grafts say where the root of
// each one stands in the effective tree, so every setting the folder holds is placed without
// searching the documents: its value is authored in the document grafted deepest along its
// pointer (the innermost of several grafted at one place), at the rest of the pointer.
class OriginCache {
 public:
  OriginCache(const plydoc::Snapshot& snap, const std::string& dir) : dir_(dir) {
    for (const auto& [key, doc] : snap.Documents) {
      if (doc.Grafts.empty()) continue;
      const std::string lead = base::JoinPath(dir, key) + " ";
      for (const plydoc::Graft& g : doc.Grafts)
        roots_.push_back({g.Effective, g.Chain.size(), lead});
    }
    // The deepest graft along a pointer first (the innermost of several at one place), so that
    // the first root a pointer lies under is the one whose document authored it.
    std::stable_sort(roots_.begin(), roots_.end(), [](const Root& a, const Root& b) {
      if (a.effective.size() != b.effective.size()) return a.effective.size() > b.effective.size();
      return a.depth > b.depth;
    });
  }

  std::string Origin(std::string_view pointer) const {
    for (const Root& r : roots_) {
      const size_t n = r.effective.size();
      if (!pointer.starts_with(r.effective)) continue;
      if (pointer.size() > n && pointer[n] != '/') continue;
      std::string_view inner = pointer.substr(n);
      std::string out;
      out.reserve(r.lead.size() + inner.size());
      out.append(r.lead).append(inner);
      return out;
    }
    return fmt::format("{} {}", dir_, pointer);
  }

 private:
  struct Root {
    std::string effective;  // the graft's pointer
    size_t depth;           // the directives crossed to reach it
    std::string lead;       // the folder joined with the document's key, and a space
  };
  std::string dir_;
  std::vector<Root> roots_;
};

}  // namespace

// A snapshot of the folder, or none when the folder or its entrypoint is missing; then the
// folder's stamp from before the opening.
struct Config::Opened {
  std::shared_ptr<const plydoc::Snapshot> snap;
  plydoc::Stamped before;
};

struct Config::Fresh {
  plydoc::Watch watch;
  std::shared_ptr<const s::Resolved> resolved;  // none: the values resolved at load
  std::string revision;                         // of the folder as opened
};

// What Resolve reads, gathered from one opening of the folder.
struct Config::Sources {
  std::map<std::string, std::string> flags;
  // The tree resolved: `owned` when there is one, else the snapshot's own tree (borrowed from
  // `snap`), else none.
  std::shared_ptr<const plydoc::Snapshot> snap;
  const plydoc::Value* borrowed = nullptr;
  std::optional<plydoc::Value> owned;
  const plydoc::Value* tree() const { return owned ? &*owned : borrowed; }
  s::OriginFunc origin;
  std::map<std::string, std::string> facts;
};

Config::~Config() = default;

std::shared_ptr<Config> Config::Load(Modules modules, Inputs inputs) {
  std::shared_ptr<Config> c(new Config());
  c->mods_ = std::move(modules);
  c->in_ = Normalized(std::move(inputs));

  if (auto it = c->in_.Flags.find("config"); it != c->in_.Flags.end()) {
    c->dir_ = base::CleanPath(it->second);
    c->dir_source_ = "flag";
    c->dir_origin_ = "--config";
  } else if (auto found = s::LookupEnv(c->in_.Env, "QUAV_CONFIG")) {
    c->dir_ = base::CleanPath(found->value);
    c->dir_source_ = "env";
    c->dir_origin_ = found->name;
  } else {
    c->dir_ = Home(c->in_.Home);
    c->dir_source_ = "default";
    c->dir_origin_ = "home default";
  }

  Opened opened = c->OpenFolder();
  c->snap_ = opened.snap;
  c->resolved_ = c->ResolveWith(c->SourcesOf(opened));
  c->fresh_ = std::make_unique<Fresh>(Fresh{WatchOf(opened), nullptr, c->Revision()});
  return c;
}

Config::Opened Config::OpenFolder() const {
  // Taken before the opening, so that an entrypoint made meanwhile shows in it; the opening
  // takes it as the folder's stamp too.
  plydoc::Stamped before = plydoc::stampNow(dir_);
  try {
    return {std::make_shared<const plydoc::Snapshot>(plydoc::Open(dir_, &before)), {}};
  } catch (const plydoc::Error& e) {
    // An opening that worked read a folder; one that failed is told apart by what the path is
    // first, then by the reason.
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) {
      if (errno == ENOENT) return {nullptr, std::move(before)};
      throw s::invalidf("configuration directory {}: {}", dir_,
                        base::ErrnoError("stat " + dir_, errno).text());
    }
    if (!S_ISDIR(st.st_mode)) {
      throw s::invalidf("configuration {} must be a directory holding entrypoint.json (plydoc)",
                        dir_);
    }
    if (e.Code() == plydoc::E_NO_ENTRYPOINT) return {nullptr, std::move(before)};
    throw s::invalidf("configuration {}: {}", dir_, e.text());
  }
}

Config::Sources Config::SourcesOf(const Opened& opened) const {
  Sources src;
  src.flags = in_.Flags;
  src.flags.erase("config");
  src.facts = {{"goos", in_.GOOS}, {"home", in_.Home}};
  if (!opened.snap) return src;
  src.snap = opened.snap;
  src.owned = RetiredRemoved(opened.snap->Tree);
  if (!src.owned) src.borrowed = &opened.snap->Tree;
  // The values read from the folder keep this to name their places when asked; it holds its own
  // texts, so that they keep nothing of the snapshot.
  src.origin = [cache = std::make_shared<const OriginCache>(*opened.snap, dir_)](
                   std::string_view pointer) { return cache->Origin(pointer); };
  return src;
}

s::Resolved Config::ResolveWith(const Sources& src) const {
  return s::Resolve(mods_, src.flags, in_.Env, src.tree(), src.origin, src.facts);
}

plydoc::Watch Config::WatchOf(const Opened& opened) {
  return opened.snap ? plydoc::Watch(opened.snap) : plydoc::Watch(opened.before);
}

void Config::Refresh(std::string* revision) const {
  base::TimeSource& clock = in_.Clock != nullptr ? *in_.Clock : base::RealTime();
  // Read before the look: a change after it moves some stamp.
  const base::Time now = clock.Now();
  if (fresh_ && fresh_->watch.Unchanged(now)) return;
  fresh_.reset();
  Opened opened = OpenFolder();
  std::string opened_at = RevisionOf(opened.snap.get());
  if (revision != nullptr) *revision = opened_at;
  auto resolved = std::make_shared<const s::Resolved>(ResolveWith(SourcesOf(opened)));
  fresh_ =
      std::make_unique<Fresh>(Fresh{WatchOf(opened), std::move(resolved), std::move(opened_at)});
}

std::optional<s::Value> Config::Current(std::string_view module, std::string_view key) const {
  std::lock_guard<std::mutex> lock(fresh_mu_);
  Refresh(nullptr);
  const s::Value* v = (fresh_->resolved ? *fresh_->resolved : resolved_).Get(module, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool Config::Declares(std::string_view module) const {
  return std::any_of(mods_.begin(), mods_.end(), [&](const auto& m) { return m->Name == module; });
}

const s::Value* Config::Get(std::string_view module, std::string_view key) const {
  const s::Value* v = resolved_.Get(module, key);
  if (v != nullptr && v->Field != nullptr) {
    std::lock_guard<std::mutex> lock(read_mu_);
    read_.insert(v->Field);
  }
  return v;
}

bool Config::Bool(const s::Module& m, std::string_view key) const {
  Get(m.Name, key);  // noted; an undeclared key stops the program below
  return resolved_.Bool(m, key);
}

int64_t Config::Int(const s::Module& m, std::string_view key) const {
  Get(m.Name, key);  // noted; an undeclared key stops the program below
  return resolved_.Int(m, key);
}

const std::string& Config::String(const s::Module& m, std::string_view key) const {
  Get(m.Name, key);  // noted; an undeclared key stops the program below
  return resolved_.String(m, key);
}

base::Duration Config::Duration(const s::Module& m, std::string_view key) const {
  Get(m.Name, key);  // noted; an undeclared key stops the program below
  return resolved_.Duration(m, key);
}

std::vector<std::string> Config::ReadAsLoaded() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    for (const s::Field* f : read_) out.push_back(f->Name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Config::WebListen() const {
  const std::string& v = resolved_.String(*Host(), "web_listen");
  return v == "off" ? std::string() : v;
}

std::string Config::Revision() const { return RevisionOf(snap_.get()); }

std::string Config::CurrentRevision() const {
  std::lock_guard<std::mutex> lock(fresh_mu_);
  std::string opened;
  try {
    Refresh(&opened);
  } catch (const std::exception&) {
    // A folder that opens but does not resolve still has its revision.
    if (opened.empty()) throw;
    return opened;
  }
  return fresh_->revision;
}

Listing Config::List() const {
  Listing out;
  out.Revision = Revision();
  // The folder's resolution now, shared with the live readers while the folder is unchanged
  // (held here should another reader find it changed meanwhile); none while it cannot be read
  // or resolved.
  std::shared_ptr<const s::Resolved> held;
  const s::Resolved* fresh = nullptr;
  {
    std::lock_guard<std::mutex> lock(fresh_mu_);
    std::string opened;
    try {
      Refresh(&opened);
      out.Revision = fresh_->revision;
      held = fresh_->resolved;
      fresh = held ? held.get() : &resolved_;
    } catch (const std::exception& e) {
      if (!opened.empty()) out.Revision = opened;
      out.Problem = e.what();
    }
  }
  for (const s::Value& v : resolved_.All()) {
    Entry entry{v, std::nullopt};
    if (fresh) {
      const s::Value* now = fresh->Get(v.Field->Module, v.Field->Key);
      // A setting that waits for a restart is pending only for another value: the same value
      // authored elsewhere is already the one in use.
      if (now != nullptr && (now->Text() != v.Text() || now->Origin != v.Origin)) {
        if (v.Field->Restart && now->Text() != v.Text()) {
          entry.Pending = *now;
        } else {
          entry.Value = *now;
        }
      }
    }
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

const s::Field& Config::Field(std::string_view name) const {
  for (const auto& m : mods_) {
    for (const s::Field& f : m->Fields) {
      if (f.Scope == s::Scope::kHost && f.Name() == name) return f;
    }
  }
  throw s::Refuse(ErrNoSuchSetting,
                  fmt::format("no setting {} on this host: quav config list shows them", name));
}

void Config::Overridden(const s::Field& field) const {
  if (in_.Flags.count(field.Flag()) > 0) {
    throw s::Refuse(ErrSetByFlagOrVariable,
                    fmt::format("{} is set by --{} for this host; the configuration would not "
                                "take effect",
                                field.Name(), field.Flag()));
  }
  if (auto found = s::LookupEnv(in_.Env, field.Env())) {
    if (field.Kind == s::Kind::kTable) return;  // tables are never read from variables
    throw s::Refuse(ErrSetByFlagOrVariable,
                    fmt::format("{} is set by {}; the configuration would not take effect",
                                field.Name(), found->name));
  }
}

namespace {

// The value as the document holds it.
plydoc::Value DocumentForm(const s::Field& field, const s::SettingValue& v) {
  if (field.Kind == s::Kind::kTable) {
    std::string json = field.encode(v);
    return plydoc::parseJSON(field.Name(), json);
  }
  if (field.Kind == s::Kind::kDuration) {
    return plydoc::Value(base::FormatDuration(std::get<base::Duration>(v)));
  }
  if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
    plydoc::Array a;
    for (const auto& item : *list) a.emplace_back(item);
    return plydoc::Value(std::move(a));
  }
  if (auto* n = std::get_if<int64_t>(&v)) return plydoc::Value(*n);
  if (auto* b = std::get_if<bool>(&v)) return plydoc::Value(*b);
  if (auto* t = std::get_if<std::string>(&v)) return plydoc::Value(*t);
  return plydoc::Value();
}

// Where a value goes in the folder: the one edit to plan, or none when there is nothing to do
// (a reset of a setting no document authors).
std::optional<plydoc::Edit> Place(const plydoc::Snapshot& snap, const s::Field& field,
                                  const std::optional<plydoc::Value>& value) {
  auto inspect = [&](const std::string& pointer) -> std::optional<plydoc::Origin> {
    try {
      plydoc::Origin o = snap.Inspect(pointer);
      if (o.Document.empty()) return std::nullopt;
      return o;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const std::string module_ptr = "/" + field.Module;
  const std::string setting_ptr = module_ptr + "/" + field.Key;

  std::optional<plydoc::Origin> at = inspect(setting_ptr);
  if (!at) {
    if (!value) return std::nullopt;
    std::optional<plydoc::Origin> mod = inspect(module_ptr);
    if (!mod) {
      for (std::string_view name : plydoc::kEntrypointNames) {
        if (snap.Documents.count(name) == 0) continue;
        plydoc::Object obj;
        obj.emplace(field.Key, *value);
        return plydoc::Edit{std::string(name), "set", module_ptr, plydoc::Value(std::move(obj)),
                            ""};
      }
      throw s::invalidf("the configuration has no entrypoint");
    }
    if (!mod->Writable) {
      throw s::Refuse(ErrAuthoredElsewhere, fmt::format("{} is authored in {}; edit it there",
                                                        field.Module, mod->Document));
    }
    return plydoc::Edit{mod->Document, "set", mod->Pointer + "/" + field.Key, *value, ""};
  }
  if (!at->Writable) {
    throw s::Refuse(ErrAuthoredElsewhere,
                    fmt::format("{} is authored in {}; edit it there", field.Name(), at->Document));
  }
  if (value) return plydoc::Edit{at->Document, "set", at->Pointer, *value, ""};
  return plydoc::Edit{at->Document, "remove", at->Pointer, plydoc::Value(), ""};
}

}  // namespace

std::string Config::Set(std::string_view name, std::string_view text, std::string_view revision) {
  const s::Field& field = Field(name);
  s::SettingValue v;
  try {
    v = s::Parse(field, text);
    s::Validate(field, v, resolved_);
  } catch (const std::exception& e) {
    throw s::invalidf("{} {}: {}", field.Name(), s::ShownText(field, text), e.what());
  }
  Overridden(field);
  return Write(field, DocumentForm(field, v), revision);
}

std::string Config::Reset(std::string_view name, std::string_view revision) {
  return Write(Field(name), std::nullopt, revision);
}

std::string Config::Write(const s::Field& field, const std::optional<plydoc::Value>& value,
                          std::string_view revision) {
  try {
    base::MakeDirs(dir_, 0700);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("configuration directory {}: {}", dir_, e.what()),
                      std::current_exception());
  }

  bool no_entrypoint = true;
  for (std::string_view n : plydoc::kEntrypointNames) {
    no_entrypoint = no_entrypoint && !Exists(base::JoinPath(dir_, n));
  }
  if (no_entrypoint) {
    if (!value) return "empty";
    if (!revision.empty() && revision != "empty") {
      throw s::Refuse(ErrConfigurationChanged, "its entrypoint was removed; read it again");
    }
    // The value alone must resolve before anything is written.
    plydoc::Object module;
    module.emplace(field.Key, *value);
    plydoc::Object top;
    top.emplace(field.Module, plydoc::Value(std::move(module)));
    plydoc::Value tree(std::move(top));
    Sources alone = SourcesOf(Opened{});
    alone.owned = std::move(tree);
    ResolveWith(alone);
    // Another writer may have made the entrypoint meanwhile: then its document stands and the
    // edit goes into it like any other.
    CreateEntrypoint(dir_);
    revision = {};
  }

  Opened opened = OpenFolder();
  if (!opened.snap) {
    // The entrypoint went between the test and the opening: touch nothing.
    throw s::Refuse(ErrConfigurationChanged, "its entrypoint was removed; read it again");
  }
  const plydoc::Snapshot& snap = *opened.snap;
  std::string now = RevisionOf(&snap);
  if (!revision.empty() && revision != now) {
    throw s::Refuse(ErrConfigurationChanged,
                    fmt::format("it is at {}, you read {}; read it again", now, revision));
  }

  std::optional<plydoc::Edit> edit = Place(snap, field, value);
  if (!edit) return now;

  std::optional<plydoc::Plan> plan;
  try {
    plan = snap.Plan({*edit});
  } catch (const plydoc::Error& e) {
    throw s::invalidf("{}: {}", field.Name(), e.text());
  }

  Sources candidate = SourcesOf(opened);
  candidate.owned = WithoutRetiredSettings(plan->Candidate);
  ResolveWith(candidate);

  try {
    plan->Commit(plydoc::CommitOptions{kCommitLockTimeout});
  } catch (const plydoc::Error& e) {
    if (e.Code() == plydoc::E_STALE_PLAN) throw s::Refuse(ErrConfigurationChanged, e.text());
    throw;
  }
  return RevisionOf(OpenFolder().snap.get());
}

// Live readers.

const s::Value& Config::LiveStart(const s::Module& module, std::string_view key) const {
  const s::Value* v = resolved_.Get(module.Name, key);
  if (v == nullptr) {
    base::Fatal(fmt::format("conf: {}.{} was not declared or not resolved", module.Name, key));
  }
  if (v->Field->Restart) {
    base::Fatal(fmt::format("conf: {}.{} waits for a restart: it is read as loaded, never live",
                            module.Name, key));
  }
  return *v;
}

namespace {

// A refusal worded for a person: it names the setting when the failure is about one.
s::Refusal Valueless(const Modules& mods, std::string_view failure) {
  std::string best;
  for (const auto& m : mods) {
    for (const s::Field& f : m->Fields) {
      std::string n = f.Name();
      if (n.size() <= best.size() || failure.size() <= n.size()) continue;
      if (failure.substr(0, n.size()) != n) continue;
      char next = failure[n.size()];
      if (next == ' ' || next == ':') best = std::move(n);
    }
  }
  if (!best.empty()) {
    return s::invalidf(
        "the configuration holds no valid {} now: correct it there, or set it again (quav "
        "config set {} \u2026)",
        best, best);
  }
  return s::invalidf("the configuration cannot be read now: correct its entrypoint.json");
}

}  // namespace

LiveReader Config::Live(const s::Module& module, std::string_view key) {
  s::Value loaded = LiveStart(module, key);
  std::shared_ptr<const Config> self = shared_from_this();
  std::string mod = module.Name;
  std::string k(key);
  return [self, loaded, mod, k]() -> s::Value {
    try {
      if (std::optional<s::Value> v = self->Current(mod, k)) return std::move(*v);
    } catch (const std::exception&) {
    }
    return loaded;
  };
}

LiveReader Config::LiveOrError(const s::Module& module, std::string_view key) {
  s::Value loaded = LiveStart(module, key);
  std::shared_ptr<const Config> self = shared_from_this();
  std::string mod = module.Name;
  std::string k(key);
  return [self, loaded, mod, k]() -> s::Value {
    std::optional<s::Value> v;
    try {
      v = self->Current(mod, k);
    } catch (const std::exception& e) {
      throw Valueless(self->mods_, e.what());
    }
    if (v) return std::move(*v);
    return loaded;
  };
}

std::vector<std::string> Flags(const Modules& modules) {
  std::vector<std::string> out{"config"};
  for (const auto& m : modules) {
    for (const s::Field& f : m->Fields) {
      if (f.Scope == s::Scope::kHost && f.Kind != s::Kind::kTable) out.push_back(f.Flag());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quav::conf
