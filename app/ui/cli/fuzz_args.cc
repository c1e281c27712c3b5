// Command lines of any words (the input split at NUL bytes) through reading and dispatch: reading
// throws only usage errors, keeps every flag once in both of its forms, and a command line ends
// in an exit code of 0 without a failure or 1 or 7 with one.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/cli/cli.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  args.push_back(word);

  try {
    quav::cli::parsedArgs p = quav::cli::readArgs(args);
    size_t values = 0;
    for (const auto& [name, list] : p.flags) values += list.size();
    quav::base::FuzzCheck(values == p.occurrences.size(), "a flag kept in one form only");
  } catch (const quav::cli::usageErr&) {
  }

  std::ostringstream out, err;
  std::istringstream in;
  quav::cli::Env env;
  env.Stdout = &out;
  env.Stderr = &err;
  env.Stdin = &in;
  env.Headless = true;
  env.ConfFlags = {"data-dir", "socket"};
  quav::cli::outcome o = quav::cli::run(args, env);
  bool coded = (o.code == 0 && !o.err) || ((o.code == 1 || o.code == 7) && o.err);
  quav::base::FuzzCheck(coded, "an exit code that does not fit its failure");
  return 0;
}
