#pragma once
// The syntax tree of templates, and the building of a set from source files (define/block, duplicates).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/error.hpp"
#include "tmpl/lex.hpp"
#include "tmpl/lookup_cache.hpp"

namespace tmpl {

enum class Func : std::uint8_t { None, Eq, Ne, Lt, Le, Gt, Ge, And, Or, Not, Len, Print };

struct Pipeline;

struct Operand {
  enum Kind : std::uint8_t { Dot, Field, Text, Int, Bool, Sub } kind = Dot;
  std::vector<std::string> fields;   // Field: the chain; Sub: the chain applied to the result (may be empty)
  std::vector<LookupCache> lookups;  // one per name of `fields`
  std::string text;                  // Text literal (its bytes), viewed by values during execution
  std::int64_t number = 0;
  bool boolean = false;
  std::shared_ptr<const Pipeline> sub;  // Sub: the parenthesised pipeline
  std::string source;                   // as written, for messages
};

struct Command {
  Func func = Func::None;     // None: a single operand
  std::vector<Operand> args;  // without the value piped in from the previous command
  std::string source;
};

struct Pipeline {
  std::vector<Command> commands;  // empty only for a call without a pipeline
  std::string source;
};

struct Node {
  enum Kind : std::uint8_t { Text, Action, If, With, Call } kind;
  int line = 0;
  int column = 0;              // of the node's first byte (an action's `{{`)
  int slot = -1;               // Text, Action, Call: index of this node's entry in an analysed copy
  std::string text;            // Text: the literal as written; Call: the callee's name
  Pipeline pipe;               // Action, If, With, Call (may be empty for a call)
  std::vector<Node> body;      // If, With
  std::vector<Node> elseBody;  // If, With
};

struct Template {
  std::string name;
  std::string file;  // base name of the file it came from
  int line = 1;      // where it is defined: line 1 for a file, else the line of its define or block
  int column = 1;
  std::vector<Node> root;
  int slotCount = 0;
};

// All templates of one set by name; immutable once built.
using TemplateMap = std::map<std::string, std::unique_ptr<const Template>, std::less<>>;

// Parses each (file name, text) into one set; the base name of a file names its template.
std::expected<TemplateMap, Error> parseFiles(const std::vector<std::pair<std::string, std::string>>& files);

// The base name of a path: what follows its last '/'.
std::string_view baseName(std::string_view path);

// Where `t` is defined, and where its node `n` is, for errors.
Location locationOf(const Template& t);
Location locationOf(const Template& t, const Node& n);

// The action as written, e.g. `{{.X}}`, for escaping messages.
std::string actionSource(const Node& action);

}  // namespace tmpl
