// The plugin manifest and its rules, what a plugin may be granted, which operation a request
// addresses, the path rules of programs written in a manifest, and the folder copy.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/model/codec.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::service {

namespace {

// Turns the text of a plugin.json into a checked api::PluginManifest, or throws an error whose
// text tells which rule was broken. ReadManifest loads the file from the plugin's folder and hands
// its text to ParseManifest, which runs the rules in a fixed order, so the first broken one is
// reported. Grants and requests are resolved through tables built once from the two route lists:
// Ops() goes from name to row, Names() from row back to name, and OpOf depends on both using the
// same row addresses. CopyTree walks a folder and opens its files through OpenOwn, as ReadManifest
// does, so both read regular files and nothing else.
constexpr char kFile[] = "plugin.json";
// The most bytes of a manifest read from disk: a manifest is a few kilobytes.
constexpr size_t kManifestMax = 1 << 20;

// Plain range tests, independent of the locale; the bytes of a multi-byte UTF-8 character fail
// both.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z][a-z0-9]{0,31}$
bool PluginName(std::string_view s) {
  // The empty test has to come first, as s[0] is read after it. "web2" passes; "2web", "Web" and
  // "my_tool" do not.
  if (s.empty() || s.size() > 32 || !Lower(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return Lower(c) || Digit(c); });
}

// ^[a-z][a-z0-9_-]{0,31}$
bool ToolName(std::string_view s) {
  // Differs from PluginName in the later characters alone: "web_search-2" passes, "_web" does not.
  if (s.empty() || s.size() > 32 || !Lower(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; });
}

// True for an empty text as well as for one of spaces, so a command of "  " is refused like a
// missing one.
bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Every operation of both service lists by "service.Op".
const std::map<std::string, const routes::Op*, std::less<>>& Ops() {
  // Built at the first call, which the language makes safe between threads, and not freed, so it
  // stays usable while the process exits. It keeps the address of each row, so the loops below
  // must bind rows by reference and the rows must live as long as the process.
  static const auto* ops = [] {
    auto* m = new std::map<std::string, const routes::Op*, std::less<>>();
    for (auto list : {routes::HostServices, routes::ServerServices}) {
      for (const routes::Service& s : list) {
        for (const routes::Op& op : s.Ops) {
          // emplace keeps the entry already there: if both lists held the same "service.Op", the
          // row of HostServices would stand.
          m->emplace(fmt::format("{}.{}", s.Name, op.Name.view()), &op);
        }
      }
    }
    return m;
  }();
  return *ops;
}

// Walks the lists instead of Ops(), so a service that has no operations still counts as a taken
// name.
bool ServiceName(std::string_view name) {
  for (auto list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      if (s.Name == name) return true;
    }
  }
  return false;
}

// One matcher over both lists, made at first use. OpOf looks up its answer by address in Names(),
// so it has to be built from the same lists as Ops().
const routes::Matcher& Router() {
  static const routes::Matcher* m =
      new routes::Matcher(routes::NewMatcher({routes::HostServices, routes::ServerServices}));
  return *m;
}

// The name of each operation of the table, by its row.
const std::unordered_map<const routes::Op*, std::string>& Names() {
  // The inverse of Ops(). A row that lost its place there to an equal name is missing here too,
  // and OpOf then answers nullopt for it.
  static const auto* names = [] {
    auto* m = new std::unordered_map<const routes::Op*, std::string>();
    for (const auto& [name, op] : Ops()) m->emplace(op, name);
    return m;
  }();
  return *names;
}

// A Windows device name, in any case and with any extension.
bool Reserved(std::string_view elem) {
  // Cuts at the first dot, not the last: "nul.tar.gz" is judged as "nul". Without a dot, find
  // gives npos and the whole element is taken.
  std::string stem(elem.substr(0, elem.find('.')));
  // toupper is undefined for a negative value, which a plain char above 127 can be; hence the cast
  // to unsigned char.
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string, std::less<>> names = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
      "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
      "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  return names.contains(stem);
}

// The bytes of the path the request sent, as sent (before any "?").
std::string_view RawPath(std::string_view target) {
  std::string_view p = base::http::EscapedPath(target);
  return p;
}

// The bytes a path keeps unescaped in its usual form.
bool KeptInPath(unsigned char c) {
  // The slash is kept, so separators stay as they are, while a space, '%', '?' and '(' are not in
  // the set and get escaped.
  return std::isalnum(c) != 0 ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The decoded path escaped the usual way.
std::string Escaped(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      // Upper-case hex: a space becomes %20 and '(' becomes %28. OpOf compares this text byte for
      // byte with what was sent, so the case of the digits matters.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether the path as sent is a valid escaping of its own: then a form other than the usual one
// was chosen on purpose (an escaped slash, say), and it is not read as the decoded path.
bool ValidEscaping(std::string_view raw) {
  // Judges single bytes: '%' passes by itself and its hex digits pass as alphanumerics. A raw
  // space or '<' makes the answer false, and OpOf then goes on to match the request.
  for (unsigned char c : raw) {
    if (c == '%' || KeptInPath(c) ||
        std::string_view("!'()*[]").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// The rules for tools and for the browser extension. dir is the plugin's folder on disk, needed to
// look for the extension's own manifest.json. The failures leave out the file's name, because
// ParseManifest puts "plugin.json: " in front of them.
void CheckGives(const std::string& dir, const api::PluginManifest& m) {
  std::set<std::string> seen;
  for (const auto& t : m.GetTools()) {
    // An entry of the list can be a null pointer. It is refused in the words an empty name would
    // get, before anything reads through it.
    if (!t)
      throw base::Error(
          "tool \"\": a unique name, a-z then a-z, 0-9, _ or -, at most 32, not quav");
    // insert runs last, so seen holds valid names alone; a second "web" fails because insert
    // reports it as already there.
    if (!ToolName(t->Name) || t->Name == "quav" || !seen.insert(t->Name).second) {
      throw base::Error(
          fmt::format("tool {}: a unique name, a-z then a-z, 0-9, _ or -, at most 32, not quav",
                      base::Quote(t->Name)));
    }
    const auto& cmd = t->GetCommand();
    // The order guards cmd[0], which may be read only once the command is known not to be empty.
    // "./bin/x" passes and "./../x" fails; a bare name such as "python" is not put through Local.
    if (cmd.empty() || Blank(cmd[0]) || (cmd[0].starts_with("./") && !Local(cmd[0]))) {
      throw base::Error(fmt::format(
          "tool {}: command names a program, one written ./ inside the plugin", t->Name));
    }
    // Counts characters rather than bytes, so text in a script of three-byte characters gets the
    // same room as English.
    if (base::RuneCount(t->GetInstructions()) > 4000) {
      throw base::Error(fmt::format("tool {}: instructions are at most 4000 characters", t->Name));
    }
    for (const auto& [k, v] : t->GetBypassEnv()) {
      // An environment entry is written NAME=value, so a '=' inside the name would move the point
      // where the name ends.
      if (k.empty() || k.find_first_of("= \t\n") != std::string::npos) {
        throw base::Error(
            fmt::format("tool {}: bypass_env {} is no variable's name", t->Name, base::Quote(k)));
      }
    }
  }
  if (const auto& b = m.BrowserExtension) {
    if (b->Dir.empty() || !Local(b->Dir)) {
      throw base::Error("browser_extension: dir is a folder inside the plugin");
    }
    const bool host = !b->GetNativeHost().empty();
    const bool command = !b->GetNativeCommand().empty();
    // Both or neither: a host name without a command, or a command without a name, is refused.
    if (host != command) {
      throw base::Error("browser_extension: native_host and native_command go together");
    }
    if (command) {
      const std::string& first = b->GetNativeCommand()[0];
      if (Blank(first) || (first.starts_with("./") && !Local(first))) {
        throw base::Error(
            "browser_extension: native_command names a program, one written ./ inside the plugin");
      }
    }
    std::string d = b->Dir;
    // Local has already refused "./" by itself, so what is left after the cut is not empty.
    if (d.size() > 1 && d.starts_with("./")) d = d.substr(2);
    const std::string file = base::JoinPath({dir, d, "manifest.json"});
    struct stat st {};
    // Asks just that something other than a folder stands there; the extension's manifest is not
    // read.
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      throw base::Error(fmt::format("browser_extension: no manifest.json in {}", b->Dir));
    }
  }
}

}  // namespace

// Judges by the text alone whether a path stays inside the plugin's folder; the disk is not looked
// at. Backslashes, colons and device names are refused on every system, so a manifest gets the
// same verdict wherever it is read.
bool Local(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  std::string_view p = path;
  // The cut comes before the test for a leading slash, so ".//etc" is seen as "/etc" and refused,
  // and "./" becomes empty and is refused too.
  if (p.size() > 1 && p.starts_with("./")) p.remove_prefix(2);
  if (p.empty() || p.front() == '/' || p.find(':') != std::string_view::npos) return false;
  // Goes element by element: "a/CON" gives "a", then "CON", which is refused. The <= lets a
  // trailing slash yield one last empty element, which is skipped.
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(at, end - at);
    if (!elem.empty() && Reserved(elem)) return false;
    at = end + 1;
  }
  // Relies on CleanPath bringing a climb out of the folder to the front of the path. The prefix is
  // tested with its slash, so a name such as "..data" still passes.
  const std::string clean = base::CleanPath(p);
  return clean != ".." && !clean.starts_with("../");
}

// Rewrites the first word when it begins with "./": in "/p", "./bin/tool" becomes "/p/bin/tool".
// Bare program names and the arguments stay as written, and an empty command comes back empty.
std::vector<std::string> Program(const std::string& dir, const std::vector<std::string>& command) {
  std::vector<std::string> out = command;
  if (!out.empty() && out[0].size() > 1 && out[0].starts_with("./")) {
    out[0] = base::CleanPath(base::JoinPath(dir, out[0]));
  }
  return out;
}

// Whether an operation is refused to plugins whatever their manifest asks. The fixed rules come
// first (whole services, single names, settings, feeds), then the caller's host_own, which may be
// empty. An operation absent from the table can still be banned by its name.
bool Banned(std::string_view op, const std::function<bool(std::string_view)>& host_own) {
  const std::string_view service = op.substr(0, op.find('.'));
  for (std::string_view s : {"link", "admin", "plugin", "identity", "terminal"}) {
    if (service == s) return true;
  }
  // Matched as whole names. The count is part of the type, so a longer list does not compile until
  // the count is raised.
  static constexpr std::array<std::string_view, 15> kNever = {"host.StopHost",
                                                              "host.BackupHost",
                                                              "host.ApplyUpdate",
                                                              "host.RestartHost",
                                                              "host.RestartForUpdate",
                                                              "agent.UpdateAgent",
                                                              "sessions.EditAgent",
                                                              "devices.RemoveDevice",
                                                              "devices.RevokeDevice",
                                                              "devices.ReconnectDevice",
                                                              "devices.DisconnectDevice",
                                                              "session.DeleteSession",
                                                              "session.SetSessionMode",
                                                              "session.CreateSessionPullRequest",
                                                              "webhooks.RotateWebhookSecret"};
  if (std::find(kNever.begin(), kNever.end(), op) != kNever.end()) return true;
  std::string_view path;
  // For an unknown operation the path stays empty, and the two path rules below simply do not
  // apply.
  if (auto it = Ops().find(op); it != Ops().end()) path = it->second->Path.view();
  // These two escape the settings rule alone; the feed rule and host_own can still refuse them.
  const bool excepted = op == "voice.ListAccountSettings" || op == "voice.SwitchVoiceOff";
  const size_t dot = op.find('.');
  const std::string_view own = dot == std::string_view::npos ? "" : op.substr(dot + 1);
  // Looks for "Setting" after the dot, so a service's own name does not count. The path is tested
  // as well, to catch operations whose name does not mention settings.
  if (!excepted && (own.find("Setting") != std::string_view::npos ||
                    path.find("/settings") != std::string_view::npos)) {
    return true;
  }
  if (path.ends_with("/feed")) return true;
  return host_own && host_own(op);
}

// Answers the "service.Op" a request addresses, or nullopt when it matches no operation or its
// path is escaped in an unusual way.
std::optional<std::string> OpOf(const base::http::Request& r) {
  const std::string_view raw = RawPath(r.target);
  // Going on to match takes one of three: the path was sent unescaped, it was escaped the usual
  // way, or it is no valid escaping. "plugins%2Fp" decodes to "plugins/p", whose usual form keeps
  // the slash, so the two differ and the request gets no operation.
  if (raw != r.path && raw != Escaped(r.path) && ValidEscaping(raw)) return std::nullopt;
  const routes::Op* op = Router().Match(r.method, r.target);
  if (op == nullptr) return std::nullopt;
  auto it = Names().find(op);
  if (it == Names().end()) return std::nullopt;
  return it->second;
}

// Throws when the value does not fit the setting's kind. An empty value passes for any kind, even
// an enum that does not list it, and "text" has no rule. The failure does not name the setting;
// ParseManifest adds that.
void CheckValue(const api::PluginSettingSpec& spec, std::string_view value) {
  if (value.empty()) return;
  const std::string& kind = spec.Kind;
  if (kind == "bool") {
    if (value != "true" && value != "false") {
      throw base::Error(fmt::format("{} is not true or false", base::Quote(value)));
    }
  } else if (kind == "number") {
    // strtod needs a terminated string, which a view does not promise, hence the copy. It takes
    // the longest number at the front: "12abc" passes with end after the 12, while "abc" leaves
    // end at the start and is refused.
    const std::string v(value);
    char* end = nullptr;
    errno = 0;
    std::strtod(v.c_str(), &end);
    if (end == v.c_str()) throw base::Error(fmt::format("{} is not a number", base::Quote(value)));
  } else if (kind == "enum") {
    const auto& choices = spec.GetChoices();
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      std::string joined;
      for (const auto& c : choices) joined += (joined.empty() ? "" : ", ") + c;
      throw base::Error(fmt::format("{} is not one of {}", base::Quote(value), joined));
    }
  }
}

// dir matters just for a browser_extension, whose folder is looked up on disk. Failures thrown
// here begin with "plugin.json: ", and the tests compare them word for word, so both the wording
// and the order of the checks are fixed by them.
api::PluginManifest ParseManifest(std::string_view text, const std::string& dir,
                                  const std::function<bool(std::string_view)>& host_own) {
  api::PluginManifest m;
  try {
    base::json::Reader r(text);
    // With unknown keys refused, a misspelt key is an error instead of a setting silently ignored.
    api::model::ReadJSON(r, api::kPluginManifestDescription, &m,
                         api::model::ReadOptions{.refuse_unknown = true});
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("{}: {}", kFile, e.what()));
  }
  // Grants is present from here on, empty when the manifest has none.
  if (!m.Grants) m.Grants.emplace();
  if (!PluginName(m.Name)) {
    throw base::Error(fmt::format("{}: name must be a-z then a-z or 0-9, at most 32", kFile));
  }
  if (ServiceName(m.Name) || m.Name == "store") {
    throw base::Error(fmt::format("{}: {} is a service of the host", kFile, base::Quote(m.Name)));
  }
  if (m.GetCommand().empty() && m.GetTools().empty() && !m.BrowserExtension) {
    throw base::Error(
        fmt::format("{}: a plugin has a command, tools or a browser_extension", kFile));
  }
  // Tells an absent command from an empty one: "command":[] beside a valid tool gets past the
  // check above and is refused here, while tools without a command are accepted.
  if (m.Command && (m.Command->empty() || Blank((*m.Command)[0]))) {
    throw base::Error(fmt::format("{}: command names a program", kFile));
  }
  if (base::RuneCount(m.GetSummaryEn()) > 200 || base::RuneCount(m.GetSummaryZh()) > 200) {
    throw base::Error(fmt::format("{}: a summary is at most 200 characters", kFile));
  }
  if (m.GetTools().size() > 4) throw base::Error(fmt::format("{}: at most 4 tools", kFile));
  // Compared exactly: an absent or empty runs_on passes, "Any" does not.
  if (const std::string& on = m.GetRunsOn(); !on.empty() && on != "any" && on != "secretary_host") {
    throw base::Error(fmt::format("{}: runs_on is any or {}", kFile, "secretary_host"));
  }
  if (m.GetSettings().size() > 24) throw base::Error(fmt::format("{}: at most 24 settings", kFile));
  for (const std::string& s : m.GetSystems()) {
    if (s != "darwin" && s != "linux" && s != "windows") {
      throw base::Error(fmt::format("{}: systems are {}", kFile, "darwin, linux, windows"));
    }
  }
  try {
    CheckGives(dir, m);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("{}: {}", kFile, e.what()));
  }
  for (const auto& g : m.GetGrants()) {
    const std::string op = g ? g->Op : "";
    // A null grant turns into the name "", which is no operation. This check precedes Banned, so
    // Banned sees known operations and has their paths to judge. Whether a grant is optional plays
    // no part.
    if (!Ops().contains(op)) {
      throw base::Error(
          fmt::format("{}: grant {} names no operation of the host", kFile, base::Quote(op)));
    }
    if (Banned(op, host_own))
      throw base::Error(fmt::format("{}: no plugin is given {}", kFile, op));
  }
  std::set<std::string> names;
  for (const auto& s : m.GetSettings()) {
    const std::string name = s ? s->Name : "";
    std::string bare = name;
    // Underscores are dropped before the name rule, so "api_key" is judged as "apikey" and they do
    // not count towards the 32. Uniqueness uses the full name: "a_b" and "ab" are two settings.
    std::erase(bare, '_');
    const std::string kind = s ? s->Kind : "";
    const bool kind_ok = kind == "bool" || kind == "number" || kind == "text" ||
                         (kind == "enum" && s && !s->GetChoices().empty());
    // An absent place is fine, but a place given as "" is refused.
    const bool place_ok = !s || !s->Place || *s->Place == "plugins" || *s->Place == "secretary";
    if (!PluginName(bare) || !names.insert(name).second || !kind_ok || !place_ok) {
      throw base::Error(fmt::format(
          "{}: setting {}: a unique name, kind bool, enum (with choices), number or text, place "
          "plugins or secretary",
          kFile, base::Quote(name)));
    }
    // s is not null here: a null entry has the empty name, which the check above has already
    // refused.
    try {
      CheckValue(*s, s->GetDefaultValue());
    } catch (const std::exception& e) {
      throw base::Error(fmt::format("{}: setting {}: default {}", kFile, name, e.what()));
    }
  }
  return m;
}

namespace {

// A plugin's files are read and copied by one rule: folders and regular files. A link is never
// followed (the copy leaves it out, the manifest's read refuses it), and a pipe or a device is
// never opened, so that none can hold an install. The refusal of such an entry, named by its
// path.
class OddEntry : public base::Error {
 public:
  // Carries the code ErrOddEntry besides its text. Being a type of its own lets ReadManifest pass
  // it on while it rewords other failures.
  OddEntry(const std::string& path, mode_t mode)
      : base::Error(ErrOddEntry,
                    S_ISLNK(mode)
                        ? fmt::format("{} is a symbolic link: a plugin holds its own files", path)
                        : fmt::format("{} is neither a folder nor a file", path)) {}
};

// The regular file at path, open for reading; never opened through a final link, nor blocking
// on a pipe put there after its look. Throws OddEntry, or base::ErrnoError.
base::Fd OpenOwn(const std::string& path, const struct stat& seen) {
  // seen is the caller's lstat of the path. Refusing by it first means a pipe or device found
  // there is not even opened.
  if (!S_ISREG(seen.st_mode)) throw OddEntry(path, seen.st_mode);
  // The entry may be swapped between the lstat and this open. O_NOFOLLOW then fails with ELOOP on
  // a link, O_NONBLOCK returns at once on a pipe, and O_NOCTTY keeps a terminal from becoming the
  // process's own.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) throw OddEntry(path, S_IFLNK);
    throw base::ErrnoError("open " + path, errno);
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the check holds for the very file that will be read.
  if (::fstat(fd.get(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) throw OddEntry(path, st.st_mode);
  // Non-blocking was for the open alone.
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// A file that is missing, a folder, unreadable or too long gives one and the same failure, "no
// plugin.json in" the folder. A link, pipe or device keeps its own text, and so do the rules'
// failures, as ParseManifest runs outside the try.
api::PluginManifest ReadManifest(const std::string& dir,
                                 const std::function<bool(std::string_view)>& host_own) {
  const std::string path = base::JoinPath(dir, kFile);
  std::string text;
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw base::ErrnoError("lstat " + path, errno);
    // A folder of that name is a manifest missing, not an entry of another kind.
    if (S_ISDIR(st.st_mode)) throw base::Error("a folder");
    base::Fd fd = OpenOwn(path, st);
    // Asks for one byte past the limit, which tells a file of exactly 1048576 bytes, accepted,
    // from a longer one, refused.
    if (base::ReadAll(fd.get(), text, kManifestMax + 1) != 0 || text.size() > kManifestMax) {
      throw base::Error("unreadable");
    }
  } catch (const OddEntry&) {
    // This catch must stand before the general one, which would otherwise turn the refusal into
    // "no plugin.json".
    throw;
  } catch (const std::exception&) {
    throw base::Error(fmt::format("no {} in {}", kFile, dir));
  }
  return ParseManifest(text, dir, host_own);
}

namespace {

// Copies one folder and calls itself for those below. under is the path from the top, used to name
// links; leave applies to the names of this level. A failure throws at once, and what was copied
// before it stays on disk.
void CopyInto(const std::string& from, const std::string& to, const std::string& under,
              std::string_view leave, std::vector<std::string>& links) {
  base::MakeDirs(to, 0755);
  ::chmod(to.c_str(), 0755);
  std::vector<std::string> names = base::ListDir(from);
  // Sorted so that the list of links, and which bad entry is reported first, do not depend on the
  // order the disk gives.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!leave.empty() && name == leave) continue;
    const std::string src = base::JoinPath(from, name);
    const std::string dst = base::JoinPath(to, name);
    const std::string rel = under.empty() ? name : under + "/" + name;
    struct stat st {};
    // lstat looks at the link itself; stat would show its target and the link would be copied as a
    // file or folder.
    if (::lstat(src.c_str(), &st) != 0) throw base::ErrnoError("lstat " + src, errno);
    if (S_ISLNK(st.st_mode)) {
      links.push_back(rel);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The empty leave is what keeps the exception to the top: with "state" left out, "sub/state"
      // is still copied.
      CopyInto(src, dst, rel, {}, links);
      continue;
    }
    base::Fd in = OpenOwn(src, st);
    // The mask drops the file-type bits of st_mode and keeps the permissions, so a program stays
    // executable, though the umask may still clear bits. O_NOFOLLOW refuses to write through a
    // link standing at the destination.
    base::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        st.st_mode & 07777));
    if (!out.valid()) throw base::ErrnoError("create " + dst, errno);
    base::CopyAll(in.get(), src, out.get(), dst);
    // Closed by hand because a failed write can surface as late as close, and a destructor could
    // not report it.
    if (int err = out.Close(); err != 0) throw base::ErrnoError("close " + dst, err);
  }
}

}  // namespace

// Answers the links left out, by their path from the top, such as "sub/odd". An empty leave omits
// nothing.
std::vector<std::string> CopyTree(const std::string& from, const std::string& to,
                                  std::string_view leave) {
  std::vector<std::string> links;
  CopyInto(from, to, "", leave, links);
  return links;
}

}  // namespace quav::plugin::service
