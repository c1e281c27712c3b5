// The configured harnesses with what their adapters take, as a module choosing one reads them.
#pragma once

#include <vector>

#include "app/port/session.h"

namespace quav::session::harness {

class Adapters;
class Table;

class Offers : public port::HarnessOffers {
 public:
  // Both must outlive this; no adapters: none is adapted.
  Offers(Table* table, const Adapters* adapters) : table_(table), adapters_(adapters) {}
  std::vector<port::HarnessOffer> Offered() override;

 private:
  Table* table_;
  const Adapters* adapters_;
};

}  // namespace quav::session::harness
