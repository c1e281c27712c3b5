// Certificates made at test time, so no certificate file is kept that could expire: a root of
// the test's own and server certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace quav::httpclient::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "quav test root");

  const std::string& cert_pem() const { return root_.cert_pem; }

  // A server certificate for the names (DNS names, or IP addresses as their text), valid from
  // an hour ago for a day, signed by this root.
  KeyPair Issue(const std::vector<std::string>& names) const;

 private:
  KeyPair root_;
};

}  // namespace quav::httpclient::testing
