// What Submit and Join take: the person's words (or a command, or a host event) and the records
// the host adds to them, which Blocks (blocks.h) frames as input blocks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quav::session::harness {

// A recalled memory text.
struct Memory {
  std::string Text;
  std::vector<std::string> Refs;  // the memory references the text was made from
  std::string InjectionID;        // reported back in KindInjection
  std::string Source;             // recall, chosen, chosen+recall, device
  int Limit = 0;  // the most UTF-16 code units the whole block may take; 0 or less: 9500
  bool operator==(const Memory&) const = default;
};

// Memory attached by the sender of a message; carried, never written into a block.
struct Attached {
  std::string InjectionID;
  std::vector<std::string> Refs;
  std::vector<std::string> Texts;
  std::string Ranking;
  bool operator==(const Attached&) const = default;
};

// The sender of a message from another session or agent.
struct From {
  std::string SessionID;
  std::string Agent;
  std::string Title;
  std::string OpID;  // carried, never written into the block
  bool ReplyWanted = false;
  std::string OnBehalfOf;  // the person the sender acts for
  std::optional<harness::Attached> Attached;
  bool operator==(const From&) const = default;
};

// A message the person quoted.
struct Quote {
  std::string ID;
  std::string Author;
  std::string Excerpt;
  base::Time At{};  // base::Time{}: not set
  bool operator==(const Quote&) const = default;
};

struct SessionRef {
  std::string ID;
  std::string Title;
  std::string Project;
  std::string Subject;
  std::string Owner;
  std::string Agent;
  std::string Device;
  bool operator==(const SessionRef&) const = default;
};

struct SessionRefs {
  std::vector<SessionRef> Items;
  bool operator==(const SessionRefs&) const = default;
};

struct Person {
  std::string Username;
  std::string Name;
  std::string Pronouns;
  std::vector<std::string> Orgs;
  bool operator==(const Person&) const = default;
};

struct People {
  std::vector<Person> Items;
  bool operator==(const People&) const = default;
};

enum InputKind : int {
  InputMessage = 0,  // a person's message; may carry every record
  InputCommand = 1,  // a slash command, sent as its bare text
  InputHost = 2,     // a host event, sent as one host block
};

struct Input {
  InputKind Kind = InputMessage;
  std::string Text;                       // the message, the command line, or the host event's body
  std::string Host;                       // the host event's name
  std::optional<harness::Memory> Memory;  // account memory recalled for the message
  std::optional<harness::Memory> DeviceMemory;  // this device's notes recalled for it
  std::optional<harness::From> From;
  std::optional<harness::Quote> Quote;
  std::optional<harness::SessionRefs> SessionRefs;
  std::optional<harness::People> People;
  bool operator==(const Input&) const = default;
};

}  // namespace quav::session::harness
