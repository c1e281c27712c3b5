// libFuzzer target of prompt templates: any text parses as a template file or fails with a
// ParseError; a set that parsed executes with sample data or fails with an ExecError, and its
// Text is what Execute wrote, less one trailing line feed. Bytes after the input's first NUL
// are a second file of the set, so that definitions from two files meet. Template files are
// the program's own and have no bound; neither has the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "server/pkg/prompt/prompt.h"
#include "server/pkg/prompt/value.h"

namespace {

using quav::prompt::Value;

// Something of every kind, for fields, ranges, comparisons and calls to find.
const Value& Data() {
  static const Value data = Value::Map{
      {"A", "text"},
      {"B", Value::List{1, "two", 3.5, true, nullptr}},
      {"C", Value::Map{{"k", "v"}, {"n", 0}, {"e", Value::List{}}}},
      {"N", 42},
      {"F", -0.25},
      {"T", true},
      {"Names", Value::List{"Ada", "Grace"}},
      {"R", Value::Record("Card", {{"Ref", "r1"}, {"Count", 2}, {"Tags", Value::List{"x"}}})},
  };
  return data;
}

void Run(const quav::prompt::Set& set, std::string_view name) {
  std::string out;
  try {
    set.Execute(name, Data(), out);
  } catch (const quav::prompt::ExecError&) {
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  quav::base::FuzzCheck(set.Text(name, Data()) == out, "Text differs from what Execute wrote");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::prompt::Files files;
  size_t nul = text.find('\0');
  files.emplace("prompts/a.tmpl", std::string(text.substr(0, nul)));
  if (nul != std::string_view::npos) files.emplace("prompts/b.tmpl", text.substr(nul + 1));
  std::optional<quav::prompt::Set> set;
  try {
    set.emplace(quav::prompt::Set::Parse(files, "prompts/*.tmpl"));
  } catch (const quav::prompt::ParseError&) {
    return 0;
  }
  Run(*set, "a.tmpl");
  if (files.size() > 1) Run(*set, "b.tmpl");
  return 0;
}
