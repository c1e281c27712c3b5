// The files of an op's message: a file of this device named by its path, read and checked as an
// op takes it, a file the server kept for an op checked against what the op says of it, and the
// quoted path a kept file adds to the op's text. No state; internal to the session service but
// for the account gateway's hook, which the host files for sessions.AttachSessionOpFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/service/mentions.h"

namespace quav::api {
struct SessionOpFile;
}  // namespace quav::api

namespace quav::session::service {

// The most bytes of a file attached to an op by its path.
inline constexpr int64_t kOpFileByPathMost = 14680064;

// The hook of sessions.AttachSessionOpFile: a request that names a path of this device gives it
// up for the file's bytes and base name, read here (at most 14 MiB); any other request passes
// unchanged. Refuses with the typed error of a path that is not absolute, not a readable regular
// file, empty or too big, or given beside data.
Mentions::AnyRequest OpFileFromPath(const Mentions::AnyRequest& req);

// A file of this device as an op's message takes it, its path used as given: its base name and
// bytes, or why it cannot go (the failure is then set).
struct DeviceFile {
  std::string name;
  std::string bytes;
  std::string failure;
};
DeviceFile ReadDeviceAttachment(const std::string& path, int64_t limit);

// Why a file read from the server for an op is not the one the op attached, or is over this
// device's limit; empty when it may be kept.
std::string OpFileFailure(const api::SessionOpFile& file, std::string_view data, int64_t limit);

// The path as one line of an op's text: a JSON string, "<", ">" and "&" as they are.
std::string QuotedPath(std::string_view path);

// The limit of a file an op brings: the setting's value within 1 byte to 16 MiB, else 10 MiB.
int64_t OpFileLimit(int64_t setting);

}  // namespace quav::session::service
