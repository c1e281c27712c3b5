// The service's core: defaults, the status, backup, stop, restart and the hand-off ask.
#include "app/module/host/service/service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/conf/conf.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "base/error.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::host::service {

namespace {

// The waits of a hand-off ask, and their bounds.
constexpr int64_t kPromptWaitMs = 60000;
constexpr int64_t kAnswerWaitMs = 180000;
// Both bounds are inclusive and judge only a wait the caller gives: 1000 and 600000 pass, while
// 999 and 600001 are refused instead of being moved into range.
constexpr int64_t kWaitMinMs = 1000;
constexpr int64_t kWaitMaxMs = 600000;

// The names CSS knows as families of their own: they are never quoted.
bool GenericFamily(std::string_view name) {
  // Names match exactly, case included, so "Monospace" is not found here and comes out quoted like
  // the name of an installed font.
  static constexpr std::string_view kGeneric[] = {
      "serif",     "sans-serif", "monospace",     "cursive",      "fantasy",
      "system-ui", "ui-serif",   "ui-sans-serif", "ui-monospace", "ui-rounded"};
  for (std::string_view g : kGeneric) {
    if (name == g) return true;
  }
  return false;
}

// CSS reads a quoted generic name as the name of a font, so those pass bare. A double quote inside
// any other name is dropped, since it would end the CSS string early: Fira "Code" becomes "Fira
// Code" within one pair of quotes.
std::string Quoted(const std::string& family) {
  if (GenericFamily(family)) return family;
  std::string out = "\"";
  for (char c : family) {
    if (c != '"') out += c;
  }
  return out + "\"";
}

// The family, then the variable the page falls back to.
std::string Stack(const std::string& family, std::string_view variable) {
  // With no family the variable stands alone, because a list that begins with an empty entry and a
  // comma is not valid CSS.
  if (family.empty()) return "var(" + std::string(variable) + ")";
  return Quoted(family) + ", var(" + std::string(variable) + ")";
}

// A value that holds another type reads as empty text, which typeFace() treats the same as a font
// that was not set.
std::string TextOf(const settings::Value& v) {
  const auto* s = std::get_if<std::string>(&v.V);
  return s != nullptr ? *s : std::string();
}

}  // namespace

// Adapts a check with at most one finding to the list form of Check: no finding gives an empty
// list, not a list with a blank entry. The function is moved into the closure and called anew on
// each run.
Check One(std::function<std::optional<api::DoctorCheck>()> fn) {
  return [fn = std::move(fn)]() -> std::vector<api::DoctorCheck> {
    std::optional<api::DoctorCheck> c = fn();
    if (!c) return {};
    return {std::move(*c)};
  };
}

Service::Service(store::Store* st, Options opt) : st_(st), opt_(std::move(opt)) {
  // The clock must be in place before the next line, which reads it when StartedAt is zero; now()
  // also uses it without a null test.
  if (opt_.Now == nullptr) opt_.Now = &base::RealTime();
  if (opt_.StartedAt == base::Time{}) opt_.StartedAt = opt_.Now->Now();
  log_ = opt_.Log ? *opt_.Log : base::log::Default();
  if (opt_.Sessions) {
    // A null answer adds no check. Otherwise the pointer built below shares the ownership of
    // opt_.Sessions while pointing at outages, so outages is never deleted on its own.
    if (port::StartupChecks* outages = opt_.Sessions->Outages()) {
      // The check lives as long as the sessions' face it came from.
      opt_.StartupChecks.push_back(
          StartupCheck{.Name = "harness outages",
                       .Check = std::shared_ptr<port::StartupChecks>(opt_.Sessions, outages)});
    }
  }
}

// Close waits for the startup tasks while the members they use still exist. An earlier call to it
// is harmless.
Service::~Service() { Close(); }

base::Time Service::now() { return opt_.Now->Now(); }

std::shared_ptr<api::TypeFace> Service::typeFace() {
  if (!opt_.Settings) return nullptr;
  // The values in use: for a live setting, what the folder says now.
  std::string series, family, mono;
  std::optional<int64_t> size;
  for (const conf::Entry& e : opt_.Settings->List().Entries) {
    const settings::Field* f = e.Value.Field;
    // An entry may carry no field, and another module may use the same key, so both are ruled out
    // before the keys are compared.
    if (f == nullptr || f->Module != "host") continue;
    if (f->Key == "font_series") {
      series = TextOf(e.Value);
    } else if (f->Key == "font_family") {
      family = TextOf(e.Value);
    } else if (f->Key == "font_mono") {
      mono = TextOf(e.Value);
    } else if (f->Key == "font_size") {
      // A size that is not an integer stays unset and is answered as 0, the same as no size.
      if (const auto* n = std::get_if<int64_t>(&e.Value.V)) size = *n;
    }
  }
  // The series picks only the fallback, and any value other than "serif" or "rounded" keeps the
  // sans one. A chosen family still comes first: "serif" with Noto Serif gives "Noto Serif",
  // var(--wb-font-serif).
  std::string_view variable = "--wb-font-sans";
  if (series == "serif") {
    variable = "--wb-font-serif";
  } else if (series == "rounded") {
    variable = "--wb-font-rounded";
  }
  auto tf = std::make_shared<api::TypeFace>();
  tf->Family = Stack(family, variable);
  tf->Mono = Stack(mono, "--wb-font-mono-stack");
  tf->Size = static_cast<int32_t>(size.value_or(0));
  return tf;
}

// Optional fields stay unset when their source is absent or has nothing to show, so a reader can
// tell that from a real value. A source that throws, such as a session count, fails the whole
// status.
api::GetHostStatusResult Service::Status() {
  auto s = std::make_shared<api::HostStatus>();
  s->DeviceID = st_ != nullptr ? st_->DeviceID() : std::string();
  s->Version = opt_.Version;
  s->Mode = opt_.Resident ? api::HostMode::RESIDENT : api::HostMode::IN_PROCESS;
  s->Pid = static_cast<int64_t>(::getpid());
  s->StartedAt = hostcontract::Timestamp(opt_.StartedAt);
  s->Services = opt_.Services ? opt_.Services() : std::vector<std::string>{};
  s->DataDir = opt_.DataDir;
  if (opt_.Background) {
    if (int n = opt_.Background(); n > 0) s->Background = n;
  }
  s->Clients = opt_.Clients ? opt_.Clients() : 0;
  if (opt_.Grace) {
    // The cast truncates: 1500 ms is shown as 1500, but half a millisecond becomes 0 and leaves
    // the field unset.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.Grace()).count();
    if (ms > 0) s->GraceMs = ms;
  }
  // Calling opt_.Restart only fetches the action to see whether there is one; the action itself is
  // not run here.
  if (opt_.Restart && opt_.Restart()) s->CanRestart = true;
  s->TypeFace = typeFace();
  if (opt_.Service) s->Service = std::make_shared<api::HostService>(opt_.Service());
  if (opt_.Connect) s->Connect = std::make_shared<api::HostConnect>(opt_.Connect());
  if (std::optional<api::UpdateStatus> u = UpdateFound()) {
    s->Update = std::make_shared<api::UpdateStatus>(std::move(*u));
  }
  if (std::string installed = installedNow(); !installed.empty()) s->Installed = installed;
  // The list is set once the first round was kept, even when it is empty, so checks that have not
  // run yet differ from checks that found nothing.
  if (auto [checks, ran] = StartupResults(); ran) s->Checks = std::move(checks);
  if (opt_.Sessions) {
    s->LiveRuntimes = static_cast<int32_t>(opt_.Sessions->LiveRuntimes());
    s->WorkingSessions = static_cast<int32_t>(opt_.Sessions->Busy());
  }
  api::GetHostStatusResult out;
  out.Status = std::move(s);
  return out;
}

api::BackupHostResult Service::Backup(const api::BackupHostRequest& req) {
  const std::string path(base::TrimUnicodeSpace(req.Path));
  // Trimming comes first, so a path of blanks alone is refused here like a relative one.
  if (path.empty() || !base::IsAbsPath(path)) throw fail::HostBackupPathMustAbsolute();
  const std::string clean = base::CleanPath(path);
  store::Backup b;
  try {
    b = st_->Backup(clean);
  } catch (const std::exception& e) {
    // Failures a caller can act on are sorted out before the general conversion at the end, and
    // each refusal carries the store's exception as its cause.
    if (base::Is(e, store::ErrBackupExists)) {
      throw fail::HostAlreadyExistsBackupNeverOverwrites(clean).Because(std::current_exception());
    }
    if (base::IsErrno(e, EACCES) || base::IsErrno(e, EPERM) || base::IsErrno(e, EROFS)) {
      throw fail::HostMayNotWrite(clean).Because(std::current_exception());
    }
    // This case is known only by the words "no folder" in the message, so a change of that wording
    // would send it to the general conversion. The refusal names the parent: /a/missing for
    // /a/missing/copy.db.
    if (std::string_view(e.what()).find("no folder") != std::string_view::npos) {
      throw fail::HostBackupNoFolder(base::DirPath(clean)).Because(std::current_exception());
    }
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::BackupHostResult out;
  out.Path = clean;
  out.Bytes = b.Bytes;
  out.TakenAt = hostcontract::Timestamp(now());
  out.Schemas = std::move(b.Schemas);
  return out;
}

// Hands a failure back instead of throwing it, with *runs left at 0. StopHost and RestartHost
// rethrow it before they run their action.
std::exception_ptr Service::countRuns(int32_t* runs) {
  *runs = 0;
  if (!opt_.Sessions) return nullptr;
  try {
    *runs = static_cast<int32_t>(opt_.Sessions->LiveRuntimes());
  } catch (...) {
    return hostcontract::StoreErr(std::current_exception());
  }
  return nullptr;
}

api::StopHostResult Service::StopHost() {
  // Either opt_.Stop is absent or it may give no action at the moment; both end in the same
  // refusal.
  std::function<void()> stop = opt_.Stop ? opt_.Stop() : nullptr;
  if (!stop) throw fail::HostRunsInCommandProcess();
  api::StopHostResult out;
  // The count must come before the stop, so that a failed count leaves the host running.
  if (std::exception_ptr e = countRuns(&out.Runs)) std::rethrow_exception(e);
  if (opt_.Service) {
    const api::HostService svc = opt_.Service();
    // Empty and "off" both mean that no autostart entry brings the host back, so StartsAgain stays
    // unset for them.
    if (!svc.Installed.empty() && svc.Installed != "off") out.StartsAgain = svc.Installed;
  }
  // The serve loop lets the answers in flight, this one included, finish as it leaves.
  stop();
  return out;
}

api::RestartHostResult Service::RestartHost() {
  std::function<void()> again = opt_.Restart ? opt_.Restart() : nullptr;
  if (!again) throw fail::HostCannotStartItselfAgain();
  api::RestartHostResult out;
  if (std::exception_ptr e = countRuns(&out.Runs)) std::rethrow_exception(e);
  // Runs last, after the refusal and the count, so a request that fails has not restarted
  // anything.
  again();
  return out;
}

api::AskHandoffResult Service::AskHandoff(const base::Context& ctx,
                                          const api::AskHandoffRequest& req) {
  if (!opt_.Sessions) throw fail::HostSessionsNoHandoff();
  hostcontract::CheckID("session", req.Session);
  // An absent id gets a refusal of its own; a malformed one is left to CheckID below.
  if (!req.WriteMeta || req.WriteMeta->CommandID.empty()) {
    throw fail::HostGiveCommandIdHandoffAsks();
  }
  hostcontract::CheckID("command_id", req.WriteMeta->CommandID);
  // An absent wait takes its default, and one out of range is refused by its field name:
  // prompt_wait_ms 999 throws, 1000 is passed on.
  auto wait = [](const std::optional<int64_t>& given, int64_t def, const char* field) {
    if (!given) return def;
    if (*given < kWaitMinMs || *given > kWaitMaxMs) throw fail::HostHandoffWaitOutOfRange(field);
    return *given;
  };
  const int64_t prompt = wait(req.PromptWaitMs, kPromptWaitMs, "prompt_wait_ms");
  const int64_t answer = wait(req.AnswerWaitMs, kAnswerWaitMs, "answer_wait_ms");
  // The session service sends the ask once per command id, so a retry reads the answer again.
  api::AskHandoffResult out;
  try {
    out.Handoff = opt_.Sessions->AskHandoff(ctx, req.WriteMeta->CommandID, req.Session,
                                            req.Subject.value_or(""), prompt, answer);
  } catch (const std::exception& e) {
    // Cut short by the host's leaving (or by an asker that is gone, who reads nothing).
    if (base::Is(e, base::ErrCanceled)) throw fail::HostHostLeavingHandoffAskAgain();
    // Other failures go on unchanged; the bare throw keeps their type, which a throw of e would
    // cut down to std::exception.
    throw;
  }
  return out;
}

}  // namespace quav::host::service
