// The command tree: the route table's commands and the command line's additions to them.
#include "app/ui/cli/tree.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/execute_flows.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/names.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/pool.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/route_run.h"
#include "app/ui/cli/tables.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/record.h"
#include "server/api/model/sessions.h"
#include "server/api/model/slot.h"
#include "server/api/model/terminal.h"

namespace quav::cli {
namespace {

namespace model = api::model;

// ---- The tables of additions. Each names a command by its two words.

struct argsRow {
  std::string_view words;
  std::array<std::string_view, 3> args;  // empty names end the list
  int optional = 0;
};

// The positional arguments by command; only read while compiling (kArgs holds them).
consteval auto argsRows() {
  // Order matters only between rows with the same words: customise goes through all rows and
  // clears the list before filling it, so the later row would replace the earlier one whole.
  return std::to_array<argsRow>({
      {"session create", {"agent-name"}},
      {"session browse", {"path"}, 1},
      {"session mkdir", {"parent", "name"}},
      {"session goal", {"id", "action", "objective"}, 1},
      {"device folders", {"id", "path"}, 1},
      {"webhook create", {"name"}},
      {"webhook list", {"scope-id"}},
      {"webhook state", {"id", "state"}},
      {"webhook rotate", {"id", "role", "generation"}},
      {"webhook decide", {"id", "decision"}},
      {"webhook convert", {"id"}},
      {"webhook coverage", {"id"}},
      {"webhook object-events", {"object"}},
      {"webhook disconnect", {"id"}},
      {"webhook requests", {"org"}, 1},
      {"webhook request", {"org"}},
      {"webhook cancel", {"id"}},
      {"project create", {"name"}},
      {"project bind", {"id", "repo"}},
      {"project unbind", {"id", "repo"}},
      {"project github", {"project", "repo", "number"}},
      {"subject create", {"project", "title"}},
      {"subject add", {"id", "members"}},
      {"subject remove", {"id", "member"}},
      {"subject transfer", {"id", "to"}},
      {"subject link", {"id", "chat"}},
      {"subject unlink", {"id", "chat"}},
      {"subject answer", {"id", "member"}},
      {"copy list", {"ids"}},
      {"host backup", {"path"}},
      {"secretary hand", {"ref"}},
      {"secretary take", {"ref"}},
      {"secretary follow", {"session-id"}},
      {"config set", {"name", "value"}, 1},
      {"harness profile-preview", {"harness"}},
      {"harness profile-import", {"harness"}},
      {"harness profile-models", {"harness"}},
      {"chat start", {"with"}},
      {"search find", {"query"}},
      {"agent create", {"name"}, 1},
      {"plugin install", {"path"}, 1},
      {"plugin set", {"name", "setting", "value"}, 1},
      {"speech transcribe", {"audio"}},
      {"voice recognize", {"audio"}},
      {"voice say", {"text"}},
      {"auth connect", {"provider"}},
      {"org bot", {"slug"}},
      {"org leave", {"slug"}},
      {"org default-project", {"org", "name"}},
      {"org set", {"org", "name", "value"}},
      {"org find", {"slug", "match"}},
      {"org invite", {"slug", "username"}},
  });
}

// The stored form of argsRow: each text is a handle into the table's shared pool, to be read
// through kArgs.pool, not a view of its own.
struct argsEntry {
  pooled words;
  std::array<pooled, 3> args;
  int optional = 0;
};

// The pool's capacity is a template argument, so it has to be known before the table is built.
// This adds up every text the builder below puts in: the row for "session create" counts 14 for
// its words and 10 for "agent-name". A text newly added there must be counted here too.
constexpr size_t kArgsChars = [] {
  size_t n = 0;
  for (const argsRow& row : argsRows()) {
    n += row.words.size();
    for (std::string_view a : row.args) n += a.size();
  }
  return n;
}();

// Built during compilation. Unused argument slots are added as empty texts, which customise later
// recognises by their size of 0.
constexpr auto kArgs = [] {
  pooledTable<kArgsChars, argsEntry, argsRows().size()> t;
  size_t i = 0;
  for (const argsRow& row : argsRows()) {
    argsEntry& e = t.rows[i++];
    e.words = t.pool.add(row.words);
    for (size_t j = 0; j < row.args.size(); ++j) e.args[j] = t.pool.add(row.args[j]);
    e.optional = row.optional;
  }
  return t;
}();

// Six slots fit the longest list, the agent modes. A longer one needs this array, the one in
// choicesEntry and the named constants widened together.
struct choicesRow {
  std::string_view words;
  std::string_view flag;
  std::array<std::string_view, 6> choices;  // empty words end the list
};

// Declared with all six slots so that it can initialise a row's choices directly; the slots not
// named here are empty views.
constexpr std::array<std::string_view, 6> kWorkStatus{"todo", "in_progress", "in_review", "done",
                                                      "cancelled"};
// The first two entries are shapes to fill in, not words to type as they stand.
constexpr std::array<std::string_view, 6> kAgentScope{"PROJECT[/SUBJECT]", "org:ORG", "none"};
constexpr std::array<std::string_view, 6> kAgentMode{"plan", "ask",      "edits",
                                                     "auto", "dont_ask", "bypass"};
constexpr std::array<std::string_view, 6> kFolderTrust{"trust", "distrust"};
constexpr std::array<std::string_view, 6> kProjectState{"active", "archived"};
constexpr std::array<std::string_view, 6> kSubjectState{"open", "closed", "archived"};
constexpr std::array<std::string_view, 6> kDeviceScope{"device", "directory"};
constexpr std::array<std::string_view, 6> kMemoryScope{"personal", "org", "project", "subject"};

// The choices help offers by command and flag; only read while compiling (kChoices holds them).
consteval auto choicesRows() {
  // A row belongs to a command and one of its flags, so a command appears once for each flag with
  // choices: "agent create" has rows for scope, mode and folder-trust.
  return std::to_array<choicesRow>({
      {"webhook state", "state", {"enabled", "disabled"}},
      {"webhook convert", "to", {"app"}},
      {"project list", "state", kProjectState},
      {"project edit", "state", kProjectState},
      {"subject list", "state", kSubjectState},
      {"subject edit", "state", kSubjectState},
      {"session goal", "action", {"set", "pause", "resume", "clear", "show"}},
      {"session label", "work-status", kWorkStatus},
      {"session board", "work-status", kWorkStatus},
      {"op send", "kind", {"create", "input", "stop", "answer"}},
      {"agent create", "scope", kAgentScope},
      {"agent edit", "scope", kAgentScope},
      {"agent create", "mode", kAgentMode},
      {"agent edit", "mode", kAgentMode},
      {"agent create", "folder-trust", kFolderTrust},
      {"agent edit", "folder-trust", kFolderTrust},
      {"org role", "role", {"admin", "member"}},
      {"org invite", "role", {"member", "admin"}},
      {"memory device-note", "scope", kDeviceScope},
      {"memory device-recall", "scope", kDeviceScope},
      {"memory list", "scope", kMemoryScope},
      {"memory add", "scope", kMemoryScope},
      {"memory promote", "to", {"project", "org"}},
  });
}

struct choicesEntry {
  pooled words;
  pooled flag;
  std::array<pooled, 6> choices;
};

// The same sum as for the arguments, with the flag added: "project list" with state counts 12 + 5
// + 6 + 8 = 31. A list shared by several rows is counted for each of them, since the builder adds
// it each time.
constexpr size_t kChoicesChars = [] {
  size_t n = 0;
  for (const choicesRow& row : choicesRows()) {
    n += row.words.size() + row.flag.size();
    for (std::string_view w : row.choices) n += w.size();
  }
  return n;
}();

constexpr auto kChoices = [] {
  pooledTable<kChoicesChars, choicesEntry, choicesRows().size()> t;
  size_t i = 0;
  for (const choicesRow& row : choicesRows()) {
    choicesEntry& e = t.rows[i++];
    e.words = t.pool.add(row.words);
    e.flag = t.pool.add(row.flag);
    for (size_t j = 0; j < row.choices.size(); ++j) e.choices[j] = t.pool.add(row.choices[j]);
  }
  return t;
}();

// What key and value mean depends on the table: a field and its text in the presets and defaults,
// a flag and its help sentence in the switches and notes. For the secrets only the key is used.
struct pairRow {
  std::string_view words;
  std::string_view key;
  std::string_view value;
};

// "webhook list" takes just a scope-id as its argument, so the kind of that scope has to come from
// here.
constexpr pairRow kPresets[] = {
    {"webhook create", "scope-kind", "project"},
    {"webhook list", "scope-kind", "project"},
    {"auth connect", "purpose", "identity"},
};

constexpr pairRow kDefaults[] = {
    {"webhook rotate", "retire", "false"},
};

// Names of switches take no value on the command line: takesValue answers false for them whichever
// command carries them, so a name used here should not double as a field that needs a value
// elsewhere.
constexpr pairRow kSwitches[] = {
    {"session compact", "no-wait", "return once the compaction began"},
    {"auth connect", "no-wait", "print the address and return; do not wait for the connection"},
};

// The harness commands derived from "config set" drop this again, because they carry a fixed
// value.
constexpr pairRow kSecrets[] = {
    {"config set", "value", ""},
};

constexpr std::string_view kSkillIDsNote =
    "repeat for each skill id; none clears all enabled skills";

constexpr pairRow kNotes[] = {
    {"session respond", "choice",
     "a permission or a plan: allow or deny, and deny_stop (deny and stop the turn) only where "
     "quav session requests lists it for the request; a folder_trust request: trust or "
     "distrust; any other: one of the choices quav session requests lists"},
    {"session respond", "text", "the answer to a request that offers no choices"},
    {"session respond", "answers",
     "a group of questions: one JSON object a question, "
     "{\"question_id\":\"q1\",\"selections\":[\"Blue\"]} or "
     "{\"question_id\":\"q1\",\"text\":\"Amber\"}"},
    {"session respond", "clarify",
     "answer none of a group's questions: the agent asks what to clarify"},
    {"subject edit", "github",
     "an issue's or pull request's address, or OWNER/NAME#N; \"\" unlinks"},
    {"harness profile-models", "profile",
     "left out, the draft's JSON is read from standard input, keeping its key off the command "
     "line"},
    {"plugin install", "without", "repeat for each optional grant not to give"},
    {"plugin install", "offered", "a plugin quav plugin offered lists, instead of PATH"},
    {"plugin install", "replace", "install over the plugin of that name, keeping its settings"},
    {"secretary dispatch", "session",
     "the session to start, session create's flags as one JSON object: "
     "{\"agent_name\":\"NAME\"}, and \"workdir\", \"title\" or \"worktree\" as wanted"},
    {"agent create", "skill-ids", kSkillIDsNote},
    {"agent edit", "skill-ids", kSkillIDsNote},
};

struct nativeRow {
  std::string_view words;
  outcome (*run)(const std::vector<std::string>&, flagMap&, const Global&, const Env&);
};

// The words are also looked up with nativeByName, which supplies the layout and the doc. When that
// finds nothing the operation's own doc stays, while run is set either way.
constexpr nativeRow kNatives[] = {
    {"host stop", runHostStop},
    {"host restart", runHostRestart},
    {"memory export", runMemoryExport},
    {"memory import", runMemoryImport},
};

// ---- Lookups.

command* find(commandTree& t, std::string_view words) {
  // Expects two words with one space: for "config set" the space is at 6, the noun is the first 6
  // characters and the verb starts at 7.
  size_t space = words.find(' ');
  auto noun = t.find(words.substr(0, space));
  if (noun == t.end()) return nullptr;
  auto verb = noun->second.find(words.substr(space + 1));
  // Points into the tree itself, so a change through the pointer changes the command there, and
  // the pointer lasts only as long as that entry.
  return verb == noun->second.end() ? nullptr : &verb->second;
}

// Does nothing when the tree lacks the command, so an addition may name one that the given route
// lists do not hold.
template <class Fn>
void with(commandTree& t, std::string_view words, Fn fn) {
  if (command* c = find(t, words)) fn(*c);
}

// The operation's command-line words, split at runs of white space; nothing unless exactly two.
std::optional<std::pair<std::string_view, std::string_view>> twoWords(std::string_view cli) {
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  std::array<std::string_view, 2> words;
  size_t n = 0;
  size_t i = 0;
  while (i < cli.size()) {
    while (i < cli.size() && space(cli[i])) ++i;
    // Reached when only blanks are left at the end; without this an empty word would be counted.
    if (i == cli.size()) break;
    size_t start = i;
    while (i < cli.size() && !space(cli[i])) ++i;
    // A third word rules the text out at once. "session\tlist " gives session and list, "a b c"
    // gives nothing. The words are views into cli and need its text to stay alive.
    if (n == words.size()) return std::nullopt;
    words[n++] = cli.substr(start, i - start);
  }
  if (n != 2) return std::nullopt;
  return std::pair{words[0], words[1]};
}

// The doc without its design notes. The pattern only matches around these words, so a doc
// without them is kept as it is and the pattern is never compiled for it.
std::string personDoc(std::string_view doc) {
  // Each alternative of kDesignNotePattern contains one of these three texts. A new alternative
  // without any of them needs its own test here, or its notes would stay in the docs.
  if (doc.find("phase") == std::string_view::npos && doc.find("slice") == std::string_view::npos &&
      doc.find("docs/") == std::string_view::npos) {
    return std::string(doc);
  }
  return removeDesignNotes(doc);
}

// ---- Reading and setting fields.

std::atomic<std::istream*> gInput{nullptr};

// The member's own text (a string or bytes, not trimmed), when it is present.
std::optional<std::string> rawText(const fieldSet& fs, std::string_view flag) {
  const field* f = fs.find(flag);
  if (f == nullptr) return std::nullopt;
  if (f->desc->kind != model::Kind::kString && f->desc->kind != model::Kind::kBinary) {
    return std::nullopt;
  }
  // The cast below is sound only because the kinds were narrowed to string and binary above; for
  // any other kind the pointer would lead to a different type.
  const void* v = f->desc->ops()->get(fs.value(*f));
  if (v == nullptr) return std::nullopt;
  return *static_cast<const std::string*>(v);
}

// The path made absolute against the working folder; throws "cannot resolve PATH: WHY".
std::string absolute(const std::string& text) { return absolutePath(text); }

// The hook that makes a flag's text absolute when it is not empty and not already absolute;
// unlike absoluteField, a leading "~" is a folder's name like any other.
prepareHook absoluteAlways(std::string flag) {
  return [flag = std::move(flag)](fieldSet& fs) {
    std::optional<std::string> text = rawText(fs, flag);
    if (!text || text->empty() || base::IsAbsPath(*text)) return;
    fs.set(flag, absolute(*text));
  };
}

// The user's home folder; empty when it cannot be found.
std::string homeFolder() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null, so
  // both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  // pw_dir points into buf; turning it into the returned string copies it before buf is gone.
  return found->pw_dir;
}

// Reads the hook input to its end but at most `limit` bytes; over tells whether more was
// there. Throws base::Error when the stream fails.
std::string readInput(size_t limit, bool* over = nullptr) {
  std::istream& in = hookInput();
  std::string out;
  // One byte beyond the limit is asked for when the caller wants to know of more. With a limit of
  // 10, an input of 10 bytes is whole, while 11 bytes set over and are cut back to 10.
  size_t want = over != nullptr ? limit + 1 : limit;
  constexpr size_t kChunk = size_t{64} << 10;
  while (out.size() < want && in) {
    // Grows by at most 64 KiB a round, so a short input under a large limit does not take the
    // whole limit in memory.
    size_t n = std::min(kChunk, want - out.size());
    size_t at = out.size();
    out.resize(at + n);
    in.read(out.data() + at, static_cast<std::streamsize>(n));
    // A read may bring fewer bytes than asked for; cutting back to gcount removes the zero bytes
    // that the resize put there.
    out.resize(at + static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets only the eof and fail bits, which is the normal way out of the loop. The
  // bad bit alone tells of a stream that broke.
  if (in.bad()) throw base::Error("standard input cannot be read");
  if (over != nullptr) {
    *over = out.size() > limit;
    if (*over) out.resize(limit);
  }
  return out;
}

// ---- The prepare hooks.

void prepareImport(fieldSet& fs) {
  // A preview lists conversations, so it needs none named.
  if (fs.fieldText("preview") == "true") return;
  size_t n = 0;
  // n stays 0 for a request without the field, for a field not set and for an empty list, and all
  // three end in the same refusal.
  if (const field* f = fs.find("conversations")) {
    if (const void* list = f->desc->ops()->get(fs.value(*f))) n = f->desc->ops()->size(list);
  }
  if (n == 0) {
    throw usageErr(
        "name the conversations to import: --conversation HARNESS:ID[:FINGERPRINT], once for "
        "each (quav session import --preview lists them with theirs)");
  }
}

void prepareFile(fieldSet& fs) {
  // Only a default: a value given on the command line, false included, is left alone.
  if (fs.find("read-text") != nullptr && !fs.given("read-text")) fs.set("read-text", "true");
}

void prepareWebhookConnect(fieldSet& fs) {
  // The two answers are equal both when neither flag was given and when both were, so one
  // comparison refuses the two cases.
  if (fs.given("org") == fs.given("me")) throw usageErr("give exactly one of --org ORG or --me");
}

void prepareOpSend(fieldSet& fs) {
  // Naming a repository implies a worktree, unless the caller has said something about the
  // worktree.
  if (fs.given("repo") && fs.find("worktree") != nullptr && !fs.given("worktree")) {
    fs.set("worktree", "true");
  }
}

// Blanks around the path, as a pasted one carries, are not part of it; a path of blanks alone
// goes empty, for the host to refuse.
void prepareBackup(fieldSet& fs) {
  std::optional<std::string> text = rawText(fs, "path");
  if (!text) return;
  std::string path(base::TrimUnicodeSpace(*text));
  if (path.empty()) {
    fs.set("path", path);
    return;
  }
  // The shell expands a leading "~/" only when it is unquoted, so it can still arrive here: with
  // the home /home/me, "~/b.db" becomes /home/me/b.db. This has to come before absolute, which
  // would take "~" for a folder's name.
  if (path.starts_with("~/")) {
    if (std::string home = homeFolder(); !home.empty()) path = base::JoinPath(home, path.substr(2));
  }
  fs.set("path", absolute(path));
}

void prepareProfileModels(fieldSet& fs) {
  // Standard input is touched only when the flag was left out, so a command with --profile never
  // waits for input.
  if (fs.find("profile") == nullptr || fs.given("profile")) return;
  std::string draft;
  bool over = false;
  try {
    draft = readInput(kDraftInputBytes, &over);
  } catch (const base::Error&) {
    // A failed read ends in the same refusal as an input that is too long, whose words cover both.
    over = true;
  }
  if (over)
    throw usagef("cannot read the draft from standard input within {} bytes", kDraftInputBytes);
  // Blank input leaves the field unset instead of sending an empty draft. Otherwise the text goes
  // in as it was read, blanks included.
  if (base::TrimUnicodeSpace(draft).empty()) return;
  fs.set("profile", draft);
}

void prepareAgentCreate(fieldSet& fs) {
  if (!fs.fieldText("definition").empty()) {
    // This check comes before absoluteWorkdir, so that a missing folder is refused with the reason
    // that applies to definitions.
    if (!fs.given("workdir")) {
      throw usageErr(
          "missing required --workdir: the folder on this device the agent starts in, which a "
          "definition does not carry");
    }
    if (fs.find("harness") != nullptr && !fs.given("harness")) fs.set("harness", "");
  }
  // Runs with and without a definition. A command has room for one prepare hook, so the step that
  // "agent edit" gets by itself is called from here.
  absoluteWorkdir(fs);
}

void preparePluginSet(fieldSet& fs) {
  if (fs.find("value") == nullptr || fs.given("value")) return;
  std::string value;
  try {
    value = readInput(kValueInputBytes);
  } catch (const base::Error& e) {
    throw usagef("cannot read the value: {}", e.what());
  }
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  // The line ends at the end are gone by now, such as the one echo adds: "on\n" is set as "on".
  // Blanks and line ends inside the value stay, and empty input sets an empty value.
  fs.set("value", value);
}

// The audio field's text names where the audio is: "-" standard input (at most `limit` bytes,
// the rest left unread), anything else a file, refused above the same bound.
prepareHook readAudio(size_t limit) {
  // The limit is copied into the hook, so each command that uses it has its own bound.
  return [limit](fieldSet& fs) {
    std::optional<std::string> where = rawText(fs, "audio");
    if (!where) return;
    std::string bytes;
    try {
      bytes = *where == "-" ? readInput(limit) : base::ReadFile(*where, limit);
    } catch (const base::Error& e) {
      throw usagef("cannot read the audio {}: {}", *where, e.what());
    }
    fs.set("audio", bytes);
  };
}

// ---- The send hooks of the organization settings.

template <class Req>
const Req& requestOf(const rec& request) {
  // as gives null for a request of another type, which can only mean that the hook was put on the
  // wrong command. The reference returned points into request and must not outlive it.
  const Req* r = request.as<Req>();
  if (r == nullptr)
    throw base::Error("cli: an organization setting's command sent another request");
  return *r;
}

// The pattern of these three hooks: the run hands over a request of no particular type, the hook
// recovers the typed one, calls the client with its single fields and wraps the typed answer with
// resultOf.
result sendListOrgSettings(routeRun& run, const base::Context& ctx, const rec& request) {
  return resultOf(
      run.client().ListOrgSettings(ctx, requestOf<api::ListOrgSettingsRequest>(request).Org));
}

result sendSetOrgSetting(routeRun& run, const base::Context& ctx, const rec& request) {
  const auto& r = requestOf<api::SetOrgSettingRequest>(request);
  return resultOf(run.client().SetOrgSetting(ctx, r.Org, r.Name, r.Value));
}

result sendResetOrgSetting(routeRun& run, const base::Context& ctx, const rec& request) {
  const auto& r = requestOf<api::ResetOrgSettingRequest>(request);
  return resultOf(run.client().ResetOrgSetting(ctx, r.Org, r.Name));
}

// ---- Building.

using serviceLists = std::span<const std::span<const routes::Service>>;

// Whether a table's words ("noun verb") name the command of noun and verb.
bool names(std::string_view words, std::string_view noun, std::string_view verb) {
  // The length is compared first, which keeps the index of the space in range and leaves no room
  // for other text between noun and verb. "op send" fits op and send because 7 = 2 + 1 + 4. No
  // string is put together for the comparison, which customise makes for every table row.
  return words.size() == noun.size() + 1 + verb.size() && words.starts_with(noun) &&
         words[noun.size()] == ' ' && words.ends_with(verb);
}

// Calls fn with each operation of the lists that becomes a command, and its two words, in the
// order the lists hold them; given a noun, only with those of the noun's commands, the others
// passed over unsplit (words that name one of its commands hold the noun).
template <class Fn>
void eachOp(serviceLists lists, Fn fn, std::string_view noun = {}) {
  for (std::span<const routes::Service> services : lists) {
    for (const routes::Service& s : services) {
      // Operations of this service do not become commands, whatever words they carry.
      if (s.Name == "admin") continue;
      for (const routes::Op& op : s.Ops) {
        std::string_view cli = op.CLI;
        // A cheap first sieve only: the noun "op" is also found in "session open". The exact
        // comparison of the first word below decides.
        if (!noun.empty() && cli.find(noun) == std::string_view::npos) continue;
        auto words = twoWords(cli);
        if (words && (noun.empty() || words->first == noun)) fn(op, words->first, words->second);
      }
    }
  }
}

// The last operation of the lists under the words: a later one replaces an earlier one.
const routes::Op* opOf(serviceLists lists, std::string_view noun, std::string_view verb) {
  // Goes through all the lists without stopping at a match, because the last one counts. treeOf
  // follows the same rule by replacing entries, and the two must agree.
  const routes::Op* found = nullptr;
  eachOp(
      lists,
      [&](const routes::Op& op, std::string_view n, std::string_view v) {
        if (n == noun && v == verb) found = &op;
      },
      noun);
  return found;
}

bool hasNoun(serviceLists lists, std::string_view noun) {
  bool found = false;
  eachOp(
      lists,
      [&](const routes::Op&, std::string_view n, std::string_view) { found = found || n == noun; },
      noun);
  return found;
}

// The operations of a sign-in: the sign-in itself and the codes it may need.
bool signsIn(const routes::Op& op) {
  // The same five operations have their own time limits in kLongCalls, so a new sign-in step
  // probably concerns both lists. The name alone is not enough here: the service must match as
  // well.
  static constexpr std::string_view kSignIn[] = {"SignIn", "SendEmailCode", "SendResetCode",
                                                 "StartSignInFactor", "SendSignInFactorCode"};
  return op.Service == "link" &&
         std::find(std::begin(kSignIn), std::end(kSignIn), op.Name) != std::end(kSignIn);
}

// plugin install given neither a folder nor an offered plugin, or both: the refusal names the
// request's fields, and the next step the flags that give them.
std::exception_ptr pluginInstallRefusal(const std::exception_ptr& refusal) {
  const client::Error* ce = base::As<client::Error>(refusal);
  const api::Reason* why = ce != nullptr ? ce->Reason().get() : nullptr;
  // Any other error, and a client error without this reason, is handed back as the very same
  // exception.
  if (why == nullptr || why->GetKey() != "plugin.path_or_offered") return refusal;
  // Keeps the original refusal and adds the next step to it, in English and in Chinese.
  return std::make_exception_ptr(WithNextStep(
      refusal,
      "quav plugin install --path FOLDER installs from a folder; quav plugin install --offered "
      "NAME installs a plugin that quav plugin offered lists",
      "quav plugin install --path FOLDER 从文件夹安装；quav plugin install --offered NAME "
      "安装 quav plugin offered 列出的插件"));
}

// The command of an operation, before the additions: its renderers, and what its operation
// alone decides of the run.
command fromOp(const routes::Op& op) {
  const sayerTable& say = sayers();
  const readerTable& read = readers();
  command c;
  c.op = op;
  c.doc = personDoc(op.Doc);
  // Renderers are found by the route's whole command text, while the run's properties below go by
  // the operation's name. Changing the words of a route therefore loses its renderers unless their
  // tables change too.
  if (auto it = say.find(op.CLI); it != say.end()) c.say = it->second;
  if (auto it = read.find(op.CLI); it != read.end()) c.read = it->second;
  c.resident = residentOnly(op.Name);
  c.streamed = untimed(op.Name);
  if (std::optional<base::Duration> l = longCallLimit(op.Name)) {
    // A command's limit is a function of its request, because some limits depend on it. This one
    // ignores the request and gives the constant; customise may put another function in its place.
    c.limit = [l](const rec&) { return l; };
  }
  if (signsIn(op)) c.refusal = signInRefusal;
  if (op.CLI == "plugin install") c.refusal = pluginInstallRefusal;
  if (op.Name == "StreamEvents") {
    c.event = [](const reader& rd, std::ostream& out, std::string_view data) {
      writeEscaped(out, [&](std::ostream& escaped) {
        sayHostEvent(escaped, data,
                     [&rd](const std::vector<std::string>& ids) { return sessionTitles(rd, ids); });
      });
    };
    c.ended = sayHostLeft;
  }
  if (op.Name == "RestartForUpdate") {
    c.ask = askUpdateRestart;
    c.highRisk = true;
  }
  return c;
}

// The prepare hooks by the command's words, made once.
std::span<const std::pair<std::string_view, prepareHook>> prepares() {
  // A function's static is built once, also when threads race for it, and the span returned stays
  // valid because the array is never destroyed before the program ends. Two rows with the same
  // words would not both run: customise assigns the hook, so the later one would stand alone.
  static const std::pair<std::string_view, prepareHook> kPrepares[] = {
      {"session list", absoluteWorkdir},
      {"agent edit", absoluteWorkdir},
      {"memory device-note", absoluteWorkdir},
      {"memory device-recall", absoluteWorkdir},
      {"agent create", prepareAgentCreate},
      {"plugin install", absoluteField("path")},
      {"session import", prepareImport},
      {"session file", prepareFile},
      {"session browse", absoluteField("path")},
      {"session mkdir", absoluteAlways("parent")},
      {"webhook connect", prepareWebhookConnect},
      {"op send", prepareOpSend},
      {"host backup", prepareBackup},
      {"terminal open", absoluteAlways("dir")},
      {"harness profile-models", prepareProfileModels},
      {"plugin set", preparePluginSet},
      {"speech transcribe", readAudio(kTranscribeAudioBytes)},
      {"voice recognize", readAudio(kRecognizeAudioBytes)},
  };
  return kPrepares;
}

// What the tables add to the command of noun and verb. Each table's rows apply in their order,
// the tables in this order.
void customise(command& c, std::string_view noun, std::string_view verb) {
  // Compares with the noun and verb of the command at hand; every test below goes through it.
  auto is = [&](std::string_view words) { return names(words, noun, verb); };
  for (const argsEntry& row : kArgs.rows) {
    if (!is(kArgs.pool[row.words])) continue;
    // Cleared first, so a row replaces the arguments and does not add to them.
    c.args.clear();
    for (pooled a : row.args) {
      if (a.size != 0) c.args.emplace_back(kArgs.pool[a]);
    }
    c.optional = row.optional;
  }
  for (const choicesEntry& row : kChoices.rows) {
    if (!is(kChoices.pool[row.words])) continue;
    // The subscript creates the flag's list when it is not there yet, and clearing it makes a
    // second row for the same flag replace the first.
    std::vector<std::string>& list = c.choices[std::string(kChoices.pool[row.flag])];
    list.clear();
    for (pooled w : row.choices) {
      if (w.size != 0) list.emplace_back(kChoices.pool[w]);
    }
  }
  for (const pairRow& row : kPresets) {
    if (is(row.words)) c.preset[std::string(row.key)] = row.value;
  }
  for (const pairRow& row : kDefaults) {
    if (is(row.words)) c.defaults[std::string(row.key)] = row.value;
  }
  for (const pairRow& row : kSwitches) {
    if (is(row.words)) c.switches[std::string(row.key)] = row.value;
  }
  for (const pairRow& row : kSecrets) {
    if (is(row.words)) c.secret = row.key;
  }
  for (const pairRow& row : kNotes) {
    if (is(row.words)) c.notes[std::string(row.key)] = row.value;
  }

  // A replaced secret, a made connection and a converted webhook cannot be called back.
  if (is("webhook rotate") || is("webhook decide") || is("webhook convert")) c.highRisk = true;
  // The flags that name a project of the account server, by id or by name.
  if (noun == "project") {
    // The commands of the noun project name the project by their own id. Those of memory use
    // project-id and leave projectInPath as it was.
    c.projectFlag = "id";
    c.projectInPath = true;
  }
  if (is("subject create") || is("subject list")) {
    c.projectFlag = "project";
    c.projectInPath = true;
  }
  if (noun == "memory") c.projectFlag = "project-id";

  // The hooks.
  for (const auto& [words, hook] : prepares()) {
    if (is(words)) c.prepare = hook;
  }
  if (is("subject edit")) c.verify = verifySubjectGitHub;
  if (is("host doctor")) c.verify = verifyDoctor;
  if (is("session compact")) c.wait = waitCompaction;
  if (is("auth connect")) {
    c.announce = announceConnect;
    c.wait = waitConnect;
  }
  if (is("terminal open")) {
    // Gives the id of the opened terminal, or an empty text when the result is of another type or
    // holds no terminal.
    c.enter = [](const result& res) -> std::string {
      const auto* r = res.as<api::OpenTerminalResult>();
      return r != nullptr && r->Terminal ? r->Terminal->ID : std::string();
    };
  }
  constexpr std::pair<std::string_view, api::SessionOpKind> kElsewhere[] = {
      {"session archive", api::SessionOpKind::ARCHIVE},
      {"session unarchive", api::SessionOpKind::UNARCHIVE},
      {"session shutdown", api::SessionOpKind::SHUTDOWN},
  };
  for (const auto& [words, kind] : kElsewhere) {
    if (is(words)) c.onNotFound = fallbackElsewhere(kind);
  }
  // Comes after the loop above, so a row here for one of those three commands would replace its
  // fallback.
  for (const auto& [words, hook] : agentFallbacks()) {
    if (is(words)) c.onNotFound = hook;
  }
  // These hooks unpack one request type each and throw on any other, so the words must belong to
  // the operation that takes that type.
  if (is("org settings")) c.send = sendListOrgSettings;
  if (is("org set")) c.send = sendSetOrgSetting;
  if (is("org unset")) c.send = sendResetOrgSetting;
  // The loop's verb hides the parameter of the same name, but is captured the parameter, so the
  // test still asks about the command being customised and not about the loop's word.
  for (std::string_view verb : {"recall", "propose", "view", "history"}) {
    if (is(std::string("memory ") + std::string(verb))) c.fill = fillSessionMemory;
  }
  if (is("webhook create") || is("webhook rotate")) c.fill = fillWebhookCredentials;
  if (noun == "webhook") c.dryRun = dryRunWebhook;
  if (is("harness profile-models")) c.dryRun = dryRunProfileModels;
  if (is("auth login")) {
    c.fill = fillSignIn;
    c.ask = askSignUpCode;
    c.send = sendSignIn;
  }
  if (is("auth logout")) {
    c.send = sendSignOut;
    // Replaces whatever refusal hook fromOp may have chosen.
    c.refusal = signOutRefusal;
  }
  if (is("auth delete-account")) c.fill = fillAccountDeletion;
  if (is("auth password")) c.fill = fillPasswordChange;
  if (is("auth profile")) c.ask = askEmailChangeCode;
  if (is("org leave")) c.fill = fillLeavingMember;
  if (is("session send")) c.ask = askFreshConversation;
  if (is("chat remove")) c.ask = askBotRemoval;
  if (is("chat send")) c.send = sendChatMessage;
  if (is("session handoff")) {
    // Takes the place of any fixed limit from fromOp, since the wait of a hand-off depends on what
    // its request asks for.
    c.limit = handoffLimit;
    c.send = sendHandoffAsk;
  }
  if (is("host status")) {
    c.send = sendHostStatus;
    c.joins = true;
  }
  if (is("webhook decide")) {
    // Its own layout first: the decision is one of two words.
    c.native = nativeByName("webhook decide");
    // Without a native layout the doc taken from the operation remains.
    if (c.native != nullptr) c.doc = c.native->doc;
    c.ask = askConnectionApproval;
    c.send = sendConnectionDecision;
  }

  // Last of the steps, so that a native command's doc is the one that stands.
  for (const nativeRow& row : kNatives) {
    if (!is(row.words)) continue;
    c.native = nativeByName(row.words);
    if (c.native != nullptr) c.doc = c.native->doc;
    c.run = row.run;
  }
}

// The harness command derived from config set (with its positional and secret fields): the
// setting harness.connect preset to the value, "on" or "off".
command harnessSwitch(const command& set, std::string_view value) {
  // Starts from the finished "config set" and keeps its operation, so the request sent is the
  // same. The arguments, their optional count and the secret are cleared because the presets now
  // fill both fields: "quav harness connect" sends harness.connect with "on".
  command c = set;
  c.args.clear();
  c.optional = 0;
  c.secret.clear();
  c.preset["name"] = "harness.connect";
  c.preset["value"] = value;
  c.doc = std::string("The same as quav config set harness.connect ") + std::string(value) + ".";
  return c;
}

// The value of the derived harness command of the verb; empty for another verb.
std::string_view harnessValue(std::string_view verb) {
  // Also serves as the test of whether a verb is derived at all, which is why an unknown verb
  // gives an empty value and not an error.
  if (verb == "connect") return "on";
  if (verb == "disconnect") return "off";
  return {};
}

// The goal view: "session goal ID show" runs session view, worded as the goal alone.
void addGoalShow(command& goal, const command& view) {
  // Works on a copy, so "session view" keeps its own renderers. The copy must be taken from a
  // command that customise has finished, or the goal view would lack its additions.
  auto show = std::make_shared<command>(view);
  show->say = escapedSay(sayGoalView);
  show->read = nullptr;
  goal.alt["show"] = std::move(show);
}

// Builds one command the way treeOf builds them all, without making the rest. The two follow the
// same steps, so a change to the derived commands or the goal view has to be made in both.
std::optional<command> buildOne(serviceLists lists, std::string_view noun, std::string_view verb) {
  // The derived harness commands replace any operation of their words.
  if (std::string_view value = noun == "harness" ? harnessValue(verb) : std::string_view();
      !value.empty() && hasNoun(lists, "harness")) {
    // Recursion goes one level deep, since config is not harness. When the lists hold no "config
    // set", control falls through to an ordinary operation of these words, if there is one.
    if (std::optional<command> set = buildOne(lists, "config", "set")) {
      return harnessSwitch(*set, value);
    }
  }
  const routes::Op* op = opOf(lists, noun, verb);
  if (op == nullptr) return std::nullopt;
  command c = fromOp(*op);
  customise(c, noun, verb);
  if (noun == "session" && verb == "goal") {
    // Ends after one more level as well, because the verb view does not come back to this branch.
    if (std::optional<command> view = buildOne(lists, "session", "view")) addGoalShow(c, *view);
  }
  return c;
}

}  // namespace

commandTree treeOf(serviceLists lists) {
  commandTree t;
  // First only the operations are gathered, a later one replacing an earlier one of the same
  // words; the tables are applied once the winners are known.
  eachOp(lists, [&t](const routes::Op& op, std::string_view noun, std::string_view verb) {
    t[std::string(noun)].insert_or_assign(std::string(verb), fromOp(op));
  });
  for (auto& [noun, verbs] : t) {
    for (auto& [verb, c] : verbs) customise(c, noun, verb);
  }
  // Must follow the loop above: the derived commands copy the customised "config set". They also
  // replace operations of the same words, and adding them to the noun harness does not disturb
  // set, which points into another noun's commands.
  if (const command* set = find(t, "config set"); set != nullptr && t.contains("harness")) {
    auto& harness = t.find("harness")->second;
    for (std::string_view verb : {"connect", "disconnect"}) {
      harness.insert_or_assign(std::string(verb), harnessSwitch(*set, harnessValue(verb)));
    }
  }
  if (const command* view = find(t, "session view")) {
    with(t, "session goal", [&](command& goal) { addGoalShow(goal, *view); });
  }
  return t;
}

commandTree tree() {
  // The order decides clashes: the server's operations come second, so they win where both lists
  // use the same words. The other functions that take both lists keep this order and must go on
  // doing so.
  const std::span<const routes::Service> lists[] = {routes::HostServices, routes::ServerServices};
  return treeOf(lists);
}

// Lists the names without building a single command, so it has to repeat treeOf's rule for the two
// derived harness commands. The names are views into the route texts.
std::vector<commandName> commandNamesOf(serviceLists lists) {
  size_t count = 0;
  for (std::span<const routes::Service> services : lists) {
    for (const routes::Service& s : services) count += s.Ops.size();
  }
  std::vector<commandName> out;
  out.reserve(count + 2);  // at most every operation, and the derived harness commands
  eachOp(lists, [&out](const routes::Op&, std::string_view noun, std::string_view verb) {
    out.push_back({noun, verb});
  });
  std::sort(out.begin(), out.end());
  // Several operations may share their words; with the list sorted, equal names stand side by side
  // and unique can drop them.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  auto has = [&out](std::string_view noun, std::string_view verb) {
    return std::binary_search(out.begin(), out.end(), commandName{noun, verb});
  };
  // Asks whether any command has the noun harness, comparing nouns alone, with an empty verb to
  // fill the search key. That works only while the sort order puts the noun before the verb.
  if (has("config", "set") && std::binary_search(out.begin(), out.end(), commandName{"harness", {}},
                                                 [](const commandName& a, const commandName& b) {
                                                   return a.noun < b.noun;
                                                 })) {
    for (std::string_view verb : {"connect", "disconnect"}) {
      if (!has("harness", verb)) {
        // Inserting at the upper bound keeps the list sorted, which the next call of has relies
        // on.
        out.insert(std::upper_bound(out.begin(), out.end(), commandName{"harness", verb}),
                   commandName{"harness", verb});
      }
    }
  }
  return out;
}

std::vector<commandName> commandNames() {
  const std::span<const routes::Service> lists[] = {routes::HostServices, routes::ServerServices};
  return commandNamesOf(lists);
}

bool treeHasNoun(std::string_view noun) {
  const std::span<const routes::Service> lists[] = {routes::HostServices, routes::ServerServices};
  return hasNoun(lists, noun);
}

std::optional<command> commandOf(serviceLists lists, std::string_view noun, std::string_view verb) {
  return buildOne(lists, noun, verb);
}

std::optional<command> commandOf(std::string_view noun, std::string_view verb) {
  const std::span<const routes::Service> lists[] = {routes::HostServices, routes::ServerServices};
  return buildOne(lists, noun, verb);
}

// The stream is not owned and must live until it is replaced; null goes back to standard input.
// The atomic covers the pointer only, not reads from the stream by several threads.
void setHookInput(std::istream* in) { gInput.store(in); }

std::istream& hookInput() {
  std::istream* in = gInput.load();
  return in != nullptr ? *in : std::cin;
}

std::vector<commandFlags> treeFlags(const commandTree& t) {
  std::vector<commandFlags> out;
  auto add = [&out](const command& c) {
    // One entry for a command and one for each of its alternatives, so "session goal" yields a
    // second entry for its show form. The names of the commands are not kept.
    commandFlags f;
    for (const auto& [name, words] : c.switches) f.switches.push_back(name);
    for (const auto& [name, target] : c.sugar) f.sugar.push_back(name);
    out.push_back(std::move(f));
  };
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs) {
      add(c);
      for (const auto& [word, alt] : c.alt) add(*alt);
    }
  }
  return out;
}

bool takesValue(const commandTree& t, std::string_view flag) {
  // Looked up once ahead of the loops; empty when the flag is no alias.
  std::string_view aliased = flagAlias(flag);
  bool valued = false;
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs) {
      // A switch or sugar of this name on any command settles the answer as false, even after a
      // field with a value was found. That is why the loops run on when valued is already true.
      if (c.switches.contains(flag) || c.sugar.contains(flag)) return false;
      if (valued || c.op.request_type == nullptr) continue;
      for (const model::FieldDesc& d : c.op.request_type->fields()) {
        // Fields without a name on the wire have no flag, and a boolean needs no value.
        if (d.wire_name().empty() || d.wire_name() == "-" || d.kind == model::Kind::kBool) continue;
        // Both of these fields are reached through the one flag --command-id, so their own names
        // are not used.
        std::string name = d.wire_name() == "write_meta" || d.wire_name() == "command_id"
                               ? std::string("command-id")
                               : kebab(d.wire_name());
        // Matches the flag by its own name or through its alias: "org" counts as soon as some
        // request has a field whose flag is org-id.
        if (name == flag || (!aliased.empty() && name == aliased)) {
          valued = true;
          break;
        }
      }
    }
  }
  return valued;
}

void verifySubjectGitHub(const rec& request, const result& res) {
  const auto* rq = request.as<api::UpdateSubjectRequest>();
  const auto* rs = res.as<api::UpdateSubjectResult>();
  // Nothing to check when the request did not touch the link or the answer carries no subject.
  if (rq == nullptr || !rq->Github || rs == nullptr || !rs->Subject) return;
  bool unlink = base::TrimUnicodeSpace(*rq->Github).empty();
  bool linked = rs->Subject->Github != nullptr;
  // Equal means the opposite of what was asked: an empty text with a link still there (true and
  // true), or an address with no link kept (false and false). An address answered by a link gives
  // false and true, and passes.
  if (unlink == linked) {
    throw base::Error("the server did not keep the GitHub link: it is older than this quav");
  }
}

}  // namespace quav::cli
