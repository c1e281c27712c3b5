// The renderings of the account's chats: a heading that names the chat (direct, with oneself, a
// group with its owner, admins and rules, a dissolved group), each message whole under a line of
// who wrote it and when, one line per group event, the topics as a table; and how many webhook
// rules post to a group through a member.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/quote.h"
#include "server/api/model/chat.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

// An unset value is read as UNSPECIFIED, and everything but ADMINS reads as "every member".
std::string whoWords(const std::optional<api::GroupWho>& who) {
  return who.value_or(api::GroupWho::UNSPECIFIED) == api::GroupWho::ADMINS ? "the owner and admins"
                                                                           : "every member";
}

// Gives a fragment that starts with its own comma, to be put right after the owner's name: admins
// ann and bob give ", admins ann, bob". Without admins it is empty and the heading needs no
// special case.
std::string adminsOf(const api::Chat& chat) {
  std::vector<std::string> admins;
  for (const auto& m : chat.GetMembers()) {
    // Admin is optional, and an unset one counts as not an admin.
    if (m != nullptr && m->Admin.value_or(false)) admins.push_back(printable(m->Member));
  }
  if (admins.empty()) return "";
  return fmt::format(", admins {}", fmt::join(admins, ", "));
}

std::string chatHeading(const api::Chat* chat) {
  // Callers pass the pointer untested and print a newline themselves, so a missing chat leaves an
  // empty line as heading.
  if (chat == nullptr) return "";
  // Group is tested before Self, and the other person's name in With is used only when neither
  // holds.
  if (chat->Group.value_or(false)) {
    std::string name = printable(chat->GetTitle());
    if (name.empty()) name = "a group";
    // A dissolved group returns early: its members, owner and rules are left out, and the time and
    // the person who dissolved it are told instead.
    if (chat->DissolvedAt) {
      return fmt::format("{} (group of {}, dissolved {} by {}: read-only)", name,
                         printable(chat->GetOrg()), localTime(*chat->DissolvedAt),
                         printable(chat->GetDissolvedBy()));
    }
    // An example with three members: "Ops (group of org1, 3 members, owned by ann, admins bob;
    // members added by every member, renamed by the owner and admins)". The admins part brings its
    // own comma, so the format has none there.
    return fmt::format(
        "{} (group of {}, {} members, owned by {}{}; members added by {}, renamed "
        "by {})",
        name, printable(chat->GetOrg()), chat->GetMembers().size(), printable(chat->GetManager()),
        adminsOf(*chat), whoWords(chat->WhoAdds), whoWords(chat->WhoEdits));
  }
  if (chat->Self.value_or(false)) return "Your chat with yourself";
  return "Chat with " + printable(chat->With);
}

// An empty string means that the message is not an event, and sayMessage relies on this. Every
// branch must therefore return some text, or the event would be printed as an ordinary or
// retracted message.
std::string eventLine(const api::ChatMessage& m) {
  if (m.Event == nullptr) return "";
  const api::ChatEvent& e = *m.Event;
  const std::string author = printable(m.Author);
  std::vector<std::string> each;
  // Each name goes through printable before the join, so the commas between names are the ones
  // added here.
  for (const std::string& name : e.GetMembers()) each.push_back(printable(name));
  const std::string members = fmt::format("{}", fmt::join(each, ", "));
  switch (e.Kind) {
    case api::ChatEventKind::CREATED:
      return members.empty() ? author + " made the group"
                             : author + " made the group with " + members;
    case api::ChatEventKind::ADDED:
      return author + " added " + members;
    case api::ChatEventKind::REMOVED:
      return author + " removed " + members;
    case api::ChatEventKind::LEFT:
      return author + " left the group";
    // One kind covers both cases: an empty title means that the name was removed.
    case api::ChatEventKind::RENAMED:
      if (e.GetTitle().empty()) return author + " took the group's name away";
      return fmt::format("{} renamed the group {}", author, base::Quote(e.GetTitle()));
    // The sentence is about the new owner, who is in the members list; the author of the event is
    // not named.
    case api::ChatEventKind::MANAGER:
      return members + " owns the group now";
    // Both rules are told each time, and one that the event leaves unset reads as "every member".
    case api::ChatEventKind::SETTINGS:
      return fmt::format("{} set who adds members: {}; who renames it: {}", author,
                         whoWords(e.WhoAdds), whoWords(e.WhoEdits));
    case api::ChatEventKind::DISSOLVED:
      return author + " dissolved the group";
    // The flag tells the direction: true makes an admin, while false or unset is told as a return
    // to plain member.
    case api::ChatEventKind::ADMIN:
      return e.Admin.value_or(false) ? author + " made " + members + " an admin"
                                     : author + " made " + members + " a member again";
    // Kinds without a case of their own still get a line, which keeps them from being taken for
    // messages with text.
    default:
      return "the group changed";
  }
}

// A message or a group event. An event, and a retracted message, is one line; a message is read as
// a conversation is: a line of its number, time, topic, author and title, then its text whole, its
// lines kept and wrapped to the terminal two blanks in.
void sayMessage(std::ostream& out, const api::ChatMessage& m) {
  const std::string when = localTime(m.At);
  // Events have to be tested before the body: an event that has no body would otherwise be told as
  // a retraction.
  if (std::string e = eventLine(m); !e.empty()) {
    out << fmt::format("#{} {}  \u2014 {}\n", m.Seq, when, e);
    return;
  }
  // A missing body, not an empty one, marks a retraction. When it is not recorded who retracted
  // the message, the author is named.
  if (!m.Body) {
    out << fmt::format("#{} {}  \u2014 {} retracted a message\n", m.Seq, when,
                       printable(m.RetractedBy.value_or(m.Author)));
    return;
  }
  std::string who = printable(m.Author);
  // Both additions can apply to one message, giving "ann's secretary (agent x)".
  if (m.BySecretary.value_or(false)) who += "'s secretary";
  if (m.ByAgent) who += " (agent " + printable(*m.ByAgent) + ")";
  std::string topic;
  // The topic is named only when it differs from the message's own number: message 12 in topic 7
  // gets " in #7", while message 7 in topic 7 gets nothing.
  if (m.Topic && *m.Topic != m.Seq) topic = fmt::format(" in #{}", *m.Topic);
  std::string title;
  if (!m.GetTitle().empty()) title = " [" + printable(m.GetTitle()) + "]";
  // Topic and title bring their own leading blank, so the format has none before them and an empty
  // one leaves no gap.
  out << fmt::format("#{} {}{} {}{}\n", m.Seq, when, topic, who, title);
  std::string text = *m.Body;
  // Pictures are mentioned only when the text is blank: two pictures without words give "(2
  // pictures)", while words with pictures are printed alone.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos && !m.GetImages().empty()) {
    text = fmt::format("({} pictures)", m.GetImages().size());
  }
  writeTextBlock(out, text, 2);
}

void sayMessages(std::ostream& out,
                 const std::vector<std::shared_ptr<api::ChatMessage>>& messages) {
  // Keeps the order of the result and does no sorting of its own.
  for (const auto& m : messages) {
    if (m != nullptr) sayMessage(out, *m);
  }
}

}  // namespace

void addChatRenderers(sayerTable& say, readerTable&) {
  say.emplace("chat view",
              sayFor<api::GetChatResult>([](std::ostream& out, const rec&, api::GetChatResult& r) {
                out << chatHeading(r.Chat.get()) << '\n';
                if (r.GetMessages().empty()) out << "No messages\n";
                sayMessages(out, r.GetMessages());
                // The unread count comes last, below the messages, and is left out when it is zero
                // or the chat is missing.
                if (r.Chat != nullptr && r.Chat->Unread > 0) {
                  out << r.Chat->Unread << " unread\n";
                }
              }));
  say.emplace("chat topic", sayFor<api::GetChatTopicResult>([](std::ostream& out, const rec&,
                                                               api::GetChatTopicResult& r) {
                out << chatHeading(r.Chat.get()) << '\n';
                // Without a topic in the result this line is skipped, and the heading and messages
                // are still printed.
                if (const api::ChatTopic* t = r.Topic.get()) {
                  std::string title = printable(t->GetTitle());
                  out << fmt::format("Topic #{} ({}), {} replies, {}\n", t->Seq,
                                     title.empty() ? "untitled" : title, t->Replies,
                                     t->Joined ? "joined" : "not joined");
                }
                sayMessages(out, r.GetMessages());
              }));
  say.emplace(
      "chat topics", sayFor<api::ListChatTopicsResult>([](std::ostream& out, const rec&,
                                                          api::ListChatTopicsResult& r) {
        out << chatHeading(r.Chat.get()) << '\n';
        std::vector<std::vector<std::string>> table{
            {"TOPIC", "TITLE OR FIRST WORDS", "BY", "REPLIES", "UNREAD", "LAST", "JOINED"}};
        for (const auto& t : r.GetTopics()) {
          // Topics whose first message is a group event are left out of the table. One whose first
          // message is missing stays, which is why First is tested again below.
          if (t == nullptr || (t->First != nullptr && t->First->Event != nullptr)) continue;
          std::string title = t->GetTitle();
          // An untitled topic is shown by the words of its first message. If that message has no
          // body, the title stays empty.
          if (title.empty() && t->First != nullptr && t->First->Body) title = *t->First->Body;
          table.push_back(cells({"#" + std::to_string(t->Seq), firstLine(title, 48), t->Author,
                                 std::to_string(t->Replies), std::to_string(t->Unread),
                                 localTime(t->LastAt), t->Joined ? "joined" : "not joined"}));
        }
        // The header is always in the table, so a size of one means no topic was added, whether
        // the list was empty or all of it was skipped.
        if (table.size() == 1) {
          out << "No topics\n";
        } else {
          writeTable(out, table);
        }
        // Looks at the last topic of the result, not of the table, so paging also moves past
        // skipped topics and the line can follow "No topics". The empty test must come before
        // back(), which is undefined on an empty vector.
        if (r.More && !r.GetTopics().empty() && r.GetTopics().back() != nullptr) {
          out << fmt::format("More: quav chat topics {} --before {}\n",
                             r.Chat != nullptr ? r.Chat->ID : "", r.GetTopics().back()->LastSeq);
        }
      }));
  say.emplace("webhook group-rules",
              sayFor<api::CountGroupRulesResult>([](std::ostream& out, const rec& request,
                                                    api::CountGroupRulesResult& r) {
                const std::string member =
                    printable(requestAs<api::CountGroupRulesRequest>(request).Member);
                // Tested before the count, so a member who is not a bot is told so instead of
                // being reported as having no rules.
                if (!r.Bot) {
                  out << member << " is not one of the organization's bots.\n";
                  return;
                }
                if (r.Rules == 0) {
                  out << "No enabled webhook rule posts to this group through " << member << ".\n";
                  return;
                }
                // The line is left open for the part below and closed by the final newline. With 3
                // rules, 2 projects and 1 by default it ends "through helper (1 name no bot:
                // helper is the organization's default)".
                out << fmt::format(
                    "{} enabled webhook rule(s) in {} Project(s) post to this group through "
                    "{}",
                    r.Rules, r.Projects, member);
                if (r.ByDefault > 0) {
                  out << fmt::format(" ({} name no bot: {} is the organization's default)",
                                     r.ByDefault, member);
                }
                out << '\n';
              }));
}

}  // namespace quav::cli
