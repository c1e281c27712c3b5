#include "plydoc/parse.h"

#include <toml++/toml.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/float.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "plydoc/error.h"

namespace plydoc {

using quav::base::Quote;

namespace {

[[noreturn]] void tooDeep(std::string_view path) {
  throw errorf(E_PARSE, "{}: nesting deeper than {} levels", path, kMaxDepth);
}

[[noreturn]] void tooDeep(std::string_view path, int line) {
  throw errorf(E_PARSE, "{}:{}: nesting deeper than {} levels", path, line, kMaxDepth);
}

std::exception_ptr causeOf(std::string text) {
  return std::make_exception_ptr(quav::base::Error(std::move(text)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The room an array is given at its first element.
constexpr size_t kFirstRoom = 4;

// A decimal integer text (optional sign, digits) within int64.
std::optional<int64_t> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Parse the magnitude unsigned so that the one negative value without a positive twin fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Digits of the given base (8 or 16) as an int64, or nothing when they do not fit.
std::optional<int64_t> parseBaseDigits(std::string_view digits, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Whether a float text that left the double's range did so upwards: the power of ten of its
// first significant digit, plus its exponent, is positive.
bool overflowsUp(std::string_view text) {
  int64_t lead = 0;
  bool seen_point = false;
  bool significant = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (isDigit(c)) {
      if (!significant && c != '0') significant = true;
      if (significant && !seen_point) ++lead;
      if (!significant && seen_point) --lead;
    }
  }
  int64_t exp = 0;
  bool negative_exp = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exp = text[i++] == '-';
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
  }
  return lead + (negative_exp ? -exp : exp) > 0;
}

// A float's text as a double: an overflow gives an infinity, an underflow zero; a text that is
// no number gives nothing.
std::optional<double> parseFloatOrInf(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign is no number, though the reader below would take "-" after our "+".
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = overflowsUp(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// JSON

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
          a.push_back(valueFrom(item));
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
          auto at = std::lower_bound(
              order.begin(), order.end(), name,
              [&](size_t i, const std::string& k) { return compareKeys(members[i].first, k) < 0; });
          if (at != order.end() && compareKeys(members[*at].first, name) == 0) {
            throw errorf(E_PARSE, "{}: duplicate key {} in JSON object", path_, Quote(name));
          }
          const size_t place = static_cast<size_t>(at - order.begin());
          Value member = valueFrom(next());  // may grow open_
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
        return Value(Object(std::move(sorted)));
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

// ---------------------------------------------------------------------------------------------
// YAML

constexpr int64_t kMaxYAMLNodes = 1'000'000;
constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";

bool allowedYAMLTag(std::string_view tag) {
  static constexpr std::string_view kAllowed[] = {"!!str",  "!!int", "!!float", "!!bool",
                                                  "!!null", "!!map", "!!seq"};
  for (auto t : kAllowed) {
    if (t == tag) return true;
  }
  return false;
}

enum class NodeKind : uint8_t { kDocument, kSequence, kMapping, kScalar, kAlias };
enum class ScalarStyle : uint8_t { kPlain, kSingle, kDouble, kLiteral, kFolded };

// One node of a YAML document as the reader gave it. Nodes live in one flat list and name
// their children by index, so that no structure of ours is recursive.
struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  NodeKind kind;
  ScalarStyle style = ScalarStyle::kPlain;
  bool tagged = false;  // carries a tag that the text states explicitly
  int line = 0;
  std::string tag;    // short form ("!!int"), or "" when there is none
  std::string value;  // a scalar's text, or an alias's name
  std::vector<int> children;
  int target = -1;  // an alias's anchored node, -1 when the anchor is unknown
};

std::string shortTag(const yaml_char_t* tag) {
  if (tag == nullptr) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.starts_with(kYAMLTagPrefix)) return "!!" + std::string(t.substr(kYAMLTagPrefix.size()));
  return std::string(t);
}

class YAMLEvent {
 public:
  YAMLEvent() = default;
  YAMLEvent(const YAMLEvent&) = delete;
  YAMLEvent& operator=(const YAMLEvent&) = delete;
  ~YAMLEvent() { yaml_event_delete(&event); }
  yaml_event_t event{};
};

class YAMLParser {
 public:
  YAMLParser() {
    if (!yaml_parser_initialize(&parser_)) throw quav::base::Error("yaml: out of memory");
  }
  YAMLParser(const YAMLParser&) = delete;
  YAMLParser& operator=(const YAMLParser&) = delete;
  ~YAMLParser() { yaml_parser_delete(&parser_); }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

// The reader's failure as text: where it was found and what it is.
std::string yamlProblem(const yaml_parser_t& p) {
  std::string problem = p.problem != nullptr ? p.problem : "unknown failure";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR:
      if (p.problem_value != -1) {
        return fmt::format("{} (#{:X}) at byte {}", problem, p.problem_value, p.problem_offset);
      }
      return fmt::format("{} at byte {}", problem, p.problem_offset);
    default:
      break;
  }
  std::string text = fmt::format("line {}, column {}: {}", p.problem_mark.line + 1,
                                 p.problem_mark.column + 1, problem);
  if (p.context != nullptr) text += fmt::format(" ({})", p.context);
  return text;
}

// Reads the stream's one document into a flat node list. Nesting is bounded here, so that the
// conversion below can recurse.
class YAMLReader {
 public:
  YAMLReader(std::string_view path, std::string_view bytes) : path_(path), bytes_(bytes) {}

  // The document node's index, or -1 for a stream without a document.
  int Read(std::vector<Node>& nodes) {
    YAMLParser parser;
    yaml_parser_set_input_string(
        parser.get(), reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
    std::unordered_map<std::string, int> anchors;
    std::vector<int> open;  // the document and the containers not yet closed
    int document = -1;
    int containers = 0;
    for (;;) {
      YAMLEvent ev;
      if (!yaml_parser_parse(parser.get(), &ev.event)) {
        throw wrapf(E_PARSE, causeOf(yamlProblem(*parser.get())), "{}: invalid YAML", path_);
      }
      const yaml_event_t& e = ev.event;
      const int line = static_cast<int>(e.start_mark.line) + 1;
      auto add = [&](Node n) {
        n.line = line;
        nodes.push_back(std::move(n));
        int index = static_cast<int>(nodes.size()) - 1;
        if (!open.empty()) nodes[open.back()].children.push_back(index);
        return index;
      };
      auto anchor = [&](const yaml_char_t* name, int index) {
        // A later definition of the same name wins from here on.
        if (name != nullptr) anchors[reinterpret_cast<const char*>(name)] = index;
      };
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return document;
        case YAML_DOCUMENT_START_EVENT:
          if (document >= 0) {
            throw errorf(E_PARSE, "{}: multi-document YAML stream (at most one document per file)",
                         path_);
          }
          document = add(Node{NodeKind::kDocument});
          open.push_back(document);
          break;
        case YAML_DOCUMENT_END_EVENT:
          open.pop_back();
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (++containers > kMaxDepth) tooDeep(path_, line);
          bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          Node n{seq ? NodeKind::kSequence : NodeKind::kMapping};
          const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
          bool implicit = seq ? e.data.sequence_start.implicit : e.data.mapping_start.implicit;
          n.tag = shortTag(tag);
          n.tagged = tag != nullptr && !implicit;
          int index = add(std::move(n));
          anchor(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, index);
          open.push_back(index);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --containers;
          open.pop_back();
          break;
        case YAML_SCALAR_EVENT: {
          Node n{NodeKind::kScalar};
          const auto& s = e.data.scalar;
          n.tag = shortTag(s.tag);
          n.tagged = s.tag != nullptr && !s.plain_implicit && !s.quoted_implicit;
          switch (s.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE:
              n.style = ScalarStyle::kSingle;
              break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
              n.style = ScalarStyle::kDouble;
              break;
            case YAML_LITERAL_SCALAR_STYLE:
              n.style = ScalarStyle::kLiteral;
              break;
            case YAML_FOLDED_SCALAR_STYLE:
              n.style = ScalarStyle::kFolded;
              break;
            default:
              n.style = ScalarStyle::kPlain;
              break;
          }
          n.value.assign(reinterpret_cast<const char*>(s.value), s.length);
          anchor(s.anchor, add(std::move(n)));
          break;
        }
        case YAML_ALIAS_EVENT: {
          Node n{NodeKind::kAlias};
          n.value = reinterpret_cast<const char*>(e.data.alias.anchor);
          auto it = anchors.find(n.value);
          if (it != anchors.end()) n.target = it->second;
          add(std::move(n));
          break;
        }
        case YAML_NO_EVENT:
          return document;
      }
    }
  }

 private:
  std::string_view path_;
  std::string_view bytes_;
};

// A scalar's text by the core schema: what it resolves to before the finite check.
Value yamlCoreResolve(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(kInf);
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-kInf);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  // ^[-+]?[0-9]+$
  {
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), isDigit)) {
      if (auto n = parseDecimalInt(s)) return Value(*n);
      if (auto f = parseFloatOrInf(s)) return Value(*f);
      return Value(s);
    }
  }
  // ^0o[0-7]+$
  if (s.size() > 2 && s.starts_with("0o") &&
      std::all_of(s.begin() + 2, s.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    if (auto n = parseBaseDigits(s.substr(2), 8)) return Value(*n);
    return Value(s);
  }
  // ^0x[0-9a-fA-F]+$
  if (s.size() > 2 && s.starts_with("0x") && std::all_of(s.begin() + 2, s.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    if (auto n = parseBaseDigits(s.substr(2), 16)) return Value(*n);
    return Value(s);
  }
  // ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
  {
    size_t i = 0;
    const size_t n = s.size();
    auto digits = [&] {
      size_t start = i;
      while (i < n && isDigit(s[i])) ++i;
      return i > start;
    };
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    bool ok;
    if (i < n && s[i] == '.') {
      ++i;
      ok = digits();
    } else {
      ok = digits();
      if (ok && i < n && s[i] == '.') {
        ++i;
        digits();
      }
    }
    if (ok && i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
      ok = digits();
    }
    if (ok && i == n) {
      if (auto f = parseFloatOrInf(s)) return Value(*f);
    }
  }
  return Value(s);
}

class YAMLConv {
 public:
  YAMLConv(std::string_view path, const std::vector<Node>& nodes)
      : path_(path), nodes_(nodes), busy_(nodes.size(), false) {}

  Value value(int index) {
    const Node& n = nodes_[static_cast<size_t>(index)];
    if (busy_[static_cast<size_t>(index)]) {
      throw errorf(E_PARSE, "{}:{}: cyclic YAML alias", path_, n.line);
    }
    busy_[static_cast<size_t>(index)] = true;
    struct Release {
      std::vector<bool>& busy;
      size_t i;
      ~Release() { busy[i] = false; }
    } release{busy_, static_cast<size_t>(index)};

    switch (n.kind) {
      case NodeKind::kDocument:
        if (n.children.empty()) return Value();
        return value(n.children.front());
      case NodeKind::kSequence: {
        Depth d(*this, n);
        checkYAMLTag(n, "!!seq");
        charge(static_cast<int64_t>(n.children.size()), n.line);
        Array a;
        a.reserve(n.children.size());
        for (int child : n.children) a.push_back(value(child));
        return Value(std::move(a));
      }
      case NodeKind::kMapping: {
        Depth d(*this, n);
        checkYAMLTag(n, "!!map");
        Object o;
        o.reserve(n.children.size() / 2);
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
          const Node& key_node = nodes_[static_cast<size_t>(n.children[i])];
          charge(1, key_node.line);
          Value key = value(n.children[i]);
          if (!key.is_string()) {
            throw errorf(E_PARSE, "{}:{}: non-string mapping key", path_, key_node.line);
          }
          count_ -= 1;
          if (o.find(key.as_string()) != o.end()) {
            throw errorf(E_PARSE, "{}:{}: duplicate key {} in mapping", path_, key_node.line,
                         Quote(key.as_string()));
          }
          Value member = value(n.children[i + 1]);
          o.emplace(std::move(key.as_string()), std::move(member));
        }
        return Value(std::move(o));
      }
      case NodeKind::kScalar:
        charge(1, n.line);
        return yamlScalar(n);
      case NodeKind::kAlias:
        if (n.target < 0) throw errorf(E_PARSE, "{}: unresolved alias {}", path_, Quote(n.value));
        return value(n.target);
    }
    throw errorf(E_PARSE, "{}:{}: unsupported YAML node", path_, n.line);
  }

 private:
  // Containers open in the tree being built; aliases can nest deeper than the text does.
  class Depth {
   public:
    Depth(YAMLConv& c, const Node& n) : c_(c) {
      if (++c_.depth_ > kMaxDepth) tooDeep(c_.path_, n.line);
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    ~Depth() { --c_.depth_; }

   private:
    YAMLConv& c_;
  };

  void charge(int64_t n, int line) {
    count_ += n;
    if (count_ > kMaxYAMLNodes) {
      throw errorf(E_PARSE,
                   "{}:{}: expanded YAML tree exceeds the {}-node limit (alias expansion is "
                   "bounded)",
                   path_, line, kMaxYAMLNodes);
    }
  }

  void checkYAMLTag(const Node& n, std::string_view expected) {
    if (!n.tagged || n.tag == expected) return;
    if (allowedYAMLTag(n.tag)) {
      throw errorf(E_PARSE, "{}:{}: YAML tag {} does not apply to this node", path_, n.line,
                   Quote(n.tag));
    }
    throw errorf(E_PARSE, "{}:{}: unsupported YAML tag {}", path_, n.line, Quote(n.tag));
  }

  Value checkFinite(const Node& n, Value v) {
    if (v.is_float() && !std::isfinite(v.as_float())) {
      throw errorf(E_PARSE, "{}:{}: {} has no JSON-equivalent form", path_, n.line, Quote(n.value));
    }
    return v;
  }

  Value yamlScalar(const Node& n) {
    if (n.tagged) {
      if (!allowedYAMLTag(n.tag)) {
        throw errorf(E_PARSE, "{}:{}: unsupported YAML tag {}", path_, n.line, Quote(n.tag));
      }
      return yamlTagged(n);
    }
    if (n.style != ScalarStyle::kPlain) return Value(n.value);
    return checkFinite(n, yamlCoreResolve(n.value));
  }

  Value yamlTagged(const Node& n) {
    const std::string_view tag = n.tag;
    const std::string_view text = n.value;
    if (tag == "!!str") return Value(text);
    if (tag == "!!null") return Value();
    if (tag == "!!int") {
      Value v = yamlCoreResolve(text);
      if (!v.is_int()) {
        throw errorf(E_PARSE, "{}:{}: {} is not a core-schema integer", path_, n.line, Quote(text));
      }
      return v;
    }
    if (tag == "!!float") {
      Value v = yamlCoreResolve(text);
      if (v.is_int()) return Value(static_cast<double>(v.as_int()));
      if (v.is_float()) return checkFinite(n, std::move(v));
      throw errorf(E_PARSE, "{}:{}: {} is not a core-schema float", path_, n.line, Quote(text));
    }
    if (tag == "!!bool") {
      if (text == "true" || text == "True" || text == "TRUE") return Value(true);
      if (text == "false" || text == "False" || text == "FALSE") return Value(false);
      throw errorf(E_PARSE, "{}:{}: {} is not a core-schema boolean", path_, n.line, Quote(text));
    }
    throw errorf(E_PARSE, "{}:{}: YAML tag {} does not apply to a scalar", path_, n.line,
                 Quote(tag));
  }

  std::string_view path_;
  const std::vector<Node>& nodes_;
  std::vector<bool> busy_;  // nodes under conversion
  int64_t count_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TOML

// An upper bound of the nesting that a TOML text builds, found by a light scan of its keys,
// headers and brackets. The reader recurses over the tree it built, so a text that nests far
// too deeply must not reach it. Each header segment counts twice (it may name an array of
// tables and a table in it), so the bound is at most twice the true depth of a valid document.
int tomlNestingBound(std::string_view s) {
  struct Open {
    bool inline_table;
    bool in_key;     // reading a member's key (inline tables only)
    int key_levels;  // tables that the member's dotted key opened
  };
  std::vector<Open> open;
  int cur = 1;  // the root table
  int best = cur;
  bool top_in_key = true;
  int top_key_levels = 0;
  bool line_blank = true;  // nothing but blanks since the line began
  bool in_header = false;
  int dots = 0;
  const size_t n = s.size();
  size_t i = 0;
  auto skipString = [&](char q) {
    bool triple = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
      char c = s[i];
      if (q == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (!triple && c == '\n') return;
      if (c == q) {
        if (!triple) {
          ++i;
          return;
        }
        if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
          i += 3;
          return;
        }
      }
      ++i;
    }
  };
  while (i < n) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      line_blank = false;
      skipString(c);
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      line_blank = true;
      if (open.empty()) {
        cur -= top_key_levels;
        top_key_levels = 0;
        top_in_key = true;
        in_header = false;
        dots = 0;
      }
      ++i;
      continue;
    }
    bool was_blank = line_blank;
    if (c != ' ' && c != '\t' && c != '\r') line_blank = false;
    bool* in_key =
        open.empty() ? &top_in_key : (open.back().inline_table ? &open.back().in_key : nullptr);
    if (in_header) {
      if (c == '.') {
        ++dots;
      } else if (c == ']') {
        in_header = false;
        cur = 1 + 2 * (dots + 1);
        best = std::max(best, cur);
        top_in_key = false;  // the rest of the line holds nothing that nests
      }
    } else if (open.empty() && top_in_key && was_blank && c == '[') {
      in_header = true;
      dots = 0;
      if (i + 1 < n && s[i + 1] == '[') ++i;
    } else if (in_key != nullptr && *in_key) {
      if (c == '.') {
        ++dots;
      } else if (c == '=') {
        *in_key = false;
        cur += dots;
        best = std::max(best, cur);
        (open.empty() ? top_key_levels : open.back().key_levels) = dots;
        dots = 0;
      } else if (c == '}' && !open.empty()) {  // an empty inline table, or a trailing comma
        cur -= open.back().key_levels + 1;
        open.pop_back();
      }
    } else if (c == '[' || c == '{') {
      cur += 1;
      best = std::max(best, cur);
      open.push_back({c == '{', c == '{', 0});
      dots = 0;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      cur -= open.back().key_levels + 1;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().inline_table) {
      cur -= open.back().key_levels;
      open.back().key_levels = 0;
      open.back().in_key = true;
      dots = 0;
    }
    ++i;
  }
  return best;
}

std::string trimFraction(std::string text) {
  size_t point = text.find('.');
  if (point == std::string::npos) return text;
  size_t end = point + 1;
  while (end < text.size() && isDigit(text[end])) ++end;
  size_t last = end;
  while (last > point + 1 && text[last - 1] == '0') --last;
  if (last == point + 1) last = point;  // no digits left: the point goes too
  return text.substr(0, last) + text.substr(end);
}

std::string tomlDate(const toml::date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

std::string tomlTime(const toml::time& t) {
  return trimFraction(
      fmt::format("{:02d}:{:02d}:{:02d}.{:09d}", t.hour, t.minute, t.second, t.nanosecond));
}

class TOMLNormalizer {
 public:
  explicit TOMLNormalizer(std::string_view path) : path_(path) {}

  Value node(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table: {
        Nest nest(*this);
        Object o;
        o.reserve(n.as_table()->size());
        for (auto&& [key, member] : *n.as_table()) o.emplace(std::string(key.str()), node(member));
        return Value(std::move(o));
      }
      case toml::node_type::array: {
        Nest nest(*this);
        Array a;
        const toml::array& arr = *n.as_array();
        a.reserve(arr.size());
        for (const toml::node& item : arr) a.push_back(node(item));
        return Value(std::move(a));
      }
      case toml::node_type::string:
        return Value(n.as_string()->get());
      case toml::node_type::boolean:
        return Value(n.as_boolean()->get());
      case toml::node_type::integer:
        return Value(n.as_integer()->get());
      case toml::node_type::floating_point: {
        double f = n.as_floating_point()->get();
        if (!std::isfinite(f)) {
          throw errorf(E_PARSE, "{}: {} has no JSON-equivalent form", path_,
                       quav::base::FormatFloatG(f));
        }
        return Value(f);
      }
      case toml::node_type::date:
        return Value(tomlDate(n.as_date()->get()));
      case toml::node_type::time:
        return Value(tomlTime(n.as_time()->get()));
      case toml::node_type::date_time: {
        const toml::date_time& dt = n.as_date_time()->get();
        std::string text = tomlDate(dt.date) + "T" + tomlTime(dt.time);
        if (dt.offset) {
          int minutes = dt.offset->minutes;
          if (minutes == 0) {
            text += 'Z';
          } else {
            int m = std::abs(minutes);
            text += fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', m / 60, m % 60);
          }
        }
        return Value(std::move(text));
      }
      case toml::node_type::none:
        break;
    }
    return Value();
  }

 private:
  class Nest {
   public:
    explicit Nest(TOMLNormalizer& t) : t_(t) {
      if (++t_.depth_ > kMaxDepth) tooDeep(t_.path_);
    }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    ~Nest() { --t_.depth_; }

   private:
    TOMLNormalizer& t_;
  };

  std::string_view path_;
  int depth_ = 0;
};

}  // namespace

std::optional<std::string_view> formatOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return std::nullopt;
    if (c == '.') break;
    --i;
  }
  if (i == 0) return std::nullopt;
  std::string_view ext = path.substr(i - 1);
  if (ext == ".json") return "json";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  if (ext == ".toml") return "toml";
  if (ext == ".env") return "env";
  return std::nullopt;
}

void checkUTF8(std::string_view path, std::string_view bytes) {
  if (!quav::base::ValidUTF8(bytes)) {
    throw errorf(E_PARSE, "{}: content is not valid UTF-8", path);
  }
}

Value numberFromString(std::string_view text) {
  if (auto n = parseDecimalInt(text)) return Value(*n);
  auto f = parseFloatOrInf(text);
  if (!f) throw quav::base::Error(fmt::format("invalid number syntax {}", Quote(text)));
  if (!std::isfinite(*f)) throw quav::base::Error("out of IEEE-754 double range");
  return Value(*f);
}

Value parseJSON(std::string_view path, std::string_view bytes) {
  return JSONParser(path, bytes).Parse();
}

Value parseYAML(std::string_view path, std::string_view bytes) {
  std::vector<Node> nodes;
  int document = YAMLReader(path, bytes).Read(nodes);
  if (document < 0) return Value();
  return YAMLConv(path, nodes).value(document);
}

Value parseTOML(std::string_view path, std::string_view bytes) {
  // A bound above twice the limit means a true depth above it; below, the normaliser finds the
  // exact depth on a tree that the reader can still walk.
  if (tomlNestingBound(bytes) > 2 * kMaxDepth) tooDeep(path);
  toml::table table;
  try {
    table = toml::parse(bytes, path);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    throw wrapf(
        E_PARSE,
        causeOf(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column)),
        "{}: invalid TOML", path);
  }
  return TOMLNormalizer(path).node(table);
}

Value parseByFormat(std::string_view format, std::string_view path, std::string_view bytes) {
  if (format == "json") return parseJSON(path, bytes);
  if (format == "yaml") return parseYAML(path, bytes);
  if (format == "toml") return parseTOML(path, bytes);
  throw errorf(E_INCLUDE, "unsupported file extension: {}", Quote(path));
}

}  // namespace plydoc
