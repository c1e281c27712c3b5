// The JSON parser: our strict reader's tokens into the tree, with keys sorted and repeats refused
// as they are read.

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"
#include "plydoc/parse_internal.h"

namespace plydoc {

using internal::tooDeep;
using quav::base::Quote;

namespace {

// The room an array is given at its first element.
constexpr size_t kFirstRoom = 4;

class JSONParser {
 public:
  JSONParser(std::string_view path, std::string_view bytes)
      // The reader's own bound sits above ours so that our message is the one given.
      : path_(path), reader_(bytes, 2 * kMaxDepth) {}

  Value Parse() {
    Value v = valueFrom(next());
    bool end = false;
    try {
      end = reader_.Next() == Token::kEnd;
    } catch (const quav::base::Error&) {
    }
    if (!end) trailing();
    return v;
  }

 private:
  using Token = quav::base::json::Token;

  [[noreturn]] void trailing() {
    throw errorf(E_PARSE, "{}: trailing content after top-level JSON value", path_);
  }

  Token next() {
    try {
      return reader_.Next();
    } catch (const quav::base::Error&) {
      throw wrapf(E_PARSE, std::current_exception(), "{}: invalid JSON", path_);
    }
  }

  Value valueFrom(Token t) {
    switch (t) {
      case Token::kNull:
        return Value();
      case Token::kTrue:
        return Value(true);
      case Token::kFalse:
        return Value(false);
      case Token::kString:
        return Value(reader_.Str());
      case Token::kNumber: {
        std::string_view text = reader_.NumberText();
        try {
          return numberFromString(text);
        } catch (const quav::base::Error& e) {
          throw errorf(E_PARSE, "{}: number {} has no JSON-equivalent value: {}", path_,
                       Quote(text), e.what());
        }
      }
      case Token::kBeginArray: {
        if (++depth_ > kMaxDepth) tooDeep(path_);
        Array a;
        for (Token item = next(); item != Token::kEndArray; item = next()) {
          // Most arrays of a configuration are short: room for a few at once, not one by one.
          if (a.empty()) a.reserve(kFirstRoom);
          if (item == Token::kString) {
            a.emplace_back(reader_.Str());  // made in its place, as a member's text is
          } else {
            a.push_back(valueFrom(item));
          }
        }
        --depth_;
        return Value(std::move(a));
      }
      case Token::kBeginObject: {
        if (++depth_ > kMaxDepth) tooDeep(path_);
        const size_t d = static_cast<size_t>(depth_);
        if (open_.size() <= d) open_.resize(d + 1);
        for (Token key = next(); key != Token::kEndObject; key = next()) {
          if (key != Token::kString || !reader_.IsKey()) {
            throw errorf(E_PARSE, "{}: invalid JSON object key", path_);
          }
          std::string name = reader_.Str();
          const std::vector<Object::value_type>& members = open_[d].members;
          const std::vector<size_t>& order = open_[d].order;
          // A key after the greatest so far goes last, as most do; another is looked for.
          auto at = order.end();
          if (!order.empty() && compareKeys(members[order.back()].first, name) >= 0) {
            at = std::lower_bound(order.begin(), order.end(), name,
                                  [&](size_t i, const std::string& k) {
                                    return compareKeys(members[i].first, k) < 0;
                                  });
            if (compareKeys(members[*at].first, name) == 0) {
              throw errorf(E_PARSE, "{}: duplicate key {} in JSON object", path_, Quote(name));
            }
          }
          const size_t place = static_cast<size_t>(at - order.begin());
          const Token t = next();
          if (t == Token::kString) {
            // A text is made in its member's place, not moved there.
            openObject& o = open_[d];
            o.order.insert(o.order.begin() + static_cast<std::ptrdiff_t>(place), o.members.size());
            o.members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                                   std::forward_as_tuple(reader_.Str()));
            continue;
          }
          Value member = valueFrom(t);  // may grow open_
          openObject& o = open_[d];
          o.order.insert(o.order.begin() + static_cast<std::ptrdiff_t>(place), o.members.size());
          o.members.emplace_back(std::move(name), std::move(member));
        }
        openObject& o = open_[d];
        std::vector<Object::value_type> sorted;
        sorted.reserve(o.members.size());
        for (size_t i : o.order) sorted.push_back(std::move(o.members[i]));
        o.members.clear();
        o.order.clear();
        --depth_;
        return Value(Object::fromSorted(std::move(sorted)));
      }
      case Token::kEndArray:
        throw errorf(E_PARSE, "{}: unexpected {} in JSON", path_, Quote("]"));
      case Token::kEndObject:
        throw errorf(E_PARSE, "{}: unexpected {} in JSON", path_, Quote("}"));
      case Token::kEnd:
        break;
    }
    throw errorf(E_PARSE, "{}: unexpected JSON token", path_);
  }

  std::string_view path_;
  quav::base::json::Reader reader_;
  int depth_ = 0;
  // The objects being read, one per depth, kept from one object to the next: the members in
  // document order and their positions in key order. A repeated key is refused as soon as it is
  // read, and each member is moved into place once, when its object ends.
  struct openObject {
    std::vector<Object::value_type> members;
    std::vector<size_t> order;
  };
  std::vector<openObject> open_;
};

}  // namespace

Value parseJSON(std::string_view path, std::string_view bytes) {
  return JSONParser(path, bytes).Parse();
}

}  // namespace plydoc
