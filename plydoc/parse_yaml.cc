// The YAML parser: libyaml's events into a flat node list, then the list into the tree by the
// core schema, with aliases expanded under a node budget.

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/quote.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"
#include "plydoc/parse_internal.h"

namespace plydoc {

using internal::causeOf;
using internal::isDigit;
using internal::parseBaseDigits;
using internal::parseDecimalInt;
using internal::parseFloatOrInf;
using internal::tooDeep;
using quav::base::Quote;

namespace {

// The limit applies to the tree after alias expansion, so a short text whose aliases multiply can
// reach it. YAMLConv::charge compares with ">", so a count of exactly 1,000,000 still passes.
constexpr int64_t kMaxYAMLNodes = 1'000'000;
// The text of the expanded tree's scalars: aliases to one long scalar would otherwise repeat its
// text without limit in a document of a few kilobytes.
constexpr int64_t kMaxYAMLTextBytes = 64 << 20;
// libyaml hands tags over in resolved form, so "!!int" in the text arrives as
// "tag:yaml.org,2002:int". shortTag turns that back into the short form that the rest of the code
// compares.
constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";
// The most room that the node list is given before the first node is read, and the room a
// container's child list is given at its first child.
constexpr size_t kFirstNodes = 4096;
constexpr size_t kFirstChildren = 8;

// Takes the short form. "!!map" and "!!seq" are in the list although no scalar may carry them: a
// misplaced known tag then gets a "does not apply" error, while a tag outside the list gets
// "unsupported".
bool allowedYAMLTag(std::string_view tag) {
  static constexpr std::string_view kAllowed[] = {"!!str",  "!!int", "!!float", "!!bool",
                                                  "!!null", "!!map", "!!seq"};
  for (auto t : kAllowed) {
    if (t == tag) return true;
  }
  return false;
}

// An alias stays a node of its own in the list. It is followed only during conversion, which is
// where the expansion is counted.
enum class NodeKind : uint8_t { kDocument, kSequence, kMapping, kScalar, kAlias };
// For an untagged scalar the conversion only asks whether the style is plain; any other style
// makes it a string.
enum class ScalarStyle : uint8_t { kPlain, kSingle, kDouble, kLiteral, kFolded };

// One node of a YAML document as the reader gave it. Nodes live in one flat list and name
// their children by index, so that no structure of ours is recursive.
struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  NodeKind kind;
  ScalarStyle style = ScalarStyle::kPlain;
  bool tagged = false;  // carries a tag that the text states explicitly
  // Counted from 1. YAMLReader::Read sets it for each node that it adds, and the errors of the
  // conversion quote it.
  int line = 0;
  std::string tag;    // short form ("!!int"), or "" when there is none
  std::string value;  // a scalar's text, or an alias's name
  // Indexes into the node list, in text order. A mapping holds its keys and values alternately, so
  // {a: 1, b: 2} has four children.
  std::vector<int> children;
  int target = -1;  // an alias's anchored node, -1 when the anchor is unknown
};

std::string shortTag(const yaml_char_t* tag) {
  if (tag == nullptr) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.starts_with(kYAMLTagPrefix)) return "!!" + std::string(t.substr(kYAMLTagPrefix.size()));
  return std::string(t);
}

// Owns one event for one turn of the read loop. The zeroed start value makes the delete in the
// destructor valid even if parsing fails. Tag, anchor and value pointers belong to the event, so
// whatever a Node keeps has to be copied before the turn ends.
class YAMLEvent {
 public:
  YAMLEvent() = default;
  YAMLEvent(const YAMLEvent&) = delete;
  YAMLEvent& operator=(const YAMLEvent&) = delete;
  ~YAMLEvent() { yaml_event_delete(&event); }
  yaml_event_t event{};
};

// Ties libyaml's parser state to a scope, so that it is freed when Read throws as well. Copying is
// off because two copies would free the same buffers.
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
      // libyaml uses -1 for "no offending value". These failures come from decoding the input, so
      // they are placed by byte offset and not by line and column.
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
  // Keeps views only, so the path and the bytes must outlive the call of Read.
  YAMLReader(std::string_view path, std::string_view bytes) : path_(path), bytes_(bytes) {}

  // The document node's index, or -1 for a stream without a document.
  int Read(std::vector<Node>& nodes) {
    YAMLParser parser;
    yaml_parser_set_input_string(
        parser.get(), reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
    std::unordered_map<std::string, int> anchors;
    // The last entry is the parent of the next node. Indexes are kept and not pointers, because
    // the node list may move its elements when it grows.
    std::vector<int> open;  // the document and the containers not yet closed
    // A node takes a few bytes of text at least, nearly always: room for the nodes of a small
    // document at once rather than their moves at each growth of the list.
    nodes.reserve(std::min(bytes_.size() / 3 + 2, kFirstNodes));
    int document = -1;
    int containers = 0;
    for (;;) {
      YAMLEvent ev;
      // The partly filled node list is of no use after a failure; the exception carries libyaml's
      // problem text as its cause.
      if (!yaml_parser_parse(parser.get(), &ev.event)) {
        throw wrapf(E_PARSE, causeOf(yamlProblem(*parser.get())), "{}: invalid YAML", path_);
      }
      const yaml_event_t& e = ev.event;
      const int line = static_cast<int>(e.start_mark.line) + 1;
      // Appends the node and links it to the innermost open container. The reference to the
      // parent's children is taken after push_back, since the push may reallocate the list and
      // would leave an earlier reference dangling.
      auto add = [&](Node n) {
        n.line = line;
        nodes.push_back(std::move(n));
        int index = static_cast<int>(nodes.size()) - 1;
        if (!open.empty()) {
          std::vector<int>& children = nodes[static_cast<size_t>(open.back())].children;
          if (children.empty()) children.reserve(kFirstChildren);
          children.push_back(index);
        }
        return index;
      };
      // Called for a container at its start, before its children are read. An alias inside the
      // container can therefore name the container itself, and YAMLConv::value has to detect that
      // cycle.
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
          // Removes the document node, which leaves the list of open nodes empty.
          open.pop_back();
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // This is the number of containers open at once, not their total, because each end event
          // lowers it again. The document node is not counted.
          if (++containers > kMaxDepth) tooDeep(path_, line);
          bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          Node n{seq ? NodeKind::kSequence : NodeKind::kMapping};
          const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
          bool implicit = seq ? e.data.sequence_start.implicit : e.data.mapping_start.implicit;
          n.tag = shortTag(tag);
          n.tagged = tag != nullptr && !implicit;
          int index = add(std::move(n));
          anchor(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, index);
          // Opened only after add has linked it; the other way round, the container would become
          // its own child.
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
          // A tag counts as stated only when libyaml marks it implicit for neither plain nor
          // quoted style.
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
          // The length is passed on because a double-quoted scalar can contain a zero byte, at
          // which a C string would end.
          n.value.assign(reinterpret_cast<const char*>(s.value), s.length);
          anchor(s.anchor, add(std::move(n)));
          break;
        }
        case YAML_ALIAS_EVENT: {
          Node n{NodeKind::kAlias};
          n.value = reinterpret_cast<const char*>(e.data.alias.anchor);
          // Looked up now and not after the whole document is read, because a name can be defined
          // again. In [&a 1, *a, &a 2, *a] the first alias gives 1 and the second gives 2. An
          // unknown name leaves the target at -1, which the conversion reports.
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
  // An empty plain scalar is null, so "key:" with nothing after it gives a null member. The lines
  // below may read s[0] because the empty text ends here.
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
    // The size test matters for a lone "-" or "+": all_of is true for an empty range, so the sign
    // alone would otherwise count as a number. It ends up as a string instead.
    if (i < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), isDigit)) {
      if (auto n = parseDecimalInt(s)) return Value(*n);
      // Digits for which parseDecimalInt gives no value are tried as a float next, and stay a
      // string if that gives none either.
      if (auto f = parseFloatOrInf(s)) return Value(*f);
      return Value(s);
    }
  }
  // ^0o[0-7]+$
  if (s.size() > 2 && s.starts_with("0o") &&
      std::all_of(s.begin() + 2, s.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    // The prefix is cut off before parsing. Digits without a result stay a string, with no attempt
    // at a float as for decimals. A sign is not accepted, so "-0o7" is a string, and so is a bare
    // "0o".
    if (auto n = parseBaseDigits(s.substr(2), 8)) return Value(*n);
    return Value(s);
  }
  // ^0x[0-9a-fA-F]+$
  if (s.size() > 2 && s.starts_with("0x") && std::all_of(s.begin() + 2, s.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    // "0x1F" hands "1F" on with base 16.
    if (auto n = parseBaseDigits(s.substr(2), 16)) return Value(*n);
    return Value(s);
  }
  // ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
  {
    // A hand-written scan of the pattern, with i as the cursor. For "-1.5e3" it passes the sign,
    // "1", ".", "5", "e" and "3", and i ends at n. "1.2.3" stops at the second dot with i at 3 of
    // 5 and is a string.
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
        // The result is ignored on purpose, since "1." is valid without digits after the dot. A
        // "." with no digits on either side fails in the branch above.
        digits();
      }
    }
    if (ok && i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
      // An exponent needs at least one digit, so "1e" and "1e+" remain strings.
      ok = digits();
    }
    if (ok && i == n) {
      if (auto f = parseFloatOrInf(s)) return Value(*f);
    }
  }
  return Value(s);
}

// Builds the tree by recursion from one node. An alias converts its target again at each use, so
// the node count, the text bytes and the depth are kept for the whole conversion and measure the
// expanded result.
class YAMLConv {
 public:
  YAMLConv(std::string_view path, const std::vector<Node>& nodes)
      : path_(path), nodes_(nodes), busy_(nodes.size(), false) {}

  Value value(int index) {
    const Node& n = nodes_[static_cast<size_t>(index)];
    // The node is already being converted further up the call stack, as in &a [*a]. Two sibling
    // aliases to one node are fine, because the flag is cleared when the first conversion returns.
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
        // Charged before the reserve, so that an expansion past the budget is refused before
        // memory is set aside for it.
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
          // Charged before the key is converted, so that the error names the key's own line. The
          // scalar behind the key charges one as well, which is taken back below.
          charge(1, key_node.line);
          Value key = value(n.children[i]);
          // Keys follow the same scalar rules as values, so a plain 1, true or an empty key is
          // refused while "1" in quotes is accepted. "<<" resolves to an ordinary string, so it is
          // a normal key and merges nothing.
          if (!key.is_string()) {
            throw errorf(E_PARSE, "{}:{}: non-string mapping key", path_, key_node.line);
          }
          // A string key has now been charged twice, here and in the scalar case. With one taken
          // back, {a: 1, b: 2} costs 4: two keys and two values.
          count_ -= 1;
          // Compares the converted text, so a and "a" are the same key. Checking before the value
          // is converted also spares that work for a mapping that is refused anyway.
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
        chargeText(static_cast<int64_t>(n.value.size()), n.line);
        return yamlScalar(n);
      case NodeKind::kAlias:
        if (n.target < 0) throw errorf(E_PARSE, "{}: unresolved alias {}", path_, Quote(n.value));
        // The alias itself costs nothing, but its target is charged in full on each use.
        return value(n.target);
    }
    throw errorf(E_PARSE, "{}:{}: unsupported YAML node", path_, n.line);
  }

 private:
  // Containers open in the tree being built; aliases can nest deeper than the text does.
  class Depth {
   public:
    Depth(YAMLConv& c, const Node& n) : c_(c) {
      // With a: &a [1], b: &b [*a] and c: &c [*b] in one mapping, the text never has more than 2
      // containers open. The tree under c has 4: the mapping, c, b and a. The reader's check alone
      // would miss this.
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

  // Counts the text of keys and values alike, again for each alias that repeats it. A total of
  // exactly 67,108,864 bytes passes.
  void chargeText(int64_t n, int line) {
    bytes_ += n;
    if (bytes_ > kMaxYAMLTextBytes) {
      throw errorf(E_PARSE,
                   "{}:{}: expanded YAML tree exceeds the {}-byte text limit (alias expansion is "
                   "bounded)",
                   path_, line, kMaxYAMLTextBytes);
    }
  }

  // For sequences and mappings. An untagged node passes, and so does one whose stated tag matches
  // its kind; !!seq on a mapping does not.
  void checkYAMLTag(const Node& n, std::string_view expected) {
    if (!n.tagged || n.tag == expected) return;
    if (allowedYAMLTag(n.tag)) {
      throw errorf(E_PARSE, "{}:{}: YAML tag {} does not apply to this node", path_, n.line,
                   Quote(n.tag));
    }
    throw errorf(E_PARSE, "{}:{}: unsupported YAML tag {}", path_, n.line, Quote(n.tag));
  }

  // The resolver accepts .inf and .nan as floats, and this is where they are refused. The message
  // quotes the text as written.
  Value checkFinite(const Node& n, Value v) {
    if (v.is_float() && !std::isfinite(v.as_float())) {
      throw errorf(E_PARSE, "{}:{}: {} has no JSON-equivalent form", path_, n.line, Quote(n.value));
    }
    return v;
  }

  Value yamlScalar(const Node& n) {
    // The tag goes before the style: !!int "5" is resolved as a number although it is quoted,
    // whereas an untagged "5" in quotes is a string.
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
      // Uses the same resolver as untagged text, so hexadecimal and octal forms are accepted too.
      // 1.0 is refused because it resolves to a float.
      Value v = yamlCoreResolve(text);
      if (!v.is_int()) {
        throw errorf(E_PARSE, "{}:{}: {} is not a core-schema integer", path_, n.line, Quote(text));
      }
      return v;
    }
    if (tag == "!!float") {
      Value v = yamlCoreResolve(text);
      // An integer is widened, so !!float 3 gives 3.0. It is finite in any case and needs no
      // check.
      if (v.is_int()) return Value(static_cast<double>(v.as_int()));
      if (v.is_float()) return checkFinite(n, std::move(v));
      throw errorf(E_PARSE, "{}:{}: {} is not a core-schema float", path_, n.line, Quote(text));
    }
    if (tag == "!!bool") {
      if (text == "true" || text == "True" || text == "TRUE") return Value(true);
      if (text == "false" || text == "False" || text == "FALSE") return Value(false);
      throw errorf(E_PARSE, "{}:{}: {} is not a core-schema boolean", path_, n.line, Quote(text));
    }
    // Only !!map and !!seq get this far, as yamlScalar has already refused tags outside the
    // allowed list.
    throw errorf(E_PARSE, "{}:{}: YAML tag {} does not apply to a scalar", path_, n.line,
                 Quote(tag));
  }

  std::string_view path_;
  // A reference to the caller's list, which must outlive this object and must not change during
  // the conversion.
  const std::vector<Node>& nodes_;
  std::vector<bool> busy_;  // nodes under conversion
  int64_t count_ = 0;
  int64_t bytes_ = 0;  // scalar text of the expanded tree so far
  int depth_ = 0;
};

}  // namespace

// The nodes hold copies of the text, so the conversion no longer needs the bytes. A stream without
// a document gives null, not an error.
Value parseYAML(std::string_view path, std::string_view bytes) {
  std::vector<Node> nodes;
  int document = YAMLReader(path, bytes).Read(nodes);
  if (document < 0) return Value();
  return YAMLConv(path, nodes).value(document);
}

}  // namespace plydoc
