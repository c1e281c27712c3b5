// The reader of a pull request's remote address.
#pragma once

#include <string>
#include <string_view>

namespace quav::session::service {

// "owner/name" of a remote's address on GitHub (https, ssh or scp-like), its credentials cut;
// empty for any other address.
std::string GithubRemote(std::string_view address);

}  // namespace quav::session::service
