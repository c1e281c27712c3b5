// A host turn's opening and its end, and the turn that owns what a thread reports.
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::optional<std::string> missingEnvVar(std::string_view message) {
  static const re2::RE2 pattern("(?i)missing environment variable: `([A-Za-z_][A-Za-z0-9_]*)`");
  std::string name;
  if (!re2::RE2::PartialMatch(message, pattern, &name)) return std::nullopt;
  return name;
}

std::shared_ptr<RootTurn> AppServerRun::openTurnLocked(TurnSource source) {
  ++turns;
  auto turn = std::make_shared<RootTurn>();
  turn->id = "t" + std::to_string(turns);
  turn->source = source;
  active = turn;
  Observation o;
  o.Kind = KindTurnOpened;
  o.TurnID = turn->id;
  o.Source = source;
  emit(std::move(o));
  return turn;
}

void AppServerRun::finishTurnLocked(const std::shared_ptr<RootTurn>& ending, Observation end) {
  // `ending` may be `active` itself, which is cleared below: hold the turn on.
  const std::shared_ptr<RootTurn> turn = ending;
  if (!turn || turn != active || turn->ended) return;
  if (end.End == EndCredentials) {
    if (std::optional<std::string> name = missingEnvVar(end.Error)) {
      Observation w;
      w.Kind = KindWarning;
      w.TurnID = turn->id;
      w.Text = "The provider credential environment variable " + *name +
               " is not set. Set it in the harness environment and try again; this is not a "
               "sign-in.";
      emit(std::move(w));
    }
  }
  turn->ended = true;
  turn->memory.reset();
  turn->completion.reset();
  // The program's open requests of this turn on the main thread end with it, unreported.
  for (auto it = asks.begin(); it != asks.end();) {
    const Pending& p = it->second;
    bool mine =
        p.thread == thread && !p.id.is_null() &&
        (p.turn == turn->id || (p.turn.empty() && !p.native.empty() && p.native == turn->native));
    it = mine ? asks.erase(it) : std::next(it);
  }
  active.reset();

  std::vector<Observation> batch = stopToolsLocked(turn);
  for (const std::string& item : turn->order) {
    Observation m;
    m.Kind = KindMessage;
    m.TurnID = turn->id;
    m.MessageID = turn->id + "/" + item;
    auto text = turn->texts.find(item);
    if (text != turn->texts.end()) m.Text = text->second;
    m.Final = true;
    batch.push_back(std::move(m));
  }
  const bool ended = end.Kind == KindTurnEnded;
  // A run whose key never reached the program, or whose key the model server refuses, before
  // any turn went through can take no turn: neither changes while the program runs. It ends
  // now, saying why, rather than waiting at its prompt for nothing.
  std::optional<Observation> down;
  if (ended) {
    answered = true;
  } else if (end.End == EndCredentials && !answered && !failed && !deliveryUncertain.load()) {
    down = startFailedLocked(end.Error);
    down->End = EndCredentials;
  }
  end.TurnID = turn->id;
  end.NativeTurn = turn->native;
  if (turn->usage) {
    end.Usage = *turn->usage;
    end.Usage->Partial = !ended;
  }
  batch.push_back(std::move(end));
  if (down) {
    batch.push_back(std::move(*down));
    emit(std::move(batch));
    return;
  }
  Observation ready;
  ready.Kind = KindReady;
  batch.push_back(std::move(ready));
  if (ended) {
    std::vector<Observation> held = holdAsyncLocked(turn);
    for (Observation& o : held) batch.push_back(std::move(o));
  }
  emit(std::move(batch));
}

void AppServerRun::endTurn(Observation end) {
  std::lock_guard lock(mu);
  finishTurnLocked(active, std::move(end));
}

std::shared_ptr<RootTurn> AppServerRun::ownerLocked(const std::string& of_thread,
                                                    const std::string& native) const {
  if (of_thread == thread) {
    auto it = roots.find(native);
    return it == roots.end() ? nullptr : it->second;
  }
  auto child = children.find(of_thread);
  if (child == children.end()) return nullptr;
  auto turn = child->second.turns.find(native);
  if (turn != child->second.turns.end()) return turn->second;
  return child->second.owner;
}

}  // namespace quav::session::harness::codex
