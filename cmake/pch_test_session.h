// The session service's tests' precompiled header: the tests' shared header and the service's
// test fixture, which with the service's header it includes is most of each of those tests'
// compile when parsed by every source.
#pragma once

#include "app/module/session/service/service_testing.h"
#include "pch_test.h"
