// A shell's process on a pseudo terminal, as the Shells drive it: typed input, size changes,
// a polite stop, every byte the terminal renders handed to an output callback and the exit code
// to an exit callback once, after the last output. One thread serves every such process, so a
// process, running or stopping, costs no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::terminal::pty {

inline constexpr base::Sentinel ErrInputNotDelivered{"terminal: input was not delivered"};
inline constexpr base::Sentinel ErrInputUncertain{"terminal: input delivery is uncertain"};

class Process {
 public:
  virtual ~Process() = default;
  // Types the bytes into the terminal, one write at a time. When ctx ends before the write
  // begins: ErrInputNotDelivered joined with the scope's error; while it runs:
  // ErrInputUncertain, and the write goes on.
  virtual void Write(const base::Context& ctx, std::string_view data) = 0;
  // Changes the terminal's size, after the output made before it has been delivered.
  virtual void Resize(int cols, int rows) = 0;
  // Begins the stop, once, and returns at once: Ctrl-C first, then after the grace (on the
  // process's clock) the end of its whole group. A later call does nothing.
  virtual void Stop(std::chrono::milliseconds grace) = 0;
  // Stop, then waits for the process to end; a call after the first stop returns at once.
  virtual void Terminate(std::chrono::milliseconds grace) = 0;
};

// What a process offers when its size change can be placed in its output: the change is made
// with the output held, so that what came before it is drained into a sink of the caller's.
class ResizeOutput {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Drains into the sink and makes the change; true when the change's place in the output is
  // inexact. Throws the failure of the change.
  using HeldResize = std::function<bool(const Sink&)>;
  virtual ~ResizeOutput() = default;
  // Holds the output for the whole call of wrap, which runs the held resize.
  virtual void ResizeHeld(int cols, int rows,
                          const std::function<void(const HeldResize&)>& wrap) = 0;
};

using OutputFunc = std::function<void(std::string_view)>;
using ExitFunc = std::function<void(int)>;

// Starts argv (argv[0] found on the host's PATH when it names no folder) in dir with exactly the
// NAME=VALUE entries of env, on a terminal of cols by rows (each clamped to 1..32767). The code
// page, 65001 when none is given, must be 0 or one this system can convert. The callbacks run
// on the one thread that serves every terminal of the program, so they must not wait; neither
// may call back into the process. Once the process is let go no callback runs, and the last
// hold may be let go inside the exit callback. `clock` measures the stop's grace and the reads
// after the exit, and must outlive the process. Throws base::Error: "the harness has no
// command", "invalid console code page <n>", the search's failure, or the start's.
std::shared_ptr<Process> StartProcess(const std::vector<std::string>& argv, const std::string& dir,
                                      const std::vector<std::string>& env, int cols, int rows,
                                      std::optional<uint32_t> code_page, OutputFunc on_output,
                                      ExitFunc on_exit, base::TimeSource& clock = base::RealTime());

// Whether the code page names a character set this system can convert (65001 is UTF-8).
bool ValidCodePage(uint32_t code_page);

// The internal console mode, "--internal-console-code-page <code page> <fence title> <final
// title> <event name>", with the program's arguments (its name left out): the exit code and
// true when the first argument names the mode, else (0, false). A terminal here needs no code
// page set up, so the mode only checks its operands: 1 for a wrong count or a code page that
// is not a decimal 32-bit number above 0 this system can convert, else 0.
std::pair<int, bool> RunConsoleSetup(const std::vector<std::string>& args);

}  // namespace quav::terminal::pty
