// Filled in by the unit's own tests.
#include <gtest/gtest.h>
