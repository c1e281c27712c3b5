// The catalogue the account offers (index.json and package files at plugin.index, a folder or an
// https address): what it offers beside what is installed, the fetch and check of one offered
// package, and the tools the installed plugins give to agents.
#include "server/api/fail/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/plugin/service/internal.h"
#include "app/module/plugin/service/service.h"
#include "app/port/desktop.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/model/codec.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {

constexpr char kIndex[] = "index.json";
// The most bytes the fetch of the index may bring: 1 << 20 is 1048576.
constexpr int64_t kIndexMax = 1 << 20;

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// An empty list of systems means that the plugin runs on all of them.
bool RunsHere(const api::PluginManifest& m) {
  const auto& s = m.GetSystems();
  return s.empty() || std::find(s.begin(), s.end(), kHere) != s.end();
}

// Null reads as an empty string, so a null field and an absent one look the same to the checks
// that follow. Any other token that is not a string is refused.
std::string Str(base::json::Reader& r) {
  base::json::Token t = r.Next();
  if (t == base::json::Token::kNull) return "";
  if (t != base::json::Token::kString) throw base::Error("a string was expected");
  return r.Str();
}

// Reads one package and leaves the reader just after its closing brace. Unknown keys are skipped
// and absent ones keep their defaults: whether the entry can be used is judged in fetchOffered, so
// a poor entry does not spoil the index for other plugins.
OfferedPackage ReadPackage(base::json::Reader& r) {
  using K = base::json::Token;
  OfferedPackage p;
  if (r.Next() != K::kBeginObject) throw base::Error("a package is an object");
  // Each turn starts at a key and must use up exactly that key's value, or the next token would be
  // mistaken for a key.
  for (base::json::Token t = r.Next(); t != K::kEndObject; t = r.Next()) {
    const std::string key = r.Str();
    if (key == "system") {
      p.System = Str(r);
    } else if (key == "arch") {
      p.Arch = Str(r);
    } else if (key == "file") {
      p.File = Str(r);
    } else if (key == "sha256") {
      p.Sha256 = Str(r);
    } else if (key == "size") {
      base::json::Token n = r.Next();
      // Read exactly: 2.5e3 or 1e400 is no count of bytes, whatever a prefix of it reads as.
      std::optional<int64_t> size =
          n == K::kNumber ? base::json::ParseInt64(r.NumberText()) : std::nullopt;
      if (!size) throw base::Error("size is a whole number of bytes");
      p.Size = *size;
    } else {
      r.SkipValue();
    }
  }
  return p;
}

}  // namespace

// Walks the text in one pass and keeps only the offers under "plugins". A null list or manifest
// reads as absent, while a value of the wrong kind throws. An offer without a manifest is still
// handed back here; readIndex is what refuses it.
Index ParseIndex(std::string_view text) {
  using K = base::json::Token;
  base::json::Reader r(text);
  Index idx;
  if (r.Next() != K::kBeginObject) throw base::Error("the index is an object");
  for (base::json::Token t = r.Next(); t != K::kEndObject; t = r.Next()) {
    if (r.Str() != "plugins") {
      r.SkipValue();
      continue;
    }
    base::json::Token list = r.Next();
    if (list == K::kNull) continue;
    if (list != K::kBeginArray) throw base::Error("plugins is a list");
    // Peek leaves the token in place, so the opening brace of the next offer is still there for
    // Next below. The closing bracket is taken after the loop.
    while (r.Peek() != K::kEndArray) {
      Offer o;
      if (r.Next() != K::kBeginObject) throw base::Error("an offer is an object");
      for (base::json::Token m = r.Next(); m != K::kEndObject; m = r.Next()) {
        const std::string key = r.Str();
        if (key == "manifest") {
          if (r.Peek() == K::kNull) {
            r.Next();
            continue;
          }
          o.Manifest = std::make_shared<api::PluginManifest>();
          api::model::ReadJSON(r, api::kPluginManifestDescription, o.Manifest.get());
          // The list is filled in even when the manifest names no grants, so an offered manifest
          // always has one. The fuzz check on ParseIndex holds this rule.
          if (!o.Manifest->Grants) o.Manifest->Grants.emplace();
        } else if (key == "packages") {
          base::json::Token pl = r.Next();
          if (pl == K::kNull) continue;
          if (pl != K::kBeginArray) throw base::Error("packages is a list");
          while (r.Peek() != K::kEndArray) o.Packages.push_back(ReadPackage(r));
          r.Next();
        } else {
          r.SkipValue();
        }
      }
      idx.Plugins.push_back(std::move(o));
    }
    r.Next();
  }
  return idx;
}

namespace {

// The package for this system and processor; none with the reason.
const OfferedPackage* PackageHere(const std::string& name,
                                  const std::vector<OfferedPackage>& packages, std::string* why) {
  // An exact match on the processor wins wherever it stands in the list. Only when there is none
  // does a package without an arch count, as one for every processor. The reason is written only
  // when both passes find nothing.
  for (const auto& p : packages) {
    if (p.System == kHere && p.Arch == kArch) return &p;
  }
  for (const auto& p : packages) {
    if (p.System == kHere && p.Arch.empty()) return &p;
  }
  *why = fmt::format("no package of {} for {}/{}", name, kHere, kArch);
  return nullptr;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// An unset index is no failure: the base and the index both come back empty, and each caller
// decides what that means. Otherwise it throws or gives an index in which each offer has a
// manifest with a name, which is why the callers use o.Manifest without a test.
Service::Fetched Service::readIndex(const base::Context& ctx) {
  Fetched out;
  // The address is asked for at each call and nothing fetched is kept, so a changed setting counts
  // from the next read on.
  out.base = opt_.Index ? std::string(base::TrimUnicodeSpace(opt_.Index())) : "";
  if (out.base.empty()) return out;
  if (opt_.Releases == nullptr) throw fail::PluginNoOfferReader();
  std::string bytes;
  try {
    bytes = opt_.Releases->Fetch(ctx, out.base, kIndex, kIndexMax, nullptr);
  } catch (const std::exception& e) {
    throw fail::PluginOfferUnreadable(out.base, e.what());
  }
  auto idx = std::make_shared<Index>();
  try {
    *idx = ParseIndex(bytes);
  } catch (const std::exception& e) {
    throw fail::PluginOfferNotIndex(out.base, kIndex, e.what());
  }
  // A single offer without a named manifest refuses the whole index.
  for (const Offer& o : idx->Plugins) {
    if (!o.Manifest || o.Manifest->Name.empty())
      throw fail::PluginManifestMissing(out.base, kIndex);
  }
  out.index = idx;
  return out;
}

// Offers that cannot run here are listed as well, with the reason in place of Available, so the
// person sees why.
api::ListOfferedPluginsResult Service::ListOfferedPlugins(const base::Context& ctx,
                                                          const api::ListOfferedPluginsRequest&) {
  Fetched f = readIndex(ctx);
  api::ListOfferedPluginsResult out;
  out.Index = f.base;
  out.Items.emplace();
  if (!f.index) return out;
  std::map<std::string, std::string> installed;
  for (const Row& row : rows("")) {
    std::string version;
    try {
      // An installed plugin whose manifest cannot be read does not fail the listing: it still
      // counts as installed, with an empty version.
      version = ReadManifest(folder(row.name), opt_.HostOwn).GetVersion();
    } catch (const std::exception&) {
    }
    installed[row.name] = version;
  }
  // The cast gives back the Index that readIndex stored. The manifests are shared with the answer
  // and so outlive f.
  for (const Offer& o : static_cast<Index*>(f.index.get())->Plugins) {
    auto item = std::make_shared<api::OfferedPlugin>();
    item->Manifest = o.Manifest;
    // The systems are looked at before the packages, so a plugin made for other systems is
    // explained by those and not by a missing package.
    if (RunsHere(*o.Manifest)) {
      std::string why;
      if (PackageHere(o.Manifest->Name, o.Packages, &why) != nullptr) {
        item->Available = true;
      } else {
        item->Reason = why;
      }
    } else {
      item->Reason = fmt::format("it runs on {}", Joined(o.Manifest->GetSystems()));
    }
    if (auto it = installed.find(o.Manifest->Name); it != installed.end()) {
      item->Installed = it->second;
    }
    out.Items->push_back(std::move(item));
  }
  return out;
}

// The checks that need only the index come before the download; then the bytes, and last the
// manifest inside, are held against the offer. On success the caller owns the unpacked folder and
// must run its Cleanup.
Unpacked Service::fetchOffered(const base::Context& ctx, const std::string& name) {
  Fetched f = readIndex(ctx);
  if (!f.index) throw fail::PluginNoOfferNamed();
  const Offer* offer = nullptr;
  for (const Offer& o : static_cast<Index*>(f.index.get())->Plugins) {
    // When two offers share a name, the first one in the index is taken.
    if (o.Manifest->Name == name) {
      offer = &o;
      break;
    }
  }
  if (offer == nullptr) throw fail::PluginNotOffered(f.base, name);
  if (!RunsHere(*offer->Manifest)) {
    throw fail::PluginRunsOnOtherSystems(name, Joined(offer->Manifest->GetSystems()), kHere,
                                         "offered");
  }
  std::string why;
  const OfferedPackage* p = PackageHere(name, offer->Packages, &why);
  if (p == nullptr) throw fail::PluginNoPackageHere(f.base, why);
  // The listed size is also the bound given to the fetch below, so it has to lie between 1 and
  // kPackageMax before anything is read. The file must be named relative to the base.
  if (p->File.empty() || p->File.starts_with('/') || p->Size < 1 || p->Size > kPackageMax) {
    throw fail::PluginOfferedPackageUnlisted(f.base, name, 256);
  }
  std::string bytes;
  try {
    bytes = opt_.Releases->Fetch(ctx, f.base, p->File, p->Size, nullptr);
  } catch (const std::exception& e) {
    throw fail::PluginOfferedPackageUnreadable(name, p->File, e.what());
  }
  // Length and hash must both agree with the index. The listed hash is lowered first, so AB12 in
  // the index matches ab12 as computed. An entry without a hash matches nothing and is refused
  // here.
  if (static_cast<int64_t>(bytes.size()) != p->Size || base::Sha256Hex(bytes) != Lower(p->Sha256)) {
    throw fail::PluginOfferedPackageDiffers(name, p->File);
  }
  Unpacked u;
  try {
    u = Unpack(bytes);
  } catch (const std::exception& e) {
    throw fail::PluginOfferedPackageBad(name, p->File, e.what());
  }
  // A fault is gathered as text instead of being thrown at once, so that an unreadable manifest
  // and a wrong one both pass through the Cleanup below before the failure leaves.
  std::string detail;
  try {
    api::PluginManifest m = ReadManifest(u.Dir, opt_.HostOwn);
    // The package has to hold what the index announced. An offer of p 1.2 whose package holds p
    // 1.1 is refused with "it holds p 1.1, not p 1.2".
    if (m.Name != name || m.GetVersion() != offer->Manifest->GetVersion()) {
      detail = fmt::format("it holds {} {}, not {} {}", m.Name, m.GetVersion(), name,
                           offer->Manifest->GetVersion());
    }
  } catch (const std::exception& e) {
    detail = e.what();
  }
  if (!detail.empty()) {
    u.Cleanup();
    throw fail::PluginOfferedPackageNotOffer(name, p->File, detail);
  }
  return u;
}

// A store failure is logged and gives an empty list, and a manifest that cannot be read leaves out
// its own plugin alone, so one broken plugin does not take away the tools of the others.
std::vector<port::PluginTool> Service::Tools() {
  std::vector<Row> all;
  try {
    all = rows("");
  } catch (const std::exception& e) {
    log_.Warn("plugin tools not read", {{"err", e.what()}});
    return {};
  }
  std::vector<port::PluginTool> out;
  std::map<std::string, std::string> given;  // tool name to the plugin that gives it
  for (const Row& row : all) {
    api::PluginManifest m;
    try {
      m = ReadManifest(folder(row.name), opt_.HostOwn);
    } catch (const std::exception&) {
      continue;
    }
    if (!row.enabled || opt_.Off || !RunsHere(m)) continue;
    for (const auto& t : m.GetTools()) {
      // A tool name goes to the first plugin in the order of rows(). If p and q both give "search"
      // and p's row comes first, q's "search" is left out with a warning, while q's other tools
      // are still given.
      if (auto it = given.find(t->Name); it != given.end()) {
        log_.Warn("plugin tool left out: another plugin gives one of its name",
                  {{"plugin", row.name}, {"tool", t->Name}, {"given_by", it->second}});
        continue;
      }
      given[t->Name] = row.name;
      out.push_back(port::PluginTool{.Plugin = row.name,
                                     .Name = t->Name,
                                     .Command = Program(folder(row.name), t->GetCommand()),
                                     .BypassEnv = t->GetBypassEnv(),
                                     .Instructions = t->GetInstructions()});
    }
  }
  return out;
}

}  // namespace quav::plugin::service
