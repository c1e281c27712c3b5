// The pipes launcher: runs each harness program as a child process on three pipes, alone in a
// process group that ends it and everything it started, and that ends with the host however the
// host ends (recorded, once the host gives the launcher a ledger, for the next host); numbers the
// run's life as events, carries its input and output lines (the output a line or a batch at a
// time), keeps a redacted tail of its standard error and stops it within a grace. It offers
// every extra of the launcher contract but Leftovers.
//
// On Linux a program path is run as it is: there is no batch-file shim to see through.
//
// A run's events are replayed to every subscriber; in the child's environment each name has one
// entry, the last given winning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/module/session/launcher/feed.h"
#include "app/module/session/launcher/launcher.h"
#include "base/clock.h"
#include "base/duration.h"
#include "server/pkg/settings/settings.h"

namespace quav::session::launcher::pipes {

// The settings module "launcher": its one field, stop_grace.
const std::shared_ptr<const settings::Module>& Settings();

struct Harness {
  std::vector<std::string> Command;        // program and leading arguments
  std::vector<std::string> ResumeArgs;     // added after Command to resume; empty: cannot resume
  std::map<std::string, std::string> Env;  // set for every start of this harness
  // The program to run in place of Command's first element; an empty answer keeps it.
  std::function<std::string()> Program;
};

struct Options {
  std::map<std::string, Harness> Harnesses;
  // Used by Stop and Shutdown; 5 s when zero or less.
  base::Duration StopGrace{};
  // Stamps events and measures the stop grace and the reads after an exit; the system clock
  // when none.
  base::TimeSource* Clock = nullptr;
  // Called with the run's id, on its own task, each time a read of its standard error is in the
  // tail, so that a test knows when what a harness wrote has arrived; nothing when empty.
  std::function<void(const std::string& runtime_id)> ErrorRead;
};

// The child's environment: the host's entries without the program's own variables (QUAV_,
// QEL_) and the names the start unsets; the harness's variables overlaid by the start's, by
// name; QUAV_RUNTIME; QUAV_SESSION when there is a session; TERM (the host's, or
// xterm-256color when it is empty or "dumb"). A name set twice keeps only its last value, so
// what the harness or the start sets wins over what was inherited.
std::vector<std::string> ChildEnviron(const std::vector<std::string>& host, const Harness& harness,
                                      const StartSpec& spec);

class Launcher final : public launcher::Launcher,
                       public launcher::Channel,
                       public launcher::BatchChannel,
                       public launcher::FeedChannel,
                       public launcher::GraceStopper,
                       public launcher::ErrorOutputReader,
                       public launcher::GroupRecorder,
                       public launcher::Forgetter,
                       public launcher::Shutdowner {
 public:
  explicit Launcher(Options opt);
  // Kills every run's process group and waits for the launcher's tasks.
  ~Launcher() override;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The harness names, in byte order.
  std::vector<std::string> Harnesses() const;

  void Start(const base::Context& ctx, const StartSpec& spec) override;
  EventQueue Events(const base::Context& ctx, const std::string& runtime_id) override;
  launcher::Capabilities Capabilities(const base::Context& ctx,
                                      const std::string& harness) override;
  void Stop(const base::Context& ctx, const std::string& runtime_id) override;

  LineQueue Lines(const base::Context& ctx, const std::string& runtime_id) override;
  void Send(const base::Context& ctx, const std::string& runtime_id,
            std::string_view line) override;
  LineBatchQueue LineBatches(const base::Context& ctx, const std::string& runtime_id) override;
  // The batches fed on the run's reading task once the lines read before were taken.
  void FeedLines(const base::Context& ctx, const std::string& runtime_id,
                 const Take& take) override;

  // Returns at once; the run's EventExited reports its end. Nothing for an unknown, finished or
  // processless run.
  void StopWithin(const base::Context& ctx, const std::string& runtime_id,
                  base::Duration grace) override;

  ErrorTail ErrorOutput(const base::Context& ctx, const std::string& runtime_id) override;

  // The groups of the runs started from now on are recorded in the ledger.
  void RecordGroups(std::shared_ptr<platform::GroupLedger> ledger) override;

  // Drops the record of a finished run; a running or unknown one is left alone.
  void Forget(const std::string& runtime_id) override;

  // Refuses later starts (after those in flight), stops every run at once and waits for them
  // until ctx ends.
  void Shutdown(const base::Context& ctx) override;

 private:
  struct Runtime;

  std::shared_ptr<Runtime> Find(const std::string& runtime_id) const;
  void Emit(Runtime& rt, Event event);
  void MarkReady(Runtime& rt);
  void OnExit(Runtime& rt, int code);
  void StopRuntime(Runtime& rt, base::Duration grace);

  Options opt_;
  mutable std::mutex mu_;  // guards runtimes_ and ledger_
  std::map<std::string, std::shared_ptr<Runtime>> runtimes_;
  std::shared_ptr<platform::GroupLedger> ledger_;
  // Held shared by every Start, exclusively by Shutdown while it sets shut_.
  std::shared_mutex starting_;
  bool shut_ = false;  // guarded by starting_
};

}  // namespace quav::session::launcher::pipes
