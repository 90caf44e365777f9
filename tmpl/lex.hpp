#pragma once
// Splits template source into text and action tokens; applies trim markers and drops comments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

enum class TokenKind : std::uint8_t {
  Text,    // literal text between actions, already trimmed
  Open,    // {{
  Close,   // }}
  Dot,     // .
  Field,   // .Name.Name (names in `fields`)
  Ident,   // a function or keyword name
  Bool,    // true / false
  String,  // "…" or `…` (decoded in `text`)
  Number,  // decimal integer
  Pipe,    // |
  LParen,
  RParen,
  Error,  // lexing stopped: the message is in `text`
  Eof,
};

// Where a token or node begins in its source.
struct Position {
  int line = 1;    // counting from 1
  int column = 1;  // bytes from the line's start, counting from 1
};

struct Token {
  TokenKind kind;
  int line;                         // line of the token's first byte, counting from 1
  int column;                       // byte column of that byte in its line, counting from 1
  bool spaceBefore;                 // white space separates it from the previous token inside an action
  std::string text;                 // text bytes, identifier, decoded string, or error message
  std::string source;               // the token as written (strings and numbers), for messages
  std::vector<std::string> fields;  // for Field
  std::int64_t number = 0;
  bool boolean = false;

  Position position() const { return {line, column}; }
};

// The tokens of `src`, ending with Eof or with the first Error.
std::vector<Token> lex(std::string_view src);

}  // namespace tmpl
