// The program tests' precompiled header: the hosts' fixtures and the account server's, which with
// the headers they include are a quarter of each test's compile when parsed by every source.
#pragma once

#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "cmake/pch_test.h"
