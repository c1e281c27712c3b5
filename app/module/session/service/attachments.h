// The file name an attachment is stored under, made safe from the name a person gave it.
#pragma once

#include <string>
#include <string_view>

namespace quav::session::service {

// The safe file-name part of an attachment's name: its last element (backslashes read as
// slashes), every character other than an ASCII letter, digit, '-', '.' or '_' written as one
// '_' (an invalid UTF-8 byte too), dots trimmed from both ends, at most 120 bytes (a long name
// keeps its extension of up to 16 bytes), "attachment" when nothing is left.
std::string AttachmentName(std::string_view name);

}  // namespace quav::session::service
