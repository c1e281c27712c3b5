#include "app/internal/adopt/adopt.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/owners/owners.h"
#include "app/internal/platform/process.h"
#include "app/internal/store/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "plydoc/canon.h"
#include "plydoc/parse.h"

namespace quav::adopt {

namespace {

using nlohmann::json;

// The largest document read: qel's entrypoint.json, its installs.json, the marker.
constexpr size_t kDocumentMax = 16 << 20;
// The largest included file copied.
constexpr size_t kIncludeMax = 16 << 20;
// How deep a document read here may nest.
constexpr int kDepthMax = 128;

// The identifier of qel's macOS app, asked to quit before its data is taken.
constexpr std::string_view kFormerBundle = "com.morwick.qel";

bool Exists(const std::string& path) { return base::LstatErrno(path) == 0; }

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A JSON text as a tree, nesting bounded; the reader's own message when it is not JSON.
json ParseBounded(std::string_view text) {
  base::json::Reader r(text, kDepthMax);
  r.SkipValue();
  r.Next();
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw base::Error(e.what());
  }
}

// "2026-12-30T05:03:20.5Z": UTC, the fraction to the nanosecond without trailing zeros.
std::string FormatNano(base::Time t) {
  std::string s = base::FormatRFC3339(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
            1'000'000'000;
  if (ns <= 0 || s.empty() || s.back() != 'Z') return s;
  std::string frac = fmt::format("{:09d}", ns);
  while (frac.back() == '0') frac.pop_back();
  s.insert(s.size() - 1, "." + frac);
  return s;
}

// A document read whole; nothing when it is not there.
std::optional<std::string> ReadOptional(const std::string& path, size_t limit) {
  try {
    return base::ReadRegularFile(path, limit);
  } catch (const std::exception& e) {
    if (base::IsErrno(e, ENOENT)) return std::nullopt;
    throw;
  }
}

// qel's entrypoint.json as an object; an empty one when there is none.
json ReadConfig(const std::string& folder) {
  const std::string path = base::JoinPath(folder, "entrypoint.json");
  std::optional<std::string> text = ReadOptional(path, kDocumentMax);
  if (!text) return json::object();
  json doc;
  try {
    doc = ParseBounded(*text);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("adopt: {}: {}", path, e.what()), std::current_exception());
  }
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) {
    throw base::Error(fmt::format("adopt: {}: not an object of settings modules", path));
  }
  return doc;
}

// host.data_dir when it is a non-empty absolute path.
std::optional<std::string> DataDirOf(const json& config) {
  auto host = config.find("host");
  if (host == config.end() || !host->is_object()) return std::nullopt;
  auto dir = host->find("data_dir");
  if (dir == host->end() || !dir->is_string()) return std::nullopt;
  std::string d = dir->get<std::string>();
  if (d.empty() || !base::IsAbsPath(d)) return std::nullopt;
  return d;
}

std::string LocalAppData(const Options& o) {
  std::string d = o.Getenv("LOCALAPPDATA");
  return d.empty() ? base::JoinPath({o.Home, "AppData", "Local"}) : d;
}

// qel's own command line program: the first absolute regular file among the paths of its
// installs.json and the platform's usual places.
std::optional<std::string> FormerCommand(const Options& o, const std::string& data) {
  std::vector<std::string> candidates;
  try {
    if (auto text = ReadOptional(base::JoinPath(data, "installs.json"), kDocumentMax)) {
      json installs = ParseBounded(*text);
      if (installs.is_array()) {
        for (const json& i : installs) {
          auto p = i.is_object() ? i.find("path") : i.end();
          if (i.is_object() && p != i.end() && p->is_string()) {
            candidates.push_back(p->get<std::string>());
          }
        }
      }
    }
  } catch (const std::exception&) {
    // An unreadable list names no install.
  }
  if (o.OS == "darwin") {
    candidates.push_back(base::JoinPath({o.Home, ".local", "bin", "qel"}));
    candidates.push_back(
        base::JoinPath({o.Applications, "qel.app", "Contents", "Resources", "bin", "qel"}));
  } else if (o.OS == "windows") {
    candidates.push_back(base::JoinPath({LocalAppData(o), "Programs", "qel", "bin", "qel.exe"}));
  } else {
    candidates.push_back(base::JoinPath({o.Home, ".local", "bin", "qel"}));
  }
  for (const std::string& c : candidates) {
    if (!c.empty() && base::IsAbsPath(c) && IsFile(c)) return c;
  }
  return std::nullopt;
}

// Everything that could start qel again or still write its data: its autostart, its app, its
// host, its processes. Failures are only logged.
void StopFormer(const Options& o, const base::Context& ctx, const std::string& data) {
  for (const std::exception_ptr& e : detail::removeAutostart(o, ctx))
    detail::logf(o, base::TextOf(e));
  if (o.OS == "darwin") {
    const std::string script =
        fmt::format("if application id \"{0}\" is running then tell application id \"{0}\" to quit",
                    kFormerBundle);
    try {
      detail::run(o, ctx, 20 * base::kSecond, "osascript", {"-e", script});
    } catch (const std::exception& e) {
      detail::logf(o, fmt::format("qel's app did not quit: {}", e.what()));
    }
  }
  if (auto command = FormerCommand(o, data)) {
    try {
      detail::run(o, ctx, 30 * base::kSecond, *command, {"host", "stop"});
    } catch (const std::exception& e) {
      detail::logf(o, e.what());
    }
  }
  try {
    if (o.OS == "windows") {
      detail::run(o, ctx, 20 * base::kSecond, "taskkill", {"/IM", "qel.exe", "/F"});
    } else if (o.OS != "darwin") {
      detail::run(o, ctx, 20 * base::kSecond, "pkill", {"-x", "qel"});
    }
  } catch (const std::exception&) {
    // No process of that name is the usual answer.
  }
}

// Waits until no other process holds the writer lock of the owner folder's store.
void WaitFree(const Options& o, const base::Context& ctx, const std::string& folder) {
  base::TimeSource& clock = ctx.clock();
  const base::Instant deadline = clock.Steady() + o.Wait;
  for (;;) {
    if (!store::WriterActive(folder)) return;
    if (clock.Steady() >= deadline) {
      throw base::Error(ErrStillRunning, fmt::format("{} ({}): quit qel, then start quav again",
                                                     ErrStillRunning.text, folder));
    }
    if (!clock.SleepFor(ctx, o.Poll)) throw base::ContextError(ctx);
  }
}

void WriteMarker(const std::string& path, const Marker& m) {
  detail::writeFile(path, detail::markerText(m));
}

void WriteJSON(const std::string& path, const json& value) {
  detail::writeFile(path, value.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// Every string of the tree that begins with "@file:", depth first.
void FileRefs(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with("@file:")) out.push_back(s.substr(6));
  } else if (v.is_object() || v.is_array()) {
    for (const json& e : v) FileRefs(e, out);
  }
}

// An include's target read as the configuration reads it, as JSON: a .json, .yaml, .yml or .toml
// document within the include bound.
json ReadDocument(const std::string& path) {
  std::optional<std::string_view> format = plydoc::formatOf(path);
  if (!format || *format == "env") {
    throw base::Error("not a document the configuration reads (.json, .yaml, .yml or .toml)");
  }
  const std::string bytes = base::ReadRegularFile(path, kIncludeMax);
  plydoc::checkUTF8(path, bytes);
  return ParseBounded(plydoc::formatJSON(plydoc::parseByFormat(*format, path, bytes)));
}

// The includes inside a document taken from dir, made absolute: they name the same files from
// wherever the document's value now stands.
void AbsoluteRefs(json& v, const std::string& dir) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with("@file:") && !base::IsAbsPath(s.substr(6))) {
      v = "@file:" + base::JoinPath(dir, s.substr(6));
    }
  } else if (v.is_object() || v.is_array()) {
    for (json& e : v) AbsoluteRefs(e, dir);
  }
}

// The configuration's includes that would name nothing from this program's folder: those that
// were not copied and are not absolute. Each one's value is carried in its place when its target
// reads, else the setting is left out; a line says which.
class Carrier {
 public:
  Carrier(const Options& o, const std::string& former, const std::vector<std::string>& copied)
      : o_(o),
        former_(former),
        copied_(copied.begin(), copied.end()),
        entrypoint_(base::JoinPath(o.Dir, "entrypoint.json")) {}

  void Walk(json& v, const std::string& where) {
    if (v.is_object()) {
      std::vector<std::string> gone;
      for (auto& [k, member] : v.items()) {
        if (!Keep(member, where.empty() ? k : where + "." + k)) gone.push_back(k);
      }
      for (const std::string& k : gone) v.erase(k);
    } else if (v.is_array()) {
      std::vector<size_t> gone;
      for (size_t i = 0; i < v.size(); ++i) {
        if (!Keep(v[i], fmt::format("{}[{}]", where, i))) gone.push_back(i);
      }
      for (auto i = gone.rbegin(); i != gone.rend(); ++i) v.erase(*i);
    }
  }

 private:
  // False when the value is to be left out.
  bool Keep(json& v, const std::string& where) {
    if (!v.is_string()) {
      Walk(v, where);
      return true;
    }
    const std::string text = v.get<std::string>();
    if (!text.starts_with("@file:")) return true;
    const std::string rest = text.substr(6);
    if (base::IsAbsPath(rest) || copied_.contains(base::CleanPath(rest))) return true;
    const std::string target = base::JoinPath(former_, rest);
    try {
      json value = ReadDocument(target);
      AbsoluteRefs(value, base::DirPath(target));
      v = std::move(value);
    } catch (const std::exception& e) {
      detail::logf(o_,
                   fmt::format("{}: {} is left out of {}: {}", where, text, entrypoint_, e.what()));
      return false;
    }
    detail::logf(o_, fmt::format("{}: {} lies outside qel's configuration folder: its value is "
                                 "written into {} in place of the include",
                                 where, text, entrypoint_));
    return true;
  }

  const Options& o_;
  const std::string& former_;
  const std::set<std::string> copied_;
  const std::string entrypoint_;
};

}  // namespace

Former FormerDirs(std::string_view os, const std::string& home, const GetenvFunc& getenv) {
  if (os == "darwin") {
    std::string d = base::JoinPath({home, "Library", "Application Support", "qel"});
    return {d, d};
  }
  auto or_default = [&](const std::string& name, std::vector<std::string_view> fallback,
                        bool absolute_only) {
    std::string v = getenv(name);
    if (v.empty() || (absolute_only && !base::IsAbsPath(v))) return base::JoinPath(fallback);
    return v;
  };
  if (os == "windows") {
    return {base::JoinPath(or_default("LOCALAPPDATA", {home, "AppData", "Local"}, false), "qel"),
            base::JoinPath(or_default("APPDATA", {home, "AppData", "Roaming"}, false), "qel")};
  }
  return {base::JoinPath(or_default("XDG_DATA_HOME", {home, ".local", "share"}, true), "qel"),
          base::JoinPath(or_default("XDG_CONFIG_HOME", {home, ".config"}, true), "qel")};
}

namespace detail {

void logf(const Options& o, std::string_view text) {
  if (o.Log != nullptr) *o.Log << "quav: " << text << '\n' << std::flush;
}

Options defaults(Options o) {
  if (!o.Getenv) {
    o.Getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v != nullptr ? v : "");
    };
  }
  if (!o.Look) {
    GetenvFunc getenv = o.Getenv;
    o.Look = [getenv](const std::string& name) -> std::optional<std::string> {
      try {
        return platform::LookPath(name, getenv("PATH"));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  if (!o.Run) {
    GetenvFunc getenv = o.Getenv;
    o.Run = [getenv](const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) {
      std::string path;
      try {
        path = platform::LookPath(program, getenv("PATH"));
      } catch (const std::exception&) {
        return mcpconnect::Ran{"", std::current_exception()};
      }
      return mcpconnect::RunProgram(ctx, path, args, platform::Environ());
    };
  }
  if (o.Wait <= base::Duration{}) o.Wait = 60 * base::kSecond;
  if (o.Poll <= base::Duration{}) o.Poll = 500 * base::kMillisecond;
  if (!o.Now) o.Now = [] { return base::Now(); };
  if (o.Applications.empty()) o.Applications = "/Applications";
  if (!o.Uninstall) {
    // This build reads no registry: an Apps entry of qel is never found, as on a device that has
    // none.
    o.Uninstall = [](const base::Context&) {};
  }
  return o;
}

std::string markerText(const Marker& m) {
  nlohmann::ordered_json doc;
  doc["former"] = {{"data", m.Former.Data}, {"config", m.Former.Config}};
  doc["data"] = m.Data;
  doc["at"] = FormatNano(m.At);
  doc["removed"] = m.Removed;
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Marker> readMarker(const std::string& path) {
  try {
    return parseMarker(base::ReadRegularFile(path, kDocumentMax));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Marker> parseMarker(std::string_view text) {
  try {
    json doc = ParseBounded(text);
    if (!doc.is_object()) return std::nullopt;
    Marker m;
    const json& former = doc.at("former");
    m.Former.Data = former.at("data").get<std::string>();
    m.Former.Config = former.at("config").get<std::string>();
    m.Data = doc.at("data").get<std::string>();
    std::optional<base::Time> at = base::ParseRFC3339(doc.at("at").get<std::string>());
    if (!at) return std::nullopt;
    m.At = *at;
    m.Removed = doc.at("removed").get<bool>();
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> included(const std::string& folder, const json& config) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& rel) {
    if (rel.empty() || base::IsAbsPath(rel) || rel == "." || rel.starts_with("..")) return;
    if (seen.contains(rel) || !IsFile(base::JoinPath(folder, rel))) return;
    seen.insert(rel);
    out.push_back(rel);
  };
  std::vector<std::string> names;
  try {
    names = base::ListDir(folder);
  } catch (const std::exception&) {
    // No folder: no env files.
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (!name.ends_with(".env")) continue;
    if (::lstat(base::JoinPath(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    add(name);
  }
  std::vector<std::string> refs;
  FileRefs(config, refs);
  for (const std::string& r : refs) add(base::CleanPath(r));
  return out;
}

void writeConfig(const Options& o, const std::string& former_config, json config,
                 const std::string& data) {
  base::MakeDirs(o.Dir, 0700);
  const std::vector<std::string> copied = included(former_config, config);
  for (const std::string& rel : copied) {
    std::string bytes = base::ReadRegularFile(base::JoinPath(former_config, rel), kIncludeMax);
    const std::string to = base::JoinPath(o.Dir, rel);
    base::MakeDirs(base::DirPath(to), 0700);
    writeFile(to, bytes);
  }
  auto host = config.find("host");
  if (host != config.end() && !host->is_object()) {
    throw base::Error(fmt::format("adopt: qel's host settings are not an object in {}",
                                  base::JoinPath(former_config, "entrypoint.json")));
  }
  if (host == config.end()) config["host"] = json::object();
  config["host"]["data_dir"] = data;
  // qel's release address is not this program's.
  auto update = config.find("update");
  if (update != config.end() && update->is_object()) {
    update->erase("url");
    if (update->empty()) config.erase(update);
  }
  // An include left as it was would name another file, or none, from this folder, and the
  // configuration would not load.
  Carrier(o, former_config, copied).Walk(config, "");
  WriteJSON(base::JoinPath(o.Dir, "entrypoint.json"), config);
}

void writeFile(const std::string& path, std::string_view bytes) {
  auto [dir, name] = base::SplitPath(path);
  const std::string tmp =
      base::JoinPath(dir.empty() ? "." : dir, "." + name + "." + base::RandomHex(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw base::ErrnoError("open " + tmp, errno);
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw base::ErrnoError(what + " " + tmp, err);
  };
  if (base::WriteAll(fd, bytes) != 0) fail("write", errno);
  if (::fchmod(fd, 0600) != 0) fail("chmod", errno);
  if (::fsync(fd) != 0) fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::ErrnoError("close " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::ErrnoError("rename " + tmp + " " + path, err);
  }
}

std::string run(const Options& o, const base::Context& ctx, base::Duration limit,
                const std::string& program, const std::vector<std::string>& args) {
  mcpconnect::Ran r = o.Run(ctx.WithTimeout(limit), program, args);
  if (r.Error) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    throw base::Error(fmt::format("{} {}: {}: {}", base::BasePath(program), joined,
                                  base::TextOf(r.Error), base::TrimUnicodeSpace(r.Output)),
                      r.Error);
  }
  return std::move(r.Output);
}

}  // namespace detail

bool Run(const base::Context& ctx, Options o) {
  o = detail::defaults(std::move(o));
  const std::string marker_path = base::JoinPath(o.Dir, "adopted.json");
  if (std::optional<Marker> m = detail::readMarker(marker_path)) {
    if (!m->Removed) {
      try {
        detail::remove(o, ctx, m->Data);
        m->Removed = true;
        try {
          WriteMarker(marker_path, *m);
        } catch (const std::exception&) {
          // The next start repeats a removal that finds nothing left.
        }
      } catch (const std::exception&) {
        // Logged by the removal; tried again at the next start.
      }
    }
    return false;
  }
  for (const char* own : {"entrypoint.json", "owner.json", "owners"}) {
    if (Exists(base::JoinPath(o.Dir, own))) return false;
  }
  const Former former = FormerDirs(o.OS, o.Home, o.Getenv);
  json config = json::object();
  try {
    config = ReadConfig(former.Config);
  } catch (const std::exception& e) {
    detail::logf(o,
                 fmt::format("{}: quav takes qel's data with its own default settings", e.what()));
  }
  const std::string data = DataDirOf(config).value_or(former.Data);
  if (!Exists(base::JoinPath(data, "owner.json")) && !base::IsDir(base::JoinPath(data, "owners"))) {
    return false;
  }
  const owners::Layout layout{.Root = data};
  std::string owner;
  try {
    owner = layout.Current();
  } catch (const std::exception& e) {
    if (!base::Is(e, owners::ErrBeforeOwnerStores)) throw;
    detail::logf(
        o,
        fmt::format("qel's data in {} is from before owner stores: quav does not take it", data));
    return false;
  }
  detail::logf(o, fmt::format("taking on qel's install: its data in {}", data));
  StopFormer(o, ctx, data);
  WaitFree(o, ctx, layout.Dir(owner));
  detail::writeConfig(o, former.Config, std::move(config), data);
  Marker m{.Former = former, .Data = data, .At = o.Now(), .Removed = false};
  WriteMarker(marker_path, m);
  detail::logf(o, fmt::format("quav runs on qel's data now; its configuration is in {}", o.Dir));
  try {
    detail::remove(o, ctx, data);
    m.Removed = true;
    try {
      WriteMarker(marker_path, m);
    } catch (const std::exception&) {
      // The next start repeats a removal that finds nothing left.
    }
  } catch (const std::exception&) {
    // Logged by the removal; tried again at the next start.
  }
  return true;
}

}  // namespace quav::adopt
