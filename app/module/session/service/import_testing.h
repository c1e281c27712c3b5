// A harness adapter whose history is a folder of small JSON files, one past conversation each,
// for the tests and the benchmark of the import of past conversations; and the writer of those
// files.
//
// A file holds {"conversation", "cwd", "title", "started", "model", "none", "turns": [{"id",
// "person", "agent", "started", "ended", "state", "error"}]}, times in Unix milliseconds;
// "none": true stands for a file without a conversation of the person. A file that does not
// read as that is unreadable, with the reader's words.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/error.h"
#include "base/file.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::session::service::testing {

struct PastTurn {
  std::string id;
  std::string person;
  std::string agent;
  base::Time started{};
  base::Time ended{};
  int state = harness::HistoryReplied;
  std::string error;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"id", &PastTurn::id},
      base::record_json::Member{"person", &PastTurn::person},
      base::record_json::Member{"agent", &PastTurn::agent},
      base::record_json::Member{"started", &PastTurn::started, base::record_json::kUnixMillis},
      base::record_json::Member{"ended", &PastTurn::ended, base::record_json::kUnixMillis},
      base::record_json::Member{"state", &PastTurn::state},
      base::record_json::Member{"error", &PastTurn::error},
  };
};

struct PastFile {
  std::string conversation;
  std::string cwd;
  std::string title;
  base::Time started{};
  std::string model;
  bool none = false;
  std::vector<PastTurn> turns;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"conversation", &PastFile::conversation},
      base::record_json::Member{"cwd", &PastFile::cwd},
      base::record_json::Member{"title", &PastFile::title},
      base::record_json::Member{"started", &PastFile::started, base::record_json::kUnixMillis},
      base::record_json::Member{"model", &PastFile::model},
      base::record_json::Member{"none", &PastFile::none},
      base::record_json::Member{"turns", &PastFile::turns},
  };
};

// n turns "<prefix>1".."<prefix>n", a minute apart from `from`, each answered.
inline std::vector<PastTurn> PastTurns(int n, base::Time from, const std::string& prefix = "n") {
  std::vector<PastTurn> out;
  for (int i = 1; i <= n; ++i) {
    PastTurn t;
    t.id = prefix + std::to_string(i);
    t.person = "asked " + std::to_string(i);
    t.agent = "answered " + std::to_string(i);
    t.started = from + std::chrono::minutes(2 * i);
    t.ended = t.started + std::chrono::seconds(30);
    out.push_back(std::move(t));
  }
  return out;
}

inline void WritePast(const std::string& path, const PastFile& f) {
  base::WriteFileAtomic(path, base::record_json::Encode(f));
}

// The adapter: no runs, only its history under `root`.
class FakeHistory : public harness::Adapter, public harness::HistoryReader {
 public:
  explicit FakeHistory(std::string root) : root_(std::move(root)) {}

  harness::Features Features() override { return {}; }
  std::shared_ptr<harness::Run> Open(const base::Context&, const harness::RunSpec&) override {
    throw base::Error("fake history: runs nothing");
  }

  std::string HistoryRoot() override {
    if (no_root) throw base::Error("fake history: no root here");
    return root_;
  }
  std::vector<harness::HistoryFile> HistoryFiles(const std::string& root) override {
    if (no_list) throw base::Error("fake history: the folder cannot be listed");
    std::vector<harness::HistoryFile> out;
    for (const std::string& name : base::ListDir(root)) {
      if (!name.ends_with(".json")) continue;
      struct stat st {};
      if (::stat((root + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      harness::HistoryFile f;
      f.Path = name;
      f.Size = st.st_size;
      f.Modified = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      out.push_back(std::move(f));
    }
    return out;
  }
  harness::History ReadHistory(const std::string& root, const std::string& path) override {
    reads.fetch_add(1);
    if (on_read) on_read(path);
    PastFile f;
    try {
      base::record_json::ReadOptions o;
      o.skip_unknown = true;
      f = base::record_json::Decode<PastFile>(base::ReadFile(root + "/" + path, 128 << 20), o);
    } catch (const std::exception& e) {
      throw base::Error("fake history: " + path + ": " + e.what());
    }
    if (f.none) throw base::Error(harness::ErrNoPersonConversation);
    harness::History h;
    h.Harness = "fake";
    h.Conversation = f.conversation;
    h.Cwd = f.cwd;
    h.Title = f.title;
    h.Started = f.started;
    h.Model = f.model;
    for (const PastTurn& t : f.turns) {
      harness::HistoryTurn ht;
      ht.NativeID = t.id;
      ht.Person = t.person;
      ht.Agent = t.agent;
      ht.Started = t.started;
      ht.Ended = t.ended;
      ht.State = static_cast<harness::HistoryState>(t.state);
      ht.Error = t.error;
      h.Turns.push_back(std::move(ht));
    }
    return h;
  }

  // Set before the service reads; read on the reading workers.
  bool no_root = false;
  bool no_list = false;
  std::function<void(const std::string&)> on_read;
  std::atomic<int> reads{0};

 private:
  std::string root_;
};

}  // namespace quav::session::service::testing
