// The settings modules that the host's configuration declares itself: `host` (the resident host,
// how commands find and start it, the web workbench, the desktop app) and `harness` (whether
// harnesses run outside quav may call its tools).
#pragma once

#include <memory>
#include <string_view>

#include "server/pkg/settings/settings.h"

namespace quav::conf {

// Declared once, on first use, and read-only afterwards. The program entry hands them to Load
// as the first two of its settings modules, host first.
const std::shared_ptr<const settings::Module>& Host();
const std::shared_ptr<const settings::Module>& Harness();

// The folder the system uses under a home folder by default: home joined with ".quav". It is the
// default configuration folder and the default data folder.
std::string Home(std::string_view home);

// Whether the text is a loopback address with a port: "localhost", 127.0.0.0/8 or ::1 (in square
// brackets), a colon and a decimal port from 0 to 65535.
bool IsLoopbackWithPort(std::string_view text);

}  // namespace quav::conf
