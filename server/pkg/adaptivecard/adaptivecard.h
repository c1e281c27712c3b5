// Readers of Adaptive Cards carried by chat messages. One renders a card as plain text, which the
// secretary reads in place of the card; the other lists the card's inputs and submit actions,
// which agents get in place of the whole card. Neither checks the card against the format's
// schema: both read what they recognise and pass over the rest, and neither fails.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quav::adaptivecard {

struct Choice {
  std::string Value;  // the choice's value when it is text
  std::string Title;  // the choice's title when it is text
};

// One input element of a card.
struct Input {
  std::string ID;  // never empty
  std::string Label;
  std::string Type;  // "Input." and the kind of input
  std::vector<Choice> Choices;
};

// One submit action of a card.
struct Action {
  std::string Key;  // the action's id, or its title when it has none; never empty
  std::string Title;
  std::string Verb;
};

struct Controls {
  std::vector<Action> actions;
  std::vector<Input> inputs;
};

// The actions and inputs of a card given as JSON text; text that is not a JSON object gives none.
Controls Parse(std::string_view card);
// The same for a decoded card; a value that is not an object gives none. The first element with
// a given action key or input id wins.
Controls Read(const nlohmann::json& card);

// The plain-text rendering of a card given as JSON text; "" for text that is not a JSON object.
std::string Text(std::string_view card);
// The plain-text rendering of a decoded card: its lines joined with "\n".
std::string TextOf(const nlohmann::json& card);

// The wire form: keys in declared order, empty optional texts and lists left out. Templates so
// that both nlohmann::json and nlohmann::ordered_json take them.
template <class Json>
void to_json(Json& j, const Choice& c) {
  j = Json::object();
  j["value"] = c.Value;
  if (!c.Title.empty()) j["title"] = c.Title;
}

template <class Json>
void to_json(Json& j, const Input& in) {
  j = Json::object();
  j["id"] = in.ID;
  if (!in.Label.empty()) j["label"] = in.Label;
  j["type"] = in.Type;
  if (!in.Choices.empty()) j["choices"] = in.Choices;
}

template <class Json>
void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["action"] = a.Key;
  if (!a.Title.empty()) j["title"] = a.Title;
  if (!a.Verb.empty()) j["verb"] = a.Verb;
}

}  // namespace quav::adaptivecard
