/*
 * Compares the declared module field by field with a table of expected values, so a changed
 * default, range, label or order fails here.
 */
#include "app/internal/store/settings.h"

#include <gtest/gtest.h>

namespace quav::store {
namespace {

namespace s = settings;

// The value as text, for the kinds the store declares.
std::string Text(const s::SettingValue& v) {
  // The kind goes into the text, so a duration and an integer can never compare equal.
  if (auto* d = std::get_if<base::Duration>(&v)) return "duration " + base::FormatDuration(*d);
  if (auto* n = std::get_if<int64_t>(&v)) return "int " + std::to_string(*n);
  return "other";
}

TEST(StoreSettingsTest, Declaration) {
  const s::Module& m = *Settings();
  EXPECT_EQ(m.Name, "store");
  // An ASSERT, because the loop below indexes three fields and must not run past a shorter list.
  ASSERT_EQ(m.Fields.size(), 3u);
  struct Case {
    const char* key;
    s::Kind kind;
    s::SettingValue def, min, max;
    bool restart;
    const char* label_en;
    const char* label_zh;
  };
  const Case cases[] = {
      {"receipt_retention", s::Kind::kDuration, 24 * base::kHour, base::kHour, 720 * base::kHour,
       true, "Receipt retention", "回执保留时间"},
      {"busy_timeout", s::Kind::kDuration, 5 * base::kSecond, base::Duration::zero(),
       60 * base::kSecond, true, "Busy timeout", "忙等待时间"},
      {"readers", s::Kind::kInt, int64_t{32}, int64_t{1}, int64_t{32}, true, "Read connections",
       "读取连接数"},
  };
  // Fields are matched by position, so the table must keep the order of the declaration.
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    const s::Field& f = m.Fields[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(f.Key, c.key);
    EXPECT_EQ(f.Module, "store");
    EXPECT_TRUE(f.Kind == c.kind);
    EXPECT_TRUE(f.Scope == s::Scope::kHost);
    EXPECT_EQ(Text(f.Default), Text(c.def));
    EXPECT_EQ(Text(f.Min), Text(c.min));
    EXPECT_EQ(Text(f.Max), Text(c.max));
    EXPECT_EQ(f.Restart, c.restart);
    EXPECT_TRUE(f.Advanced);
    EXPECT_EQ(f.Label.En, c.label_en);
    EXPECT_EQ(f.Label.Zh, c.label_zh);
    EXPECT_FALSE(f.Help.En.empty());
    EXPECT_FALSE(f.Help.Zh.empty());
  }
  EXPECT_EQ(m.Fields[2].Help.En,
            "How many reads run at the same time beside a write; the one writer stays one.");
  // Compares the shared pointers, thus the module's address: an equal module built anew on each
  // call would fail.
  EXPECT_EQ(Settings(), Settings()) << "declared once";
}

}  // namespace
}  // namespace quav::store
