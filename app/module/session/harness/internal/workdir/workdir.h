// The folder an agent is told to work in, and the check a run makes of it before it starts.
#pragma once

#include <string>
#include <string_view>

namespace quav::session::harness::workdir {

// The folder lexically cleaned (redundant separators, "." and ".." removed); the disk is not
// looked at.
std::string Of(std::string_view dir);

// Throws base::Error when the folder cannot serve a run: no folder named, not there, not
// readable (the cause is kept), or not a folder. Links are followed.
void Check(const std::string& dir);

}  // namespace quav::session::harness::workdir
