#include "app/module/session/profile_import.h"

#include <toml++/toml.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/module/session/codex_overlay.h"
#include "app/module/session/profile_draft.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session {
namespace {

using nlohmann::json;

// Each uploaded text is bounded before an adapter reads it.
constexpr size_t kSourceLimit = 1 << 20;
// The harness table is listed on a context of the importer's own.
constexpr base::Duration kListLimit = 10 * base::kSecond;
constexpr size_t kNameMax = 64;

constexpr const char* kHomeMoving[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "HOME", "USERPROFILE"};
constexpr char kMovesHome[] = "it would move the harness's own files, which a profile may not";
constexpr char kApproves[] =
    "who approves what the harness does is the agent's mode, not a profile's";

bool homeMoving(std::string_view key) {
  for (const char* h : kHomeMoving) {
    if (base::EqualFoldAscii(key, h)) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// A kept character of a profile name: a letter, mark or digit of any script, '.', '_' or '-'.
bool nameRune(char32_t c) {
  if (c == '.' || c == '_' || c == '-') return true;
  if (c == base::kRuneError) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The text cut to its first n code points.
std::string firstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

// A JSON text read as a plain value; an unreadable one stands as its text, so that it still
// compares with itself.
json valueOf(const std::string& raw) {
  json v = json::parse(raw, nullptr, false);
  return v.is_discarded() ? json(raw) : v;
}

json objectOf(const harness::JSONValues& members) {
  json o = json::object();
  for (const auto& [k, v] : members) o[k] = valueOf(v);
  return o;
}

// The JSON form of a profile as plain values, `config` left out when asked.
json canonical(const Profile& p, bool with_config) {
  json o = json::object();
  if (!p.Settings.empty()) o["settings"] = objectOf(p.Settings);
  if (!p.Auth.empty()) o["auth"] = objectOf(p.Auth);
  if (with_config && !p.Config.empty()) o["config"] = p.Config;
  if (!p.Env.empty()) o["env"] = p.Env;
  return o;
}

std::string jsonString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

// A TOML value as JSON: tables as objects, arrays as arrays, dates and times as their TOML text.
json tomlJSON(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json o = json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = tomlJSON(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    json arr = json::array();
    for (const toml::node& e : *a) arr.push_back(tomlJSON(e));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;
  n.visit([&](const auto& v) { text << v; });
  return text.str();
}

void leaves(const toml::table& t, const std::string& prefix,
            std::map<std::string, std::string>& out) {
  for (const auto& [k, v] : t) {
    std::string path = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (const auto* sub = v.as_table()) {
      leaves(*sub, path, out);
    } else {
      out[path] = tomlJSON(v).dump();
    }
  }
}

// The settings' env object and its members, when the settings hold one.
std::optional<harness::JSONValues> settingsEnv(const Profile& p) {
  auto it = p.Settings.find("env");
  if (it == p.Settings.end()) return std::nullopt;
  return ObjectMembers(it->second);
}

std::string objectText(const harness::JSONValues& members) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
  return out;
}

// Removes from `vars` what a profile may not set, in byte order of the names.
template <class Map>
void dropVariables(Map& vars, std::vector<harness::ProfileDrop>& drops) {
  for (auto it = vars.begin(); it != vars.end();) {
    const char* reason = homeMoving(it->first)  ? kMovesHome
                         : Forbidden(it->first) ? kApproves
                                                : nullptr;
    if (reason == nullptr) {
      ++it;
      continue;
    }
    drops.push_back({"env." + it->first, reason});
    it = vars.erase(it);
  }
}

Profile profileOf(const harness::ProfileBody& b) {
  Profile p;
  p.Settings = b.Settings;
  p.Auth = b.Auth;
  p.Config = b.Config;
  p.Env = b.Env;
  return p;
}

std::shared_ptr<api::ProfileImportDropped> droppedOf(const harness::ProfileDrop& d) {
  auto out = std::make_shared<api::ProfileImportDropped>();
  out->Key = d.Key;
  out->Reason = d.Reason;
  return out;
}

// The command id of the write after a conflict: within the 128 characters a command id has.
std::string retryID(const std::string& command_id, int attempt) {
  std::string id = command_id.substr(0, 120);
  while (!id.empty() && id.back() == '.') id.pop_back();
  return id + ".r" + std::to_string(attempt);
}

api::ProfileImportStatus statusOf(int s) { return static_cast<api::ProfileImportStatus>(s); }

}  // namespace

// ---- the pieces ----

std::pair<Profile, std::vector<harness::ProfileDrop>> sanitize(Profile p) {
  std::vector<harness::ProfileDrop> drops;
  if (std::optional<harness::JSONValues> env = settingsEnv(p)) {
    const size_t before = env->size();
    dropVariables(*env, drops);
    if (env->empty()) {
      p.Settings.erase("env");
    } else if (env->size() != before) {
      p.Settings["env"] = objectText(*env);
    }
  }
  dropVariables(p.Env, drops);
  return {std::move(p), std::move(drops)};
}

std::map<std::string, std::string> configKeys(const std::string& config) {
  std::map<std::string, std::string> out;
  if (base::TrimUnicodeSpace(config).empty()) {
    out[""] = config;
    return out;
  }
  try {
    toml::table t = toml::parse(config);
    leaves(t, "", out);
  } catch (const toml::parse_error&) {
    out.clear();
    out[""] = config;
  }
  return out;
}

bool sameConfig(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::map<std::string, std::string> ka = configKeys(a), kb = configKeys(b);
  return ka == kb;
}

bool sameProfile(const Profile& a, const Profile& b) {
  return canonical(a, false) == canonical(b, false) && sameConfig(a.Config, b.Config);
}

std::optional<std::string> sameNamed(const ProfileMap& saved, const Profile& p) {
  for (const auto& [name, q] : saved) {
    if (sameProfile(q, p)) return name;
  }
  return std::nullopt;
}

std::map<std::string, std::string> keysOf(const Profile& p) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : p.Settings) {
    std::optional<harness::JSONValues> env = k == "env" ? ObjectMembers(v) : std::nullopt;
    if (env) {
      for (const auto& [name, value] : *env) out["settings.env." + name] = valueOf(value).dump();
    } else {
      out["settings." + k] = valueOf(v).dump();
    }
  }
  for (const auto& [k, v] : p.Auth) out["auth." + k] = valueOf(v).dump();
  if (!p.Config.empty()) {
    for (const auto& [path, v] : configKeys(p.Config)) {
      out[path.empty() ? "config" : "config." + path] = v;
    }
  }
  for (const auto& [k, v] : p.Env) out["env." + k] = jsonString(v);
  return out;
}

std::vector<std::string> diffKeys(const Profile& a, const Profile& b) {
  const std::map<std::string, std::string> ka = keysOf(a), kb = keysOf(b);
  std::set<std::string> out;
  for (const auto& [k, v] : ka) {
    // Values compare as JSON values, so 1.0 and 1 are no difference.
    auto it = kb.find(k);
    if (it == kb.end() || valueOf(it->second) != valueOf(v)) out.insert(k);
  }
  for (const auto& [k, v] : kb) {
    if (!ka.contains(k)) out.insert(k);
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> keptKeys(const Profile& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : keysOf(p)) out.push_back(k);
  return out;
}

std::string profileNameOf(std::string_view suggestion) {
  std::string_view s = base::TrimUnicodeSpace(suggestion);
  std::string out;
  bool run = false;  // inside a run of characters that are not kept
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    const bool bad = r.value == base::kRuneError && r.size == 1;
    if (!bad && nameRune(r.value)) {
      out.append(s.substr(0, r.size));
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
    s.remove_prefix(r.size);
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "profile";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (base::RuneCount(out) > kNameMax) out = firstRunes(out, kNameMax);
  return out;
}

std::string freeName(const std::string& name,
                     const std::function<bool(const std::string&)>& taken) {
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    const size_t room = kNameMax > suffix.size() ? kNameMax - suffix.size() : 0;
    std::string base = name;
    if (base::RuneCount(base) > room) base = firstRunes(base, room);
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
}

std::string fingerprint(const std::string& harness, const std::string& id, const Profile& full) {
  // Members in this order, and every object inside the profile in byte order of its keys.
  std::string text = "{\"Harness\":" + jsonString(harness) + ",\"ID\":" + jsonString(id) +
                     ",\"Profile\":" + canonical(full, true).dump() + "}";
  return base::Sha256Hex(text);
}

std::string tableText(const ProfileTable& table) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  for (const auto& [harness, profiles] : table) {
    w.Key(harness);
    w.BeginObject();
    for (const auto& [name, p] : profiles) {
      w.Key(name);
      w.Raw(EncodeProfile(p));
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// ---- the importer ----

ProfileImporter::ProfileImporter(ProfileImporterOptions opt)
    : harnesses_(opt.Harnesses),
      adapters_(opt.Adapters),
      table_(std::move(opt.ProfileTable)),
      write_(opt.SetProfileTable),
      now_(opt.Now != nullptr ? opt.Now : &base::RealTime()) {}

namespace {

harness::ProfileSource sourceOf(const api::ProfileImportSource* src) {
  harness::ProfileSource out;
  // A file name alone names no text: this device's own files are read.
  if (src == nullptr || (src->GetText().empty() && src->GetAuthText().empty())) return out;
  if (src->GetText().size() > kSourceLimit || src->GetAuthText().size() > kSourceLimit) {
    throw fail::SessionSourceFileTooLarge();
  }
  out.Text = src->GetText();
  out.AuthText = src->GetAuthText();
  out.FileName = src->GetFileName();
  out.Uploaded = true;
  return out;
}

ProfileImporter::Prepared work(const std::string& harness_name, const std::string& adapter,
                               const ProfileMap& saved, const harness::ProfileCandidate& c) {
  ProfileImporter::Prepared w;
  w.c = c;
  w.name = profileNameOf(c.Name);
  w.adapter = adapter;
  w.blocked = c.Blocked;
  if (!c.Build) w.blocked = "it has nothing to import";
  if (w.blocked.empty()) {
    w.preview = sanitize(profileOf(c.Build(true, {}))).first;
    auto [full, drops] = sanitize(profileOf(c.Build(true, c.OptIns)));
    w.full = std::move(full);
    w.drops = std::move(drops);
    try {
      CheckProfile(w.full, harness_name, w.name, adapter);
    } catch (const std::exception& e) {
      w.blocked = e.what();
    }
  }
  w.fingerprint = fingerprint(harness_name, c.ID, w.full);

  auto own = saved.find(w.name);
  if (!w.blocked.empty()) {
    w.status = static_cast<int>(api::ProfileImportStatus::BLOCKED);
  } else if (own != saved.end() && sameProfile(own->second, w.preview)) {
    w.status = static_cast<int>(api::ProfileImportStatus::SAME);
  } else if (std::optional<std::string> other = sameNamed(saved, w.preview)) {
    w.status = static_cast<int>(api::ProfileImportStatus::SAME);
    w.name = *other;
  } else if (own != saved.end()) {
    w.status = static_cast<int>(api::ProfileImportStatus::DIFFERS);
    w.differs = diffKeys(own->second, w.preview);
  } else {
    w.status = static_cast<int>(api::ProfileImportStatus::NEW);
  }
  return w;
}

}  // namespace

std::pair<ProfileTable, std::string> ProfileImporter::readTable() {
  if (!table_) throw fail::SessionHostCannotReadProfiles();
  std::pair<std::string, std::string> read;
  try {
    read = table_();
  } catch (const std::exception& e) {
    throw fail::SessionProfilesCannotRead(e).Because(std::current_exception());
  }
  ProfileTable table;
  const std::string text = trimmed(read.first);
  if (text.empty() || text == "null") return {std::move(table), std::move(read.second)};
  try {
    std::optional<harness::JSONValues> harnesses = ObjectMembers(text);
    if (!harnesses) throw base::Error("the table is not a JSON object of harness names");
    for (const auto& [name, raw] : *harnesses) {
      std::optional<harness::JSONValues> profiles = ObjectMembers(raw);
      if (!profiles) throw base::Error("the profiles of " + name + " are not a JSON object");
      ProfileMap& into = table[name];
      for (const auto& [profile, body] : *profiles) into[profile] = DecodeProfile(body);
    }
  } catch (const std::exception& e) {
    throw fail::SessionProfilesUnreadable(e).Because(std::current_exception());
  }
  return {std::move(table), std::move(read.second)};
}

ProfileImporter::Source ProfileImporter::readSource(const std::string& harness_name,
                                                    const api::ProfileImportSource* src) {
  if (harnesses_ == nullptr) throw fail::SessionHostHasNoHarnessTable();
  Source out;
  std::vector<harness::Info> infos;
  try {
    // Not the request's context: a client that leaves does not cut the listing short.
    infos = harnesses_->List(base::Context().On(*now_).WithTimeout(kListLimit));
  } catch (const std::exception& e) {
    throw fail::SessionHarnessTableCannotRead(e).Because(std::current_exception());
  }
  auto it = std::find_if(infos.begin(), infos.end(),
                         [&](const harness::Info& i) { return i.Name == harness_name; });
  if (it == infos.end()) throw fail::SessionProfileHarnessNotConfigured(harness_name);
  out.info = *it;
  std::shared_ptr<harness::Adapter> adapter =
      adapters_ != nullptr ? adapters_->Find(out.info.Adapter) : nullptr;
  auto* importer = harness::Capability<harness::ProfileImporter>(adapter);
  if (importer == nullptr) {
    throw fail::SessionHarnessRunsWhoseConfigurationProfile(harness_name, out.info.Adapter);
  }
  const harness::ProfileSource source = sourceOf(src);
  try {
    out.read = importer->ReadProfiles(out.info.Env, source);
  } catch (const harness::ProfileRefusal& e) {
    out.bad = e.what();
    out.read.Origin = e.Origin.empty() && source.Uploaded ? "uploaded" : e.Origin;
    return out;
  } catch (const std::exception& e) {
    out.bad = e.what();
    out.read.Origin = source.Uploaded ? "uploaded" : "";
    return out;
  }
  ProfileTable table = readTable().first;
  const ProfileMap& saved = table[out.info.Name];
  for (const harness::ProfileCandidate& c : out.read.Candidates) {
    out.prepared.push_back(work(out.info.Name, out.info.Adapter, saved, c));
  }
  return out;
}

api::PreviewProfileImportResult ProfileImporter::Preview(
    const base::Context&, const api::PreviewProfileImportRequest& req) {
  Source s = readSource(req.Harness, req.Source.get());
  api::PreviewProfileImportResult r;
  r.Harness = s.info.Name;
  r.Adapter = s.info.Adapter;
  r.Origin = s.read.Origin;
  r.Candidates.emplace();
  r.Dropped.emplace();
  for (const harness::ProfileDrop& d : s.read.Dropped) r.Dropped->push_back(droppedOf(d));
  if (!s.bad.empty()) {
    r.Error = s.bad;
    return r;
  }
  for (const Prepared& w : s.prepared) {
    auto c = std::make_shared<api::ProfileImportCandidate>();
    c->ID = w.c.ID;
    c->Kind = w.c.Kind;
    c->Name = w.name;
    c->Status = statusOf(w.status);
    c->Models = w.c.Models;
    c->Warnings = w.c.Warnings;
    c->NeedsOptin = w.c.OptIns;
    c->Fingerprint = w.fingerprint;
    c->Dropped.emplace();
    for (const harness::ProfileDrop& d : w.c.Dropped) c->Dropped->push_back(droppedOf(d));
    for (const harness::ProfileDrop& d : w.drops) c->Dropped->push_back(droppedOf(d));
    c->Secret = std::make_shared<api::ProfileImportSecret>();
    c->Secret->Present = w.c.HasSecret;
    if (w.c.HasSecret) {
      c->Secret->Hint = w.c.SecretHint;
      c->Secret->Source = w.c.SecretSource;
    }
    if (!w.c.EnvVar.empty()) c->Secret->EnvVar = w.c.EnvVar;
    if (!w.c.BaseURL.empty()) c->BaseURL = w.c.BaseURL;
    c->KeptKeys.emplace();
    if (!w.blocked.empty()) {
      c->BlockedReason = w.blocked;
    } else {
      c->KeptKeys = keptKeys(w.preview);
    }
    if (!w.differs.empty()) c->Differs = w.differs;
    if (!w.c.Unvalidated.empty()) c->Unvalidated = w.c.Unvalidated;
    r.Candidates->push_back(std::move(c));
  }
  return r;
}

ProfileImporter::Applied ProfileImporter::apply(const std::vector<Planned>& planned,
                                                const ProfileMap& saved,
                                                const harness::Info& info) {
  Applied out;
  out.profiles = saved;
  std::map<std::string, std::string> taken;  // name to the candidate id that took it
  for (const Planned& p : planned) {
    std::string name = p.name.empty() ? p.w->name : p.name;
    if (!IsProfileName(name)) throw fail::SessionProfileNameMalformed(name);
    if (auto t = taken.find(name); t != taken.end()) {
      throw fail::SessionCandidatesShareName(t->second, p.candidate_id, name);
    }
    taken[name] = p.candidate_id;
    api::ProfileOutcome outcome;
    auto own = out.profiles.find(name);
    if (own == out.profiles.end()) {
      outcome = api::ProfileOutcome::CREATED;
    } else if (sameProfile(own->second, p.body)) {
      outcome = api::ProfileOutcome::UNCHANGED;
    } else if (p.on_conflict == static_cast<int>(api::ProfileConflict::SKIP)) {
      outcome = api::ProfileOutcome::SKIPPED;
    } else if (p.on_conflict == static_cast<int>(api::ProfileConflict::OVERWRITE)) {
      outcome = api::ProfileOutcome::REPLACED;
    } else if (std::optional<std::string> same = sameNamed(out.profiles, p.body)) {
      outcome = api::ProfileOutcome::UNCHANGED;
      name = *same;
      taken[name] = p.candidate_id;
    } else {
      name = freeName(name, [&](const std::string& n) { return out.profiles.contains(n); });
      outcome = api::ProfileOutcome::CREATED;
    }
    if (outcome == api::ProfileOutcome::CREATED || outcome == api::ProfileOutcome::REPLACED) {
      try {
        CheckProfile(p.body, info.Name, name, info.Adapter);
      } catch (const std::exception& e) {
        throw fail::SessionProfileChoiceBad(e).Because(std::current_exception());
      }
      taken[name] = p.candidate_id;
      out.profiles[name] = p.body;
      out.changed = true;
    }
    out.names.emplace_back(p.candidate_id, name);
    out.outcomes.push_back(static_cast<int>(outcome));
  }
  return out;
}

api::ImportProfilesResult ProfileImporter::Import(const base::Context&,
                                                  const api::ImportProfilesRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  if (req.GetChoices().empty()) throw fail::SessionImportNamesNoCandidates();
  Source s = readSource(req.Harness, req.Source.get());
  if (!s.bad.empty()) throw fail::SessionSourceCannotRead(s.bad);

  std::map<std::string, const Prepared*> index;
  for (const Prepared& w : s.prepared) index[w.c.ID] = &w;
  std::set<std::string> chosen;
  std::vector<Planned> planned;
  for (const std::shared_ptr<api::ProfileImportChoice>& choice : req.GetChoices()) {
    // A null entry chooses nothing, and no candidate has the empty id.
    const std::string id = choice ? choice->CandidateID : "";
    auto found = index.find(id);
    if (!choice || found == index.end()) throw fail::SessionCandidateNotSourcePreviewAgain(id);
    if (!chosen.insert(id).second) throw fail::SessionCandidateNamedTwice(id);
    const Prepared& w = *found->second;
    if (!w.blocked.empty()) throw fail::SessionCandidateCannotImported(id, w.blocked);
    if (choice->Fingerprint != w.fingerprint) throw fail::SessionCandidateNotWhatPreviewShowed(id);
    for (const std::string& k : choice->GetOptIns()) {
      if (std::find(w.c.OptIns.begin(), w.c.OptIns.end(), k) == w.c.OptIns.end()) {
        throw fail::SessionCandidateHasNoOpt(id, k);
      }
    }
    Planned p;
    p.candidate_id = id;
    p.name = trimmed(choice->GetName());
    p.on_conflict = static_cast<int>(choice->GetOnConflict());
    p.w = &w;
    p.body = sanitize(profileOf(w.c.Build(choice->WithSecret.value_or(true), choice->GetOptIns())))
                 .first;
    planned.push_back(std::move(p));
  }

  const port::Held<port::ProfileTableWrites> write = write_.Hold();
  if (!write) throw fail::SessionHostDoesNotImportProfiles();
  std::lock_guard lock(mu_);
  for (int attempt = 1;; ++attempt) {
    auto [table, revision] = readTable();
    Applied applied = apply(planned, table[s.info.Name], s.info);
    api::ImportProfilesResult r;
    r.Results.emplace();
    for (size_t i = 0; i < applied.names.size(); ++i) {
      auto one = std::make_shared<api::ProfileImportResult>();
      one->CandidateID = applied.names[i].first;
      one->Name = applied.names[i].second;
      one->Outcome = static_cast<api::ProfileOutcome>(applied.outcomes[i]);
      r.Results->push_back(std::move(one));
    }
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, now_->Now());
    if (!applied.changed) return r;
    table[s.info.Name] = std::move(applied.profiles);
    const std::string text = tableText(table);
    const std::string write_id = attempt == 1 ? command_id : retryID(command_id, attempt);
    try {
      write->SetProfileTable(write_id, text, revision);
      return r;
    } catch (const std::exception& e) {
      // Another writer moved the configuration on since the read: read, apply and write once
      // more.
      const auto* typed = base::As<fail::Error>(e);
      if (attempt == 1 && typed != nullptr && typed->Code() == api::Code::VERSION_CONFLICT) {
        continue;
      }
      throw;
    }
  }
}

}  // namespace quav::session
