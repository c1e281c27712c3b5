/*
 * Holds long, growing message texts in memory so that a message's row takes the whole text only
 * now and then. A write pass runs begin, then update and due, then commit or rollback, with undo_
 * carrying the state to return to. Readers use fill to get the text that belongs to their row's
 * revision. The state is shared under mu_, which touch and replace expect their caller to hold.
 */
#include "app/module/session/service/live_texts.h"

#include <algorithm>

namespace quav::session::service {

void LiveTexts::begin() {
  std::lock_guard lock(mu_);
  undo_.clear();
  touched_.clear();
  for (auto it = texts_.begin(); it != texts_.end();) {
    Text& t = it->second;
    // With since empty, an entry not updated is marked settled by one begin and erased by the
    // next. While since is set it stays, as its row still lacks the newest text.
    if (t.settled) {
      it = texts_.erase(it);
      continue;
    }
    t.before.reset();
    if (!t.since) t.settled = true;
    ++it;
  }
}

void LiveTexts::touch(const std::string& id, const Text* t) {
  // Only the first touch in a pass records anything. Lengths suffice for undoing appends, which
  // grow text and revisions at the end.
  if (!touched_.insert(id).second) return;
  Undo u;
  u.id = id;
  u.existed = t != nullptr;
  if (t != nullptr) {
    u.length = t->text.size();
    u.revisions = t->revisions.size();
    u.since = t->since;
  }
  undo_.push_back(std::move(u));
}

void LiveTexts::replace(Text& t, std::string text) {
  // A second replace in the same pass must not overwrite before, or rollback would lose the text
  // the pass began with.
  if (!t.before) {
    t.before.emplace(std::move(t.text), std::move(t.revisions));
  }
  t.text = std::move(text);
  t.revisions.clear();
}

bool LiveTexts::update(model::Message& m, std::string_view text, bool append, bool final,
                       base::Time now) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(m.ID);
  Text* t = it == texts_.end() ? nullptr : &it->second;
  if (t == nullptr && (!append || final || m.Text.size() + text.size() < kWholeBelow)) {
    // Nothing held of it, and nothing to hold: the row takes the whole text.
    if (append) {
      m.Text += text;
    } else {
      m.Text = text;
    }
    return true;
  }
  touch(m.ID, t);
  // The caller has already raised m.Revision, so this is the revision of the row's text.
  const int32_t was = m.Revision - 1;
  if (t == nullptr) {
    t = &texts_[m.ID];
    t->ext = m.ExtID;
    t->text = std::move(m.Text);
    t->revisions.emplace_back(was, t->text.size());
  } else if (t->revisions.empty() || t->revisions.back().first != was) {
    // Not the revision the row had: the row's text is the one to go on from.
    replace(*t, std::move(m.Text));
    t->revisions.emplace_back(was, t->text.size());
  }
  t->settled = false;
  if (append) {
    t->text += text;
  } else {
    replace(*t, std::string(text));
  }
  t->revisions.emplace_back(m.Revision, t->text.size());
  const bool write =
      final || !append || t->text.size() < kWholeBelow || (t->since && now - *t->since >= kPace);
  if (write) {
    m.Text = t->text;
    t->since.reset();
    return true;
  }
  // The pace runs from the first append the row lacks, so a steady stream cannot put the write
  // off. On false, m.Text may have been moved from and must not be stored.
  if (!t->since) t->since = now;
  return false;
}

bool LiveTexts::holds(const std::string& id, int32_t revision) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(id);
  if (it == texts_.end()) return false;
  const std::deque<std::pair<int32_t, size_t>>& r = it->second.revisions;
  return !r.empty() && r.back().first == revision;
}

std::vector<std::pair<std::string, std::string>> LiveTexts::due(base::Time now, bool all) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [id, t] : texts_) {
    if (!t.since || (!all && now - *t.since < kPace)) continue;
    // Touched before since is cleared, so that a rollback makes the text due again.
    touch(id, &t);
    out.emplace_back(id, t.text);
    t.since.reset();
  }
  return out;
}

void LiveTexts::commit() {
  std::lock_guard lock(mu_);
  for (const Undo& u : undo_) {
    auto it = texts_.find(u.id);
    if (it == texts_.end()) continue;
    std::deque<std::pair<int32_t, size_t>>& r = it->second.revisions;
    // Trimming waits for commit because rollback cuts revisions by their count from the front.
    if (r.size() > kRevisions) r.erase(r.begin(), r.end() - kRevisions);
  }
  undo_.clear();
  touched_.clear();
}

void LiveTexts::rollback() {
  std::lock_guard lock(mu_);
  for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
    auto it = texts_.find(u->id);
    if (it == texts_.end()) continue;
    if (!u->existed) {
      texts_.erase(it);
      continue;
    }
    Text& t = it->second;
    // Restored before the cut, since before may include appends of this pass: 100 bytes, 20
    // appended, then replaced, leaves 120 here, and the resize returns to 100.
    if (t.before) {
      t.text = std::move(t.before->first);
      t.revisions = std::move(t.before->second);
      t.before.reset();
    }
    t.text.resize(u->length);
    t.revisions.resize(u->revisions);
    t.since = u->since;
  }
  undo_.clear();
  touched_.clear();
}

std::optional<base::Time> LiveTexts::next() const {
  std::lock_guard lock(mu_);
  std::optional<base::Time> out;
  for (const auto& [id, t] : texts_) {
    if (t.since && (!out || *t.since + kPace < *out)) out = *t.since + kPace;
  }
  return out;
}

std::optional<base::Time> LiveTexts::dueOf(std::string_view ext_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : texts_) {
    if (t.since && t.ext == ext_id) return *t.since + kPace;
  }
  return std::nullopt;
}

void LiveTexts::later(base::Time now) {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : texts_) {
    if (t.since) t.since = now;
  }
}

void LiveTexts::fill(model::Message& m) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(m.ID);
  if (it == texts_.end()) return;
  const Text& t = it->second;
  auto at = [&m](const std::deque<std::pair<int32_t, size_t>>& revisions) -> std::optional<size_t> {
    for (const auto& [revision, length] : revisions) {
      if (revision == m.Revision) return length;
    }
    return std::nullopt;
  };
  // With revisions (4, 100) and (5, 120), a message read at revision 4 gets the first 100 bytes.
  // If no revision matches, m.Text stays as it came.
  if (std::optional<size_t> n = at(t.revisions)) {
    m.Text.assign(t.text, 0, *n);
  } else if (t.before) {
    if (std::optional<size_t> b = at(t.before->second)) m.Text.assign(t.before->first, 0, *b);
  }
}

}  // namespace quav::session::service
