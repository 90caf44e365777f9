#pragma once
// The one failure type of the template engine: what went wrong, where, and the full message to log.

#include <string>

namespace tmpl {

// A place in a template source. Lines and columns count from 1; columns are bytes from the line's start.
struct Location {
  std::string templateName;  // the template parsed, analysed or run there ("" when no template applies)
  std::string file;          // base name of the file holding it
  int line = 0;              // 0 when the error has no place in a file (no match, unreadable, unknown name)
  int column = 0;
};

struct Error {
  enum Kind { Parse, Escape, Exec } kind;
  std::string message;  // complete text, e.g. `template: a.html:2: unexpected EOF`
  Location where;       // the construct the error is about: its first byte
};

}  // namespace tmpl
