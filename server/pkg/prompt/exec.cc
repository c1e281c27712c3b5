// The executor: walks a tree with data, writing into the output as it goes, so that a failure
// leaves what came before it.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/prompt/prompt.h"
#include "server/pkg/prompt/tree.h"

namespace quav::prompt::internal {
namespace {

// A value met while executing. Absent (nullopt) is what a map gives for a key it does not hold;
// null is a value that is there but holds nothing. The two differ only in a chain of fields
// (".N.X" fails on a null N, gives absent on an absent one): a pipeline's result is absent for
// both.
using Val = std::optional<Value>;

// What a function's parameter takes.
enum class Param { kAny, kString, kStrings };

// The type names that failure messages show; a record answers with the name it carries itself.
std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "interface {}";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "[]interface {}";
    case Value::Kind::kMap:
      return "map[string]interface {}";
    case Value::Kind::kRecord:
      return v.TypeName();
  }
  return "";
}

// Decides if, with, and, and not. Zero, the empty text and an empty list or map are false, as are
// absent and null; the text "0" is true because it is not empty, and a record is true whatever its
// fields hold.
bool IsTrue(const Val& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v->AsBool();
    case Value::Kind::kInt:
      return v->AsInt() != 0;
    case Value::Kind::kFloat:
      return v->AsFloat() != 0;
    case Value::Kind::kString:
      return !v->AsString().empty();
    case Value::Kind::kList:
      return !v->AsList().empty();
    case Value::Kind::kMap:
      return !v->AsMap().empty();
    case Value::Kind::kRecord:
      return true;
  }
  return false;
}

// A null held in a value reads as absent once it is the value itself.
Val Unwrap(Val v) {
  if (v && v->IsNull()) v.reset();
  return v;
}

// The value itself, or nullptr for an absent or null one.
const Value* Present(const Val& v) { return v && !v->IsNull() ? &*v : nullptr; }

// Takes nullptr as not basic, so Eq can ask about both sides before it knows whether either is
// there.
bool IsBasic(const Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
    case Value::Kind::kString:
      return true;
    default:
      return false;
  }
}

// Equality of values held inside records: like eq, but values of different kinds are only
// unequal, and lists and maps cannot be compared at all.
bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kList:
    case Value::Kind::kMap:
      // This carries no template position; EvalFunction catches it around Eq and adds one.
      throw base::Error(fmt::format("runtime error: comparing uncomparable type {}", TypeName(a)));
    case Value::Kind::kRecord: {
      if (a.TypeName() != b.TypeName()) return false;
      const auto& fa = a.AsFields();
      const auto& fb = b.AsFields();
      if (fa.size() != fb.size()) return false;
      // Fields are paired by position and their names are not compared. The first difference ends
      // the loop, so a list or map in a later field throws only when all the fields before it were
      // equal.
      for (size_t i = 0; i < fa.size(); ++i)
        if (!DeepEqual(fa[i].second, fb[i].second)) return false;
      return true;
    }
  }
  return false;
}

// eq: whether the first argument equals any of the others. Values of different basic kinds
// (an int and a float, a text and a bool) cannot be compared; an absent value equals only
// another absent one.
bool Eq(const Val& first, std::span<const Val> others) {
  // The function table lets eq through with a single argument, so the case of nothing to compare
  // with is caught here.
  if (others.empty()) throw base::Error("missing argument for comparison");
  const Value* a = Present(first);
  for (const Val& other : others) {
    const Value* b = Present(other);
    bool truth = false;
    // A basic value against a missing one is simply unequal, while two present values must share a
    // kind: the int 1 against the float 1.0 is a failure, not false.
    if (IsBasic(a) || IsBasic(b)) {
      if (!a || !b) {
        truth = false;
      } else if (a->kind() != b->kind()) {
        throw base::Error("incompatible types for comparison");
      } else {
        switch (a->kind()) {
          case Value::Kind::kBool:
            truth = a->AsBool() == b->AsBool();
            break;
          case Value::Kind::kInt:
            truth = a->AsInt() == b->AsInt();
            break;
          case Value::Kind::kFloat:
            truth = a->AsFloat() == b->AsFloat();
            break;
          default:
            truth = a->AsString() == b->AsString();
            break;
        }
      }
    } else if (!a || !b) {
      // Neither side is basic and at least one is missing, so they are equal just when both are.
      truth = !a && !b;
    } else if (a->kind() != b->kind()) {
      throw base::Error(fmt::format("non-comparable types {}: {}, {}: {}", FormatValue(*a),
                                    TypeName(*a), TypeName(*b), FormatValue(*b)));
    } else if (a->kind() != Value::Kind::kRecord) {
      throw base::Error(fmt::format("non-comparable type {}: {}", FormatValue(*b), TypeName(*b)));
    } else {
      truth = DeepEqual(*a, *b);
    }
    // The first match ends the comparison, so later arguments are not checked for kind: with ints
    // and a text, eq 1 1 "a" is true, but eq 1 "a" 1 fails at the text.
    if (truth) return true;
  }
  return false;
}

struct Function {
  std::string_view name;
  size_t fixed;  // parameters before the variadic ones, or all of them
  bool variadic;
};

// EvalFunction checks the argument count against this table and then picks the work by name, with
// eq as what remains at the end. A name added here without a branch of its own there would be run
// as eq.
constexpr Function kFunctions[] = {
    {"and", 1, true}, {"eq", 1, true}, {"join", 2, false}, {"not", 1, false}, {"quote", 1, false},
};

// The index counts from the first argument after the function's name, and a piped value takes the
// last index. In "," | join .Names the list is therefore argument 0 and the comma argument 1.
Param ParamOf(std::string_view function, size_t i) {
  if (function == "quote") return Param::kString;
  if (function == "join") return i == 0 ? Param::kStrings : Param::kString;
  return Param::kAny;
}

// Writes a command back as source for the context of a message, putting parentheses around an
// operand that is itself a pipeline.
std::string CommandString(const Command& c) {
  std::string out;
  for (size_t j = 0; j < c.args.size(); ++j) {
    if (j > 0) out += ' ';
    const Operand& a = c.args[j];
    out += a.kind == Operand::Kind::kPipe ? "(" + String(a) + ")" : String(a);
  }
  return out;
}

// Runs one template and those it calls. The Walk side appends to the output and the Eval side only
// gives values, though a pipeline may also push variables. Both move at_ along as they go, so that
// Errorf can name the node being worked on without being handed it.
class Executor {
 public:
  Executor(const Trees& trees, std::string& out) : trees_(trees), out_(out) {}

  void Run(const Tree& tree, const Val& data) {
    tmpl_ = &tree;
    // "$" sits at the bottom of the variable stack and holds the data the template was started
    // with, whatever dot becomes further in.
    vars_ = {{"$", data}};
    WalkList(data, tree.root);
  }

 private:
  using Args = std::span<const Operand>;
  // The node that a failure is reported at.
  using At = std::variant<std::monostate, const Node*, const Pipe*, const Operand*, const Command*>;

  // Builds the message from at_ and tmpl_ and throws, so callers need no return after it. Whoever
  // wants a failure reported at a certain node must set at_ before calling.
  [[noreturn]] void Errorf(const std::string& message) const {
    if (std::holds_alternative<std::monostate>(at_)) {
      throw ExecError(fmt::format("template: {}: {}", tmpl_->name, message));
    }
    size_t pos = 0;
    std::string context;
    if (auto* n = std::get_if<const Node*>(&at_)) {
      pos = (*n)->pos;
      context = String(**n);
    } else if (auto* p = std::get_if<const Pipe*>(&at_)) {
      pos = (*p)->pos;
      context = String(**p);
    } else if (auto* o = std::get_if<const Operand*>(&at_)) {
      pos = (*o)->pos;
      context = String(**o);
    } else if (auto* c = std::get_if<const Command*>(&at_)) {
      pos = (*c)->pos;
      context = CommandString(**c);
    }
    std::string_view text = *tmpl_->text;
    // The clamp keeps both the substring and the iterator range below within the text.
    pos = std::min(pos, text.size());
    size_t line_start = text.substr(0, pos).rfind('\n');
    size_t column = line_start == std::string_view::npos ? pos : pos - line_start - 1;
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
    if (context.size() > 20) {
      std::string_view s = context;
      size_t cut = 0;
      // The cut advances by whole decoded characters, so a multi-byte one is not split.
      for (int i = 0; i < 20 && cut < s.size(); ++i) cut += base::DecodeRune(s.substr(cut)).size;
      context = std::string(s.substr(0, cut)) + "...";
    }
    throw ExecError(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tmpl_->parse_name,
                                line, column, base::Quote(tmpl_->name), context, message));
  }

  void WalkList(const Val& dot, const std::vector<Node>& list) {
    for (const Node& n : list) Walk(dot, n);
  }

  void Walk(const Val& dot, const Node& n) {
    at_ = &n;
    switch (n.kind) {
      case Node::Kind::kText:
        out_ += n.text;
        return;
      case Node::Kind::kAction: {
        Val v = EvalPipeline(dot, *n.pipe);
        // An action that declares a variable writes nothing. Otherwise an absent result gets a
        // fixed placeholder, and so does a null one, because EvalPipeline has turned it into
        // absent.
        if (n.pipe->decl.empty()) {
          at_ = &n;
          out_ += v ? FormatValue(*v) : "<no value>";
        }
        return;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return IfOrWith(dot, n);
      case Node::Kind::kRange:
        return Range(dot, n);
      case Node::Kind::kTemplate:
        return TemplateCall(dot, n);
    }
  }

  void IfOrWith(const Val& dot, const Node& n) {
    // Variables declared in the condition are visible in both branches, and they go together with
    // those of the branch when the stack is cut back to this size.
    size_t mark = vars_.size();
    Val v = EvalPipeline(dot, *n.pipe);
    if (IsTrue(v)) {
      // Only a true with changes dot; its else branch and both branches of an if keep the outer
      // one.
      WalkList(n.kind == Node::Kind::kWith ? v : dot, n.list);
    } else {
      WalkList(dot, n.else_list);
    }
    vars_.resize(mark);
  }

  void Range(const Val& dot, const Node& n) {
    at_ = &n;
    size_t mark = vars_.size();
    Val v = EvalPipeline(dot, *n.pipe);
    // Taken after the pipeline has pushed its variables, so cutting back to it after each round
    // drops what the body declared but keeps the loop's own variables.
    size_t body_mark = vars_.size();
    // The pipeline has given each declared variable the whole list or map; one() overwrites them
    // before each body. With two variables over the list "a", "b", the second round sets them to 1
    // and "b".
    size_t decl = n.pipe->decl.size();
    auto one = [&](Value index, const Value& elem) {
      // The last declared variable is the element, the one before it the index or key.
      if (decl > 0) vars_[vars_.size() - 1].second = elem;
      if (decl > 1) vars_[vars_.size() - 2].second = std::move(index);
      WalkList(elem, n.list);
      vars_.resize(body_mark);
    };
    bool ran = false;
    if (v) {
      if (v->kind() == Value::Kind::kList) {
        // The reference stays good for the whole loop because v is this call's own copy, which the
        // body cannot reach.
        const Value::List& list = v->AsList();
        for (size_t i = 0; i < list.size(); ++i) one(static_cast<int64_t>(i), list[i]);
        ran = !list.empty();
      } else if (v->kind() == Value::Kind::kMap) {
        for (const auto& [key, elem] : v->AsMap()) one(key, elem);
        ran = !v->AsMap().empty();
      } else {
        Errorf(fmt::format("range can't iterate over {}", FormatValue(*v)));
      }
    }
    // The else branch runs for an absent value as well as for an empty list or map; a value of
    // another kind has already failed above.
    if (!ran) WalkList(dot, n.else_list);
    vars_.resize(mark);
  }

  void TemplateCall(const Val& dot, const Node& n) {
    at_ = &n;
    auto it = trees_.find(n.text);
    if (it == trees_.end()) Errorf(fmt::format("template {} not defined", base::Quote(n.text)));
    // Bounds templates that call themselves, directly or through others. Like the lookup, it comes
    // before the pipeline is evaluated, while at_ still points at this call.
    if (depth_ >= kMaxExecDepth) {
      Errorf(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
    }
    // Variables declared in the call's pipeline stay with the caller.
    Val new_dot = n.pipe ? EvalPipeline(dot, *n.pipe) : Val();
    const Tree* outer_tmpl = tmpl_;
    std::vector<std::pair<std::string, Val>> outer_vars = std::move(vars_);
    // A called template sees none of the caller's variables.
    tmpl_ = it->second.get();
    vars_ = {{"$", new_dot}};
    ++depth_;
    WalkList(new_dot, tmpl_->root);
    // A failure inside the called template skips these restoring steps, which does no harm: the
    // exception ends the whole execution and Execute drops the executor.
    --depth_;
    tmpl_ = outer_tmpl;
    vars_ = std::move(outer_vars);
    at_ = &n;
  }

  // Runs the commands from left to right, handing each result to the next command as its last
  // argument. The names are pushed only after the last command, so a variable redeclared from
  // itself still reads its old value.
  Val EvalPipeline(const Val& dot, const Pipe& pipe) {
    at_ = &pipe;
    Val value;
    bool first = true;
    for (const Command& cmd : pipe.cmds) {
      // A null result becomes absent here, before the next command, a declared variable or the
      // caller can see it.
      value = Unwrap(EvalCommand(dot, cmd, first ? nullptr : &value));
      first = false;
    }
    // Several names all get the same value; Range is what later gives them an index and an
    // element.
    for (const std::string& name : pipe.decl) vars_.emplace_back(name, value);
    return value;
  }

  // `final` is the value of the previous command of the pipeline, or null for the first.
  Val EvalCommand(const Val& dot, const Command& cmd, const Val* final) {
    // The first operand decides how the rest are used, so a command must have at least one.
    const Operand& first = cmd.args[0];
    Args args(cmd.args);
    switch (first.kind) {
      case Operand::Kind::kField:
        return EvalFieldNode(dot, first, args, final);
      case Operand::Kind::kChain:
        return EvalChain(dot, first, args, final);
      case Operand::Kind::kFunction:
        return EvalFunction(dot, first, &cmd, args, final);
      case Operand::Kind::kPipe:
        // Checked before the inner pipeline runs, so a misplaced argument is reported without
        // evaluating anything.
        NotAFunction(args, final);
        return EvalPipeline(dot, *first.pipe);
      case Operand::Kind::kVariable:
        return EvalVariable(first, args, final);
      default:
        break;
    }
    at_ = &first;
    NotAFunction(args, final);
    if (first.kind == Operand::Kind::kDot) return dot;
    return first.literal;
  }

  void NotAFunction(Args args, const Val* final) {
    // args counts the operand itself, so one entry means that no argument was written; a piped
    // value counts as an argument too.
    if (args.size() > 1 || final) {
      Errorf(fmt::format("can't give argument to non-function {}", String(args[0])));
    }
  }

  Val EvalFieldNode(const Val& dot, const Operand& field, Args args, const Val* final) {
    at_ = &field;
    return EvalFieldChain(dot, field.idents, args, final);
  }

  Val EvalChain(const Val& dot, const Operand& chain, Args args, const Val* final) {
    at_ = &chain;
    // The base is evaluated first, and its value then takes the place of dot for the field names
    // that follow.
    Val receiver = EvalArg(dot, Param::kAny, *chain.base);
    return EvalFieldChain(receiver, chain.idents, args, final);
  }

  Val EvalVariable(const Operand& var, Args args, const Val* final) {
    at_ = &var;
    Val value = VarValue(var.idents[0]);
    if (var.idents.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    // The first name is the variable itself and has been looked up; the others are fields to
    // follow from its value.
    return EvalFieldChain(value, std::span(var.idents).subspan(1), args, final);
  }

  Val VarValue(const std::string& name) {
    // Searching from the newest entry lets an inner declaration hide an outer one of the same
    // name, and brings the outer one back once the stack is cut.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    Errorf(fmt::format("undefined variable: {}", name));
  }

  Val EvalFieldChain(Val receiver, std::span<const std::string> names, Args args,
                     const Val* final) {
    // Arguments and a piped value belong to the last name alone; the names before it are plain
    // lookups. There must be at least one name.
    for (size_t i = 0; i + 1 < names.size(); ++i)
      receiver = EvalField(names[i], {}, nullptr, receiver);
    return EvalField(names.back(), args, final, receiver);
  }

  Val EvalField(const std::string& name, Args args, const Val* final, const Val& receiver) {
    // This comes before the argument check, so a chain that starts from a missing key stays absent
    // to its end, even when arguments were given.
    if (!receiver) return Val();
    // No field can be called; arguments are noticed only to be refused.
    bool has_args = args.size() > 1 || final;
    const Value& r = *receiver;
    if (r.IsNull()) Errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
    if (r.kind() == Value::Kind::kMap) {
      if (has_args) Errorf(fmt::format("{} is not a method but has arguments", name));
      const Value* v = r.Find(name);
      return v ? Val(*v) : Val();
    }
    // Unlike a map, which gives absent for an unknown key, a record without the named field falls
    // through to the failure below.
    if (r.kind() == Value::Kind::kRecord) {
      if (const Value* v = r.Find(name)) {
        if (has_args)
          Errorf(fmt::format("{} has arguments but cannot be invoked as function", name));
        return *v;
      }
    }
    Errorf(fmt::format("can't evaluate field {} in type {}", name, TypeName(r)));
  }

  Val EvalArg(const Val& dot, Param param, const Operand& n) {
    at_ = &n;
    // A list of just this operand looks like a command without arguments, so the field lookup does
    // not take the operand for an argument to itself.
    Args self(&n, 1);
    switch (n.kind) {
      case Operand::Kind::kDot:
        return Validate(dot, param);
      case Operand::Kind::kField:
        return Validate(EvalFieldNode(dot, n, self, nullptr), param);
      case Operand::Kind::kVariable:
        return Validate(EvalVariable(n, {}, nullptr), param);
      case Operand::Kind::kPipe:
        return Validate(EvalPipeline(dot, *n.pipe), param);
      case Operand::Kind::kFunction:
        return Validate(EvalFunction(dot, n, &n, {}, nullptr), param);
      case Operand::Kind::kChain:
        return Validate(EvalChain(dot, n, {}, nullptr), param);
      default:
        break;
    }
    // Only literals are left. A text parameter takes a text literal alone, so a number given to
    // quote fails, and no literal can serve as a list of texts.
    if (param == Param::kAny) return n.literal;
    if (param == Param::kString) {
      if (n.kind == Operand::Kind::kString) return n.literal;
      Errorf(fmt::format("expected string; found {}", String(n)));
    }
    Errorf(fmt::format("can't handle {} for arg of type []string", String(n)));
  }

  // Checks an evaluated value against the parameter. A null that has not passed through a pipeline
  // is not absent here, so for a text or a list of texts it fails as a wrong type.
  Val Validate(const Val& v, Param param) {
    switch (param) {
      case Param::kAny:
        return v;
      case Param::kString:
        if (!v) Errorf("invalid value; expected string");
        if (v->kind() != Value::Kind::kString) {
          Errorf(fmt::format("wrong type for value; expected string; got {}", TypeName(*v)));
        }
        return v;
      case Param::kStrings:
        // An absent list is an empty one.
        if (!v) return Value(Value::List{});
        if (v->kind() == Value::Kind::kList) {
          // One element that is not a text refuses the whole list; an empty list passes.
          bool texts = true;
          for (const Value& e : v->AsList()) texts = texts && e.kind() == Value::Kind::kString;
          if (texts) return v;
        }
        Errorf(fmt::format("wrong type for value; expected []string; got {}", TypeName(*v)));
    }
    return v;
  }

  // `args` is the whole command, the function's name first (empty when the function is itself
  // an argument); `call` is where a failure of the function itself is reported.
  template <class Where>
  Val EvalFunction(const Val& dot, const Operand& ident, Where call, Args args, const Val* final) {
    at_ = &ident;
    const std::string& name = ident.idents[0];
    const Function* fn = nullptr;
    for (const Function& f : kFunctions)
      if (f.name == name) fn = &f;
    if (fn == nullptr) Errorf(fmt::format("{} is not a defined function", base::Quote(name)));
    Args rest = args.empty() ? Args() : args.subspan(1);
    // A piped value counts towards the number of arguments, so a list piped into join leaves only
    // one to be written.
    size_t num_in = rest.size() + (final ? 1 : 0);
    if (fn->variadic && num_in < fn->fixed) {
      Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, fn->fixed,
                         rest.size()));
    }
    if (!fn->variadic && num_in != fn->fixed) {
      Errorf(fmt::format("wrong number of args for {}: want {} got {}", name, fn->fixed, num_in));
    }
    // This must come before the loop that evaluates all arguments. The result is the deciding
    // value itself rather than a bool: over 1, "" and 2 it is "", and over 1 and 2 it is 2.
    if (name == "and") {
      // Stops at the first false argument; the rest are not evaluated.
      Val v;
      for (const Operand& a : rest) {
        v = EvalArg(dot, Param::kAny, a);
        if (!IsTrue(v)) return v;
      }
      // The piped value was computed before this function was reached, so it can only be the last
      // one considered.
      if (final) v = *final;
      return v;
    }
    std::vector<Val> argv;
    for (size_t i = 0; i < rest.size(); ++i)
      argv.push_back(EvalArg(dot, ParamOf(name, i), rest[i]));
    if (final) argv.push_back(Validate(*final, ParamOf(name, num_in - 1)));
    // The dereference relies on Validate, which has already refused an absent value and one that
    // is not a text.
    if (name == "quote") return Value(base::Quote(argv[0]->AsString()));
    if (name == "join") {
      std::string out;
      const Value::List& items = argv[0]->AsList();
      // The separator goes between items only: "a" and "b" with "," give "a,b", and an empty list
      // gives "".
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += argv[1]->AsString();
        out += items[i].AsString();
      }
      return Value(std::move(out));
    }
    if (name == "not") return Value(!IsTrue(argv[0]));
    // Only the comparison is inside the try, so a failure while evaluating an argument keeps the
    // position it was found at.
    try {
      return Value(Eq(argv[0], std::span(argv).subspan(1)));
    } catch (const base::Error& e) {
      at_ = call;
      Errorf(fmt::format("error calling {}: {}", name, e.text()));
    }
  }

  const Trees& trees_;
  std::string& out_;
  const Tree* tmpl_ = nullptr;
  // The innermost variable is last; scopes end by cutting the vector back to a remembered size.
  std::vector<std::pair<std::string, Val>> vars_;
  // Holds a plain pointer into the trees, which must therefore outlive the execution.
  At at_;
  int depth_ = 0;
};

}  // namespace

void Execute(const Trees& trees, std::string_view set_name, std::string_view name,
             const Value& data, std::string& out) {
  auto it = trees.find(name);
  if (it == trees.end()) {
    throw ExecError(fmt::format("template: no template {} associated with template {}",
                                base::Quote(name), base::Quote(set_name)));
  }
  // Null data becomes absent, so a field of dot then gives absent instead of failing as it would
  // on a null.
  Executor(trees, out).Run(*it->second, data.IsNull() ? Val() : Val(data));
}

}  // namespace quav::prompt::internal
