/*
 * Starts a program in a process group, feeds and drains its streams on tasks, and turns its end
 * into a Ran; around that it finds programs on a search path and prepares NAME=value lists for
 * git. RunIn is RunWith with a Capped sink for standard error. In RunWith one task waits for the
 * exit, two pump the output pipes and, when there is input, one more writes it. What the tasks
 * write is read only after they are joined, so closing the streams and joining come before the
 * result is built.
 */
#include "app/caller/github/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stop_token>
#include <utility>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::github {
namespace {

// Copies one stream to its sink until its end, or until the stream is closed under it.
void Pump(platform::PipeEnd& from, Sink& to) {
  char buf[4096];
  for (size_t n; (n = from.Read(buf, sizeof buf)) > 0;) to.Write(std::string_view(buf, n));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void Capped::Write(std::string_view bytes) {
  // The min keeps the subtraction from wrapping below zero. With 65530 bytes kept and 10 arriving,
  // room is 6 and the last 4 are dropped.
  size_t room = kCap - std::min(text_.size(), kCap);
  text_.append(bytes.substr(0, room));
}

Ran RunWith(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& env,
            const std::optional<std::string>& input, Sink& err, const std::string& path,
            const std::vector<std::string>& args) {
  Ran ran;
  if (ctx.Done()) {
    ran.error = std::make_exception_ptr(base::ContextError(ctx));
    return ran;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());

  std::unique_ptr<platform::GroupProcess> proc;
  std::optional<platform::Pipe> in;
  platform::Pipe out;
  platform::Pipe errp;
  try {
    base::Fd null_in;
    if (input) {
      in = platform::MakePipe();
    } else {
      null_in = base::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null_in.valid()) throw base::ErrnoError("open /dev/null", errno);
    }
    out = platform::MakePipe();
    errp = platform::MakePipe();
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        path,
        std::move(argv),
        dir,
        env,
        {{0, in ? in->read.get() : null_in.get()}, {1, out.write.get()}, {2, errp.write.get()}},
    });
  } catch (const std::exception&) {
    ran.error = std::current_exception();
    return ran;
  }
  ran.started = true;
  // The child holds its own copies; the ends of the streams need ours closed.
  out.write.Reset();
  errp.write.Reset();
  platform::PipeEnd out_end(std::move(out.read));
  platform::PipeEnd err_end(std::move(errp.read));
  std::unique_ptr<platform::PipeEnd> in_end;
  if (in) {
    // While this copy of the read end stays open, writing to a program that no longer reads would
    // block on a full pipe instead of failing.
    in->read.Reset();
    in_end = std::make_unique<platform::PipeEnd>(std::move(in->write));
  }

  // Written by the tasks only, and read here once they have been joined.
  Capped kept_out;
  int code = -1;
  base::Signal exited;
  base::Signal out_done;
  base::Signal err_done;
  base::Tasks tasks;
  // On every way out the group is killed and the streams cut short before the tasks are joined,
  // so joining them never waits on the program.
  struct Ender {
    platform::GroupProcess& proc;
    platform::PipeEnd& out;
    platform::PipeEnd& err;
    platform::PipeEnd* in;
    base::Tasks& tasks;
    // A normal return has closed all of these already, so each Close here must bear a second call;
    // the destructor matters when something throws in between.
    ~Ender() {
      proc.Close();
      out.Close();
      err.Close();
      if (in != nullptr) in->Close();
      tasks.Close();
    }
  } ender{*proc, out_end, err_end, in_end.get(), tasks};

  tasks.Start([&](std::stop_token) {
    code = proc->Wait();  // kills what the program left in its group once it has exited
    exited.Notify();
  });
  tasks.Start([&](std::stop_token) {
    Pump(out_end, kept_out);
    out_done.Notify();
  });
  tasks.Start([&](std::stop_token) {
    Pump(err_end, err);
    err_done.Notify();
  });
  if (in_end) {
    // Input larger than the pipe holds blocks its writer until the program reads, so it gets a
    // task of its own while the output is still drained.
    tasks.Start([&](std::stop_token) {
      try {
        size_t written = 0;
        in_end->Write(*input, &written);
      } catch (const base::Error&) {
        // The program closed its input or ended before reading all of it: what it read is
        // what it got, and its exit status tells the rest.
      }
      // The program sees the end of its input only once this end is closed.
      in_end->Close();
    });
  }

  bool ended = exited.Wait(ctx);
  proc->Close();  // past the context this ends the wait; otherwise the group is gone already
  base::TimeSource& clock = ctx.clock();
  // Both waits share this one deadline: if standard output takes 1.5 s to finish, standard error
  // has 0.5 s left.
  base::Instant drain_until = base::Later(clock.Steady(), kDrain);
  // ctx may have ended already and would cut the drain short, so the waits use a fresh context on
  // the same clock.
  base::Context drain = base::Context().On(clock);
  out_done.WaitUntil(drain, drain_until);
  err_done.WaitUntil(drain, drain_until);
  out_end.Close();
  err_end.Close();
  if (in_end) in_end->Close();
  // Joining comes before kept_out and code are read, since the tasks write both.
  tasks.Close();

  ran.out = kept_out.text();
  if (ended) ran.code = code;
  // An exit status of 0 counts as success even when the context ended right after it.
  if (ended && code == 0) return ran;
  // A non-zero exit is put down to the context too if that has ended by now.
  if (ctx.Done()) {
    base::Error why = base::ContextError(ctx);
    ran.error = std::make_exception_ptr(base::Error(
        fmt::format("{}: {}", base::BasePath(path), why.text()), std::make_exception_ptr(why)));
  } else {
    ran.error = std::make_exception_ptr(base::Error(platform::ExitText(code)));
  }
  return ran;
}

Ran RunIn(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& env,
          const std::optional<std::string>& input, const std::string& path,
          const std::vector<std::string>& args) {
  Capped err;
  Ran ran = RunWith(ctx, dir, env, input, err, path, args);
  ran.err = err.text();
  return ran;
}

bool Executable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindProgram(std::string_view name, std::string_view explicit_path,
                        const std::vector<std::string>& fallbacks, std::string_view search_path) {
  if (!explicit_path.empty()) {
    std::string p(explicit_path);
    // A given path that is not executable yields empty text; the search is not tried in its place.
    return Executable(p) ? p : std::string();
  }
  while (true) {
    size_t colon = search_path.find(':');
    std::string_view folder = search_path.substr(0, colon);
    // An empty entry traditionally means the current folder, which is thus not searched.
    if (!folder.empty()) {
      // Programs here carry no suffix: the name is looked for as it is.
      std::string p = base::JoinPath(folder, name);
      if (Executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  for (const std::string& p : fallbacks) {
    if (Executable(p)) return p;
  }
  return {};
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // The name is compared whole, so GIT_SSH_COMMAND=x does not answer for GIT_SSH, and GIT_SSH=
    // counts as unset.
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name && eq + 1 < e.size()) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> WithoutRepositoryVars(std::vector<std::string> env) {
  static constexpr std::string_view kLocating[] = {
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_INDEX_VERSION",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR",
      "GIT_NAMESPACE",
      "GIT_PREFIX",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
      "GIT_SHALLOW_FILE",
      "GIT_GRAFT_FILE",
      "GIT_REPLACE_REF_BASE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_QUARANTINE_PATH",
  };
  std::erase_if(env, [](const std::string& e) {
    std::string_view name = EnvName(e);
    // The prefix also covers numbered entries such as GIT_CONFIG_KEY_0, which no fixed list could
    // name.
    if (StartsWith(name, "GIT_CONFIG")) return true;
    return std::find(std::begin(kLocating), std::end(kLocating), name) != std::end(kLocating);
  });
  return env;
}

std::vector<std::string> CloneEnv(std::vector<std::string> env) {
  static constexpr std::string_view kDropped[] = {
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR",
      "GIT_NAMESPACE",
      "GIT_PREFIX",
  };
  // GIT_CONFIG* entries stay here, unlike in WithoutRepositoryVars, so configuration passed
  // through the environment still applies.
  std::erase_if(env, [](const std::string& e) {
    return std::find(std::begin(kDropped), std::end(kDropped), EnvName(e)) != std::end(kDropped);
  });
  AppendNoPrompts(env);
  AppendBatchSsh(env);
  return env;
}

void AppendNoPrompts(std::vector<std::string>& env) {
  // LC_ALL=C keeps git's messages in English, the wording that ClassifyClone and Classify search
  // for.
  env.insert(env.end(), {"LC_ALL=C", "GIT_TERMINAL_PROMPT=0",
                         "GIT_ASKPASS=", "SSH_ASKPASS=", "GCM_INTERACTIVE=never"});
}

void AppendBatchSsh(std::vector<std::string>& env) {
  if (HasEnv(env, "GIT_SSH_COMMAND") || HasEnv(env, "GIT_SSH")) return;
  env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=10");
}

}  // namespace quav::github
