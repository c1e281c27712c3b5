// Host notes: the one writer of every note the service adds to a conversation, and the builders
// of the notes that observations call for. A note written again under its key updates the
// earlier message in place, so a batch applied again rewrites the same notes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/diag/diag.h"
#include "app/module/session/service/keys_texts.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::session::service {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";
constexpr size_t kMaxOffered = 24;
constexpr size_t kMaxOfferBytes = 200;

// An empty text counts as blank too, which is why the builders can use it to choose their stock
// sentence.
bool Blank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

// A word it doesn't know gives an empty phrase, and stoppedNote then keeps its plain sentence and
// leaves out the "why" argument.
std::string Phrase(const std::string& why) {
  if (why == "closed") return "the session was closed";
  if (why == "archived") return "the session was archived";
  if (why == "restarted") return "the session restarted";
  if (why == "fresh") return "a new conversation began";
  if (why == "quit") return "quav quit";
  return "";
}

}  // namespace

// ObsKey("warning", 7) gives "obs:warning:7". The same observation applied again yields the same
// key, so writeHost finds the earlier message.
std::string ObsKey(std::string_view word, int64_t seq) {
  return "obs:" + std::string(word) + ":" + std::to_string(seq);
}

std::string Hash8(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The zero byte keeps the bounds of the parts in the hash: without it {"ab", "c"} and {"a",
    // "bc"} would join to the same bytes.
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  base::Sha256Digest d = base::Sha256(joined);
  // The first 8 bytes of the digest, so 16 hex digits.
  return base::Hex(std::span<const uint8_t>(d.data(), 8));
}

// ---- the writer ----

model::Message Conversation::writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at,
                                       const HostNote& note) {
  // Redacted before anything is compared or stored, so that the check for an unchanged note below
  // sets redacted text against redacted text.
  const std::string text = core_.redact(rt.SessionID, rt.ID, note.text);
  std::map<std::string, std::string> args;
  for (const auto& [k, v] : note.args) args[k] = core_.redact(rt.SessionID, rt.ID, v);
  std::string tid = note.tid;
  // A turn ID given by the note wins. Otherwise the harness's own turn ID is looked up within this
  // runtime, and an unknown one leaves the note without a turn.
  if (tid.empty() && !note.turn.empty()) {
    if (std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, note.turn)) tid = t->ID;
  }
  std::optional<model::Message> found;
  if (!note.id.empty()) {
    found = dal::MessageByID(tx, note.id);
    // An ID that belongs to another session counts as not found: the note becomes a new message
    // with an ID of its own, and the other session's message is untouched.
    if (found && found->SessionID != rt.SessionID) found.reset();
  } else {
    found = dal::MessageByExt(tx, rt.ID, note.ext);
  }
  // No arguments are kept as an empty string rather than an empty JSON object, and the actions
  // likewise; the comparison below relies on both sides using that form.
  const std::string args_json = args.empty() ? "" : model::JSONText(args);
  const std::string actions_json = note.actions.empty() ? "" : model::JSONText(note.actions);
  if (found) {
    // A turn once recorded stays: a rewrite can fill in a missing turn but not move the message to
    // another.
    const std::string turn = found->TurnID.empty() ? tid : found->TurnID;
    // Nothing changed, so no sequence number is spent and the revision stands. This is what makes
    // a repeated batch harmless.
    if (found->Text == text && found->HostRef == note.ref && found->TurnID == turn &&
        found->HostArgs == args_json && found->Actions == actions_json) {
      return *found;
    }
    // A changed note takes the session's next sequence number, just as a new message does, while
    // its ID, key and creation time stay.
    found->Seq = dal::NextSeq(tx, rt.SessionID);
    found->Text = text;
    found->HostRef = note.ref;
    found->HostArgs = args_json;
    found->Actions = actions_json;
    found->TurnID = turn;
    found->Revision += 1;
    found->UpdatedAt = at;
    found->Final = true;
    dal::UpdateMessage(tx, *found);
    return *found;
  }
  model::Message m;
  m.Seq = dal::NextSeq(tx, rt.SessionID);
  m.ID = core_.newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = note.ext;
  m.TurnID = tid;
  m.Author = model::Author::kHost;
  m.HostKind = note.kind;
  m.HostRef = note.ref;
  m.Text = text;
  m.HostArgs = args_json;
  m.Actions = actions_json;
  m.Revision = 1;
  m.Final = true;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  dal::InsertMessage(tx, m);
  return m;
}

void Conversation::cutOff(store::Tx& tx, const model::Runtime& rt, const std::string& replaced,
                          base::Time at) {
  // Matches the failure text word for word, so the wording here must agree with what is recorded
  // when a runtime's end fails its turn.
  if (!dal::TurnFailedWith(tx, replaced, "the runtime ended")) return;
  HostNote note;
  note.ext = "turn-interrupted:" + replaced;
  note.kind = "turn-interrupted";
  note.text =
      "The last turn was interrupted while it ran; part of its output may not have been saved. "
      "Check whether its tools took effect before repeating it.";
  writeHost(tx, rt, at, note);
}

// ---- builders ----

std::string Conversation::oneLine(std::string_view text) { return diag::OneLine(text); }

std::vector<model::Action> Conversation::offered(const std::vector<std::string>& texts) {
  std::vector<model::Action> out;
  for (const std::string& t : texts) {
    // Counts the offers kept, not those looked at, so rejected ones don't use up the 24 places.
    if (out.size() >= kMaxOffered) break;
    if (t.empty() || t.size() > kMaxOfferBytes) continue;
    if (t.find_first_of("\r\n") != std::string::npos) continue;
    // front and back need a text that isn't empty, which the length check above ensures.
    if (kSpace.find(t.front()) != std::string_view::npos ||
        kSpace.find(t.back()) != std::string_view::npos) {
      continue;
    }
    // Only the first word is judged: "/model a/b" passes, while "/usr/bin x" has a second slash in
    // its first word and is taken for a path.
    const std::string_view first = std::string_view(t).substr(0, t.find_first_of(kSpace));
    if (first.front() != '/' || first.find('/', 1) != std::string_view::npos) continue;
    out.push_back(model::Action{"command", t});
  }
  return out;
}

HostNote Conversation::commandNote(const harness::Observation& o) {
  HostNote n;
  n.turn = o.TurnID;
  if (o.Command == "goal check") {
    n.kind = "goal";
    n.ext = ObsKey("goal-check", o.Seq);
    n.text = Blank(o.Text) ? "The goal is not met yet; the agent goes on." : o.Text;
    n.args["check"] = "not_met";
    return n;
  }
  n.kind = "command-result";
  // Within a turn the key comes from the content, so the same command with the same output makes
  // one note even under another sequence number. Outside a turn only the sequence number tells two
  // runs apart.
  n.ext = o.TurnID.empty() ? ObsKey("command", o.Seq)
                           : "obs:command:" + o.TurnID + ":" + Hash8({o.Command, o.Text});
  n.ref = o.Command;
  n.text = Blank(o.Text) ? "The command gave no output." : o.Text;
  n.actions = offered(o.Offers);
  return n;
}

HostNote Conversation::warningNote(const harness::Observation& o) {
  HostNote n;
  n.ext = ObsKey("warning", o.Seq);
  if (!o.Path.empty()) {
    n.kind = "config-warning";
    n.ref = o.Path;
    n.args["summary"] = o.Text;
    n.text = "The harness warns about its configuration file " + o.Path + ".";
  } else {
    n.kind = "warning";
    n.text = Blank(o.Text) ? "The harness reported a warning." : o.Text;
  }
  return n;
}

HostNote Conversation::refusalNote(const std::string& offer, const harness::Observation& o,
                                   const model::Live& live) {
  HostNote n;
  n.kind = "refusal-fallback";
  n.ext = ObsKey("refusal", o.Seq);
  n.turn = o.TurnID;
  n.text = "A safety classifier refused the request.";
  if (!o.Model.empty()) {
    n.args["model"] = o.Model;
    n.ref = o.Model;
    n.text = "A safety classifier refused the request; the harness answers with " + o.Model +
             " from now on.";
  }
  // The harness already goes on with the offered model, so there is nothing to choose and the note
  // carries no action.
  if (SameModel(offer, o.Model)) return n;
  // The offer is put as a question only when it differs from both the session's model and the one
  // that last answered; otherwise the action names no model and the text asks nothing.
  if (!offer.empty() && !SameModel(offer, live.Model) && !SameModel(offer, live.AnsweredBy)) {
    n.actions = {model::Action{"set_model", offer}};
    n.text += " Go on with " + offer + " instead?";
  } else {
    n.actions = {model::Action{"set_model", ""}};
  }
  return n;
}

HostNote Conversation::stoppedNote(const std::string& turn, const StopCause& cause) {
  HostNote note;
  // Keyed by turn alone, so a second stop of the same turn, perhaps with another cause, rewrites
  // the one note.
  note.ext = "stopped:" + turn;
  note.turn = turn;
  note.kind = "stopped";
  note.text = "The turn was stopped.";
  if (!cause.by.empty()) note.args["by"] = cause.by;
  const std::string phrase = Phrase(cause.why);
  if (!phrase.empty()) {
    note.args["why"] = cause.why;
    note.text = "The turn was stopped: " + phrase + ".";
  }
  return note;
}

HostNote Conversation::turnFailedNote(const std::string& tid, model::EndReason reason) {
  HostNote note;
  note.ext = "turn-failed:" + tid;
  // This is the stored turn ID, so writeHost skips the lookup that stoppedNote's harness turn ID
  // needs.
  note.tid = tid;
  note.kind = "turn-failed";
  note.text = "The turn stopped on an error.";
  if (reason == model::EndReason::kRefused) {
    note.args["why"] = "refused";
    note.text = "The turn stopped on an error: a safety classifier refused it.";
  } else if (reason == model::EndReason::kLimited) {
    note.args["why"] = "limited";
    note.text = "The turn stopped on an error: the usage limit was reached.";
  }
  return note;
}

}  // namespace quav::session::service
