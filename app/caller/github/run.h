// The runner of git and gh inside the package: the program lookup, the environments, and one run
// of a program in a process group of its own with its output kept up to a cap.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace quav::github {

// The most a run keeps of each output stream.
inline constexpr size_t kCap = 64 * 1024;
// How long the output may still be awaited once the program ended or was killed: only something
// that escaped its group can hold the streams open then.
inline constexpr base::Duration kDrain = 2 * base::kSecond;

// Where a program's bytes go as they come. Write takes all it is given and never fails, so a
// program that prints more than is kept is neither blocked nor failed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Keeps the first kCap bytes written to it and drops the rest.
class Capped final : public Sink {
 public:
  void Write(std::string_view bytes) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What a run left.
struct Ran {
  std::string out;  // standard output, its first kCap bytes
  std::string err;  // standard error, its first kCap bytes (RunIn only)
  // None on exit status 0. Otherwise: the context's error when it had ended before the start;
  // the start's failure (base::ErrnoError "start <path>: ...") when the program could not be
  // started; "<program>: <the context's error>" (wrapping it) when the context ended while it
  // ran; else "exit status N" or "signal: killed".
  std::exception_ptr error;
  bool started = false;
  int code = -1;  // the exit code when the program ended by itself
};

// Runs path with args (argv[0] is the path) in dir (empty: the host's own) with env and, when
// given, input on its standard input (else /dev/null), until it ends or the context does; the
// whole group is killed then, and the output awaited kDrain more at most. Standard error goes to
// err as it comes.
Ran RunWith(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& env,
            const std::optional<std::string>& input, Sink& err, const std::string& path,
            const std::vector<std::string>& args);

// The same with standard error kept in Ran::err.
Ran RunIn(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& env,
          const std::optional<std::string>& input, const std::string& path,
          const std::vector<std::string>& args);

// Whether the path names an existing program: not a folder, and executable.
bool Executable(const std::string& path);

// The program's path: an explicit path alone when one is given; else the first folder of
// search_path (split at ":", empty entries skipped) that holds it; else the first fallback that
// is executable; else empty text.
std::string FindProgram(std::string_view name, std::string_view explicit_path,
                        const std::vector<std::string>& fallbacks, std::string_view search_path);

// The name of a NAME=value entry: the text before its first "=".
std::string_view EnvName(std::string_view entry);
// Whether an entry has exactly that name and a non-empty value.
bool HasEnv(const std::vector<std::string>& env, std::string_view name);

// The environment without the entries that would point git at a repository, a work tree, an
// index, an object store or configuration of the host's own (GIT_DIR and its kin, GIT_CONFIG*),
// so a scratch repository stays the only repository a run can touch.
std::vector<std::string> WithoutRepositoryVars(std::vector<std::string> env);

// git's environment for clones and fetches: env without GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_COMMON_DIR, GIT_NAMESPACE and
// GIT_PREFIX, with the no-prompt entries and batch-mode ssh appended.
std::vector<std::string> CloneEnv(std::vector<std::string> env);

// The entries that keep git and ssh from asking anything: "LC_ALL=C", "GIT_TERMINAL_PROMPT=0",
// "GIT_ASKPASS=", "SSH_ASKPASS=", "GCM_INTERACTIVE=never", appended in this order.
void AppendNoPrompts(std::vector<std::string>& env);
// "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=10", appended unless GIT_SSH_COMMAND
// or GIT_SSH is set with a value.
void AppendBatchSsh(std::vector<std::string>& env);

}  // namespace quav::github
