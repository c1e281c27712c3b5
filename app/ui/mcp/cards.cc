// The card tools and the slimming of chat reads: a message's Adaptive Card reaches an agent as
// its version, submit actions and inputs, which is what it needs to answer or replace it; the
// session's agent replaces a card it wrote, the secretary one it sent or presses a submit action
// of one sent to the person.
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/chats.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"
#include "server/pkg/adaptivecard/adaptivecard.h"

namespace quav::mcp {
namespace {

// The request both card updates start from.
struct cardUpdateReq {
  std::string chat;
  // The message's id or its seq; the tools' schemas allow either.
  std::string message;
  // Not empty once cardUpdate has returned.
  std::string card;
  std::string body;
};

// Checks all four values before either update sends anything. Args::card gives an empty string for
// a card left out, which is allowed when a message is sent but not when a card is replaced, hence
// the extra test.
cardUpdateReq cardUpdate(const Args& args) {
  cardUpdateReq u;
  u.chat = args.need("chat_id");
  u.message = args.need("message");
  u.body = args.need("body");
  u.card = args.card();
  if (u.card.empty()) throw base::Error("card: the new Adaptive Card");
  return u;
}

// Sends the session's id with the card, so a call outside a session is refused before its
// arguments are read.
Json sessionUpdateCard(const base::Context& ctx, const conn& c, const Args& args) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  const cardUpdateReq u = cardUpdate(args);
  const Json body = {{"write_meta", {{"command_id", commandID("mcp-card-")}}},
                     {"from_session_id", c.session},
                     {"chat", u.chat},
                     {"message", u.message},
                     {"adaptive_card", u.card},
                     {"body", u.body}};
  const Json got = ReadTree(
      c.Client->DoJSON(ctx, "POST", "/intercom/v1/chat-cards", {}, ToJSON(body, false)), false);
  // A missing seq or card_version becomes null and a missing id or chat an empty string, so a
  // sparse answer does not fail a replacement that has already been made.
  return {{"message", got.value("id", "")},
          {"chat", got.value("chat", "")},
          {"seq", got.contains("seq") ? got["seq"] : Json()},
          {"version", got.contains("card_version") ? got["card_version"] : Json()}};
}

// Both ids are escaped, so a slash in one cannot add a segment: chat "c/1", message "5" and last
// "card" give /chat/v1/chats/c%2F1/messages/5/card. last is appended as it stands, so callers pass
// a literal.
std::string MessagePath(const std::string& chat, const std::string& message,
                        std::string_view last) {
  return "/chat/v1/chats/" + pathSegment(chat) + "/messages/" + pathSegment(message) + "/" +
         std::string(last);
}

Json secretaryUpdateCard(const base::Context& ctx, const conn& c, const Args& args) {
  const cardUpdateReq u = cardUpdate(args);
  return post(ctx, c, MessagePath(u.chat, u.message, "card"),
              {{"adaptive_card", u.card}, {"body", u.body}});
}

Json submitCard(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string chat = args.need("chat_id");
  const std::string message = args.need("message");
  const std::string action = args.need("action");
  const Json* version = args.get("version");
  // The type is tested before the value because get<double> on a string would throw the JSON
  // library's error instead of this one. 0 is refused; a version written as 2.0 passes and is sent
  // as 2.
  if (version == nullptr || !version->is_number() || version->get<double>() < 1) {
    throw base::Error("version: the card's version, as the chat's read gave it");
  }
  Json body = {{"version", static_cast<int64_t>(version->get<double>())},
               {"action", action},
               {"as_secretary", true}};
  // The inputs go as a string of JSON under data, not as a nested object. Missing, empty or
  // non-object inputs leave the key out.
  if (const Json* in = args.get("inputs"); in != nullptr && in->is_object() && !in->empty()) {
    body["data"] = ToJSON(*in, false);
  }
  return post(ctx, c, MessagePath(chat, message, "submit"), std::move(body));
}

Json cardProps(bool session) {
  return {{"chat_id", Prop("string", "The chat's id.")},
          {"message",
           Prop("string", session ? "Its id or seq, as chat_send answered." : "Its id or seq.")},
          {"card", cardProp()},
          {"body", Prop("string", "Its text, 1 to 8000 characters.")}};
}

}  // namespace

// Walks the whole answer in place, through arrays and nested objects. A second pass changes
// nothing, since a slimmed card is an object and only strings are parsed.
void slimCards(Json& v) {
  if (v.is_array()) {
    for (Json& item : v) slimCards(item);
    return;
  }
  if (!v.is_object()) return;
  if (auto card = v.find("adaptive_card"); card != v.end() && card->is_string()) {
    // The reference points into the value that is overwritten below, so the parse has to come
    // first.
    adaptivecard::Controls got = adaptivecard::Parse(card->get_ref<const std::string&>());
    Json slim = Json::object();
    auto version = v.find("card_version");
    slim["version"] = version != v.end() ? std::move(*version) : Json();
    // An empty list becomes null, so a slimmed card has the same three keys whatever it held.
    slim["actions"] = got.actions.empty() ? Json() : Json(std::move(got.actions));
    slim["inputs"] = got.inputs.empty() ? Json() : Json(std::move(got.inputs));
    *card = std::move(slim);
    // The version was moved into the card, and what is left at its old place is of no use to the
    // reader.
    if (version != v.end()) v.erase(version);
  }
  // The loop starts after the erase, so no iterator is held across it. The slimmed card itself is
  // not entered.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "adaptive_card") slimCards(*it);
  }
}

// The chat tools' reads go through here so that a card's full JSON does not reach the agent.
Json chatGet(const base::Context& ctx, const conn& c, std::string_view path,
             const client::Query& query) {
  Json answer = get(ctx, c, path, query);
  slimCards(answer);
  return answer;
}

// Has the name and arguments of the secretary's tool, but goes through the intercom, where the
// session's id is sent with the card.
std::vector<Tool> sessionCardTools() {
  return {Tool{.Name = "chat_update_card",
               .Group = "chat",
               .Description = "Replaces the card and body of a message with a card this "
                              "session's agent wrote (a progress or a result where the question "
                              "was); members may submit the new version again.",
               .Schema = Schema(cardProps(true), {"chat_id", "message", "card", "body"}),
               .Unasked = false,
               .call = sessionUpdateCard}};
}

// withoutSelfChat finds both tools by these names, so a tool renamed here has to be renamed in its
// list too, or it loses the check.
std::vector<Tool> secretaryCardTools() {
  return {
      Tool{.Name = "chat_update_card",
           .Group = "others",
           .Description = "Replaces a card you sent.",
           .Schema = Schema(cardProps(false), {"chat_id", "message", "card", "body"}),
           .Unasked = false,
           .call = secretaryUpdateCard},
      Tool{.Name = "chat_submit",
           .Group = "others",
           .Description =
               "Presses a submit action of a card sent to the person, for them: their reply.",
           .Schema = Schema({{"chat_id", Prop("string", "The chat's id.")},
                             {"message", Prop("string", "Its id or seq.")},
                             {"version", Prop("integer", "The card's version.")},
                             {"action", Prop("string", "The action's key.")},
                             {"inputs", Prop("object", "Input values by id.")}},
                            {"chat_id", "message", "version", "action"}),
           .Unasked = false,
           .call = submitCard},
  };
}

}  // namespace quav::mcp
