#include "app/caller/opener/opener.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::opener {

std::vector<std::string> Opener::Command(const std::vector<std::string>& command,
                                         std::string_view target) const {
  if (!command.empty()) return command;
  if (goos_ == "darwin") return {"open", std::string(target)};
  if (goos_ == "windows") return {"rundll32", "url.dll,FileProtocolHandler", std::string(target)};
  return {"xdg-open", std::string(target)};
}

void Opener::Open(const base::Context& ctx, const std::vector<std::string>& command,
                  std::string_view target, std::string_view folder) {
  const std::vector<std::string> argv = Command(command, target);
  if (argv.empty() || argv.front().empty()) throw base::Error(port::ErrNoProgram);
  if (ctx.Done()) throw base::ContextError(ctx);

  const char* search = std::getenv("PATH");
  std::string path;
  try {
    path = platform::LookPath(argv.front(), search != nullptr ? search : "");
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("open: {}", e.what()), std::current_exception());
  }
  base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) throw base::ErrnoError("open: /dev/null", errno);
  std::shared_ptr<platform::GroupProcess> proc;
  try {
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        .path = path,
        .argv = argv,
        .dir = std::string(folder),
        .env = platform::Environ(),
        .fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}},
    });
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("open: {}", e.what()), std::current_exception());
  }
  // Reaps the program when it ends, so that no zombie is left. What the program opened (a
  // viewer, a browser) may outlive it and the host, so its group is left alone. The thread is
  // detached: nothing waits for a program that may run for as long as the person uses it.
  try {
    std::thread([proc = std::move(proc)] { proc->Reap(); }).detach();
  } catch (const std::exception& e) {
    // Out of threads: the program was ended again with its group as the last owner let go.
    throw base::Error(fmt::format("open: {}", e.what()), std::current_exception());
  }
}

}  // namespace quav::opener
