// The release-index fetcher: one file of a release index, whose base is an HTTP or HTTPS address,
// a file address or a folder, at most a limit of bytes chosen by the caller, with progress.
//
// Given a folder for partial downloads, a fetch over HTTP keeps what it received on disk and
// resumes a cut download with "Range" and "If-Range", provided the server named the file's
// version by an entity tag or a modification date. A download's three files sit in that folder
// (0700), named after the address: <stem>.part (the bytes so far), <stem>.part.json (the address
// and the validators, 0600) and <stem>.part.lock, made with O_CREAT | O_EXCL while a fetch works
// on it and passed over (and removed) once its modification time is 11 minutes old. Files older
// than 7 days are swept after a download completes.
//
// The fetcher holds no mutable state: any number of fetches may run at once on one value. The
// result is held in memory, at most limit + 1 bytes ever read; an announced length above the
// limit is refused before any byte is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpclient/client.h"
#include "app/port/desktop.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::releases {

// The time limit of each request, and how old a lock and a partial file get before they are
// taken for abandoned.
inline constexpr base::Duration kRequestLimit = 600 * base::kSecond;
inline constexpr base::Duration kStaleLock = 660 * base::kSecond;
inline constexpr base::Duration kSweepAfter = 7 * 24 * base::kHour;

struct ReleasesOptions {
  // The client for HTTP bases; none: a client of the fetch's own.
  std::shared_ptr<httpclient::Client> Client{};
  // The folder for partial downloads; empty: no resuming.
  std::string Partial{};
  // Each request's overall time limit.
  base::Duration Timeout = kRequestLimit;
};

class Releases : public port::Releases {
 public:
  using Options = ReleasesOptions;
  Releases() = default;
  explicit Releases(Options options) : options_(std::move(options)) {}

  // A name that is empty or holds ".." fails with "releases: %q is not a file of a release";
  // 404 and 410 fail so that port::IsNotExist holds. Failures name the address with its password
  // masked.
  std::string Fetch(const base::Context& ctx, std::string_view base, std::string_view name,
                    int64_t limit, const port::FetchProgressFn& progress) override;

 private:
  // The fetch through the partial folder; *handled false when it could not take the download
  // (no folder, or another fetch holds its lock), and the fetch goes on in memory.
  std::string FetchResuming(const base::Context& ctx, httpclient::Client& client,
                            const std::string& address, const std::string& shown, int64_t limit,
                            std::string_view name, const port::FetchProgressFn& progress,
                            bool* handled) const;

  Options options_;
};

// The stem of a download's partial files: the first 12 bytes of the SHA-256 of its address, in
// hex.
std::string PartStem(std::string_view address);

}  // namespace quav::releases
