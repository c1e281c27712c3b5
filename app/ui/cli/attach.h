// The terminal attach relay: joins this console to a terminal that the resident host runs. The
// terminal's output is copied to standard output from an offset on, and what the person types is
// sent to the terminal, until the person presses Ctrl-] twice, standard input ends, the shell
// exits or a step fails.
//
//   cli::Attach a;
//   a.Client = conn.Client;
//   a.TerminalID = id;
//   a.Context = ctx;
//   a.SetStdin(STDIN_FILENO);
//   a.SetStdout(STDOUT_FILENO);
//   a.Run();            // throws the failure that ended the relay
//   if (a.Ended) ...    // the shell exited
//
// Keys pass through unchanged, the console's key-event sequences too (ESC "[" and six decimal
// fields ending "_", which a console sends once the terminal's output asked for them); the relay
// recognises Ctrl-] among them.
//
// Run works on four threads: the caller's loop, an output long poll from From that hands the host's
// geometry mark back, an input reader that reads its next chunk only once the loop took the last,
// and a writer that sends the loop's backlog in requests of at most kAttachInputMax bytes. The
// terminal behind standard input goes raw only once the settings and the first size were asked, so
// that Ctrl-C still interrupts a host that does not answer them; it and a terminal standard output
// are put back on every way out. Output is written in pieces that a pipe or terminal takes without
// blocking, with SIGPIPE held off, so a reader that stopped or went away neither holds the relay
// nor ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

// The size of a console: columns, rows and whether they are known.
struct attachSize {
  int cols = 0;
  int rows = 0;
  bool ok = false;
};

// The input filter: finds Ctrl-] pressed twice in what the person types, as a byte or as a
// console key event, and holds back a first Ctrl-] until the next key decides.
class attachForwarder {
 public:
  struct fed {
    std::string forward;  // the bytes to send now
    bool leave = false;   // the person asked to leave; nothing after the second Ctrl-] is sent
  };
  // The bytes of one read of standard input.
  fed feed(std::string_view bytes);
  // The bytes of an escape sequence that is not complete yet, and what stays held with them,
  // given up: the escape wait passed or the input ended. A held Ctrl-] with nothing pending stays.
  std::string flush();
  bool pending() const { return !pending_.empty(); }

 private:
  std::string pending_;  // an escape sequence not yet complete
  std::string held_;     // a first Ctrl-] and the key releases and modifier keys after it
};

// The byte limit of one input request; a larger backlog goes out in several.
inline constexpr size_t kAttachInputMax = 65536;

class Attach {
 public:
  std::shared_ptr<client::Client> Client;
  std::string TerminalID;
  // The output offset to read next; 0 reads from the oldest output the host still holds.
  // Advanced after each read.
  int64_t From = 0;
  // The size of the console on standard output; may be empty.
  std::function<attachSize()> Size;
  // The run's cancellation; its clock times the escape wait.
  base::Context Context;
  // Set when the host reported that the shell ended; read it after Run.
  bool Ended = false;

  // Where keys are read and output is written: descriptors that stay open through Run.
  void SetStdin(int fd) { in_ = fd; }
  void SetStdout(int fd) { out_ = fd; }

  // Relays until the relay ends (see above) and puts this console back as it was on every way
  // out. Throws the first failure; a cancellation is none. Once per Attach.
  void Run();

  // Tells the host the console's new size; a failure is ignored.
  void resize(const base::Context& ctx, int cols, int rows) const;

  // The escape wait and the input backlog limit, from the host's settings; throws a failed
  // read, or base::Error for a value outside its range.
  struct settings {
    base::Duration escapeWait{0};
    size_t backlog = 0;
  };
  settings inputSettings(const base::Context& ctx) const;

  // One read of the terminal's output from an offset: at most max bytes, the host waiting up to
  // wait_ms for some to come. Passes the host's geometry mark back on the next read. Throws the
  // host's failure.
  struct output {
    std::string data;
    int64_t next = 0;    // the offset to read next
    bool ended = false;  // the shell ended and this reaches the end of its output
  };
  output read(const base::Context& ctx, int64_t from, int32_t max, int32_t wait_ms);

 private:
  int in_ = -1;
  int out_ = -1;
  std::optional<int64_t> geometryAfter_;  // the last geometry mark the host returned
};

// Switches the console's key events off again: ESC "[?9001l" to out when it is a terminal.
void restoreAttachInput(int out);

}  // namespace quav::cli
