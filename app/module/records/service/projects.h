// The repository check of a project bind: a GitHub repository reference read in its usual forms,
// and the hook that asks this machine whether it may push there before the bind goes on.
#pragma once

#include <string>
#include <string_view>

#include "app/module/records/service/options.h"
#include "base/duration.h"

namespace quav::port {
class RepoAccess;
}  // namespace quav::port

namespace quav::records::service {

struct RepoName {
  std::string owner;
  std::string name;
};

// A GitHub repository from "owner/name" as reached by ssh ("git@github.com:owner/name") or https
// ("https://github.com/owner/name"), a trailing ".git" or "/" allowed; the owner and name keep
// their case. Throws records.no_github_owner_1_39, records.no_repository_name_1_100 or
// records.give_repository_s_github_url.
RepoName GitHubRepo(std::string_view text);

// The hook of project.BindProjectRepo, signed in or out: reads the repository, and unless the
// request asks the account server to check, asks access (none: this host cannot tell) within the
// timeout whether this machine may push. Gives the request to go on with (its repo as
// owner/name); throws the refusal.
OpFn RepoHook(bool signed_in, port::RepoAccess* access, base::Duration timeout);

}  // namespace quav::records::service
