// The terminal module over a real store and real shells in a temporary folder, for the tests
// that drive its routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/terminal/handler/handler.h"
#include "app/module/terminal/pty/testutil.h"
#include "base/temp_dir.h"

namespace quav::terminal::handler::testing {

// The module with "/bin/sh" as its shell, started in the folder, ended terminals kept, up to 32
// of them, resident, on the real clock. The store is in <folder>/owner.
class ModuleTest : public ::testing::Test {
 protected:
  // name: the temporary folder's prefix.
  explicit ModuleTest(std::string_view name) : tmp_(name) {}

  void SetUp() override {
    st_ = store::Open(store::testing::TestOptions(tmp_.path() + "/owner"));
    m_ = New(st_.get(), pty::testing::TestShells("/bin/sh"), "/bin/sh", tmp_.path(), true, 32, true,
             nullptr);
  }
  void TearDown() override { m_.Close(); }

  base::TempDir tmp_;
  std::unique_ptr<store::Store> st_;
  Module m_;
};

}  // namespace quav::terminal::handler::testing
