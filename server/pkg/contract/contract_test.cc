/*
 * Checks how a peer's generation is read from the headers and how this side's is stamped on them.
 * Headers are built from plain name and value pairs, and what Set writes is read back through Of.
 */
#include "server/pkg/contract/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quav::contract {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Uses Add, so that a repeated name keeps its several values; with "10" and "11" the first is
// read.
base::http::Header Make(const Fields& fields) {
  base::http::Header h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

TEST(ContractOfTest, ReadsTheGenerationOrZero) {
  struct Case {
    Fields fields;
    int64_t want;
  };
  // A value that is present but unusable does not fall back: "x" beside a legacy "8" gives 0. The
  // no-break space literal is split before "12" because a hex escape would swallow the digits.
  const Case cases[] = {
      {{{"Quav-Contract", " 9 "}}, 9},
      {{{"Qel-Contract", "8"}}, 8},
      {{{"Quav-Contract", "x"}, {"Qel-Contract", "8"}}, 0},
      {{}, 0},
      {{{"Quav-Contract", "-3"}}, 0},
      {{{"Quav-Contract", "-3"}, {"Qel-Contract", "8"}}, 0},
      // An empty Quav-Contract gives way to the legacy header; a blank one does not.
      {{{"Quav-Contract", ""}, {"Qel-Contract", "8"}}, 8},
      {{{"Quav-Contract", "  "}, {"Qel-Contract", "8"}}, 0},
      {{{"Quav-Contract", "9"}, {"Qel-Contract", "3"}}, 9},
      {{{"quav-contract", "7"}}, 7},
      {{{"QEL-CONTRACT", "6"}}, 6},
      {{{"Quav-Contract", "10"}, {"Quav-Contract", "11"}}, 10},
      {{{"Quav-Contract", "\t10\r\n"}}, 10},
      {{{"Quav-Contract",
         "\xc2\xa0"
         "12\xe3\x80\x80"}},
       12},
      {{{"Quav-Contract", "+12"}}, 12},
      {{{"Quav-Contract", "-0"}}, 0},
      {{{"Quav-Contract", "007"}}, 7},
      {{{"Quav-Contract", "9223372036854775807"}}, INT64_MAX},
      {{{"Quav-Contract", "9223372036854775808"}}, 0},
      {{{"Quav-Contract", "1.5"}}, 0},
      {{{"Quav-Contract", "0x10"}}, 0},
      {{{"Quav-Contract", "1 2"}}, 0},
      {{{"Quav-Contract", "+"}}, 0},
      {{{"Quav-Contract", "+-5"}}, 0},
      {{{"Quav-Contract", "8a"}}, 0},
      {{{"Other", "8"}}, 0},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.fields) name += k + "=[" + v + "] ";
    EXPECT_EQ(Of(Make(c.fields)), c.want) << name;
  }
}

TEST(ContractSetTest, ReplacesWhateverTheHeadersHeld) {
  // The two spellings of one name show that Set clears values whatever their case.
  base::http::Header h = Make({{"quav-contract", "1"},
                               {"Quav-Contract", "2"},
                               {"QEL-CONTRACT", "x"},
                               {"Accept", "application/json"}});
  Set(h);
  // The literal "8" has to change together with kGeneration.
  EXPECT_THAT(h.Values("Quav-Contract"), testing::ElementsAre("8"));
  EXPECT_THAT(h.Values("Qel-Contract"), testing::ElementsAre("8"));
  EXPECT_EQ(h.Get("Accept"), "application/json");
  EXPECT_EQ(Of(h), kGeneration);

  // Set also works when there is nothing to replace.
  base::http::Header empty;
  Set(empty);
  EXPECT_EQ(empty.Get("Quav-Contract"), "8");
  EXPECT_EQ(empty.Get("Qel-Contract"), "8");
}

}  // namespace
}  // namespace quav::contract
