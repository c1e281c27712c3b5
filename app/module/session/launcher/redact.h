// Redaction of secrets from text that came out of a harness process. Every such text passes
// Redact before it is stored, logged or shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quav::session::launcher {

// The secret values among environment entries ("NAME=value"): values of at least 8 bytes whose
// name holds one of the stems token, key, secret, passw, credential or auth (any case, anywhere
// in the name), each once, longest first.
std::vector<std::string> SecretValues(const std::vector<std::string>& entries);

// The text with the listed values and credential-looking parts replaced by "[redacted]": the
// listed values, user information in addresses, Bearer and Basic credentials, values of names
// and flags that name a credential, and the published token forms.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// Whether a name (GITHUB_TOKEN, apiKey, --password) names a credential: one of its words ends
// with token, key, secret, passwd, passwt, password, passwort, credential(s), auth or
// authorization.
bool CredentialName(std::string_view name);

}  // namespace quav::session::launcher
