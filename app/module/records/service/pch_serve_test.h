// The serving tests' precompiled header: their fixtures (the copy engine's, the serving rig's and
// the feed syncer's), which with the engine's and the account server's headers they include are
// about half of each test's compile when parsed by every source.
#pragma once

#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/service_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "cmake/pch_test.h"
