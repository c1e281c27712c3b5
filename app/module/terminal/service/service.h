// The host's terminals: their ids, titles and display numbers, the limit on how many are kept,
// idempotent opens and closes by command id, the checks of reads, writes and resizes, and the
// following of each shell to record how it ended. Terminals live in memory only; the store keeps
// the receipts of their opens and closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/module/terminal/service/contract.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"

namespace quav::api {
struct Terminal;
struct OpenTerminalRequest;
struct OpenTerminalResult;
struct ListTerminalsRequest;
struct ListTerminalsResult;
struct CloseTerminalRequest;
struct CloseTerminalResult;
struct TerminalOutputRequest;
struct TerminalOutputResult;
struct TerminalInputRequest;
struct TerminalInputResult;
struct TerminalResizeRequest;
struct TerminalResizeResult;
}  // namespace quav::api

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::terminal::service {

// The largest read, input and wait the API allows.
inline constexpr int kMaxRead = 1 << 20;
inline constexpr int kMaxInput = 65536;
inline constexpr int kMaxWaitMs = 30000;

struct Options {
  std::shared_ptr<service::Shells> Shells;  // may be absent
  std::string Shell;                        // as configured; shown in records and titles
  std::string StartDir;                     // empty means the user's home folder
  bool KeepEnded = true;                    // ended terminals stay listed until closed
  int Max = 32;                             // kept at once; 0 or less means no limit
  bool Resident = false;                    // terminals are refused otherwise
  base::TimeSource* Now = nullptr;          // the system clock when absent
};

// Checks the reading and writing requests and runs them on a Stream for an id; `at` decides
// whether the id may be used and runs the operation.
class IO {
 public:
  using Op = std::function<void()>;
  using At = std::function<void(const std::string& id, const Op& op)>;
  explicit IO(Stream* s) : s_(s) {}

  api::TerminalOutputResult Output(const base::Context& ctx, const api::TerminalOutputRequest& req,
                                   const At& at) const;
  api::TerminalInputResult Input(const base::Context& ctx, const api::TerminalInputRequest& req,
                                 const At& at) const;
  api::TerminalResizeResult Resize(const base::Context& ctx, const api::TerminalResizeRequest& req,
                                   const At& at) const;

 private:
  Stream* s_;
};

class Service {
 public:
  Service(store::Store* st, Options opt);
  // Closes when Close was not called.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  api::OpenTerminalResult Open(const api::OpenTerminalRequest& req);
  api::ListTerminalsResult List(const api::ListTerminalsRequest& req);
  api::CloseTerminalResult CloseTerminal(const api::CloseTerminalRequest& req);
  api::TerminalOutputResult Output(const base::Context& ctx, const api::TerminalOutputRequest& req);
  api::TerminalInputResult Input(const base::Context& ctx, const api::TerminalInputRequest& req);
  api::TerminalResizeResult Resize(const base::Context& ctx, const api::TerminalResizeRequest& req);

  // Later opens fail as the host leaving; waits for every follow task to end.
  void Close();

 private:
  struct Term;
  service::Shells* CheckShells() const;
  std::string StartDirOf(const std::optional<std::string>& requested) const;
  std::shared_ptr<api::Terminal> Get(std::string_view id) const;
  std::shared_ptr<api::Terminal> Running(std::string_view id) const;
  std::shared_ptr<api::Terminal> Start(const std::string& dir, int cols, int rows);
  // Follows the shell to its end.
  void Watch(const std::string& id);
  void Follow(const std::string& id, const End& end);
  void Followed();
  void Abandon(const std::string& id);
  base::Context Scope(std::chrono::seconds within) const;
  void Gone(const std::string& id, const IO::Op& op) const;

  store::Store* const st_;
  const Options opt_;
  const IO io_;
  mutable std::mutex mu_;  // guards terms_, opened_, closed_ and following_
  std::map<std::string, Term, std::less<>> terms_;
  int64_t opened_ = 0;
  bool closed_ = false;
  int following_ = 0;                 // shells followed through EndWatch, not told yet
  std::condition_variable followed_;  // following_ reached 0
  std::stop_source stop_;             // the service's own scope
  // The follow tasks of Shells without EndWatch; last, as they use the members above.
  base::Tasks tasks_;
};

}  // namespace quav::terminal::service
