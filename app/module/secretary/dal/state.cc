/*
 * Reads and writes a key-value table, one statement a call, with the write functions differing in
 * what they do when the key is present or missing. Families of keys are reached by a range from
 * the prefix up to PrefixEnd, which StatePrefixed and DeletePrefixed share, so both cover the same
 * keys.
 */
#include "app/module/secretary/dal/state.h"

#include <string>

#include "app/internal/store/store.h"

namespace quav::secretary::dal {
namespace {

// The first key after every key that begins with the prefix: the prefix with its last byte one
// higher (keys are ASCII, so no byte is 0xff).
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // "back:" becomes "back;", since ';' follows ':' in ASCII. An empty prefix gives an empty end,
  // and a range below the empty text matches nothing.
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace

// A missing key and a key holding empty text look the same here; HasState tells them apart.
std::string StateValue(store::Tx& tx, std::string_view key) {
  std::string out;
  tx.Query("SELECT value FROM secretary_state WHERE key = ?", {key},
           [&](const store::Row& r) { out = r.Text(0); });
  return out;
}

bool HasState(store::Tx& tx, std::string_view key) {
  bool found = false;
  tx.Query("SELECT 1 FROM secretary_state WHERE key = ?", {key},
           [&](const store::Row&) { found = true; });
  return found;
}

void PutState(store::Tx& tx, std::string_view key, std::string_view value) {
  tx.Exec(
      "INSERT INTO secretary_state (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
      "value = excluded.value",
      key, value);
}

void KeepState(store::Tx& tx, std::string_view key, std::string_view value) {
  tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING",
          key, value);
}

void UpdateState(store::Tx& tx, std::string_view key, std::string_view value) {
  tx.Exec("UPDATE secretary_state SET value = ? WHERE key = ?", value, key);
}

void DeleteState(store::Tx& tx, std::string_view key) {
  tx.Exec("DELETE FROM secretary_state WHERE key = ?", key);
}

void DeleteStateIf(store::Tx& tx, std::string_view key, std::string_view value) {
  tx.Exec("DELETE FROM secretary_state WHERE key = ? AND value = ?", key, value);
}

// The part is matched as plain text anywhere in the value, without wildcards, so "2" is also found
// in "12".
void DeleteStateHolding(store::Tx& tx, std::string_view key, std::string_view part) {
  tx.Exec("DELETE FROM secretary_state WHERE key = ? AND instr(value, ?) > 0", key, part);
}

// The value is stored as text and cast for the sum, so "9" becomes "10". Text that does not start
// with a number casts to 0 and so becomes "1".
void CountUp(store::Tx& tx, std::string_view key) {
  tx.Exec(
      "INSERT INTO secretary_state (key, value) VALUES (?, '1') ON CONFLICT (key) DO UPDATE SET "
      "value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)",
      key);
}

std::vector<std::pair<std::string, std::string>> StatePrefixed(store::Tx& tx,
                                                               std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  // A half-open range instead of GLOB or LIKE, so special characters in a prefix are taken
  // literally.
  tx.Query("SELECT key, value FROM secretary_state WHERE key >= ? AND key < ? ORDER BY key",
           {prefix, PrefixEnd(prefix)},
           [&](const store::Row& r) { out.emplace_back(r.Text(0), r.Text(1)); });
  return out;
}

void DeletePrefixed(store::Tx& tx, std::string_view prefix) {
  tx.Exec("DELETE FROM secretary_state WHERE key >= ? AND key < ?", prefix, PrefixEnd(prefix));
}

}  // namespace quav::secretary::dal
