/*
 * Keeps one row per told message and derives from those rows which places have open requests. A
 * place is a chat and topic pair, so several open messages there count as one, and closing it
 * clears them all. Closed rows remain and still answer ChatTold, which is what prevents a message
 * from being told twice.
 */
#include "app/module/secretary/dal/chats.h"

#include <string>

#include "app/internal/store/store.h"

namespace quav::secretary::dal {
namespace {

std::vector<OpenChat> Open(store::Tx& tx, std::string_view order) {
  std::vector<OpenChat> out;
  // With messages 5 and 9 open in one place, a single row with seq 9 results. The order is joined
  // as SQL text, so pass fixed text only.
  tx.Query(
      "SELECT chat, topic, MAX(seq) FROM secretary_chat_told WHERE open = 1 GROUP BY chat, topic "
      "ORDER BY " +
          std::string(order),
      {}, [&](const store::Row& r) {
        out.push_back({r.Text(0), r.Int64(1), r.Int64(2)});
      });
  return out;
}

}  // namespace

void TellChat(store::Tx& tx, std::string_view chat, int64_t seq, int64_t at, int64_t topic) {
  // On a conflict nothing changes, so telling a closed message again does not reopen it.
  tx.Exec(
      "INSERT INTO secretary_chat_told (chat, seq, at, open, topic) VALUES (?, ?, ?, 1, ?) ON "
      "CONFLICT (chat, seq) DO NOTHING",
      chat, seq, at, topic);
}

bool ChatTold(store::Tx& tx, std::string_view chat, int64_t seq) {
  bool told = false;
  tx.Query("SELECT 1 FROM secretary_chat_told WHERE chat = ? AND seq = ?", {chat, seq},
           [&](const store::Row&) { told = true; });
  return told;
}

bool ChatOpen(store::Tx& tx, std::string_view chat, int64_t topic) {
  bool open = false;
  tx.Query("SELECT 1 FROM secretary_chat_told WHERE chat = ? AND topic = ? AND open = 1 LIMIT 1",
           {chat, topic}, [&](const store::Row&) { open = true; });
  return open;
}

void CloseChat(store::Tx& tx, std::string_view chat, int64_t topic) {
  tx.Exec("UPDATE secretary_chat_told SET open = 0 WHERE chat = ? AND topic = ? AND open = 1", chat,
          topic);
}

std::vector<OpenChat> OpenChats(store::Tx& tx) { return Open(tx, "chat, topic"); }

// The earliest time is taken over open rows only; requests closed before do not count.
std::vector<OpenChat> OpenChatsByTime(store::Tx& tx) { return Open(tx, "MIN(at)"); }

}  // namespace quav::secretary::dal
