// For the tests of model lists: readable failures for lists compared whole, and the set-up of a
// provider of the list on a loopback port over TLS.
#pragma once

#include <ostream>

#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/capability.h"

namespace quav::session::harness {

inline void PrintTo(const ModelList& l, std::ostream* os) {
  *os << "{Models:";
  for (const auto& m : l.Models) *os << " " << m;
  *os << "; Default: " << l.Default << "; Status: " << l.Status << "; Reason: " << l.Reason << "}";
}

namespace modelcache {

// A root of the test's own and a certificate it issued for a provider on a loopback port, which
// names the port's address and "models.test", the name a test reaches it by through a proxy.
struct TlsProvider {
  httpclient::testing::TestCa ca;
  httpclient::testing::KeyPair leaf = ca.Issue({"127.0.0.1", "models.test"});

  // A server's options for serving TLS with the certificate.
  httpclient::testing::TestServer::Options Tls() const { return {leaf, ""}; }
};

}  // namespace modelcache
}  // namespace quav::session::harness
