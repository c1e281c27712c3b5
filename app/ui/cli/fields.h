// The flags of a route command, bound to its request record: one flag per top-level member of the
// record, filled from the text given on the command line.
//
//   cli::fieldSet fs = cli::fields(api::SendMessageRequest::kDescription);
//   fs.set("id", "se_1");              // a path parameter
//   fs.set("text", "hello");
//   fs.set("memory-refs", "m_1");     // each occurrence of a list flag adds one element
//   std::string id = fs.ensureCommandID();  // "cli-" and 16 hexadecimal digits
//
// Members of nested records are filled through JSON text ("--quote={...}"). Every refusal is a
// usage error of the command line whose text is the message to show. A fieldSet is used by one
// thread; the two flag sets are built once per process, on first use, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/model/record.h"

namespace quav::cli {

// One flag of a route command, bound to one top-level member of the request record.
struct field {
  std::string flag;    // the JSON name kebab-cased; "command-id" for the member of the command id
  std::string json;    // the member's JSON name
  uint32_t index = 0;  // the member's position among the record's members
  bool path = false;   // a parameter of the operation's path
  bool required = false;   // the member is required
  bool commandID = false;  // the member carries the command id ("write_meta" or "command_id")
  bool set = false;        // a value was assigned on this command line
  const api::model::FieldDesc* desc = nullptr;  // the member's description in the record model
};

// Query parameters: a name to its values, in the order they were added.
using queryValues = std::map<std::string, std::vector<std::string>>;

// The flags of one route command, bound to one fresh request record.
class fieldSet {
 public:
  std::shared_ptr<void> v;  // the record being filled, of type *desc
  const api::model::RecordDesc* desc = nullptr;
  std::vector<field> list;  // one field per flag, in the record's declaration order
  // The position in list of each flag; of two members with one flag name the later one.
  std::map<std::string, size_t, std::less<>> byFlag;
  bool generatedID = false;  // ensureCommandID made the command id
  // The command's zero words: a flag whose text is its word sets the member to its zero value.
  std::map<std::string, std::string, std::less<>> zeroes;

  // The field of the flag, or null.
  const field* find(std::string_view flag) const;
  // The member the field is bound to (its slot in the record model's terms).
  void* value(const field& f) const;

  // Assigns the text to the flag's member, converted to its type; throws the usage error.
  void set(std::string_view flag, std::string_view text);
  // The command id in force, made here when none was given; empty when the command has none. A
  // record member that is itself a write's request and has no write_meta gets the id followed by
  // "." and the member's JSON name.
  std::string ensureCommandID();
  // The fields of the path parameters, in list order.
  std::vector<field> pathFields() const;
  // The flags of the required fields that were not given and are not path parameters.
  std::vector<std::string> missing() const;
  // The member's plain text: "true" or "false" for a boolean, else its pathText, trimmed; empty
  // for an unknown flag or an absent optional member.
  std::string fieldText(std::string_view flag) const;
  // The query of a GET or DELETE: the fields given that are not path parameters.
  queryValues query() const;

 private:
  void fillNestedWriteMeta(const std::string& id);
};

// Binds a fresh record of the type to its flags.
fieldSet fields(const api::model::RecordDesc& desc);
// Binds rec, an empty record of the type (from api::model::NewRecord or an operation's
// NewRequest), to its flags.
fieldSet fields(const api::model::RecordDesc& desc, std::shared_ptr<void> rec);

// The flag name of a JSON name: every "_" becomes "-".
std::string kebab(std::string_view json);

// Converts the text by the kind of the member (slot) that f describes; flag names the flag in
// the refusals. A list gains one element per call.
void assign(const api::model::FieldDesc& f, void* slot, std::string_view text,
            std::string_view flag);

// One --scope value added to the agent scopes of slot, the member that f describes (an optional
// list of AgentScope).
void setScope(const api::model::FieldDesc& f, void* slot, std::string_view text);

// One conversation choice, "HARNESS:ID[:FINGERPRINT]", into choice (an ImportChoice).
void setImportChoice(void* choice, std::string_view text, std::string_view flag);

// The names a flag accepts for an enumeration: its names of the numbers 1 to 64, lower case.
std::map<std::string, int64_t, std::less<>> enumNames(const api::model::EnumDesc& e);
// Those names in the order of their numbers.
std::vector<std::string> enumList(const std::map<std::string, int64_t, std::less<>>& names);

// A fresh command id: "cli-" and 16 lower-case hexadecimal digits from the secure random source.
std::string newCommandID();

// The text of a member in a path: integers in decimal, text unchanged, an absent optional empty.
std::string pathText(const api::model::FieldDesc& f, const void* slot);

// The JSON text with the string values of the members "password", "current_password",
// "new_password" and, when not empty, secret replaced by "***".
std::string maskSecrets(std::string_view text, std::string_view secret);

// A prepare hook: completes or checks the request after the flags were applied; throws the
// usage error that stops the command.
using prepareHook = std::function<void(fieldSet&)>;
// The hook that makes the flag's relative path absolute against the current folder; empty text
// and text beginning with "~" are left for the host to read.
prepareHook absoluteField(std::string flag);
// The path made absolute against the current folder; throws the usage error "cannot resolve
// PATH: WHY".
std::string absolutePath(const std::string& text);
void absoluteWorkdir(fieldSet& fs);

using flagNameSet = std::set<std::string, std::less<>>;

// What the switch-flag set reads of one route command. Filled by the command tree.
struct commandFlags {
  std::vector<std::string> switches;  // the keys of the command's switches
  std::vector<std::string> sugar;     // the keys of its sugar
};

// The flag of every boolean member that is not a path parameter, over the requests of every
// operation of the route table but the account server's admin service, and the names given in
// natives (the native commands' flags of kind "bool").
flagNameSet collectBoolFlags(std::span<const std::string_view> natives);
// Every switch and sugar flag of the commands.
flagNameSet collectSwitchFlags(std::span<const commandFlags> commands);

// The two sets, each built on its first use and kept for the process; the argument of the first
// call builds it, later calls get the same set.
const flagNameSet& boolFlags(std::span<const std::string_view> natives);
const flagNameSet& switchFlags(const std::function<std::vector<commandFlags>()>& tree);

}  // namespace quav::cli
