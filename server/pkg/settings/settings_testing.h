// What the tests of a module's settings share: the module's settings resolved from a config.json
// text with no variable set, and the keys it declares with their marks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plydoc/parse.h"
#include "plydoc/value.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings::testing {

// The module's settings as the text of a config.json gives them, no flag or variable set.
inline Resolved ResolveDocument(const std::shared_ptr<const Module>& module, std::string_view doc,
                                std::map<std::string, std::string> facts = {}) {
  plydoc::Value tree = plydoc::parseJSON("config.json", doc);
  EnvFunc no_env = [](std::string_view) { return std::optional<std::string>(); };
  return Resolve({module}, {}, no_env, &tree, nullptr, std::move(facts));
}

// The keys a module declares, in their order, and those of them marked to need a restart and
// marked advanced.
struct Declared {
  std::vector<std::string> keys, restart, advanced;
};

// The module's keys and marks; the test fails for a field without its label and help in both
// languages.
inline Declared DeclaredKeys(const Module& module) {
  Declared d;
  for (const Field& f : module.Fields) {
    d.keys.push_back(f.Key);
    if (f.Restart) d.restart.push_back(f.Key);
    if (f.Advanced) d.advanced.push_back(f.Key);
    EXPECT_FALSE(f.Label.En.empty() || f.Label.Zh.empty() || f.Help.En.empty() || f.Help.Zh.empty())
        << f.Key;
  }
  return d;
}

}  // namespace quav::settings::testing
