// Shared pieces of the store's tests: a temporary owner folder and small helpers.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "base/clock.h"
#include "base/temp_dir.h"

namespace quav::store::testing {

// A store in dir for tests: a short busy wait, a day's receipts, no durability (the tests need
// none). The clock is the real one; StoreTest puts its fake clock in.
inline Options TestOptions(std::string dir) {
  Options o;
  o.Dir = std::move(dir);
  o.BusyTimeout = base::kSecond * 5;
  o.ReceiptRetention = base::kHour * 24;
  o.SkipSync = true;
  return o;
}

class StoreTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"store_test"};
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/owner";
  }

  Options Opts() {
    Options o = TestOptions(dir_);
    o.Now = &clock_;
    return o;
  }
  std::unique_ptr<Store> OpenStore() { return Open(Opts()); }

  // A caught failure, whole (no slicing), for base::Is, base::As and its text.
  struct Caught {
    std::exception_ptr e;
    operator const std::exception_ptr&() const { return e; }
    std::string text() const { return base::TextOf(e); }
  };
  // The failure fn throws, which must be a base::Error.
  static Caught Failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Error&) {
      return {std::current_exception()};
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a base::Error: " << e.what();
      return {std::current_exception()};
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  static int64_t Count(Store& s, const std::string& sql) {
    int64_t n = -1;
    s.Read([&](Tx& tx) { tx.Query(sql, {}, [&](const Row& r) { n = r.Int64(0); }); });
    return n;
  }

  static std::string Meta(Store& s, const std::string& key) {
    std::string v = "<none>";
    s.Read([&](Tx& tx) {
      tx.Query("SELECT value FROM meta WHERE key = ?", {key}, [&](const Row& r) { v = r.Text(0); });
    });
    return v;
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string root_;
  std::string dir_;
  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
};

// A table's columns as the database reports them, a line each: "  name type[ NOT NULL][ DEFAULT
// value][ PKn]".
inline std::string ColumnsOf(Tx& tx, const std::string& table) {
  std::string out;
  tx.Query(
      fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('{}')",
                  table),
      {}, [&](const Row& r) {
        out += "  " + r.Text(0) + " " + r.Text(1);
        if (r.Int64(2)) out += " NOT NULL";
        if (!r.IsNull(3)) out += " DEFAULT " + r.Text(3);
        if (r.Int64(4)) out += fmt::format(" PK{}", r.Int64(4));
        out += "\n";
      });
  return out;
}

// A table's foreign keys, a line each: "  fk column -> table(column) on-delete".
inline std::string ForeignKeysOf(Tx& tx, const std::string& table) {
  std::string out;
  tx.Query(fmt::format("SELECT \"from\", \"table\", \"to\", on_delete FROM "
                       "pragma_foreign_key_list('{}') ORDER BY \"from\"",
                       table),
           {}, [&](const Row& r) {
             out += "  fk " + r.Text(0) + " -> " + r.Text(1) + "(" + r.Text(2) + ") " + r.Text(3) +
                    "\n";
           });
  return out;
}

}  // namespace quav::store::testing
