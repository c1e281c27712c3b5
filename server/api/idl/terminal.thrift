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
  2: optional string dir
  3: optional i32 cols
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
  2: optional i64 from (query)
  3: optional i32 max (query)
  4: optional i32 wait_ms (query)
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
  2: binary data
}

// The result of terminal TerminalInput
struct TerminalInputResult {
  1: i32 written
}

// POST /terminal/v1/terminals/:id/resize (terminal TerminalResize)
struct TerminalResizeRequest {
  1: string id (path)
  2: i32 cols
  3: i32 rows
}

// The result of terminal TerminalResize
struct TerminalResizeResult {}
