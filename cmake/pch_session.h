// The session service's precompiled header: the shared header and the service's, which with the
// headers it includes is about half of each of the service's sources' compile when parsed by
// every one.
#pragma once

#include "app/module/session/service/service.h"
#include "pch.h"
