/*
 * Keeps which worker session owns which object: one row an object, so an object has one owner at a
 * time. Most lookups join secretary_followed and so ignore workers no longer followed, while
 * DropUnfollowed deletes their rows. Two kinds of marks in secretary_state go with the rows:
 * "topic-seq:" for owned topics, and "owned-closed:" for objects a worker let go. LetGoClosed
 * writes the closed mark, PullRequestUnowned refuses the worker while it stands, and Record clears
 * it for any origin but "pull_request".
 */
#include "app/module/secretary/dal/owned.h"

#include <string>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"

namespace quav::secretary::dal {
namespace {

// DropUnfollowed takes the worker to end at the first colon after the prefix, so a worker id must
// not contain one; the name may.
std::string Closed(std::string_view worker, std::string_view name) {
  return "owned-closed:" + std::string(worker) + ":" + std::string(name);
}

// The condition is pasted into the SQL and must hold exactly one placeholder, for v. When several
// rows match, the one owned longest is returned.
std::optional<Ownership> FirstOwned(store::Tx& tx, const char* where, std::string_view v) {
  std::optional<Ownership> out;
  tx.Query(std::string("SELECT o.worker, o.object, o.name FROM secretary_owned o JOIN "
                       "secretary_followed f ON f.session_id = o.worker WHERE ") +
               where + " ORDER BY o.at LIMIT 1",
           {v}, [&](const store::Row& r) {
             out = Ownership{r.Text(0), r.Text(1), r.Text(2)};
           });
  return out;
}

}  // namespace

void Record(store::Tx& tx, std::string_view worker, std::string_view how,
            const std::vector<OwnedObject>& objects, int64_t now_ms) {
  // A copy, since the object's key may be replaced below by the canonical one, which the later
  // statements must then use.
  for (OwnedObject o : objects) {
    if (o.Kind == "github" && !o.Name.empty()) {
      if (o.Object == o.Name) {
        // No repository id known here: an object already kept by its canonical ref stays there.
        tx.Query(
            "SELECT object FROM secretary_owned WHERE kind = 'github' AND name = ? ORDER BY at "
            "LIMIT 1",
            {o.Name}, [&](const store::Row& r) { o.Object = r.Text(0); });
      } else {
        // Here the canonical key is known, so a row kept under the name goes; left in place, one
        // object would have two rows and possibly two owners.
        tx.Exec("DELETE FROM secretary_owned WHERE object = ?", o.Name);
      }
    }
    // Both spellings are cleared because LetGoClosed marks the name, or the object when there is
    // no name.
    if (how != "pull_request") {
      // Naming an object by hand lets a worker own it again after it closed.
      tx.Exec("DELETE FROM secretary_state WHERE key IN (?, ?)", Closed(worker, o.Name),
              Closed(worker, o.Object));
    }
    // The final WHERE makes a repeat by the same worker change nothing. If w1 owns the object
    // since 100, w1 recording it at 200 leaves 100, while w2 at 200 becomes the owner since 200. A
    // new owner who gives no name keeps the stored one.
    tx.Exec(
        "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES (?, ?, ?, ?, ?, "
        "?) ON CONFLICT(object) DO UPDATE SET kind = excluded.kind, worker = excluded.worker, "
        "how = excluded.how, at = excluded.at, name = CASE WHEN excluded.name <> '' THEN "
        "excluded.name ELSE secretary_owned.name END WHERE secretary_owned.worker <> "
        "excluded.worker",
        o.Object, o.Kind, worker, how, now_ms, o.Name);
    if (o.Kind == "topic") KeepState(tx, "topic-seq:" + o.Object, std::to_string(o.Floor));
  }
}

// Unlike Record, this overwrites the row even for the same worker and takes the name even when it
// is empty.
void Moved(store::Tx& tx, const OwnedObject& o, std::string_view worker, int64_t at) {
  tx.Exec(
      "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES (?, ?, ?, "
      "'moved', ?, ?) ON CONFLICT (object) DO UPDATE SET kind = excluded.kind, worker = "
      "excluded.worker, how = excluded.how, at = excluded.at, name = excluded.name",
      o.Object, o.Kind, worker, at, o.Name);
  if (o.Kind == "topic") PutState(tx, "topic-seq:" + o.Object, std::to_string(o.Floor));
}

// SQL counts characters from 1, so position 11 is the first after the ten of "topic-seq:".
void DropTopicSeqs(store::Tx& tx) {
  tx.Exec(
      "DELETE FROM secretary_state WHERE key GLOB 'topic-seq:*' AND substr(key, 11) NOT IN "
      "(SELECT object FROM secretary_owned)");
}

// The closed marks are cut the same way: from "owned-closed:w1:x", position 14 on gives "w1:x",
// where the colon is third, so the first two characters, "w1", are the worker.
void DropUnfollowed(store::Tx& tx) {
  tx.Exec(
      "DELETE FROM secretary_owned WHERE worker NOT IN (SELECT session_id FROM "
      "secretary_followed)");
  // The worker of "owned-closed:<worker>:<name>" is the text up to the next ":".
  tx.Exec(
      "DELETE FROM secretary_state WHERE key GLOB 'owned-closed:*' AND substr(substr(key, 14), "
      "1, instr(substr(key, 14), ':') - 1) NOT IN (SELECT session_id FROM secretary_followed)");
  // Comes last because it keeps the marks of topics that still have an owner row, and the first
  // delete decides which those are.
  DropTopicSeqs(tx);
}

// The worker stays followed and its closed marks stay, so it can own other objects afterwards.
void Disown(store::Tx& tx, std::string_view worker) {
  tx.Exec("DELETE FROM secretary_owned WHERE worker = ?", worker);
  DropTopicSeqs(tx);
}

void LetGoClosed(store::Tx& tx, std::string_view worker, std::string_view object) {
  std::string name;
  // The name must be read before the row is deleted. When no row matches, the mark is still
  // written, under the object's key.
  tx.Query("SELECT name FROM secretary_owned WHERE worker = ? AND object = ?", {worker, object},
           [&](const store::Row& r) { name = r.Text(0); });
  if (name.empty()) name = object;
  tx.Exec("DELETE FROM secretary_owned WHERE worker = ? AND object = ?", worker, object);
  PutState(tx, Closed(worker, name), "1");
}

void Convert(store::Tx& tx, std::string_view from, std::string_view to, std::string_view name) {
  // An object has one row, so the one at the new key must make way before the update. When both
  // keys are equal this is skipped, as it would delete the very row to be renamed.
  if (from != to) tx.Exec("DELETE FROM secretary_owned WHERE object = ?", to);
  tx.Exec("UPDATE secretary_owned SET object = ?, name = ? WHERE object = ?", to, name, from);
}

std::optional<std::string> OwnerOf(store::Tx& tx, std::string_view key) {
  std::optional<std::string> out;
  tx.Query(
      "SELECT o.worker FROM secretary_owned o JOIN secretary_followed f ON f.session_id = "
      "o.worker WHERE o.object = ?",
      {key}, [&](const store::Row& r) { out = r.Text(0); });
  return out;
}

std::optional<Ownership> OwnedByKey(store::Tx& tx, std::string_view key) {
  return FirstOwned(tx, "o.object = ?", key);
}

std::optional<Ownership> OwnedByName(store::Tx& tx, std::string_view name) {
  return FirstOwned(tx, "o.name = ?", name);
}

std::map<std::string, std::vector<std::string>> OwnsOf(store::Tx& tx) {
  std::map<std::string, std::vector<std::string>> out;
  tx.Query(
      "SELECT o.worker, o.object, o.name FROM secretary_owned o JOIN secretary_followed f ON "
      "f.session_id = o.worker ORDER BY o.at, o.object",
      {}, [&](const store::Row& r) {
        // An object without a name is listed by its key.
        std::string name = r.Text(2);
        out[r.Text(0)].push_back(name.empty() ? r.Text(1) : std::move(name));
      });
  return out;
}

// There is no join here, so workers that are not followed are included, unlike in OwnsOf.
std::map<std::string, std::vector<std::string>> OwnedKeys(store::Tx& tx) {
  std::map<std::string, std::vector<std::string>> out;
  tx.Query("SELECT worker, object FROM secretary_owned ORDER BY worker, at, object", {},
           [&](const store::Row& r) { out[r.Text(0)].push_back(r.Text(1)); });
  return out;
}

std::vector<std::pair<std::string, std::string>> OwnedTopics(store::Tx& tx) {
  std::vector<std::pair<std::string, std::string>> out;
  tx.Query(
      "SELECT o.object, o.worker FROM secretary_owned o JOIN secretary_followed f ON "
      "f.session_id = o.worker WHERE o.kind = 'topic' ORDER BY o.at, o.object",
      {}, [&](const store::Row& r) { out.emplace_back(r.Text(0), r.Text(1)); });
  return out;
}

// True means the worker may take the pull request. A worker not followed or with a closed mark for
// the name is refused first; with no followed owner the answer is then true. If another worker has
// owned it since 100, a link at 150 gives true and one at 100 gives false; if the worker owns it
// already, the answer is false.
bool PullRequestUnowned(store::Tx& tx, std::string_view worker, std::string_view name,
                        int64_t linked_ms) {
  bool followed = false;
  tx.Query("SELECT 1 FROM secretary_followed WHERE session_id = ?", {worker},
           [&](const store::Row&) { followed = true; });
  if (!followed) return false;
  if (HasState(tx, Closed(worker, name))) return false;
  bool answer = true;
  tx.Query(
      "SELECT o.worker, o.at FROM secretary_owned o JOIN secretary_followed f ON f.session_id = "
      "o.worker WHERE o.object = ? OR o.name = ?",
      {name, name}, [&](const store::Row& r) {
        // A link newer than another worker's ownership takes the object over.
        answer = r.Text(0) != worker && r.Int64(1) < linked_ms;
      });
  return answer;
}

}  // namespace quav::secretary::dal
