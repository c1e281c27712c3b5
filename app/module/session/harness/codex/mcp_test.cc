// Tests of mcp.cc: not written yet.
