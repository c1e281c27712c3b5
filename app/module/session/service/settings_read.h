// The session settings as the service and its parts read them: live at each use, through the
// settings face the host gives (Options::Settings), each in its declared kind; with no face, each
// at the default its declaration gives (session::Settings()). A key must be one of
// session::LiveKeys(), and a value of another kind stops the program, as a start-time read does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace quav::session::service {

struct Options;

int64_t LiveInt(const Options& o, std::string_view key);
base::Duration LiveDuration(const Options& o, std::string_view key);
std::string LiveText(const Options& o, std::string_view key);
std::vector<std::string> LiveList(const Options& o, std::string_view key);

// The default the declaration gives, for a value set outside what the use takes.
int64_t DefaultInt(std::string_view key);
base::Duration DefaultDuration(std::string_view key);
std::vector<std::string> DefaultList(std::string_view key);

// Where the folder picker opens as set (session::BrowseStartOf over the retired
// project.browse_start of Options::ProjectSettings); empty: the home folder.
std::string BrowseStart(const Options& o);

}  // namespace quav::session::service
