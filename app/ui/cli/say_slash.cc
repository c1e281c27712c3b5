// The renderings of talking to a session through its conversation: a sent message and the host's
// answer to a slash command, a compaction with the wait for its outcome, a goal, the slash
// command catalogues, the held requests that wait on the person, and the held messages.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/duration.h"
#include "base/error.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// How long one read of the compaction's messages may be held open by the host.
constexpr int32_t kCompactionPollMs = 25000;

// A missing key and an empty value both come back as an empty string, so callers test for empty
// and cannot tell the two apart.
std::string hostArg(const api::Message& m, const std::string& key) {
  const auto& args = m.GetHostArgs();
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// The one line that says how a compaction stands.
std::string compactionLine(const api::Message& m, const std::string& session) {
  // Words the outcome argument the host puts on the message. An empty, running or unrecognised
  // outcome falls through to the last line, which says the compaction is still under way, so a new
  // final outcome needs its own case here.
  std::string outcome = hostArg(m, "outcome");
  if (outcome == "done") {
    std::string before = hostArg(m, "before"), after = hostArg(m, "after");
    // The token counts are shown as a pair or not at all. With before 90000 and after 12000 the
    // line reads 90000 → 12000 tokens; if one is missing, the plain sentence is used.
    if (!before.empty() && !after.empty()) {
      return "Compacted the context: " + printable(before) + " → " + printable(after) + " tokens.";
    }
    return "Compacted the context.";
  }
  if (outcome == "nothing") return "Nothing to compact yet.";
  if (outcome == "failed") {
    std::string error = hostArg(m, "error");
    return error.empty() ? "The compaction failed." : "The compaction failed: " + printable(error);
  }
  if (outcome == "cancelled") return "The compaction was stopped.";
  return "Compacting the context; quav session messages " + session + " shows how it ends.";
}

// A result comes in two kinds. A message whose author is not the host is the person's own, passed
// on to the agent, so the text says where the reply will show. A message by the host is its answer
// to a slash command and is printed here, since no agent reply follows from it.
void saySend(const reader& rd, std::ostream& out, const rec& request, api::SendMessageResult& r) {
  const std::string& id = requestAs<api::SendMessageRequest>(request).ID;
  // An absent message is treated like one sent to the agent. This test also guards the dereference
  // of r.Message further down.
  if (!r.Message || r.Message->Author != api::MessageAuthor::HOST) {
    // What the person sent, and where the reply shows. Not its seq: that is where the message
    // stood as it was sent, and it moves on as its turn takes it.
    const bool replayed = r.Receipt && r.Receipt->Outcome == api::WriteOutcome::REPLAYED;
    if (replayed) {
      out << fmt::format("Sent to {} before, under this command id: nothing was typed again\n",
                         sessionNamed(rd, id));
    } else {
      out << fmt::format("Sent to {}\n", sessionNamed(rd, id));
    }
    out << fmt::format("Its reply: quav session messages {} --wait-ms 30000\n", id);
    return;
  }
  const api::Message& m = *r.Message;
  const std::string& kind = m.GetHostKind();
  // This kind and the compaction have wording of their own and return before m.Text is printed.
  if (kind == "fresh") {
    out << "Started a new conversation; the agent no longer sees the one before.\n";
    return;
  }
  if (kind == "compaction") {
    // Gives the state the message was in when the send was answered; nothing here waits for the
    // end.
    out << compactionLine(m, id) << '\n';
    return;
  }
  out << printable(m.Text) << '\n';
  // Names the setting the answer is about, which selects a hint on how to change it from the
  // command line. Another value, or none, adds no hint.
  std::string open = hostArg(m, "open");
  if (open == "model") {
    out << fmt::format(
        "Change it with quav session send {0} --text \"/model NAME\", or quav session edit {0} "
        "--model NAME.\n",
        id);
  } else if (open == "effort") {
    out << fmt::format(
        "Change it with quav session send {0} --text \"/effort LEVEL\", or quav session edit {0} "
        "--effort LEVEL.\n",
        id);
  } else if (open == "rename") {
    out << fmt::format("Rename it with quav session edit {} --title TITLE.\n", id);
  } else if (open == "settings") {
    out << fmt::format(
        "Change them with quav session edit {0} --model NAME --effort LEVEL; quav session view "
        "{0} shows them.\n",
        id);
  }
}

// A message queued whatever the agent does: typed now, as a send is, or held until its turn ends.
void sayQueued(const reader& rd, std::ostream& out, const rec& request,
               api::QueueMessageResult& r) {
  const std::string& id = requestAs<api::QueueMessageRequest>(request).ID;
  // Held decides which promise is made: a held message has no reply to look for yet, so the text
  // points to the held list instead of the messages.
  if (r.Held) {
    out << fmt::format(
        "Held for {}: typed when the agent's turn ends (quav session held {} lists it)\n",
        sessionNamed(rd, id), id);
    return;
  }
  out << fmt::format("Sent to {}\n", sessionNamed(rd, id));
  out << fmt::format("Its reply: quav session messages {} --wait-ms 30000\n", id);
}

// The command table of a catalogue, or its empty sentence; then the stale note.
void commandRows(std::ostream& out, const std::vector<std::shared_ptr<api::SessionCommand>>& items,
                 bool stale) {
  // Returns before the stale note, which speaks of listed commands and would make no sense without
  // a table.
  if (items.empty()) {
    out << "No slash commands: what the session's harness takes is typed into its terminal.\n";
    return;
  }
  std::vector<std::vector<std::string>> table{{"COMMAND", "BY", "TAGS", "NOW", "DESCRIPTION"}};
  for (const auto& c : items) {
    if (c == nullptr) continue;
    // Builds the first cell in steps. Name compact, hint [TEXT] and aliases c and k give /compact
    // [TEXT] (/c, /k): the join puts a slash before the second alias and later ones, and the
    // format string supplies the first.
    std::string command = "/" + c->Name;
    if (!c->GetArgumentHint().empty()) command += " " + c->GetArgumentHint();
    if (!c->GetAliases().empty()) {
      command += fmt::format(" (/{})", fmt::join(c->GetAliases(), ", /"));
    }
    // An empty value means the command can be used now. Known codes are put into words, and an
    // unknown one is shown as the host sent it.
    std::string now = c->GetUnavailable();
    if (now.empty()) {
      now = "-";
    } else if (now == "busy") {
      now = "after this turn";
    } else if (now == "goals_off") {
      now = "goals off in its configuration";
    } else if (now == "hooks_off") {
      now = "hooks off in its configuration";
    }
    std::string_view description = c->Description;
    // Keeps the first line, so a description cannot break the row. Without a line end, find gives
    // npos and substr takes the whole text. The view borrows from c, which outlives this row.
    description = description.substr(0, description.find('\n'));
    table.push_back({printable(command),
                     c->Handler == api::CommandHandler::HOST ? "quav" : "harness",
                     printable(fmt::format("{}", fmt::join(c->GetTags(), ","))), printable(now),
                     printable(description)});
  }
  writeTable(out, table);
  if (stale) {
    out << "The harness's own commands are those of an earlier run; they refresh once the "
           "session runs.\n";
  }
}

// Why a held message will not be typed: the host's reason, worded by its kind.
std::string notTyped(const api::HeldMessage& h) {
  // Reached for messages that have a reason. A kind not worded here falls back to the host's own
  // text, so new kinds still show something.
  if (h.GetReasonKind() == "stopped") return "the turn was stopped before it was typed";
  if (h.GetReasonKind() == "no_run") return "the session stopped running before it was typed";
  return h.GetReason();
}

// The held messages: those that wait for the turn to end and are then typed, and those that never
// will be, with why and what to do about them.
void sayHeld(std::ostream& out, const rec& request, api::ListHeldMessagesResult& r) {
  const std::string& session = requestAs<api::ListHeldMessagesRequest>(request).ID;
  if (r.GetItems().empty()) {
    out << fmt::format("No message of {} is held.\n", session);
    return;
  }
  std::vector<std::vector<std::string>> table{{"ID", "TEXT", "IT IS"}};
  bool left = false;
  for (const auto& h : r.GetItems()) {
    if (h == nullptr) continue;
    std::string is = "typed when the agent's turn ends";
    // A non-empty reason is the mark of a message that will not be typed; the kind is not
    // consulted for that. It also turns on the closing hint, which would be wrong if every message
    // were still waiting.
    if (!h->GetReason().empty()) {
      is = "not typed, and never will be: " + notTyped(*h);
      left = true;
    }
    table.push_back({h->ID, printable(clipLine(h->Text, 60)), printable(is)});
  }
  writeTable(out, table);
  if (left) {
    out << fmt::format(
        "A message not typed stays until dropped (quav session unhold {0} HELD-ID); quav session "
        "send {0} --text TEXT sends it again.\n",
        session);
  }
}

void sayRequests(std::ostream& out, const rec& request, api::ListRequestsResult& r) {
  // No return is needed, as the loop below has nothing to do for an empty list.
  if (r.GetItems().empty()) out << "no held requests\n";
  const std::string& session = requestAs<api::ListRequestsRequest>(request).ID;
  for (const auto& held : r.GetItems()) {
    if (held != nullptr) printHeldRequest(out, session, *held);
  }
}

}  // namespace

// Used both for a goal just updated and for one read with its session. Null is allowed and means
// no goal. The text spans two lines and has no final line end, so the caller adds it.
std::string goalWords(const api::SessionGoal* goal) {
  if (goal == nullptr) return "No goal.";
  std::string text = fmt::format("Goal {}: {}\n  {} tokens used", lower(api::String(goal->Status)),
                                 printable(goal->Objective), goal->TokensUsed);
  if (goal->IsSetTokenBudget()) text += fmt::format(" of {}", goal->GetTokenBudget());
  if (goal->TimeUsedMs > 0) {
    // Rounds to the nearest second: 1499 ms gives 1999 / 1000 = 1, and 1500 ms gives 2. Below 500
    // ms the result is 0, though the time is still printed.
    int64_t seconds = (goal->TimeUsedMs + 500) / 1000;
    text += ", " + base::FormatDuration(seconds * base::kSecond);
  }
  if (goal->ByAgent) text += "; the agent set it";
  return text;
}

void sayGoalView(std::ostream& out, const rec&, const result& res) {
  const auto* r = res.as<api::GetSessionResult>();
  const api::SessionGoal* goal = nullptr;
  // Each link may be null, and a gap anywhere reads as no goal. The raw pointer is borrowed from
  // the result, which stays alive through the call.
  if (r != nullptr && r->Summary && r->Summary->Session) goal = r->Summary->Session->Goal.get();
  out << goalWords(goal) << '\n';
}

// Reads the session's messages until the compaction has an outcome, the context ends or a read
// fails. Newer states of the message are stored back into the result, so a line made from that
// result afterwards tells how it ended.
outcome waitCompaction(const base::Context& ctx, const client::Client& c, const rec& request,
                       const result& res) {
  auto* r = res.as<api::CompactSessionResult>();
  if (r == nullptr || !r->Message) return {};
  const std::string& id = requestAs<api::CompactSessionRequest>(request).ID;
  // One below the message's own place, so the first read can return that message in its newer
  // state. With Seq 42 the listing starts after 41.
  int64_t after = r->Message->Seq - 1;
  for (;;) {
    // This variable hides the type of the same name inside the loop, which is why the returns use
    // bare braces.
    std::string outcome = hostArg(*r->Message, "outcome");
    // Tested before the first read, so a compaction that has already ended returns at once. A
    // missing outcome counts as running. Done and nothing give 0; failed and cancelled give 7.
    if (!outcome.empty() && outcome != "running") {
      return {outcome == "failed" || outcome == "cancelled" ? 7 : 0, nullptr};
    }
    api::ListMessagesRequest list;
    list.ID = id;
    list.After = after;
    list.WaitMs = kCompactionPollMs;
    api::ListMessagesResult page;
    // The exception is kept rather than handled in the catch, so that the context can be looked at
    // first.
    std::exception_ptr failed;
    try {
      page = c.ListMessages(ctx, list);
    } catch (...) {
      failed = std::current_exception();
    }
    // Comes before the failure test because a read cut short by the context also throws. The
    // person is then told that the compaction goes on, rather than shown an error about the read.
    if (ctx.Done()) {
      return {7,
              std::make_exception_ptr(base::Error(fmt::format(
                  "the compaction is still under way; quav session messages {} shows how it ends",
                  id)))};
    }
    if (failed) {
      // A client error is put into the words made for people; any other exception is passed on
      // unchanged.
      if (const auto* ce = base::As<client::Error>(failed)) {
        return {7, std::make_exception_ptr(Described(*ce))};
      }
      return {7, failed};
    }
    for (const auto& m : page.GetItems()) {
      // Matched by ID, since the page can hold other messages too. Sharing the pointer keeps the
      // message alive after the page is gone. If several entries match, the last one stands.
      if (m != nullptr && m->ID == r->Message->ID) r->Message = m;
    }
    // Moves the start forward so the next read goes on from this page. A page without the message
    // leaves the stored state alone, and the loop asks again.
    after = page.Next;
  }
}

// Send and queue go into read because they look up the session's name through the reader; the
// others are worded from the request and result alone.
void addSlashRenderers(sayerTable& say, readerTable& read) {
  read.emplace("session send", readFor<api::SendMessageResult>(saySend));
  say.emplace("session compact",
              sayFor<api::CompactSessionResult>([](std::ostream& out, const rec& request,
                                                   api::CompactSessionResult& r) {
                if (!r.Message) return;
                out << compactionLine(*r.Message, requestAs<api::CompactSessionRequest>(request).ID)
                    << '\n';
              }));
  say.emplace("session goal",
              sayFor<api::UpdateSessionGoalResult>(
                  [](std::ostream& out, const rec&, api::UpdateSessionGoalResult& r) {
                    out << goalWords(r.Goal.get()) << '\n';
                  }));
  say.emplace("session commands",
              sayFor<api::ListSessionCommandsResult>(
                  [](std::ostream& out, const rec&, api::ListSessionCommandsResult& r) {
                    commandRows(out, r.GetItems(), r.Stale);
                  }));
  say.emplace(
      "copy commands",
      sayFor<api::ListSessionDeviceCommandsResult>(
          [](std::ostream& out, const rec& request, api::ListSessionDeviceCommandsResult& r) {
            commandRows(out, r.GetItems(), r.Stale);
            // The empty sentence has been printed by then, and there is no command to offer for
            // sending.
            if (r.GetItems().empty()) return;
            out << fmt::format(
                "Send one with quav op send --kind input --session-id {} --text "
                "\"/COMMAND\": its device carries it out as a line typed there.\n",
                requestAs<api::ListSessionDeviceCommandsRequest>(request).ID);
          }));
  say.emplace("session requests", sayFor<api::ListRequestsResult>(sayRequests));
  say.emplace("session held", sayFor<api::ListHeldMessagesResult>(sayHeld));
  read.emplace("session queue", readFor<api::QueueMessageResult>(sayQueued));
}

}  // namespace quav::cli
