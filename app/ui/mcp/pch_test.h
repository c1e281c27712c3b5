// The MCP server's tests' precompiled header: their shared fixture, which with the scripted host
// and the record model's headers it includes is most of each test's compile when parsed by every
// source.
#pragma once

#include "app/ui/mcp/mcp_testing.h"
#include "cmake/pch_test.h"
