#include <fmt/format.h>

#include <utility>

#include "app/module/session/harness/echo/run.h"
#include "app/module/session/harness/echo/script.h"
#include "base/utf8.h"

namespace quav::session::harness::echo {
namespace {

constexpr int64_t kWindow = 200000;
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
  request_ = request_id;
  held_ = held;
  sub_ = std::move(sub);
}

void Structured::PersonLocked(const std::string& n, const Line& line) {
  const std::string& text = line.Text;
  size_ += static_cast<int64_t>(text.size());
  const std::string notes = Annotations(line);
  const bool bypass = spec_.Mode == "bypass";
  const std::string turn = turn_;
  auto message = [&](std::string id, std::string body) {
    return Message(turn, std::move(id), std::move(body));
  };
  auto held = [&](std::string kind, std::string question, std::vector<std::string> choices,
                  std::optional<RequestDetail> detail) {
    return Build(KindHeld, [&](Observation& o) {
      o.TurnID = turn;
      o.Text = std::move(question);
      o.RequestID = "r" + n;
      o.RequestKind = std::move(kind);
      o.Choices = std::move(choices);
      o.Detail = std::move(detail);
    });
  };
  const std::string m = "m" + n;
  const std::string a = "a" + n;
  const Verb v = Words(text);
  const std::string& rest = v.rest;

  if (v.verb.empty()) {
    EndLocked({message(m, "echo: " + text + notes)});
  } else if ((v.verb == "ask" || v.verb == "run" || v.verb == "write") && bypass) {
    // The ask is skipped; a question names only what follows the verb.
    const std::string& what = v.verb == "ask" ? rest : text;
    EndLocked({message(m, "went ahead without asking (bypass): " + what + notes)});
  } else if (v.verb == "ask") {
    QueueLocked(message(m, "I need an answer first." + notes));
    QueueLocked(held("confirmation", rest, {"yes", "no"}, std::nullopt));
    HoldLocked("r" + n, text, std::nullopt);
  } else if (v.verb == "run") {
    QueueLocked(message(m, "I'll run " + rest + "." + notes));
    QueueLocked(held("permission", "Allow echo to run " + rest + "?",
                     {"allow", "deny", "deny_stop"}, Fill<RequestDetail>([&](RequestDetail& o) {
                       o.Tool = "commandExecution";
                       o.Command = rest;
                       o.Dir = spec_.WorkingDir;
                       o.Reason = "the command may change files";
                       o.Actions = {"unknown"};
                     })));
    HoldLocked("r" + n, text, std::nullopt);
  } else if (v.verb == "write") {
    QueueLocked(message(m, "I'll write " + rest + "." + notes));
    QueueLocked(held("permission", "Allow echo to write " + rest + "?", {"allow", "deny"},
                     Fill<RequestDetail>([&](RequestDetail& o) {
                       o.Tool = "Write";
                       o.Paths = {rest};
                       o.Diff = WriteDiff(rest);
                       o.BlockedPath = Blocked(spec_.WorkingDir, rest);
                     })));
    HoldLocked("r" + n, text, std::nullopt);
  } else if (v.verb == "plan") {
    QueueLocked(message(m, "Here is my plan." + notes));
    QueueLocked(held("plan", "Go ahead with this plan?", {"allow", "deny"},
                     Fill<RequestDetail>([&](RequestDetail& o) {
                       o.Plan = rest;
                       o.PlanFile = ".echo/plan.md";
                       o.Review = true;
                     })));
    HoldLocked("r" + n, text, std::nullopt);
  } else if (v.verb == "fail") {
    const std::string word = rest.substr(0, rest.find(' '));
    FailLocked(static_cast<EndReason>(FailReason(word)), "echo: " + rest);
  } else if (v.verb == "retry") {
    const int attempts = std::stoi(rest);
    QueueLocked(Build(KindActivity, [&](Observation& o) {
      o.TurnID = turn;
      o.End = EndCredentials;
      o.Activity = ActivityRetrying;
      o.Attempt = 1;
      o.Attempts = attempts;
    }));
    Retrying(turn, 1, attempts, message(m, "echo: " + text + notes));
  } else if (v.verb == "tools") {
    ToolsLocked(turn, n, message(m, "I'll look around first." + notes),
                message(a, "echo: " + rest));
  } else if (v.verb == "refuse") {
    QueueLocked(Build(KindRefusal, [&](Observation& o) {
      o.TurnID = turn;
      o.Text = "A safety check refused this request; the conversation goes on with echo-2.";
      o.Model = "echo-2";
    }));
    model_ = "echo-2";
    EndLocked({SettingsLocked(), message(m, "echo: " + text + notes)});
  } else if (v.verb == "slowly") {
    Slow slow = SlowParts(rest);
    slow_ = m;
    QueueLocked(Message(turn, m, "echo:", /*final=*/false));
    AfterFor(turn, slow.delay,
             [this, final = message(m, "echo: " + slow.text + notes)] { EndLocked({final}); });
  } else if (v.verb == "subagent") {
    harness::Subagent sub;
    sub.ID = "sa" + n;
    sub.Label = rest;
    sub.Status = "running";
    sub.Kind = "general-purpose";
    sub.Model = model_;
    Observation intro = message(m, "I'll hand this to a subagent: " + rest + "." + notes);
    Observation running = Obs(KindSubagent, turn);
    running.Subagent = sub;
    if (bypass) {
      harness::Subagent done = sub;
      done.Status = "completed";
      EndLocked({std::move(intro), std::move(running),
                 Build(KindSubagent,
                       [&](Observation& o) {
                         o.TurnID = turn;
                         o.Subagent = done;
                       }),
                 message(a, "the subagent finished: " + rest)});
    } else {
      QueueLocked(std::move(intro));
      QueueLocked(std::move(running));
      QueueLocked(held("permission", "Allow the subagent to write notes.md?", {"allow", "deny"},
                       Fill<RequestDetail>([&](RequestDetail& o) {
                         o.Tool = "Write";
                         o.Paths = {"notes.md"};
                         o.Diff = WriteDiff("notes.md");
                         o.Subagent = "sa" + n;
                       })));
      HoldLocked("r" + n, text, sub);
    }
  } else if (v.verb == "instructions?") {
    const bool some = spec_.Assist && !spec_.Assist->Instructions.empty();
    EndLocked({message(m, (some ? "instructions:\n" + spec_.Assist->Instructions
                                : std::string("instructions: none")) +
                              notes)});
  }
}

void Structured::Retrying(const std::string& turn_id, int attempt, int attempts, Observation last) {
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
    Later(turn_id, [this, turn_id, step, tools = std::move(tools), last = std::move(last)] {
      ToolStepLocked(turn_id, step + 1, tools, last);
    });
    return;
  }
  EndLocked({std::move(last)});
  // The third tool outlives its turn.
  bg_ = tools[2];
  bg_turn_ = turn_id;
  QueueLocked(Build(KindBackground, [&](Observation& o) { o.Background = 1; }));
  UntilClosed(kBackground, [this, id = tools[2].ID] {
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
  const Verb v = Words(line.Text);
  const std::string& rest = v.rest;
  const std::string& answer = line.Answer;
  const bool allow = answer == "allow";
  auto reply = [&](std::string body) { return Message(turn, "a" + n, std::move(body)); };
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
  std::string_view s = line.Text;
  if (s.starts_with('/')) s.remove_prefix(1);
  const size_t space = s.find(' ');
  const std::string_view name = s.substr(0, space);
  const std::string_view arg = space == std::string_view::npos ? "" : s.substr(space + 1);
  if (name == "mcp") {
    const std::string_view what = base::TrimUnicodeSpace(arg);
    std::string text;
    if (what == "enable notes" || what == "reconnect notes") {
      notes_off_ = false;
      text = "Enabled notes.\n\n";
    } else if (what == "disable notes") {
      notes_off_ = true;
      text = "Disabled notes.\n\n";
    } else if (!what.empty()) {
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
    size_ += static_cast<int64_t>(line.Text.size());
    EndLocked({Message(turn, "m" + n, "echo: " + line.Text)});
  }
}

}  // namespace quav::session::harness::echo
