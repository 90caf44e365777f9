/*
 * Walks the nodes of an analysed template copy and appends the output to a string. An action
 * evaluates its pipeline to a value, then sends it through the escaper chain stored in the copy's
 * slot for that node. Within a pipeline, a built-in function gets the previous command's result as
 * its last argument. A failure travels up as a place and a message, becomes an Error once a node
 * supplies the line, and ends the render.
 */
#include "tmpl/exec.hpp"

#include <charconv>
#include <expected>
#include <span>

namespace tmpl {

namespace {

// Where evaluation failed: the operand or command as written, and what went
// wrong.
struct EvalFailure {
  std::string at;
  std::string message;
};

using Result = std::expected<Value, EvalFailure>;

std::unexpected<EvalFailure> failAt(const std::string& at, std::string message) {
  return std::unexpected(EvalFailure{at, std::move(message)});
}

enum class Order { Less, Equal, Greater };

bool comparable(const Value& v) { return v.kind() == Value::Text || v.kind() == Value::Int; }

// Records are refused before the kinds are compared, so a record against a text reports an invalid
// type. Values of different kinds are an error, not merely unequal: comparing 1 with "1" fails.
std::expected<bool, std::string> equal(const Value& a, const Value& b) {
  if (a.kind() == Value::Record || b.kind() == Value::Record)
    return std::unexpected("invalid type for comparison");
  if (a.kind() != b.kind()) return std::unexpected("incompatible types for comparison");
  switch (a.kind()) {
    case Value::Text:
      return a.textView() == b.textView();
    case Value::Int:
      return a.integerValue() == b.integerValue();
    case Value::Bool:
      return a.booleanValue() == b.booleanValue();
    default:
      return true;  // nil equals nil
  }
}

// Only text and integers have an order. Text compares byte by byte, so "10" comes before "9",
// while integers compare by value.
std::expected<Order, std::string> order(const Value& a, const Value& b) {
  if (!comparable(a) || !comparable(b)) return std::unexpected("invalid type for comparison");
  if (a.kind() != b.kind()) return std::unexpected("incompatible types for comparison");
  if (a.kind() == Value::Int) {
    if (a.integerValue() < b.integerValue()) return Order::Less;
    return a.integerValue() == b.integerValue() ? Order::Equal : Order::Greater;
  }
  int c = a.textView().compare(b.textView());
  return c < 0 ? Order::Less : c == 0 ? Order::Equal : Order::Greater;
}

std::string_view funcName(Func f) {
  switch (f) {
    case Func::Eq:
      return "eq";
    case Func::Ne:
      return "ne";
    case Func::Lt:
      return "lt";
    case Func::Le:
      return "le";
    case Func::Gt:
      return "gt";
    case Func::Ge:
      return "ge";
    case Func::And:
      return "and";
    case Func::Or:
      return "or";
    case Func::Not:
      return "not";
    case Func::Len:
      return "len";
    case Func::Print:
      return "print";
    case Func::None:
      break;
  }
  return "";
}

class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {}

  std::optional<Error> run(const AnalysedCopy& copy, const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) {
      if (auto err = runNode(copy, n, dot)) return err;
    }
    return std::nullopt;
  }

 private:
  // `copy` must be the one that owns `n`, because the file and template name in the message come
  // from it.
  std::optional<Error> fail(const AnalysedCopy& copy, const Node& n, const EvalFailure& f) {
    return Error{Error::Exec,
                 "template: " + copy.tmpl->file + ":" + std::to_string(n.line) + ": executing \"" +
                     copy.tmpl->name + "\" at <" + f.at + ">: " + f.message,
                 locationOf(*copy.tmpl, n)};
  }

  std::optional<Error> runNode(const AnalysedCopy& copy, const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Text:
        out_ += copy.slots[n.slot].text;
        return std::nullopt;
      case Node::Action: {
        Result v = pipeline(n.pipe, dot);
        if (!v) return fail(copy, n, v.error());
        const NodePlan& plan = copy.slots[n.slot];
        // Tested after the pipeline has run, so an action that prints nothing can still fail.
        if (plan.emitNothing) return std::nullopt;
        if (auto err = emit(plan.chain, *v)) return fail(copy, n, EvalFailure{n.pipe.source, *err});
        return std::nullopt;
      }
      case Node::If:
      case Node::With: {
        Result v = pipeline(n.pipe, dot);
        if (!v) return fail(copy, n, v.error());
        // If and with blocks count towards the same limit as template calls, because each level
        // recurses through run and runNode.
        if (depth_ >= kMaxCallDepth) return fail(copy, n, tooDeep(n.pipe.source));
        ++depth_;
        // With makes the value the new dot for its body only; the else branch keeps the outer dot.
        // The reference to *v holds because v lives until this case returns.
        auto err =
            v->truthy() ? run(copy, n.body, n.kind == Node::With ? *v : dot) : run(copy, n.elseBody, dot);
        --depth_;
        return err;
      }
      case Node::Call: {
        Value arg;
        if (!n.pipe.commands.empty()) {
          Result v = pipeline(n.pipe, dot);
          if (!v) return fail(copy, n, v.error());
          arg = std::move(*v);
        }
        if (depth_ >= kMaxCallDepth) return fail(copy, n, tooDeep("template \"" + n.text + "\""));
        const AnalysedCopy& callee = *copy.slots[n.slot].callee;
        ++depth_;
        // Runs with the callee's own copy, because slot numbers index that copy's slots and errors
        // must name its template.
        auto err = run(callee, callee.tmpl->root, arg);
        --depth_;
        return err;
      }
    }
    return std::nullopt;
  }

  static EvalFailure tooDeep(std::string at) {
    return EvalFailure{std::move(at),
                       "exceeded maximum template depth (" + std::to_string(kMaxCallDepth) + ")"};
  }

  // Runs the escapers over `v`: the first one takes the value, each later one the text of the one before.
  // Only a non-text value in JS code needs a buffer of its own (reused across the execution's actions).
  std::optional<std::string> emit(const std::vector<Escaper>& chain, const Value& v) {
    // JsVal in applyChain would turn the number 42 into a quoted string, so non-text values take
    // their JS form from jsValue and skip the first escaper.
    if (!chain.empty() && chain[0] == Escaper::JsVal && v.kind() != Value::Text) {
      if (chain.size() == 1) return jsValue(v, out_);
      scratch_.clear();
      if (auto err = jsValue(v, scratch_)) return err;
      applyChain(std::span(chain).subspan(1), scratch_, out_);
      return std::nullopt;
    }
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
    // run out of room.
    char digits[24];
    std::string_view text;
    switch (v.kind()) {
      case Value::Nil:
        // Nil leaves `text` empty, yet the chain still runs on it.
        break;
      case Value::Text:
        text = v.textView();
        break;
      case Value::Int: {
        auto r = std::to_chars(digits, digits + sizeof digits, v.integerValue());
        text = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
        break;
      }
      case Value::Bool:
        text = v.booleanValue() ? "true" : "false";
        break;
      case Value::Record:
        return "can't print value of record type " + std::string(v.typeName());
    }
    applyChain(chain, text, out_);
    return std::nullopt;
  }

  static std::optional<std::string> jsValue(const Value& v, std::string& out) {
    switch (v.kind()) {
      case Value::Nil:
        jsValueNil(out);
        break;
      case Value::Text:
        escape(Escaper::JsVal, v.textView(), out);
        break;
      case Value::Int:
        jsValueInt(v.integerValue(), out);
        break;
      case Value::Bool:
        jsValueBool(v.booleanValue(), out);
        break;
      case Value::Record:
        return "can't print value of record type " + std::string(v.typeName());
    }
    return std::nullopt;
  }

  // Needs at least one command. The pointer to v is good while the next command reads it, since v
  // is overwritten only after that command returns. The loop ends at the first failure.
  Result pipeline(const Pipeline& p, const Value& dot) {
    Result v = command(p.commands[0], dot, nullptr);
    for (std::size_t i = 1; v && i < p.commands.size(); ++i) v = command(p.commands[i], dot, &*v);
    return v;
  }

  // `lookups` runs parallel to `fields`, which must not be empty. For .A.B the first lookup finds
  // A in `start` and the second finds B in that result. An error names the whole operand, not the
  // step that failed.
  Result fields(const Value& start, const Operand& op) {
    auto v = op.lookups[0].lookup(start, op.fields[0]);
    for (std::size_t i = 1; v && i < op.fields.size(); ++i) v = op.lookups[i].lookup(*v, op.fields[i]);
    if (!v) return failAt(op.source, std::move(v.error()));
    return std::move(*v);
  }

  Result operand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Dot:
        return dot;
      case Operand::Field:
        return fields(dot, op);
      case Operand::Text:
        return Value::text(op.text);
      case Operand::Int:
        return Value::integer(op.number);
      case Operand::Bool:
        return Value::boolean(op.boolean);
      case Operand::Sub: {
        Result v = pipeline(*op.sub, dot);
        if (!v || op.fields.empty()) return v;
        return fields(*v, op);
      }
    }
    return Value();
  }

  // The i-th argument of `cmd`, the piped value (if any) coming last.
  Result arg(const Command& cmd, std::size_t i, const Value& dot, const Value* piped) {
    // `i` must be below the number of written arguments plus the piped one, as `piped` is
    // dereferenced without a test.
    if (i < cmd.args.size()) return operand(cmd.args[i], dot);
    return *piped;
  }

  Result command(const Command& cmd, const Value& dot, const Value* piped) {
    if (cmd.func == Func::None) return operand(cmd.args[0], dot);
    // In `3 | lt 5` the written 5 comes first and the piped 3 second, so argc is 2 and the test is
    // 5 < 3, which gives false.
    std::size_t argc = cmd.args.size() + (piped ? 1 : 0);
    auto callError = [&](std::string message) {
      return failAt(cmd.source, "error calling " + std::string(funcName(cmd.func)) + ": " + message);
    };
    switch (cmd.func) {
      case Func::And:
      case Func::Or: {
        // Stops at the first argument that settles the result.
        bool wantTrue = cmd.func == Func::Or;
        // The result is the deciding argument itself, not a boolean, or the last argument if none
        // decides. Written arguments after the deciding one are not evaluated, so they cannot
        // fail.
        Result v;
        for (std::size_t i = 0; i < argc; ++i) {
          v = arg(cmd, i, dot, piped);
          if (!v || v->truthy() == wantTrue) return v;
        }
        return v;
      }
      case Func::Not: {
        Result v = arg(cmd, 0, dot, piped);
        if (!v) return v;
        return Value::boolean(!v->truthy());
      }
      case Func::Len: {
        Result v = arg(cmd, 0, dot, piped);
        if (!v) return v;
        if (v->kind() != Value::Text) return callError("len of type " + std::string(v->typeName()));
        // Counts bytes, not characters, so a two-byte UTF-8 letter adds 2.
        return Value::integer(static_cast<std::int64_t>(v->textView().size()));
      }
      case Func::Eq:
      case Func::Ne: {
        Result a = arg(cmd, 0, dot, piped);
        if (!a) return a;
        // True once the first argument equals one of the others: `eq 3 1 3` gives true, and ne
        // gives the opposite. The loop goes on after a match, so a later argument of another kind
        // still ends in an error.
        bool any = false;
        for (std::size_t i = 1; i < argc; ++i) {
          Result b = arg(cmd, i, dot, piped);
          if (!b) return b;
          auto same = equal(*a, *b);
          if (!same) return callError(same.error());
          any = any || *same;
        }
        return Value::boolean(cmd.func == Func::Eq ? any : !any);
      }
      case Func::Lt:
      case Func::Le:
      case Func::Gt:
      case Func::Ge: {
        Result a = arg(cmd, 0, dot, piped);
        if (!a) return a;
        Result b = arg(cmd, 1, dot, piped);
        if (!b) return b;
        auto o = order(*a, *b);
        if (!o) return callError(o.error());
        switch (cmd.func) {
          case Func::Lt:
            return Value::boolean(*o == Order::Less);
          case Func::Le:
            return Value::boolean(*o != Order::Greater);
          case Func::Gt:
            return Value::boolean(*o == Order::Greater);
          default:
            return Value::boolean(*o != Order::Less);
        }
      }
      case Func::Print: {
        std::string joined;
        bool prevText = true;
        for (std::size_t i = 0; i < argc; ++i) {
          Result v = arg(cmd, i, dot, piped);
          if (!v) return v;
          bool isText = v->kind() == Value::Text;
          // A space goes only between neighbours that are both not text: `print 1 2 "a" 3` gives 1
          // 2a3.
          if (i > 0 && !isText && !prevText) joined += ' ';
          if (auto ok = appendTextForm(*v, joined); !ok) return callError(ok.error());
          prevText = isText;
        }
        return Value::ownedText(std::move(joined));
      }
      case Func::None:
        break;
    }
    return Value();
  }

  std::string& out_;
  std::string scratch_;
  // Goes up before a nested run and down after it, even when that run failed, so it equals the
  // number of open blocks and calls.
  int depth_ = 0;
};

}  // namespace

// A new Renderer for each call keeps the depth and scratch buffer from being shared between
// threads.
std::optional<Error> render(const AnalysedCopy& copy, const Value& data, std::string& out) {
  Renderer r(out);
  return r.run(copy, copy.tmpl->root, data);
}

}  // namespace tmpl
