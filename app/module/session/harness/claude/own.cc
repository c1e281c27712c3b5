// The slash commands the adapter answers itself, each a short turn of its own.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/claude/render.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
namespace rj = base::record_json;

// A block of a user message's content.
struct SpokenBlock {
  std::string Text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"text", &SpokenBlock::Text, rj::kLenient}};
};

// A side_question response.
struct SideAnswer {
  std::string Response;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"response", &SideAnswer::Response, rj::kLenient}};
};

// A rewind_files response; its counts are read by countOf.
struct RewindLine {
  // Stays false when the response is no object or lacks the field, so an unreadable answer is
  // treated as one that cannot rewind.
  bool CanRewind = false;
  std::string Error;
  std::vector<std::string> FilesChanged;  // an entry that is not a text reads as ""
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"canRewind", &RewindLine::CanRewind, rj::kLenient},
                 rj::Member{"error", &RewindLine::Error, rj::kLenient},
                 rj::Member{"filesChanged", &RewindLine::FilesChanged, rpcjson::kEach<std::string>,
                            rj::kLenient}};
};

// An mcp_authenticate response.
struct SignInLine {
  std::string AuthURL;
  // A response with an address but without this flag counts as needing no sign-in; mcpLogin asks
  // for both.
  bool RequiresUserAction = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"authUrl", &SignInLine::AuthURL, rj::kLenient},
                 rj::Member{"requiresUserAction", &SignInLine::RequiresUserAction, rj::kLenient}};
};

// Bounds a whole command, not one request: with /mcp disable all, the status calls and every
// toggle share these 30 s.
constexpr base::Duration kCommandWait = 30 * base::kSecond;
constexpr base::Duration kQuestionWait = 180 * base::kSecond;
// Counted in runes with the ellipsis included: a message of 100 letters is kept as 79 letters and
// the ellipsis.
constexpr size_t kSaidShown = 80;

constexpr std::string_view kMcpUsage =
    "Use /mcp, /mcp reconnect <server>, /mcp enable <server> or /mcp disable <server>, all in "
    "place of a server for each one; or /mcp login <server> for one that asks a sign-in.";
constexpr std::string_view kRewindUsage =
    "Use /rewind for your messages, /rewind N for what putting the files back before message N "
    "changes, then /rewind N confirm.";

std::string_view trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The whitespace-separated words of s.
std::vector<std::string_view> fields(std::string_view s) {
  // The words are views into s, so the text behind s must outlive them.
  std::vector<std::string_view> out;
  // npos while between words, else the offset of the current word's first byte. For "a  bc" it is
  // 0, then npos from offset 1, then 3.
  size_t start = std::string_view::npos;
  size_t at = 0;
  while (at < s.size()) {
    base::Rune r = base::DecodeRune(s.substr(at));
    if (base::IsUnicodeSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    // Steps by whole runes, so that a space of several bytes is recognised. The loop ends only
    // because a size is at least 1, also for a byte that is not valid UTF-8.
    at += r.size;
  }
  // A last word with no space after it has not been pushed by the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// s trimmed, its first word taken off its front, trimmed again.
std::string_view rest(std::string_view s) {
  // Trimming first puts the first word at offset 0, so its length is just what has to be cut.
  // Spaces inside the remainder are kept: "/mcp  disable  my  server" gives "disable  my  server".
  s = trim(s);
  std::vector<std::string_view> words = fields(s);
  if (words.empty()) return {};
  return trim(s.substr(words[0].size()));
}

// Every run of white space made one space, the ends trimmed.
std::string collapse(std::string_view s) {
  std::string out;
  for (std::string_view w : fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The words of a user message: its plain text, or the first text block that is not one of the
// host's input blocks (those begin with "<").
std::string spoken(std::string_view content_json) {
  // With false as the last argument a parse error throws nothing; it gives a discarded value,
  // which is neither string nor array and so ends as no words.
  json j = json::parse(content_json, nullptr, false);
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_array()) return {};
  for (const json& block : j) {
    // A block that cannot be read becomes an empty one, and the check below passes over it.
    std::string text = ReadObject<SpokenBlock>(block).value_or(SpokenBlock{}).Text;
    if (!text.empty() && text.front() != '<') return text;
  }
  return {};
}

// Either sign of a compaction rules the turn out. Other slash commands still count here; words()
// drops them itself.
bool ownTurn(TurnSource source, const TurnState& t) {
  return source == SourcePerson && !t.compact && t.command != "compact";
}

std::optional<int64_t> decimal(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is removed by hand. What follows must then
  // not be a minus, or "+-1" would read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "2x" gives 2 with the end short of
  // the text, and is refused. A number too large for int64_t sets err.
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view plural(int64_t n, std::string_view one, std::string_view more) {
  return n == 1 ? one : more;
}

}  // namespace

const std::vector<harness::Command>& ownCommands() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Each name needs its branch in controlCommand.
  static const std::vector<harness::Command> commands = {
      {"mcp",
       "Show the MCP servers, or reconnect, enable, disable or sign in one",
       "[reconnect|enable|disable <server>|all | login <server>]",
       {}},
      {"status", "Show the version, session, model and connections", "", {}},
      {"memory", "Show the instruction files and auto-memory claude reads", "", {}},
      {"skills", "Show the skills claude has, and which are on", "", {}},
      {"hooks", "Show the hooks claude runs", "", {}},
      {"permissions", "Show the allow, ask and deny rules", "", {}},
      {"diff",
       "Show the changes in the working tree, and the branch's commits beyond its base",
       "",
       {}},
      {"plan", "Show the plan written in plan mode", "", {}},
      {"btw",
       "Ask a side question; neither it nor its answer joins the conversation",
       "<question>",
       {}},
      {"rewind",
       "Put the files back as they were before one of your messages; the conversation stays",
       "[N [confirm]]",
       {}},
  };
  return commands;
}

// Takes off one slash at most, so "//x y" gives "/x" and "y", and a text without a slash is read
// the same way. Empty text gives two empty strings.
std::pair<std::string, std::string> commandLine(std::string_view text) {
  std::vector<std::string_view> words = fields(text);
  if (words.empty()) return {};
  std::string_view name = words[0];
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return {std::string(name), words.size() == 1 ? std::string() : std::string(rest(text))};
}

// Empty stands for a turn that is not the person's own message; a message of theirs without
// readable words gives "(no words)", so the two can be told apart.
std::string said(std::string_view content_json, TurnSource source, const TurnState& t) {
  if (!ownTurn(source, t)) return {};
  // Collapsed before it is clipped, so that runs of white space do not use up the limit.
  std::string text = clipRunes(collapse(spoken(content_json)), kSaidShown);
  return text.empty() ? "(no words)" : text;
}

// Unlike said, keeps the length and the inner white space, and gives nothing for any command:
// "/review src" has a said text but no words.
std::string words(std::string_view content_json, TurnSource source, const TurnState& t) {
  if (!ownTurn(source, t) || !t.command.empty()) return {};
  return std::string(trim(spoken(content_json)));
}

// Only builds the function; nothing is sent until runControl's task calls it. Names match whole
// and by case. Arguments to the commands made with ask are ignored, so "/plan extra words" is
// /plan.
std::optional<CommandFunc> ClaudeRun::controlCommand(const std::string& text) {
  auto [name, args] = commandLine(text);
  if (name == "status") return ask("get_status", renderStatus);
  if (name == "memory") return ask("get_memory_dialog", renderMemory);
  if (name == "skills") return ask("get_skills_dialog", renderSkills);
  if (name == "hooks") return ask("get_hooks_listing", renderHooks);
  if (name == "permissions") return ask("list_permission_rules", renderPermissions);
  if (name == "diff") return ask("get_workspace_diff", renderDiff);
  if (name == "plan") return ask("get_plan", renderPlan);
  if (name == "btw") {
    // The arguments are copied in because the function runs on another task after this call has
    // returned. The run is held by a bare pointer and must outlive that task.
    return CommandFunc([this, args = args](const base::Context& c) {
      return CommandAnswer{btw(c, args), {}};
    });
  }
  if (name == "rewind") {
    return CommandFunc([this, args = args](const base::Context& c) { return rewind(c, args); });
  }
  if (name == "mcp") {
    return CommandFunc([this, args = args](const base::Context& c) { return mcp(c, args); });
  }
  return std::nullopt;
}

// Throws ErrNotAtPrompt with the state untouched, or opens a turn and returns at once; the answer
// follows as observations from the task started below.
void ClaudeRun::runControl(const base::Context&, const std::string& name, CommandFunc fn) {
  // The command's own context: below the run's, so that the run's end cancels it, and cancelled
  // by an interrupt through t.control.
  auto scope = std::make_shared<base::CancelScope>(ctx);
  // The deadline sits below scope, so dc ends at whichever comes first: the interrupt, the run's
  // end or the time limit.
  const base::Context dc =
      scope->context().WithTimeout(name == "btw" ? kQuestionWait : kCommandWait);
  std::string id;
  {
    std::lock_guard lock(mu);
    // Checked under the same lock that opens the turn, so two commands cannot both find the prompt
    // free.
    if (endedLocked() || !ready || tuning || !turn.empty() || pending) {
      throw base::Error(ErrNotAtPrompt);
    }
    // Counted only after the check, so a refused command uses up no id.
    ++turns;
    id = fmt::format("t{}", turns);
    turn = id;
    // Clears what the last turn left; command and control must be set after this line.
    t = TurnState{};
    t.command = name;
    t.control = [scope] { scope->Cancel(); };
    forgetTextsLocked();
    Observation o;
    o.Kind = KindTurnOpened;
    o.TurnID = id;
    // Emitted before the task exists, so the opening comes ahead of the result.
    emitLocked(std::move(o));
  }

  // Ends the command's turn, when it is still the open one and the run is not closing: a run
  // that closes cancels the command first and then ends its turn itself, after which nothing
  // more is reported (not a prompt either).
  auto end = [this, scope, id, name](std::optional<CommandAnswer> answer) {
    {
      std::lock_guard lock(mu);
      // The id check drops a late answer: when t1 was ended elsewhere and t2 is open, the end of
      // t1 touches nothing.
      if (turn == id && !endedLocked() && !cancel.stop_requested()) {
        // No answer means cancelled: the turn fails as interrupted and no command result is
        // emitted.
        if (!answer) {
          Observation o;
          o.Kind = KindTurnFailed;
          o.Error = "interrupted";
          o.End = EndStopped;
          endTurnLocked(ResolutionCancelled, "interrupted", true, std::move(o));
        } else {
          Observation r;
          r.Kind = KindCommandResult;
          r.TurnID = id;
          r.Command = name;
          r.Text = std::move(answer->text);
          r.Offers = std::move(answer->offers);
          // The result goes out while its turn is still open, under the same lock as the turn's
          // end, so that nothing comes between them.
          emitLocked(std::move(r));
          Observation o;
          o.Kind = KindTurnEnded;
          o.End = EndCompleted;
          endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(o));
        }
      }
    }
    // Reached on every path, also when the turn was already gone, and only after mu is released.
    scope->Cancel();
  };

  // The stop token is not used; the task is stopped through dc, which hangs below the run's own
  // context.
  const bool started = work.Start([end, dc, fn = std::move(fn)](std::stop_token) {
    try {
      CommandAnswer answer;
      // An exception from the command becomes its answer, so the turn still ends as completed
      // instead of staying open.
      try {
        answer = fn(dc);
      } catch (const std::exception& e) {
        answer = CommandAnswer{std::string("claude: ") + e.what(), {}};
      }
      // A passed deadline is no cancellation: its answer says that claude did not answer.
      end(dc.Cancelled() ? std::nullopt : std::optional<CommandAnswer>(std::move(answer)));
    } catch (...) {
      // Nothing is left to report to: the run is gone.
    }
  });
  // Without a task nobody else would call end, and the turn would stay open and block every later
  // command.
  if (!started) end(std::nullopt);
}

CommandFunc ClaudeRun::ask(const std::string& subtype, std::string (*render)(std::string_view)) {
  // subtype is copied into the function, which outlives this call. render runs outside the try:
  // what it throws is no failure of the request and is worded by runControl's task.
  return [this, subtype, render](const base::Context& c) {
    CommandAnswer a;
    std::string raw;
    try {
      raw = call(c, subtype);
    } catch (const std::exception& e) {
      a.text = refused(subtype, e);
      return a;
    }
    a.text = render(raw);
    return a;
  };
}

std::string ClaudeRun::btw(const base::Context& c, const std::string& question) {
  // Answered without a request, as there is nothing to ask.
  if (trim(question).empty()) return "Ask with /btw <question>.";
  std::string raw;
  try {
    raw = call(c, "side_question", requestFields(json{{"question", question}}));
  } catch (const std::exception& e) {
    return refused("side_question", e);
  }
  std::string response = ReadObject<SideAnswer>(responseOf(raw)).value_or(SideAnswer{}).Response;
  // Trimming only decides whether there is an answer; one that has words is returned with its
  // spacing, as " because\n".
  if (trim(response).empty()) return "claude gave no answer.";
  return response;
}

CommandAnswer ClaudeRun::rewind(const base::Context& c, const std::string& args) {
  std::vector<Mark> copied;
  {
    std::lock_guard lock(mu);
    // Copied so that mu is not held while waiting for the program, and so that the numbers stay
    // fixed for the rest of this call.
    copied.assign(marks.begin(), marks.end());
  }
  // Message 1 is the newest.
  const std::vector<Mark> listed(copied.rbegin(), copied.rend());
  const int64_t n = static_cast<int64_t>(listed.size());

  std::vector<std::string_view> words = fields(args);
  if (words.empty()) {
    if (n == 0) return {"Nothing to rewind: this run has sent none of your messages yet.", {}};
    CommandAnswer a;
    std::vector<std::string> lines{
        "Your messages this run sent, the newest first; a rewind puts the files back as they were "
        "before one, and keeps the conversation:"};
    for (int64_t k = 1; k <= n; ++k) {
      lines.push_back(fmt::format("{}. {}", k, listed[k - 1].said));
      a.offers.push_back(fmt::format("/rewind {}", k));
    }
    a.text = fmt::format("{}", fmt::join(lines, "\n"));
    return a;
  }

  std::optional<int64_t> number = decimal(words[0]);
  // The word counts only as the second and last one; "2 now" and "2 confirm again" both get the
  // usage text.
  const bool confirm = words.size() == 2 && words[1] == "confirm";
  if (!number || words.size() > 2 || (words.size() == 2 && !confirm)) {
    return {std::string(kRewindUsage), {}};
  }
  const int64_t k = *number;
  // Also guards the index below, and turns away every number when there are no messages.
  if (k < 1 || k > n) return {fmt::format("No message {}: /rewind lists {}.", k, n), {}};
  // Numbers start at 1, the index at 0: of three marks, message 2 is listed[1].
  const Mark& mark = listed[k - 1];

  std::string raw;
  try {
    // The preview and the real rewind are one request; only the word confirm turns dry_run off.
    raw = call(c, "rewind_files",
               requestFields(json{{"user_message_id", mark.uuid}, {"dry_run", !confirm}}));
  } catch (const std::exception& e) {
    return {refused("rewind_files", e), {}};
  }
  // Kept beside line because countOf reads the counts from the response itself.
  json r = responseOf(raw);
  RewindLine line = ReadObject<RewindLine>(r).value_or(RewindLine{});
  const std::string position = fmt::format("before message {} ({})", k, mark.said);

  // Comes before the split on confirm, so a preview and a real rewind report this alike.
  if (!line.CanRewind) {
    const std::string& error = line.Error;
    return {"Cannot put the files back " + position + (error.empty() ? "." : ": " + error), {}};
  }
  if (confirm) {
    std::string text = "Put the files back as they were " + position +
                       ". The conversation stays as it is: the agent still sees the changes it "
                       "made.";
    const int64_t links = countOf(r, "skippedLinks");
    if (links > 0) {
      text += fmt::format(" {} linked {} left as {}.", links, plural(links, "file", "files"),
                          plural(links, "it is", "they are"));
    }
    return {text, {}};
  }

  std::vector<std::string> files = std::move(line.FilesChanged);
  if (files.empty()) return {"Nothing changed " + position + ": no file to put back.", {}};
  const int64_t count = static_cast<int64_t>(files.size());
  std::vector<std::string> lines{fmt::format(
      "Putting the files back as they were {} changes {} {} (+{} -{}):", position, count,
      plural(count, "file", "files"), countOf(r, "insertions"), countOf(r, "deletions"))};
  for (const std::string& f : files) {
    std::string shown = f;
    // Shortens only paths inside the working directory: under "/w/proj", "/w/proj/src/a.go" shows
    // as "src/a.go", while "/w/other/b" would need ".." and stays whole.
    if (!spec.WorkingDir.empty()) {
      std::optional<std::string> rel = base::RelPath(spec.WorkingDir, f);
      if (rel && rel->rfind("..", 0) != 0) shown = *rel;
    }
    lines.push_back("- " + shown);
  }
  lines.emplace_back("The conversation stays as it is.");
  // The confirming command is offered only here, once the list of changes is on show.
  return {fmt::format("{}", fmt::join(lines, "\n")), {fmt::format("/rewind {} confirm", k)}};
}

CommandAnswer ClaudeRun::mcp(const base::Context& c, const std::string& args) {
  std::vector<std::string_view> words = fields(args);
  if (words.empty()) {
    try {
      std::vector<McpServer> servers = mcpStatus(c);
      return {renderServers(servers), mcpOffers(servers)};
    } catch (const std::exception& e) {
      return {refused("mcp_status", e), {}};
    }
  }
  // Everything after the verb is the server, not just the next word, so "disable my  server"
  // reaches a name with two spaces in it.
  const std::string target(rest(args));
  const std::string_view verb = words[0];
  // Here "all" has no special meaning and would be passed on as a server's name. A bare "login"
  // falls through to the usage text.
  if (words.size() >= 2 && verb == "login") return mcpLogin(c, target);
  if (words.size() < 2 || (verb != "reconnect" && verb != "enable" && verb != "disable")) {
    return {std::string(kMcpUsage), {}};
  }

  std::vector<std::string> targets;
  if (target == "all") {
    std::vector<McpServer> servers;
    try {
      servers = mcpStatus(c);
    } catch (const std::exception& e) {
      return {refused("mcp_status", e), {}};
    }
    for (const McpServer& s : servers) {
      // Takes the servers the verb can act on: enable picks the disabled ones, reconnect and
      // disable pick those with any other status.
      if ((s.Status == "disabled") == (verb == "enable")) targets.push_back(s.Name);
    }
    if (targets.empty()) return {fmt::format("No server to {}.", verb), {}};
  } else {
    targets.push_back(target);
  }

  std::vector<std::string> lines;
  for (const std::string& server : targets) {
    const std::string subtype = verb == "reconnect" ? "mcp_reconnect" : "mcp_toggle";
    json request = {{"serverName", server}};
    // Enable and disable share mcp_toggle and differ only in this flag; mcp_reconnect is sent
    // without it.
    if (verb != "reconnect") request["enabled"] = verb == "enable";
    try {
      call(c, subtype, requestFields(request));
    } catch (const std::exception& e) {
      // A refusal concerns one server, so the next is still tried. Any other failure, such as a
      // passed deadline, ends the command with the lines gathered so far and no closing status.
      if (const Refusal* r = base::As<Refusal>(e)) {
        lines.push_back(fmt::format("Could not {} {}: {}", verb, server, r->Message));
        continue;
      }
      lines.push_back(refused(subtype, e));
      return {fmt::format("{}", fmt::join(lines, "\n")), {}};
    }
    if (verb == "reconnect") {
      lines.push_back("Reconnected " + server + ".");
    } else if (verb == "enable") {
      lines.push_back("Enabled " + server + ".");
    } else {
      lines.push_back("Disabled " + server +
                      ": claude keeps it off in this folder until /mcp enable " + server + ".");
    }
  }
  CommandAnswer a;
  try {
    // Fetched before the blank line is added, so a failure here leaves no empty line at the end of
    // the answer.
    std::vector<McpServer> servers = mcpStatus(c);
    lines.emplace_back();
    lines.push_back(renderServers(servers));
    a.offers = mcpOffers(servers);
  } catch (const std::exception&) {
    // The actions' own lines stand alone.
  }
  a.text = fmt::format("{}", fmt::join(lines, "\n"));
  return a;
}

CommandAnswer ClaudeRun::mcpLogin(const base::Context& c, const std::string& server) {
  std::string raw;
  try {
    raw = call(c, "mcp_authenticate", requestFields(json{{"serverName", server}}));
  } catch (const std::exception& e) {
    return {refused("mcp_authenticate", e), {}};
  }
  const SignInLine r = ReadObject<SignInLine>(responseOf(raw)).value_or(SignInLine{});
  const std::string& url = r.AuthURL;
  // Both are needed: an address without the flag, or the flag without an address, is reported as
  // no sign-in needed.
  if (!url.empty() && r.RequiresUserAction) {
    return {"Sign " + server + " in: [open the sign-in page](" + url +
                ") in a browser on this device, then run /mcp to see it connected.",
            {"/mcp"}};
  }
  return {server + " needs no sign-in.", {"/mcp"}};
}

std::vector<McpServer> ClaudeRun::mcpStatus(const base::Context& c) {
  // Throws when the request fails and also when the response cannot be decoded; each caller
  // catches the two alike.
  return decodeServers(call(c, "mcp_status"));
}

std::vector<std::string> ClaudeRun::mcpOffers(const std::vector<McpServer>& servers) const {
  const std::string own = ownServer();
  std::vector<std::string> out;
  for (const McpServer& s : servers) {
    // A server without a name cannot be written in a command, and the run's own server gets no
    // offers, though both still appear in the listing.
    if (s.Name.empty() || (!own.empty() && s.Name == own)) continue;
    if (s.Status == "needs-auth") {
      out.push_back("/mcp login " + s.Name);
    } else if (s.Status == "disabled") {
      out.push_back("/mcp enable " + s.Name);
    } else {
      // Every other status lands here, so a failed server is offered the same two commands as a
      // connected one.
      out.push_back("/mcp reconnect " + s.Name);
      out.push_back("/mcp disable " + s.Name);
    }
  }
  return out;
}

}  // namespace quav::session::harness::claude
