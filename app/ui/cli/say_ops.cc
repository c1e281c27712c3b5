// The renderings of session ops, the commands the account server holds for a session on one
// device until that device's host runs them: one op with what the person can do next, the op
// list, a cancel, an attached file and an agent's message to another session.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/quote.h"
#include "server/api/model/common.h"
#include "server/api/model/intercom.h"
#include "server/api/model/question.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// Renders session ops as text, either in full with the next command to type or as one row of a
// list. sayOneOp serves both sending and viewing, while sayOpList condenses each op through
// opWhat; both reach opAnswer for the words of an ANSWER op. Optional fields are tested before
// they are printed, so an op shows just the lines that apply to it. addOpRenderers ties these
// functions to command names, and a result that lacks its op, message or file prints nothing.
std::string kindWords(api::SessionOpKind k) { return lower(api::String(k)); }
std::string stateWordsOf(api::SessionOpState s) { return lower(api::String(s)); }

// What an ANSWER op answers with.
std::string opAnswer(const api::SessionOp& op) {
  // The forms are tried in order and the first one present is used: a choice, free text, the wish
  // to chat, then answers to separate questions.
  if (op.IsSetChoice()) return op.GetChoice();
  if (op.IsSetText()) return base::Quote(firstLine(op.GetText(), 60));
  if (op.GetClarify()) return "chat about this";
  std::vector<std::string> entries;
  for (const auto& a : op.GetAnswers()) {
    if (a == nullptr) continue;
    std::string value = fmt::format("{}", fmt::join(a->GetSelections(), "+"));
    if (a->IsSetText()) {
      value += "+" + base::Quote(a->GetText());
      // With no selections the join is empty and the value would begin with the separator, so it
      // is cut off. Selections A and B plus a text give A+B+ and the quoted text; the text alone
      // gives just the quoted text.
      if (value.starts_with('+')) value.erase(0, 1);
    }
    // Each question becomes one entry, so q1 with A and B, and q2 with C, read "q1=A+B, q2=C".
    entries.push_back(a->QuestionID + "=" + value);
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

// A short description of an op for the op list.
std::string opWhat(const api::SessionOp& op) {
  switch (op.Kind) {
    case api::SessionOpKind::CREATE:
      // A title says most about a new session, so it wins over the agent and repository, which are
      // named only when no title is set.
      if (op.IsSetTitle()) return firstLine(op.GetTitle(), 40);
      if (!op.GetRepo().empty()) return "for " + op.GetAgent() + " in " + op.GetRepo();
      return "for " + op.GetAgent();
    case api::SessionOpKind::INPUT:
    case api::SessionOpKind::MESSAGE:
      return firstLine(op.GetText(), 40);
    case api::SessionOpKind::STOP:
      return op.IsSetCancels() ? "cancels " + op.GetCancels() : std::string();
    case api::SessionOpKind::ANSWER:
      return op.GetRequestID() + ": " + firstLine(opAnswer(op), 30);
    case api::SessionOpKind::RENAME:
      // The prefix "to " takes 3 columns, so the title gets 37 to stay within the 40 that the
      // other texts of this column may fill.
      return "to " + firstLine(op.GetTitle(), 37);
    default:
      return "";
  }
}

// Prints the fixed heading lines, then the optional fields, and last a hint chosen by the op's
// state. The result is passed along with the op because the hint for a created session needs its
// asSent.
void sayOneOp(std::ostream& out, const result& res, const api::SessionOp& op) {
  out << fmt::format("Op {}: {}, {}\n", op.ID, kindWords(op.Kind), stateWordsOf(op.State));
  out << fmt::format("  session:      {} (op {} of it), on device {}\n", op.SessionID, op.Seq,
                     printable(op.Device));
  if (op.IsSetAgent())
    out << fmt::format("  agent:        {}\n", ownedAgent(op.Owner, op.GetAgent()));
  if (op.IsSetSubjectID()) {
    std::string in = "subject " + op.GetSubjectID();
    if (op.IsSetProjectID()) in += ", project " + op.GetProjectID();
    if (op.IsSetOrg()) in += ", organization " + op.GetOrg();
    out << fmt::format("  in:           {}\n", in);
  }
  if (op.IsSetTitle()) out << fmt::format("  title:        {}\n", firstLine(op.GetTitle(), 80));
  if (!op.GetRepo().empty()) {
    out << fmt::format(
        "  repository:   {}, cloned on its device, the session in a new worktree of it\n",
        printable(op.GetRepo()));
  }
  // The kind is tested as well as the text, because an ANSWER op may carry its reply in the same
  // field, and opAnswer already puts that on the answers line.
  if ((op.Kind == api::SessionOpKind::INPUT || op.Kind == api::SessionOpKind::MESSAGE) &&
      op.IsSetText()) {
    out << fmt::format("  text:         {}\n", firstLine(op.GetText(), 80));
  }
  for (const auto& f : op.GetFiles()) {
    if (f == nullptr) continue;
    out << fmt::format("  file:         {} ({} bytes, {})\n", printable(f->Name), f->Size, f->ID);
  }
  if (op.IsSetRequestID()) {
    out << fmt::format("  answers:      {} with {}\n", op.GetRequestID(), printable(opAnswer(op)));
  }
  if (op.IsSetCancels()) out << fmt::format("  cancels:      {}\n", op.GetCancels());
  // A source session means an agent sent the op, and the requester is then named as that agent's
  // owner instead of as the sender.
  if (!op.GetFromSessionID().empty()) {
    out << fmt::format("  sent by:      the agent {} of session {}, {}\n",
                       ownedAgent(op.Requester, op.GetFromAgent()), op.GetFromSessionID(),
                       localTime(op.CreatedAt));
  } else {
    out << fmt::format("  sent by:      {}, {}\n", person(op.Requester), localTime(op.CreatedAt));
  }
  if (op.IsSetReason()) out << fmt::format("  reason:       {}\n", printable(op.GetReason()));
  // States without a case here get no hint.
  switch (op.State) {
    case api::SessionOpState::ACCEPTED:
      // An op owned by "local" depends on this device's own host serving, so its hint says how to
      // follow it; the other hint offers to cancel.
      if (op.Owner == "local") {
        out << fmt::format(
            "  this device applies it while its host serves (quav serve), until {}: quav op view "
            "{} follows it\n",
            localTime(op.ExpiresAt), op.ID);
      } else {
        out << fmt::format("  waits for its device until {}: quav op cancel {} takes it back\n",
                           localTime(op.ExpiresAt), op.ID);
      }
      break;
    case api::SessionOpState::DELIVERED:
    case api::SessionOpState::RUNNING:
      // Once the device has the op, cancelling means sending it a stop. The hint is limited to the
      // kinds that start a session or give it something to work on.
      if (op.Kind == api::SessionOpKind::CREATE || op.Kind == api::SessionOpKind::INPUT ||
          op.Kind == api::SessionOpKind::MESSAGE) {
        out << fmt::format("  its device has it: quav op cancel {} sends a stop\n", op.ID);
      }
      break;
    case api::SessionOpState::SUCCEEDED:
      // Only a CREATE op leaves a new session to point to.
      if (op.Kind != api::SessionOpKind::CREATE) break;
      // Both names pass through asSent before the comparison, while the lines below print them as
      // the op holds them. When they differ, each person gets their own line: the owner opens the
      // session on the device, the requester reads a copy and writes through further ops.
      if (res.asSent(op.Requester) != res.asSent(op.Owner)) {
        out << fmt::format("  the session is made, {}'s, assigned by {} to {}:{}\n", op.Owner,
                           op.Requester, op.Owner, op.GetAgent());
        out << fmt::format("    {}: quav session view {} on that device\n", op.Owner, op.SessionID);
        out << fmt::format(
            "    {}: quav copy view {} reads it, quav op send --kind input --session-id {} writes "
            "to it\n",
            op.Requester, op.SessionID, op.SessionID);
      } else {
        out << fmt::format("  the session is made: quav session view {} on that device\n",
                           op.SessionID);
      }
      break;
    default:
      break;
  }
}

// The copy line and the next-page line follow even when the page has no items, since an empty page
// can still come with a cursor.
void sayOpList(std::ostream& out, const rec& request, api::ListSessionOpsResult& r) {
  const auto& rq = requestAs<api::ListSessionOpsRequest>(request);
  if (r.GetItems().empty()) {
    out << "No ops: send one with quav op send --kind input --session-id ID --text TEXT\n";
  } else {
    std::vector<std::vector<std::string>> table{
        {"SEQ", "KIND", "STATE", "WHAT", "BY", "SENT", "REASON", "ID"}};
    for (const auto& op : r.GetItems()) {
      if (op == nullptr) continue;
      // The cells follow the eight headings above in order; a change to one list needs the same
      // change in the other.
      table.push_back(cells({std::to_string(op->Seq), kindWords(op->Kind), stateWordsOf(op->State),
                             opWhat(*op), person(op->Requester), localTime(op->CreatedAt),
                             firstLine(op->GetReason(), 40), op->ID}));
    }
    writeTable(out, table);
  }
  if (r.IsSetCopySyncedAt()) out << copyLine(r.GetCopySyncedAt());
  // A result without a page counts as the last one.
  std::string cursor = r.Page ? r.Page->GetNextCursor() : std::string();
  if (!cursor.empty()) {
    std::string command = "quav op list";
    // The filters of the request are repeated so that the cursor continues the same list. Session
    // S1 with open set and cursor c9 gives "quav op list --session-id S1 --open --cursor c9".
    if (!rq.GetSessionID().empty()) command += " --session-id " + rq.GetSessionID();
    if (rq.GetOpen()) command += " --open";
    out << fmt::format("More: {} --cursor {}\n", command, cursor);
  }
}

// A duplicate differs only in its first line; the rest is printed for it too. The message's ID
// also serves as the op ID in the closing hint.
void sayMessage(std::ostream& out, const rec&, api::MessageSessionResult& r) {
  if (!r.Message) return;
  const api::AgentMessage& m = *r.Message;
  out << fmt::format("Message {}: {}\n", m.ID,
                     m.Outcome == api::MessageOutcome::DUPLICATE
                         ? "a duplicate of the message sent before, nothing sent again"
                         : "accepted");
  out << fmt::format("  from:         session {}\n", m.FromSessionID);
  out << fmt::format("  to:           session {}\n", m.SessionID);
  if (m.IsSetProjectID()) out << fmt::format("  in:           project {}\n", m.GetProjectID());
  if (m.ReplyWanted) out << "  reply wanted: yes, that agent is asked to answer\n";
  out << fmt::format(
      "  its device types it when that agent can take it: quav op view {} follows it\n", m.ID);
}

}  // namespace

void addOpRenderers(sayerTable& say, readerTable&) {
  // One renderer serves two commands whose results differ in type, so it tries each type in turn
  // and prints nothing if neither fits. Only the second type adds the line on when the copy was
  // synced.
  sayRenderer op = [](std::ostream& out, const rec&, const result& res) {
    if (const auto* r = res.as<api::SessionOpResult>()) {
      if (r->Op) sayOneOp(out, res, *r->Op);
    } else if (const auto* g = res.as<api::GetSessionOpResult>()) {
      if (!g->Op) return;
      sayOneOp(out, res, *g->Op);
      if (g->IsSetCopySyncedAt()) out << copyLine(g->GetCopySyncedAt());
    }
  };
  say.emplace("op send", op);
  say.emplace("op view", op);
  say.emplace("op list", sayFor<api::ListSessionOpsResult>(sayOpList));
  say.emplace("op cancel", sayFor<api::CancelSessionOpResult>([](std::ostream& out, const rec&,
                                                                 api::CancelSessionOpResult& r) {
                if (!r.Op) return;
                // A stop in the result means the device already had the op, so two IDs are named:
                // the op and the stop sent after it. Without one, the op was withdrawn before it
                // left the server.
                if (r.Stop) {
                  out << fmt::format(
                      "Op {} is with its device ({}): sent stop {}, which "
                      "interrupts it, or fails it when it has not run\n",
                      r.Op->ID, stateWordsOf(r.Op->State), r.Stop->ID);
                } else {
                  out << fmt::format("Cancelled op {} before its device took it\n", r.Op->ID);
                }
              }));
  say.emplace("op attach",
              sayFor<api::AttachSessionOpFileResult>(
                  [](std::ostream& out, const rec&, api::AttachSessionOpFileResult& r) {
                    if (!r.File) return;
                    out << fmt::format(
                        "File {}: {}, {} bytes, kept on the server until the op that sends it "
                        "ends\n",
                        r.File->ID, printable(r.File->Name), r.File->Size);
                    // The file's ID is filled into the command, since an attached file reaches a
                    // session only through an op that names it.
                    out << fmt::format(
                        "  send it:      quav op send --kind input --session-id ID --file-ids {} "
                        "[--text T]\n",
                        r.File->ID);
                  }));
  say.emplace("op message", sayFor<api::MessageSessionResult>(sayMessage));
}

}  // namespace quav::cli
