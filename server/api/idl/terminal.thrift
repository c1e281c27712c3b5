// The terminal family: shells the host runs in a pseudo console.

include "common.thrift"

// One terminal of the host
struct Terminal {
  1: string id
  2: string title
  3: string shell
  4: string dir
  5: string started_at
  6: bool running
  7: optional i32 exit_code
  8: optional string error
}

// POST /terminal/v1/terminals (terminal OpenTerminal)
struct OpenTerminalRequest {
  1: WriteMeta write_meta
  /// an absolute path of a folder to start in; absent: the host's configured start folder, else
  /// your home folder
  2: optional string dir
  /// the first width in character cells, 1 to 65535 (80 when absent)
  3: optional i32 cols
  /// the first height in character cells, 1 to 65535 (24 when absent)
  4: optional i32 rows
}

// The result of terminal OpenTerminal
struct OpenTerminalResult {
  1: Terminal terminal
  2: Receipt receipt
}

// GET /terminal/v1/terminals (terminal ListTerminals)
struct ListTerminalsRequest {}

// The result of terminal ListTerminals
struct ListTerminalsResult {
  1: list<Terminal> items
}

// POST /terminal/v1/terminals/:id/close (terminal CloseTerminal)
struct CloseTerminalRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of terminal CloseTerminal
struct CloseTerminalResult {
  1: Receipt receipt
}

// GET /terminal/v1/terminals/:id/output (terminal TerminalOutput)
struct TerminalOutputRequest {
  1: string id (path)
  /// the offset to read from, 0 or more (0 when absent)
  2: optional i64 from (query)
  /// the most bytes to answer, 1 to 1048576 (65536 when absent)
  3: optional i32 max (query)
  /// how long to wait for output past --from when there is none yet, 0 to 30000 milliseconds (0
  /// when absent)
  4: optional i32 wait_ms (query)
  /// 0 or more: also the terminal's size changes after the change of that number
  5: optional i64 geometry_after (query)
}

// One size of the terminal
struct TerminalGeometry {
  1: i64 offset
  2: i32 cols
  3: i32 rows
}

// The result of terminal TerminalOutput
struct TerminalOutputResult {
  2: binary data
  3: i64 offset
  4: i64 next
  5: bool dropped
  6: bool ended
  7: optional list<TerminalGeometry> geometry
  8: optional i64 geometry_next
  9: optional bool geometry_more
  10: optional bool geometry_dropped
}

// POST /terminal/v1/terminals/:id/input (terminal TerminalInput)
struct TerminalInputRequest {
  1: string id (path)
  /// 1 to 65536 bytes typed into the terminal
  2: binary data
}

// The result of terminal TerminalInput
struct TerminalInputResult {
  1: i32 written
}

// POST /terminal/v1/terminals/:id/resize (terminal TerminalResize)
struct TerminalResizeRequest {
  1: string id (path)
  /// the new width in character cells, 1 to 65535
  2: i32 cols
  /// the new height in character cells, 1 to 65535
  3: i32 rows
}

// The result of terminal TerminalResize
struct TerminalResizeResult {}
