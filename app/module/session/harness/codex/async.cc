// Questions the program asks inside its asynchronous agent messages: gathered into one group
// for the person when the turn that asked ends normally, and answered by a new turn whose text
// quotes each question with its answer.
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// The answer form holds this many questions at most.
constexpr size_t kMostQuestions = 4;
// A quoted question is cut to this many bytes.
constexpr size_t kQuotedBytes = 512;

// Compares bytes exactly, so holdAsyncLocked passes trimmed text: "A" and " A " match only because
// both arrive as "A".
bool Among(const std::vector<std::string_view>& seen, std::string_view s) {
  for (std::string_view x : seen) {
    if (x == s) return true;
  }
  return false;
}

// The question's text as quoted in the answer turn: on one line, at most kQuotedBytes.
std::string Quoted(std::string_view text) {
  if (text.size() > kQuotedBytes) {
    // text[n] is the first byte left out, so a continuation byte there means the cut splits a
    // character. With 511 letters and then a two-byte character, text[512] is its second byte; n
    // steps back to 511, the lead byte, and 511 bytes stay.
    size_t n = kQuotedBytes;
    // Cutting inside a character drops the character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  std::string out(text);
  // Each break becomes its own space, so "\r\n" gives two. A break left in would end the "> " line
  // that asyncReply builds.
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return out;
}

}  // namespace

// The caller holds mu. The turn's questions become one group or, if a single one does not fit, one
// warning for them all. The observation is returned, not emitted, so the caller decides what goes
// before it.
std::vector<Observation> AppServerRun::holdAsyncLocked(const std::shared_ptr<RootTurn>& turn) {
  if (!turn || turn->asked.empty()) return {};
  std::vector<harness::Question> questions;
  std::vector<std::string_view> texts;
  bool showable = true;
  size_t count = 0;
  for (const AskedItem& item : turn->asked) {
    for (const AsyncQuestion& asked : item.questions) {
      ++count;
      std::string_view text = base::TrimUnicodeSpace(asked.Title);
      // Once false, showable stays false, but the loop runs on so that the warning can give the
      // full count. A fifth question fails here even when it comes in a later message than the
      // first four.
      if (text.empty() || Among(texts, text) || count > kMostQuestions) showable = false;
      texts.push_back(text);
      std::vector<std::string_view> options;
      for (const std::string& option : asked.Options) {
        std::string_view label = base::TrimUnicodeSpace(option);
        if (label.empty() || Among(options, label)) showable = false;
        options.push_back(label);
      }
      if (!showable) continue;
      harness::Question q;
      // The title stays untrimmed because it is also the key under which asyncReply looks up the
      // answer.
      q.Question = asked.Title;
      q.AllowOther = true;
      for (const std::string& option : asked.Options) {
        harness::QuestionOption o;
        o.Label = option;
        q.Options.push_back(std::move(o));
      }
      questions.push_back(std::move(q));
    }
  }
  Observation o;
  if (!showable) {
    o.Kind = KindWarning;
    o.TurnID = turn->id;
    o.Text = fmt::format(
        "codex asked {} questions that quav's answer form cannot hold; reply in a message.", count);
    return {std::move(o)};
  }
  // The first message's id names the whole group: "m1" gives "am1".
  const std::string request_id = "a" + turn->asked.front().id;
  o.Kind = KindHeld;
  o.RequestID = request_id;
  o.RequestKind = "question";
  o.Text = questions.size() == 1 ? questions.front().Question : "Answer these questions";
  // Copied, because the group kept in asks takes the original below and answerAsync needs it to
  // check the answers and quote the questions.
  o.Questions = questions;
  Pending group;
  group.method = std::string(kAsyncMethod);
  group.asked = std::move(questions);
  group.thread = thread;
  asks[request_id] = std::move(group);
  return {std::move(o)};
}

// Locks mu itself, so the caller must not hold it. The checks that can refuse an answer come
// before the group leaves asks, so a refused answer leaves it open.
void AppServerRun::answerAsync(const base::Context& c, const std::string& request_id,
                               const harness::Answer& answer) {
  std::unique_lock lock(mu);
  auto it = asks.find(request_id);
  if (it == asks.end() || it->second.method != kAsyncMethod || q->Closed() ||
      deliveryUncertain.load()) {
    throw base::Error(ErrNoOpenRequest);
  }
  if (answer.Clarify) {
    asks.erase(it);
    std::vector<Observation> batch{requestClosed("", request_id, ResolutionCancelled, "clarify")};
    // The person may write their own message now.
    if (!active) batch.emplace_back().Kind = KindReady;
    emit(std::move(batch));
    return;
  }
  try {
    ValidateAnswers(it->second.asked, answer.Answers);
  } catch (const std::exception&) {
    throw joinedError(ErrAnswerNotDelivered, std::current_exception());
  }
  if (active) {
    throw joinedError(
        ErrAnswerNotDelivered,
        std::make_exception_ptr(base::Error("codex is working; answer once its turn ends")));
  }
  // Taking the group out before unlocking means a second answer to the same id finds no open
  // request while this one is being sent.
  Pending group = std::move(it->second);
  asks.erase(it);
  lock.unlock();

  const std::string text = asyncReply(group.asked, answer.Answers);
  std::exception_ptr failure;
  try {
    startSaying(c, "turn/start", SourcePerson, std::nullopt, text,
                [this, &text](const std::string& th) { return turnText(th, {text}); });
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  lock.lock();
  if (failure) {
    // An uncertain delivery is not a refusal: the text may have arrived, so the group stays closed
    // and the error is passed on. Reopening it could send the same answer twice.
    const bool refused =
        base::Is(failure, ErrNotAtPrompt) ||
        (base::Is(failure, ErrAnswerNotDelivered) && !base::Is(failure, ErrAnswerUncertain));
    // Nothing reached the program: the person may answer again.
    if (refused) {
      asks[request_id] = std::move(group);
      throw joinedError(ErrAnswerNotDelivered, failure);
    }
    std::rethrow_exception(failure);
  }
  // Emitted after startSaying has returned, so it follows what the opening of the answer turn
  // emits.
  Observation o;
  o.Kind = KindResolved;
  o.RequestID = request_id;
  o.Answers = answer.Answers;
  emit(std::move(o));
}

std::string asyncReply(const std::vector<harness::Question>& questions,
                       const harness::Answers& answers) {
  std::string out;
  for (const harness::Question& q : questions) {
    std::string answer;
    auto it = answers.find(q.Question);
    if (it != answers.end()) {
      // Free text wins over a choice when both are set. A question without an answer is still
      // quoted, with nothing below it.
      if (it->second.Other) {
        answer = std::string(base::TrimUnicodeSpace(*it->second.Other));
      } else if (!it->second.Choices.empty()) {
        answer = it->second.Choices.front();
      }
    }
    if (!out.empty()) out += "\n\n";
    out += "> " + Quoted(q.Question) + "\n\n" + answer;
  }
  return out;
}

}  // namespace quav::session::harness::codex
