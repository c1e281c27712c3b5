// The kimi adapter's tests' precompiled header: the tests' shared header and the adapter's test
// fixture, which with the adapter's and the harness's headers it includes is most of each test's
// compile when parsed by every source.
#pragma once

#include "app/module/session/harness/kimi/kimi_testing.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "cmake/pch_test.h"
