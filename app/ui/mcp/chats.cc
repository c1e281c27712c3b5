// The secretary's chat tools: the person's chats listed and read, their members, replies in the
// person's name to one chat or several, drafts, judged candidates, closed reply requests and
// topics joined, left and retitled; and the guard that keeps the person's chat with themselves
// away from them, each chat a reply fans out to checked as well as the one chat_id names.
#include "app/ui/mcp/chats.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/peers.h"
#include "base/ascii.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/intercom.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

// Builds two sets of chat tools over the same helpers: the secretary's, which act on the person's
// chats, and a session agent's, whose reads are limited to the chats in its reach. A call checks
// its arguments, throws on a bad one, then asks the host and returns JSON. No state is kept
// between calls: which chat is the person's own and which ones a session reaches are worked out
// from a newly read chat list. isSelfChat makes the first judgement for both sets.
// secretaryChatTools returns its list unwrapped, so withoutSelfChat has to be applied to it for
// the guard to hold.
constexpr size_t kMostChats = 20;
constexpr std::string_view kReplyWanted =
    "say whether you want a reply: reply_wanted true or false";
// Shared by the two duplicate checks in replyEach, the one by name and the one by chat id.
constexpr std::string_view kSentAlready = "already sent to in this call";

// Leaves the answer as the host sent it, cards included, unlike chatGet.
Json getPlain(const base::Context& ctx, const conn& c, std::string_view path,
              const client::Query& query = {}) {
  return ReadTree(c.Client->DoJSON(ctx, "GET", path, query, std::nullopt), false);
}

// The id is escaped so that it stays one path segment; callers append the rest of the path.
std::string ChatPath(const std::string& chat) { return "/chat/v1/chats/" + pathSegment(chat); }

// A missing value, null or the string "true" is refused instead of being read as false, so the
// caller has to decide.
bool ReplyWanted(const Args& args) {
  const Json* j = args.get("reply_wanted");
  if (j == nullptr || !j->is_boolean()) throw base::Error(std::string(kReplyWanted));
  return j->get<bool>();
}

// The person's chats as listed, raw.
Json listedChats(const base::Context& ctx, const conn& c) {
  Json listed = getPlain(ctx, c, "/chat/v1/chats");
  // Gives callers an array to loop over even when the host sent none. Its elements are not
  // checked, which is why isSelfChat accepts a value that is not an object.
  if (!listed.contains("items") || !listed["items"].is_array()) listed["items"] = Json::array();
  return listed;
}

// Worded as a chat that does not exist, so refusing the person's chat with themselves does not
// confirm that there is one.
client::Error noChat(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "id", "no chat " + id);
}

// Sends to the one chat that chat_id names. The check for the person's own chat is not made here
// but by the wrapper withoutSelfChat puts around chat_reply.
Json replyOne(const base::Context& ctx, const conn& c, const Args& args, Json base) {
  const std::string chat = args.str("chat_id");
  if (chat.empty()) throw base::Error("chat_id is required, or to or chat_ids for several at once");
  base["chat"] = chat;
  // topicArg throws on an empty text, so an optional topic is tested first.
  if (!args.str("topic").empty()) base["topic"] = topicArg(args);
  if (const std::string title = args.str("title"); !title.empty()) base["title"] = title;
  return post(ctx, c, "/secretary/v1/reply", std::move(base));
}

// The same reply to several chats, each answered in order; the person's chat with themselves is
// refused wherever the target came from.
Json replyEach(const base::Context& ctx, const conn& c, const Args& args, const Json& base,
               const std::vector<std::string>& to, const std::vector<std::string>& chat_ids) {
  // This refusal and the two after it come before the first send, so a call with arguments that do
  // not fit together sends nothing.
  if (!args.str("chat_id").empty()) throw base::Error("give chat_id, or to and chat_ids, not both");
  if (!args.str("topic").empty())
    throw base::Error("a topic is one chat's: reply in it with chat_id");
  // Counts targets as given, before duplicates are dropped: 12 names and 9 ids make 21 and are
  // refused even if two of them lead to one chat. A sum of 20 passes.
  if (to.size() + chat_ids.size() > kMostChats) {
    throw base::Error(
        fmt::format("at most {} chats at once: give the rest in another call", kMostChats));
  }
  const std::string title = args.str("title");
  // Holds chat ids and, with "@" in front, lower-cased usernames. The prefix keeps a username from
  // being taken for a chat id of the same spelling.
  std::set<std::string> reached;
  // Ids known to be the person's chat with themselves, from the listing and from names resolved
  // further down.
  std::set<std::string> self;
  // Only given ids need the listing. A name's chat is judged from StartChat's answer, so a call
  // with names alone saves this request.
  if (!chat_ids.empty()) {
    const Json listed = listedChats(ctx, c);
    for (const Json& chat : listed["items"]) {
      if (isSelfChat(chat)) self.insert(chat.value("id", ""));
    }
  }
  // One row a target, names first and then ids, each in the order given. A failure becomes a row
  // and does not stop the targets after it.
  Json results = Json::array();
  std::map<std::string, int64_t> counts;
  // Adds a row and counts its result. Each target has to end in exactly one call of this, or
  // results and counts no longer agree with what was asked.
  const auto done = [&](Json r, std::string_view result, std::string why = "") {
    r["result"] = result;
    if (!why.empty()) r["why"] = std::move(why);
    counts[std::string(result)]++;
    results.push_back(std::move(r));
  };
  // The person's own chat is refused first, then duplicates are skipped, then the reply is posted.
  // The id is marked as reached before the post, so one call makes at most one attempt at each
  // chat.
  const auto send = [&](Json r, const std::string& chat, bool with_title) {
    if (self.contains(chat)) return done(std::move(r), "failed", errText(noChat(chat)));
    if (!reached.insert(chat).second)
      return done(std::move(r), "skipped", std::string(kSentAlready));
    // A copy, because base serves the other targets too.
    Json req = base;
    req["chat"] = chat;
    // A title starts a topic, which a chat of two does not have. The loop over names therefore
    // passes false and the loop over ids true.
    if (with_title && !title.empty()) req["title"] = title;
    try {
      // The answer is dropped: a post that does not throw counts as sent.
      post(ctx, c, "/secretary/v1/reply", std::move(req));
    } catch (const std::exception& e) {
      return done(std::move(r), "failed", errText(e));
    }
    done(std::move(r), "sent");
  };
  for (const std::string& name : to) {
    Json r = {{"to", name}};
    // One leading @ is taken off and the case folded, so "@Helper" and "helper" share the key
    // "@helper" and the second is skipped.
    const std::string bare = name.starts_with("@") ? name.substr(1) : name;
    std::string key = "@";
    for (char ch : bare)
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // Catches a repeated name before a chat is started for it. A name and an id that lead to the
    // same chat are caught later, by the id, in send.
    if (!reached.insert(key).second) {
      done(std::move(r), "skipped", std::string(kSentAlready));
      continue;
    }
    // Declared outside the try, so that a failure to start this chat ends only this row and the
    // chat can be used after it.
    std::shared_ptr<api::Chat> chat;
    try {
      chat = c.Client->StartChat(ctx, bare).Chat;
    } catch (const std::exception& e) {
      done(std::move(r), "failed", errText(e));
      continue;
    }
    if (!chat) {
      done(std::move(r), "failed", "no chat with them");
      continue;
    }
    // Set before the row is handed to send, so a failed or skipped row still shows which chat the
    // name led to.
    r["chat_id"] = chat->ID;
    // Their chat of two with the person, when the name is the person's own, is the self chat.
    if (isSelfChat(ReadTree(api::ToJSON(*chat), false))) self.insert(chat->ID);
    send(std::move(r), chat->ID, false);
  }
  // Ids come after names, so when both lead to one chat it is the id that is skipped.
  for (const std::string& id : chat_ids) send({{"chat_id", id}}, id, true);
  return {{"results", std::move(results)}, {"counts", counts}};
}

// Builds what both forms of the reply share, then chooses: anything in to or chat_ids goes to
// several chats, otherwise chat_id names the one. body, reply_wanted and card are thus checked
// before any target is looked at.
Json chatReply(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string body = args.need("body");
  Json base = {{"kind", "chat"}, {"body", body}, {"reply_wanted", ReplyWanted(args)}};
  if (const std::string card = args.card(); !card.empty()) base["adaptive_card"] = card;
  const std::vector<std::string> to = args.strs("to");
  const std::vector<std::string> chat_ids = args.strs("chat_ids");
  if (!to.empty() || !chat_ids.empty()) return replyEach(ctx, c, args, base, to, chat_ids);
  return replyOne(ctx, c, args, std::move(base));
}

// A missing note is sent as an empty string, while a missing topic is left out of the request.
Json draftReply(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  const std::string body = args.need("body");
  Json req = {{"chat", chat},
              {"body", body},
              {"note", args.str("note")},
              {"reply_wanted", ReplyWanted(args)}};
  if (!args.str("topic").empty()) req["topic"] = topicArg(args);
  return post(ctx, c, "/secretary/v1/reply-draft", std::move(req));
}

Json judgeCandidate(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  // 0 stands for no usable seq. A missing one comes back as the default 0, and one that is
  // malformed or below 1 throws and is set to 0 as well, so both end in the same message.
  int64_t seq = 0;
  try {
    seq = args.Int("seq", 0, 1, std::numeric_limits<int64_t>::max());
  } catch (const base::Error&) {
    seq = 0;
  }
  if (seq == 0) throw base::Error("seq is required: the message's seq, as the card gives it");
  const std::string decision = args.need("decision");
  const std::string reason = args.need("reason");
  return post(ctx, c, "/secretary/v1/candidates/judge",
              {{"chat", chat}, {"seq", seq}, {"decision", decision}, {"reason", reason}});
}

// The state goes to the host as written. topic and note are sent only when given.
Json chatMark(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  Json req = {{"state", args.need("state")}};
  if (!args.str("topic").empty()) req["topic"] = topicArg(args);
  if (const std::string note = args.str("note"); !note.empty()) req["note"] = note;
  return post(ctx, c, ChatPath(chat) + "/reply-request", std::move(req));
}

// verb ends the path and also picks the body. A retitle sends its title even when empty, since
// that takes the title away; join and leave have nothing to add and send an empty object.
Json topicPost(const base::Context& ctx, const conn& c, const Args& args, std::string_view verb) {
  const std::string chat = args.need("chat_id");
  const std::string path = fmt::format("{}/topics/{}/{}", ChatPath(chat), topicArg(args), verb);
  if (verb == "retitle") return post(ctx, c, path, {{"title", args.str("title")}});
  return ReadTree(c.Client->DoJSON(ctx, "POST", path, {}, std::string("{}")), false);
}

// The answer still holds the person's chat with themselves; withoutSelfChat filters it out of the
// tool named "chats".
Json chatsList(const base::Context& ctx, const conn& c, const Args&) {
  return chatGet(ctx, c, "/chat/v1/chats", {});
}

// Asks for topics without first finding out whether the chat is a group. FAILED_PRECONDITION is
// taken to mean that it has none, and the chat itself is read instead; any other error goes on to
// the caller.
Json chatRead(const base::Context& ctx, const conn& c, const std::string& chat,
              const std::string& before) {
  client::Query q;
  if (!before.empty()) q.emplace_back("before", before);
  try {
    return chatGet(ctx, c, ChatPath(chat) + "/topics", q);
  } catch (const std::exception& e) {
    if (!isCode(e, api::Code::FAILED_PRECONDITION)) throw;
  }
  // before pages through topics, so it is not passed to this read.
  return chatGet(ctx, c, ChatPath(chat), {});
}

Json chatTopic(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  const int64_t topic = topicArg(args);
  client::Query q;
  if (const std::string after = args.str("after"); !after.empty()) q.emplace_back("after", after);
  return chatGet(ctx, c, fmt::format("{}/topics/{}", ChatPath(chat), topic), q);
}

// Gives an empty string for a missing key and for a value of another type, where value() would
// throw on the wrong type.
std::string TextOf(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Joins several reads by account id. The chat's own list decides who appears, Usernames gives the
// handles, and the organizations add names, pronouns and presence. Only that last part is
// optional: its failures are swallowed, while a failed chat list or username read ends the call.
Json chatMembers(const base::Context& ctx, const conn& c, const std::string& id) {
  Json chat;
  Json all = listedChats(ctx, c);
  for (Json& listed : all["items"]) {
    if (listed.is_object() && TextOf(listed, "id") == id) chat = std::move(listed);
  }
  // Still null when the listing did not hold the id, so only a chat from the person's own list can
  // have its members read.
  if (chat.is_null()) throw base::Error(fmt::format("no chat {} of yours", id));
  std::vector<std::string> ids;
  if (auto m = chat.find("members"); m != chat.end() && m->is_array()) {
    for (const Json& member : *m) {
      if (member.is_object()) ids.push_back(TextOf(member, "member"));
    }
  }
  const std::map<std::string, std::string> names = c.Client->Usernames(ctx, ids);
  struct entry {
    std::string handle, display, pronouns, secretary;
    bool online = false;
  };
  std::map<std::string, entry> by_id;
  for (const std::string& m : ids) {
    auto it = names.find(m);
    // An account without a username is shown as "someone", which keeps its account id out of the
    // answer.
    by_id[m].handle = it != names.end() && !it->second.empty() ? it->second : "someone";
  }
  std::vector<std::string> orgs;
  // A chat that names its organization needs that one alone. Otherwise each organization of the
  // person is tried, since any of them may know some of the members.
  if (const std::string org = TextOf(chat, "org"); !org.empty()) {
    orgs.push_back(org);
  } else {
    try {
      for (const Json& o : getPlain(ctx, c, "/identity/v1/orgs").value("items", Json::array())) {
        if (o.is_object() && !TextOf(o, "slug").empty()) orgs.push_back(TextOf(o, "slug"));
      }
    } catch (const std::exception&) {
      // No organization read: the members show their handles alone.
    }
  }
  for (const std::string& slug : orgs) {
    // A try for each organization: one that fails leaves the next to be read, and when only its
    // presence read fails, the names already taken from it stay.
    try {
      const Json members = getPlain(ctx, c, "/identity/v1/orgs/" + pathSegment(slug) + "/members");
      for (const Json& m : members.value("items", Json::array())) {
        // An organization also lists people who are not in this chat. They are skipped, so no one
        // is added to the answer here.
        auto it = by_id.find(TextOf(m, "account_id"));
        if (it == by_id.end()) continue;
        // An empty name does not wipe out one found earlier; between two that are set, the later
        // organization's is kept.
        if (!TextOf(m, "display_name").empty()) it->second.display = TextOf(m, "display_name");
        // A missing value reads as 0, and any number but 1, 2 and 3 leaves the pronouns as they
        // were.
        const int64_t p = m.value("pronouns", int64_t{0});
        if (p == 1) it->second.pronouns = "he/him";
        if (p == 2) it->second.pronouns = "she/her";
        if (p == 3) it->second.pronouns = "they/them";
      }
      const Json presence = getPlain(ctx, c, "/devices/v1/orgs/" + pathSegment(slug) + "/presence");
      for (const Json& p : presence.value("items", Json::array())) {
        auto it = by_id.find(TextOf(p, "account_id"));
        if (it == by_id.end()) continue;
        // Only ever switched on: a member online in one organization stays online when another
        // reports them away.
        if (p.value("online", false)) it->second.online = true;
        it->second.secretary = TextOf(p, "secretary");
      }
    } catch (const std::exception&) {
      // An organization that cannot be read leaves the members as they are.
    }
  }
  // Goes through ids and not by_id, whose sorted order would lose the order of the chat's list.
  // Empty extras are left out, but online is given for each member, false when no presence was
  // read.
  Json members = Json::array();
  for (const std::string& m : ids) {
    const entry& e = by_id[m];
    Json j = {{"handle", e.handle}};
    if (!e.display.empty()) j["display_name"] = e.display;
    if (!e.pronouns.empty()) j["pronouns"] = e.pronouns;
    j["online"] = e.online;
    if (!e.secretary.empty()) j["secretary"] = e.secretary;
    members.push_back(std::move(j));
  }
  return {{"chat", id}, {"members", std::move(members)}};
}

// Fills in Unasked as false for each of the secretary's chat tools. The session's list has its own
// helper, because there the value varies.
Tool chatTool(std::string name, std::string group, std::string description, Json schema,
              ToolFn call) {
  return Tool{.Name = std::move(name),
              .Group = std::move(group),
              .Description = std::move(description),
              .Schema = std::move(schema),
              .Unasked = false,
              .call = std::move(call)};
}

// The guarded names: each refuses a chat_id naming the self chat.
const std::set<std::string, std::less<>>& Guarded() {
  // Made on first use and never freed, so no destructor runs at exit while a tool may still look
  // up a name. Tools are matched by name alone: a new one that takes chat_id gets no check until
  // it is added here.
  static const auto* const names = new std::set<std::string, std::less<>>{"chat",
                                                                          "chat_topic",
                                                                          "chat_members",
                                                                          "chat_reply",
                                                                          "draft_reply",
                                                                          "chat_update_card",
                                                                          "chat_submit",
                                                                          "chat_mark",
                                                                          "chat_topic_join",
                                                                          "chat_topic_leave",
                                                                          "chat_topic_retitle",
                                                                          "judge_candidate"};
  return *names;
}

}  // namespace

// Keeps letters, digits and - . _ ~ and writes every other byte as % with two upper-case hex
// digits: "a/b" gives a%2Fb, and é, two bytes in UTF-8, gives %C3%A9. The loop variable is
// unsigned because isalnum is undefined for negative values.
std::string pathSegment(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Shared by the tools that send a card and those that replace one, so a change of wording here
// reaches them all.
Json cardProp() {
  return Prop("object",
              "An Adaptive Card 1.0 to 1.5 beside body, which stays its text: TextBlock, "
              "RichTextBlock, FactSet, Container, ColumnSet, Table, ActionSet, Input.*, and "
              "Action.Submit, Execute, OpenUrl (https), ShowCard, ToggleVisibility; nothing "
              "loaded from elsewhere. A member pressing a submit action replies with its id and "
              "the values entered.");
}

// The whole text has to be one positive number. "12" gives 12; "12a" stops before the end, "0" and
// "-3" fail the last test, and a number beyond 64 bits sets ec. Empty text throws too, so a caller
// with an optional topic tests for it first.
int64_t topicArg(const Args& args) {
  const std::string text = args.str("topic");
  int64_t n = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size() || n <= 0) {
    throw base::Error("topic: the topic's number, its first message's seq");
  }
  return n;
}

// A true self flag settles it. Without one, the chat must be no group and have as its only member
// the account it is with: with "ac_1" and the members [ac_1] it counts, with [ac_1, ac_2] it does
// not. A value that is not an object is no self chat.
bool isSelfChat(const Json& chat) {
  if (!chat.is_object()) return false;
  if (chat.value("self", false)) return true;
  if (chat.value("group", false)) return false;
  const std::string with = TextOf(chat, "with");
  if (with.empty()) return false;
  auto m = chat.find("members");
  return m != chat.end() && m->is_array() && m->size() == 1 && (*m)[0].is_object() &&
         TextOf((*m)[0], "member") == with;
}

// Changes only what a tool calls; names, schemas and order stay. The listing has its answer
// filtered, a guarded tool is checked before it runs, and any other tool is returned as it came.
std::vector<Tool> withoutSelfChat(std::vector<Tool> tools) {
  for (Tool& t : tools) {
    if (t.Name == "chats") {
      // The old function is moved into the lambda before the assignment overwrites it, so the
      // wrapper owns what it calls.
      t.call = [call = std::move(t.call)](const base::Context& ctx, const conn& c,
                                          const Args& args) {
        Json answer = call(ctx, c, args);
        if (!answer.is_object()) return answer;
        // An answer without an items array gets an empty one, so the agent sees the same shape
        // either way.
        Json kept = Json::array();
        if (auto items = answer.find("items"); items != answer.end() && items->is_array()) {
          for (Json& chat : *items) {
            if (!isSelfChat(chat)) kept.push_back(std::move(chat));
          }
        }
        answer["items"] = std::move(kept);
        return answer;
      };
    } else if (Guarded().contains(t.Name)) {
      t.call = [call = std::move(t.call)](const base::Context& ctx, const conn& c,
                                          const Args& args) {
        // An empty chat_id goes on to the tool, which refuses it or, in chat_reply, may use to and
        // chat_ids; replyEach checks those itself.
        if (const std::string id = args.str("chat_id"); !id.empty()) {
          // Read anew for each call, which costs a request but leaves no stored copy to go stale.
          // An id that is not in the list goes on to the tool.
          const Json listed = listedChats(ctx, c);
          for (const Json& chat : listed["items"]) {
            if (TextOf(chat, "id") == id && isSelfChat(chat)) throw noChat(id);
          }
        }
        return call(ctx, c, args);
      };
    }
  }
  return tools;
}

// The guard finds these tools by name, so a name changed here has to change in Guarded as well,
// and "chats" in withoutSelfChat.
std::vector<Tool> secretaryChatTools() {
  const auto str = [](std::string_view d) { return Prop("string", d); };
  const auto num = [](std::string_view d) { return Prop("integer", d); };
  const Json topic_id = num("The topic's number, its first message's seq.");
  // Makes join, leave and retitle from one function. The lambda keeps verb as a view, so only text
  // that lives as long as the tool may be passed; the string literals below do.
  const auto topic = [](std::string_view verb) {
    return [verb](const base::Context& ctx, const conn& c, const Args& args) {
      return topicPost(ctx, c, args, verb);
    };
  };
  return {
      chatTool("draft_reply", "own",
               "Writes a reply the person sends or discards in that chat, with your note; it "
               "sends nothing. One draft a place, the last one kept.",
               Schema({{"chat_id", str("The chat's id.")},
                       {"topic", num("A group's: the topic it answers, its first message's seq.")},
                       {"body", str("The reply, as it would be sent.")},
                       {"note", str("To the person, at most 500 characters: why, and what you "
                                    "recommend.")},
                       {"reply_wanted", askProp()}},
                      {"chat_id", "body", "note", "reply_wanted"}),
               draftReply),
      chatTool("judge_candidate", "own",
               "Records your judgement of a candidate card, act or ignore, with a short reason; "
               "it sends and starts nothing. Act only when the person's instructions clearly "
               "ask, with your own tools, never by replying in the chat; observe only: nothing "
               "else.",
               Schema({{"chat_id", str("The chat's id, as the card gives it.")},
                       {"seq", num("The message's seq, as the card gives it.")},
                       {"decision", str("act or ignore")},
                       {"reason", str("Why, in a sentence: the rule of the person's that asks "
                                      "for it, or why it needs nothing.")}},
                      {"chat_id", "seq", "decision", "reason"}),
               judgeCandidate),
      chatTool(
          "chat_reply", "others",
          "Sends a message in one of the person's chats, under their account, marked as their "
          "secretary's; it answers the reply request to them there. When your preset asks "
          "before it runs, use draft_reply instead. In a group give topic to reply in one, or "
          "title to start one; a reply wanted there needs an @mention. The same message to "
          "several at once: to (members, each in their chat of two) or chat_ids, in one call, "
          "never a call each.",
          Schema({{"chat_id", str("The chat's id.")},
                  {"body", str("The message.")},
                  {"reply_wanted", askProp()},
                  {"to", stringsProp("Instead of chat_id, members' usernames: the message goes to "
                                     "each one's chat of two with the person, started when there "
                                     "is none. With chat_ids at most 20 in all; each is answered "
                                     "in order, sent or why not.")},
                  {"chat_ids", stringsProp("Instead of chat_id, several chats' ids: the message "
                                           "goes to each; title starts a topic in each.")},
                  {"topic", num("A group's: the topic to reply in, its first message's seq.")},
                  {"title", str("A group's: the title of the topic it starts.")},
                  {"card", cardProp()}},
                 {"body", "reply_wanted"}),
          chatReply),
      chatTool(
          "chat_topic_join", "others",
          "Joins a topic of one of the person's group chats for them; its replies count as "
          "unread.",
          Schema({{"chat_id", str("The group's id.")}, {"topic", topic_id}}, {"chat_id", "topic"}),
          topic("join")),
      chatTool(
          "chat_topic_leave", "others",
          "Leaves a topic of one of the person's group chats for them, until they write or "
          "are mentioned in it.",
          Schema({{"chat_id", str("The group's id.")}, {"topic", topic_id}}, {"chat_id", "topic"}),
          topic("leave")),
      chatTool("chat_topic_retitle", "others",
               "Retitles a topic the person started, or any of a group they manage; empty takes "
               "the title away.",
               Schema({{"chat_id", str("The group's id.")},
                       {"topic", topic_id},
                       {"title", str("Its new title, 0 to 100 characters on one line.")}},
                      {"chat_id", "topic", "title"}),
               topic("retitle")),
      chatTool("chat_mark", "others",
               "Closes the reply request to the person in a chat or topic without chat_reply: "
               "no_reply (no answer needed), or declined with a note the asker reads.",
               Schema({{"chat_id", str("The chat's id.")},
                       {"topic", num("A group's: the topic of the request, its first message's "
                                     "seq.")},
                       {"state", str("no_reply or declined")},
                       {"note", str("For declined: why, as the asker will read it.")}},
                      {"chat_id", "state"}),
               chatMark),
      chatTool("chats", "read",
               "Lists the person's chats with other members, with unread counts and the last "
               "message.",
               Schema(Json::object()), chatsList),
      chatTool("chat", "read",
               "Reads one chat: a chat of two's messages, or a group's topics, latest active "
               "first, 30 at a time, each with its first message, last two replies and what is "
               "unread; chat_topic reads a whole topic.",
               Schema({{"chat_id", str("The chat's id, from chats.")},
                       {"before", num("A group's: list the topics last active before this "
                                      "last_seq.")}},
                      {"chat_id"}),
               [](const base::Context& ctx, const conn& c, const Args& args) {
                 // need refuses an empty chat_id here, which the wrapper lets through.
                 return chatRead(ctx, c, args.need("chat_id"), args.str("before"));
               }),
      chatTool("chat_topic", "read",
               "Reads one topic of a group chat, oldest first, with who joined it and each "
               "member's last message there.",
               Schema({{"chat_id", str("The group's id, from chats.")},
                       {"topic", num("The topic's number: its first message's seq.")},
                       {"after", num("Only the messages after this seq.")}},
                      {"chat_id", "topic"}),
               chatTopic),
      chatTool("chat_members", "read",
               "Lists a chat's present members: handle (what an @mention names), display name, "
               "pronouns when said (refer to each by those; to one who said none by name or "
               "they/them, never by pronouns inferred from a name), presence and their "
               "secretary.",
               Schema({{"chat_id", str("The chat's id, from chats.")}}, {"chat_id"}),
               [](const base::Context& ctx, const conn& c, const Args& args) {
                 return chatMembers(ctx, c, args.need("chat_id"));
               }),
  };
}

// A session's agent in its owner's chats: its chats of two, and the groups its Subject links (a
// new chat's: every group of the owner's).
namespace {

// Also the answer for an id that does not exist, so a session cannot tell such a chat from one out
// of its reach.
constexpr std::string_view kNotInReach =
    "that chat is not one this session writes in: a session's agent works in its owner's chats "
    "of two and the groups its Subject links (a new chat's: its owner's groups)";

// The groups in reach: all of them, or those ids.
struct chatReach {
  // When true, groups is not looked at.
  bool all = false;
  // Chat ids of the Subject's links that are not gone. Empty while all is false means that no
  // group is in reach, only chats of two.
  std::set<std::string> groups;
};

// A session with a Subject reaches the groups linked there. Without one, the Project decides: a
// session in no Project reaches all the owner's groups, one in a Project reaches none. Chats of
// two are not decided here; groupsInReach lets them through in each case.
chatReach reach(const base::Context& ctx, const conn& c) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  const api::GetSessionResult got = c.Client->GetSession(ctx, c.session);
  const api::Session* s =
      got.Summary && got.Summary->Session ? got.Summary->Session.get() : nullptr;
  chatReach r;
  if (s != nullptr && !s->GetSubjectID().empty()) {
    const api::GetSubjectResult subject = c.Client->GetSubject(ctx, s->GetSubjectID());
    if (subject.Subject && subject.Subject->Links) {
      for (const auto& link : *subject.Subject->Links) {
        if (link && !link->Gone) r.groups.insert(link->Chat);
      }
    }
  } else if (s == nullptr || s->ProjectID.empty()) {
    r.all = true;
  }
  return r;
}

// Serves both the listing and the check of a named chat, so what an agent is shown and what it may
// read agree. The owner's chat with themselves goes first, then chats of two are kept whatever the
// reach, and a group needs all or a link.
Json groupsInReach(const base::Context& ctx, const conn& c) {
  const chatReach r = reach(ctx, c);
  Json listed = listedChats(ctx, c);
  Json kept = Json::array();
  for (Json& chat : listed["items"]) {
    if (!chat.is_object() || isSelfChat(chat)) continue;
    if (!chat.value("group", false) || r.all || r.groups.contains(TextOf(chat, "id"))) {
      kept.push_back(std::move(chat));
    }
  }
  return kept;
}

// Gives the id back only when the filtered list holds it, so a caller can pass the result straight
// on. The session, its Subject and the list are read again for each call, so a link that is gone
// counts from the next call on.
std::string inReach(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string id = args.need("chat_id");
  for (const Json& chat : groupsInReach(ctx, c)) {
    if (TextOf(chat, "id") == id) return id;
  }
  throw base::Error(std::string(kNotInReach));
}

// The session's id goes with the message, so a call outside a session is refused first. A text the
// host reports as a duplicate is answered with a note and not as an error, which tells the agent
// not to try again.
Json chatSend(const base::Context& ctx, const conn& c, const Args& args) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  const std::string chat = args.need("chat_id");
  const std::string body = args.str("body");
  if (body.empty()) throw base::Error("say what to write: body");
  const bool wanted = ReplyWanted(args);
  Json req = {{"write_meta", {{"command_id", commandID("mcp-chat-")}}},
              {"from_session_id", c.session},
              {"chat", chat},
              {"body", body},
              {"reply_wanted", wanted}};
  if (const std::string card = args.card(); !card.empty()) req["adaptive_card"] = card;
  if (!args.str("topic").empty()) req["topic"] = topicArg(args);
  if (const std::string title = args.str("title"); !title.empty()) req["title"] = title;
  const Json got = ReadTree(
      c.Client->DoJSON(ctx, "POST", "/intercom/v1/chat-messages", {}, ToJSON(req, false)), false);
  // An answer without a post object is read as an empty one, so the fields below fall back to
  // empty strings and 0 instead of throwing after the message was sent.
  const Json p = got.contains("post") && got["post"].is_object() ? got["post"] : Json::object();
  const bool duplicate =
      p.value("outcome", int64_t{0}) == static_cast<int64_t>(api::MessageOutcome::DUPLICATE);
  Json out = {{"message", p.value("id", "")},
              {"chat", p.value("chat", "")},
              {"seq", p.value("seq", int64_t{0})},
              {"topic", p.value("topic", int64_t{0})},
              {"state", lower(static_cast<api::MessageOutcome>(p.value("outcome", int64_t{0})))}};
  // Given only when the host names someone as addressed; an empty list adds no key.
  if (auto to = p.find("to"); to != p.end() && to->is_array() && !to->empty()) {
    out["addressed"] = *to;
  }
  if (duplicate) {
    out["note"] = fmt::format(
        "the same text went to {} from this session a moment ago: nothing new was sent", chat);
  }
  return out;
}

// Looks a username up among the people named in the session's own messages, so start_chat cannot
// be used on a name none of them holds. Case and one leading @ do not matter, and the spelling
// returned is the one in the message, not the one asked for.
std::string namedBy(const base::Context& ctx, const conn& c, const std::string& with) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  std::string name = with.starts_with("@") ? with.substr(1) : with;
  name = base::AsciiLower(name);
  std::string found;
  // The callback has no way to end the walk, so once a match is found it returns at once for the
  // messages that are left, and the first match stands.
  ownMessages(ctx, c, [&](const api::Message& m) {
    if (!found.empty() || !m.People) return;
    for (const auto& p : *m.People) {
      if (p && base::AsciiLower(p->Username) == name) {
        found = p->Username;
        return;
      }
    }
  });
  if (found.empty()) {
    throw base::Error(fmt::format(
        "no message of this session names {0}: start_chat reaches only a person the person "
        "@mentioned here; ask them to @mention {0} in a message first",
        with));
  }
  return found;
}

// Names the message by chat and seq and sends the session's id with them. Both the number and the
// reason are checked before the request.
Json handBack(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  const std::string seq_text = args.str("seq");
  int64_t seq = 0;
  // The same rule as topicArg with its own message: "41" passes, while "41x", "0" and an empty
  // text are refused.
  auto [at, ec] = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  if (seq_text.empty() || ec != std::errc() || at != seq_text.data() + seq_text.size() ||
      seq <= 0) {
    throw base::Error("seq is the message's number, from its host event");
  }
  const std::string reason = args.need("reason");
  return post(ctx, c, "/secretary/v1/hand-back",
              {{"session_id", c.session}, {"chat", chat}, {"seq", seq}, {"reason", reason}});
}

}  // namespace

// chats, chat, chat_topic and chat_members carry the names of the secretary's tools, but each goes
// through groupsInReach or inReach first. Those leave out the owner's chat with themselves, so
// these reads do not depend on withoutSelfChat.
std::vector<Tool> sessionChatTools() {
  const auto str = [](std::string_view d) { return Prop("string", d); };
  const auto num = [](std::string_view d) { return Prop("integer", d); };
  // unasked is a parameter because it varies here: false for chat_send and start_chat, true for
  // the reads and for hand_back_message.
  const auto tool = [](std::string name, bool unasked, std::string description, Json schema,
                       ToolFn call) {
    return Tool{.Name = std::move(name),
                .Group = "chat",
                .Description = std::move(description),
                .Schema = std::move(schema),
                .Unasked = unasked,
                .call = std::move(call)};
  };
  const Json from_chats = str("From chats.");
  return {
      tool("chats", true,
           "Lists the chats this session's agent may work in, with unread counts and the last "
           "message: the owner's chats of two and the groups its Subject links (a new chat's: "
           "all the owner's groups).",
           Schema(Json::object()),
           [](const base::Context& ctx, const conn& c, const Args&) {
             // Put under items, the shape in which the secretary's listing is answered too.
             return Json{{"items", groupsInReach(ctx, c)}};
           }),
      tool("chat", true,
           "Reads one chat: a chat of two's messages, or a group's topics, latest active first, "
           "30 at a time, each with its first message and last two replies; chat_topic reads a "
           "whole topic.",
           Schema({{"chat_id", from_chats},
                   {"before", num("Topics last active before this last_seq.")}},
                  {"chat_id"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             // Arguments are evaluated before the call, so inReach throws for a chat out of reach
             // before chatRead sends anything.
             return chatRead(ctx, c, inReach(ctx, c, args), args.str("before"));
           }),
      tool("chat_topic", true, "Reads one topic of a group chat, oldest first, and who joined it.",
           Schema({{"chat_id", from_chats},
                   {"topic", num("Its first message's seq.")},
                   {"after", num("Only messages after this seq.")}},
                  {"chat_id", "topic"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             // Called only for its refusal. The id it returns is not needed, as chatTopic takes
             // chat_id from args itself; without this line a topic of a chat out of reach could be
             // asked for.
             inReach(ctx, c, args);
             return chatTopic(ctx, c, args);
           }),
      tool("chat_members", true,
           "Lists a chat's present members: each one's handle (what an @mention names), display "
           "name, pronouns when they said them (refer to each by those; to one who said none by "
           "name or they/them, never by pronouns inferred from a name), and presence.",
           Schema({{"chat_id", from_chats}}, {"chat_id"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             // inReach gives back only the id, so chatMembers reads the chat list a second time to
             // find the members.
             return chatMembers(ctx, c, inReach(ctx, c, args));
           }),
      tool("chat_send", false,
           "Writes in a chat as this session's agent, under its owner's account; readers see it "
           "is the agent's, so never sign it. In a group: topic replies in one, title starts "
           "one, neither starts one untitled. @mentions address members (chat_members gives "
           "handles); a person a message names (its people block) is reached in their chat of "
           "two, which start_chat gives. In a topic this session owns, a reply answers one that "
           "asked its owner. Within the rate it shares with message_session (60 an hour by "
           "default).",
           Schema({{"chat_id", from_chats},
                   {"body", str("1 to 8000 characters of Markdown; with a card, its text.")},
                   {"reply_wanted", askProp()},
                   {"topic", num("The topic to reply in: its first message's seq.")},
                   {"title", str("The new topic's title, at most 100 characters.")},
                   {"card", cardProp()}},
                  {"chat_id", "body", "reply_wanted"}),
           chatSend),
      tool("start_chat", false,
           "Starts or finds the owner's chat of two with a person one of this session's "
           "messages names (its people block), for chat_send; refused for anyone else, whom the "
           "person @mentions here first.",
           Schema({{"with", str("Their username, as the people block gives it.")}}, {"with"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             const std::string with = args.need("with");
             // namedBy runs first and throws for a name no message holds, so no chat is started
             // for it. StartChat gets the spelling found in the message.
             return ReadTree(api::ToJSON(c.Client->StartChat(ctx, namedBy(ctx, c, with))), false);
           }),
      tool("hand_back_message", true,
           "Hands a message of a topic this session owns back to the person's secretary, once, "
           "when it is not for your work or needs the person; the topic's other messages stay "
           "yours.",
           Schema({{"chat_id", str("As the message's host turn gives it.")},
                   {"seq", num("The message's seq.")},
                   {"reason", str("Why, 1 to 500 characters.")}},
                  {"chat_id", "seq", "reason"}),
           handBack),
  };
}

}  // namespace quav::mcp
