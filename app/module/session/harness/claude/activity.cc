// The subagents and workflow agents a conversation started, read from the program's files: the
// conversation's transcript, each workflow run's journal, and each workflow agent's meta file and
// transcript. Transcripts and journals are folded incrementally through process-wide caches, so a
// later look folds only what was appended.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/claude/history.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/internal/jsonl/follow.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {

namespace {

using base::json::Reader;
using base::json::Token;

// 64 KiB, the most that is read of a meta file.
constexpr int64_t kMetaBytes = int64_t{64} << 10;
// 32 MiB, handed to jsonl::Edges when an agent's transcript is read.
constexpr int64_t kAgentTail = int64_t{32} << 20;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text at `at` opens one of the names as "<name>"; the name and the position after.
std::optional<std::pair<std::string_view, size_t>> Opening(
    std::string_view s, size_t at, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    // The bracket after the name must be there, so a longer tag that merely begins with one of the
    // names does not match. The size check comes before the index. For a status tag at position 0
    // the bracket is at 7 and the returned position is 8.
    if (s.compare(at + 1, n.size(), n) == 0 && at + 1 + n.size() < s.size() &&
        s[at + 1 + n.size()] == '>') {
      return std::make_pair(n, at + n.size() + 2);
    }
  }
  return std::nullopt;
}

// Each "<name>value</" of the notice, in order.
template <typename F>
void Tags(std::string_view s, F&& each) {
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    auto open = Opening(s, i, {"tool-use-id", "task-id", "status"});
    if (!open) {
      ++i;
      continue;
    }
    size_t end = s.find('<', open->second);
    // No further bracket means that the value is not closed, so it is not reported.
    if (end == std::string_view::npos) return;
    // Any closing tag ends the value; its name is not compared. The value passed on is a view into
    // the notice and must be copied if it is to outlive it.
    if (end + 1 < s.size() && s[end + 1] == '/') {
      each(open->first, base::TrimUnicodeSpace(s.substr(open->second, end - open->second)));
      i = end + 2;
    } else {
      // The bracket opens something else, so the unfinished value is dropped and the search goes
      // on at that same bracket, which may begin a wanted tag.
      i = end;
    }
  }
}

// Each "<name> digits </" of the notice, in order.
template <typename F>
void Numbers(std::string_view s, F&& each) {
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    auto open = Opening(s, i, {"total_tokens", "subagent_tokens", "tool_uses", "duration_ms"});
    if (!open) {
      ++i;
      continue;
    }
    size_t p = open->second;
    while (p < s.size() && Space(s[p])) ++p;
    const size_t digits = p;
    while (p < s.size() && Digit(s[p])) ++p;
    const size_t digits_end = p;
    while (p < s.size() && Space(s[p])) ++p;
    // At least one digit and a closing tag are needed, so a sign, a decimal point or a missing
    // number means no call. Spaces around the digits are allowed: 12 with a space on each side
    // gives 12.
    if (digits_end > digits && p + 1 < s.size() && s[p] == '<' && s[p + 1] == '/') {
      int64_t v = 0;
      std::string_view d = s.substr(digits, digits_end - digits);
      auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      // A number too large for 64 bits is passed over, not clamped.
      if (ec == std::errc()) each(open->first, v);
      i = p + 2;
    } else {
      i = open->second;
    }
  }
}

void Usage(Reader& r, std::optional<harness::SubagentUsage>& out) {
  // Collected in a local first: out keeps its earlier value, or stays empty, unless member::Object
  // returns true.
  harness::SubagentUsage u;
  if (member::Object(r, [&](const std::string& k) {
        if (k == "input_tokens") {
          member::Int(r, u.Input);
        } else if (k == "cache_creation_input_tokens") {
          member::Int(r, u.CacheWrite);
        } else if (k == "cache_read_input_tokens") {
          member::Int(r, u.CacheRead);
        } else if (k == "output_tokens") {
          member::Int(r, u.Output);
        } else {
          // Steps over a value nobody wants so that the reader stands at the next key; the other
          // readers here do the same.
          r.SkipValue();
        }
      })) {
    out = u;
  }
}

void Input(Reader& r, blockInput& in) {
  member::Object(r, [&](const std::string& k) {
    if (k == "description") {
      member::Text(r, in.description);
    } else if (k == "subagent_type") {
      member::Text(r, in.subagent_type);
    } else if (k == "run_in_background") {
      member::Flag(r, in.run_in_background);
    } else if (k == "resume") {
      member::Text(r, in.resume);
    } else {
      r.SkipValue();
    }
  });
}

void Block(Reader& r, std::vector<contentBlock>& blocks) {
  contentBlock b;
  if (member::Object(r, [&](const std::string& k) {
        if (k == "type") {
          member::Text(r, b.type);
        } else if (k == "id") {
          member::Text(r, b.id);
        } else if (k == "name") {
          member::Text(r, b.name);
        } else if (k == "tool_use_id") {
          member::Text(r, b.tool_use_id);
        } else if (k == "is_error") {
          member::Flag(r, b.is_error);
        } else if (k == "input") {
          Input(r, b.input);
        } else {
          r.SkipValue();
        }
      })) {
    // Added only when member::Object returned true, so a list element that is not a readable
    // object leaves no empty block behind.
    blocks.push_back(std::move(b));
  }
}

// The members of a toolUseResult that can be read; the others stay empty.
void Result(Reader& r, toolResult& t) {
  member::Object(r, [&](const std::string& k) {
    if (k == "agentId") {
      member::Text(r, t.agentId);
    } else if (k == "isAsync") {
      member::Flag(r, t.isAsync);
    } else if (k == "runId") {
      member::Text(r, t.runId);
    } else if (k == "taskType") {
      member::Text(r, t.taskType);
    } else if (k == "workflowName") {
      member::Text(r, t.workflowName);
    } else if (k == "resolvedModel") {
      member::Text(r, t.resolvedModel);
    } else if (k == "totalDurationMs") {
      member::Int(r, t.totalDurationMs);
    } else if (k == "totalTokens") {
      member::Int(r, t.totalTokens);
    } else if (k == "totalToolUseCount") {
      member::Int(r, t.totalToolUseCount);
    } else if (k == "usage") {
      Usage(r, t.usage);
    } else {
      r.SkipValue();
    }
  });
}

// ---- the caches ----

jsonl::Cache<transcriptState>& Transcripts() {
  // Made on the first call, once even if several threads arrive together, and never deleted, so no
  // destructor runs at exit while another thread may still be using it.
  static auto* cache = new jsonl::Cache<transcriptState>(32);
  return *cache;
}

jsonl::Cache<journalState>& Journals() {
  static auto* cache = new jsonl::Cache<journalState>(1024);
  return *cache;
}

// The agents of one workflow run, measured.
std::vector<harness::Subagent> workflowAgents(const base::Context& ctx,
                                              jsonl::Cache<journalState>& journals,
                                              const std::string& folder,
                                              const std::string& transcript, const std::string& run,
                                              const std::string& label) {
  // Finds the run's journal from the transcript's path: for a/conv.jsonl and run wf_ab12cd it is
  // a/conv/subagents/workflows/wf_ab12cd/journal.jsonl. The agents' own files lie in the same
  // folder as the journal.
  std::string stem = transcript;
  if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  const std::string journal =
      base::JoinPath({stem, "subagents", "workflows", run, "journal.jsonl"});
  const std::string agents = base::DirPath(journal);
  std::vector<harness::Subagent> rows;
  try {
    journals.Activity(
        ctx, folder, journal, {}, [] { return journalState{}; },
        [](journalState& s, std::string_view b) { return s.line(b); },
        [&](journalState& s) {
          if (s.malformed) throw base::Error(jsonl::ErrInvalid);
          // A copy, so the run's id and label and the measured values go into this result and not
          // into the cached rows, which later journal lines still change by index.
          rows = s.rows;
          for (harness::Subagent& row : rows) {
            row.RunID = run;
            row.RunLabel = label;
          }
          for (harness::Subagent& row : rows) {
            // Checked before each agent, since measuring one may mean reading its files. Throwing
            // keeps a half-measured list from being returned as a whole one.
            if (ctx.Done()) jsonl::ThrowContextError(ctx);
            measureAgent(ctx, s, folder, agents, row);
          }
        });
  } catch (const std::exception& e) {
    // A run without a journal simply has no agents to show. Once the context is done the error is
    // passed on instead, so that a cancelled look is not taken for an empty run.
    if (!ctx.Done() && platform::IsNotFound(e)) return {};
    throw;
  }
  return rows;
}

}  // namespace

// ---- pure routines ----

base::Time endedAt(base::Time start, base::Time at, int64_t duration_ms) {
  // A known start and a positive duration win over the time of the line: a start of 10:00:00 and
  // 90000 ms give 10:01:30. Otherwise the line's time is used unless it lies before the start, and
  // a zero time means that the end is unknown.
  const base::Time zero{};
  if (start != zero && duration_ms > 0) return start + std::chrono::milliseconds(duration_ms);
  if (at != zero && (start == zero || at >= start)) return at;
  return zero;
}

bool taskNotice(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Space(text[i])) ++i;
  return text.substr(i).starts_with("<task-notification>");
}

bool runID(std::string_view id) {
  // The shortest id accepted is the prefix and six more characters, nine in all. The id becomes a
  // folder name in the journal's path, so the allowed characters include neither a slash nor a
  // dot.
  if (!id.starts_with("wf_") || id.size() < 9) return false;
  return std::all_of(id.begin() + 3, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || Digit(c) || c == '-'; });
}

bool agentID(std::string_view id) {
  // From 1 to 80 characters. The id becomes part of two file names in measureAgent, so slashes and
  // dots are refused here too.
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || Digit(c) || c == '_' || c == '-';
  });
}

// ---- the conversation's transcript ----

transcriptLine decodeLine(std::string_view conversation, std::string_view line) {
  // Reads a line in two passes. The first takes the type, session, side-chain flag and time, and
  // only notes where the large members lie, because JSON members may come in any order and the
  // meaning of the message depends on the type. The second decodes the noted parts, and only for
  // lines of this conversation.
  transcriptLine l;
  std::string type;
  std::string session;
  bool sidechain = false;
  std::string_view message;
  std::string_view result;
  std::string_view attachment;
  try {
    // Goes false when the type, session or side-chain member cannot be read as its kind of value.
    // Without them the line cannot be placed, so it counts as malformed; a failed read deeper in
    // the line does not.
    bool ok = true;
    bool object = jsonl::Members(line, [&](Reader& r, const std::string& k) {
      if (k == "type") {
        ok &= member::Text(r, type);
      } else if (k == "sessionId") {
        ok &= member::Text(r, session);
      } else if (k == "isSidechain") {
        ok &= member::Flag(r, sidechain);
      } else if (k == "timestamp") {
        jsonl::Stamp(r, l.at);
      } else if (k == "message") {
        message = jsonl::Raw(r, line);
      } else if (k == "toolUseResult") {
        result = jsonl::Raw(r, line);
      } else if (k == "attachment") {
        attachment = jsonl::Raw(r, line);
      } else {
        r.SkipValue();
      }
    });
    if (!ok || !object) {
      // Reset first, so that a malformed line carries no time or other member read before the
      // fault.
      l = transcriptLine{};
      l.malformed = true;
      return l;
    }
    // Lines of a side chain or of another session are marked and not decoded further. The fold
    // passes them over without counting them as a match.
    if (sidechain || session != conversation) {
      l.skip = true;
      return l;
    }
    l.kind = std::move(type);
    if (l.kind == "attachment") {
      l.attachment = true;
      if (attachment.empty()) return l;
      std::string atype;
      std::string prompt;
      bool text_prompt = false;
      notified n;
      n.at = l.at;
      Reader a(attachment);
      member::Object(a, [&](const std::string& k) {
        if (k == "type") {
          member::Text(a, atype);
        } else if (k == "prompt") {
          // Looked at before the read, because afterwards an empty prompt and one of another type
          // would look alike. Only a prompt given as text can be a notice.
          text_prompt = a.Peek() == Token::kString;
          member::Text(a, prompt);
        } else if (k == "usage") {
          member::Object(a, [&](const std::string& u) {
            if (u == "durationMs") {
              member::Int(a, n.durationMs);
            } else if (u == "totalTokens") {
              member::Int(a, n.tokens);
            } else if (u == "toolUses") {
              member::Int(a, n.tools);
            } else {
              a.SkipValue();
            }
          });
        } else {
          a.SkipValue();
        }
      });
      // A notice that waited in the queue is stored as an attachment. Its usage, read above,
      // travels with it and takes precedence over the numbers in the text.
      if (atype == "queued_command" && text_prompt && taskNotice(prompt)) {
        l.noted = true;
        l.note = std::move(prompt);
        l.notice = n;
      }
      return l;
    }
    // The message's content: a list of blocks, or a text.
    std::string text;
    bool listed = false;
    bool texted = false;
    if (!message.empty()) {
      Reader m(message);
      member::Object(m, [&](const std::string& k) {
        if (k != "content") {
          m.SkipValue();
        } else if (m.Peek() == Token::kBeginArray) {
          // Cleared in each branch because a repeated content member replaces the one before it;
          // the flags are set anew for the same reason.
          l.blocks.clear();
          listed = member::Array(m, [&] { Block(m, l.blocks); });
          texted = false;
        } else if (m.Peek() == Token::kString) {
          m.Next();
          text = m.Str();
          texted = true;
          listed = false;
          l.blocks.clear();
        } else {
          m.SkipValue();
          listed = texted = false;
          l.blocks.clear();
        }
      });
    }
    if (!listed) {
      l.noBlocks = true;
      // The text of a user line is kept only when it is a task notice, so the person's ordinary
      // words are not carried further.
      if (l.kind == "user" && texted && taskNotice(text)) l.text = std::move(text);
      return l;
    }
    // The result describes what a tool gave back, so it is decoded only for a user line that holds
    // a tool_result block.
    if (l.kind == "user" && !result.empty() &&
        std::any_of(l.blocks.begin(), l.blocks.end(),
                    [](const contentBlock& b) { return b.type == "tool_result"; })) {
      Reader t(result);
      Result(t, l.result);
    }
  } catch (const base::json::SyntaxError&) {
    // Broken JSON in a nested part makes the whole line malformed, and what was decoded so far is
    // dropped.
    l = transcriptLine{};
    l.malformed = true;
  }
  return l;
}

transcriptState newTranscriptState() { return {}; }

// Takes the lines in file order, since a result or notice finds its row only after the call that
// made it. Calls of an assistant line add rows, results on a user line settle them or record a
// workflow run, and notices go to endTask. It returns false only for a malformed line, and the
// malformed flag then stays set.
bool transcriptState::fold(const transcriptLine& l) {
  if (l.malformed) {
    malformed = true;
    return false;
  }
  if (l.skip) return true;
  // Set after the skip, so a transcript holding only lines of other sessions or side chains stays
  // unmatched, and Subagents reports that there is no conversation.
  matched = true;
  if (l.noted) {
    endTask(l.note, l.notice.at, l.notice.durationMs, l.notice.tokens, l.notice.tools);
    return true;
  }
  if (l.noBlocks && !l.text.empty()) {
    endTask(l.text, l.at, 0, 0, 0);
    return true;
  }
  if (l.kind == "assistant") {
    for (const contentBlock& b : l.blocks) {
      // A call seen again under the same id is passed over, so its row is neither doubled nor set
      // back to running.
      if (b.type != "tool_use" || (b.name != "Task" && b.name != "Agent") || b.id.empty() ||
          indices.count(b.id) != 0) {
        continue;
      }
      // The size before the push is the index of the new row. Indices stay valid as rows grows,
      // where pointers might not.
      indices[b.id] = rows.size();
      harness::Subagent row;
      // A resumed agent is known by its earlier id at once; a new one carries the id of the call
      // until a result brings its agentId.
      row.ID = b.input.resume.empty() ? b.id : b.input.resume;
      row.Label = b.input.description.empty() ? b.input.subagent_type : b.input.description;
      row.Status = "running";
      row.StartedAt = l.at;
      background[b.id] = b.input.run_in_background;
      rows.push_back(std::move(row));
    }
  } else if (l.kind == "user") {
    const toolResult& res = l.result;
    for (const contentBlock& b : l.blocks) {
      if (b.type != "tool_result") continue;
      if (auto it = indices.find(b.tool_use_id); it != indices.end()) {
        harness::Subagent& row = rows[it->second];
        if (b.is_error) {
          row.Status = "failed";
        } else if (background[b.tool_use_id] || res.isAsync) {
          // The result of a call that runs in the background does not mark the agent's end. The
          // row stays unknown, without an end time, until a notice settles it.
          row.Status = "unknown";
        } else {
          row.Status = "completed";
        }
        // Later notices may name only this id, and Subagents merges rows by it, so it takes the
        // place of the call's id.
        if (!res.agentId.empty()) row.ID = res.agentId;
        row.Model = res.resolvedModel;
        if (row.Status == "unknown") continue;
        row.EndedAt = endedAt(row.StartedAt, l.at, res.totalDurationMs);
        // Zero stands for a count that was not given, so it does not overwrite the row. The usage
        // is taken only together with a token total.
        if (res.totalTokens > 0) row.Tokens = res.totalTokens;
        if (res.totalToolUseCount > 0) row.ToolUses = static_cast<int>(res.totalToolUseCount);
        if (res.usage && res.totalTokens > 0) row.Usage = res.usage;
      } else if (runID(res.runId) && (res.taskType.empty() || res.taskType == "local_workflow") &&
                 launched.insert(res.runId).second) {
        runs.push_back(workflowRun{res.runId, res.workflowName});
      }
    }
  }
  return true;
}

void transcriptState::endTask(std::string_view text, base::Time at, int64_t duration,
                              int64_t tokens, int64_t tools) {
  std::string use;
  std::string task;
  std::string status;
  // A tag that occurs more than once leaves its last value.
  Tags(text, [&](std::string_view name, std::string_view value) {
    if (name == "tool-use-id") {
      use = value;
    } else if (name == "task-id") {
      task = value;
    } else {
      status = value;
    }
  });
  // The last usage section is the one read, so numbers quoted earlier in the notice are not taken
  // for its own.
  if (size_t u = text.rfind("<usage>"); u != std::string_view::npos) {
    Numbers(text.substr(u), [&](std::string_view name, int64_t v) {
      // The program writes a notice's token count as subagent_tokens; total_tokens is the other
      // spelling of the same count.
      int64_t& slot = name == "total_tokens" || name == "subagent_tokens" ? tokens
                      : name == "tool_uses"                               ? tools
                                                                          : duration;
      // Fills only what is still 0: a count passed in by the caller stands, and of the two
      // spellings of the token count the first one found wins.
      if (slot == 0) slot = v;
    });
  }
  harness::Subagent* row = nullptr;
  // The call's id is the exact match and is tried first. An empty or unknown one falls back to the
  // task id.
  if (auto it = indices.find(use); !use.empty() && it != indices.end()) {
    row = &rows[it->second];
  } else if (!task.empty()) {
    // Searched from the end, because a resumed agent has several rows with the same id and the
    // notice is taken to be about the latest.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
      if (r->ID == task) {
        row = &*r;
        break;
      }
    }
  }
  if (row == nullptr || status.empty()) return;
  // Any status other than failed or completed is shown as stopped.
  row->Status = status == "failed" ? "failed" : status == "completed" ? "completed" : "stopped";
  row->EndedAt = endedAt(row->StartedAt, at, duration);
  if (tokens > 0) row->Tokens = tokens;
  if (tools > 0) row->ToolUses = static_cast<int>(tools);
}

// ---- workflow journals and agents ----

bool journalState::line(std::string_view b) {
  std::string type, agent, label, phase;
  bool ok = true;
  bool object = jsonl::Members(b, [&](Reader& r, const std::string& k) {
    if (k == "type") {
      ok &= member::Text(r, type);
    } else if (k == "agentId") {
      ok &= member::Text(r, agent);
    } else if (k == "label") {
      ok &= member::Text(r, label);
    } else if (k == "phase") {
      ok &= member::Text(r, phase);
    } else {
      r.SkipValue();
    }
  });
  if (!ok || !object) {
    malformed = true;
    return false;
  }
  // A line that names no agent is valid and changes nothing.
  if (agent.empty()) return true;
  // One lookup both finds the agent and, if it is new, reserves the index that its row gets just
  // below.
  auto [it, fresh] = indices.try_emplace(agent, rows.size());
  if (fresh) {
    harness::Subagent row;
    row.ID = agent;
    row.Label = label;
    row.Status = "running";
    row.Phase = phase;
    rows.push_back(std::move(row));
  }
  if (type == "failed") rows[it->second].Status = "failed";
  if (type == "result") rows[it->second].Status = "completed";
  return true;
}

namespace {

// An agent transcript's line: its time, and for an assistant line its model and usage.
struct agentLine {
  std::string type;
  base::Time at{};
  std::string model;
  harness::SubagentUsage usage;
};

// Members that cannot be read leave their defaults, and the return value tells only whether the
// line as a whole was read. Callers must therefore test the time, the type and the usage before
// they rely on them.
bool DecodeAgentLine(std::string_view b, agentLine& out) {
  return jsonl::Members(b, [&](Reader& r, const std::string& k) {
    if (k == "type") {
      member::Text(r, out.type);
    } else if (k == "timestamp") {
      jsonl::Stamp(r, out.at);
    } else if (k == "message") {
      member::Object(r, [&](const std::string& m) {
        if (m == "model") {
          member::Text(r, out.model);
        } else if (m == "usage") {
          std::optional<harness::SubagentUsage> u;
          Usage(r, u);
          if (u) out.usage = *u;
        } else {
          r.SkipValue();
        }
      });
    } else {
      r.SkipValue();
    }
  });
}

}  // namespace

// Gathers from an agent's two files what apply later puts on a row. Each file is read on its own,
// so a missing meta file does not prevent the transcript from being read, and the reverse.
agentRead readAgent(const base::Context& ctx, const std::string& folder, const std::string& agents,
                    const std::string& id) {
  agentRead a;
  const std::string meta = base::JoinPath(agents, "agent-" + id + ".meta.json");
  const std::string transcript = base::JoinPath(agents, "agent-" + id + ".jsonl");
  try {
    platform::Root root(folder);
    platform::File f = root.Open(meta);
    std::string buf(static_cast<size_t>(kMetaBytes), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      // One read may return fewer bytes than asked for, so reading goes on until the buffer is
      // full or a read returns nothing.
      size_t n = f.ReadAt(buf.data() + got, buf.size() - got, static_cast<int64_t>(got));
      if (n == 0) break;
      got += n;
    }
    buf.resize(got);
    std::string model;
    if (jsonl::Members(buf, [&](Reader& r, const std::string& k) {
          if (k == "model") {
            member::Text(r, model);
          } else {
            r.SkipValue();
          }
        })) {
      a.metaRead = true;
      a.metaModel = std::move(model);
    }
  } catch (const std::exception&) {
    // An unreadable meta file leaves the row without its model.
  }
  bool newest = false;
  bool found = false;
  std::optional<std::string> first;
  try {
    // The first line with a time is taken as the agent's latest, so the lines are expected from
    // the end of the file backwards. The value returned is the file's first line, which gives the
    // start.
    first = jsonl::Edges(ctx, folder, transcript, kAgentTail, [&](std::string_view b) {
      // Once the latest time is known only an assistant line can still matter, so other lines are
      // passed over by a plain text search, which spares decoding them.
      if (newest && b.find("\"assistant\"") == std::string_view::npos) return true;
      agentLine l;
      if (!DecodeAgentLine(b, l)) return true;
      if (l.at != base::Time{} && !newest) {
        newest = true;
        a.ended = l.at;
      }
      // The usage and model come from one and the same line. Lines with the synthetic model or
      // with no tokens at all are passed over, as they would hide the real figures.
      if (!found && l.type == "assistant" && l.model != "<synthetic>" &&
          l.usage.Input + l.usage.CacheRead + l.usage.CacheWrite + l.usage.Output > 0) {
        found = true;
        a.usage = l.usage;
        a.model = l.model;
      }
      // Ends the walk as soon as both the time and the usage are known.
      return !(found && newest);
    });
    // Set only after the walk has finished. If it throws, values may already be filled in, and
    // apply ignores them because this is still false.
    a.edges = true;
  } catch (const std::exception&) {
    // A cancelled read must not pass for an agent without a transcript; any other failure leaves
    // just the meta file's model.
    if (ctx.Done()) throw;
    return a;
  }
  if (first) {
    agentLine head;
    if (DecodeAgentLine(*first, head) && head.at != base::Time{}) {
      a.head = true;
      a.started = head.at;
    }
  }
  return a;
}

// The order of the steps matters: the model in the transcript replaces the one from the meta file,
// and the start is set before the end is compared with it.
void agentRead::apply(harness::Subagent& row) const {
  if (metaRead) row.Model = metaModel;
  if (!edges) return;
  if (head) row.StartedAt = started;
  if (!model.empty()) row.Model = model;
  if (usage) {
    row.Usage = usage;
    // Cached input counts too: 10 input, 1000 read from the cache, 200 written to it and 50 output
    // give 1260.
    row.Tokens = usage->Input + usage->CacheRead + usage->CacheWrite + usage->Output;
  }
  // Only a finished agent gets an end. For a running one the last line shows just its latest
  // activity.
  if ((row.Status == "completed" || row.Status == "failed") && ended != base::Time{} &&
      ended >= row.StartedAt) {
    row.EndedAt = ended;
  }
}

void measureAgent(const base::Context& ctx, journalState& state, const std::string& folder,
                  const std::string& agents, harness::Subagent& row) {
  // An id that cannot be part of a file name leaves the row as the journal gave it.
  if (!agentID(row.ID)) return;
  // Both files are looked at before they are read. If one grows in between, the stored state is
  // the older one, so the next look sees a difference and reads again; the other order could keep
  // stale values.
  std::optional<platform::FileInfo> meta =
      jsonl::Lstat(folder, base::JoinPath(agents, "agent-" + row.ID + ".meta.json"));
  std::optional<platform::FileInfo> transcript =
      jsonl::Lstat(folder, base::JoinPath(agents, "agent-" + row.ID + ".jsonl"));
  auto it = state.measured.find(row.ID);
  // Both files must be unchanged, since the stored reading combines them. The status is not
  // stored: apply uses the row's present one, so an agent that has finished since gets its end
  // time without a new read.
  if (it != state.measured.end() && jsonl::Unchanged(it->second.meta, meta) &&
      jsonl::Unchanged(it->second.transcript, transcript)) {
    it->second.apply(row);
    return;
  }
  agentRead a = readAgent(ctx, folder, agents, row.ID);
  a.meta = meta;
  a.transcript = transcript;
  // A reading made while the context was being cancelled may lack parts, so it is not kept for
  // later looks.
  if (!ctx.Done()) state.measured[row.ID] = a;
  a.apply(row);
}

// ---- the adapter ----

std::vector<harness::Subagent> Adapter::Subagents(const base::Context& ctx,
                                                  const ActivitySpec& spec) {
  // Takes the conversation's own rows first, then those of each workflow run found in it, merges
  // rows with the same id, and last adjusts the status for a session that is not live.
  const std::string& conv = spec.Conversation;
  const std::string folder = specFolder(spec);
  const std::string path = transcriptPath(ctx, folder, conv);
  std::vector<harness::Subagent> rows;
  std::vector<workflowRun> runs;
  Transcripts().Decoded<transcriptLine>(
      ctx, folder, path, conv, newTranscriptState,
      [&conv](std::string_view b) { return decodeLine(conv, b); },
      [](transcriptState& s, transcriptLine& l) { return s.fold(l); },
      [&](transcriptState& s) {
        if (s.malformed) throw base::Error(jsonl::ErrInvalid);
        if (!s.matched) throw base::Error(ErrNoPersonConversation);
        // Copied out of the cached state, so the moves and status changes below do not touch what
        // the next look folds onto.
        rows = s.rows;
        runs = s.runs;
      });
  for (const workflowRun& run : runs) {
    std::vector<harness::Subagent> agents =
        workflowAgents(ctx, Journals(), folder, path, run.id, run.label);
    rows.insert(rows.end(), std::make_move_iterator(agents.begin()),
                std::make_move_iterator(agents.end()));
  }
  std::vector<harness::Subagent> merged;
  std::map<std::string, size_t> at;
  for (harness::Subagent& row : rows) {
    // Rows with one id are the same agent, started and later resumed. The later row replaces the
    // earlier one but keeps its place: A, B and a second A give the second A, then B. The id is
    // copied into the map before the row is moved.
    auto [it, fresh] = at.try_emplace(row.ID, merged.size());
    if (fresh) {
      merged.push_back(std::move(row));
    } else {
      merged[it->second] = std::move(row);
    }
  }
  if (!spec.Live) {
    for (harness::Subagent& row : merged) {
      // With the runtime gone nothing can be running any more, and the files do not tell how the
      // agent ended. This changes only the result, so the cached row can still be settled by a
      // later line.
      if (row.Status == "running") row.Status = "unknown";
    }
  }
  return merged;
}

}  // namespace quav::session::harness::claude
