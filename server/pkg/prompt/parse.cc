// The parser: tokens into trees, with the checks that can be made before running (known
// functions, declared variables, balanced controls).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/prompt/lex.h"
#include "server/pkg/prompt/prompt.h"
#include "server/pkg/prompt/tree.h"

namespace quav::prompt::internal {
namespace {

// The names a template may call. Term refuses any other identifier, so {{len .}} fails while the
// file is parsed, not when the template runs.
constexpr std::string_view kFunctions[] = {"and", "eq", "join", "not", "quote"};

bool HasFunction(std::string_view name) {
  return std::find(std::begin(kFunctions), std::end(kFunctions), name) != std::end(kFunctions);
}

// Gives 0 to 15, or -1 for any other character. NumberValue uses it for every base and so must
// also compare the result with the base: 'a' gives 10, which is no decimal digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a string literal as written (with its quotes), by the escapes of double-quoted
// and raw literals; nothing when it is malformed.
std::optional<std::string> Unquote(std::string_view lit) {
  if (lit.size() < 2) return std::nullopt;
  std::string_view in = lit.substr(1, lit.size() - 2);
  std::string out;
  if (lit[0] == '`') {
    // Carriage returns do not count in raw literals.
    for (char c : in)
      if (c != '\r') out.push_back(c);
    return out;
  }
  while (!in.empty()) {
    char c = in[0];
    if (c == '"' || c == '\n') return std::nullopt;
    if (static_cast<unsigned char>(c) >= 0x80) {
      base::Rune r = base::DecodeRune(in);
      base::AppendRune(out, r.value);  // a bad byte becomes U+FFFD
      in.remove_prefix(r.size);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      in.remove_prefix(1);
      continue;
    }
    if (in.size() < 2) return std::nullopt;
    char e = in[1];
    in.remove_prefix(2);
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (in.size() < n) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          int d = HexDigit(in[i]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        in.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // An octal escape has exactly three digits, the first already in e. \101 gives 1*64 + 0*8
        // + 1 = 65, the letter A; \400 gives 256, which does not fit a byte and is refused.
        if (in.size() < 2) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int i = 0; i < 2; ++i) {
          if (in[i] < '0' || in[i] > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(in[i] - '0');
        }
        if (v > 255) return std::nullopt;
        in.remove_prefix(2);
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Drops the underscores of a number when each stands between digits (or after a base prefix).
std::optional<std::string> WithoutUnderscores(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '_') {
      out.push_back(c);
      continue;
    }
    // 1_000 becomes 1000 and 0x_ff becomes 0xff, while _1, 1_ and 1__0 give nothing, because an
    // underscore there lacks a valid neighbour.
    bool before = i > 0 && (std::isxdigit(static_cast<unsigned char>(text[i - 1])) ||
                            std::string_view("xXoObB").find(text[i - 1]) != std::string_view::npos);
    bool after = i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]));
    if (!before || !after) return std::nullopt;
  }
  return out;
}

// Recursive descent over the token list. Run splits the file into definitions and root text;
// ItemList, TextOrAction and Action build nodes, Control calls back into ItemList for its bodies,
// and Pipeline, ParseCommand, ParseOperand and Term read the expressions. They share the cursor i_
// and the variable stack vars_. A fault throws ParseError and ends the parse, so state left half
// updated is not used again. An object serves for one Run, which moves the trees out.
class Parser {
 public:
  Parser(const std::string& name, std::shared_ptr<const std::string> text)
      : parse_name_(name), text_(std::move(text)), tokens_(Lex(*text_)) {}

  Trees Run() {
    vars_ = {"$"};
    std::vector<Node> root;
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        size_t save = i_;
        Next();
        // A define is recognised only here, at the top level; inside a control the same keyword
        // reaches Pipeline and is refused.
        if (NextNonSpace().type == Tok::kDefine) {
          Definition();
          continue;
        }
        i_ = save;
      }
      Item item = TextOrAction();
      if (item.kind != Item::kNode) Errorf(fmt::format("unexpected {}", ItemString(item)));
      root.push_back(std::move(item.node));
    }
    // The root goes in last, under the file's own name, even when it is empty. If the file also
    // defines a template of that name, Add settles which one stays.
    Add(parse_name_, std::move(root));
    return std::move(trees_);
  }

 private:
  // What one step of a list gives: a node, or the {{end}} or {{else}} that closes the list.
  struct Item {
    enum Kind { kNode, kEnd, kElse } kind = kNode;
    Node node;
  };
  static std::string ItemString(const Item& item) {
    return item.kind == Item::kEnd ? "{{end}}" : "{{else}}";
  }

  // Token access, with one step of backing up. Reading past the end repeats the last token.
  const Token& Next() {
    // The last token is kEOF or kError, so a reader that runs on keeps meeting it and stops. The
    // references returned stay valid through later reads, because tokens_ is not changed after
    // construction.
    const Token& t = tokens_[std::min(i_, tokens_.size() - 1)];
    if (i_ < tokens_.size()) ++i_;
    seen_ = std::max(seen_, i_ - 1);
    return t;
  }
  // Undoes one Next, but not the skipping of white space before the token. PeekNonSpace therefore
  // leaves the cursor past the spaces, and Control's plain Peek for the "if" of an {{else if}}
  // relies on that.
  void Backup() { --i_; }
  const Token& Peek() {
    const Token& t = Next();
    Backup();
    return t;
  }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.type != Tok::kSpace) return t;
    }
  }
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }

  int Line(size_t pos) const { return LineOf(*text_, pos); }

  [[noreturn]] void Errorf(const std::string& message) {
    const Token& t = tokens_[std::min(seen_, tokens_.size() - 1)];
    throw ParseError(fmt::format("template: {}:{}: {}", parse_name_, Line(t.pos), message));
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    std::string extra;
    if (action_line_ != 0 && action_line_ != Line(t.pos)) {
      extra = fmt::format(" in action started at {}:{}", parse_name_, action_line_);
    }
    if (t.type == Tok::kError) {
      // "unclosed action started at", not "unclosed action in action started at".
      if (!extra.empty() && t.text.ends_with(" action")) extra.erase(0, 10);
      Errorf(t.text + extra);
    }
    Errorf(fmt::format("unexpected {} in {}{}", Describe(t), context, extra));
  }

  const Token& Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  // Guards the recursion of nested controls and parentheses.
  struct Deeper {
    explicit Deeper(Parser& p) : p(p) {
      if (++p.depth_ > kMaxParseDepth) p.Errorf("max expression depth exceeded");
    }
    ~Deeper() { --p.depth_; }
    Parser& p;
  };

  void Add(const std::string& name, std::vector<Node> root) {
    auto it = trees_.find(name);
    // White space alone counts as empty. A non-empty tree stays when an empty one of the same name
    // follows, an empty one is replaced by whatever comes next, and two non-empty ones are an
    // error. So a file that only defines its own name keeps that definition when Run adds the
    // blank root.
    if (it != trees_.end() && !IsEmptyTree(it->second->root)) {
      if (!IsEmptyTree(root)) {
        Errorf(fmt::format("template: multiple definition of template {}", base::Quote(name)));
      }
      return;
    }
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->parse_name = parse_name_;
    tree->text = text_;
    tree->root = std::move(root);
    trees_[name] = std::move(tree);
  }

  void Definition() {
    const Token& t = NextNonSpace();
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, "define clause");
    std::optional<std::string> name = Unquote(t.text);
    if (!name) Errorf("invalid syntax");
    Expect(Tok::kRightDelim, "define clause");
    // A definition is a template of its own: it sees only its own variables.
    std::vector<std::string> outer = std::move(vars_);
    vars_ = {"$"};
    auto [list, end] = ItemList();
    if (end.kind != Item::kEnd) {
      Errorf(fmt::format("unexpected {} in define clause", ItemString(end)));
    }
    // Text after the definition sees the top-level variables declared before it again.
    vars_ = std::move(outer);
    Add(*name, std::move(list));
  }

  // Reads nodes up to the {{end}} or {{else}} that closes the list and hands that closer back,
  // since the caller knows which of the two it may accept. Reaching the end of the text first is
  // an error.
  std::pair<std::vector<Node>, Item> ItemList() {
    Deeper deeper(*this);
    std::vector<Node> list;
    while (PeekNonSpace().type != Tok::kEOF) {
      Item item = TextOrAction();
      if (item.kind != Item::kNode) return {std::move(list), std::move(item)};
      list.push_back(std::move(item.node));
    }
    Errorf("unexpected EOF");
  }

  Item TextOrAction() {
    const Token& t = NextNonSpace();
    if (t.type == Tok::kText) {
      Item item;
      item.node.kind = Node::Kind::kText;
      item.node.pos = t.pos;
      item.node.text = t.text;
      return item;
    }
    if (t.type == Tok::kLeftDelim) {
      int outer = action_line_;
      action_line_ = Line(t.pos);
      Item item = Action();
      action_line_ = outer;
      return item;
    }
    Unexpected(t, "input");
  }

  Item Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kElse:
        return Else();
      case Tok::kEnd:
        Expect(Tok::kRightDelim, "end");
        return Item{Item::kEnd, {}};
      case Tok::kIf:
        return Item{Item::kNode, Control(Node::Kind::kIf, "if")};
      case Tok::kRange:
        return Item{Item::kNode, Control(Node::Kind::kRange, "range")};
      case Tok::kWith:
        return Item{Item::kNode, Control(Node::Kind::kWith, "with")};
      case Tok::kTemplate:
        return Item{Item::kNode, TemplateCall()};
      default:
        break;
    }
    Backup();
    Item item;
    item.node.kind = Node::Kind::kAction;
    item.node.pos = Peek().pos;
    // Variables declared here last until the end of the enclosing control.
    item.node.pipe = Pipeline("command", Tok::kRightDelim);
    return item;
  }

  // "{{else if" leaves the "if" to be read: the chain is parsed as an if inside the else.
  Item Else() {
    if (PeekNonSpace().type == Tok::kIf) return Item{Item::kElse, {}};
    Expect(Tok::kRightDelim, "else");
    return Item{Item::kElse, {}};
  }

  Node Control(Node::Kind kind, std::string_view context) {
    // Taken before the pipeline is read, so that the resize at the end drops both the variables of
    // the control's own head, as in {{range $i, $x := .Items}}, and those declared in its bodies.
    size_t mark = vars_.size();
    Node n;
    n.kind = kind;
    n.pipe = Pipeline(context, Tok::kRightDelim);
    n.pos = n.pipe->pos;
    auto [list, next] = ItemList();
    n.list = std::move(list);
    if (next.kind == Item::kElse) {
      // Else left the "if" unread; after a plain {{else}} the next token lies outside any action
      // and is no keyword. {{if .A}}x{{else if .B}}y{{end}} becomes an if whose else_list holds
      // one if. For with and range, an "if" here goes on to ItemList and is refused.
      if (kind == Node::Kind::kIf && Peek().type == Tok::kIf) {
        Next();
        // The inner if takes the one {{end}} of the whole chain.
        n.else_list.push_back(Control(Node::Kind::kIf, "if"));
      } else {
        auto [else_list, end] = ItemList();
        if (end.kind != Item::kEnd) Errorf("expected end; found {{else}}");
        n.else_list = std::move(else_list);
      }
    }
    vars_.resize(mark);
    return n;
  }

  Node TemplateCall() {
    constexpr std::string_view kContext = "template clause";
    const Token& t = NextNonSpace();
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, kContext);
    std::optional<std::string> name = Unquote(t.text);
    if (!name) Errorf("invalid syntax");
    Node n;
    n.kind = Node::Kind::kTemplate;
    n.pos = t.pos;
    n.text = std::move(*name);
    // The data is optional: {{template "x"}} leaves n.pipe null, which String checks for. The name
    // is not looked up here, so a call may come before the definition.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      n.pipe = Pipeline(kContext, Tok::kRightDelim);
    }
    return n;
  }

  // Reads declarations and then commands up to `end`, the right delimiter or, for a group, the
  // right parenthesis. ParseCommand stops before either closer, so a wrong one arrives here and is
  // refused.
  std::unique_ptr<Pipe> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = PeekNonSpace().pos;
    Declarations(*pipe, context);
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          Backup();
          pipe->cmds.push_back(ParseCommand());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // "$x :=" and, in a range, "$i, $x :=". A variable not followed by ":=" is an operand.
  void Declarations(Pipe& pipe, std::string_view context) {
    for (;;) {
      if (PeekNonSpace().type != Tok::kVariable) return;
      size_t at_variable = i_;
      const Token& v = Next();
      const Token& next = PeekNonSpace();
      if (next.type == Tok::kDeclare) {
        NextNonSpace();
        pipe.decl.push_back(v.text);
        vars_.push_back(v.text);
        return;
      }
      if (next.type == Tok::kAssign) Errorf("assignment to a variable is not supported");
      if (next.type == Tok::kChar && next.text == ",") {
        NextNonSpace();
        pipe.decl.push_back(v.text);
        vars_.push_back(v.text);
        // Only a range may go on to a second variable. In {{range $i, $x := .L}} the comma after
        // $i leads round the loop once, and $x then meets the := branch; a comma after $x would be
        // an error.
        if (context == "range" && pipe.decl.size() < 2) {
          Tok t = PeekNonSpace().type;
          if (t == Tok::kVariable || t == Tok::kRightDelim || t == Tok::kRightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf(fmt::format("too many declarations in {}", context));
      }
      // An operand after all. A single Backup would not do: PeekNonSpace may have passed the space
      // after the variable, which ParseCommand needs as the separator between operands.
      i_ = at_variable;
      return;
    }
  }

  void CheckPipeline(const Pipe& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    // The first command may be a plain value, but a later one may not start with a literal or the
    // dot: {{.A | 3}} fails at stage 2. args[0] exists because ParseCommand refuses an empty
    // command.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i].args[0].kind) {
        case Operand::Kind::kBool:
        case Operand::Kind::kDot:
        case Operand::Kind::kNumber:
        case Operand::Kind::kString:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  Command ParseCommand() {
    Command cmd;
    cmd.pos = PeekNonSpace().pos;
    // Operands must be parted by space. After `.A`, a space goes round again, a pipe is consumed
    // and ends the command, and a closer is left for Pipeline; a string directly behind it, as in
    // `.A"b"`, is an error.
    for (;;) {
      PeekNonSpace();
      if (std::optional<Operand> o = ParseOperand()) cmd.args.push_back(std::move(*o));
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty()) Errorf("empty command");
    return cmd;
  }

  std::optional<Operand> ParseOperand() {
    std::optional<Operand> node = Term();
    // Fields directly after an operand belong to it, so `$x.A.B` is one operand with the idents
    // $x, A and B, while in `$x .A` the field is an operand of its own. Peek instead of
    // PeekNonSpace keeps that difference.
    if (!node || Peek().type != Tok::kField) return node;
    size_t pos = Peek().pos;
    std::vector<std::string> fields;
    while (Peek().type == Tok::kField) fields.push_back(Next().text.substr(1));
    switch (node->kind) {
      case Operand::Kind::kField:
      case Operand::Kind::kVariable:
        node->idents.insert(node->idents.end(), fields.begin(), fields.end());
        node->pos = pos;
        return node;
      case Operand::Kind::kBool:
      case Operand::Kind::kString:
      case Operand::Kind::kNumber:
      case Operand::Kind::kDot:
        Errorf(fmt::format("unexpected . after term {}", base::Quote(String(*node))));
      // A function name or a group in parentheses does not take the fields into its own idents; it
      // is kept whole as the base of a chain, as in `(eq .A .B).C`.
      default: {
        Operand chain;
        chain.kind = Operand::Kind::kChain;
        chain.pos = pos;
        chain.idents = std::move(fields);
        chain.base = std::make_unique<Operand>(std::move(*node));
        return chain;
      }
    }
  }

  std::optional<Operand> Term() {
    const Token& t = NextNonSpace();
    Operand o;
    o.pos = t.pos;
    switch (t.type) {
      case Tok::kIdentifier:
        if (!HasFunction(t.text))
          Errorf(fmt::format("function {} not defined", base::Quote(t.text)));
        o.kind = Operand::Kind::kFunction;
        o.idents = {t.text};
        return o;
      case Tok::kDot:
        o.kind = Operand::Kind::kDot;
        return o;
      case Tok::kVariable:
        if (std::find(vars_.begin(), vars_.end(), t.text) == vars_.end()) {
          Errorf(fmt::format("undefined variable {}", base::Quote(t.text)));
        }
        o.kind = Operand::Kind::kVariable;
        o.idents = {t.text};
        return o;
      case Tok::kField:
        o.kind = Operand::Kind::kField;
        o.idents = {t.text.substr(1)};
        return o;
      case Tok::kBool:
        o.kind = Operand::Kind::kBool;
        o.literal = t.text == "true";
        return o;
      case Tok::kNumber:
        o.kind = Operand::Kind::kNumber;
        o.text = t.text;
        o.literal = NumberValue(t.text);
        return o;
      case Tok::kLeftParen: {
        Deeper deeper(*this);
        o.kind = Operand::Kind::kPipe;
        o.pipe = Pipeline("parenthesized pipeline", Tok::kRightParen);
        o.pos = o.pipe->pos;
        return o;
      }
      case Tok::kString:
      case Tok::kRawString: {
        std::optional<std::string> s = Unquote(t.text);
        if (!s) Errorf("invalid syntax");
        o.kind = Operand::Kind::kString;
        o.text = t.text;
        o.literal = std::move(*s);
        return o;
      }
      default:
        Backup();
        return std::nullopt;
    }
  }

  // A number literal: an int unless it is written with a point or an exponent.
  Value NumberValue(const std::string& text) {
    std::optional<std::string> clean = WithoutUnderscores(text);
    if (!clean || clean->empty())
      Errorf(fmt::format("illegal number syntax: {}", base::Quote(text)));
    std::string_view s = *clean;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
      if (p == 'x') {
        base = 16;
      } else if (p == 'o') {
        base = 8;
      } else if (p == 'b') {
        base = 2;
      }
      if (base != 10) s.remove_prefix(2);
    }
    // In base 16 the letter e is a digit, so 0x1e5 is the integer 485. A point in a hexadecimal
    // literal fails in the digit loop below.
    bool is_float = base == 10 && s.find_first_of(".eE") != std::string_view::npos;
    if (is_float) {
      // A leading 0 does not make a float octal.
      std::string num(*clean);
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(num.c_str(), &end);
      bool digits = num.find_first_of("0123456789") != std::string::npos;
      // strtod stops at the first character it cannot use, so the end pointer shows leftovers, as
      // in 1.2.3. ERANGE refuses 1e400 instead of giving infinity.
      if (!digits || end != num.c_str() + num.size() || errno == ERANGE) {
        Errorf(fmt::format("illegal number syntax: {}", base::Quote(text)));
      }
      return d;
    }
    if (base == 10 && s.size() > 1 && s[0] == '0') {
      base = 8;  // a leading 0 alone means octal
      s.remove_prefix(1);
    }
    if (s.empty()) {
      if (base == 10 && clean->find('0') != std::string::npos) return int64_t{0};
      Errorf(fmt::format("illegal number syntax: {}", base::Quote(text)));
    }
    uint64_t v = 0;
    for (char c : s) {
      int d = HexDigit(c);
      if (d < 0 || d >= base) Errorf(fmt::format("illegal number syntax: {}", base::Quote(text)));
      // Tested before multiplying, because unsigned arithmetic wraps silently: v * base + d fits
      // 64 bits just when v is at most (UINT64_MAX - d) / base.
      if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        Errorf(fmt::format("integer overflow: {}", base::Quote(text)));
      }
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // The negative range reaches one further: -9223372036854775808 is taken, 9223372036854775808
    // overflows. Negating as unsigned before the cast avoids signed overflow at that lowest value.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (v > limit) Errorf(fmt::format("{} overflows int", text));
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  }

  std::string parse_name_;
  // Must stay declared before tokens_: members are initialised in declaration order, and the
  // constructor scans *text_ to fill tokens_.
  std::shared_ptr<const std::string> text_;
  std::vector<Token> tokens_;
  size_t i_ = 0;
  size_t seen_ = 0;  // the furthest token read: failures name its line
  // The names in scope, as a stack with "$" at the bottom. A name may stand in it twice when an
  // inner control declares it again; cutting back to the inner mark leaves the outer entry.
  std::vector<std::string> vars_;
  // Line of the opening delimiter of the current action, 0 while none is open.
  int action_line_ = 0;
  int depth_ = 0;
  Trees trees_;
};

std::string ListString(const std::vector<Node>& list) {
  std::string out;
  for (const Node& n : list) out += String(n);
  return out;
}

}  // namespace

Trees ParseFile(const std::string& name, std::string text) {
  return Parser(name, std::make_shared<const std::string>(std::move(text))).Run();
}

// No nodes at all also counts as empty. An action makes the tree non-empty even if it would print
// nothing.
bool IsEmptyTree(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.kind != Node::Kind::kText) return false;
    if (!base::TrimUnicodeSpace(n.text).empty()) return false;
  }
  return true;
}

// Gives the operand back in source form, for messages and for the printers below. A kPipe comes
// out without its parentheses, so a caller that uses it as an operand or a chain's base adds them.
std::string String(const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::kDot:
      return ".";
    case Operand::Kind::kField:
      return fmt::format(".{}", fmt::join(o.idents, "."));
    case Operand::Kind::kVariable:
    case Operand::Kind::kFunction:
      return fmt::format("{}", fmt::join(o.idents, "."));
    case Operand::Kind::kChain: {
      std::string out =
          o.base->kind == Operand::Kind::kPipe ? "(" + String(*o.base) + ")" : String(*o.base);
      for (const auto& f : o.idents) out += "." + f;
      return out;
    }
    case Operand::Kind::kPipe:
      return String(*o.pipe);
    case Operand::Kind::kString:
    case Operand::Kind::kNumber:
      return o.text;
    case Operand::Kind::kBool:
      return o.literal.AsBool() ? "true" : "false";
  }
  return "";
}

std::string String(const Pipe& p) {
  std::string out;
  if (!p.decl.empty()) out = fmt::format("{} := ", fmt::join(p.decl, ", "));
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    const Command& c = p.cmds[i];
    for (size_t j = 0; j < c.args.size(); ++j) {
      if (j > 0) out += ' ';
      const Operand& a = c.args[j];
      out += a.kind == Operand::Kind::kPipe ? "(" + String(a) + ")" : String(a);
    }
  }
  return out;
}

std::string String(const Node& n) {
  // Doubled braces are fmt's escape for single ones. An else-if chain prints in its nested form,
  // {{else}}{{if .B}}y{{end}}{{end}}, with an {{end}} for each if; an empty else is left out.
  auto control = [&](std::string_view word) {
    std::string out = fmt::format("{{{{{} {}}}}}", word, String(*n.pipe)) + ListString(n.list);
    if (!n.else_list.empty()) out += "{{else}}" + ListString(n.else_list);
    return out + "{{end}}";
  };
  switch (n.kind) {
    case Node::Kind::kText:
      return n.text;
    case Node::Kind::kAction:
      return "{{" + String(*n.pipe) + "}}";
    case Node::Kind::kIf:
      return control("if");
    case Node::Kind::kWith:
      return control("with");
    case Node::Kind::kRange:
      return control("range");
    case Node::Kind::kTemplate:
      if (!n.pipe) return fmt::format("{{{{template {}}}}}", base::Quote(n.text));
      return fmt::format("{{{{template {} {}}}}}", base::Quote(n.text), String(*n.pipe));
  }
  return "";
}

}  // namespace quav::prompt::internal
