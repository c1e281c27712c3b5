/*
 * Builds the function that runs the MCP server for one command line and picks the way to the host
 * by whether a session is named. With one, it derives the token path from the socket setting and
 * makes a client that reads the token from that file. Without one, it borrows a connection and
 * gives it back on leaving. Both ways end in the same Serve call on the process's own standard
 * input and output.
 */
#include "app/cmd/quav/mcp.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/cmd/quav/connect.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/join.h"
#include "app/pkg/client/client.h"
#include "app/ui/mcp/mcp.h"
#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"

namespace quav::cmd {
namespace {

constexpr base::Duration kCallLimit = std::chrono::seconds(30);
// A token file holds 64 hex digits; anything much longer is no token file.
constexpr size_t kTokenMost = 4096;

std::string ReadToken(const std::string& path) {
  return std::string(base::TrimUnicodeSpace(base::ReadFile(path, kTokenMost)));
}

}  // namespace

std::function<void(const cli::Global&, const std::string& profile, const std::string& session)>
mcpEntry(std::shared_ptr<Hosts> hosts, const base::Context& ctx) {
  return [hosts = std::move(hosts), ctx](const cli::Global& global, const std::string& profile,
                                         const std::string& session) {
    mcp::CheckProfile(profile);
    if (!session.empty()) {
      const std::string socket = hosts->load(global)->String(*conf::Host(), "socket");
      const std::string token = daemon::TokenPath(socket);
      try {
        // The value is dropped: this read makes an unreadable token file fail here, with the
        // socket named, before anything is served.
        ReadToken(token);
      } catch (const std::exception& e) {
        throw base::Error(fmt::format("no resident host at {}: {}", socket, e.what()),
                          std::current_exception());
      }
      client::Client c = client::Client::NewSocketWith(socket, client::FileToken(token, ReadToken));
      mcp::Serve(ctx, STDIN_FILENO, STDOUT_FILENO, profile, session, c, kCallLimit);
      return;
    }
    cli::Conn conn = hosts->Connect(global);
    // Gives the connection back on each way out, also when Serve throws; an empty release is
    // skipped.
    struct Released {
      std::function<void()>& release;
      ~Released() {
        if (release) release();
      }
    } released{conn.Release};
    mcp::Serve(ctx, STDIN_FILENO, STDOUT_FILENO, profile, session, *conn.Client, kCallLimit);
  };
}

}  // namespace quav::cmd
