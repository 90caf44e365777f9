// Script: strings, template literals, regular expressions and comments, and whether a `/` starts a regexp or
// a division. It follows the lexical grammar of ECMA-262 (clause 12: white space, line terminators, comments
// and hashbang comments, string, regular expression and template literals; the HTML-like comments of annex
// B.1) and, for where a script ends, the script data states of the HTML tokenizer (HTML Living Standard
// 13.2.5.4 and 13.2.5.15-13.2.5.31), which the `\x3C` rewrite of script literals keeps us out of.
#include "tmpl/scanner.hpp"

#include <cstdint>
#include <string>

#include "base/utf8.hpp"

namespace tmpl::scan {

namespace {

// The length of `code` without its trailing JS white space (ASCII and the Unicode space separators).
std::size_t withoutTrailingJsSpace(std::string_view code) {
  std::size_t n = code.size();
  const auto endsWith = [&](std::string_view tail) {
    return n >= tail.size() && code.substr(0, n).ends_with(tail);
  };
  while (n > 0) {
    const char c = code[n - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      --n;
    } else if (endsWith("\xC2\xA0")) {
      n -= 2;
    } else if (endsWith("\xE1\x9A\x80") || endsWith("\xE2\x80\xAF") || endsWith("\xE2\x81\x9F") ||
               endsWith("\xE3\x80\x80") || endsWith("\xEF\xBB\xBF") || endsWith("\xE2\x80\xA8") ||
               endsWith("\xE2\x80\xA9")) {
      n -= 3;
    } else if (n >= 3 && code[n - 3] == '\xE2' && code[n - 2] == '\x80' &&
               static_cast<unsigned char>(code[n - 1]) >= 0x80 &&
               static_cast<unsigned char>(code[n - 1]) <= 0x8A) {
      n -= 3;  // U+2000-U+200A
    } else {
      break;
    }
  }
  return n;
}

constexpr std::string_view kRegexpKeywords[] = {"break",   "case", "continue",   "delete", "do",    "else",
                                                "finally", "in",   "instanceof", "return", "throw", "try",
                                                "typeof",  "void", "await",      "yield"};

bool isJsWordChar(char c) { return isAlnum(c) || c == '_' || c == '$'; }

// Whether a `/` after `code` starts a regexp or a division; an empty run keeps `previous`.
JsCtx jsCtxAfter(std::string_view code, JsCtx previous) {
  const std::size_t n = withoutTrailingJsSpace(code);
  if (n == 0) return previous;
  const char last = code[n - 1];
  if (last == '+' || last == '-') {
    std::size_t run = 0;
    while (run < n && code[n - 1 - run] == last) ++run;
    return run % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;
  }
  if (last == '.') return n >= 2 && isDigit(code[n - 2]) ? JsCtx::DivOp : JsCtx::Regexp;
  if (std::string_view(",<>=*%&|^?!~([:;{}").find(last) != npos) return JsCtx::Regexp;
  if (isJsWordChar(last)) {
    std::size_t start = n;
    while (start > 0 && isJsWordChar(code[start - 1])) --start;
    const std::string_view word = code.substr(start, n - start);
    for (std::string_view keyword : kRegexpKeywords) {
      if (word == keyword) return JsCtx::Regexp;
    }
  }
  return JsCtx::DivOp;
}

// Whether the `<` at s[at] in a script literal could start `<!--`, `<script` or `</script`, also when the
// text ends before the word is complete (a value follows).
bool needsX3C(std::string_view s, std::size_t at) {
  const std::string_view rest = s.substr(at + 1);
  for (std::string_view word :
       {std::string_view("!--"), std::string_view("script"), std::string_view("/script")}) {
    const std::size_t m = std::min(rest.size(), word.size());
    if (startsWithFold(rest, 0, word.substr(0, m)) && (m == word.size() || m == rest.size())) return true;
  }
  return false;
}

// Appends the text of a JS string body with its escapes decoded, as the JSON of an import map is read.
void jsStringDecode(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char e = in[++i];
    if (e == 'u' && i + 4 < in.size() && base::ascii::isHexDigit(in[i + 1]) &&
        base::ascii::isHexDigit(in[i + 2]) && base::ascii::isHexDigit(in[i + 3]) &&
        base::ascii::isHexDigit(in[i + 4])) {
      std::uint32_t cp = 0;
      for (std::size_t k = i + 1; k <= i + 4; ++k) {
        cp = cp * 16 + static_cast<std::uint32_t>(base::ascii::hexValue(in[k]));
      }
      base::appendUtf8(cp, out);
      i += 4;
      continue;
    }
    switch (e) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      default:
        out.push_back(e);  // `\/` is `/`, `\"` is `"`
    }
  }
}

}  // namespace

std::size_t jsLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return i;
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return i;
    }
  }
  return npos;
}

std::size_t Scanner::js(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t runStart = 0;  // start of the code since the last token, for the regexp-or-division rule
  std::size_t emitted = 0;
  std::size_t j = 0;
  const auto flush = [&](std::size_t upTo) {
    emit(s.substr(emitted, upTo - emitted));
    emitted = upTo;
  };
  while (true) {
    const std::size_t k = s.find_first_of("\"'`/{}<-#", j);
    if (k == npos) {
      c_.jsCtx = jsCtxAfter(s.substr(runStart), c_.jsCtx);
      flush(n);
      return n;
    }
    const char ch = s[k];
    if ((ch == '<' && !startsWithAt(s, k, "<!--")) || (ch == '-' && !startsWithAt(s, k, "-->")) ||
        (ch == '#' && !startsWithAt(s, k, "#!"))) {
      j = k + 1;  // plain code
      continue;
    }
    c_.jsCtx = jsCtxAfter(s.substr(runStart, k - runStart), c_.jsCtx);
    flush(k);
    switch (ch) {
      case '"':
      case '\'':
      case '`':
        c_.state = ch == '"' ? State::JSDqStr : ch == '\'' ? State::JSSqStr : State::JSTmplLit;
        c_.jsCtx = JsCtx::Regexp;
        c_.urlPart = UrlPart::None;
        flush(k + 1);
        return k + 1;
      case '<':
        c_.state = State::JSHTMLOpenCmt;
        return k + 4;
      case '-':
        c_.state = State::JSHTMLCloseCmt;
        return k + 3;
      case '#':
        c_.state = State::JSLineCmt;
        return k + 2;
      case '/':
        if (k + 1 < n && s[k + 1] == '/') {
          c_.state = State::JSLineCmt;
          return k + 2;
        }
        if (k + 1 < n && s[k + 1] == '*') {
          c_.state = State::JSBlockCmt;
          commentOpened_ = true;
          return k + 2;
        }
        if (c_.jsCtx == JsCtx::Regexp) {
          c_.state = State::JSRegexp;
          flush(k + 1);
          return k + 1;
        }
        if (c_.jsCtx == JsCtx::Unknown) {
          fail("'/' could start a division or regexp: " + quoteForMessage(s.substr(k)));
          return n;
        }
        c_.jsCtx = JsCtx::Regexp;  // a division: what follows is an operand
        break;
      case '{':
        c_.jsCtx = JsCtx::Regexp;
        if (c_.braceDepth > 0) ++c_.braces[c_.braceDepth - 1];
        break;
      case '}':
        // The end of a block (a regexp may follow) or of an object literal (a division may): a `/` right
        // after it is refused.
        c_.jsCtx = JsCtx::Unknown;
        if (c_.braceDepth > 0) {
          if (c_.braces[c_.braceDepth - 1] == 0) {
            c_.jsCtx = JsCtx::Regexp;
            c_.braces[--c_.braceDepth] = 0;  // closes a `${`: back in the template literal
            c_.state = State::JSTmplLit;
            flush(k + 1);
            return k + 1;
          }
          --c_.braces[c_.braceDepth - 1];
        }
        break;
      default:
        break;
    }
    flush(k + 1);
    j = runStart = k + 1;
  }
}

std::size_t Scanner::jsLiteral(std::string_view s) {
  const State state = c_.state;
  const bool regexp = state == State::JSRegexp;
  const bool tmpl = state == State::JSTmplLit;
  const char close = state == State::JSDqStr ? '"' : state == State::JSSqStr ? '\'' : tmpl ? '`' : '/';
  const bool rewrite = emit_ && isScriptElement(c_.element);
  const std::size_t n = s.size();
  std::size_t emitted = 0;
  const auto emitUpTo = [&](std::size_t upTo) {
    emit(s.substr(emitted, upTo - emitted));
    emitted = upTo;
  };
  // In an import map or speculation rules every string may be an address: where in a URL its text ends.
  const bool urls = c_.element == Element::ScriptJson && (state == State::JSDqStr || state == State::JSSqStr);
  const auto trackUrl = [&](std::size_t upTo) {
    if (!urls) return true;
    std::string decoded;
    jsStringDecode(s.substr(0, upTo), decoded);
    auto part = urlPartAfter(decoded, c_.urlPart, false);
    if (!part) {
      fail(std::move(part.error()));
      return false;
    }
    c_.urlPart = *part;
    return true;
  };
  bool inClass = false;
  for (std::size_t j = 0; j < n; ++j) {
    const char ch = s[j];
    if (ch == '\\') {
      if (j + 1 == n) {
        fail("unfinished escape sequence in JS string: " + quoteForMessage(s));
        return n;
      }
      if (rewrite && s[j + 1] == '<' && needsX3C(s, j + 1)) {
        emitUpTo(j);
        emit("\\x3C");  // `\<` and `\x3C` are the same character
        emitted = j + 2;
      }
      ++j;
      continue;
    }
    if (ch == '<') {
      if (rewrite && needsX3C(s, j)) {
        emitUpTo(j);
        emit("\\x3C");
        emitted = j + 1;
      }
      continue;
    }
    if (regexp) {
      if (ch == '[') inClass = true;
      if (ch == ']') inClass = false;
      if (inClass || ch != '/') continue;
    }
    if (tmpl && ch == '$' && j + 1 < n && s[j + 1] == '{') {
      if (c_.braceDepth >= kMaxJsBraceDepth) {
        fail("JS template literal nesting too deep");
        return n;
      }
      c_.braces[c_.braceDepth++] = 0;
      c_.state = State::JS;
      c_.jsCtx = JsCtx::Regexp;
      emitUpTo(j + 2);
      return j + 2;
    }
    if (ch == close) {
      if (!trackUrl(j)) return n;
      c_.state = State::JS;
      c_.jsCtx = JsCtx::DivOp;
      c_.urlPart = UrlPart::None;
      emitUpTo(j + 1);
      return j + 1;
    }
  }
  if (inClass) {
    fail("unfinished JS regexp charset: " + quoteForMessage(s));
    return n;
  }
  if (!trackUrl(n)) return n;
  emitUpTo(n);
  return n;
}

}  // namespace tmpl::scan
