// One install order: from a release index, put the channel's release for this install's rollout
// bucket together in a version folder (from files already on disk and downloads), self-test it,
// record it, switch to it and point the command link at it. It serves a fresh install (no
// install.json yet) and an existing one alike.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/internal/release/install.h"
#include "app/internal/release/plan.h"
#include "app/internal/release/sign.h"
#include "base/context.h"

namespace quav::release {

struct Put {
  FetchFn Fetch{};                 // reads one file of the release index
  std::optional<PublicKey> Key{};  // the key the index is signed with; none: not checked
  std::string Channel{};           // the channel to follow
  std::string Package{};           // the package id to install
  std::string Root{};              // the install root
  std::string Bundle{};            // for a macOS bundle install, where the bundle goes
  std::string Command{};           // where the command link goes; empty: none
  std::string Self{};              // a binary on disk that may stand in for a file of the release
  int64_t MaxBytes = 0;            // the largest file put together
  RunProgressFn Progress{};        // download progress
  std::ostream* Out = nullptr;     // the command's lines; none: dropped

  // Carries the order out; answers the install as it stands afterwards.
  Install Run(const base::Context& ctx) const;

 private:
  void Link(Install& in) const;
};

}  // namespace quav::release
