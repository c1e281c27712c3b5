/*
 * Brings a harness program's server entry to a wanted state, or reports its state. Manager::Status
 * and Manager::Apply walk the programs; status builds the environment, finds the program, has read
 * fetch the entry and classes it, and apply acts on that class through change. The environment and
 * path travel on in a Found, so the reading and the changes address the same configuration. A
 * failed read or change is kept beside its row and gathered by Failures, and the pass goes on with
 * the next program.
 */
#include "app/internal/mcpconnect/mcpconnect.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "app/internal/platform/process.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::mcpconnect {

namespace {

namespace json = base::json;

// The name of the server entry in every harness's configuration.
constexpr const char* kServer = "quav";

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The last element of a path, taking both separators: a configuration may have been written on
// either kind of system.
std::string_view BaseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// An entry such as quav mcp --profile x does not pass; as connected, Ours and gone all rest on
// this test, it counts as foreign and is left alone.
bool OnlyMcp(const Entry& e) { return e.Args.size() == 1 && e.Args[0] == "mcp"; }

// The value of the last NAME= entry of env; nothing when there is none or it is empty.
std::optional<std::string> LastValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& e : env) {
    // The size test keeps e[name.size()] in range, and the '=' keeps HOME from matching
    // HOMEDIR=/x.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = e.substr(name.size() + 1);
    }
  }
  // The last entry decides even when it is empty: HOME=/a followed by HOME= gives nothing, not /a.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string EnvValue(const Program& p, const char* name) {
  auto it = p.Env.find(name);
  return it == p.Env.end() ? std::string() : it->second;
}

// The readers of the two configurations' shapes. Members they do not know are skipped whole, so
// a large file costs no memory beyond its text.

[[noreturn]] void Shape(std::string_view what) { throw base::Error(std::string(what)); }

// A text, or "" for null.
std::string ReadText(json::Reader& r, std::string_view what) {
  json::Token t = r.Next();
  if (t == json::Token::kNull) return {};
  if (t != json::Token::kString) Shape(fmt::format("{} is not a text", what));
  return r.Str();
}

// A list of texts, or none for null.
std::vector<std::string> ReadTexts(json::Reader& r, std::string_view what) {
  std::vector<std::string> out;
  json::Token t = r.Next();
  if (t == json::Token::kNull) return out;
  if (t != json::Token::kBeginArray) Shape(fmt::format("{} is not a list", what));
  for (t = r.Next(); t != json::Token::kEndArray; t = r.Next()) {
    if (t == json::Token::kNull) {
      // A null keeps its place as an empty text, so ["mcp", null] counts as two arguments and not
      // as the lone mcp.
      out.emplace_back();
    } else if (t == json::Token::kString) {
      out.push_back(r.Str());
    } else {
      Shape(fmt::format("{} holds something other than texts", what));
    }
  }
  return out;
}

// Calls member(name) for each member of the object that comes next, which must consume the
// member's value. False for null.
template <class Fn>
bool ReadObject(json::Reader& r, std::string_view what, Fn member) {
  json::Token t = r.Next();
  if (t == json::Token::kNull) return false;
  if (t != json::Token::kBeginObject) Shape(fmt::format("{} is not an object", what));
  for (t = r.Next(); t != json::Token::kEndObject; t = r.Next()) {
    // Inside an object the reader gives only keys and the object's end.
    std::string key = r.Str();
    // The name is copied out before this call, which moves the reader on. A value left unread here
    // would be taken for the next name.
    member(key);
  }
  return true;
}

// An object with command and args; nothing for null.
std::optional<Entry> ReadServer(json::Reader& r, std::string_view what) {
  // An object without command and args gives an empty Entry, not nothing: a codex transport that
  // has a url instead is still an entry, and status classes it as foreign rather than none.
  Entry e;
  bool there = ReadObject(r, what, [&](const std::string& key) {
    if (key == "command") {
      e.Command = ReadText(r, "command");
    } else if (key == "args") {
      e.Args = ReadTexts(r, "args");
    } else {
      r.SkipValue();
    }
  });
  if (!there) return std::nullopt;
  return e;
}

void ReadEnd(json::Reader& r) {
  if (r.Next() != json::Token::kEnd) Shape("more than one value");
}

}  // namespace

// For display and not for comparing: one argument "a b" and two arguments "a" and "b" give the
// same text.
std::string Entry::Text() const {
  std::string s = Command;
  for (const std::string& a : Args) {
    s += ' ';
    s += a;
  }
  return Trimmed(s);
}

bool Joined(std::string_view adapter, std::string_view command) {
  // Without this test an unknown adapter whose command has its own name, such as dsh, would pass
  // the comparison at the end.
  if (adapter != "claude" && adapter != "codex") return false;
  std::string name = base::AsciiLower(BaseName(command));
  // Each ending is tried once, in this order. claude.cmd.exe loses .exe, then .cmd, and matches;
  // claude.exe.cmd does not end in .exe when that is tried, loses .cmd and stays claude.exe.
  for (std::string_view ending : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      name.resize(name.size() - ending.size());
    }
  }
  return name == adapter;
}

bool Ours(const Entry& e) {
  if (!OnlyMcp(e)) return false;
  std::string name = base::AsciiLower(BaseName(e.Command));
  return name == "quav" || name == "quav.exe";
}

bool gone(const Entry& e) {
  // A command without an absolute path is looked up when it is run, so its absence at this place
  // would prove nothing.
  if (!OnlyMcp(e) || !base::IsAbsPath(e.Command)) return false;
  struct stat st;
  if (::stat(e.Command.c_str(), &st) == 0) return false;
  // Only an absence counts: a folder that cannot be searched says nothing of the program.
  return errno == ENOENT || errno == ENOTDIR;
}

std::vector<Program> Distinct(const std::vector<Program>& programs) {
  std::vector<Program> out;
  std::set<std::string> seen;
  for (const Program& p : programs) {
    std::string key = p.Adapter;
    for (const std::string& part : {p.Path, EnvValue(p, "CLAUDE_CONFIG_DIR"),
                                    EnvValue(p, "CODEX_HOME"), EnvValue(p, "HOME")}) {
      // The zero byte keeps the parts apart: without it "ab", "c" and "a", "bc" would give the
      // same key.
      key += '\0';
      key += part;
    }
    if (seen.insert(std::move(key)).second) out.push_back(p);
  }
  return out;
}

std::optional<Entry> ClaudeEntry(std::string_view text, std::string_view server) {
  json::Reader r(text);
  std::optional<Entry> entry;
  ReadObject(r, "the file", [&](const std::string& key) {
    if (key != "mcpServers") {
      r.SkipValue();
      return;
    }
    ReadObject(r, "mcpServers", [&](const std::string& name) {
      if (name == server) {
        // A later entry of the same name replaces an earlier one, and a later null clears it. A
        // second mcpServers object without the name leaves what was found.
        entry = ReadServer(r, "mcpServers." + std::string(server));
      } else {
        r.SkipValue();
      }
    });
  });
  ReadEnd(r);
  return entry;
}

Entry CodexEntry(std::string_view output) {
  json::Reader r(output);
  std::optional<Entry> entry;
  // ReadObject takes null for an absent object, so null is turned away here; Peek leaves the token
  // for ReadObject to take.
  if (r.Peek() != json::Token::kBeginObject) Shape("not an object");
  ReadObject(r, "the output", [&](const std::string& key) {
    if (key == "transport") {
      entry = ReadServer(r, "transport");
    } else {
      r.SkipValue();
    }
  });
  ReadEnd(r);
  if (!entry) Shape("no transport");
  return *entry;
}

// What status found of one program: the status, and for a program that was found where it
// is, the environment it runs with and the entry its configuration holds.
struct Manager::Found {
  mcpconnect::Status status;
  std::exception_ptr error;  // the entry could not be read
  std::string path;
  std::vector<std::string> env;
  std::optional<Entry> entry;
};

std::vector<std::string> Manager::env(const Program& p) const {
  std::vector<std::string> out = Env;
  for (const auto& [name, value] : p.Env) {
    std::string prefix = name + "=";
    // The '=' in the prefix spares longer names, and all entries of the name go, so the program
    // cannot pick up an older duplicate.
    std::erase_if(out,
                  [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    out.push_back(prefix + value);
  }
  return out;
}

Ran Manager::run(const base::Context& ctx, const std::string& path,
                 const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  // The time starts anew for each call: replacing a stale codex entry takes a get, a remove and an
  // add, each with its own Limit.
  base::Context call = ctx.WithTimeout(Limit);
  if (Run) return Run(call, path, args, env);
  return RunProgram(call, path, args, env);
}

std::optional<Entry> Manager::read(const base::Context& ctx, const Program& p,
                                   const std::string& path,
                                   const std::vector<std::string>& env) const {
  if (p.Adapter == "codex") {
    Ran ran = run(ctx, path, {"mcp", "get", kServer, "--json"}, env);
    if (ran.Error) {
      // codex reports a missing entry as a failed call, told from other failures by this text
      // alone. Taking another failure for a missing entry would let apply add one without knowing
      // what is there.
      if (ran.Output.find("No MCP server") != std::string::npos) return std::nullopt;
      throw base::Error(fmt::format("codex mcp get {}: {}: {}", kServer, base::TextOf(ran.Error),
                                    Trimmed(ran.Output)),
                        ran.Error);
    }
    try {
      return CodexEntry(ran.Output);
    } catch (const std::exception&) {
      throw base::Error(fmt::format("codex mcp get {} --json: not the JSON it writes: {}", kServer,
                                    Trimmed(ran.Output)),
                        std::current_exception());
    }
  }
  if (p.Adapter == "claude") {
    std::string dir;
    // The folder comes from the environment the program runs with, not from this process's, so
    // that the file read here is the one claude's own add and remove change.
    if (auto d = LastValue(env, "CLAUDE_CONFIG_DIR")) {
      dir = *d;
    } else if (auto h = LastValue(env, "HOME")) {
      dir = *h;
    } else {
      dir = Home;
    }
    std::string file = base::JoinPath(dir, ".claude.json");
    std::string text;
    try {
      text = base::ReadRegularFile(file, kClaudeConfigMax);
    } catch (const std::exception& e) {
      // Only an absent file means that there is no entry; any other failure to read goes up, so
      // apply changes nothing.
      if (base::IsErrno(e, ENOENT)) return std::nullopt;
      throw;
    }
    try {
      return ClaudeEntry(text);
    } catch (const std::exception&) {
      throw base::Error(fmt::format("{} is not JSON claude wrote", file), std::current_exception());
    }
  }
  throw base::Error(fmt::format("mcpconnect: {} is not a harness this joins", p.Adapter));
}

Manager::Found Manager::status(const base::Context& ctx, const Program& p) const {
  Found f;
  f.status.Name = p.Name;
  f.status.Adapter = p.Adapter;
  f.env = env(p);
  std::optional<std::string> path;
  // A LookPath hook decides for paths with a slash too; the checks below are then not made.
  if (LookPath) {
    path = LookPath(p.Path, f.env);
  } else if (p.Path.find('/') != std::string::npos) {
    // A path is taken as it is, when it names a program that can run.
    struct stat st;
    // A folder can carry the execute permission as well, hence the test for a regular file.
    if (::stat(p.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(p.Path.c_str(), X_OK) == 0) {
      path = p.Path;
    }
  } else {
    try {
      // A PATH among the program's own variables decides the search, since f.env already holds it.
      path = platform::LookPath(p.Path, LastValue(f.env, "PATH").value_or(""));
    } catch (const std::exception&) {
      // Not found: a state, not a failure.
    }
  }
  if (!path) {
    f.status.State = kMissing;
    f.status.Detail = p.Path + " is not found";
    return f;
  }
  f.path = *path;
  try {
    f.entry = read(ctx, p, f.path, f.env);
  } catch (const std::exception&) {
    f.error = std::current_exception();
    return f;
  }
  // The exact match has to be tested before Ours, which also accepts Exe when its base name is
  // quav and would make a working entry stale.
  if (!f.entry) {
    f.status.State = kNone;
  } else if (f.entry->Command == Exe && OnlyMcp(*f.entry)) {
    f.status.State = kConnected;
  } else if (Ours(*f.entry) || gone(*f.entry)) {
    f.status.State = kStale;
    f.status.Detail = f.entry->Text();
  } else {
    f.status.State = kForeign;
    f.status.Detail = f.entry->Text();
  }
  return f;
}

void Manager::change(const base::Context& ctx, const Program& p, const std::string& path,
                     const std::vector<std::string>& env, bool add) const {
  std::vector<std::string> args;
  // The other branch means codex: read has thrown for any other adapter before apply comes here.
  // The "--" ends the harness's options, so Exe and mcp are taken as the command to run.
  if (p.Adapter == "claude") {
    args =
        add ? std::vector<std::string>{"mcp", "add", "--scope", "user", kServer, "--", Exe, "mcp"}
            : std::vector<std::string>{"mcp", "remove", "--scope", "user", kServer};
  } else {
    args = add ? std::vector<std::string>{"mcp", "add", kServer, "--", Exe, "mcp"}
               : std::vector<std::string>{"mcp", "remove", kServer};
  }
  Ran ran = run(ctx, path, args, env);
  if (!ran.Error) return;
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  throw base::Error(fmt::format("{} {}: {}: {}", BaseName(p.Path), joined, base::TextOf(ran.Error),
                                Trimmed(ran.Output)),
                    ran.Error);
}

mcpconnect::Status Manager::apply(const base::Context& ctx, const Program& p, bool on,
                                  std::exception_ptr* error) const {
  Found f = status(ctx, p);
  mcpconnect::Status& s = f.status;
  // What the configuration holds is unknown, so nothing is changed and State stays empty.
  if (f.error) {
    *error = f.error;
    return s;
  }
  if (s.State == kMissing || s.State == kForeign) return s;
  const std::string old = s.Detail;
  // A stale entry goes whether or not one is wanted; with on, the add below then puts the right
  // one in its place.
  if (s.State == kStale || (s.State == kConnected && !on)) {
    try {
      change(ctx, p, f.path, f.env, false);
    } catch (const std::exception&) {
      *error = std::current_exception();
      return s;
    }
    // Set before the add is tried: if that fails, the row must say none, because the old entry is
    // already gone.
    s.State = kNone;
    s.Detail.clear();
  }
  if (on && s.State == kNone) {
    try {
      change(ctx, p, f.path, f.env, true);
    } catch (const std::exception&) {
      *error = std::current_exception();
      // The removed entry's text, such as /gone/bin/quav mcp, stays visible in the row; it is
      // empty when there was no entry to begin with.
      s.Detail = old;
      return s;
    }
    s.State = kConnected;
    s.Detail.clear();
  }
  return s;
}

namespace {

// The failures of a pass, one line each.
class Failures {
 public:
  void Add(const std::string& name, const std::exception_ptr& e) {
    if (!text_.empty()) text_ += '\n';
    text_ += fmt::format("{}: {}", name, base::TextOf(e));
    // The first failure becomes the cause of the joined error, so a caller can still test for its
    // kind, such as an exceeded deadline.
    if (!first_) first_ = e;
  }
  std::exception_ptr Error() const {
    if (text_.empty()) return nullptr;
    return std::make_exception_ptr(base::Error(text_, first_));
  }

 private:
  std::string text_;
  std::exception_ptr first_;
};

}  // namespace

Pass Manager::Status(const base::Context& ctx, const std::vector<Program>& programs) const {
  Pass out;
  Failures failures;
  for (const Program& p : programs) {
    Found f = status(ctx, p);
    if (f.error) {
      // Here an unreadable entry is shown as none with the failure as its detail, whereas Apply
      // passes the row on with an empty State.
      f.status.State = kNone;
      f.status.Detail = base::TextOf(f.error);
      failures.Add(p.Name, f.error);
    }
    out.Statuses.push_back(std::move(f.status));
  }
  out.Error = failures.Error();
  return out;
}

Pass Manager::Apply(const base::Context& ctx, const std::vector<Program>& programs, bool on) const {
  Pass out;
  Failures failures;
  for (const Program& p : programs) {
    std::exception_ptr error;
    // The row is added even when the change failed, so Statuses keeps the order and number of the
    // programs.
    out.Statuses.push_back(apply(ctx, p, on, &error));
    if (error) failures.Add(p.Name, error);
  }
  out.Error = failures.Error();
  return out;
}

}  // namespace quav::mcpconnect
