// The sub-agents a conversation started, read from the program's rollouts: the conversation's
// own rollout, folded through a follower cache so that a later look folds only what was
// appended, and the tail of each sub-agent's rollout for its model and token use, read again
// only when that file changed.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/jsonl/follow.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "app/module/session/harness/internal/jsonl/members.h"
#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {

namespace {

using base::json::Reader;
using base::json::SyntaxError;
using base::json::Token;

// At most this much of a sub-agent's rollout is read, from its end.
constexpr int64_t kChildTail = int64_t{32} << 20;

// Takes the bare tool name, since DecodeResponse strips a "functions." prefix first. A call to
// another tool is never recorded, so its output later finds no pending call in fold and is
// dropped.
bool Followed(std::string_view name) {
  return name == "spawn_agent" || name == "wait" || name == "wait_agent" || name == "close_agent" ||
         name == "resume_agent";
}

// Fills the record only for a completed SubAgentActivity item that names an agent; in every other
// case the record is left as it came in.
void DecodeActivity(std::string_view conversation, const envelope& env, rolloutRecord& out) {
  std::string type;
  std::string thread;
  std::string_view item;
  if (!rollout::Members(env.Payload, [&](Reader& r, const std::string& k) {
        if (rollout::Key(k, "type")) {
          rollout::Text(r, type);
        } else if (rollout::Key(k, "thread_id")) {
          rollout::Text(r, thread);
        } else if (rollout::Key(k, "item")) {
          // Kept as a raw span and parsed further down, because the payload's type and thread may
          // come after the item and decide whether it matters.
          item = rollout::Raw(r, env.Payload);
        } else {
          r.SkipValue();
        }
      })) {
    return;
  }
  // An item without a thread_id counts as this conversation's; only a different id rules it out.
  if (type != "item_completed" || (!thread.empty() && thread != conversation)) return;
  std::string item_type;
  std::string kind;
  std::string agent;
  std::string path;
  if (!rollout::Members(item, [&](Reader& r, const std::string& k) {
        if (rollout::Key(k, "type")) {
          rollout::Text(r, item_type);
        } else if (rollout::Key(k, "kind")) {
          rollout::Text(r, kind);
        } else if (rollout::Key(k, "agent_thread_id")) {
          rollout::Text(r, agent);
        } else if (rollout::Key(k, "agent_path")) {
          rollout::Text(r, path);
        } else {
          r.SkipValue();
        }
      })) {
    return;
  }
  if (item_type != "SubAgentActivity" || agent.empty()) return;
  out.kind = rolloutRecord::kActivity;
  out.agent = std::move(agent);
  // The label is the last path component: "/root/team/scout" gives "scout", "helper" stays whole,
  // and an empty path gives an empty label.
  const size_t slash = path.rfind('/');
  out.label = slash == std::string::npos ? std::move(path) : path.substr(slash + 1);
  out.event = std::move(kind);
  out.at = jsonl::Stamp(env.Timestamp);
}

// Sets `output` only when the whole text was read as an object. Otherwise fold still retires the
// call but changes no row.
void DecodeOutput(std::string_view text, rolloutRecord& out) {
  std::string agent;
  std::optional<std::string> status;
  std::optional<std::vector<std::pair<std::string, std::string>>> statuses;
  bool ok = rollout::Members(text, [&](Reader& r, const std::string& k) {
    if (rollout::Key(k, "agent_id")) {
      rollout::Text(r, agent);
    } else if (rollout::Key(k, "status")) {
      std::string_view raw = rollout::Raw(r, text);
      // A repeated status member replaces the earlier one entirely, and null leaves both forms
      // unset.
      status.reset();
      statuses.reset();
      if (raw == "null") return;
      // The same value is read twice, as one status word and as a map from agent id to status,
      // because only fold knows which tool was called. {"agent-a":"shutdown"} gives the word
      // "unknown" and the pair agent-a, "closed".
      status = activityStatus(raw);
      Reader s(raw, kMaxDepth);
      std::vector<std::pair<std::string, std::string>> each;
      if (rollout::Object(s, [&](const std::string& id) {
            each.emplace_back(id, activityStatus(rollout::Raw(s, raw)));
          })) {
        statuses = std::move(each);
      }
    } else {
      r.SkipValue();
    }
  });
  if (!ok) return;
  out.output = true;
  out.agentID = std::move(agent);
  out.status = std::move(status);
  out.statuses = std::move(statuses);
}

void DecodeResponse(const envelope& env, rolloutRecord& out) {
  std::string type;
  std::string name;
  std::string arguments;
  std::string_view output;
  std::string call;
  if (!rollout::Members(env.Payload, [&](Reader& r, const std::string& k) {
        if (rollout::Key(k, "type")) {
          rollout::Text(r, type);
        } else if (rollout::Key(k, "name")) {
          rollout::Text(r, name);
        } else if (rollout::Key(k, "arguments")) {
          rollout::Text(r, arguments);
        } else if (rollout::Key(k, "output")) {
          output = rollout::Raw(r, env.Payload);
        } else if (rollout::Key(k, "call_id")) {
          rollout::Text(r, call);
        } else {
          r.SkipValue();
        }
      })) {
    // Only marks the item; fold decides whether it counts, since a bad item ahead of the
    // conversation's meta is ignored.
    out.kind = rolloutRecord::kBadItem;
    return;
  }
  if (type == "function_call") {
    std::string_view tool = name;
    if (tool.starts_with("functions.")) tool.remove_prefix(10);
    if (!Followed(tool)) return;
    codexCall c;
    c.name = tool;
    std::string agent_id;
    std::string id;
    // The arguments are a JSON text inside a string, hence a second parse. If they are no object
    // the call is not recorded, and its output is then passed over too.
    if (!rollout::Members(arguments, [&](Reader& r, const std::string& k) {
          if (rollout::Key(k, "agent_type")) {
            rollout::Text(r, c.label);
          } else if (rollout::Key(k, "agent_id")) {
            rollout::Text(r, agent_id);
          } else if (rollout::Key(k, "id")) {
            rollout::Text(r, id);
          } else {
            r.SkipValue();
          }
        })) {
      return;
    }
    // agent_id wins over id when a call carries both: {"agent_id":"agent-b","id":"agent-a"} is
    // about agent-b.
    c.id = agent_id.empty() ? std::move(id) : std::move(agent_id);
    out.kind = rolloutRecord::kCall;
    out.callID = std::move(call);
    out.call = std::move(c);
  } else if (type == "function_call_output") {
    // Set before the output is examined, so that fold removes the pending call even when nothing
    // useful can be read from its result.
    out.kind = rolloutRecord::kOutput;
    out.callID = std::move(call);
    if (output.empty()) return;
    try {
      Reader r(output, kMaxDepth);
      // Only an output that is a string holding JSON text is decoded; one given directly as an
      // object is passed over.
      if (r.Peek() != Token::kString) return;
      r.Next();
      const std::string text = r.Str();
      DecodeOutput(text, out);
    } catch (const SyntaxError&) {
      // A span of a line that was read whole is JSON; nothing to do when it is not.
    }
  }
}

// The model and the latest token counts one line of a sub-agent's rollout gives.
void ChildLine(std::string_view b, childRead& out, bool& counted) {
  // A cheap text search spares most lines the JSON parse. A hit may lie in unrelated text, so the
  // envelope's type still decides below.
  const bool context = b.find("turn_context") != std::string_view::npos;
  if (!context && b.find("token_count") == std::string_view::npos) return;
  std::optional<envelope> env = readEnvelope(b);
  if (!env) return;
  // Lines arrive newest first, so the first usable count is the latest one, and `counted` keeps
  // older lines from overwriting it.
  if (env->Type == "event_msg" && !counted) {
    std::string type;
    bool info = false;
    childTokens used;
    bool ok = rollout::Members(env->Payload, [&](Reader& r, const std::string& k) {
      if (rollout::Key(k, "type")) {
        rollout::Text(r, type);
      } else if (rollout::Key(k, "info")) {
        used = childTokens{};
        info = rollout::Object(r, [&](const std::string& i) {
          if (!rollout::Key(i, "total_token_usage")) {
            r.SkipValue();
            return;
          }
          used = childTokens{};
          rollout::Object(r, [&](const std::string& u) {
            if (rollout::Key(u, "input_tokens")) {
              rollout::Int(r, used.Input);
            } else if (rollout::Key(u, "cached_input_tokens")) {
              rollout::Int(r, used.Cached);
            } else if (rollout::Key(u, "cache_write_input_tokens")) {
              rollout::Int(r, used.CacheWrite);
            } else if (rollout::Key(u, "output_tokens")) {
              rollout::Int(r, used.Output);
            } else if (rollout::Key(u, "total_tokens")) {
              rollout::Int(r, used.Total);
            } else {
              r.SkipValue();
            }
          });
        });
      } else {
        r.SkipValue();
      }
    });
    // Null info or a zero total does not count, and the search goes on to older lines. With totals
    // 1350, null, 0 in file order, 1350 is taken.
    if (ok && type == "token_count" && info && used.Total > 0) {
      out.used = used;
      counted = true;
    }
  } else if (env->Type == "turn_context" && out.model.empty()) {
    // If this gives an empty model, the next older turn_context gets its chance.
    out.model = rollout::Model(env->Payload);
  }
}

// One cache for the whole process, built on first use and never destroyed, so nothing can find it
// already torn down at exit.
jsonl::Cache<rolloutState>& Rollouts() {
  static auto* cache = new jsonl::Cache<rolloutState>(32);
  return *cache;
}

}  // namespace

// ---- the fold ----

rolloutRecord decodeRollout(std::string_view conversation, std::string_view line) {
  // Decoding looks at one line alone. Whatever depends on earlier lines, such as whether a
  // matching meta was seen, is left to fold.
  rolloutRecord out;
  std::optional<envelope> env = readEnvelope(line);
  if (!env) {
    out.kind = rolloutRecord::kMalformed;
    return out;
  }
  if (env->Type == "session_meta") {
    out.kind = rolloutRecord::kMeta;
    std::optional<std::string> id = rollout::MetaID(env->Payload);
    // A meta without a readable id counts as another conversation's.
    out.matches = id && *id == conversation;
  } else if (env->Type == "event_msg") {
    DecodeActivity(conversation, *env, out);
  } else if (env->Type == "response_item") {
    DecodeResponse(*env, out);
  }
  return out;
}

rolloutState newRolloutState() { return {}; }

bool rolloutState::line(std::string_view conversation, std::string_view text) {
  return fold(decodeRollout(conversation, text));
}

// Returns whether reading should go on. False follows a malformed record or another thread's meta,
// and the flag left behind makes subagents throw on this and later looks. The first switch handles
// records that count at any point, the second those that need a matching meta first.
bool rolloutState::fold(const rolloutRecord& r) {
  switch (r.kind) {
    case rolloutRecord::kMalformed:
      malformed = true;
      return false;
    case rolloutRecord::kMeta:
      // Each meta decides anew: a foreign one after a matching one clears the flag and stops the
      // reading, so the rows gathered until then are not given out.
      matched = r.matches;
      return matched;
    case rolloutRecord::kOther:
      return true;
    default:
      break;
  }
  if (!matched) return true;
  switch (r.kind) {
    case rolloutRecord::kBadItem:
      malformed = true;
      return false;
    case rolloutRecord::kActivity: {
      // `indices` maps an agent id to its position in `rows`. Rows are only appended, so positions
      // stay valid; removing or reordering rows would break them.
      auto [it, fresh] = indices.try_emplace(r.agent, rows.size());
      if (fresh) {
        harness::Subagent row;
        row.ID = r.agent;
        rows.push_back(std::move(row));
      }
      harness::Subagent& row = rows[it->second];
      // The activity's name replaces whatever a spawn gave: "explorer" becomes "scout" once an
      // activity with path "/root/scout" is folded.
      row.Label = r.label;
      const bool dated = r.at != base::Time{};
      if (r.event == "started") {
        row.Status = "running";
        // The first dated start is kept; a repeated "started" does not move it.
        if (row.StartedAt == base::Time{} && dated) row.StartedAt = r.at;
      } else if (r.event == "completed" || r.event == "closed" || r.event == "failed") {
        row.Status = r.event;
        // An end dated before the start is not believed: start 10:02:00 and completion 10:01:59
        // set the status but no end time. With no known start, a dated end is accepted.
        if (dated && r.at >= row.StartedAt) row.EndedAt = r.at;
      } else {
        row.Status = "unknown";
      }
      return true;
    }
    case rolloutRecord::kCall:
      calls[r.callID] = r.call;
      return true;
    case rolloutRecord::kOutput: {
      auto found = calls.find(r.callID);
      if (found == calls.end()) return true;
      // Moved out before the erase, which destroys the entry. Each call is answered once, so
      // `calls` holds only those still waiting for output.
      const codexCall call = std::move(found->second);
      calls.erase(found);
      if (!r.output) return true;
      if (call.name == "spawn_agent" && !r.agentID.empty()) {
        // An agent that already has a row keeps its label and status; a second spawn output must
        // not set a finished one back to running.
        if (indices.try_emplace(r.agentID, rows.size()).second) {
          harness::Subagent row;
          row.ID = r.agentID;
          row.Label = call.label;
          row.Status = "running";
          rows.push_back(std::move(row));
        }
      } else if (call.name == "wait" || call.name == "wait_agent") {
        // A wait answers with a map of agents; a plain word such as "completed" names no agent and
        // changes nothing.
        if (!r.statuses) return true;
        for (const auto& [id, word] : *r.statuses) {
          // Agents without a row are skipped, since waiting on one does not show that this
          // conversation started it.
          if (auto row = indices.find(id); row != indices.end()) rows[row->second].Status = word;
        }
      } else if (auto row = indices.find(call.id); row != indices.end() && r.status) {
        // close_agent needs a status to be present but ignores its word: {"errored":"boom"} still
        // gives "closed", while the same status after resume_agent gives "failed".
        rows[row->second].Status = call.name == "close_agent" ? "closed" : *r.status;
      }
      return true;
    }
    default:
      return true;
  }
}

// Turns a raw status into a row's status word. Running and shutdown states are strings, outcomes
// are objects keyed by the outcome, so the bare string "completed" gives "unknown".
std::string activityStatus(std::string_view raw) {
  try {
    Reader r(raw, kMaxDepth);
    if (r.Peek() == Token::kString) {
      r.Next();
      const std::string& s = r.Str();
      if (s == "running" || s == "pending_init") return "running";
      if (s == "shutdown") return "closed";
      return "unknown";
    }
    bool completed = false;
    bool errored = false;
    if (rollout::Object(r, [&](const std::string& k) {
          // Only the key matters, so {"completed":null} is completed. With both keys present,
          // completed wins in either order.
          if (rollout::Key(k, "completed")) completed = true;
          if (rollout::Key(k, "errored")) errored = true;
          r.SkipValue();
        })) {
      if (completed) return "completed";
      if (errored) return "failed";
    }
  } catch (const SyntaxError&) {
    // Not a status at all.
  }
  return "unknown";
}

// Keeps ids that could not be part of a rollout's name out of the file search: "agent.c" is
// refused, and so is an id of 81 characters.
bool childID(std::string_view id) { return id.size() <= 80 && bareKey(id); }

// ---- the sub-agents' own rollouts ----

childRead readChild(const base::Context& ctx, const std::string& home, const std::string& path,
                    const std::string& id) {
  childRead out;
  out.path = path;
  // Gathered apart from `out`, so that a read which fails midway, or a file that is another
  // thread's, leaves no partial model or counts behind.
  childRead found;
  bool counted = false;
  std::optional<std::string> first;
  try {
    first = jsonl::Edges(ctx, home, path, kChildTail, [&](std::string_view b) {
      ChildLine(b, found, counted);
      // Stops as soon as both model and counts are known, often long before the tail limit.
      return !(counted && !found.model.empty());
    });
  } catch (const std::exception&) {
    // An ended context may land here as well, as an unread result; measureChildren checks the
    // context before keeping it.
    return out;
  }
  if (first) {
    if (std::optional<envelope> env = readEnvelope(*first); env && env->Type == "session_meta") {
      // Only a meta with a different id rejects the file; a first line that is missing or is no
      // meta does not.
      if (std::optional<std::string> meta = rollout::MetaID(env->Payload); meta && *meta != id) {
        return out;
      }
    }
  }
  out.read = true;
  out.model = std::move(found.model);
  out.used = found.used;
  return out;
}

void measureChildren(const base::Context& ctx, const std::string& home,
                     std::map<std::string, childRead>& children,
                     std::vector<harness::Subagent>& rows) {
  // Rows whose rollout is not known, or has gone, by the end of its file name; the others'
  // files as they are now.
  std::map<std::string, std::string, std::less<>> wanted;
  std::map<std::string, std::optional<platform::FileInfo>> now;
  for (const harness::Subagent& row : rows) {
    if (!childID(row.ID)) continue;
    auto it = children.find(row.ID);
    if (it != children.end()) {
      std::optional<platform::FileInfo> info = jsonl::Lstat(home, it->second.path);
      // A path that is no longer a regular file counts as gone, and its rollout is searched for
      // again, as when it moved to the archive.
      if (info && info->Regular()) {
        now.emplace(row.ID, info);
        continue;
      }
    }
    wanted.emplace("-" + row.ID + ".jsonl", row.ID);
  }
  if (!wanted.empty()) {
    std::map<std::string, std::string> found;
    for (const char* folder : {"sessions", "archived_sessions"}) {
      walkFiles(ctx, home, folder,
                [&](const std::string& rel, std::string_view name, const platform::FileInfo&) {
                  if (!name.starts_with("rollout-")) return true;
                  // Ids may contain dashes, so every suffix starting at a dash is tried. For
                  // "rollout-2026-01-02T10-00-00-agent-a.jsonl" the lookup first succeeds at
                  // "-agent-a.jsonl".
                  for (size_t dash = name.find('-'); dash != std::string_view::npos;
                       dash = name.find('-', dash + 1)) {
                    auto it = wanted.find(name.substr(dash));
                    if (it == wanted.end()) continue;
                    found.emplace(it->second, rel);
                    // The first file found wins, and "sessions" is walked before
                    // "archived_sessions". The id must be copied out before this erase.
                    wanted.erase(it);
                  }
                  return !wanted.empty();
                });
      // Comes before the erasing below, so that a walk cut short is not mistaken for rollouts that
      // are gone.
      if (ctx.Done()) jsonl::ThrowContextError(ctx);
      if (wanted.empty()) break;
    }
    // What is still wanted was in neither folder; forgetting it keeps old figures off the row, and
    // the next look searches again.
    for (const auto& [ending, id] : wanted) children.erase(id);
    for (auto& [id, rel] : found) {
      // A new entry has no file information, which forces a read in the loop below.
      childRead fresh;
      fresh.path = std::move(rel);
      children[id] = std::move(fresh);
    }
  }
  for (harness::Subagent& row : rows) {
    auto it = children.find(row.ID);
    if (it == children.end()) continue;
    auto seen = now.find(row.ID);
    // Taken before the read: if the file grows meanwhile, the stored information is already
    // outdated and the next look reads it again.
    const std::optional<platform::FileInfo> info =
        seen != now.end() ? seen->second : jsonl::Lstat(home, it->second.path);
    childRead got;
    if (!it->second.file || !jsonl::Unchanged(it->second.file, info)) {
      got = readChild(ctx, home, it->second.path, row.ID);
      got.file = info;
      // A result cut short by an ended context is not kept. An unread result otherwise is, so a
      // rejected file is not tried again until it changes.
      if (!ctx.Done()) it->second = got;
    } else {
      got = it->second;
    }
    if (got.read) {
      if (!got.model.empty()) row.Model = got.model;
      if (got.used) {
        const childTokens& u = *got.used;
        row.Tokens = u.Total;
        // The input count includes cached and written tokens, which are reported separately. 2000
        // less 100 and 0 gives 1900; 1000 less 800 and 300 would be -100 and is given as 0.
        const int64_t input = u.Input - u.Cached - u.CacheWrite;
        row.Usage = harness::SubagentUsage{input > 0 ? input : 0, u.Cached, u.CacheWrite, u.Output};
      }
    }
    if (ctx.Done()) jsonl::ThrowContextError(ctx);
  }
}

// ---- the adapter ----

std::vector<harness::Subagent> subagents(const base::Context& ctx, const ActivitySpec& spec,
                                         jsonl::Cache<rolloutState>& cache) {
  const std::string& conv = spec.Conversation;
  const std::string home = specHome(spec);
  std::string key(kName);
  // The separator keeps the adapter's name and the conversation id from running together in the
  // key.
  key += '\0';
  key += conv;
  const std::string ending = "-" + conv + ".jsonl";
  const std::string path = jsonl::TranscriptPaths().Find(home, key, [&] {
    return jsonl::FindActivityFile(ctx, home, {"sessions", "archived_sessions"},
                                   [&](std::string_view name) {
                                     return name.starts_with("rollout-") && name.ends_with(ending);
                                   });
  });
  std::vector<harness::Subagent> rows;
  cache.Decoded<rolloutRecord>(
      ctx, home, path, conv, newRolloutState,
      [&conv](std::string_view b) { return decodeRollout(conv, b); },
      [](rolloutState& s, rolloutRecord& r) { return s.fold(r); },
      [&](rolloutState& s) {
        // Checked before `matched`, because a malformed line ahead of any meta leaves both
        // conditions true.
        if (s.malformed) throw base::Error(jsonl::ErrInvalid);
        if (!s.matched) throw base::Error(ErrNoPersonConversation);
        // A copy, so that the changes below stay out of the cached state: a look with Live unset
        // shows "unknown", and a later live one shows "running" again.
        rows = s.rows;
        if (!spec.Live) {
          for (harness::Subagent& row : rows) {
            if (row.Status == "running") row.Status = "unknown";
          }
        }
        // Runs inside the callback because `children` belongs to the cached state; that is how
        // unchanged sub-agent files are spared a second read on later looks.
        measureChildren(ctx, home, s.children, rows);
      });
  return rows;
}

std::vector<harness::Subagent> Adapter::Subagents(const base::Context& ctx,
                                                  const ActivitySpec& spec) {
  return subagents(ctx, spec, Rollouts());
}

}  // namespace quav::session::harness::codex
