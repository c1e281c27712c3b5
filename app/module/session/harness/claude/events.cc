// The conversation events: the agent's messages, tool results and local-command output, and the
// end of a turn with its classification.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/run.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

// Compared whole with a message's model. A match sends the message down a branch of its own in
// assistant, which returns before tool calls, token counts and the goal check are looked at.
constexpr std::string_view kSynthetic = "<synthetic>";
constexpr std::string_view kStopHook = "Stop hook feedback:";
constexpr std::string_view kDiagnostic = "[ede_diagnostic]";

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through unharmed. The words
// searched for in the result must themselves be in lower case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool RegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The inner text of a text that is one local-command output block (stdout or stderr, blanks
// around it allowed); none for any other text.
std::optional<std::string_view> LocalOutput(std::string_view text) {
  static constexpr std::string_view kOpen[] = {"<local-command-stdout>", "<local-command-stderr>"};
  static constexpr std::string_view kClose[] = {"</local-command-stdout>",
                                                "</local-command-stderr>"};
  while (!text.empty() && RegexSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && RegexSpace(text.back())) text.remove_suffix(1);
  bool opened = false;
  // The opening and closing tags are matched independently, so a block opened as stderr and closed
  // as stdout still counts.
  for (std::string_view o : kOpen) {
    if (text.starts_with(o)) {
      text.remove_prefix(o.size());
      opened = true;
      break;
    }
  }
  if (!opened) return std::nullopt;
  for (std::string_view c : kClose) {
    // The result is a view into the caller's text and must not outlive it.
    if (text.ends_with(c)) return text.substr(0, text.size() - c.size());
  }
  return std::nullopt;
}

}  // namespace

// Prefers the result's own text, then the listed errors joined by "; ", then the subtype. Errors
// that begin with the diagnostic mark are left out unless there are no others.
std::string why(const Event& e) {
  std::string result = Trimmed(e.Result);
  if (!result.empty()) return result;
  if (!e.Errors || e.Errors->empty()) return e.Subtype;
  // The second value tells whether any error was kept. An empty joined text would not do, since
  // one kept error may itself be empty.
  auto join = [&](bool skip_diagnostics) {
    std::string out;
    bool first = true;
    for (const std::string& err : *e.Errors) {
      if (skip_diagnostics && err.starts_with(kDiagnostic)) continue;
      if (!first) out += "; ";
      out += err;
      first = false;
    }
    return std::make_pair(out, !first);
  };
  auto [kept, any] = join(true);
  if (any) return kept;
  return join(false).first;
}

// Finds a code only as a whole number: "x:429." holds 429, while "4290" and "1429" do not, having
// a digit next to it.
bool status(std::string_view text, std::initializer_list<std::string_view> codes) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view code : codes) {
    // An empty code is found at every position and would match almost any text.
    if (code.empty()) continue;
    // A rejected hit moves the search on by one byte, so "4290 1429 429" still matches at its last
    // number.
    for (size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
      const size_t end = at + code.size();
      if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end]))) {
        return true;
      }
    }
  }
  return false;
}

// Plain substring search that respects case, so callers lower the text first.
bool has(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool unreachable(std::string_view text) {
  std::string s = Lower(text);
  // The bare word must be the whole text: "unknown error" does not count.
  return s == "unknown" ||
         has(s, {"econnrefused", "enotfound", "econnreset", "etimedout", "connection error",
                 "connection refused", "fetch failed", "network"});
}

// The first matching test wins, so their order is part of the result. A text naming both a rate
// limit and a 401 ends as EndLimited, and "authentication_failed" beside a 403 as EndCredentials.
EndReason failureEnd(std::string_view reason, std::string_view text) {
  std::string s = Lower(reason);
  // The space keeps the two parts from running together into a word or number that neither holds.
  s += ' ';
  s += Lower(text);
  if (has(s, {"prompt is too long", "context window", "context_length", "context length",
              "prompt_too_long"})) {
    return EndContextFull;
  }
  if (has(s, {"rate limit", "rate_limit", "usage limit", "usage_limit", "billing", "quota"})) {
    return EndLimited;
  }
  if (status(s, {"429"})) return EndLimited;
  if (has(s, {"not logged in"})) return EndSignedOut;
  if (status(s, {"401", "403"})) return EndCredentials;
  if (has(s, {"invalid api key", "invalid x-api-key", "permission_error"})) return EndCredentials;
  if (has(s, {"authentication_failed"})) return EndSignedOut;
  // A 400 alone says too little about the cause, so the text must also mention the model.
  if (status(s, {"400"}) && has(s, {"model"})) return EndModel;
  if (has(s, {"model is not available", "model not found", "not_found_error"})) return EndModel;
  if (unreachable(s)) return EndUnreachable;
  return EndOther;
}

// Drops a leading bracketed label: "[check-goal]: Not done" gives "Not done". Text without "]: "
// after its opening bracket is kept whole.
std::string feedback(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.starts_with("[")) {
    if (size_t at = s.find("]: "); at != std::string_view::npos) {
      return Trimmed(s.substr(at + 3));
    }
  }
  return std::string(s);
}

// The caller holds mu. Replies that match none of these openings leave the flag as it was.
void ClaudeRun::goalReplyLocked(const std::string& text) {
  if (t.command != "goal") return;
  if (text.starts_with("Goal set")) {
    goal = true;
  } else if (text.starts_with("Goal cleared") || text.starts_with("No goal set")) {
    goal = false;
  }
}

void ClaudeRun::assistant(const Event& e, const std::optional<AssistantMessage>& m) {
  if (!e.Sidechain.empty() || !m) return;
  std::string reply;
  bool tool_use = false;
  for (const ContentBlock& b : m->Content) {
    if (b.Type == "tool_use") tool_use = true;
    // Blank blocks are dropped before joining, so "Done.", "  " and "All of it." become two
    // paragraphs, not three.
    if (b.Type != "text" || base::TrimUnicodeSpace(b.Text).empty()) continue;
    if (!reply.empty()) reply += "\n\n";
    reply += b.Text;
  }

  std::lock_guard lock(mu);
  const std::string T = turn;
  if (m->Model == kSynthetic) {
    if (!e.Error.empty()) {
      // A failure the program wrote itself decides the turn's end; its words are the reply,
      // or the error's name when the reply has none.
      t.failure = reply.empty() ? e.Error : reply;
      // The status is asked before the words. With "authentication_failed" and a 403 the words
      // alone could give another end.
      t.failEnd =
          e.APIStatus == 401 || e.APIStatus == 403 ? EndCredentials : failureEnd(e.Error, reply);
      return;
    }
    if (t.compact && reply.find("No messages to compact") != std::string::npos) {
      Observation o;
      o.Compaction = CompactionNothing;
      compactionLocked(std::move(o));
    } else if (!(t.compact && t.compacted)) {
      // Must come before the reply is moved into the observation. Once a compaction has been
      // reported, this whole branch is skipped and the text is dropped.
      goalReplyLocked(reply);
      Observation o;
      o.Kind = KindCommandResult;
      o.TurnID = T;
      o.Command = t.command;
      o.Text = std::move(reply);
      emitLocked(std::move(o));
    }
    return;
  }

  messageActivityLocked();
  if (!T.empty() && !e.UUID.empty()) t.last = e.UUID;
  for (const ContentBlock& b : m->Content) {
    if (b.Type != "tool_use") continue;
    if (backgroundCall(b.Name, b.Input)) asked.insert(b.ID);
    toolUseLocked(T, b.ID, b.Name, b.Input);
  }
  if (!T.empty() && !m->ID.empty()) assistantMessageLocked(*m, reply);

  const MessageUsage& u = m->Usage;
  // Counts 10 fresh, 20 cache-written, 30 cache-read and 40 output tokens as 100. A sum of zero
  // reports nothing and keeps the turn's earlier figure.
  const int64_t context = u.Input + u.CacheCreate + u.CacheRead + u.Output;
  if (context > 0) {
    Observation o;
    o.Kind = KindContext;
    o.Tokens = context;
    emitLocked(std::move(o));
    if (!T.empty()) t.context = context;
  }

  // Without a stop reason, a message counts as the end of the work only if it has text and calls
  // no tool.
  if (goal && !T.empty() &&
      (m->StopReason == "end_turn" || (m->StopReason.empty() && !reply.empty() && !tool_use))) {
    t.checking = true;
    Observation o;
    o.Kind = KindActivity;
    o.Activity = ActivityCheckingGoal;
    o.TurnID = T;
    emitLocked(std::move(o));
  }
}

void ClaudeRun::user(const Event& e) {
  if (!e.Sidechain.empty()) return;
  std::optional<UserContent> c = DecodeUser(e.Message);
  if (!c) return;
  // These are views into c, which therefore has to live until the loop below is done.
  std::vector<std::string_view> lines;
  if (c->IsText) {
    lines.push_back(c->Text);
  } else {
    for (const UserBlock& b : c->Blocks) {
      if (b.Type == "text") lines.push_back(b.Text);
    }
  }

  std::lock_guard lock(mu);
  // Tool results are handled before texts, whatever their order in the message.
  for (const UserBlock& b : c->Blocks) {
    if (b.Type == "tool_result") toolResultLocked(b.ToolUseID, b.IsError, resultText(b.Content));
  }
  for (std::string_view text : lines) {
    std::string_view s = base::TrimUnicodeSpace(text);
    // Tested before IsSynthetic, so hook feedback is reported even from an event marked synthetic.
    if (s.starts_with(kStopHook)) {
      if (t.checking) {
        t.checking = false;
        Observation a;
        a.Kind = KindActivity;
        a.Activity = ActivityNone;
        a.TurnID = turn;
        emitLocked(std::move(a));
      }
      Observation o;
      o.Kind = KindCommandResult;
      o.TurnID = turn;
      o.Command = "goal check";
      o.Text = feedback(s.substr(kStopHook.size()));
      emitLocked(std::move(o));
      continue;
    }
    if (e.IsSynthetic) continue;
    std::optional<std::string_view> inner = LocalOutput(text);
    if (!inner) continue;
    std::string out = Trimmed(*inner);
    // After a compaction the program repeats earlier outputs as replays.
    if (e.IsReplay && t.boundary && !tuning && (echoes.count(out) != 0 || t.compact)) continue;
    // Remembered before the tuning test, so output hidden while settings change is still known
    // when it is replayed.
    echoes.insert(out);
    if (tuning) continue;
    Observation o;
    o.Kind = KindCommandResult;
    o.TurnID = turn;
    o.Command = t.command;
    o.Text = std::move(out);
    emitLocked(std::move(o));
  }
}

// Decides in a fixed order: abort or interrupt, recorded failure, success, refusal, then the
// failure's words. The caller holds mu and has a turn open.
Observation ClaudeRun::endOf(const Event& e) {
  const bool ok = e.Subtype == "success" && !e.IsError;
  const std::string f = why(e);
  Observation o;
  auto interrupted = [&] {
    o.Kind = KindTurnFailed;
    o.Error = "interrupted";
    o.End = EndStopped;
    return o;
  };
  const std::string& reason = e.TerminalReason;
  if (reason == "aborted_tools" || reason == "aborted_streaming") return interrupted();
  // An interrupt sent for this turn loses to a successful result whose reason is "completed": the
  // work was done before it took effect.
  if (!interrupting.empty() && interrupting == turn && !(ok && reason == "completed")) {
    return interrupted();
  }
  // Comes before the success test, so a failure recorded from a synthetic message fails the turn
  // even when the result claims success.
  if (!t.failure.empty()) {
    o.Kind = KindTurnFailed;
    o.Error = "claude: " + t.failure;
    o.End = t.failEnd;
    return o;
  }
  if (ok) {
    o.Kind = KindTurnEnded;
    o.End = EndCompleted;
    return o;
  }
  o.Kind = KindTurnFailed;
  o.Error = "claude: " + f;
  if (e.StopReason == "refusal" || t.refused) {
    o.End = EndRefused;
    return o;
  }
  o.End = failureEnd(reason, f);
  // The hint from retries fills in only where the words decided nothing: "429" stays EndLimited.
  if (o.End == EndOther && t.retryEnd != EndUnset) o.End = t.retryEnd;
  return o;
}

void ClaudeRun::result(const Event& e) {
  std::lock_guard lock(mu);
  if (stopped) return;
  // Done before the check for an open turn, so a new conversation id is adopted even when the
  // result ends no turn.
  if (resetting && !e.SessionID.empty() && e.SessionID != conv) {
    conv = e.SessionID;
    resetting = false;
    Observation o;
    o.Kind = KindConversation;
    o.Conversation = conv;
    emitLocked(std::move(o));
  }
  if (turn.empty()) return;
  Observation end = endOf(e);
  if (e.Usage) {
    harness::Usage u;
    u.Input = e.Usage->Input;
    u.CacheWrite = e.Usage->CacheCreate;
    u.CacheRead = e.Usage->CacheRead;
    u.Output = e.Usage->Output;
    u.Reasoning = e.Usage->Thinking;
    end.Usage = u;
  }
  if (t.context > 0) {
    Observation o;
    o.Kind = KindContext;
    o.TurnID = turn;
    o.Tokens = t.context;
    // The largest window of the listed models is reported: 200000 and 1000000 give 1000000.
    for (const auto& [name, window] : e.ContextWindows) o.Window = std::max(o.Window, window);
    emitLocked(std::move(o));
  }
  // The result of setting a goal reports zero turns and must leave the goal standing for the work
  // that follows.
  if (end.Kind == KindTurnEnded && goal && e.NumTurns > 0) goal = false;
  const std::string reason = end.End == EndStopped ? "interrupted" : "turn_ended";
  endTurnLocked(ResolutionCancelled, reason, true, std::move(end));
}

}  // namespace quav::session::harness::claude
