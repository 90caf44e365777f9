#pragma once
// The one failure type of the template engine: what went wrong, and the full message to log.

#include <string>

namespace tmpl {

struct Error {
  enum Kind { Parse, Escape, Exec } kind;
  std::string message;  // complete text, e.g. `template: a.html:2: unexpected EOF`
};

}  // namespace tmpl
