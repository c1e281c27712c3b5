// The claude adapter's tests' precompiled header: the tests' shared header and the headers of the
// adapter and of its test fixture, which with the harness's headers they include are most of each
// test's compile when parsed by every source. Not the fixture itself: its namespace testing would
// hide GoogleTest's from the tests that do not use it.
#pragma once

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "cmake/pch_test.h"
