// The reading of whole request rows, shared by the package's reads that select requests by a
// condition of their own (the open approval requests, for one). Internal to the package.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Arg;
class Tx;
}  // namespace quav::store

namespace quav::session::dal::internal {

// The requests that the condition (the text after WHERE, an order and limit included) selects,
// each row read whole; the first row that does not read fails the query.
std::vector<model::Request> QueryQ(store::Tx& tx, std::string_view condition,
                                   std::initializer_list<store::Arg> args);

}  // namespace quav::session::dal::internal
