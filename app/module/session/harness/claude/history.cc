// The program's transcripts read back: past conversations to import, and conversation titles.
#include "app/module/session/harness/claude/history.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/internal/jsonl/follow.h"
#include "app/module/session/harness/internal/jsonl/import.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {

namespace member {

bool Text(Reader& r, std::string& out) {
  switch (r.Peek()) {
    case Token::kString:
      r.Next();
      out = r.Str();
      return true;
    case Token::kNull:
      r.Next();
      return true;
    default:
      // Skipping the whole value, nested ones included, leaves the reader at the next member, so a
      // caller can note the false answer and go on with its walk.
      r.SkipValue();
      return false;
  }
}

bool Flag(Reader& r, bool& out) {
  switch (r.Peek()) {
    case Token::kTrue:
    case Token::kFalse:
      // Next takes the token and returns it, so the comparison is the flag's value; the case has
      // already ruled out other kinds.
      out = r.Next() == Token::kTrue;
      return true;
    case Token::kNull:
      r.Next();
      return true;
    default:
      r.SkipValue();
      return false;
  }
}

bool Int(Reader& r, int64_t& out) {
  switch (r.Peek()) {
    case Token::kNumber: {
      r.Next();
      std::optional<int64_t> v = base::json::ParseInt64(r.NumberText());
      // The number is already consumed here, so a fraction or an overflow answers false with out
      // untouched and the reader still in step.
      if (!v) return false;
      out = *v;
      return true;
    }
    case Token::kNull:
      r.Next();
      return true;
    default:
      r.SkipValue();
      return false;
  }
}

}  // namespace member

namespace {

using base::json::Reader;

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// ---- one transcript record ----

struct textBlock {
  std::string type;
  std::string text;
};

// One flat record serves every kind of line: Decode fills the top-level members, Message and
// Origin the nested ones. A member that is absent or null stays empty or false, and HistoryRead
// can't tell the two apart.
struct record {
  std::string type;
  std::string subtype;
  std::string uuid;
  std::string sessionId;
  std::string timestamp;
  std::string cwd;
  std::string version;
  bool isSidechain = false;
  bool isMeta = false;
  bool isCompactSummary = false;
  bool isApiErrorMessage = false;
  std::string promptSource;
  std::string originKind;
  std::string customTitle;
  std::string aiTitle;
  // message
  std::string id;
  std::string role;
  std::string model;
  std::string stopReason;
  // Content sets this for a string and contentList for a list. Both stay false when content is
  // absent or null, and such a line has no text.
  bool contentText = false;  // content is a JSON string
  std::string content;
  bool contentList = false;
  std::vector<textBlock> blocks;

  // Empties the record for the next line, keeping the room its texts took.
  void reset() {
    // A member missing from a line leaves its field alone, so a text not listed here would carry
    // over from an earlier line and be read as this one's.
    for (std::string* s :
         {&type, &subtype, &uuid, &sessionId, &timestamp, &cwd, &version, &promptSource,
          &originKind, &customTitle, &aiTitle, &id, &role, &model, &stopReason, &content}) {
      s->clear();
    }
    isSidechain = isMeta = isCompactSummary = isApiErrorMessage = false;
    contentText = contentList = false;
    blocks.clear();
  }
};

enum class Decoded { kRecord, kTyped, kJunk };

// Content: a string, or a list of blocks (elements that are not objects are passed over).
void Content(Reader& r, record& rec) {
  if (r.Peek() == base::json::Token::kString) {
    r.Next();
    rec.contentText = true;
    rec.content = r.Str();
    return;
  }
  // Content of an unexpected kind isn't counted against the line: Message's ok isn't touched, so
  // the record stands with no text in it.
  rec.contentList = member::Array(r, [&] {
    textBlock b;
    bool object = member::Object(r, [&](const std::string& k) {
      if (k == "type") {
        // Text leaves its target alone on a wrong kind, so clearing drops what an earlier
        // duplicate of the member had set. The block itself stays in the list with an empty type.
        if (!member::Text(r, b.type)) b.type.clear();
      } else if (k == "text") {
        if (!member::Text(r, b.text)) b.text.clear();
      } else {
        r.SkipValue();
      }
    });
    if (object) rec.blocks.push_back(std::move(b));
  });
}

// The readers are joined with &= and not &&, because every member has to be consumed even after
// one has failed; a short circuit would leave its value unread and put the walk out of step.
// Origin and Decode do the same.
bool Message(Reader& r, record& rec) {
  bool ok = true;
  bool object = member::Object(r, [&](const std::string& k) {
    if (k == "id") {
      ok &= member::Text(r, rec.id);
    } else if (k == "role") {
      ok &= member::Text(r, rec.role);
    } else if (k == "model") {
      ok &= member::Text(r, rec.model);
    } else if (k == "stop_reason") {
      ok &= member::Text(r, rec.stopReason);
    } else if (k == "content") {
      Content(r, rec);
    } else {
      r.SkipValue();
    }
  });
  return ok && object;
}

bool Origin(Reader& r, record& rec) {
  bool ok = true;
  bool object = member::Object(r, [&](const std::string& k) {
    if (k == "kind") {
      ok &= member::Text(r, rec.originKind);
    } else {
      r.SkipValue();
    }
  });
  return ok && object;
}

// The top-level members read, by name: a text, a flag, or one of the two objects.
struct field {
  std::string_view name;
  // Decode tests text, then flag, and otherwise calls object, so each row of the table has to set
  // one of these three.
  std::string record::*text = nullptr;
  bool record::*flag = nullptr;
  bool (*object)(Reader&, record&) = nullptr;
};

const field* FieldOf(std::string_view k) {
  // Rows are filled by position: a flag row passes nullptr for text, and an object row passes
  // nullptr for text and flag.
  static const field kFields[] = {
      {"cwd", &record::cwd},
      {"type", &record::type},
      {"uuid", &record::uuid},
      {"isMeta", nullptr, &record::isMeta},
      {"origin", nullptr, nullptr, Origin},
      {"subtype", &record::subtype},
      {"version", &record::version},
      {"aiTitle", &record::aiTitle},
      {"message", nullptr, nullptr, Message},
      {"sessionId", &record::sessionId},
      {"timestamp", &record::timestamp},
      {"isSidechain", nullptr, &record::isSidechain},
      {"customTitle", &record::customTitle},
      {"promptSource", &record::promptSource},
      {"isCompactSummary", nullptr, &record::isCompactSummary},
      {"isApiErrorMessage", nullptr, &record::isApiErrorMessage},
  };
  // Names of other lengths are told apart by their size alone.
  for (const field& f : kFields) {
    if (f.name == k) return &f;
  }
  return nullptr;
}

// kRecord: every member read has its type; kTyped: an object with a text type whose other
// members do not all have theirs; kJunk: not even that.
Decoded Decode(std::string_view line, record& rec) {
  // For example, {"type":"user","cwd":5} is kTyped, since its type can still be told, while
  // {"type":7} and a line that is no object are kJunk. A null type passes as kRecord with an empty
  // type, which HistoryRead then ignores.
  rec.reset();
  bool ok = true;
  bool typed = false;
  bool object = jsonl::Members(line, [&](Reader& r, const std::string& k) {
    const field* f = FieldOf(k);
    if (f == nullptr) {
      r.SkipValue();
    } else if (f->text != nullptr) {
      // The kind is peeked at before Text consumes it, because Text answers true for null as well
      // and couldn't tell a missing type from a given one.
      if (f->text == &record::type) typed = r.Peek() == base::json::Token::kString;
      ok &= member::Text(r, rec.*(f->text));
    } else if (f->flag != nullptr) {
      ok &= member::Flag(r, rec.*(f->flag));
    } else if (r.Peek() == base::json::Token::kNull) {
      // A null message or origin counts as absent. Handed to the object reader it would answer
      // false and spoil an otherwise good record.
      r.Next();
    } else {
      ok &= f->object(r, rec);
    }
  });
  if (!object) return Decoded::kJunk;
  if (ok) return Decoded::kRecord;
  return typed ? Decoded::kTyped : Decoded::kJunk;
}

// These are the types HistoryRead uses. A badly formed line of another type loses nothing from the
// history, so it leaves no gap.
bool Known(std::string_view type) {
  return type == "user" || type == "assistant" || type == "system" || type == "custom-title" ||
         type == "ai-title";
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> heads) {
  return std::any_of(heads.begin(), heads.end(),
                     [&](std::string_view h) { return text.starts_with(h); });
}

// ---- the reader of one file ----

struct openTurn {
  HistoryTurn turn;
  // The line of the prompt, which Close names in a gap even when the turn is given up much later
  // in the file.
  int line = 0;
  // Set for a prompt that no person wrote. The turn is opened all the same, so that its replies
  // don't join the person's turn before it, and Close then drops it whole.
  bool host = false;
  bool slash = false;
  // The map sorts by key, so the order in which replies appeared is kept apart here; Close joins
  // the texts in this order.
  std::vector<std::string> keys;             // reply keys in first-seen order
  std::map<std::string, std::string> texts;  // one text per key
  bool ended = false;
  bool interrupted = false;
  std::string apiError;
  // True while a tool use or tool result has had no reply text after it. Close looks at it only at
  // the end of the file.
  bool pending = false;

  void touch(base::Time at) {
    // A line without a readable time has the zero time, which mustn't overwrite the end known so
    // far.
    if (at != base::Time{}) turn.Ended = at;
  }
};

// Folds one transcript into a History. Line takes the lines in file order and Gap the ones the
// file reader couldn't deliver; a prompt opens a turn, replies and tool results add to it, and the
// next prompt or Finish closes it. Finish moves the result out, so it is called once, last.
class HistoryRead {
 public:
  void Line(int n, std::string_view b) {
    record& rec = rec_;
    Decoded d = Decode(b, rec);
    if (d != Decoded::kRecord) {
      // A kTyped line is a gap only when its type is one this reader uses; a kJunk line always is,
      // as nobody can tell what it held.
      if (d == Decoded::kJunk || Known(rec.type)) Gap(n, "not a record");
      return;
    }
    if (rec.type == "ai-title" || rec.type == "custom-title") {
      // The last title that isn't empty wins, for each kind by itself. Title lines return before
      // seen_ is set, so they alone don't make a conversation.
      if (rec.type == "ai-title" && !rec.aiTitle.empty()) ai_ = rec.aiTitle;
      if (rec.type == "custom-title" && !rec.customTitle.empty()) custom_ = rec.customTitle;
      return;
    }
    if (rec.type != "user" && rec.type != "assistant" && rec.type != "system") return;
    // Sidechain lines leave before anything is taken from them, so the version, id, folder and
    // start time come from the main conversation.
    if (rec.isSidechain) return;
    const base::Time at = base::ParseRFC3339(rec.timestamp).value_or(base::Time{});
    // Keeps the highest version in the file, not the last; any version is newer than the empty one
    // that h_ starts with.
    if (!rec.version.empty() && newerVersion(rec.version, h_.Version)) h_.Version = rec.version;
    if (h_.Conversation.empty()) h_.Conversation = rec.sessionId;
    // The first folder named on any line that gets here, system lines included. Finish falls back
    // on it when no person's prompt named one.
    if (cwd_.empty()) cwd_ = rec.cwd;
    if (rec.type == "system") {
      if (rec.subtype == "turn_duration" && open_) {
        open_->ended = true;
        open_->touch(at);
      }
      return;
    }
    seen_ = true;
    if (h_.Started == base::Time{}) h_.Started = at;
    if (rec.type == "user") {
      User(n, rec, at);
    } else {
      Assistant(rec, at);
    }
  }

  void Gap(int64_t n, std::string_view reason) {
    h_.Gaps.push_back(HistoryGap{static_cast<int>(n), std::string(reason)});
  }

  bool seen() const { return seen_; }

  History Finish(const std::string& path) {
    Close(true);
    std::stable_sort(h_.Gaps.begin(), h_.Gaps.end(),
                     [](const HistoryGap& a, const HistoryGap& b) { return a.Line < b.Line; });
    if (h_.Conversation.empty()) {
      std::string name = base::BasePath(path);
      // Takes off the 6 characters of ".jsonl", so the file's own name serves as the id when no
      // line gave one.
      if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
      h_.Conversation = std::move(name);
    }
    if (h_.Cwd.empty()) h_.Cwd = cwd_;
    h_.Title = !custom_.empty() ? custom_ : ai_;
    h_.Harness = std::string(kName);
    return std::move(h_);
  }

 private:
  void User(int n, const record& rec, base::Time at) {
    if (rec.isMeta || rec.isCompactSummary) return;
    std::string text;
    bool toolResult = false;
    if (rec.contentText) {
      text = rec.content;
    } else if (rec.contentList) {
      for (const textBlock& b : rec.blocks) {
        // One tool result makes the whole message a tool's answer, whatever text stands beside it;
        // it continues the open turn and never starts one.
        if (b.type == "tool_result") toolResult = true;
        if (b.type != "text") continue;
        std::string_view t = Trim(b.text);
        // Blank texts and those IsBlock recognizes are left out of the prompt. Only list content
        // is sifted this way; string content is taken whole.
        if (t.empty() || IsBlock(t)) continue;
        if (!text.empty()) text += "\n\n";
        text += t;
      }
    }
    if (toolResult) {
      if (open_) {
        open_->pending = true;
        open_->touch(at);
      }
      return;
    }
    std::string_view prompt = Trim(text);
    // The notice is matched by its beginning only, so its ending may vary. It marks the open turn
    // and isn't taken as a new prompt.
    if (prompt.starts_with("[Request interrupted")) {
      if (open_) {
        open_->interrupted = true;
        open_->touch(at);
      }
      return;
    }
    // These lines return before Close, so the open turn goes on and later replies still reach it.
    if (StartsWithAny(prompt,
                      {"<local-command-caveat>", "<local-command-stdout>", "<local-command-stderr>",
                       "<bash-input>", "<bash-stdout>", "<bash-stderr>"})) {
      return;
    }
    // The turn before has to be stored before emplace replaces it. With false, a tool use left
    // unanswered isn't held against it, since the conversation went on.
    Close(false);
    open_.emplace();
    open_->line = n;
    open_->turn.NativeID = rec.uuid;
    open_->turn.Started = at;
    open_->turn.Ended = at;
    if (StartsWithAny(prompt,
                      {"<task-notification>", "<quav kind=\"host\"", "<qel kind=\"host\""}) ||
        rec.promptSource == "system" || rec.originKind == "task-notification") {
      open_->host = true;
      return;
    }
    if (prompt.starts_with("<command-")) {
      open_->slash = true;
      open_->turn.Person = slashLine(prompt);
    } else {
      open_->turn.Person = std::string(prompt);
    }
    // Reached only for a person's prompt, so the first such prompt with a folder decides.
    if (h_.Cwd.empty()) h_.Cwd = rec.cwd;
  }

  void Assistant(const record& rec, base::Time at) {
    // A reply before the first prompt has no turn to belong to and is dropped.
    if (!open_ || rec.role != "assistant") return;
    openTurn& t = *open_;
    t.touch(at);
    std::string reply;
    bool present = false;
    if (rec.contentText) {
      reply = rec.content;
      present = true;
    } else if (rec.contentList) {
      for (const textBlock& b : rec.blocks) {
        if (b.type != "text" || Trim(b.text).empty()) continue;
        if (present) reply += "\n\n";
        reply += b.text;
        present = true;
      }
    }
    std::string_view trimmed = Trim(reply);
    if (rec.isApiErrorMessage || rec.model == "<synthetic>") {
      // The error is held on the turn and its text isn't added to the answer. A later ordinary
      // reply clears it, so only an error that nothing followed is passed on by Close.
      t.apiError = trimmed.empty() ? std::string("API error") : std::string(trimmed);
      t.pending = false;
      return;
    }
    t.apiError.clear();
    if (std::string_view m = Trim(rec.model); !m.empty()) h_.Model = std::string(m);
    if (present && !trimmed.empty()) {
      // Lines that share a message id are pieces of one reply and go under one key; a line without
      // an id stands by itself under its uuid. With m1 "A", m2 "B", m1 "C", the answer reads A, C,
      // B, each after a blank line.
      const std::string& key = rec.id.empty() ? rec.uuid : rec.id;
      auto [it, fresh] = t.texts.try_emplace(key);
      if (fresh) {
        t.keys.push_back(key);
      } else {
        it->second += "\n\n";
      }
      it->second += trimmed;
      t.pending = false;
    }
    // This comes after the text has cleared pending, so a message with both text and a tool use
    // still waits for the tool.
    if (std::any_of(rec.blocks.begin(), rec.blocks.end(),
                    [](const textBlock& b) { return b.type == "tool_use"; })) {
      t.pending = true;
    }
    if (rec.stopReason == "end_turn") t.ended = true;
  }

  void Close(bool eof) {
    if (!open_) return;
    // The turn is taken out and open_ emptied first, so every early return below leaves no turn
    // open; a moved-from optional would still count as holding one.
    openTurn t = std::move(*open_);
    open_.reset();
    if (t.host) return;
    for (const std::string& key : t.keys) {
      if (!t.turn.Agent.empty()) t.turn.Agent += "\n\n";
      t.turn.Agent += t.texts[key];
    }
    // A slash command that got no reply, error or interruption is left out without a gap, since
    // nothing of a conversation is lost.
    if (t.slash && t.turn.Agent.empty() && !t.interrupted && t.apiError.empty()) return;
    if (t.turn.Person.empty()) {
      Gap(t.line, "prompt without text");
      return;
    }
    if (t.turn.NativeID.empty()) {
      Gap(t.line, "turn without an id");
      return;
    }
    // Only the file's last turn can fail here: it stops at a tool call with no text after it and
    // no end marked by turn_duration or end_turn.
    if (eof && t.pending && !t.ended) {
      Gap(t.line, "turn with no end");
      return;
    }
    // An interruption outranks an API error when a turn has both.
    jsonl::SettleTurn(t.turn, t.interrupted ? std::string("interrupted") : std::move(t.apiError));
    h_.Turns.push_back(std::move(t.turn));
  }

  record rec_;  // the line being read; kept so that its room serves the next line
  History h_;
  bool seen_ = false;
  std::string cwd_;
  std::string custom_;
  std::string ai_;
  std::optional<openTurn> open_;
};

// The title records of one transcript, folded as the file grows.
struct titleState {
  std::string custom;
  std::string ai;
};

jsonl::Cache<titleState>& Titles() {
  // Made on first use and never deleted, so no destructor runs at exit while another thread might
  // still be using the cache.
  static auto* cache = new jsonl::Cache<titleState>(32);
  return *cache;
}

// Folds one line into the titles: only title records of the conversation count.
bool TitleLine(titleState& s, std::string_view conv, std::string_view b) {
  // Every title record names its type; the rest of the transcript need not be parsed.
  if (b.find("title") == std::string_view::npos) return true;
  std::string type, session, custom, ai;
  bool ok = true;
  bool object = jsonl::Members(b, [&](Reader& r, const std::string& k) {
    if (k == "type") {
      ok &= member::Text(r, type);
    } else if (k == "sessionId") {
      ok &= member::Text(r, session);
    } else if (k == "customTitle") {
      ok &= member::Text(r, custom);
    } else if (k == "aiTitle") {
      ok &= member::Text(r, ai);
    } else {
      r.SkipValue();
    }
  });
  if (!ok || !object) return true;
  // A title record without a session id is taken as this conversation's; only one that names
  // another is passed over.
  if (!session.empty() && session != conv) return true;
  if (type == "ai-title" && !ai.empty()) s.ai = std::move(ai);
  if (type == "custom-title" && !custom.empty()) s.custom = std::move(custom);
  return true;
}

}  // namespace

// ---- pure routines ----

bool newerVersion(std::string_view a, std::string_view b) {
  // An empty version is older than any other, and equal versions answer false both ways.
  if (b.empty()) return !a.empty();
  if (a.empty()) return false;
  auto split = [](std::string_view v) {
    std::vector<std::string_view> parts;
    for (;;) {
      size_t dot = v.find('.');
      parts.push_back(v.substr(0, dot));
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return parts;
  };
  auto number = [](std::string_view p) -> std::optional<int64_t> {
    int64_t v = 0;
    if (p.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole part has to be a number: "3" is one, "3-beta" isn't and is compared as text.
    if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
    return v;
  };
  const std::vector<std::string_view> pa = split(a);
  const std::vector<std::string_view> pb = split(b);
  const size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::optional<int64_t> x = number(pa[i]);
    std::optional<int64_t> y = number(pb[i]);
    if (x && y) {
      // The first differing part decides: "2.1.10" is newer than "2.1.9" because 10 > 9, though as
      // text it would sort before it.
      if (*x != *y) return *x > *y;
      continue;
    }
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  // When all shared parts are equal the longer version is newer, so "2.1.0" counts as newer than
  // "2.1".
  return pa.size() > pb.size();
}

std::string slashLine(std::string_view text) {
  auto inside = [&](std::string_view tag) -> std::string_view {
    const std::string open = "<" + std::string(tag) + ">";
    size_t at = text.find(open);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + open.size());
    size_t end = rest.find("</" + std::string(tag) + ">");
    // Without a closing tag, end is npos and the text runs to the end of the prompt.
    return Trim(rest.substr(0, end));
  };
  std::string name(inside("command-name"));
  // A name of "clear" and one of "/clear" both give "/clear"; with no name at all the line is "/"
  // and any arguments.
  if (!name.starts_with("/")) name.insert(0, "/");
  std::string line = name + " ";
  line += inside("command-args");
  return std::string(Trim(line));
}

// ---- the adapter ----

std::string specFolder(const ActivitySpec& spec) {
  return jsonl::ConversationFolder(spec, "claude: no transcript of conversation",
                                   [&] { return claudeDir(&spec.Env); });
}

std::string Adapter::HistoryRoot() { return claudeDir(nullptr); }

std::vector<HistoryFile> Adapter::HistoryFiles(const std::string& root) {
  if (!jsonl::HistoryFolder(kName, root, "projects")) return {};
  const std::string projects = base::JoinPath(root, "projects");
  std::vector<std::string> folders;
  try {
    folders = base::ListDir(projects);
  } catch (const std::exception&) {
    // Failing to list the projects folder fails the whole call, while a single folder inside it
    // that can't be listed is just skipped below.
    jsonl::RethrowAs(kName);
  }
  std::vector<HistoryFile> files;
  for (const std::string& folder : folders) {
    std::optional<platform::FileInfo> fi = jsonl::Lstat(projects, folder);
    if (!fi || !fi->Dir()) continue;
    std::vector<std::string> names;
    try {
      names = base::ListDir(base::JoinPath(projects, folder));
    } catch (const std::exception&) {
      continue;
    }
    for (const std::string& name : names) {
      // Files starting with "agent-" aren't offered as conversations of their own.
      if (!name.ends_with(".jsonl") || name.starts_with("agent-")) continue;
      std::string rel = base::JoinPath({"projects", folder, name});
      std::optional<platform::FileInfo> info = jsonl::Lstat(root, rel);
      if (!info || !info->Regular()) continue;
      files.push_back(jsonl::HistoryEntry(std::move(rel), *info));
    }
  }
  jsonl::SortHistory(files);
  return files;
}

History Adapter::ReadHistory(const std::string& root, const std::string& path) {
  HistoryRead read;
  jsonl::ReadHistoryFile(
      kName, root, path,
      [&](int64_t n, std::string_view b) {
        read.Line(static_cast<int>(n), b);
        return true;
      },
      [&](int64_t n, std::string_view reason) { read.Gap(n, reason); });
  // False when no user or assistant line outside a sidechain was read, even if titles or system
  // lines were.
  if (!read.seen()) jsonl::NoPersonConversation(kName, path);
  return read.Finish(path);
}

std::string transcriptPath(const base::Context& ctx, const std::string& folder,
                           const std::string& id) {
  std::string key(kName);
  // The zero character keeps name and id apart, so that two different pairs can't run together
  // into one key.
  key += '\0';
  key += id;
  return jsonl::TranscriptPaths().Find(
      folder, key, [&] { return jsonl::FindFolderFile(ctx, folder, "projects", id + ".jsonl"); });
}

std::string Adapter::ConversationTitle(const base::Context& ctx, const ActivitySpec& spec) {
  const std::string folder = specFolder(spec);
  const std::string path = transcriptPath(ctx, folder, spec.Conversation);
  // Stays empty unless the last callback below runs and finds a title; a custom one goes before an
  // AI one, as in Finish.
  std::string title;
  Titles().Activity(
      ctx, folder, path, spec.Conversation, [] { return titleState{}; },
      [&](titleState& s, std::string_view b) { return TitleLine(s, spec.Conversation, b); },
      [&](titleState& s) { title = !s.custom.empty() ? s.custom : s.ai; });
  return title;
}

}  // namespace quav::session::harness::claude
