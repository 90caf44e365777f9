/*
 * Turns source files into one map of named templates by recursive descent over each file's tokens.
 * parseFiles runs one Parser per file, and the parsers append to a shared list of definitions.
 * After the last file it checks for duplicates, drops block defaults that a define replaces,
 * numbers the slots and moves the templates into the map. Inside a Parser, parseList reads nodes
 * and is entered again through parseBranch and parseDefinitionBody for nested bodies, while
 * expressions go down through parsePipeline, parseCommand and parseOperand. The first failure is
 * kept in failure_ and unwinds the whole parse.
 */
#include "tmpl/parse.hpp"

#include <algorithm>
#include <optional>

#include "tmpl/lex.hpp"

namespace tmpl {

namespace {

// Nested if/with and parentheses beyond this are refused, so hostile input cannot exhaust the stack.
constexpr int kMaxNesting = 200;

// The argument limits count a value piped in from the previous command as well as the written
// arguments, so `.X | len` satisfies the single argument of len.
struct FuncInfo {
  std::string_view name;
  Func func;
  int minArgs;
  int maxArgs;  // -1: no limit
};

constexpr FuncInfo kFuncs[] = {
    {"eq", Func::Eq, 2, -1},   {"ne", Func::Ne, 2, 2},        {"lt", Func::Lt, 2, 2},
    {"le", Func::Le, 2, 2},    {"gt", Func::Gt, 2, 2},        {"ge", Func::Ge, 2, 2},
    {"and", Func::And, 1, -1}, {"or", Func::Or, 1, -1},       {"not", Func::Not, 1, 1},
    {"len", Func::Len, 1, 1},  {"print", Func::Print, 0, -1},
};

// The result points into the constant table, so it stays valid for as long as the program runs;
// null means that no such function exists.
const FuncInfo* findFunc(std::string_view name) {
  for (const FuncInfo& f : kFuncs)
    if (f.name == name) return &f;
  return nullptr;
}

// Words that can't be used as function names or operands. range, break and continue are listed
// although parseList has no branch for them, so they are reported as unsupported actions and not
// as undefined functions.
bool isKeyword(std::string_view w) {
  return w == "if" || w == "else" || w == "end" || w == "with" || w == "define" || w == "template" ||
         w == "block" || w == "range" || w == "break" || w == "continue";
}

// One definition met while parsing, in order of appearance.
struct Definition {
  // Null for a file's own entry while that file is still being parsed; parseFile fills it in on
  // success.
  std::unique_ptr<Template> tmpl;
  bool isBlock;
};

struct ParseFailure {
  std::string templateName;  // the file's template, or the define or block whose body was being parsed
  Position at;
  std::string message;
};

// Parses the tokens of one file. The token list must not be empty and must end with Eof or Error,
// as lex delivers it, because peek and next rely on that last token as a stop. The list doesn't
// change during the parse, so references to tokens stay valid while the position advances.
class Parser {
 public:
  Parser(std::string file, std::vector<Token> tokens, std::vector<Definition>& defs)
      : file_(std::move(file)), tokens_(std::move(tokens)), defs_(defs), current_(file_) {}

  std::optional<ParseFailure> parseFile() {
    auto fileTmpl = std::make_unique<Template>();
    fileTmpl->name = file_;
    fileTmpl->file = file_;
    fileTmpl->line = 1;
    // Reserves the file's place before its defines and blocks are appended, so that defs_ keeps
    // the order of appearance. An index is kept and not a reference, since the later push_back
    // calls may move the elements.
    std::size_t at = defs_.size();
    defs_.push_back(Definition{nullptr, false});
    End end = parseList(fileTmpl->root, true);
    if (failure_) return failure_;
    // These endings are legal only inside a body, so parseList hands them back without storing a
    // failure. last_ then holds the position of the `{{` that opened the stray action.
    if (end != End::Eof) return failAt(end == End::End ? "unexpected {{end}}" : "unexpected {{else}}");
    defs_[at].tmpl = std::move(fileTmpl);
    return std::nullopt;
  }

 private:
  enum class End { Eof, End, Else, Failed };

  const Token& peek() const { return tokens_[pos_]; }
  // Stays on the last token instead of running past it, so repeated calls at the end keep
  // returning the same Eof or Error.
  const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool peekIdent(std::string_view w) const { return peek().kind == TokenKind::Ident && peek().text == w; }

  std::optional<ParseFailure> failAt(std::string message) {
    return ParseFailure{std::string(current_), last_, std::move(message)};
  }
  // Only the first failure is kept, which is the one nearest the cause. The name is copied out of
  // current_ at once, because parseDefinitionBody switches current_ back on its way out.
  End fail(std::string message, Position at) {
    if (!failure_) failure_ = ParseFailure{std::string(current_), at, std::move(message)};
    return End::Failed;
  }
  bool failed(std::string message, Position at) {
    fail(std::move(message), at);
    return false;
  }

  // Parses nodes into `list` until EOF, {{end}} or {{else}}, which is consumed (including its }} for end).
  End parseList(std::vector<Node>& list, bool topLevel) {
    while (true) {
      const Token& t = next();
      // Marks the start of the latest text, action or end of input. Callers use it to place an
      // error about an ending that they learn of only after parseList has returned.
      last_ = t.position();
      switch (t.kind) {
        case TokenKind::Text:
          list.push_back(Node{Node::Text, t.line, t.column, -1, t.text, {}, {}, {}});
          continue;
        case TokenKind::Eof:
          return End::Eof;
        case TokenKind::Error:
          return fail(t.text, t.position());
        case TokenKind::Open:
          break;
        default:
          return fail("unexpected token", t.position());
      }
      const Position at = t.position();
      const Token& kw = peek();
      if (kw.kind == TokenKind::Ident && isKeyword(kw.text)) {
        std::string word = kw.text;
        next();
        if (word == "end") {
          if (!expectClose("end")) return End::Failed;
          return End::End;
        }
        // The closing `}}` is left unread, unlike for end, because parseBranch must first see
        // whether an `if` follows the else.
        if (word == "else") return End::Else;
        if (word == "if" || word == "with") {
          if (!parseBranch(list, word == "if" ? Node::If : Node::With, at)) return End::Failed;
        } else if (word == "define") {
          // topLevel is false in the bodies of if, with, define and block, so definitions can't be
          // nested or depend on a condition.
          if (!topLevel) return fail("{{define}} must be at top level", at);
          if (!parseDefine(at)) return End::Failed;
        } else if (word == "block") {
          if (!topLevel) return fail("{{block}} must be at top level", at);
          if (!parseBlock(list, at)) return End::Failed;
        } else if (word == "template") {
          if (!parseCall(list, at)) return End::Failed;
        } else {
          return fail("unsupported action \"" + word + "\"", at);
        }
        continue;
      }
      Node action{Node::Action, at.line, at.column, -1, {}, {}, {}, {}};
      if (!parsePipeline(action.pipe, "command", 0)) return End::Failed;
      if (!expectClose("command")) return End::Failed;
      list.push_back(std::move(action));
    }
  }

  // Consumes one token and succeeds only if it is `}}`. An Error token is reported with the
  // lexer's own message, which explains more than calling it unexpected would.
  bool expectClose(std::string_view context) {
    const Token& t = next();
    if (t.kind == TokenKind::Close) return true;
    if (t.kind == TokenKind::Error) return failed(t.text, t.position());
    if (t.kind == TokenKind::RParen)
      return failed("unexpected \")\" in " + std::string(context), t.position());
    return failed("unexpected " + describe(t) + " in " + std::string(context), t.position());
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case TokenKind::Ident:
        return "\"" + t.text + "\"";
      case TokenKind::Field:
      case TokenKind::String:
      case TokenKind::Number:
      case TokenKind::Bool:
        return "\"" + t.source + "\"";
      case TokenKind::Dot:
        return "\".\"";
      case TokenKind::Pipe:
        return "\"|\"";
      case TokenKind::LParen:
        return "\"(\"";
      default:
        return "token";
    }
  }

  // Entered after the keyword has been read; it consumes everything through the matching {{end}}.
  // depth_ counts the open branches, so 200 levels are accepted and the next is refused. Each
  // `else if` recurses as well and uses up a level of its own, so a long chain can reach the limit
  // without any visible nesting.
  bool parseBranch(std::vector<Node>& list, Node::Kind kind, Position at) {
    if (++depth_ > kMaxNesting) return failed("nesting too deep", at);
    std::string_view word = kind == Node::If ? "if" : "with";
    Node node{kind, at.line, at.column, -1, {}, {}, {}, {}};
    if (!parsePipeline(node.pipe, word, 0)) return false;
    if (!expectClose(word)) return false;
    End end = parseList(node.body, false);
    if (end == End::Failed) return false;
    if (end == End::Eof) return failed("unexpected EOF", last_);
    if (end == End::Else) {
      // Only an if may continue this way. In a with, `{{else if .X}}` goes to expectClose and
      // fails on the unexpected word. The nested if becomes the sole node of elseBody.
      if (kind == Node::If && peekIdent("if")) {
        // {{else if p}} is {{else}}{{if p}}…{{end}}: the nested if consumes the shared {{end}}.
        const Position elseAt = peek().position();
        next();
        if (!parseBranch(node.elseBody, Node::If, elseAt)) return false;
      } else {
        if (!expectClose("else")) return false;
        End after = parseList(node.elseBody, false);
        if (after == End::Failed) return false;
        if (after == End::Eof) return failed("unexpected EOF", last_);
        if (after == End::Else) return failed("unexpected {{else}}", last_);
      }
    }
    // The failing returns skip this step, which has no effect because a failure ends the parse.
    --depth_;
    list.push_back(std::move(node));
    return true;
  }

  std::optional<std::string> templateName() {
    const Token& t = peek();
    if (t.kind == TokenKind::Error) {
      failed(t.text, t.position());
      return std::nullopt;
    }
    if (t.kind != TokenKind::String) {
      failed("template name must be a string", t.position());
      return std::nullopt;
    }
    next();
    return t.text;
  }

  bool parseDefine(Position at) {
    auto name = templateName();
    if (!name) return false;
    if (!expectClose("define")) return false;
    return parseDefinitionBody(*name, at, false);
  }

  // The body of a define or block, up to its {{end}}, kept as a template of the set (`isBlock`: a block's
  // default, which a define of the same name replaces).
  bool parseDefinitionBody(const std::string& name, Position at, bool isBlock) {
    // The template takes the position of the `{{` of its define or block, which is the place that
    // duplicate errors point to.
    auto tmpl = std::make_unique<Template>();
    tmpl->name = name;
    tmpl->file = file_;
    tmpl->line = at.line;
    tmpl->column = at.column;
    const std::string_view outer = current_;
    // current_ is only a view, so the caller's name string must live until the outer name is
    // restored below. Failures inside the body are thereby reported under the inner name.
    current_ = name;
    End end = parseList(tmpl->root, false);
    current_ = outer;
    if (end == End::Failed) return false;
    if (end == End::Eof) return failed("unexpected EOF", last_);
    if (end == End::Else) return failed("unexpected {{else}}", last_);
    defs_.push_back(Definition{std::move(tmpl), isBlock});
    return true;
  }

  // Yields two things: a Call node at this place and a definition holding the default body. The
  // call refers to its target by name alone, so it reaches a replacing define without being
  // changed.
  bool parseBlock(std::vector<Node>& list, Position at) {
    auto name = templateName();
    if (!name) return false;
    Node call{Node::Call, at.line, at.column, -1, *name, {}, {}, {}};
    if (!parsePipeline(call.pipe, "block", 0)) return false;
    if (!expectClose("block")) return false;
    if (!parseDefinitionBody(*name, at, true)) return false;
    list.push_back(std::move(call));
    return true;
  }

  bool parseCall(std::vector<Node>& list, Position at) {
    auto name = templateName();
    if (!name) return false;
    Node call{Node::Call, at.line, at.column, -1, *name, {}, {}, {}};
    // A call may omit its pipeline, as in `{{template "x"}}`, and then keeps an empty command
    // list. A block may not: parseBlock always parses one and reports a missing value.
    if (peek().kind != TokenKind::Close) {
      if (!parsePipeline(call.pipe, "template", 0)) return false;
    }
    if (!expectClose("template")) return false;
    list.push_back(std::move(call));
    return true;
  }

  static bool endsPipeline(const Token& t) {
    return t.kind == TokenKind::Close || t.kind == TokenKind::RParen || t.kind == TokenKind::Eof;
  }

  // pipeline := command { "|" command }. `context` names the construct for "missing value for …".
  bool parsePipeline(Pipeline& pipe, std::string_view context, int nesting) {
    // Counts open parentheses separately from depth_. The outermost pipeline has level 0, so 200
    // nested pairs pass and one more is refused before the recursion goes deeper.
    if (nesting > kMaxNesting) return failed("nesting too deep", peek().position());
    while (true) {
      const Token& t = peek();
      if (t.kind == TokenKind::Error) return failed(t.text, t.position());
      // Catches an absent command at the start and after a `|`. `{{if}}` gives "missing value for
      // if", while `{{if .X | }}` gives "missing value for command", since a command has already
      // been read.
      if (endsPipeline(t) || t.kind == TokenKind::Pipe) {
        if (pipe.commands.empty() && context != "command")
          return failed("missing value for " + std::string(context), t.position());
        return failed("missing value for command", t.position());
      }
      Command cmd;
      if (!parseCommand(cmd, !pipe.commands.empty(), nesting)) return false;
      pipe.commands.push_back(std::move(cmd));
      if (peek().kind != TokenKind::Pipe) break;
      next();
    }
    // The text is rebuilt from the commands, which evens out the spacing: `.X|len` becomes `.X |
    // len`.
    pipe.source.clear();
    for (std::size_t i = 0; i < pipe.commands.size(); ++i) {
      if (i > 0) pipe.source += " | ";
      pipe.source += pipe.commands[i].source;
    }
    return true;
  }

  bool parseCommand(Command& cmd, bool piped, int nesting) {
    const Token& head = peek();
    // A keyword in this place falls through to parseOperand, which rejects it by name.
    if (head.kind == TokenKind::Ident && !isKeyword(head.text)) {
      const FuncInfo* f = findFunc(head.text);
      if (!f) return failed("function \"" + head.text + "\" not defined", head.position());
      next();
      cmd.func = f->func;
      cmd.source = head.text;
      while (!endsPipeline(peek()) && peek().kind != TokenKind::Pipe) {
        Operand op;
        if (!parseOperand(op, nesting)) return false;
        cmd.source += " " + op.source;
        cmd.args.push_back(std::move(op));
      }
      // The piped value isn't in args but counts towards the limits. `1 | eq 2` has one written
      // argument and one piped, so got is 2 and the minimum of eq is met.
      int got = static_cast<int>(cmd.args.size()) + (piped ? 1 : 0);
      if (got < f->minArgs || (f->maxArgs >= 0 && got > f->maxArgs)) {
        std::string want =
            f->minArgs == f->maxArgs ? std::to_string(f->minArgs) : "at least " + std::to_string(f->minArgs);
        return failed("wrong number of args for " + std::string(f->name) + ": want " + want + " got " +
                          std::to_string(got),
                      head.position());
      }
      return true;
    }
    Operand op;
    if (!parseOperand(op, nesting)) return false;
    cmd.source = op.source;
    // A command without a function takes no input, so it can only come first: `.X | .Y` fails
    // here, and `.X .Y` fails in the check below.
    if (piped) return failed("can't give argument to non-function " + op.source, head.position());
    if (!endsPipeline(peek()) && peek().kind != TokenKind::Pipe) {
      if (peek().kind == TokenKind::Error) return failed(peek().text, peek().position());
      return failed("can't give argument to non-function " + op.source, head.position());
    }
    cmd.args.push_back(std::move(op));
    return true;
  }

  bool parseOperand(Operand& op, int nesting) {
    const Token& t = next();
    switch (t.kind) {
      case TokenKind::Dot:
        op.kind = Operand::Dot;
        op.source = ".";
        return true;
      case TokenKind::Field:
        op.kind = Operand::Field;
        op.fields = t.fields;
        // Keeps one cache for each name in the chain, so both vectors must have the same length.
        // The caches start empty.
        op.lookups.resize(op.fields.size());
        op.source = t.source;
        return true;
      case TokenKind::String:
        op.kind = Operand::Text;
        op.text = t.text;
        op.source = t.source;
        return true;
      case TokenKind::Number:
        op.kind = Operand::Int;
        op.number = t.number;
        op.source = t.source;
        return true;
      case TokenKind::Bool:
        op.kind = Operand::Bool;
        op.boolean = t.boolean;
        op.source = t.source;
        return true;
      case TokenKind::Ident: {
        if (isKeyword(t.text)) return failed("unexpected \"" + t.text + "\" in operand", t.position());
        // A bare function name as an argument is a call without arguments, as if parenthesised.
        auto pipe = std::make_shared<Pipeline>();
        Command cmd;
        const FuncInfo* f = findFunc(t.text);
        if (!f) return failed("function \"" + t.text + "\" not defined", t.position());
        cmd.func = f->func;
        cmd.source = t.text;
        // With the present table only print passes this check, because the other functions need at
        // least one argument.
        if (f->minArgs > 0)
          return failed("wrong number of args for " + t.text + ": want " +
                            (f->minArgs == f->maxArgs ? "" : std::string("at least ")) +
                            std::to_string(f->minArgs) + " got 0",
                        t.position());
        pipe->source = cmd.source;
        pipe->commands.push_back(std::move(cmd));
        op.kind = Operand::Sub;
        op.source = pipe->source;
        op.sub = std::move(pipe);
        return true;
      }
      case TokenKind::LParen: {
        auto pipe = std::make_shared<Pipeline>();
        if (!parsePipeline(*pipe, "command", nesting + 1)) return false;
        const Token& close = next();
        if (close.kind == TokenKind::Error) return failed(close.text, close.position());
        if (close.kind != TokenKind::RParen) return failed("unclosed left paren", close.position());
        op.kind = Operand::Sub;
        op.source = "(" + pipe->source + ")";
        // A field written directly against the parenthesis applies to its result, while one after
        // a space is the next argument. `(.A).B` is one operand with the chain B, but `eq (.A) .B`
        // compares two.
        if (peek().kind == TokenKind::Field && !peek().spaceBefore) {
          op.fields = peek().fields;
          op.lookups.resize(op.fields.size());
          op.source += peek().source;
          next();
        }
        op.sub = std::move(pipe);
        return true;
      }
      case TokenKind::Error:
        return failed(t.text, t.position());
      case TokenKind::RParen:
        return failed("unexpected \")\" in operand", t.position());
      default:
        return failed("unexpected " + describe(t) + " in operand", t.position());
    }
  }

  std::string file_;
  std::vector<Token> tokens_;
  std::vector<Definition>& defs_;
  std::string_view current_;  // the name of the template whose body is being parsed
  std::size_t pos_ = 0;
  Position last_;
  int depth_ = 0;
  std::optional<ParseFailure> failure_;
};

// Numbers the nodes in source order, going through the if side before the else side. Branches keep
// slot -1 and only their contents are counted. A text, an if holding one action with one text in
// its else, and a call get 0, 1, 2 and 3, leaving next at 4.
void assignSlots(std::vector<Node>& list, int& next) {
  for (Node& n : list) {
    if (n.kind == Node::If || n.kind == Node::With) {
      assignSlots(n.body, next);
      assignSlots(n.elseBody, next);
    } else {
      n.slot = next++;
    }
  }
}

std::string where(const Template& t) { return t.file + ":" + std::to_string(t.line); }

}  // namespace

Location locationOf(const Template& t) { return Location{t.name, t.file, t.line, t.column}; }

Location locationOf(const Template& t, const Node& n) { return Location{t.name, t.file, n.line, n.column}; }

// Returns a view into `path`, so the caller must keep that string alive. "a/b.html" gives
// "b.html", a path without a slash comes back whole, and one ending in a slash gives an empty
// name.
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string actionSource(const Node& action) { return "{{" + action.pipe.source + "}}"; }

std::expected<TemplateMap, Error> parseFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Definition> defs;
  for (const auto& [path, text] : files) {
    std::string file(baseName(path));
    Parser parser(file, lex(text), defs);
    if (auto failure = parser.parseFile()) {
      return std::unexpected(
          Error{Error::Parse,
                "template: " + file + ":" + std::to_string(failure->at.line) + ": " + failure->message,
                Location{std::move(failure->templateName), file, failure->at.line, failure->at.column}});
    }
  }
  // A name has at most one file-or-define and at most one block default; the define replaces the default.
  struct Entry {
    const Template* main = nullptr;
    const Template* block = nullptr;
  };
  std::map<std::string, Entry, std::less<>> seen;
  for (const Definition& d : defs) {
    Entry& e = seen[d.tmpl->name];
    // File templates and defines share one slot, so a define named like a file is a duplicate, and
    // so are two files from different directories with the same base name. The error is placed at
    // the later definition and names the earlier one.
    const Template*& slot = d.isBlock ? e.block : e.main;
    if (slot) {
      return std::unexpected(Error{Error::Parse,
                                   "template: " + where(*d.tmpl) + ": template \"" + d.tmpl->name +
                                       "\" already defined at " + where(*slot),
                                   locationOf(*d.tmpl)});
    }
    slot = d.tmpl.get();
  }
  TemplateMap set;
  for (Definition& d : defs) {
    const Entry& e = seen[d.tmpl->name];
    // The choice doesn't depend on order: a define wins even if it comes before the block or from
    // another file. Slots are numbered only for templates that are kept.
    if (d.isBlock && e.main) continue;
    assignSlots(d.tmpl->root, d.tmpl->slotCount);
    // The name is copied because the template is moved in the same call and must keep its own.
    // Moving the pointer leaves the Template where it is, so the addresses in `seen` remain valid.
    std::string name = d.tmpl->name;
    set.emplace(std::move(name), std::move(d.tmpl));
  }
  return set;
}

}  // namespace tmpl
