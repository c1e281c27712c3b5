// The shells of the host's terminals: each terminal's shell runs on a pseudo terminal of its own,
// its output kept in an output window for readers that attach late, with how it ended; every
// shell is stopped when the host leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/terminal/pty/process.h"
#include "app/module/terminal/service/contract.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"

namespace quav::terminal::pty {

struct Options {
  std::string Shell;                        // the shell program, by path or by name
  int Window = 0;                           // bytes of output kept per shell; below 1 means 1 MiB
  int GeometryWindow = 0;                   // size records kept per shell; below 2 means 4096
  int GeometryPage = 0;                     // size records one read returns; below 1 means 256
  std::chrono::milliseconds StopGrace{0};   // after Ctrl-C, before the end; 0 or less means 5 s
  std::optional<uint32_t> WindowsCodePage;  // none means 65001; 0 keeps the system's own
  base::TimeSource* Clock = nullptr;        // measures the stop grace; the system's when none
};

class Shells : public service::Shells,
               public service::GeometryShells,
               public service::EndWatch,
               public service::Shutdowner {
 public:
  explicit Shells(Options opt);
  // Waits for the tasks it started; watches of shells' ends are cancelled, and shells still
  // running are ended with their groups.
  ~Shells() override;
  Shells(const Shells&) = delete;
  Shells& operator=(const Shells&) = delete;

  void Start(const base::Context& ctx, std::string_view id, std::string_view dir, int cols,
             int rows) override;
  void Stop(const base::Context& ctx, std::string_view id) override;
  void Forget(std::string_view id) override;
  std::shared_ptr<base::Queue<service::End>> Ended(const base::Context& ctx,
                                                   std::string_view id) override;
  void Input(const base::Context& ctx, std::string_view id, std::string_view data) override;
  service::Chunk Output(const base::Context& ctx, std::string_view id, int64_t from, int max,
                        std::chrono::milliseconds wait) override;
  service::Chunk OutputGeometry(const base::Context& ctx, std::string_view id, int64_t from,
                                int max, std::chrono::milliseconds wait, int64_t cursor) override;
  void Resize(const base::Context& ctx, std::string_view id, int cols, int rows) override;
  void OnEnd(const base::Context& ctx, std::string_view id,
             std::function<void(const service::End&)> ended,
             std::function<void()> cancelled) override;

  // No shell starts from now on; every running one is stopped, and this waits for their ends
  // within ctx.
  void Shutdown(const base::Context& ctx) override;

  // The shell's environment: the host's without the program's own variables, then
  // QUAV_RUNTIME=<id> and TERM; a name given twice keeps only its last entry.
  std::vector<std::string> Environ(std::string_view id) const;

  const Options& options() const { return opt_; }

 private:
  struct Shell;
  struct Watcher;
  std::shared_ptr<Shell> Get(std::string_view id) const;
  std::shared_ptr<Process> Running(std::string_view id) const;
  // Has `ended` or `cancelled` run once, as OnEnd says.
  void Watch(const std::shared_ptr<Shell>& sh, const base::Context& ctx,
             std::function<void(const service::End&)> ended, std::function<void()> cancelled);
  static void OnExit(Shell* sh, int code);
  // The last use of sh: the watchers told may let it go.
  static void Finish(Shell& sh, service::End end);

  const Options opt_;
  mutable std::mutex mu_;  // guards shells_
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells_;
  std::shared_mutex starting_;  // held shared by every Start, exclusively by Shutdown; guards shut_
  bool shut_ = false;
  base::Tasks tasks_;  // last: its tasks use the members above
};

}  // namespace quav::terminal::pty
