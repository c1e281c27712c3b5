// The import of the person's past harness conversations: a preview lists what each configured
// harness keeps in its own history and what an import would do with each conversation; an
// import writes the chosen ones as archived sessions of this host, and a later import of a
// conversation that grew appends only its new turns.
//
// Nothing about a preview is kept here: the caller hands back the fingerprints it was given, and
// a paged preview carries its place in the cursor.
#include "app/module/session/dal/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/imports.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/queue.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A preview page holds 1 to this many history files.
constexpr int32_t kMaxPageFiles = 500;
// A text longer than this is cut where a character begins, at most kCutTo bytes kept.
constexpr size_t kMaxText = 262'144;
constexpr size_t kCutTo = 262'128;
constexpr char kCutMark[] = "\n[cut at import]";
// Characters (code points) of an imported title.
constexpr size_t kMaxTitle = 200;

constexpr char kNoFolder[] =
    "it records no folder (its working directory is empty or not absolute)";
constexpr char kNoMemory[] = "only a resident host keeps memory's register: run quav serve";
// The resident host itself without memory: telling it to run quav serve would send the person in
// a circle.
constexpr char kNoMemoryHere[] = "this host keeps no memory register: learning is not built in";

struct HistorySource {
  std::string harness;  // the harness name
  std::string adapter;  // its adapter's name
  std::shared_ptr<harness::Adapter> keep;
  harness::HistoryReader* reader = nullptr;
};

struct HistoryFile {
  const HistorySource* src = nullptr;
  std::string root;
  harness::HistoryFile file;
};

struct PastConversation {
  const HistorySource* src = nullptr;
  std::string file;
  harness::History h;
  api::ImportStatus status = api::ImportStatus::UNSPECIFIED;
  std::string why;
  std::string workdir;
  std::string session;
  std::string home;                         // EMPTY only: the clean absolute recorded folder
  std::vector<harness::HistoryTurn> turns;  // what an import writes
  std::string fingerprint;

  // The conversation's key on the wire: its id, or the file of an unreadable one without id.
  const std::string& key() const { return h.Conversation.empty() ? file : h.Conversation; }
  std::string importKey() const { return src->adapter + ":" + h.Conversation; }
};

struct ImportPage {
  std::vector<HistoryFile> files;
  int32_t listed = 0;
  int32_t read = 0;
  std::optional<std::string> next;
};

// The content of a preview cursor: the filter it was made under and the last file it covered.
struct PageCursor {
  int64_t v = 0;
  std::string w;  // the harness filter
  int64_t t = 0;  // the file's modification time, nanoseconds since the epoch
  std::string h;  // its harness
  std::string p;  // its path
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"v", &PageCursor::v},
      base::record_json::Member{"w", &PageCursor::w},
      base::record_json::Member{"t", &PageCursor::t},
      base::record_json::Member{"h", &PageCursor::h},
      base::record_json::Member{"p", &PageCursor::p},
  };
};

int64_t Nanos(base::Time t) { return t.time_since_epoch().count(); }

// The later modification time first; equal times by harness, then path.
bool NewerFirst(const HistoryFile& a, const HistoryFile& b) {
  const int64_t ta = Nanos(a.file.Modified), tb = Nanos(b.file.Modified);
  if (ta != tb) return ta > tb;
  if (a.src->harness != b.src->harness) return a.src->harness < b.src->harness;
  return a.file.Path < b.file.Path;
}

// The request's harness names sorted by bytes.
std::vector<std::string> SortedNames(const api::ImportConversationsRequest& req) {
  std::vector<std::string> names = req.Harnesses.value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

std::string FilterText(const api::ImportConversationsRequest& req) {
  return fmt::format("{}", fmt::join(SortedNames(req), ","));
}

// The cursor of a page's last file.
std::string CursorAfter(const std::string& filter, const HistoryFile& f) {
  PageCursor c{1, filter, Nanos(f.file.Modified), f.src->harness, f.file.Path};
  std::string out;
  base::AppendBase64RawURL(out, base::record_json::Encode(c));
  return out;
}

ImportPage PageOf(const api::ImportConversationsRequest& req,
                  const std::vector<HistoryFile>& listing) {
  const int32_t limit = *req.Limit;
  if (limit < 1 || limit > kMaxPageFiles) throw fail::SessionLimitOutOfRange(kMaxPageFiles);
  const std::string filter = FilterText(req);
  std::vector<HistoryFile> files = listing;
  std::sort(files.begin(), files.end(), NewerFirst);
  size_t start = 0;
  if (req.Cursor && !req.Cursor->empty()) {
    PageCursor c;
    std::string raw;
    bool ok = base::DecodeBase64RawURL(*req.Cursor, raw);
    if (ok) {
      try {
        base::record_json::ReadOptions o;
        o.skip_unknown = true;
        c = base::record_json::Decode<PageCursor>(raw, o);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok || c.v != 1 || c.w != filter) throw fail::SessionCursorDoesNotBelongListing();
    // The first file not ordered before the cursor's; a page starts after the last one given,
    // whatever files came or went meanwhile.
    auto before = [&](const HistoryFile& f) {
      const int64_t t = Nanos(f.file.Modified);
      if (t != c.t) return t > c.t;
      if (f.src->harness != c.h) return f.src->harness < c.h;
      return f.file.Path < c.p;
    };
    auto it = std::partition_point(files.begin(), files.end(), before);
    if (it != files.end() && Nanos(it->file.Modified) == c.t && it->src->harness == c.h &&
        it->file.Path == c.p) {
      ++it;
    }
    start = static_cast<size_t>(it - files.begin());
  }
  const size_t end = std::min(start + static_cast<size_t>(limit), files.size());
  ImportPage page;
  page.listed = static_cast<int32_t>(files.size());
  page.read = static_cast<int32_t>(end);
  page.files.assign(files.begin() + static_cast<std::ptrdiff_t>(start),
                    files.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < files.size() && end > start) page.next = CursorAfter(filter, files[end - 1]);
  return page;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The title with every run of white space and control characters made one space, none at the
// ends, at most kMaxTitle characters.
std::string ImportTitle(std::string_view title) {
  std::string out;
  size_t chars = 0;
  bool gap = false;
  for (size_t i = 0; i < title.size();) {
    base::Rune r = base::DecodeRune(title.substr(i));
    const std::string_view bytes = title.substr(i, r.size);
    i += r.size;
    if (base::IsUnicodeSpace(r.value) || IsControl(r.value)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      if (chars == kMaxTitle) break;
      out += ' ';
      ++chars;
      gap = false;
    }
    if (chars == kMaxTitle) break;
    out.append(bytes);
    ++chars;
  }
  // The cut may end on the space that joined two words.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text, cut where a character begins when it is longer than the store keeps of an import.
std::string Cut(const std::string& text) {
  if (text.size() <= kMaxText) return text;
  size_t n = kCutTo;
  // Back up over continuation bytes so the kept text ends before a character begins.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n) + kCutMark;
}

// The forms a folder is compared in: none for a relative path; the cleaned path, and the path
// with its links resolved when that differs.
std::vector<std::string> Folders(const std::string& path) {
  if (!base::IsAbsPath(path)) return {};
  std::vector<std::string> out{base::CleanPath(path)};
  std::string real = RealFolder(path);
  if (real != out[0]) out.push_back(std::move(real));
  return out;
}

// Whether folder a is b or lies below it, in any of their forms.
bool Under(const std::string& a, const std::string& b) {
  for (const std::string& fa : Folders(a)) {
    for (const std::string& fb : Folders(b)) {
      if (fa == fb) return true;
      std::string prefix = fb;
      if (!prefix.ends_with('/')) prefix += '/';
      if (fa.starts_with(prefix)) return true;
    }
  }
  return false;
}

std::string OwnFolder(const std::string& cwd) {
  return base::IsAbsPath(cwd) ? base::CleanPath(cwd) : std::string();
}

// Why a conversation cannot be imported, in the words its refusal gives.
std::string StatusWords(const PastConversation& c) {
  switch (c.status) {
    case api::ImportStatus::ALREADY:
      return "imported already, with no new turn";
    case api::ImportStatus::HOSTED:
      return "quav ran it, or it was continued in quav";
    case api::ImportStatus::EMPTY:
      return "it has no complete turn";
    case api::ImportStatus::UNREADABLE:
      return "unreadable: " + c.why;
    default:
      return std::string(api::String(c.status));
  }
}

std::string FingerprintOf(const PastConversation& c, api::ImportStatus as,
                          const std::string& folder) {
  std::string text;
  base::json::Writer w(text);
  w.BeginObject();
  w.Key("harness");
  w.String(c.src->harness);
  w.Key("conversation");
  w.String(c.key());
  w.Key("status");
  w.Int(static_cast<int64_t>(as));
  w.Key("workdir");
  w.String(folder);
  w.EndObject();
  return base::Sha256Hex(text);
}

std::string Fingerprint(const PastConversation& c) {
  api::ImportStatus status = c.status;
  std::string folder = c.workdir;
  if (c.status == api::ImportStatus::ALREADY) {
    // Gaining turns (ALREADY to GROWN) keeps the fingerprint.
    status = api::ImportStatus::GROWN;
  } else if (c.status == api::ImportStatus::EMPTY) {
    // A first complete turn in the same folder (EMPTY to NEW) keeps it too.
    if (!c.home.empty()) {
      status = api::ImportStatus::NEW;
      folder = c.home;
    } else {
      status = api::ImportStatus::UNREADABLE;
      folder.clear();
    }
  }
  return FingerprintOf(c, status, folder);
}

// Whether a preview's fingerprint holds for what the store keeps of a conversation now. One
// that the store holds (ALREADY or GROWN) matches its own fingerprint, and also the one it had
// before its session was written, NEW in the folder that session keeps: an import of that
// preview, perhaps an earlier try of this very request cut short after writing it, wrote it as
// the preview said it would.
bool FingerprintHolds(const PastConversation& c, const std::string& seen) {
  if (seen == c.fingerprint) return true;
  const bool held = c.status == api::ImportStatus::ALREADY || c.status == api::ImportStatus::GROWN;
  return held && !c.workdir.empty() && seen == FingerprintOf(c, api::ImportStatus::NEW, c.workdir);
}

std::string ListingFingerprint(const api::ImportConversationsRequest& req,
                               const std::vector<PastConversation>& all) {
  std::vector<const PastConversation*> items;
  for (const PastConversation& c : all) items.push_back(&c);
  std::sort(items.begin(), items.end(), [](const PastConversation* a, const PastConversation* b) {
    return std::tie(a->src->harness, a->key()) < std::tie(b->src->harness, b->key());
  });
  std::string text;
  base::json::Writer w(text);
  w.BeginObject();
  w.Key("op");
  w.String("ImportConversations");
  w.Key("harnesses");
  if (req.Harnesses && !req.Harnesses->empty()) {
    w.BeginArray();
    for (const std::string& n : SortedNames(req)) w.String(n);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("conversations");
  w.BeginArray();
  for (const PastConversation* c : items) {
    w.BeginObject();
    w.Key("harness");
    w.String(c->src->harness);
    w.Key("conversation");
    w.String(c->key());
    w.Key("fingerprint");
    w.String(c->fingerprint);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return base::Sha256Hex(text);
}

void CheckChoices(const api::ImportConversationsRequest& req) {
  if (!req.Conversations || req.Conversations->empty()) {
    throw fail::SessionImportNamesNoConversations();
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::shared_ptr<api::ImportChoice>& c : *req.Conversations) {
    if (!c || c->Harness.empty() || c->Conversation.empty()) {
      throw fail::SessionEachChosenConversationNamesHarness();
    }
    if (!seen.emplace(c->Harness, c->Conversation).second) {
      throw fail::SessionConversationHarnessChosenTwice(c->Conversation, c->Harness);
    }
  }
}

base::Time TurnEnd(const harness::HistoryTurn& t) {
  return t.Ended != base::Time{} ? t.Ended : t.Started;
}

// When the conversation began: the history's start, else its first turn's.
base::Time StartOf(const harness::History& h) {
  if (h.Started != base::Time{}) return h.Started;
  return h.Turns.empty() ? base::Time{} : h.Turns.front().Started;
}

}  // namespace

// The steps of one preview or import, over the imports' insides.
class PastImport {
 public:
  PastImport(Imports& s, const base::Context& ctx, const api::ImportConversationsRequest& req)
      : s_(s), ctx_(ctx), req_(req), preview_(req.Preview.value_or(false)) {}

  api::ImportConversationsResult Run();

 private:
  // The rows an import writes for one conversation's new turns.
  struct Written {
    std::vector<model::Turn> turns;
    std::vector<model::Message> messages;
  };

  void historySources();
  std::vector<HistoryFile> listPast();
  std::vector<PastConversation> readPast(const std::vector<HistoryFile>& files);
  void judge(store::Tx& tx, PastConversation& c);
  std::vector<PastConversation*> pickedFrom(std::vector<PastConversation>& all);
  std::vector<std::string> importOne(PastConversation& c, base::Time at);
  Written importedTurns(const std::string& session_id, const std::string& runtime_id, int64_t k,
                        int64_t q, const std::vector<harness::HistoryTurn>& turns);
  void learnPast(const std::map<std::string, std::vector<std::string>>& learn,
                 api::ImportConversationsResult& r);
  static std::shared_ptr<api::ImportedConversation> packed(const PastConversation& c);
  // Whether a worker keeps the texts of a history it read: only an import's chosen
  // conversations need them, so a large history is not held whole in memory.
  bool keepsText(const HistorySource& src, const harness::History& h) const;

  Imports& s_;
  const base::Context& ctx_;
  const api::ImportConversationsRequest& req_;
  const bool preview_;
  std::vector<std::unique_ptr<HistorySource>> sources_;
  std::set<std::pair<std::string, std::string>> chosen_;  // (harness, conversation)
};

void PastImport::historySources() {
  std::vector<harness::Info> table;
  if (s_.opt_.Harnesses != nullptr) {
    try {
      table = s_.opt_.Harnesses->List(s_.core_.launcherScope());
    } catch (...) {
      throw fail::SessionHarnessTableCannotRead(base::TextOf(std::current_exception()));
    }
  }
  auto readerOf = [&](const harness::Info& i)
      -> std::pair<std::shared_ptr<harness::Adapter>, harness::HistoryReader*> {
    std::shared_ptr<harness::Adapter> a =
        s_.opt_.Adapters != nullptr ? s_.opt_.Adapters->Find(i.Adapter) : nullptr;
    return {a, harness::Capability<harness::HistoryReader>(a)};
  };
  const std::vector<std::string> names = req_.Harnesses.value_or(std::vector<std::string>{});
  std::set<std::string> named;
  for (const std::string& n : names) {
    if (!named.insert(n).second) throw fail::SessionHarnessNamedTwice(n);
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const harness::Info& i) { return i.Name == n; });
    if (it == table.end()) throw fail::SessionImportHarnessNotConfigured(n);
    if (readerOf(*it).second == nullptr) throw fail::SessionHarnessKeepsNoHistoryHost(n);
  }
  std::set<std::string> adapters;
  for (const harness::Info& i : table) {
    auto [adapter, reader] = readerOf(i);
    if (reader == nullptr) continue;
    if (!named.empty() && !named.contains(i.Name)) continue;
    // One source per adapter: harnesses on one adapter share its history and its imports.
    if (!adapters.insert(i.Adapter).second) continue;
    auto src = std::make_unique<HistorySource>();
    src->harness = i.Name;
    src->adapter = i.Adapter;
    src->keep = adapter;
    src->reader = reader;
    sources_.push_back(std::move(src));
  }
}

std::vector<HistoryFile> PastImport::listPast() {
  std::vector<HistoryFile> out;
  for (const std::unique_ptr<HistorySource>& src : sources_) {
    std::string root;
    try {
      root = src->reader->HistoryRoot();
    } catch (...) {
      throw fail::SessionHistoryHarnessCannotFound(src->harness,
                                                   base::TextOf(std::current_exception()));
    }
    std::vector<harness::HistoryFile> files;
    try {
      files = src->reader->HistoryFiles(root);
    } catch (...) {
      throw fail::SessionHistoryHarnessCannotListed(src->harness,
                                                    base::TextOf(std::current_exception()));
    }
    for (harness::HistoryFile& f : files) out.push_back({src.get(), root, std::move(f)});
  }
  return out;
}

bool PastImport::keepsText(const HistorySource& src, const harness::History& h) const {
  return !preview_ && chosen_.contains({src.harness, h.Conversation});
}

std::vector<PastConversation> PastImport::readPast(const std::vector<HistoryFile>& files) {
  struct Slot {
    std::optional<harness::History> h;
    std::exception_ptr err;
  };
  std::vector<Slot> slots(files.size());
  if (!files.empty()) {
    const size_t half = std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
    const size_t workers = std::min(files.size(), half);
    // Positions are handed over one at a time, so an ended context stops the reading at once.
    base::Queue<size_t> positions(1);
    base::Tasks tasks;
    for (size_t w = 0; w < workers; ++w) {
      tasks.Start([&](std::stop_token) {
        while (std::optional<size_t> i = positions.Pop()) {
          const HistoryFile& f = files[*i];
          try {
            harness::History h = f.src->reader->ReadHistory(f.root, f.file.Path);
            if (!keepsText(*f.src, h)) {
              for (harness::HistoryTurn& t : h.Turns) {
                t.Person.clear();
                t.Person.shrink_to_fit();
                t.Agent.clear();
                t.Agent.shrink_to_fit();
              }
            }
            slots[*i].h = std::move(h);
          } catch (...) {
            slots[*i].err = std::current_exception();
          }
        }
      });
    }
    for (size_t i = 0; i < files.size() && !ctx_.Done(); ++i) {
      if (!positions.Push(i, ctx_)) break;
    }
    positions.Close();
    tasks.Close();
  }
  if (ctx_.Done()) throw base::ContextError(ctx_);

  std::vector<PastConversation> out;
  std::map<std::string, size_t> at;  // import key to its place in out
  for (size_t i = 0; i < files.size(); ++i) {
    const HistoryFile& f = files[i];
    Slot& slot = slots[i];
    if (slot.err) {
      if (base::Is(slot.err, harness::ErrNoPersonConversation)) continue;
      PastConversation c;
      c.src = f.src;
      c.file = f.file.Path;
      c.status = api::ImportStatus::UNREADABLE;
      c.why = base::TextOf(slot.err);
      out.push_back(std::move(c));
      continue;
    }
    PastConversation c;
    c.src = f.src;
    c.file = f.file.Path;
    c.h = std::move(*slot.h);
    const std::string key = c.importKey();
    auto [it, fresh] = at.emplace(key, out.size());
    if (fresh) {
      out.push_back(std::move(c));
    } else if (c.h.Turns.size() > out[it->second].h.Turns.size()) {
      // Two files of one conversation: the longer history stands, in the earlier one's place.
      out[it->second] = std::move(c);
    }
  }
  return out;
}

void PastImport::judge(store::Tx& tx, PastConversation& c) {
  if (c.status == api::ImportStatus::UNREADABLE) return;
  const harness::History& h = c.h;
  const bool hosted = dal::ConversationHosted(tx, h.Conversation) ||
                      (!s_.opt_.DataDir.empty() && Under(h.Cwd, s_.opt_.DataDir));
  if (hosted) {
    c.status = api::ImportStatus::HOSTED;
    return;
  }
  if (h.Turns.empty()) {
    c.status = api::ImportStatus::EMPTY;
    c.home = OwnFolder(h.Cwd);
    return;
  }
  if (std::optional<model::Session> held = dal::SessionByImportKey(tx, c.importKey())) {
    c.status = api::ImportStatus::ALREADY;
    c.workdir = held->Workdir;
    c.session = held->ID;
    const dal::ImportedTurnIDs ids = dal::ImportedTurns(tx, held->RuntimeID);
    for (const harness::HistoryTurn& t : h.Turns) {
      if (!ids.NativeIDs.contains(t.NativeID)) c.turns.push_back(t);
    }
    if (!c.turns.empty()) c.status = api::ImportStatus::GROWN;
    return;
  }
  c.workdir = OwnFolder(h.Cwd);
  if (c.workdir.empty()) {
    c.status = api::ImportStatus::UNREADABLE;
    c.why = kNoFolder;
    return;
  }
  c.status = api::ImportStatus::NEW;
  c.turns = h.Turns;
}

std::vector<PastConversation*> PastImport::pickedFrom(std::vector<PastConversation>& all) {
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (size_t i = 0; i < all.size(); ++i)
    index.emplace(std::pair{all[i].src->harness, all[i].key()}, i);
  std::vector<bool> picked(all.size());
  for (const std::shared_ptr<api::ImportChoice>& choice : *req_.Conversations) {
    auto it = index.find({choice->Harness, choice->Conversation});
    if (it == index.end()) {
      throw fail::SessionConversationHarnessNotHistoryPreview(choice->Conversation,
                                                              choice->Harness);
    }
    const PastConversation& c = all[it->second];
    if (choice->Fingerprint && !FingerprintHolds(c, *choice->Fingerprint)) {
      throw fail::SessionConversationHarnessChangedSincePreview(choice->Conversation,
                                                                choice->Harness);
    }
    // A conversation stored whole already, say by an earlier try of this request that was cut
    // after writing it, is done: it is answered as held and nothing more is written for it.
    const bool done = c.status == api::ImportStatus::ALREADY;
    if (!done && c.status != api::ImportStatus::NEW && c.status != api::ImportStatus::GROWN) {
      throw fail::SessionConversationHarnessHasNothingImport(choice->Conversation, choice->Harness,
                                                             StatusWords(c));
    }
    picked[it->second] = true;
  }
  std::vector<PastConversation*> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (picked[i]) out.push_back(&all[i]);
  }
  return out;
}

PastImport::Written PastImport::importedTurns(const std::string& session_id,
                                              const std::string& runtime_id, int64_t k, int64_t q,
                                              const std::vector<harness::HistoryTurn>& turns) {
  Written out;
  for (size_t i = 0; i < turns.size(); ++i) {
    const harness::HistoryTurn& h = turns[i];
    const std::string n = std::to_string(k + static_cast<int64_t>(i) + 1);
    const base::Time e = TurnEnd(h);
    model::Turn t;
    t.ID = s_.core_.newID("tu_");
    auto message = [&](std::string ext, model::Author author, const std::string& text,
                       base::Time at, int64_t seq) {
      model::Message m;
      m.ID = s_.core_.newID("ms_");
      m.SessionID = session_id;
      m.RuntimeID = runtime_id;
      m.ExtID = std::move(ext);
      m.TurnID = t.ID;
      m.Author = author;
      m.Text = Cut(text);
      m.Revision = 1;
      m.Final = true;
      m.CreatedAt = at;
      m.UpdatedAt = at;
      m.Seq = seq;
      out.messages.push_back(std::move(m));
    };
    message("p" + n, model::Author::kPerson, h.Person, h.Started, q + 1);
    int64_t last = q + 1;
    if (!h.Agent.empty()) {
      message("a" + n, model::Author::kAgent, h.Agent, e, q + 2);
      last = q + 2;
    }
    t.SessionID = session_id;
    t.RuntimeID = runtime_id;
    t.ExtID = "t" + n;
    t.NativeID = h.NativeID;
    t.OpenedAt = h.Started;
    t.EndedAt = e;
    t.State = model::TurnState::kEnded;
    t.Seq = last + 1;
    if (h.State == harness::HistoryNoReply || h.Agent.empty()) {
      t.State = model::TurnState::kFailed;
      t.Error = h.Error.empty() ? std::string("interrupted") : h.Error;
    }
    q = t.Seq;
    out.turns.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> PastImport::importOne(PastConversation& c, base::Time at) {
  std::vector<std::string> ids;
  s_.st_->Commit([&](store::Tx& tx) {
    ids.clear();
    std::optional<model::Session> held = dal::SessionByImportKey(tx, c.importKey());
    if (!held && c.status != api::ImportStatus::NEW) {
      // Its session went since judging: nothing to append to.
      c.session.clear();
      c.turns.clear();
      return;
    }
    Written w;
    if (!held) {
      const harness::History& h = c.h;
      model::Session s;
      s.ID = s_.core_.newID("se_");
      s.Title = ImportTitle(h.Title);
      if (s.Title.empty()) s.Title = DefaultTitle(c.src->harness, StartOf(h));
      s.Harness = c.src->harness;
      s.Model = h.Model;
      s.Workdir = c.workdir;
      s.State = model::State::kArchived;
      s.Version = 1;
      s.Generation = 1;
      s.Origin = model::kOriginImported;
      s.ImportKey = c.importKey();
      s.CreatedAt = StartOf(h);
      s.UpdatedAt = TurnEnd(c.turns.back());
      s.ArchivedAt = at;
      model::Runtime rt;
      rt.ID = s_.core_.newID("rt_");
      rt.SessionID = s.ID;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      rt.Stopped = true;
      rt.StartedAt = c.turns.front().Started;
      rt.ObservedAt = s.UpdatedAt;
      rt.ExitedAt = s.UpdatedAt;
      s.RuntimeID = rt.ID;
      w = importedTurns(s.ID, rt.ID, 0, 0, c.turns);
      dal::InsertImported(tx, s, rt, h.Conversation, w.turns, w.messages);
      c.session = s.ID;
    } else {
      model::Session s = *held;
      c.session = s.ID;
      const dal::ImportedTurnIDs have = dal::ImportedTurns(tx, s.RuntimeID);
      const int64_t seq = dal::HistSeq(tx, s.ID);
      std::vector<harness::HistoryTurn> fresh;
      for (const harness::HistoryTurn& t : c.turns) {
        if (!have.NativeIDs.contains(t.NativeID)) fresh.push_back(t);
      }
      c.turns = fresh;
      if (fresh.empty()) return;
      w = importedTurns(s.ID, s.RuntimeID, have.Highest, seq, fresh);
      s.UpdatedAt = TurnEnd(fresh.back());
      s.Version += 1;
      dal::UpdateSession(tx, s);
      dal::AppendImported(tx, s.ID, w.turns, w.messages);
    }
    for (const model::Turn& t : w.turns) ids.push_back(t.ID);
  });
  return ids;
}

void PastImport::learnPast(const std::map<std::string, std::vector<std::string>>& learn,
                           api::ImportConversationsResult& r) {
  if (s_.opt_.Memory == nullptr) {
    r.NotLearned = s_.opt_.ServeOps ? kNoMemoryHere : kNoMemory;
    return;
  }
  port::MemorySource::Learned got;
  try {
    got = s_.opt_.Memory->LearnPast(s_.ctx_, learn);
  } catch (const std::exception& e) {
    s_.log_.Warn("session import: the turns could not be queued for learning",
                 {base::log::Err("err", e)});
    got = {0, 0, e.what()};
  }
  if (!got.NotLearned.empty()) {
    r.NotLearned = got.NotLearned;
    return;
  }
  r.Queued = got.Queued;
  r.Spans = got.Spans;
}

std::shared_ptr<api::ImportedConversation> PastImport::packed(const PastConversation& c) {
  auto out = std::make_shared<api::ImportedConversation>();
  out->Harness = c.src->harness;
  out->Conversation = c.key();
  out->Title = ImportTitle(c.h.Title);
  out->Folder = c.h.Cwd;
  if (c.h.Started != base::Time{}) out->StartedAt = hostcontract::Timestamp(c.h.Started);
  const bool importable =
      c.status == api::ImportStatus::NEW || c.status == api::ImportStatus::GROWN;
  out->Turns = importable ? static_cast<int32_t>(c.turns.size()) : 0;
  out->Status = c.status;
  if (!c.session.empty()) out->SessionID = c.session;
  if (!c.why.empty()) out->Why = c.why;
  const bool has_folder = importable || c.status == api::ImportStatus::ALREADY;
  if (has_folder && !c.workdir.empty()) out->Workdir = c.workdir;
  out->Fingerprint = c.fingerprint;
  if (!c.h.Model.empty()) out->Model = c.h.Model;
  return out;
}

api::ImportConversationsResult PastImport::Run() {
  const std::string command_id = hostcontract::CommandID(req_.WriteMeta.get());
  std::string payload;
  receipt::Commands::Claim claim;
  if (!preview_) {
    CheckChoices(req_);
    for (const std::shared_ptr<api::ImportChoice>& c : *req_.Conversations) {
      chosen_.emplace(c->Harness, c->Conversation);
    }
    payload = receipt::PayloadOf(req_);
    claim = s_.commands_.Take(command_id, payload);
  }
  std::lock_guard importing(s_.importing_);
  if (!preview_) {
    if (auto stored =
            s_.commands_.receipts().Replay<api::ImportConversationsResult>(command_id, payload)) {
      return *stored;
    }
  }

  historySources();
  std::vector<HistoryFile> files = listPast();
  std::optional<ImportPage> page;
  if (preview_ && req_.Limit) {
    page = PageOf(req_, files);
    files = page->files;
  }
  std::vector<PastConversation> all = readPast(files);
  try {
    s_.st_->Read([&](store::Tx& tx) {
      for (PastConversation& c : all) judge(tx, c);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  for (PastConversation& c : all) c.fingerprint = Fingerprint(c);
  if (!page) {
    std::stable_sort(all.begin(), all.end(),
                     [](const PastConversation& a, const PastConversation& b) {
                       if (a.src->harness != b.src->harness) return a.src->harness < b.src->harness;
                       const base::Time sa = a.h.Started, sb = b.h.Started;
                       if (sa != sb) return sa < sb;
                       return a.key() < b.key();
                     });
  }
  std::vector<PastConversation*> picked;
  if (preview_) {
    for (PastConversation& c : all) picked.push_back(&c);
  } else {
    picked = pickedFrom(all);
  }

  api::ImportConversationsResult r;
  r.Preview = preview_;
  r.Fingerprint = ListingFingerprint(req_, all);
  r.Conversations.emplace();  // written as [] when there is none
  const base::Time at = s_.core_.now();
  std::map<std::string, std::vector<std::string>> learn;
  for (PastConversation* c : picked) {
    if (!preview_ && c->status != api::ImportStatus::ALREADY) {
      std::vector<std::string> ids;
      try {
        ids = importOne(*c, at);
      } catch (...) {
        std::exception_ptr err = std::current_exception();
        if (!learn.empty()) {
          api::ImportConversationsResult ignored;
          learnPast(learn, ignored);
        }
        std::rethrow_exception(hostcontract::StoreErr(err));
      }
      if (!ids.empty()) {
        s_.core_.notify(c->session);
        std::vector<std::string>& kept = learn[c->session];
        kept.insert(kept.end(), ids.begin(), ids.end());
      }
    }
    if (c->status == api::ImportStatus::NEW && (preview_ || !c->session.empty())) ++r.Sessions;
    r.Turns += static_cast<int32_t>(c->turns.size());
    r.Conversations->push_back(packed(*c));
  }

  if (!preview_) {
    if (!learn.empty()) learnPast(learn, r);
    api::ImportConversationsResult stored;
    const auto write = [&](store::Tx&) {
      api::ImportConversationsResult out = r;
      out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
      return out;
    };
    stored =
        s_.commands_.receipts().Written<api::ImportConversationsResult>(command_id, payload, write);
    return stored;
  }
  if (page) {
    r.Files = page->listed;
    r.FilesRead = page->read;
    r.NextCursor = page->next;
  }
  return r;
}

api::ImportConversationsResult Imports::ImportConversations(
    const base::Context& ctx, const api::ImportConversationsRequest& req) {
  return PastImport(*this, ctx, req).Run();
}

}  // namespace quav::session::service
