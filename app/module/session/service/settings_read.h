// The session settings as the service and its parts read them: at each use, through the
// settings face the host gives (Options::Settings), each in its declared kind, as the host runs
// with it (the face reads a key that waits for a restart as the host started); with no face,
// each at the default its declaration gives (session::Settings()). A key the module does not
// declare, or a value of another kind, stops the program, as a start-time read does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace quav::session::service {

struct Options;

bool LiveBool(const Options& o, std::string_view key);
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
// Whether the folder picker and the file search list names beginning with ".": either
// session.browse_hidden or the retired project.browse_hidden on.
bool BrowseHidden(const Options& o);

}  // namespace quav::session::service
