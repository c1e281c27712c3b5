// The search of the copy's chat messages and active memories (search.cc): how a query becomes
// terms, how a candidate is tested against them and how a hit's snippet is cut. The service's
// Search and SearchMemories run them over the copy's full-text table, or over a bounded scan of
// the newest rows when no term is long enough for it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quav::records::service {

// A query's terms, lower-cased, in the query's order.
struct Terms {
  std::vector<std::string> find;
  std::vector<std::string> leaveOut;
};

// Reads a query: blanks part terms, "..." is one term, a leading "-" (not standing alone) leaves
// the term out.
Terms terms(std::string_view query);
// Whether the lower-cased text holds every term to find and none to leave out; a term to find
// with an alternative counts as found when the text holds either.
bool matches(std::string_view text, const Terms& t);
bool matchesWith(std::string_view text, const Terms& t,
                 const std::map<std::string, std::string, std::less<>>& alternatives);
// The text around the first of the terms, each occurrence marked «so».
std::string snippet(std::string_view text, const std::vector<std::string>& find);
// A character lower-cased by itself (the scripts with a simple case pairing).
char32_t lowerRune(char32_t c);
std::string lowered(std::string_view text);

}  // namespace quav::records::service
