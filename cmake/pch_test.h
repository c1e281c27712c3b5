// The shared precompiled header and GoogleTest with gMock, compiled once for every test
// executable: each test source would otherwise parse them itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pch.h"
