// The batch turn: the cards gathered from what waits for the secretary, the list of what it
// holds open, and the turn given once under an id made from its content; the time of each
// session's last turn.
#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/chats.h"
#include "app/module/secretary/dal/drafts.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/handed.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/service/briefs_part.h"
#include "app/module/secretary/service/candidates_part.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/turns_part.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// The latest messages read for the person's last turn.
constexpr int kLatest = 30;

// Followed sessions past this number are not read for the open list; they only add to its count of
// more.
constexpr int kFollowedListed = 50;
// Measured with RuneCount over the whole rendered list, its fixed wording included, and not in
// bytes.
constexpr size_t kOpenChars = 1500;

// A status as the open list says it: lower case, "_" as a blank; empty for none.
std::string Told(int64_t status) {
  if (status == 0) return "";
  std::string word(api::String(static_cast<api::SessionStatus>(status)));
  // The loop below lowers this too, so it is told as "<unset>".
  if (word.empty()) word = "<UNSET>";
  for (char& c : word) {
    // The cast is needed because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

// Takes the first shown lines, so shown must not exceed the number of lines; more is the count
// told for those left out.
prompt::Value OpenList(const std::vector<std::string>& lines, size_t shown, int64_t more) {
  prompt::Value::List l(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(shown));
  return prompt::Value(prompt::Value::Map{{"Lines", std::move(l)}, {"More", more}});
}

}  // namespace

// Makes the cards anew on each call. The candidates are not added to the others but handed to
// LeftFirst apart, with the keys that the last give had no room for.
std::vector<Card> Turns::gather() {
  std::vector<Card> all = needs_.Handed->HandedCards();
  const auto add = [&all](std::vector<Card> more) {
    for (Card& c : more) all.push_back(std::move(c));
  };
  if (std::optional<Card> recap = recapCard()) all.push_back(std::move(*recap));
  add(chatCards());
  add(needs_.Passing->HandedBackCards());
  add(needs_.Drafts->answeredCards());
  add(needs_.Handed->EndedCards());
  add(needs_.Briefs->briefFailedCards());
  add(needs_.Follows->newsCards());
  add(needs_.Passing->PassedCards());
  std::set<std::string> left;
  {
    // The set is copied so that mu_ is not held while the candidate cards are made.
    std::lock_guard lock(mu_);
    left = leftOut_;
  }
  return LeftFirst(std::move(all), left, needs_.Candidates->CandidateCards());
}

// True means that the turn was submitted. With no cards, or when the submit fails, nothing is
// acknowledged and leftOut_ stays as it was.
bool Turns::give(const std::string& session_id, const std::vector<Card>& cards) {
  if (cards.empty()) return false;
  const Choices c = choices();
  const ComposedBatch b = ComposeBatch(cards, {c.BatchItems, c.BatchChars}, openList());
  try {
    submit(BatchID(session_id, b), session_id, "batch", b.Refs, b.Text);
  } catch (const std::exception&) {
    // The cards come again next round, under the same id when nothing changed.
    return false;
  }
  // Acks run only after the submit went through, and only for the cards in it; run earlier, a
  // failed submit would lose what they clear. Each has its own try, so that one failure does not
  // keep the others from running.
  for (const Card& given : b.Given) {
    if (!given.Ack) continue;
    try {
      given.Ack();
    } catch (const std::exception&) {
      // its card is made again and may be given twice
    }
  }
  std::set<std::string> left;
  for (const Card& l : b.Left) left.insert(l.Key());
  std::lock_guard lock(mu_);
  // The set is replaced, not added to: a card left out before and given now is no longer in it.
  leftOut_ = std::move(left);
  return true;
}

// Reads the armed absence without clearing it; only the card's Ack does that, so a recap whose
// turn failed is made again. Zero or less means that none is armed.
std::optional<Card> Turns::recapCard() {
  base::Duration away{};
  {
    std::lock_guard lock(mu_);
    away = recapFor_;
  }
  if (away <= base::Duration::zero()) return std::nullopt;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(away).count();
  // Rounds to the nearest minute for the title: 90000 ms gives 2 and 89999 ms gives 1. Ref and
  // Version keep the exact milliseconds.
  const int64_t minutes = (ms + 30000) / 60000;
  Card c;
  c.Kind = "recap";
  c.Ref = std::to_string(ms);
  c.Version = c.Ref;
  c.Title = Prompts().Text("recap title", prompt::Value(prompt::Value::Map{
                                              {"Away", DurationText(minutes * 60000)},
                                          }));
  c.Ack = [this, away] {
    // A newer absence armed meanwhile survives.
    std::lock_guard lock(mu_);
    if (recapFor_ == away) recapFor_ = base::Duration::zero();
  };
  return c;
}

// Collects lines in a fixed order, handed items, open requests, drafts, then followed sessions,
// and shows as many from the front as fit. The order therefore decides what is cut first: the
// followed sessions at the end.
std::string Turns::openList() {
  if (opt_.Store == nullptr) return Prompts().Text("open list", OpenList({}, 0, 0));
  int64_t followed = 0;
  std::vector<std::string> lines;
  struct Followed {
    std::string id;
    int64_t seen = 0;
  };
  std::vector<Followed> first;
  std::map<std::string, std::vector<std::string>> owns;
  std::vector<std::pair<std::string, std::string>> with;  // ref, title
  // Runs parallel to with: the same index means the same handed item, so both must be filled
  // together.
  std::vector<std::string> sessions_of_with;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      // Counted before the rest, so that a read failing further on still has the followed sessions
      // in the count of more.
      followed = dal::FollowCount(tx);
      for (const dal::HandedWith& h : dal::WithSecretary(tx)) {
        with.emplace_back(h.Ref, h.Title);
        sessions_of_with.push_back(h.Session);
      }
      std::vector<std::string> requests, drafts;
      for (const dal::OpenChat& c : dal::OpenChatsByTime(tx)) {
        requests.push_back(Prompts().Text("open request", prompt::Value(prompt::Value::Map{
                                                              {"Chat", c.Chat},
                                                              {"Topic", c.Topic},
                                                              {"Seq", c.Seq},
                                                          })));
      }
      for (const auto& [chat, topic] : dal::DraftPlaces(tx)) {
        drafts.push_back(Prompts().Text("open draft", prompt::Value(prompt::Value::Map{
                                                          {"Chat", chat},
                                                          {"Topic", topic},
                                                      })));
      }
      for (size_t i = 0; i < with.size(); ++i) {
        lines.push_back(Prompts().Text(
            "open handed",
            prompt::Value(prompt::Value::Map{
                {"Ref", with[i].first},
                {"Title", needs_.Names->handedTitle(with[i].second, sessions_of_with[i])},
            })));
      }
      lines.insert(lines.end(), requests.begin(), requests.end());
      lines.insert(lines.end(), drafts.begin(), drafts.end());
      // The rows are copied out, and the lookups of these sessions run after the store read has
      // ended.
      for (const dal::FollowRow& f : dal::FirstFollows(tx, kFollowedListed)) {
        first.push_back({f.Session, f.Seen});
      }
      owns = dal::OwnedKeys(tx);
    });
  } catch (const std::exception&) {
    // the parts not reached stay empty
  }
  for (const Followed& f : first) {
    std::string name;
    KeptOut k;
    bool read = false;
    if (opt_.Sessions != nullptr) {
      try {
        std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(f.id);
        if (s && s->Session) {
          read = true;
          name = s->Session->Title;
        }
      } catch (const std::exception&) {
      }
    }
    // Asked only for a session that could be read; for the others k keeps its defaults.
    if (read) k = needs_.Names->keptOf(f.id);
    // A kept session is listed by its id, without its title.
    if (k.kept) name.clear();
    prompt::Value::List owned;
    if (auto it = owns.find(f.id); it != owns.end())
      owned.assign(it->second.begin(), it->second.end());
    lines.push_back(Prompts().Text("open followed", prompt::Value(prompt::Value::Map{
                                                        {"ID", f.id},
                                                        {"Name", name},
                                                        {"Told", Told(f.seen)},
                                                        {"Owns", std::move(owned)},
                                                        {"Kept", k.kept},
                                                        {"Org", k.org},
                                                        {"Unknown", k.unknown},
                                                    })));
  }
  // Every line may carry another person's words: none may open or close a frame.
  for (std::string& l : lines) l = Defused(l);
  // Starts from everything hidden: the lines made, plus the followed sessions beyond those read.
  // With 4 other lines and 50 of 60 followed read, that is 54 + 10 = 64, and showing 20 lines
  // leaves 44. The max keeps the second part from going below zero.
  const int64_t more = static_cast<int64_t>(lines.size()) +
                       std::max<int64_t>(0, followed - static_cast<int64_t>(first.size()));
  // The list with no lines is the fallback, returned even when it alone is over the limit.
  std::string best = Prompts().Text("open list", OpenList(lines, 0, more));
  // The text is rendered again for each n because the count of more changes with it. The first
  // text over the limit ends the search, so a long line is never skipped in favour of a shorter
  // one behind it.
  for (size_t n = 1; n <= lines.size(); ++n) {
    std::string text =
        Prompts().Text("open list", OpenList(lines, n, more - static_cast<int64_t>(n)));
    if (base::RuneCount(text) > kOpenChars) break;
    best = std::move(text);
  }
  return best;
}

void Turns::submit(const std::string& command_id, const std::string& session_id,
                   const std::string& kind, const std::string& ref, const std::string& text) {
  // When this throws, turnedNow is not reached and the session's last turn keeps its old time.
  opt_.Sessions->SubmitHost(command_id, session_id, kind, ref, text);
  turnedNow(session_id);
}

void Turns::turnedNow(const std::string& session_id) {
  const base::Time now = now_->Now();
  std::lock_guard lock(mu_);
  turned_[session_id] = now;
}

// Gives the later of two times: the newest message by a person among those read, and the last turn
// this host submitted. The flag is false when neither is known, with the zero time standing for
// none.
std::pair<base::Time, bool> Turns::lastTurn(const std::string& session_id) {
  base::Time last{};
  try {
    api::ListMessagesRequest req;
    req.ID = session_id;
    req.Latest = true;
    req.Limit = kLatest;
    const api::ListMessagesResult got = opt_.Sessions->ListMessages(req);
    for (const auto& m : got.GetItems()) {
      if (!m || m->Author != api::MessageAuthor::PERSON) continue;
      // Takes the maximum, so the order of the messages does not matter; a time that cannot be
      // parsed is passed over.
      if (std::optional<base::Time> t = base::ParseRFC3339(m->CreatedAt); t && *t > last) last = *t;
    }
  } catch (const std::exception&) {
    // the host's own turns still count
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = turned_.find(session_id); it != turned_.end() && it->second > last) {
      last = it->second;
    }
  }
  return {last, last != base::Time{}};
}

// Asks the sources without making cards, and stops at the first that has something. The armed
// recap and the watched replies are not asked here, though gather makes cards from both.
bool Turns::waiting() {
  return needs_.Handed->waits() || !pendingChats().empty() ||
         !needs_.Briefs->briefFailures().empty() || needs_.Follows->news().has_value();
}

}  // namespace quav::secretary::service
