#include "app/caller/opener/opener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/wait.h"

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
  // viewer, a browser) may outlive it and the host, so its group is left alone; a program that
  // runs on when the opener goes is let go as it runs.
  try {
    std::shared_ptr<base::Fd> end = std::make_shared<base::Fd>(proc->EndFd());
    reapers_.Start([proc, end](std::stop_token stop) {
      if (base::AwaitFd(end->get(), POLLIN, base::Context(stop)) == 0) {
        proc->Reap();
      } else {
        proc->LetGo();
      }
    });
  } catch (const std::exception& e) {
    // Out of descriptors or threads: the program was ended again with its group as the last
    // owner let go.
    throw base::Error(fmt::format("open: {}", e.what()), std::current_exception());
  }
}

}  // namespace quav::opener
