// Slash commands in a codex run: the lines the adapter answers itself, in a turn of its own that
// never reaches the model; the review and the lines passed on to codex as turns; and the
// catalogue of commands the session offers while codex runs.
#include <sys/stat.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/error.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// How long an own command may take, its requests to codex included.
constexpr base::Duration kCommandLimit = 30 * base::kSecond;

// Decodes whole runes instead of looking at bytes, so white space outside ASCII, such as U+3000,
// is found too. A skill name that passes here is one that commandLine can give back as a word.
bool HasSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (base::IsUnicodeSpace(r.value)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// The length of the leading run of s that holds no white space (space == false), or only white
// space (space == true).
size_t Span(std::string_view s, bool space) {
  size_t i = 0;
  while (i < s.size()) {
    base::Rune r = base::DecodeRune(s.substr(i));
    // The test runs before i moves, so the result is a byte offset on a rune boundary and callers
    // can cut the text there.
    if (base::IsUnicodeSpace(r.value) != space) break;
    i += r.size;
  }
  return i;
}

// An abbreviated or full commit hash: 7 to 40 hex digits in either case. "1a2b3c" has six, so
// "/review commit 1a2b3c" is taken as free instructions.
bool Hex(std::string_view s) {
  if (s.size() < 7 || s.size() > 40) return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return true;
}

// The request params that name the run's folder as a list of one. hooks/list and plugin/list send
// them as they are; listCommands adds forceReload for skills/list.
Json FolderParams(const std::string& dir) {
  Json p = Json::object();
  p["cwds"] = Json::array({dir});
  return p;
}

}  // namespace

// Splits a line into its command word and the rest, both copied out of the caller's text. "
// /review   base  main \n" gives "review" and "base  main": the ends are trimmed, but the spacing
// inside the rest stays, because a review may pass it on word for word.
std::pair<std::string, std::string> commandLine(std::string_view line) {
  std::string_view s = base::TrimUnicodeSpace(line);
  // Drops one slash at most, so "//x y" has the word "/x". A line without a slash splits the same
  // way.
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  size_t word = Span(s, false);
  return {std::string(s.substr(0, word)), std::string(base::TrimUnicodeSpace(s.substr(word)))};
}

// Splits at runs of Unicode white space and gives no empty fields.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    // White space goes before the test for the end, so trailing blanks add no empty field. What is
    // left starts with another rune, so n below is above zero and the loop moves on.
    text.remove_prefix(Span(text, true));
    if (text.empty()) return out;
    size_t n = Span(text, false);
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
}

// Maps a word of codex's terminal to the hint that follows the standard sentence in control; an
// empty hint means the sentence stands alone. Built at the first call and shared from then on.
const std::map<std::string, std::string>& terminalWords() {
  static const std::map<std::string, std::string> words = [] {
    const std::string mode = "Choose the session's mode with /config.";
    const std::string rewind =
        "codex can rewind only the conversation, never the files, and a session keeps its "
        "conversation.";
    const std::string shut = "Shut the session down from its menu.";
    std::map<std::string, std::string> m = {
        {"permissions", mode},
        {"plan", mode},
        {"rewind", rewind},
        {"undo", rewind},
        {"resume", "Open the session from its list."},
        {"archive", "Archive it from the session's menu."},
        {"delete", "Delete it from the session's menu."},
        {"export", "quav keeps the conversation."},
        {"warnings", "quav shows codex's warnings in the conversation."},
        {"logout", "Sign codex in and out in a terminal of its own."},
        {"quit", shut},
        {"exit", shut},
        {"ps", "quav shows the background terminals in the session's activity."},
    };
    // The words whose sentence needs no hint.
    for (const std::string& w :
         fields("approve setup-default-sandbox experimental memories worktree app import agents "
                "subagents side btw copy raw tui mention daemon cd usage debug-config title "
                "statusline theme pets pet keymap vim ide voice daybreak feedback stop clean "
                "test-approval debug-m-drop debug-m-update")) {
      // emplace leaves an existing entry alone, so a word that already has a hint would keep it.
      m.emplace(w, "");
    }
    return m;
  }();
  return words;
}

// The commands the session offers in any case, in the order shown. review has to stay first:
// reportCommandsLocked takes the front entry without asking whether a skill shadows it. control
// has no handler for review and init; command turns those lines into requests to codex.
const std::vector<harness::Command>& ownCommands() {
  static const std::vector<harness::Command> commands = {
      {"review",
       "Review the uncommitted changes, a branch against its base, a commit, or what the "
       "instructions ask",
       "[base BRANCH | commit SHA | instructions]",
       {}},
      {"status", "Show the session's model, mode, account, context and usage limits", "", {}},
      {"mcp",
       "Show the MCP servers, or enable, disable or sign in one; verbose lists the tools",
       "[verbose | enable|disable|login <server>]",
       {}},
      {"diff", "Show the git diff, untracked files included", "", {}},
      {"init", "Write an AGENTS.md with instructions for codex, unless the folder has one", "", {}},
      {"hooks", "Show the hooks codex runs", "", {}},
      {"apps", "Show the apps codex can use", "", {}},
      {"plugins", "Show the plugins installed", "", {}},
      {"skills",
       "Show the skills codex has in this folder, or turn one on or off",
       "[enable|disable <skill>]",
       {}},
      {"pwd", "Show the working directory", "", {}},
      {"rollout", "Show the path of the file codex keeps this conversation in", "", {}},
  };
  return commands;
}

namespace {

struct SkillFace {
  std::string Short;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"shortDescription", &SkillFace::Short, rj::kLenient}};
};

// One skill as codex lists it, with three places for a description. Enabled starts as false, so an
// entry that does not say it is enabled stays out of the catalogue.
struct SkillLine {
  std::string Name;
  std::string Path;
  bool Enabled = false;
  std::optional<SkillFace> Face;
  std::string Short;
  std::string Description;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &SkillLine::Name, rj::kLenient},
                 rj::Member{"path", &SkillLine::Path, rj::kLenient},
                 rj::Member{"enabled", &SkillLine::Enabled, rj::kLenient},
                 rj::Member{"interface", &SkillLine::Face, rj::kLenient},
                 rj::Member{"shortDescription", &SkillLine::Short, rj::kLenient},
                 rj::Member{"description", &SkillLine::Description, rj::kLenient}};
};

// The skills of one folder. The folder's own name is not read, since the catalogue puts all
// entries together.
struct SkillsEntry {
  std::vector<SkillLine> Skills;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"skills", &SkillsEntry::Skills, rpcjson::kObjects<SkillLine>, rj::kLenient}};
};

struct SkillsList {
  std::vector<SkillsEntry> Data;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"data", &SkillsList::Data, rpcjson::kEach<SkillsEntry>, rj::kLenient}};
};

}  // namespace

// Flattens the folders' entries into one list in codex's order. Disabled skills and repeated names
// stay in, and reportCommandsLocked sifts them. A result that does not read gives an empty list,
// the same as one without skills.
std::vector<ListedSkill> listedSkills(const Json& result) {
  std::vector<ListedSkill> out;
  std::optional<SkillsList> list = rpcjson::ReadTreeRecord<SkillsList>(result);
  if (!list) return out;
  for (SkillsEntry& entry : list->Data) {
    for (SkillLine& skill : entry.Skills) {
      ListedSkill s;
      s.Name = std::move(skill.Name);
      s.Path = std::move(skill.Path);
      s.Enabled = skill.Enabled;
      // The interface's short description wins, then the skill's own short one, then the long one;
      // an empty text counts as missing. A skill with all three, "from the interface", "short" and
      // "d", shows "from the interface".
      if (skill.Face && !skill.Face->Short.empty()) {
        s.Description = std::move(skill.Face->Short);
      } else if (!skill.Short.empty()) {
        s.Description = std::move(skill.Short);
      } else {
        s.Description = std::move(skill.Description);
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Makes a handler of a function that gives text alone, with no offers. What the function throws
// passes through and makes runControl fail the turn.
CommandFunc words(std::function<std::string(const base::Context&)> fn) {
  return [fn = std::move(fn)](const base::Context& c) { return CommandOut{fn(c), {}}; };
}

// Makes a handler that sends one request and renders its result. The method and params are copied
// into it, because it runs later, on the run's work task.
CommandFunc AppServerRun::ask(const std::string& method, Json params,
                              std::string (*render)(const Json&)) {
  return [this, method, params = std::move(params), render](const base::Context& c) {
    try {
      return CommandOut{render(answer(c, method, params)), {}};
    } catch (const std::exception& e) {
      // A refusal or a timeout becomes the command's text, so the turn still completes with a
      // result. After an interrupt runControl drops this text.
      return CommandOut{refused(method, e), {}};
    }
  };
}

// Gives the handler for a line the adapter answers itself, or nothing when the line belongs to
// codex. Nothing is run or sent here; the work happens when runControl calls the handler. Words
// match by exact case, so "/Quit" is not "/quit".
std::optional<CommandFunc> AppServerRun::control(const std::string& line) {
  auto [word, rest] = commandLine(line);
  {
    // A skill of codex's takes the word over from the adapter.
    std::lock_guard lock(mu);
    // Until a first catalogue is reported skills is unset, and no word is taken over.
    if (skills && skills->count(word)) return std::nullopt;
  }
  if (word == "mcp") {
    return [this, rest = rest](const base::Context& c) { return mcp(c, rest); };
  }
  if (word == "pwd") {
    return words([this](const base::Context&) { return "Working directory: " + spec.WorkingDir; });
  }
  if (word == "apps") return [this](const base::Context& c) { return apps(c); };
  if (word == "diff") return words([this](const base::Context& c) { return diff(c); });
  if (word == "hooks") return ask("hooks/list", FolderParams(spec.WorkingDir), renderHooks);
  if (word == "skills") {
    return [this, rest = rest](const base::Context& c) { return skillsCommand(c, rest); };
  }
  if (word == "status") return words([this](const base::Context& c) { return status(c); });
  if (word == "plugins") return ask("plugin/list", FolderParams(spec.WorkingDir), renderPlugins);
  if (word == "rollout") {
    return words([this](const base::Context&) -> std::string {
      // The path is read when the command runs, not when the line is parsed, so one that codex
      // named in between is given. mu guards it.
      std::lock_guard lock(mu);
      if (rollout.empty()) return "codex has not named the file of this conversation yet.";
      return "codex keeps this conversation in " + rollout;
    });
  }
  auto terminal = terminalWords().find(word);
  if (terminal != terminalWords().end()) {
    std::string text = "/" + word +
                       " is a command of codex's terminal, which a session in quav does not "
                       "have. " +
                       terminal->second;
    // With an empty hint the sentence ends in the space meant to part the two; the trim takes it
    // off.
    text = std::string(base::TrimUnicodeSpace(text));
    return words([text](const base::Context&) { return text; });
  }
  return std::nullopt;
}

// Turns a line into a request to codex: the method, and a function that builds the params once the
// thread's id is known. review is settled before the skills are looked at, so no skill can take
// that word.
std::pair<std::string, std::function<Json(const std::string&)>> AppServerRun::command(
    const std::string& line) {
  auto [word, rest] = commandLine(line);
  if (word == "review") {
    Json target = reviewTarget(rest);
    return {"review/start", [target](const std::string& thread_id) {
              Json p = Json::object();
              p["threadId"] = thread_id;
              p["target"] = target;
              p["delivery"] = "inline";
              return p;
            }};
  }
  // The path is copied under mu, so the builder below needs no lock and a later catalogue does not
  // change the request.
  std::optional<std::string> path;
  {
    std::lock_guard lock(mu);
    if (skills) {
      auto it = skills->find(word);
      if (it != skills->end()) path = it->second;
    }
  }
  return {"turn/start", [this, line, word = word, path](const std::string& thread_id) {
            Json p = turnText(thread_id, {line});
            // The line goes whole, slash and arguments included; for a skill, an item with its
            // name and file follows the text.
            if (path) {
              Json item = Json::object();
              item["type"] = "skill";
              item["name"] = word;
              item["path"] = *path;
              Json& input = p["input"];
              // push_back needs an array, so an input of another kind is replaced by an empty one
              // first.
              if (!input.is_array()) input = Json::array();
              input.push_back(std::move(item));
            }
            return p;
          }};
}

// Reads the rest of a review line. A fixed form counts only with its exact number of fields: "base
// main" names a branch, while "base" and "base main now" are instructions.
Json reviewTarget(const std::string& rest) {
  std::vector<std::string> f = fields(rest);
  Json t = Json::object();
  if (f.empty() || (f.size() == 1 && f[0] == "uncommitted")) {
    t["type"] = "uncommittedChanges";
  } else if (f.size() == 2 && f[0] == "base") {
    t["type"] = "baseBranch";
    t["branch"] = f[1];
  } else if (f.size() == 2 && f[0] == "commit" && Hex(f[1])) {
    t["type"] = "commit";
    t["sha"] = f[1];
  } else {
    t["type"] = "custom";
    // Takes rest itself, not the fields joined again, so the spacing between the words is kept.
    t["instructions"] = rest;
  }
  return t;
}

// Gives the sentence to answer /init with when the folder has an AGENTS.md, and nothing otherwise.
// Whatever has that name counts, a folder too, and a stat that fails for any reason counts as no
// file.
std::optional<std::string> AppServerRun::initExists() const {
  struct stat st;
  std::string path = base::JoinPath(spec.WorkingDir, "AGENTS.md");
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return "AGENTS.md already exists here; /init writes one only where there is none.";
}

// Runs a handler in a turn of its own and returns once its task is started; the outcome comes as
// observations. When the run is not at its prompt it throws ErrNotAtPrompt before a turn is
// opened.
void AppServerRun::runControl(const base::Context&, const std::string& word, CommandFunc fn) {
  std::shared_ptr<RootTurn> turn;
  std::shared_ptr<base::CancelScope> scope;
  {
    std::lock_guard lock(mu);
    expireBufferedLocked(clockRef().Steady());
    // This check and openTurnLocked share one hold of mu. Otherwise two commands at once could
    // both find no active turn and both open one.
    if (q->Closed() || deliveryUncertain.load() || active || thread.empty() || unconfirmed) {
      throw base::Error(ErrNotAtPrompt);
    }
    turn = openTurnLocked(SourcePerson);
    // The command belongs to the run, not to the caller: only an interrupt, the run's end or
    // the limit ends it.
    scope = std::make_shared<base::CancelScope>(this->ctx.WithTimeout(kCommandLimit));
    // What an interrupt calls. It cancels the context the handler waits on, and the task below
    // then ends the turn. The shared scope lives as long as either still holds it.
    turn->control = [scope] { scope->Cancel(); };
  }
  auto body = [this, turn, scope, word, fn = std::move(fn)](std::stop_token) {
    std::optional<CommandOut> out;
    std::string failure;
    try {
      // Called without mu, which handlers such as rollout's take themselves and which must not be
      // held while codex is awaited.
      out = fn(scope->context());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Reaching the limit does not count as cancelled: /status left unanswered for 30 s still ends
    // as a completed turn whose text says so.
    const bool cancelled = scope->context().Cancelled();
    {
      std::lock_guard lock(mu);
      // Something else may have ended the turn while the handler ran. Then nothing is emitted, so
      // a turn does not end twice and a newer one is left alone.
      if (turn == active && !turn->ended) {
        Observation end;
        // Looked at first, so a result or an error that arrives together with an interrupt is
        // dropped.
        if (cancelled) {
          end.Kind = KindTurnFailed;
          end.Error = "interrupted";
          end.End = EndStopped;
        } else if (!out) {
          end.Kind = KindTurnFailed;
          end.Error = "codex: " + failure;
          end.End = EndOther;
        } else {
          Observation result;
          result.Kind = KindCommandResult;
          result.TurnID = turn->id;
          result.Command = word;
          result.Text = out->text;
          result.Offers = out->offers;
          emit(std::move(result));
          end.Kind = KindTurnEnded;
          end.End = EndCompleted;
        }
        finishTurnLocked(turn, std::move(end));
      }
    }
    // Releases the scope. It has to come after cancelled was read, or finished commands would look
    // interrupted.
    scope->Cancel();
  };
  // No task will finish the turn opened above, so it is finished here; left active, it would keep
  // the run from its prompt.
  if (!work.Start(std::move(body))) {
    // The run is going away: the turn ends as an interrupted one.
    std::lock_guard lock(mu);
    Observation end;
    end.Kind = KindTurnFailed;
    end.Error = "interrupted";
    end.End = EndStopped;
    finishTurnLocked(turn, std::move(end));
  }
}

// Fetches the skills and reports the catalogue, waiting for codex on the caller's thread. A call
// made during another's listing returns at once and asks for one more pass, so several such calls
// cost a single pass.
void AppServerRun::listCommands(bool force) {
  {
    std::lock_guard lock(mu);
    if (listing) {
      relist = true;
      return;
    }
    listing = true;
  }
  // The run's own context ends when the run is closed, which ends the listing early.
  base::CancelScope scope(this->ctx);
  // Taken after the reply and released before the next request, so mu is not held while codex is
  // awaited.
  std::unique_lock lock(mu, std::defer_lock);
  // The first pass reloads only when forced; a repeated one does so in any case, because the
  // caller it stands for may have asked for it.
  for (bool reload = force;; reload = true) {
    Json params = FolderParams(spec.WorkingDir);
    params["forceReload"] = reload;
    std::optional<Json> got;
    try {
      got = demand(scope.context(), "skills/list", params);
    } catch (const std::exception&) {
      // The last catalogue stands; before the first, the adapter's own commands alone.
    }
    lock.lock();
    // A failed pass before the first catalogue reports a null result, which reads as no skills and
    // so shows the own commands. Later failures report nothing.
    if (got || !skills) reportCommandsLocked(got ? *got : Json());
    if (!relist || scope.context().Done()) break;
    relist = false;
    lock.unlock();
  }
  // Still under the hold of mu that found relist unset. With a gap between the two, a call could
  // set relist and return with no pass left to serve it.
  listing = false;
  lock.unlock();
  scope.Cancel();
}

// Builds the catalogue from a skills/list result, replaces the skills map and emits it. One hold
// of mu, the caller's, covers both, so the words offered and the words control gives up agree.
void AppServerRun::reportCommandsLocked(const Json& result) {
  std::map<std::string, std::string> kept;
  std::vector<harness::Command> found;
  for (ListedSkill& skill : listedSkills(result)) {
    std::string& name = skill.Name;
    std::string& path = skill.Path;
    // review stays codex's review; a name with white space could never be typed as a word.
    if (!skill.Enabled || name.empty() || path.empty() || name == "review" || HasSpace(name) ||
        kept.count(name)) {
      continue;
    }
    // The first skill of a name is kept and later ones are skipped above: of two named "status",
    // the path of the first stands.
    kept[name] = path;
    harness::Command c;
    c.Name = name;
    c.Description = std::move(skill.Description);
    found.push_back(std::move(c));
  }
  Observation o;
  o.Kind = KindCommands;
  const std::vector<harness::Command>& own = ownCommands();
  o.Commands.push_back(own.front());
  for (size_t i = 1; i < own.size(); ++i) {
    // A shadowed own command is left out here and appears among the skills instead, with the
    // skill's description.
    if (!kept.count(own[i].Name)) o.Commands.push_back(own[i]);
  }
  for (harness::Command& c : found) o.Commands.push_back(std::move(c));
  // Moved only now, because the loop above still reads kept. Even an empty map sets skills, which
  // tells listCommands that a catalogue was reported.
  skills = std::move(kept);
  emit(std::move(o));
}

std::string AppServerRun::threadID() {
  std::lock_guard lock(mu);
  return thread;
}

// Sends a request and waits for its reply. An error reply is returned like any other; answer turns
// it into an exception. The other ends of the wait forget the id before they throw, so no slot
// stays behind for a reply that comes late.
RpcReply AppServerRun::awaitOwn(const base::Context& c, const std::string& method,
                                const Json& params) {
  auto [id, slot] = callWith(c, method, params, RpcWait{});
  RpcReply r;
  switch (awaitReply(c, slot, &r)) {
    case WaitEnd::kReply:
      return r;
    case WaitEnd::kClosed:
      forget(id);
      throw base::Error(base::ErrCanceled);
    case WaitEnd::kReadEnded:
      // No reply can come any more.
      forget(id);
      throw base::Error("codex ended before answering");
    case WaitEnd::kContext:
      break;
  }
  forget(id);
  // Past the deadline this is the error that refused words as "did not answer in time".
  throw base::ContextError(c);
}

Json AppServerRun::answer(const base::Context& c, const std::string& method, const Json& params) {
  RpcReply r = awaitOwn(c, method, params);
  if (r.error()) throw base::Error(r.Err);
  return r.Result;
}

// Words a failure for the person. base::Is also finds a deadline error wrapped in another one;
// other messages are passed on as they are, line breaks included.
std::string refused(const std::string& method, const std::exception& e) {
  if (base::Is(e, base::ErrDeadlineExceeded)) return "codex did not answer " + method + " in time.";
  return "codex refused " + method + ": " + e.what();
}

}  // namespace quav::session::harness::codex
