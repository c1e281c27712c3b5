// The doctor: the store, the free space of the data and temporary folders and updates, then the
// host process's own checks. No check fails the call: what stops one becomes its finding.
#include <fmt/format.h>
#include <stdio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "base/error.h"
#include "server/api/model/host.h"

namespace quav::host::service {

namespace {

// Below this a folder fails its check; from here up to kOkFrom it is a warning. Exactly 100 MiB is
// thus a warning, and exactly 1 GiB is fine.
constexpr int64_t kFailBelow = int64_t{100} << 20;  // 100 MiB
constexpr int64_t kOkFrom = int64_t{1} << 30;       // 1 GiB

}  // namespace

api::DoctorCheck Finding(std::string name, std::string title, api::CheckStatus status,
                         std::string finding, std::optional<std::string> fix) {
  api::DoctorCheck c;
  c.Name = std::move(name);
  c.Title = std::move(title);
  c.Status = status;
  c.Finding = std::move(finding);
  c.Fix = std::move(fix);
  return c;
}

// Cuts to one decimal and does not round: 1536 gives "1.5 KiB" and 1048575 gives "1023.9 KiB", not
// "1.0 MiB". From 1024 up the loop divides at least once, so the unit's index starts at 0; the
// largest int64_t divides six times and ends at the last unit.
std::string human(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  const uint64_t n = static_cast<uint64_t>(bytes);
  uint64_t divisor = 1;
  int divisions = 0;
  while (n / divisor >= 1024) {
    divisor *= 1024;
    ++divisions;
  }
  // The remainder is below the divisor, at most 2^60, so ten times it still fits.
  const uint64_t tenth = (n % divisor) * 10 / divisor;
  return fmt::format("{}.{} {}iB", n / divisor, tenth, kUnits[divisions - 1]);
}

int64_t diskFree(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) throw base::ErrnoError("statvfs " + folder, errno);
  // f_bavail counts the blocks open to an unprivileged process, which can be fewer than all the
  // free ones, and f_frsize is the unit it is counted in.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// An empty TMPDIR counts as unset, so the check falls back to the C library's folder instead of
// reporting that none is configured.
std::string tempDir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return P_tmpdir;
}

// Takes the measuring as a function, so free space can be given without a real disk. A folder that
// is missing from the configuration or cannot be measured is a warning and not a failure, since
// nothing is known about its space. With 500 MiB free the finding starts "500.0 MiB free in" and
// is a warning.
api::DoctorCheck checkDiskSpace(const std::string& name, const std::string& title,
                                const std::string& folder,
                                const std::function<int64_t(const std::string&)>& free) {
  using api::CheckStatus;
  if (folder.empty()) {
    // The name chooses the advice: the temporary folder comes from the system, any other from
    // host.data_dir.
    return Finding(name, title, CheckStatus::WARN, "no folder configured",
                   name == "disk.temp" ? "configure the operating system's temporary folder"
                                       : "configure host.data_dir with an absolute folder path");
  }
  int64_t bytes = 0;
  try {
    bytes = free(folder);
  } catch (const std::exception& e) {
    return Finding(name, title, CheckStatus::WARN, folder + " cannot be read: " + e.what(),
                   "check that " + folder + " exists and is yours");
  }
  std::string finding = human(bytes) + " free in " + folder;
  if (bytes < kFailBelow) {
    return Finding(name, title, CheckStatus::FAIL, std::move(finding),
                   "free space in " + folder + ": writes there fail now");
  }
  if (bytes >= kOkFrom) return Finding(name, title, CheckStatus::OK, std::move(finding));
  return Finding(name, title, CheckStatus::WARN, std::move(finding),
                 "free space in " + folder + " before it fills");
}

// Tells two failures apart, as their remedies differ: a store that throws may only need a restart,
// while one that answers anything but "ok" is damaged and wants its backup.
api::DoctorCheck Service::storeCheck() {
  using api::CheckStatus;
  std::string answer;
  try {
    answer = st_->Check();
  } catch (const std::exception& e) {
    return Finding("store", "The host's store", CheckStatus::FAIL,
                   std::string("the store does not answer: ") + e.what(),
                   "stop every quav on this device and start it again; if it persists, restore "
                   "the last backup (quav host backup)");
  }
  if (answer == "ok")
    return Finding("store", "The host's store", CheckStatus::OK, "reads and writes");
  return Finding("store", "The host's store", CheckStatus::FAIL,
                 "its integrity check says: " + answer,
                 "restore the last backup (quav host backup); keep the damaged file for a report");
}

api::DoctorCheck Service::updateCheck() {
  if (opt_.Update.URL.empty()) {
    return Finding("update", "Updates", api::CheckStatus::OK, "not checked: no update.url");
  }
  // A context of its own with 10 s to run, so that an index slow to answer does not hold up the
  // other findings for long.
  api::UpdateStatus st = checkNoted(base::Context{}.WithTimeout(base::kSecond * 10));
  // Looked at before the reason alone: a release that is out is reported with its command even
  // when there is also a reason to add, which then follows after a semicolon.
  if (st.Available) {
    std::string finding = st.GetLatest() + " is out (this is " + st.Current + ")";
    if (!st.GetWhy().empty()) finding += "; " + st.GetWhy();
    return Finding("update", "Updates", api::CheckStatus::WARN, finding, "quav update apply");
  }
  if (!st.GetWhy().empty()) {
    return Finding("update", "Updates", api::CheckStatus::WARN, st.GetWhy());
  }
  return Finding("update", "Updates", api::CheckStatus::OK,
                 st.Current + " is the release this install is to run");
}

// Findings keep the order in which they are added: the store, the two folders, the updates, then
// the host's own checks. The caller's DiskFree, when set, stands in for the real measurement.
api::RunDoctorResult Service::RunDoctor() {
  const std::function<int64_t(const std::string&)> free =
      opt_.DiskFree ? opt_.DiskFree : std::function<int64_t(const std::string&)>(diskFree);
  api::RunDoctorResult out;
  std::vector<std::shared_ptr<api::DoctorCheck>> checks;
  auto add = [&checks](api::DoctorCheck c) {
    checks.push_back(std::make_shared<api::DoctorCheck>(std::move(c)));
  };
  add(storeCheck());
  add(checkDiskSpace("disk.data", "The data folder", opt_.DataDir, free));
  add(checkDiskSpace("disk.temp", "The temporary folder", tempDir(), free));
  add(updateCheck());
  for (const Check& check : opt_.Doctor) {
    // Calling an empty std::function throws, which would lose the findings gathered so far.
    if (!check) continue;
    for (api::DoctorCheck& c : check()) add(std::move(c));
  }
  out.Worst = api::CheckStatus::OK;
  // Takes the largest status by its enum value, so CheckStatus has to keep its values in order
  // from best to worst.
  for (const auto& c : checks) out.Worst = std::max(out.Worst, c->Status);
  // Moved only after Worst is worked out, as the list is given away here.
  out.Checks = std::move(checks);
  return out;
}

}  // namespace quav::host::service
