// The program's rollouts read back for import: the rollout files under its home, one rollout as
// the person's turns, the title the session index gives a thread, and the skills kept in the
// home. Nothing here starts the program; every file is opened inside its folder and read under
// the transcript layer's limits.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/jsonl/import.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "app/module/session/harness/internal/jsonl/members.h"
#include "app/module/session/harness/internal/skillfile/skillfile.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {

// ---- members ----

namespace rollout {

using base::json::Token;

// Member names match without regard to ASCII case, so "ID" is read as "id". Where a record repeats
// a member, the readers below keep the later one.
bool Key(std::string_view key, std::string_view name) { return base::EqualFoldAscii(key, name); }

// The callback has to consume exactly one value for each key, by Text, Int, Raw or SkipValue.
// Otherwise the reader stands in the middle of a value when the next key is due, which is why each
// chain of keys ends in SkipValue.
bool Object(Reader& r, const std::function<void(const std::string& key)>& each) {
  return jsonl::Object(r, each);
}

// A value that is not a string counts as absent and clears what was there: {"id":"a","id":5}
// leaves an empty id.
void Text(Reader& r, std::string& out) {
  if (r.Peek() == Token::kString) {
    r.Next();
    out = r.Str();
    return;
  }
  r.SkipValue();
  out.clear();
}

// Anything but a number gives 0. A whole number is read exactly; 2.7 becomes 2, and 1e30 the
// largest 64-bit value.
void Int(Reader& r, int64_t& out) {
  out = 0;
  if (r.Peek() != Token::kNumber) {
    r.SkipValue();
    return;
  }
  r.Next();
  if (std::optional<int64_t> v = base::json::ParseInt64(r.NumberText())) {
    out = *v;
  } else if (std::optional<double> d = base::json::ParseDouble(r.NumberText())) {
    // A count written with a fraction or an exponent: truncated, held within 64 bits.
    const double t = std::trunc(*d);
    // Casting a double outside the 64-bit range is undefined. The bound lies a little under 2^63,
    // about 9.223e18, so any value that reaches the cast fits; those between the bound and the
    // limit go to the limit.
    if (t >= 9.2e18) {
      out = std::numeric_limits<int64_t>::max();
    } else if (t <= -9.2e18) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = static_cast<int64_t>(t);
    }
  }
}

// Nesting deeper than kMaxDepth is not followed. The readers built on this turn a false return
// into "no record", so values gathered before the failure are not used.
bool Members(std::string_view text, const std::function<void(Reader&, const std::string&)>& each) {
  return jsonl::Members(text, each, kMaxDepth);
}

// No value means that the payload could not be read; an empty string means that it could but held
// no id as text.
std::optional<std::string> MetaID(std::string_view payload) {
  std::string id;
  if (!Members(payload, [&](Reader& r, const std::string& k) {
        if (Key(k, "id")) {
          Text(r, id);
        } else {
          r.SkipValue();
        }
      })) {
    return std::nullopt;
  }
  return id;
}

// Gives an empty string for an unreadable payload as well as for a missing model, so a caller
// needs one test to keep the model it already has.
std::string Model(std::string_view payload) {
  std::string model;
  if (!Members(payload, [&](Reader& r, const std::string& k) {
        if (Key(k, "model")) {
          Text(r, model);
        } else {
          r.SkipValue();
        }
      })) {
    return {};
  }
  return std::string(base::TrimUnicodeSpace(model));
}

}  // namespace rollout

namespace {

using base::json::Reader;
using base::json::SyntaxError;

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// Text that is not an RFC 3339 time becomes the zero time, so a bad stamp never costs the record
// it stands in.
base::Time TimeOf(std::string_view text) { return base::ParseRFC3339(text).value_or(base::Time{}); }

// ---- the records history reads ----

struct sessionMeta {
  std::string ID;
  std::string Timestamp;
  std::string Cwd;
  std::string CLIVersion;
  std::string Source;  // raw
  std::string ThreadSource;
};

std::optional<sessionMeta> ReadMeta(std::string_view payload) {
  sessionMeta m;
  bool ok = rollout::Members(payload, [&](Reader& r, const std::string& k) {
    if (rollout::Key(k, "id")) {
      rollout::Text(r, m.ID);
    } else if (rollout::Key(k, "timestamp")) {
      rollout::Text(r, m.Timestamp);
    } else if (rollout::Key(k, "cwd")) {
      rollout::Text(r, m.Cwd);
    } else if (rollout::Key(k, "cli_version")) {
      rollout::Text(r, m.CLIVersion);
    } else if (rollout::Key(k, "source")) {
      // Kept raw because the value may be a string or an object, and its shape is what counts: the
      // reader below refuses a source that begins with "{".
      m.Source = rollout::Raw(r, payload);
    } else if (rollout::Key(k, "thread_source")) {
      rollout::Text(r, m.ThreadSource);
    } else {
      r.SkipValue();
    }
  });
  if (!ok) return std::nullopt;
  return m;
}

// The spans point into the payload and last only as long as its text does, so they have to be
// turned into strings while the line is being handled. They stay raw because each may be a plain
// string or an object, which rawText sorts out.
struct eventMsg {
  std::string Type;
  std::string TurnID;
  std::string LastAgentMessage;
  std::string_view Error;  // raw, spans of the payload
  std::string_view Reason;
  std::string_view Message;
  std::string_view Item;
};

std::optional<eventMsg> ReadEvent(std::string_view payload) {
  eventMsg e;
  bool ok = rollout::Members(payload, [&](Reader& r, const std::string& k) {
    if (rollout::Key(k, "type")) {
      rollout::Text(r, e.Type);
    } else if (rollout::Key(k, "turn_id")) {
      rollout::Text(r, e.TurnID);
    } else if (rollout::Key(k, "last_agent_message")) {
      rollout::Text(r, e.LastAgentMessage);
    } else if (rollout::Key(k, "error")) {
      e.Error = rollout::Raw(r, payload);
    } else if (rollout::Key(k, "reason")) {
      e.Reason = rollout::Raw(r, payload);
    } else if (rollout::Key(k, "message")) {
      e.Message = rollout::Raw(r, payload);
    } else if (rollout::Key(k, "item")) {
      e.Item = rollout::Raw(r, payload);
    } else {
      r.SkipValue();
    }
  });
  if (!ok) return std::nullopt;
  return e;
}

struct contentPart {
  std::string type;
  std::string text;
};

// A list of {type, text}; elements that are not objects are passed over, a value that is not a
// list leaves nothing.
void ReadContent(Reader& r, std::vector<contentPart>& out) {
  // Emptied first, so that a repeated content member replaces the earlier list and does not add to
  // it.
  out.clear();
  jsonl::Array(r, [&] {
    contentPart p;
    if (jsonl::Object(r, [&](const std::string& k) {
          if (rollout::Key(k, "type")) {
            rollout::Text(r, p.type);
          } else if (rollout::Key(k, "text")) {
            rollout::Text(r, p.text);
          } else {
            r.SkipValue();
          }
        })) {
      // A part without a type or text is kept with empty fields; the code that uses the parts
      // filters them later.
      out.push_back(std::move(p));
    }
  });
}

struct responseItem {
  std::string Type;
  std::string Role;
  std::string Phase;
  std::vector<contentPart> Content;
};

std::optional<responseItem> ReadItem(std::string_view payload) {
  responseItem it;
  bool ok = rollout::Members(payload, [&](Reader& r, const std::string& k) {
    if (rollout::Key(k, "type")) {
      rollout::Text(r, it.Type);
    } else if (rollout::Key(k, "role")) {
      rollout::Text(r, it.Role);
    } else if (rollout::Key(k, "phase")) {
      rollout::Text(r, it.Phase);
    } else if (rollout::Key(k, "content")) {
      ReadContent(r, it.Content);
    } else {
      r.SkipValue();
    }
  });
  if (!ok) return std::nullopt;
  return it;
}

// Context the program puts in the person's messages; the person did not type it.
constexpr std::string_view kContextHeads[] = {
    "<environment_context>",
    "<turn_aborted>",
    "<codex_internal_context>",
    "# AGENTS.md",
    "<user_instructions>",
    "<skill>",
    "<user_action>",
    "<image>",
    "</image>",
    "<permissions",
};

// Tests only the start of the text and heeds letter case, so callers trim first. "# AGENTS.md for
// this folder" is context, while "see # AGENTS.md" is something the person typed.
bool ContextText(std::string_view text) {
  return std::any_of(std::begin(kContextHeads), std::end(kContextHeads),
                     [&](std::string_view h) { return text.starts_with(h); });
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    // The test is on what is already joined, so the first part gets no blank line before it: "a"
    // and "b" give "a", a blank line, "b".
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// ---- the reader of one rollout ----

struct rolloutTurn {
  HistoryTurn turn;
  int64_t line = 0;                // its task_started
  // The three lists are separate records of the person's prompt and are never merged. closeTurn
  // takes the first that is not empty, in the order typed, input, said.
  std::vector<std::string> typed;  // item_completed user messages
  std::vector<std::string> input;  // response_item user messages
  std::vector<std::string> said;   // user_message events
  // The last message marked as the final answer, and below it the last assistant message of any
  // phase, which serves when none was so marked. An empty fail means that the turn did not fail.
  std::string final;
  std::string last;
  std::string fail;
};

// Takes a rollout line by line, in order, and holds at most one open turn. task_started opens it,
// the records after it fill it, and task_complete or turn_aborted closes it into the history. Call
// line and gap first, then accepted, then finish once, since finish moves the history out.
class rolloutReader {
 public:
  rolloutReader() { h_.Harness = std::string(kName); }

  bool line(int64_t n, std::string_view text) {
    std::optional<envelope> env = readEnvelope(text);
    // The first line decides whether the rollout is taken at all. False is returned for that line
    // only, and meta_ then stays unset, so accepted is false too.
    if (n == 1) {
      if (!env || env->Type != "session_meta") return false;
      return sessionMeta(*env);
    }
    // From the second line on, a line that cannot be read costs only itself: it is noted as a gap
    // and the reading goes on.
    if (!env) {
      gap(n, "not a record");
      return true;
    }
    const base::Time at = TimeOf(env->Timestamp);
    if (env->Type == "turn_context") {
      // A later turn context replaces the model, and one without a model leaves it, so the history
      // ends with the last model named.
      if (std::string model = rollout::Model(env->Payload); !model.empty()) h_.Model = model;
    } else if (env->Type == "response_item") {
      // An unreadable response item is passed over without a gap, unlike an unreadable event,
      // because the events are what opens and closes turns.
      if (std::optional<responseItem> it = ReadItem(env->Payload)) item(*it);
    } else if (env->Type == "event_msg") {
      if (std::optional<eventMsg> e = ReadEvent(env->Payload)) {
        event(n, at, *e);
      } else {
        gap(n, "not a record");
      }
    }
    return true;
  }

  void gap(int64_t n, std::string_view reason) {
    // Without a first line there is nothing to say whose conversation this is, so a gap there
    // refuses the whole rollout.
    if (n == 1) refused_ = true;
    h_.Gaps.push_back(HistoryGap{static_cast<int>(n), std::string(reason)});
  }

  bool accepted() const { return meta_ && !refused_; }

  History finish(const std::string& root) {
    // A turn still open at the end of the file is not given out as a turn; it shows as a gap at
    // the line where it started.
    if (open_) {
      gap(open_->line, "turn with no end");
      open_.reset();
    }
    std::stable_sort(h_.Gaps.begin(), h_.Gaps.end(),
                     [](const HistoryGap& a, const HistoryGap& b) { return a.Line < b.Line; });
    // Must come before the move below, as it still needs the conversation's id.
    h_.Title = threadTitle(root, h_.Conversation);
    return std::move(h_);
  }

 private:
  bool sessionMeta(const envelope& env) {
    std::optional<struct sessionMeta> m = ReadMeta(env.Payload);
    // Only the person's own conversations are imported: a record without an id, one whose source
    // is an object, and those of subagents or guardians are refused.
    if (!m || m->ID.empty() || Trim(m->Source).starts_with("{") || m->ThreadSource == "subagent" ||
        m->ThreadSource.starts_with("guardian")) {
      refused_ = true;
      return false;
    }
    h_.Conversation = m->ID;
    h_.Cwd = m->Cwd;
    h_.Version = m->CLIVersion;
    std::optional<base::Time> started = base::ParseRFC3339(m->Timestamp);
    // The stamp inside the payload is preferred; the envelope's serves when it is missing or
    // malformed, and if that fails too the start is the zero time.
    h_.Started = started ? *started : TimeOf(env.Timestamp);
    meta_ = true;
    return true;
  }

  void event(int64_t n, base::Time at, const eventMsg& e) {
    if (e.Type == "task_started") {
      // A new start while a turn is open means that the earlier one never ended. It is noted at
      // its own first line and dropped, and emplace below begins with empty lists.
      if (open_) gap(open_->line, "turn with no end");
      open_.emplace();
      open_->line = n;
      open_->turn.NativeID = e.TurnID;
      open_->turn.Started = at;
      return;
    }
    // What comes before the first start or between two turns belongs to no turn and is left out
    // without a gap.
    if (!open_) return;
    rolloutTurn& t = *open_;
    if (e.Type == "user_message") {
      std::string text = rawText(e.Message);
      if (!text.empty() && !IsBlock(text)) t.said.push_back(std::move(text));
    } else if (e.Type == "item_completed") {
      std::string type;
      std::vector<contentPart> content;
      bool ok = rollout::Members(e.Item, [&](Reader& r, const std::string& k) {
        if (rollout::Key(k, "type")) {
          rollout::Text(r, type);
        } else if (rollout::Key(k, "content")) {
          ReadContent(r, content);
        } else {
          r.SkipValue();
        }
      });
      // Only completed user messages matter here; other items, and an item that is missing or not
      // an object, add nothing.
      if (!ok || type != "UserMessage") return;
      for (const contentPart& p : content) {
        std::string_view text = Trim(p.text);
        if (!text.empty() && !IsBlock(text)) t.typed.emplace_back(text);
      }
    } else if (e.Type == "error") {
      t.fail = rawText(e.Message);
      if (t.fail.empty()) t.fail = "error";
    } else if (e.Type == "turn_aborted") {
      t.fail = rawText(e.Reason);
      if (t.fail.empty()) t.fail = "aborted";
      closeTurn(at);
    } else if (e.Type == "task_complete") {
      // Replaces the failure only when this event brings one, so the text of an earlier error
      // event survives a completion without an error.
      if (std::string err = rawText(e.Error); !err.empty()) t.fail = std::move(err);
      // The message in the event is a fallback, used only when no assistant message with text was
      // seen during the turn.
      if (t.final.empty() && t.last.empty()) t.last = Trim(e.LastAgentMessage);
      // The reference t points into open_, which closeTurn empties, so nothing may use t after
      // this call.
      closeTurn(at);
    }
  }

  void item(const responseItem& it) {
    if (!open_ || it.Type != "message") return;
    rolloutTurn& t = *open_;
    if (it.Role == "user") {
      for (const contentPart& p : it.Content) {
        if (p.type != "input_text") continue;
        std::string_view text = Trim(p.text);
        // Drops empty parts, the blocks that IsBlock knows and the context that the program adds,
        // so that only words the person typed are left.
        if (text.empty() || IsBlock(text) || ContextText(text)) continue;
        t.input.emplace_back(text);
      }
    } else if (it.Role == "assistant") {
      std::string joined;
      for (const contentPart& p : it.Content) {
        if (p.type != "output_text") continue;
        std::string_view text = Trim(p.text);
        if (text.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += text;
      }
      if (joined.empty()) return;
      // Copied here and moved on the next line, so a final answer is also the last message. If
      // several are marked final, the latest stands.
      if (it.Phase == "final_answer") t.final = joined;
      t.last = std::move(joined);
    }
  }

  void closeTurn(base::Time at) {
    // The turn is taken out and open_ reset before any check, so each early return below still
    // leaves no turn open.
    rolloutTurn t = std::move(*open_);
    open_.reset();
    t.turn.Ended = at;
    t.turn.Person = Joined(!t.typed.empty() ? t.typed : !t.input.empty() ? t.input : t.said);
    if (t.turn.Person.empty()) {
      gap(t.line, "prompt without text");
      return;
    }
    // A turn whose prompt begins with a host block was not asked by the person. It is left out
    // without a gap, and before the check of the id, so that a missing id there is not reported
    // either.
    if (t.turn.Person.starts_with("<quav kind=\"host\"") ||
        t.turn.Person.starts_with("<qel kind=\"host\"")) {
      return;
    }
    if (t.turn.NativeID.empty()) {
      gap(t.line, "turn without an id");
      return;
    }
    t.turn.Agent = !t.final.empty() ? std::move(t.final) : std::move(t.last);
    // Has to run before the push, which moves the turn away; it is given the failure text, empty
    // when there was none.
    jsonl::SettleTurn(t.turn, std::move(t.fail));
    h_.Turns.push_back(std::move(t.turn));
  }

  History h_;
  bool meta_ = false;
  bool refused_ = false;
  std::optional<rolloutTurn> open_;
};

}  // namespace

// ---- records ----

std::optional<envelope> readEnvelope(std::string_view line) {
  envelope env;
  bool ok = rollout::Members(line, [&](Reader& r, const std::string& k) {
    if (rollout::Key(k, "timestamp")) {
      rollout::Text(r, env.Timestamp);
    } else if (rollout::Key(k, "type")) {
      rollout::Text(r, env.Type);
    } else if (rollout::Key(k, "payload")) {
      env.Payload = rollout::Raw(r, line);
    } else {
      r.SkipValue();
    }
  });
  if (!ok) return std::nullopt;
  return env;
}

// Reduces a value that may have several shapes to one text. "  busy " in quotes gives busy,
// {"message":"busy"} gives busy too, and an object without a message comes back as its raw JSON.
// Missing, null, false and {} mean that there is nothing to tell and give an empty string.
std::string rawText(std::string_view raw) {
  std::string_view trimmed = Trim(raw);
  if (trimmed.empty() || trimmed == "{}" || trimmed == "null" || trimmed == "false") return {};
  try {
    Reader r(trimmed, kMaxDepth);
    if (r.Peek() == base::json::Token::kString) {
      r.Next();
      return std::string(Trim(r.Str()));
    }
    std::string message;
    bool object = rollout::Object(r, [&](const std::string& k) {
      if (rollout::Key(k, "message")) {
        rollout::Text(r, message);
      } else {
        r.SkipValue();
      }
    });
    // Other JSON, such as a number, an array or an object with no message text, falls through to
    // the raw text at the end.
    if (object && !message.empty()) return std::string(Trim(message));
  } catch (const SyntaxError&) {
    // Not JSON after all: its text as it is.
  }
  return std::string(trimmed);
}

std::string threadTitle(const std::string& root, const std::string& id) {
  std::string title;
  // Most homes hold no index: asked first, so that no failure is thrown to say so.
  if (!jsonl::Lstat(root, "session_index.jsonl")) return title;
  try {
    std::unique_ptr<jsonl::FileReader> file = jsonl::Open(root, "session_index.jsonl");
    jsonl::Each(
        *file,
        [&](int64_t, std::string_view b) {
          std::string line_id;
          std::string name;
          bool ok = rollout::Members(b, [&](Reader& r, const std::string& k) {
            if (rollout::Key(k, "id")) {
              rollout::Text(r, line_id);
            } else if (rollout::Key(k, "thread_name")) {
              rollout::Text(r, name);
            } else {
              r.SkipValue();
            }
          });
          // The index can name a thread more than once, and the callback goes on to the end of the
          // file, so the last name that is not empty wins. The id has to match exactly.
          if (ok && line_id == id && !name.empty()) title = std::move(name);
          return true;
        },
        [](int64_t, std::string_view) {});
  } catch (const std::exception&) {
    // A missing or unreadable index leaves what was read, or no title.
  }
  // If the reading broke off, this is the last name found up to that point.
  return title;
}

// Walks the folder depth first with its own stack instead of recursion. Returns false only when
// the callback asked to stop; a folder that cannot be listed is skipped and does not fail the
// walk. Paths given to the callback are relative to root.
bool walkFiles(const base::Context& ctx, const std::string& root, const std::string& folder,
               const std::function<bool(const std::string& rel, std::string_view name,
                                        const platform::FileInfo& info)>& each) {
  struct level {
    std::string rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<level> stack;
  auto enter = [&](const std::string& rel) {
    level l{rel, {}, 0};
    try {
      l.names = base::ListDir(base::JoinPath(root, rel));
    } catch (const std::exception&) {
      return;
    }
    stack.push_back(std::move(l));
  };
  enter(folder);
  while (!stack.empty()) {
    // enter may grow the stack and move its levels, so this reference is dead after it; name and
    // child are therefore made as copies first.
    level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // Asked before each entry, so a cancelled walk ends within a large folder and not only between
    // folders.
    if (ctx.Done()) jsonl::ThrowContextError(ctx);
    const std::string name = top.names[top.next++];
    const std::string child = base::JoinPath(top.rel, name);
    std::optional<platform::FileInfo> info = jsonl::Lstat(root, child);
    // An entry can vanish between the listing and this look at it, and is then passed over. So is
    // anything that is neither a folder nor a regular file.
    if (!info) continue;
    if (info->Dir()) {
      enter(child);
    } else if (info->Regular() && !each(child, std::string_view(name), *info)) {
      return false;
    }
  }
  return true;
}

std::string specHome(const ActivitySpec& spec) {
  return jsonl::ConversationFolder(spec, "codex: no rollout of conversation",
                                   [&] { return codexHome(spec.Env); });
}

// ---- the adapter ----

std::string Adapter::HistoryRoot() { return codexHome({}); }

std::vector<HistoryFile> Adapter::HistoryFiles(const std::string& root) {
  std::vector<HistoryFile> files;
  // Archived rollouts are listed along with the others, and a home may lack either folder. The
  // entries of both are sorted together at the end.
  for (const char* folder : {"sessions", "archived_sessions"}) {
    if (!jsonl::HistoryFolder(kName, root, folder)) continue;
    // The walk gets a context of its own, so no cancellation by a caller reaches it, and its
    // result can be ignored because the callback never stops it.
    walkFiles(base::Context(), root, folder,
              [&](const std::string& rel, std::string_view name, const platform::FileInfo& info) {
                if (name.starts_with("rollout-") && name.ends_with(".jsonl")) {
                  files.push_back(jsonl::HistoryEntry(rel, info));
                }
                return true;
              });
  }
  jsonl::SortHistory(files);
  return files;
}

History Adapter::ReadHistory(const std::string& root, const std::string& path) {
  rolloutReader read;
  jsonl::ReadHistoryFile(
      kName, root, path, [&](int64_t n, std::string_view b) { return read.line(n, b); },
      [&](int64_t n, std::string_view reason) { read.gap(n, reason); });
  // Asked before finish, so that a refused rollout, such as a subagent's, is turned away as no
  // conversation of the person's and its title is never looked up.
  if (!read.accepted()) jsonl::NoPersonConversation(kName, path);
  return read.finish(root);
}

std::string Adapter::ConversationTitle(const base::Context&, const ActivitySpec& spec) {
  const std::string home = specHome(spec);
  return threadTitle(home, spec.Conversation);
}

std::string Adapter::SkillsRoot() { return codexHome({}); }

SkillsRead Adapter::ReadSkills(const std::string& home) {
  constexpr int kMaxSkills = 500;
  constexpr int kDepth = 6;
  SkillsRead read;
  read.Folder = base::JoinPath(home, "skills");
  // Reads the person's own skills first, and outside any try, so a failure thrown for this folder
  // goes to the caller.
  skillfile::ReadResult own = skillfile::Read(read.Folder, "", kDepth, false, kMaxSkills);
  read.Skills = std::move(own.skills);
  // The limit was already reached by the person's own skills, so the program's are not read, and
  // More tells that the list is cut short.
  if (own.more) {
    read.More = true;
    return read;
  }
  skillfile::ReadResult system;
  try {
    // Both reads share one limit: after 120 own skills, 380 are left for the .system folder. The
    // name ".system" is passed along to mark where these come from.
    system = skillfile::Read(base::JoinPath(read.Folder, ".system"), ".system", kDepth, false,
                             kMaxSkills - static_cast<int>(read.Skills.size()));
  } catch (const std::exception&) {
    // The .system folder is an extra: if it cannot be read, the person's own skills are still
    // returned, with More left unset.
    return read;
  }
  read.Skills.insert(read.Skills.end(), std::make_move_iterator(system.skills.begin()),
                     std::make_move_iterator(system.skills.end()));
  read.More = system.more;
  return read;
}

}  // namespace quav::session::harness::codex
