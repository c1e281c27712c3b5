// The constants that name the account server's operations: each stands for the operation of its
// name, and its types are the operation's records.
#include "server/api/routes/server_ops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "server/api/model/agent.h"
#include "server/api/model/devices.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::routes {
namespace {

// The set and the closing count together show a one-to-one cover. Each constant must land on a
// table entry that bears its own service and name, and the set drops repeats, so two constants for
// one operation cannot make up for an operation that has none.
TEST(ServerOps, EveryOperationHasItsConstantInItsPlace) {
  std::set<std::string> named;
  for (const ops::Named& n : ops::kAll) {
    SCOPED_TRACE(std::string(n.service) + "." + std::string(n.name));
    // Stops the test here, because the next line indexes ServerServices and an index out of range
    // would be undefined behaviour rather than a failure.
    ASSERT_LT(n.at_service, ServerServices.size());
    const Service& s = ServerServices[n.at_service];
    ASSERT_LT(n.at_op, s.Ops.size());
    EXPECT_EQ(s.Name, n.service);
    EXPECT_EQ(s.Ops[n.at_op].Name, n.name);
    named.insert(std::string(n.service) + "." + std::string(n.name));
  }
  size_t ops = 0;
  for (const Service& s : ServerServices) ops += s.Ops.size();
  EXPECT_EQ(named.size(), ops) << "one constant for each operation of the account server";
}

TEST(ServerOps, AConstantIsItsOperationWithItsRecords) {
  const Op& offer = *ops::sessions::OfferAgents;
  EXPECT_EQ(offer.Service, "sessions");
  EXPECT_EQ(offer.Name, "OfferAgents");
  EXPECT_EQ(offer.Pattern(), "PUT /sessions/v1/devices/{device}/agents");
  EXPECT_EQ(ops::devices::ListDevices->Path, "/devices/v1/devices");

  using Offer = decltype(ops::sessions::OfferAgents);
  static_assert(std::is_same_v<Offer::Request, api::OfferAgentsRequest>);
  static_assert(std::is_same_v<Offer::Result, api::OfferAgentsResult>);
  // Compares addresses, not contents: the table entry has to point at the very description object
  // that the constant's record type owns.
  EXPECT_EQ(offer.request_type.get(), &Offer::Request::kDescription);
  EXPECT_EQ(offer.result_type.get(), &Offer::Result::kDescription);
  using List = decltype(ops::devices::ListDevices);
  EXPECT_EQ(ops::devices::ListDevices->result_type.get(), &List::Result::kDescription);
}

}  // namespace
}  // namespace quav::routes
