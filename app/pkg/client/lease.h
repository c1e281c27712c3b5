// The lease on a resident host: one raw request to the host's lease path over its socket. When
// the host grants it the open connection is the lease; it holds for as long as the connection
// does, and closing it ends it.
//
//   auto lease = client::Lease(ctx, socket, token, "/-/lease");
//   char buf[256];
//   while (lease->Read(buf, sizeof buf) > 0) {}  // ends when the host goes
//
// The head of the host's answer is read bounded at 64 KiB and cut short by the deadline or the
// caller's end; shutdown closes the held connection from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::client {

// The kind of a lease refused by a host that runs but has no room for it now: status 503 or 429
// with a Retry-After, as a server at its connection limit answers. Asking again shortly may be
// granted. Recognised by identity (base::Is).
inline constexpr base::Sentinel ErrBusy{"client: the host is busy"};

// A granted lease: the connected socket, read by one thread while another may close it.
class Leased {
 public:
  explicit Leased(base::Fd conn) : conn_(std::move(conn)) {}
  Leased(const Leased&) = delete;
  Leased& operator=(const Leased&) = delete;

  // Blocks for up to n bytes; 0 once the host closed its side, the connection broke or Close
  // was called.
  size_t Read(char* buf, size_t n);
  // Ends the lease; a Read blocked in another thread returns 0. Any number of times, from any
  // thread; the descriptor itself closes when the object goes.
  void Close();

 private:
  base::Fd conn_;
};

// The connection of a granted lease and the bytes read past the answer's head.
struct HeldConn {
  base::Fd conn;
  std::string buffered;
};

// Dials the socket, sends a GET of path with "Authorization: Bearer <token>" (also when the
// token is empty) and reads the answer's head under ctx's deadline, else 10 s. Status 200
// keeps the connection; any other status closes it and throws "client: <path> refused with
// status <n>", of ErrBusy's kind for a busy host's answer. A failure to connect, write or read
// (the deadline, the context's end) is thrown unchanged.
HeldConn Held(const base::Context& ctx, const std::string& socket, const std::string& token,
              const std::string& path);

// Held without the buffered bytes.
std::unique_ptr<Leased> Lease(const base::Context& ctx, const std::string& socket,
                              const std::string& token, const std::string& path);

}  // namespace quav::client
