#include "app/module/terminal/service/service.h"

#include <fmt/core.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "base/path.h"
#include "base/random.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"

namespace quav::terminal::service {

struct Service::Term {
  api::Terminal t;
  int64_t order = 0;
  int number = 0;
};

namespace {

// The receipt service of the two writes.
constexpr char kReceipts[] = "terminal";

// The typed failure that a Shells error stands for.
[[noreturn]] void RethrowGone(const std::string& id) {
  try {
    throw;
  } catch (const base::Error& e) {
    if (base::Is(e, ErrUnknownShell)) throw fail::TerminalNoTerminalHost(id);
    if (base::Is(e, ErrShellNotRunning)) throw fail::TerminalShellNotRunning();
    throw;
  }
}

std::string LastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string HomeFolder() {
  const char* home = ::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  throw base::Error("$HOME is not defined");
}

}  // namespace

api::TerminalOutputResult IO::Output(const base::Context& ctx,
                                     const api::TerminalOutputRequest& req, const At& at) const {
  if (req.From && *req.From < 0) throw fail::TerminalFromMustNotNegative();
  if (req.Max && (*req.Max < 1 || *req.Max > kMaxRead)) throw fail::TerminalMaxOutOfRange(kMaxRead);
  if (req.WaitMs && (*req.WaitMs < 0 || *req.WaitMs > kMaxWaitMs)) {
    throw fail::TerminalWaitMsOutOfRange(kMaxWaitMs);
  }
  int64_t from = req.From.value_or(0);
  int max = req.Max.value_or(65536);
  auto wait = std::chrono::milliseconds(req.WaitMs.value_or(0));
  Chunk c;
  at(req.ID, [&] {
    if (req.GeometryAfter && *req.GeometryAfter < 0) {
      throw fail::TerminalGeometryAfterMustNotNegative();
    }
    auto* g = dynamic_cast<GeometryShells*>(s_);
    if (g != nullptr && req.GeometryAfter) {
      c = g->OutputGeometry(ctx, req.ID, from, max, wait, *req.GeometryAfter);
    } else {
      c = s_->Output(ctx, req.ID, from, max, wait);
    }
  });
  api::TerminalOutputResult r;
  r.Data = std::move(c.Data);
  r.Offset = c.Offset;
  r.Next = c.Next;
  r.Dropped = c.Dropped;
  r.Ended = c.Ended;
  if (!c.Geometry.empty()) {
    r.Geometry.emplace();
    for (const Geometry& g : c.Geometry) {
      auto tg = std::make_shared<api::TerminalGeometry>();
      tg->Offset = g.Offset;
      tg->Cols = g.Cols;
      tg->Rows = g.Rows;
      r.Geometry->push_back(std::move(tg));
    }
  }
  if (c.GeometryNext) {
    r.GeometryNext = c.GeometryNext;
    r.GeometryMore = c.GeometryMore;
    r.GeometryDropped = c.GeometryDropped;
  }
  return r;
}

api::TerminalInputResult IO::Input(const base::Context& ctx, const api::TerminalInputRequest& req,
                                   const At& at) const {
  const std::string& data = req.GetData();
  if (data.empty() || data.size() > static_cast<size_t>(kMaxInput)) {
    throw fail::TerminalDataLengthOutOfRange(kMaxInput);
  }
  at(req.ID, [&] { s_->Input(ctx, req.ID, data); });
  api::TerminalInputResult r;
  r.Written = static_cast<int32_t>(data.size());
  return r;
}

api::TerminalResizeResult IO::Resize(const base::Context& ctx,
                                     const api::TerminalResizeRequest& req, const At& at) const {
  if (req.Cols < 1 || req.Cols > 65535) throw fail::TerminalSizeOutOfRange("cols");
  if (req.Rows < 1 || req.Rows > 65535) throw fail::TerminalSizeOutOfRange("rows");
  at(req.ID, [&] { s_->Resize(ctx, req.ID, req.Cols, req.Rows); });
  return {};
}

Service::Service(store::Store* st, Options opt)
    : st_(st),
      opt_([&] {
        if (opt.Now == nullptr) opt.Now = &base::RealTime();
        return opt;
      }()),
      io_(opt_.Shells.get()) {}

Service::~Service() { Close(); }

base::Context Service::Scope(std::chrono::seconds within) const {
  return base::Context(stop_.get_token()).WithTimeout(within);
}

service::Shells* Service::CheckShells() const {
  if (!opt_.Resident) throw fail::TerminalNeedsResidentHost();
  if (!opt_.Shells) throw fail::TerminalHostRunsNoTerminals();
  return opt_.Shells.get();
}

std::string Service::StartDirOf(const std::optional<std::string>& requested) const {
  std::string field = requested ? "dir" : "";
  std::string dir = requested ? *requested : opt_.StartDir;
  if (dir.empty()) {
    try {
      dir = HomeFolder();
    } catch (const std::exception& e) {
      throw fail::TerminalNoHomeFolderStart(e);
    }
  }
  if (!base::IsAbsPath(dir)) throw fail::TerminalDirMustAbsolutePath(field);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw fail::TerminalNotFolderDevice(dir, field);
  }
  return base::CleanPath(dir);
}

std::shared_ptr<api::Terminal> Service::Get(std::string_view id) const {
  hostcontract::CheckID("id", id);
  std::lock_guard lock(mu_);
  auto it = terms_.find(id);
  if (it == terms_.end()) throw fail::TerminalNoTerminalHost(id);
  return std::make_shared<api::Terminal>(it->second.t);
}

std::shared_ptr<api::Terminal> Service::Running(std::string_view id) const {
  auto t = Get(id);
  if (!t->Running) throw fail::TerminalShellExited(t->Title);
  CheckShells();
  return t;
}

void Service::Gone(const std::string& id, const IO::Op& op) const {
  try {
    op();
  } catch (const fail::Error&) {
    throw;
  } catch (...) {
    RethrowGone(id);
  }
}

api::OpenTerminalResult Service::Open(const api::OpenTerminalRequest& req) {
  std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  if (req.Cols && (*req.Cols < 1 || *req.Cols > 65535))
    throw fail::TerminalOpenSizeOutOfRange("cols");
  if (req.Rows && (*req.Rows < 1 || *req.Rows > 65535))
    throw fail::TerminalOpenSizeOutOfRange("rows");
  int cols = req.Cols.value_or(80);
  int rows = req.Rows.value_or(24);
  CheckShells();
  std::string dir = StartDirOf(req.Dir);

  std::string started;
  store::Result stored;
  try {
    stored =
        hostcontract::Receipts(st_, kReceipts).Write(command_id, api::ToJSON(req), [&](store::Tx&) {
          auto t = Start(dir, cols, rows);
          started = t->ID;
          api::OpenTerminalResult r;
          r.Terminal = t;
          r.Receipt = hostcontract::Receipt(command_id, std::nullopt, opt_.Now->Now());
          return api::ToJSON(r);
        });
  } catch (...) {
    if (!started.empty()) Abandon(started);
    throw;
  }
  return hostcontract::Receipts(st_, kReceipts).Read<api::OpenTerminalResult>(stored);
}

std::shared_ptr<api::Terminal> Service::Start(const std::string& dir, int cols, int rows) {
  std::string id = "tm_" + base::RandomHex(12);
  api::Terminal made;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw fail::TerminalHostLeaving();
    if (opt_.Max > 0 && terms_.size() >= static_cast<size_t>(opt_.Max)) {
      throw fail::TerminalTooManyOpen(static_cast<int64_t>(terms_.size()));
    }
    ++opened_;
    int number = 1;
    for (bool taken = true; taken; ++number) {
      taken = false;
      for (const auto& [_, term] : terms_) taken = taken || term.number == number;
      if (!taken) break;
    }
    Term term;
    term.order = opened_;
    term.number = number;
    term.t.ID = id;
    term.t.Title = fmt::format("{} {}", LastElement(opt_.Shell), number);
    term.t.Shell = opt_.Shell;
    term.t.Dir = dir;
    term.t.StartedAt = hostcontract::Timestamp(opt_.Now->Now());
    term.t.Running = true;
    made = term.t;
    terms_.emplace(id, std::move(term));
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    terms_.erase(id);
  };
  try {
    opt_.Shells->Start(Scope(std::chrono::seconds(10)), id, dir, cols, rows);
  } catch (const base::Error& e) {
    forget();
    if (base::Is(e, ErrNoShells)) throw fail::TerminalNoShellConfigured(e);
    if (base::Is(e, ErrHostLeaving)) throw fail::TerminalHostLeaving();
    throw;
  } catch (...) {
    forget();
    throw;
  }
  Watch(id);
  std::lock_guard lock(mu_);
  auto it = terms_.find(id);
  if (it == terms_.end()) {
    // Ended at once and not kept: the record as it was made.
    return std::make_shared<api::Terminal>(made);
  }
  return std::make_shared<api::Terminal>(it->second.t);
}

void Service::Watch(const std::string& id) {
  const base::Context scope(stop_.get_token());
  auto* watch = dynamic_cast<EndWatch*>(opt_.Shells.get());
  if (watch == nullptr) {
    // Shells that can only hand the end over in a queue: a task waits for it.
    std::shared_ptr<base::Queue<End>> q;
    try {
      q = opt_.Shells->Ended(scope, id);
    } catch (...) {
      Abandon(id);
      throw;
    }
    tasks_.Start([this, id, q](std::stop_token) {
      if (std::optional<End> end = q->Pop()) Follow(id, *end);
    });
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++following_;
  }
  try {
    watch->OnEnd(
        scope, id,
        [this, id](const End& end) {
          Follow(id, end);
          Followed();
        },
        [this] { Followed(); });
  } catch (...) {
    Followed();
    Abandon(id);
    throw;
  }
}

void Service::Followed() {
  std::lock_guard lock(mu_);
  // Under the lock: Close may let the service go as soon as the count is 0.
  if (--following_ == 0) followed_.notify_all();
}

void Service::Follow(const std::string& id, const End& end) {
  bool forget = !opt_.KeepEnded;
  {
    std::lock_guard lock(mu_);
    auto it = terms_.find(id);
    if (it == terms_.end()) {
      forget = true;
    } else {
      it->second.t.Running = false;
      if (end.Exited) {
        it->second.t.ExitCode = end.ExitCode;
      } else {
        it->second.t.Error = end.Error;
      }
      if (!opt_.KeepEnded) terms_.erase(it);
    }
  }
  if (forget) opt_.Shells->Forget(id);
}

void Service::Abandon(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    terms_.erase(id);
  }
  try {
    opt_.Shells->Stop(Scope(std::chrono::seconds(10)), id);
  } catch (const std::exception&) {
    // The shell is forgotten by its follow task once it ends.
  }
  opt_.Shells->Forget(id);
}

api::ListTerminalsResult Service::List(const api::ListTerminalsRequest&) {
  std::vector<const Term*> sorted;
  api::ListTerminalsResult r;
  r.Items.emplace();
  std::lock_guard lock(mu_);
  for (const auto& [_, term] : terms_) sorted.push_back(&term);
  std::sort(sorted.begin(), sorted.end(),
            [](const Term* a, const Term* b) { return a->order < b->order; });
  for (const Term* term : sorted) r.Items->push_back(std::make_shared<api::Terminal>(term->t));
  return r;
}

api::CloseTerminalResult Service::CloseTerminal(const api::CloseTerminalRequest& req) {
  std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  return hostcontract::Receipts(st_, kReceipts)
      .Written<api::CloseTerminalResult>(command_id, api::ToJSON(req), [&](store::Tx&) {
        Get(req.ID);
        if (opt_.Shells) opt_.Shells->Stop(Scope(std::chrono::seconds(10)), req.ID);
        bool ended = false;
        {
          // Read as it goes: the shell may have ended since, its record kept for this close to
          // let go of.
          std::lock_guard lock(mu_);
          auto it = terms_.find(req.ID);
          if (it != terms_.end()) {
            ended = !it->second.t.Running;
            terms_.erase(it);
          }
        }
        if (ended && opt_.Shells) opt_.Shells->Forget(req.ID);
        api::CloseTerminalResult r;
        r.Receipt = hostcontract::Receipt(command_id, std::nullopt, opt_.Now->Now());
        return r;
      });
}

api::TerminalOutputResult Service::Output(const base::Context& ctx,
                                          const api::TerminalOutputRequest& req) {
  return io_.Output(ctx, req, [&](const std::string& id, const IO::Op& op) {
    Get(id);
    CheckShells();
    Gone(id, op);
  });
}

api::TerminalInputResult Service::Input(const base::Context& ctx,
                                        const api::TerminalInputRequest& req) {
  return io_.Input(ctx, req, [&](const std::string& id, const IO::Op& op) {
    Running(id);
    Gone(id, op);
  });
}

api::TerminalResizeResult Service::Resize(const base::Context& ctx,
                                          const api::TerminalResizeRequest& req) {
  return io_.Resize(ctx, req, [&](const std::string& id, const IO::Op& op) {
    Running(id);
    Gone(id, op);
  });
}

void Service::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Cancels every watch not told yet; those being told are waited for.
  stop_.request_stop();
  tasks_.Stop();
  std::unique_lock lock(mu_);
  followed_.wait(lock, [&] { return following_ == 0; });
}

}  // namespace quav::terminal::service
