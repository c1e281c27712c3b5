// The adapter itself and the launch of a run: features, opening, the command line and the
// environment, the private files that carry the tool servers and the instructions, the
// handshake.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/internal/platform/groups.h"
#include "app/internal/platform/process.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/routines.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::session::harness::claude {
namespace {

// Open falls back to this when the adapter's HandshakeWait is zero or negative, so that a
// handshake has an end even when no wait was set.
constexpr base::Duration kDefaultHandshakeWait = 10 * base::kSecond;

// The folder private tool-server files are made in: $TMPDIR when set, else /tmp.
std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the root is never an empty path.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// The start of a run's private folder's name, before its host's identity.
constexpr std::string_view kLeftPrefix = "quav-claude-";
// mkdtemp's random part.
constexpr size_t kRandomPart = 6;

// The tool servers as the program's --mcp-config file wants them, in the order given.
std::string MCPConfig(const std::vector<ToolServer>& servers) {
  // The ordered kind of JSON keeps keys as they were put in; the plain kind would sort them, and
  // the file's text would no longer follow the servers' order.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const ToolServer& s : servers) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    // Needs a Command of at least one word. {"/bin/quav", "mcp"} becomes the command "/bin/quav"
    // with the args ["mcp"].
    one["command"] = s.Command.front();
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (size_t i = 1; i < s.Command.size(); ++i) args.push_back(s.Command[i]);
    one["args"] = std::move(args);
    // "env" is left out when there are no variables, while "args" is written even when it is an
    // empty list.
    if (!s.Env.empty()) {
      nlohmann::ordered_json env = nlohmann::ordered_json::object();
      for (const auto& [k, v] : s.Env) env[k] = v;
      one["env"] = std::move(env);
    }
    // Keyed by name: a second server of the same name takes the place of the first.
    all[s.Name] = std::move(one);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["mcpServers"] = std::move(all);
  // One line without indentation. The replace handler puts U+FFFD for bytes that are not UTF-8,
  // where the default would throw and stop the launch.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

harness::Features Adapter::Features() {
  harness::Features f;
  f.Messages = true;
  f.HeldRequests = true;
  f.Resume = true;
  f.Fork = true;
  f.Efforts = {"low", "medium", "high", "xhigh", "max"};
  f.Model = true;
  f.Models = {"sonnet", "opus", "haiku"};
  // PermissionMode has a case for each of these names; one added here alone would start as
  // "manual".
  f.Modes = {"plan", "ask", "edits", "dont_ask", "bypass"};
  f.Interrupt = true;
  f.Compact = true;
  f.CompactInstructions = true;
  f.LiveSettings = true;
  f.LiveMode = true;
  f.Goals = false;
  f.Commands = true;
  f.ModeKept = false;
  f.MemoryTaken = true;
  return f;
}

// The refusals come before a run exists, and the conversation is emitted before begin, so a reader
// sees it ahead of whatever the handshake brings.
std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec& in) {
  if (!in.Channel) throw base::Error(ErrNeedsChannel);
  // The environment counts as well as the user: root is refused in bypass, but let through when
  // the run's Env has IS_SANDBOX=1, as the tests show.
  if (in.Mode == "bypass" && rootRefused(in.Env, Euid)) {
    throw Refusal("start", "root_bypass", "Claude Code may not skip permission checks as root");
  }
  // A conversation whose transcript is gone cannot be resumed: start afresh instead of failing.
  RunSpec spec = StartSpec(in, kept);
  // A resumed conversation keeps its own id and leaves this empty. A new or forked one needs an
  // id, which Args passes as --session-id.
  std::string fresh = spec.Resume.empty() ? NewUUID() : std::string();
  auto run = std::make_shared<ClaudeRun>(std::move(spec), Now, std::move(fresh));
  {
    // Held for emitLocked and given up at the end of the block, before begin, since the handshake
    // takes mu itself.
    std::lock_guard lock(run->mu);
    Observation o;
    o.Kind = KindConversation;
    o.Conversation = run->conv;
    run->emitLocked(std::move(o));
  }
  run->begin(HandshakeWait > base::Duration::zero() ? HandshakeWait : kDefaultHandshakeWait);
  return run;
}

// Makes each named file once and remembers its path, so asking for Args again gives the same path
// and ignores the new text. The first call makes the folder and later ones share it. Throws when
// the folder or the file cannot be made.
std::string ClaudeRun::launchFile(const std::string& name, const std::string& what,
                                  const std::string& text) {
  std::lock_guard lock(launchMu);
  if (auto it = launchFiles.find(name); it != launchFiles.end()) return it->second;
  const bool first = launchDir.empty();
  if (first) {
    // mkdtemp writes its random characters over the six X's in place, so afterwards tmpl is the
    // real path. It makes the folder with mode 0700. The host's identity in the name is what
    // SweepLeftFolders goes by later.
    std::string tmpl =
        base::JoinPath(TempRoot(), std::string(kLeftPrefix) + platform::HostIdentity() + "-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw base::ErrnoError("claude: making a private folder for " + what, errno);
    }
    launchDir = tmpl;
  }
  const std::string file = base::JoinPath(launchDir, name);
  try {
    base::CreateFileExclusive(file, text, 0600);
  } catch (const std::exception& e) {
    std::error_code ec;
    // Only what this call made is undone. A folder made just now goes whole, and the next call
    // starts over; an older one stays, because paths to its other files were already handed out.
    // The error code keeps a failed cleanup from hiding the write's own error.
    if (first) {
      std::filesystem::remove_all(launchDir, ec);
      launchDir.clear();
    } else {
      std::filesystem::remove(file, ec);
    }
    throw base::Error("claude: " + what + " could not be written: " + e.what(),
                      std::current_exception());
  }
  // Noted only once written, so a name that failed is tried again on the next call.
  launchFiles[name] = file;
  return file;
}

// Reads back the name launchFile builds: "quav-claude-1234.5678-aB3xZ9" gives "1234.5678". A name
// of any other form gives nullopt, and the sweep passes it over.
std::optional<std::string> LeftBy(std::string_view name) {
  if (!name.starts_with(kLeftPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kLeftPrefix.size());
  // Measured from the end, where the random part has a fixed length. The least is 8: one character
  // of identity, the hyphen and six more; this check also keeps the index from going below zero.
  // In "1234.5678-aB3xZ9", 16 long, the hyphen is looked for at 16 - 6 - 1 = 9.
  if (rest.size() < kRandomPart + 2 || rest[rest.size() - kRandomPart - 1] != '-') {
    return std::nullopt;
  }
  for (char c : rest.substr(rest.size() - kRandomPart)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  std::string_view identity = rest.substr(0, rest.size() - kRandomPart - 1);
  if (!platform::IsHostIdentity(identity)) return std::nullopt;
  return std::string(identity);
}

// Removes a folder only when its name is a run's, the host it names no longer runs, and it is a
// real folder of this user. Returns the paths that are gone; trouble with one folder does not stop
// the others.
std::vector<std::string> SweepLeftFolders() {
  const std::string root = TempRoot();
  std::vector<std::string> removed;
  std::vector<std::string> names;
  try {
    names = base::ListDir(root);
  } catch (const std::exception&) {
    return removed;  // nothing to be seen there, nothing left there
  }
  const uid_t me = ::geteuid();
  for (const std::string& name : names) {
    std::optional<std::string> host = LeftBy(name);
    if (!host || platform::HostRuns(*host)) continue;
    const std::string path = base::JoinPath(root, name);
    // Another user's, or not a folder (a link among them): not this host's to remove.
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and report the folder it points
    // to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) removed.push_back(path);
  }
  return removed;
}

// Does nothing when no folder was made or it was dropped already. A removal that fails is not
// reported; the folder still bears the host's identity, so a sweep after that host is gone can
// take it.
void ClaudeRun::dropLaunchFiles() noexcept {
  std::lock_guard lock(launchMu);
  if (launchDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(launchDir, ec);
  launchDir.clear();
}

// More than a list of words: the tool servers and the instructions are written to files on the
// way, so this throws when launchFile does.
std::vector<std::string> ClaudeRun::Args() {
  std::vector<std::string> a = {"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--permission-prompt-tool",
                                "stdio"};
  if (spec.Assist) {
    const Assist& as = *spec.Assist;
    // The mode matters here: in bypass a server's Bypass values replace those in Env, and the
    // tests show servers without a name or a command dropping out.
    std::vector<ToolServer> servers = harness::Servers(spec.Assist, spec.Mode);
    if (!servers.empty()) {
      // The servers' variables hold keys: they go in a file only this user can read, never on
      // the command line, where every user of the machine could see them.
      a.push_back("--mcp-config");
      a.push_back(launchFile("mcp.json", "the tool servers", MCPConfig(servers)));
    }
    // Allowed tools are named through their server, so without its name and command there is
    // nothing to allow.
    if (!as.Tools.Name.empty() && !as.Tools.Command.empty() && !as.Allow.empty()) {
      std::string allowed;
      for (const std::string& tool : as.Allow) {
        if (!allowed.empty()) allowed += ',';
        // Tools "send" and "read" of the server "quav" become "mcp__quav__send,mcp__quav__read".
        allowed += "mcp__" + as.Tools.Name + "__" + tool;
      }
      a.push_back("--allowedTools");
      a.push_back(std::move(allowed));
    }
    if (!as.Instructions.empty()) {
      // The agent's own instructions are its person's: read from a file of this user's too, not
      // from the command line.
      a.push_back("--append-system-prompt-file");
      a.push_back(launchFile("instructions.md", "the instructions", as.Instructions));
    }
  }
  if (!spec.Effort.empty()) {
    a.push_back("--effort");
    a.push_back(spec.Effort);
  }
  if (!spec.Model.empty()) {
    a.push_back("--model");
    a.push_back(spec.Model);
  }
  if (spec.Profile && !spec.Profile->SettingsPath.empty()) {
    a.push_back("--settings");
    a.push_back(spec.Profile->SettingsPath);
  }
  // With the user source alone, the settings files of an untrusted working folder are not loaded.
  if (!spec.Trusted) {
    a.push_back("--setting-sources");
    a.push_back("user");
  }
  a.push_back("--permission-mode");
  a.push_back(PermissionMode(spec.Mode));
  // Looked at before Resume. A fork resumes its source's conversation but goes on under the fresh
  // id; Through, when set, cuts the source off at that message.
  if (spec.Fork) {
    a.push_back("--resume");
    a.push_back(spec.Fork->Conversation);
    a.push_back("--fork-session");
    if (!spec.Fork->Through.empty()) {
      a.push_back("--resume-session-at");
      a.push_back(spec.Fork->Through);
    }
    a.push_back("--session-id");
    a.push_back(fresh);
  } else if (!spec.Resume.empty()) {
    a.push_back("--resume");
    a.push_back(spec.Resume);
  } else {
    a.push_back("--session-id");
    a.push_back(fresh);
  }
  return a;
}

StringMap ClaudeRun::Env() { return {{"CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true"}}; }

std::vector<std::string> ClaudeRun::Unset() {
  return {"CLAUDECODE",
          "CLAUDE_CODE_ENTRYPOINT",
          "CLAUDE_CODE_SESSION_ID",
          "CLAUDE_CODE_CHILD_SESSION",
          "CLAUDE_CODE_SESSION_ATTENDED",
          "CLAUDE_CODE_MESSAGING_SOCKET",
          "CLAUDE_CODE_MESSAGING_TOKEN",
          "CLAUDE_CODE_EXECPATH",
          "CLAUDE_JOB_DIR",
          "CLAUDE_PID"};
}

void ClaudeRun::handshake(base::Duration wait) {
  // One deadline, from now, for the initialize answer and the settings read after it.
  const base::Context hc = ctx.WithTimeout(wait);
  // A run being closed meanwhile ends quietly: its close reports the end.
  auto failing = [this](const std::string& text) {
    if (!cancel.stop_requested()) fail(text);
  };
  std::pair<std::string, std::shared_ptr<ReplySlot>> sent;
  std::string failed;
  {
    // mu is held for the sending only, never while waiting for the answer. A failure is just noted
    // here and reported once mu is free.
    std::lock_guard lock(mu);
    try {
      sent = requestLocked(hc, "initialize", {});
    } catch (const std::exception& e) {
      failed = std::string("claude: the handshake could not be sent: ") + e.what();
    }
  }
  if (!failed.empty()) {
    failing(failed);
    return;
  }
  std::string raw;
  try {
    raw = await(hc, "initialize", sent.first, sent.second);
  } catch (const std::exception& e) {
    // Whatever ended the run has the end to report, so nothing is added here.
    if (base::Is(e, ErrRunEnded)) return;
    // A Refusal is an answer, and its words are passed on; other errors are told as a missing
    // answer.
    if (const auto* r = base::As<Refusal>(e)) {
      failing("claude: the CLI refused its handshake: " + r->Message);
    } else {
      failing("claude: the CLI did not answer its handshake within " + base::FormatDuration(wait));
    }
    return;
  }

  InitReply init = ReadInit(raw);
  const std::string& reported = init.mode;
  const std::string asked = PermissionMode(spec.Mode);
  // "manual" and "default" name the same mode, so that pair passes; a mode that is not reported
  // passes too. Asked for "bypassPermissions" and told "default", the run fails instead of going
  // on under other permissions.
  if (!reported.empty() && reported != asked && !(asked == "manual" && reported == "default")) {
    failing("claude: the CLI started in permission mode " + reported + ", not " + asked +
            " as asked");
    return;
  }
  std::pair<std::string, std::string> applied;
  try {
    // Shares the deadline with initialize, so it has only the time that is left.
    applied = settings(hc);
  } catch (const std::exception&) {
    // The settings are not known yet; the run starts without them.
  }

  std::lock_guard lock(mu);
  // The run may have ended during the waits. Looked at again under mu, so that no KindReady
  // follows the end.
  if (endedLocked() || cancel.stop_requested()) return;
  commandsLocked(init.commands);
  for (auto& [id, l] : init.levels) levels[id] = std::move(l);
  mode = reported;
  version = init.version;
  model = applied.first;
  ready = true;
  Observation s;
  s.Kind = KindSettings;
  s.Model = applied.first;
  s.Effort = applied.second;
  s.Mode = reported;
  s.Version = init.version;
  Observation r;
  r.Kind = KindReady;
  // Emitted together, so the settings directly precede the ready and nothing gets between them.
  emitLocked(std::vector<Observation>{std::move(s), std::move(r)});
}

std::string PermissionMode(std::string_view mode) {
  if (mode == "plan") return "plan";
  if (mode == "ask") return "manual";
  if (mode == "edits") return "acceptEdits";
  if (mode == "dont_ask") return "dontAsk";
  if (mode == "bypass") return "bypassPermissions";
  // Empty, unknown or differently written modes ("Plan") fall back to the mode that asks.
  return "manual";
}

std::string NewUUID() {
  std::string b = base::RandomBytes(16);
  // The high half of byte 6 becomes the version, 4: 0xff turns into 0x4f.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b: 0xff turns into
  // 0xbf.
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);
  std::string h = base::Hex(b);
  // The 32 hex digits are cut 8-4-4-4-12, which makes 36 characters with the hyphens.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace quav::session::harness::claude
