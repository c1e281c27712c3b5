// Env files and interpolation: the variables a configuration folder's strings may refer to, the
// substitution of $NAME, ${NAME} and ${NAME:-default}, and the listing of references.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plydoc/value.h"

namespace quav::base::json {
class Writer;
}

namespace plydoc {

using envMap = std::map<std::string, std::string, std::less<>>;

// A lookup of process variables: the value, or nothing when the name is absent.
using envSource = std::function<std::optional<std::string>(std::string_view)>;

// A lookup in the map, names exactly as written.
envSource mapEnv(envMap m);

// Variables as they were at one moment, kept in one block of text: the environment a snapshot
// is opened with, which later changes of the process's environment do not reach. Capturing a
// whole environment this way costs two allocations, where a map costs several per variable.
class capturedEnv {
 public:
  capturedEnv() = default;
  explicit capturedEnv(const envMap& vars);

  // Room for entries of this many bytes of names and values in all.
  void reserve(size_t bytes, size_t entries);
  // A later entry of a name replaces an earlier one.
  void add(std::string_view name, std::string_view value);
  std::optional<std::string_view> find(std::string_view name) const;
  // A lookup in the entries; it refers to this object, which must outlive it.
  envSource lookup() const;

 private:
  struct entry {
    size_t name, nameSize, value, valueSize;  // where in text_
  };
  std::string text_;
  std::vector<entry> entries_;  // in the order added
};

// Whether the text matches ^[A-Za-z_][A-Za-z0-9_]*$.
bool isVariableName(std::string_view name);

struct envPair {
  std::string name;
  std::string value;
};

// The NAME=value pairs of one env file, in file order.
std::vector<envPair> parseEnvFile(std::string_view path, std::string_view text);

// One variable that an authored string uses, as Inspect reports it.
struct Variable {
  std::string Name;
  std::string Origin;  // "process", "file", "default" or "unset"
  std::string File;    // for "file": the env file's document key
};
void ToJSON(quav::base::json::Writer& w, const Variable& v);
std::string ToJSON(const Variable& v);

// The variable table of one load.
struct vars {
  envMap files;   // name -> value, from all env files
  envMap origin;  // name -> path of the env file that defines it
  envSource proc;
  std::set<std::string, std::less<>> used;  // every name looked up, found or not
  // When set, what lookup consults for process variables in place of `proc` (the same
  // variables, looked up without a copy).
  const capturedEnv* captured = nullptr;

  // Process variables first, then env files; records the name in `used`. The value stays valid
  // until the next lookup or a change of the table.
  std::optional<std::string_view> lookup(std::string_view name);

  struct place {
    std::string origin;  // "process" or "file"
    std::string file;    // for "file": the env file's path
  };
  // Where a variable comes from, without recording the name.
  std::optional<place> where(std::string_view name) const;

  // The last value `proc` gave, which lookup's answer refers to.
  std::string held{};
};

// Every string of the tree interpolated; the input is not changed.
Value interpolate(const Value& v, vars& table);
// The same on a tree the caller owns, changed in place (a failure leaves it half done).
void interpolateInPlace(Value& v, vars& table);
Value interpolateString(const std::string& s, vars& table);

// null, true, false or a JSON number that numberFromString takes; nothing for other texts.
std::optional<Value> typedScalar(std::string_view text);

struct reference {
  std::string name;
  bool hasDefault = false;
};

// The references of a string, in order and repeats included; never refuses anything.
std::vector<reference> scanReferences(std::string_view text);

}  // namespace plydoc
