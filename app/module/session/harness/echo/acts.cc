/*
 * Plays a scripted agent: the verb that starts a person's line picks a handler, and the handler
 * queues prepared observations such as messages, tool calls, requests and failures. PersonLocked
 * splits the line, looks the verb up in a table and chooses the bypass form where there is one. A
 * handler ends the turn at once, lets timed steps end it later, or holds it on a request, whose
 * answer goes to AnsweredLocked. CommandLocked answers slash commands from the same state. The
 * handlers share the run's open turn, held request and model, and work on them with mu_ held.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/echo/run.h"
#include "app/module/session/harness/echo/script.h"
#include "base/utf8.h"

namespace quav::session::harness::echo {
namespace {

constexpr int64_t kWindow = 200000;
// How long the third tool of the sequence runs on after its turn, in step with its "sleep 3".
constexpr base::Duration kBackground = 3 * base::kSecond;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The lines that end every mN reply, saying what the host added to the person's words.
std::string Annotations(const Line& line) {
  // Each part brings its own leading newline, so the result can be put straight after a reply's
  // body and is empty when the host added nothing. Refs of "a" and "b" with a memory give
  // "\n(memory: a, b)".
  std::string out;
  if (!line.From.empty()) out += "\n(from the agent " + line.FromAgent + ")";
  if (!line.Quote.empty()) out += "\n(quoting " + line.QuoteOf + ")";
  if (!line.SessionRefs.empty()) out += "\n(sessions: " + Join(line.SessionRefs) + ")";
  if (!line.People.empty()) out += "\n(people: " + Join(line.People) + ")";
  if (!line.Memory.empty()) out += "\n(memory: " + Join(line.Refs) + ")";
  return out;
}

// The three tools of the tool sequence, running, and what each shows when it completes.
harness::Tool SequenceTool(std::string id, std::string name, std::string summary,
                           std::string description, std::string input) {
  harness::Tool t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Summary = std::move(summary);
  t.Description = std::move(description);
  t.Status = "running";
  t.Input = std::move(input);
  return t;
}

std::vector<harness::Tool> SequenceTools(const std::string& n) {
  std::vector<harness::Tool> tools{
      SequenceTool("tl" + n + "a", "Bash", "ls -la", "List the folder", "ls -la"),
      SequenceTool("tl" + n + "b", "Read", "README.md", "", ""),
      SequenceTool("tl" + n + "c", "Bash", "sleep 3; echo done", "Wait in the background",
                   "sleep 3; echo done"),
  };
  tools[2].Background = "shell";
  tools[2].Task = "bg" + n;
  return tools;
}

std::string CompletedOutput(int step) { return step == 0 ? "README.md\nmain.go" : ""; }

}  // namespace

void Structured::HoldLocked(const std::string& request_id, const std::string& held,
                            std::optional<harness::Subagent> sub) {
  // Replaces all three together, so a subagent from an earlier request does not stay behind when
  // this one has none.
  request_ = request_id;
  held_ = held;
  sub_ = std::move(sub);
}

// The verbs of a person's line, each with its handler. A type nested in the run, so that each
// handler reaches the run's state as PersonLocked does, under the same lock (REQUIRES: mu_ held).
struct Structured::Verbs {
  // A person's line as a handler takes it, with what every reply is built from.
  struct Said {
    // The strings are references into PersonLocked's call and end with it. A handler that finishes
    // later, such as Retry or Slowly, builds its last observation first and keeps that instead.
    const std::string& n;      // the line's number
    const std::string& text;   // the whole text
    const std::string& rest;   // what follows the verb
    const std::string& turn;   // the open turn
    const std::string& notes;  // what ends every mN reply
    bool bypass;               // the run's mode is "bypass"

    // The reply mN to the person's words.
    Observation Reply(std::string body) const { return Message(turn, "m" + n, std::move(body)); }
    // The closing message aN, after the work the reply announced.
    Observation Closing(std::string body) const { return Message(turn, "a" + n, std::move(body)); }
    // The held request rN.
    Observation Held(std::string kind, std::string question, std::vector<std::string> choices,
                     std::optional<RequestDetail> detail) const {
      // The id "r" + n has to match the one given to HoldLocked by Hold and Subagent.
      return Build(KindHeld, [&](Observation& o) {
        o.TurnID = turn;
        o.Text = std::move(question);
        o.RequestID = "r" + n;
        o.RequestKind = std::move(kind);
        o.Choices = std::move(choices);
        o.Detail = std::move(detail);
      });
    }
  };

  using Handler = void (*)(Structured& run, const Said& said);
  struct Entry {
    std::string_view verb;
    Handler handle;
    Handler bypassed;  // takes the place of handle in bypass mode; null: handle serves both
  };

  // The verb's entry; null for a verb that Words does not name.
  static const Entry* Find(std::string_view verb);

  // A line without a verb is echoed.
  static void Echo(Structured& run, const Said& s) {
    run.EndLocked({s.Reply("echo: " + s.text + s.notes)});
  }

  // In bypass mode the ask is skipped: a question names only what follows the verb, an action
  // the whole text.
  static void WentAhead(Structured& run, const Said& s, const std::string& what) {
    run.EndLocked({s.Reply("went ahead without asking (bypass): " + what + s.notes)});
  }
  static void AskSkipped(Structured& run, const Said& s) { WentAhead(run, s, s.rest); }
  static void ActSkipped(Structured& run, const Said& s) { WentAhead(run, s, s.text); }

  // The reply, then the request it waits on; the turn is held until the answer comes.
  static void Hold(Structured& run, const Said& s, std::string reply, Observation request) {
    // No EndLocked here: the turn stays open until AnsweredLocked carries it on.
    run.QueueLocked(s.Reply(std::move(reply) + s.notes));
    run.QueueLocked(std::move(request));
    run.HoldLocked("r" + s.n, s.text, std::nullopt);
  }

  static void Ask(Structured& run, const Said& s) {
    // The choice comes back as it is: AnsweredLocked replies "you chose yes" or "you chose no".
    Hold(run, s, "I need an answer first.",
         s.Held("confirmation", s.rest, {"yes", "no"}, std::nullopt));
  }

  static void Run(Structured& run, const Said& s) {
    // Unlike the other permissions this offers "deny_stop", which AnsweredLocked answers by
    // stopping the turn instead of replying.
    Hold(run, s, "I'll run " + s.rest + ".",
         s.Held("permission", "Allow echo to run " + s.rest + "?", {"allow", "deny", "deny_stop"},
                Fill<RequestDetail>([&](RequestDetail& o) {
                  o.Tool = "commandExecution";
                  o.Command = s.rest;
                  o.Dir = run.spec_.WorkingDir;
                  o.Reason = "the command may change files";
                  o.Actions = {"unknown"};
                })));
  }

  static void Write(Structured& run, const Said& s) {
    Hold(run, s, "I'll write " + s.rest + ".",
         s.Held("permission", "Allow echo to write " + s.rest + "?", {"allow", "deny"},
                Fill<RequestDetail>([&](RequestDetail& o) {
                  o.Tool = "Write";
                  o.Paths = {s.rest};
                  o.Diff = WriteDiff(s.rest);
                  o.BlockedPath = Blocked(run.spec_.WorkingDir, s.rest);
                })));
  }

  // A plan is put to the person in bypass mode too.
  static void Plan(Structured& run, const Said& s) {
    Hold(run, s, "Here is my plan.",
         s.Held("plan", "Go ahead with this plan?", {"allow", "deny"},
                Fill<RequestDetail>([&](RequestDetail& o) {
                  o.Plan = s.rest;
                  o.PlanFile = ".echo/plan.md";
                  o.Review = true;
                })));
  }

  static void Fail(Structured& run, const Said& s) {
    // The first word picks the reason and the whole rest makes the error: "fail x y" looks up "x"
    // and reports "echo: x y". With no space, find gives npos and substr takes everything.
    const std::string word = s.rest.substr(0, s.rest.find(' '));
    run.FailLocked(static_cast<EndReason>(FailReason(word)), "echo: " + s.rest);
  }

  static void Retry(Structured& run, const Said& s) {
    const int attempts = std::stoi(s.rest);
    // The first attempt is reported at once and carries the reason; the later ones come from
    // Retrying without it.
    run.QueueLocked(Build(KindActivity, [&](Observation& o) {
      o.TurnID = s.turn;
      o.End = EndCredentials;
      o.Activity = ActivityRetrying;
      o.Attempt = 1;
      o.Attempts = attempts;
    }));
    run.Retrying(s.turn, 1, attempts, s.Reply("echo: " + s.text + s.notes));
  }

  static void Tools(Structured& run, const Said& s) {
    run.ToolsLocked(s.turn, s.n, s.Reply("I'll look around first." + s.notes),
                    s.Closing("echo: " + s.rest));
  }

  static void Refuse(Structured& run, const Said& s) {
    run.QueueLocked(Build(KindRefusal, [&](Observation& o) {
      o.TurnID = s.turn;
      o.Text = "A safety check refused this request; the conversation goes on with echo-2.";
      o.Model = "echo-2";
    }));
    // Set before SettingsLocked is called, so that the settings reported with the reply are asked
    // for under the new model. Later subagents and /context show it too.
    run.model_ = "echo-2";
    run.EndLocked({run.SettingsLocked(), s.Reply("echo: " + s.text + s.notes)});
  }

  static void Slowly(Structured& run, const Said& s) {
    Slow slow = SlowParts(s.rest);
    // The partial and the final message share this id, so the final one takes the place of "echo:"
    // instead of standing beside it.
    const std::string m = "m" + s.n;
    run.slow_ = m;
    run.QueueLocked(Message(s.turn, m, "echo:", /*final=*/false));
    // The closure outlives `s`, so it takes the run's address and a finished copy of the reply.
    run.AfterFor(s.turn, slow.delay, [r = &run, final = s.Reply("echo: " + slow.text + s.notes)] {
      r->EndLocked({final});
    });
  }

  // The subagent as it starts, and the reply that hands the work to it.
  static harness::Subagent Starting(const Structured& run, const Said& s) {
    harness::Subagent sub;
    sub.ID = "sa" + s.n;
    sub.Label = s.rest;
    sub.Status = "running";
    sub.Kind = "general-purpose";
    sub.Model = run.model_;
    return sub;
  }
  static Observation Running(const Said& s, const harness::Subagent& sub) {
    Observation running = Obs(KindSubagent, s.turn);
    running.Subagent = sub;
    return running;
  }
  static Observation HandOver(const Said& s) {
    return s.Reply("I'll hand this to a subagent: " + s.rest + "." + s.notes);
  }

  // The subagent asks to write its notes; the turn is held until the answer comes.
  static void Subagent(Structured& run, const Said& s) {
    // Hold does not fit, as the running subagent has to be reported between the reply and the
    // request. The subagent is kept with the request so that AnsweredLocked can report it
    // completed.
    harness::Subagent sub = Starting(run, s);
    run.QueueLocked(HandOver(s));
    run.QueueLocked(Running(s, sub));
    run.QueueLocked(s.Held("permission", "Allow the subagent to write notes.md?", {"allow", "deny"},
                           Fill<RequestDetail>([&](RequestDetail& o) {
                             o.Tool = "Write";
                             o.Paths = {"notes.md"};
                             o.Diff = WriteDiff("notes.md");
                             o.Subagent = "sa" + s.n;
                           })));
    run.HoldLocked("r" + s.n, s.text, sub);
  }

  // In bypass mode the subagent finishes within the turn.
  static void SubagentUnasked(Structured& run, const Said& s) {
    // Both states go out in one batch: the hand-over, the subagent running, the same one
    // completed, then the closing message.
    harness::Subagent sub = Starting(run, s);
    harness::Subagent done = sub;
    done.Status = "completed";
    run.EndLocked({HandOver(s), Running(s, sub),
                   Build(KindSubagent,
                         [&](Observation& o) {
                           o.TurnID = s.turn;
                           o.Subagent = done;
                         }),
                   s.Closing("the subagent finished: " + s.rest)});
  }

  static void Instructions(Structured& run, const Said& s) {
    const bool some = run.spec_.Assist && !run.spec_.Assist->Instructions.empty();
    run.EndLocked({s.Reply((some ? "instructions:\n" + run.spec_.Assist->Instructions
                                 : std::string("instructions: none")) +
                           s.notes)});
  }
};

const Structured::Verbs::Entry* Structured::Verbs::Find(std::string_view verb) {
  // A verb must match in full, the question mark of "instructions?" included. The table is static,
  // so the pointer returned stays valid.
  static constexpr Entry kVerbs[] = {
      {"ask", &Ask, &AskSkipped},
      {"run", &Run, &ActSkipped},
      {"write", &Write, &ActSkipped},
      {"plan", &Plan, nullptr},
      {"fail", &Fail, nullptr},
      {"retry", &Retry, nullptr},
      {"tools", &Tools, nullptr},
      {"refuse", &Refuse, nullptr},
      {"slowly", &Slowly, nullptr},
      {"subagent", &Subagent, &SubagentUnasked},
      {"instructions?", &Instructions, nullptr},
  };
  for (const Entry& e : kVerbs) {
    if (e.verb == verb) return &e;
  }
  return nullptr;
}

void Structured::PersonLocked(const std::string& n, const Line& line) {
  const std::string& text = line.Text;
  // Counts bytes, which /context later shows as tokens used. It is done before the verb is looked
  // at, so each person's line counts whatever its handler does.
  size_ += static_cast<int64_t>(text.size());
  const std::string notes = Annotations(line);
  const std::string turn = turn_;
  const Verb v = Words(text);
  const Verbs::Said said{n, text, v.rest, turn, notes, spec_.Mode == "bypass"};
  if (v.verb.empty()) return Verbs::Echo(*this, said);
  const Verbs::Entry* entry = Verbs::Find(v.verb);
  if (entry == nullptr) return;
  // The mode decides only for the verbs whose bypass form differs.
  const Verbs::Handler handle =
      said.bypass && entry->bypassed != nullptr ? entry->bypassed : entry->handle;
  handle(*this, said);
}

void Structured::Retrying(const std::string& turn_id, int attempt, int attempts, Observation last) {
  // One delay per attempt. With 3 attempts Retry reports 1 of 3 itself; the first two delays
  // report 2 and 3, and the third clears the activity and ends the turn with `last`. A single
  // attempt waits once and ends.
  Later(turn_id, [this, turn_id, attempt, attempts, last = std::move(last)] {
    if (attempt < attempts) {
      QueueLocked(Build(KindActivity, [&](Observation& o) {
        o.TurnID = turn_id;
        o.Activity = ActivityRetrying;
        o.Attempt = attempt + 1;
        o.Attempts = attempts;
      }));
      Retrying(turn_id, attempt + 1, attempts, last);
    } else {
      EndLocked({Build(KindActivity,
                       [&](Observation& o) {
                         o.TurnID = turn_id;
                         o.Activity = ActivityNone;
                       }),
                 last});
    }
  });
}

void Structured::ToolsLocked(const std::string& turn_id, const std::string& n, Observation first,
                             Observation last) {
  QueueLocked(std::move(first));
  ToolStepLocked(turn_id, 0, SequenceTools(n), std::move(last));
}

// Each step completes the tool before it and starts its own, then leaves the next to a timer. Step
// 0 starts a, step 1 completes a and starts b, step 2 completes b and starts c, and step 3 ends
// the turn with c still running.
void Structured::ToolStepLocked(const std::string& turn_id, int step,
                                std::vector<harness::Tool> tools, Observation last) {
  if (step < 3) {
    if (step >= 1 && tools[step - 1].Background.empty()) {
      harness::Tool done = tools[step - 1];
      done.Status = "completed";
      done.Output = CompletedOutput(step - 1);
      QueueLocked(Build(KindTool, [&](Observation& o) {
        o.TurnID = turn_id;
        o.Tool = std::move(done);
      }));
    }
    QueueLocked(Build(KindTool, [&](Observation& o) {
      o.TurnID = turn_id;
      o.Tool = tools[step];
    }));
    // The tools and the closing message travel inside the closure, so the sequence keeps no
    // progress of its own on the run.
    Later(turn_id, [this, turn_id, step, tools = std::move(tools), last = std::move(last)] {
      ToolStepLocked(turn_id, step + 1, tools, last);
    });
    return;
  }
  EndLocked({std::move(last)});
  // The third tool outlives its turn.
  bg_ = tools[2];
  // Kept because the tool's completion comes after the turn has ended and still has to name it.
  bg_turn_ = turn_id;
  QueueLocked(Build(KindBackground, [&](Observation& o) { o.Background = 1; }));
  UntilClosed(kBackground, [this, id = tools[2].ID] {
    // The tool may have been cleared or replaced by a later sequence during the wait; the id check
    // keeps this timer from completing another one.
    if (!bg_ || bg_->ID != id) return;
    harness::Tool done = *bg_;
    done.Status = "completed";
    done.Output = "done";
    bg_.reset();
    QueueLocked(Build(KindTool, [&](Observation& o) {
      o.TurnID = bg_turn_;
      o.Tool = std::move(done);
    }));
    QueueLocked(Build(KindBackground, [&](Observation& o) { o.Background = 0; }));
  });
}

void Structured::AnsweredLocked(const std::string& n, const Line& line) {
  const std::string turn = turn_;
  QueueLocked(Build(KindResolved, [&](Observation& o) {
    o.TurnID = turn;
    o.RequestID = line.Request;
    o.Resolution = ResolutionAnswered;
  }));
  // The verb decides how the answer is worded, so line.Text has to be the line that asked; the
  // choice itself is in line.Answer.
  const Verb v = Words(line.Text);
  const std::string& rest = v.rest;
  const std::string& answer = line.Answer;
  const bool allow = answer == "allow";
  auto reply = [&](std::string body) { return Message(turn, "a" + n, std::move(body)); };
  // Tested ahead of the plain "run" branch, which would otherwise take "deny_stop" as a simple
  // "did not run".
  if (v.verb == "run" && answer == "deny_stop") {
    QueueLocked(StopLocked());
  } else if (v.verb == "run") {
    EndLocked({reply((allow ? "ran " : "did not run ") + rest)});
  } else if (v.verb == "plan") {
    EndLocked({reply(allow ? "going ahead with the plan" : "not going ahead with the plan")});
  } else if (v.verb == "write") {
    EndLocked({reply((allow ? "wrote " : "did not write ") + rest)});
  } else if (v.verb == "subagent") {
    std::vector<Observation> last;
    // The subagent completes whether or not it was allowed to write; only the closing words
    // differ.
    if (sub_) {
      harness::Subagent done = *sub_;
      done.Status = "completed";
      last.push_back(Build(KindSubagent, [&](Observation& o) {
        o.TurnID = turn;
        o.Subagent = done;
      }));
    }
    last.push_back(reply(
        (allow ? "the subagent finished: " : "the subagent finished without writing: ") + rest));
    EndLocked(std::move(last));
  } else {
    EndLocked({reply("you chose " + answer)});
  }
}

void Structured::CommandLocked(const std::string& n, const Line& line) {
  const std::string turn = turn_;
  // A view into line.Text: "/mcp disable notes" splits into the name "mcp" and the argument
  // "disable notes". The slash may be missing.
  std::string_view s = line.Text;
  if (s.starts_with('/')) s.remove_prefix(1);
  const size_t space = s.find(' ');
  const std::string_view name = s.substr(0, space);
  // Without a space npos + 1 would wrap to 0 and make the whole command its own argument, hence
  // the test.
  const std::string_view arg = space == std::string_view::npos ? "" : s.substr(space + 1);
  if (name == "mcp") {
    const std::string_view what = base::TrimUnicodeSpace(arg);
    std::string text;
    // Reconnecting also switches notes on. Each change falls through to the list below, which
    // shows the new state.
    if (what == "enable notes" || what == "reconnect notes") {
      notes_off_ = false;
      text = "Enabled notes.\n\n";
    } else if (what == "disable notes") {
      notes_off_ = true;
      text = "Disabled notes.\n\n";
    } else if (!what.empty()) {
      // An unknown argument gets the usage line and returns, leaving notes_off_ as it was.
      EndLocked({Build(KindCommandResult, [&](Observation& o) {
        o.TurnID = turn;
        o.Text = "Use /mcp, /mcp reconnect notes, /mcp enable notes or /mcp disable notes.";
        o.Command = "mcp";
      })});
      return;
    }
    std::vector<std::string> offers;
    if (notes_off_) {
      text += "MCP servers:\n- notes: disabled";
      offers = {"/mcp enable notes"};
    } else {
      text += "MCP servers:\n- notes: connected, 2 tools";
      offers = {"/mcp reconnect notes", "/mcp disable notes"};
    }
    EndLocked({Build(KindCommandResult, [&](Observation& o) {
      o.TurnID = turn;
      o.Text = std::move(text);
      o.Command = "mcp";
      o.Offers = std::move(offers);
    })});
  } else if (name == "context") {
    EndLocked({Build(KindCommandResult, [&](Observation& o) {
      o.TurnID = turn;
      o.Text = fmt::format("Context: {} of {} tokens used ({})", size_, kWindow, model_);
      o.Command = "context";
    })});
  } else {
    // Only a command not known here is echoed and counted in size_; /mcp and /context add nothing.
    size_ += static_cast<int64_t>(line.Text.size());
    EndLocked({Message(turn, "m" + n, "echo: " + line.Text)});
  }
}

}  // namespace quav::session::harness::echo
