/*
 * Splits template source into a flat list of tokens, by turns plain text and the contents of {{ }}
 * actions. One position moves forward through the source, and the line count has to move with it
 * across line ends, because tokens take their line from it. A closing trim marker is carried over
 * from an action to the text after it. The list ends in Eof, or in an Error token at the first
 * failure, after which nothing more is read.
 */
#include "tmpl/lex.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tmpl {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Underscore counts as a letter and bytes above 0x7F do not, so a name ends at an accented letter
// and the lexer fails there.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLetter(c) || isDigit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    bool trimLeading = false;
    while (true) {
      std::size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The marker needs white space after the minus: {{- 3}} trims the text before it, while
      // {{-3}} holds the number -3.
      bool trimTrailing = open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
                          isSpace(src_[open + 3]);
      emitText(text, trimLeading, trimTrailing);
      if (open == std::string_view::npos) {
        push(TokenKind::Eof);
        return std::move(tokens_);
      }
      pos_ = open + (trimTrailing ? 4 : 2);
      advanceLines(open, pos_);
      // lexAction only ever sets this to true, so without the reset one -}} would trim every later
      // text.
      trimLeading = false;
      if (!lexAction(trimLeading, open)) return std::move(tokens_);
    }
  }

 private:
  void emitText(std::string_view text, bool trimLeading, bool trimTrailing) {
    std::size_t begin = 0, end = text.size();
    if (trimLeading)
      while (begin < end && isSpace(text[begin])) ++begin;
    if (trimTrailing)
      while (end > begin && isSpace(text[end - 1])) --end;
    const std::size_t at = static_cast<std::size_t>(text.data() - src_.data());
    // Trimmed line ends still count. The move is made in two steps so that the token gets the line
    // of its first kept byte: with two line ends and two spaces trimmed, it starts two lines down
    // at column 3.
    advanceLines(at, at + begin);
    if (end > begin) {
      Token& t = push(TokenKind::Text, at + begin);
      t.text = std::string(text.substr(begin, end - begin));
    }
    advanceLines(at + begin, at + text.size());
  }

  // Counts the line ends in src_[from, to), where the lexer has just moved across.
  void advanceLines(std::size_t from, std::size_t to) {
    // Pass each stretch of source only once, or its line ends are counted twice.
    for (std::size_t i = from; i < to; ++i) {
      if (src_[i] == '\n') {
        ++line_;
        lineStart_ = i + 1;
      }
    }
  }

  // A token whose first byte is src_[at] (by default the current position).
  Token& push(TokenKind kind, std::size_t at) {
    // `at` may lie before lineStart_ if a line end was crossed before the push; the test then
    // gives column 1 instead of a wrapped unsigned difference. Columns count bytes.
    const int column = static_cast<int>(at >= lineStart_ ? at - lineStart_ : 0) + 1;
    tokens_.push_back(Token{kind, line_, column, spaceBefore_, {}, {}, {}, 0, false});
    return tokens_.back();
  }
  Token& push(TokenKind kind) { return push(kind, pos_); }

  // Stops lexing with an Error token at src_[at] (by default the current position).
  bool fail(std::string message, std::size_t at) {
    push(TokenKind::Error, at).text = std::move(message);
    return false;
  }
  bool fail(std::string message) { return fail(std::move(message), pos_); }

  // Near the end substr returns a shorter piece, which compares unequal. pos_ must not exceed the
  // source size, or substr throws.
  bool at(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // Lexes one action (or comment) after its opening delimiter, which is at src_[open]. Sets `trimNext` for a
  // closing ` -}}`.
  bool lexAction(bool& trimNext, std::size_t open) {
    // Tested before Open is pushed, so a comment leaves no token of its own.
    if (at("/*")) return lexComment(trimNext);
    spaceBefore_ = false;
    push(TokenKind::Open, open);
    while (true) {
      spaceBefore_ = false;
      while (pos_ < src_.size() && isSpace(src_[pos_])) {
        advanceLines(pos_, pos_ + 1);
        ++pos_;
        spaceBefore_ = true;
      }
      if (pos_ >= src_.size()) return fail("unclosed action");
      if (at("}}")) {
        pos_ += 2;
        push(TokenKind::Close);
        return true;
      }
      // Has to come before lexToken, which takes a minus as the start of a number. Without white
      // space, as in {{.X-}}, that is what happens, and the action fails with a number error.
      if (spaceBefore_ && at("-}}")) {
        pos_ += 3;
        push(TokenKind::Close);
        trimNext = true;
        return true;
      }
      if (!lexToken()) return false;
    }
  }

  bool lexComment(bool& trimNext) {
    std::size_t end = src_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return fail("unclosed comment");
    advanceLines(pos_, end);
    pos_ = end + 2;
    if (at("}}")) {
      pos_ += 2;
      return true;
    }
    // Exactly one white space byte may stand before the trim marker, hence the step of 4.
    if (pos_ < src_.size() && isSpace(src_[pos_]) && src_.substr(pos_ + 1, 3) == "-}}") {
      advanceLines(pos_, pos_ + 1);
      pos_ += 4;
      trimNext = true;
      return true;
    }
    return fail("comment ends before closing delimiter");
  }

  bool lexToken() {
    char c = src_[pos_];
    switch (c) {
      case '|':
        ++pos_;
        push(TokenKind::Pipe);
        return true;
      case '(':
        ++pos_;
        push(TokenKind::LParen);
        return true;
      case ')':
        ++pos_;
        push(TokenKind::RParen);
        return true;
      case '"':
        return lexQuoted();
      case '`':
        return lexRaw();
      case '$':
        return fail("variables are not supported");
      default:
        break;
    }
    if (c == '.') {
      if (pos_ + 1 < src_.size() && isLetter(src_[pos_ + 1])) return lexField();
      // Sends .5 to lexNumber, which refuses it as a whole, instead of reading a Dot and then 5.
      if (pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])) return lexNumber();
      ++pos_;
      push(TokenKind::Dot);
      return true;
    }
    if (c == '+' || c == '-' || isDigit(c)) return lexNumber();
    if (isLetter(c)) {
      std::size_t start = pos_;
      while (pos_ < src_.size() && isAlnum(src_[pos_])) ++pos_;
      std::string word(src_.substr(start, pos_ - start));
      if (word == "true" || word == "false") {
        Token& t = push(TokenKind::Bool, start);
        t.boolean = word == "true";
        t.source = word;
        return true;
      }
      push(TokenKind::Ident, start).text = std::move(word);
      return true;
    }
    // A byte outside printable ASCII is shown in hex: 0xC3 becomes \xc3. The mask after the shift
    // drops the sign bits where char is signed.
    std::string shown =
        (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            ? "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xF]) + "0123456789abcdef"[c & 0xF]
            : std::string(1, c);
    return fail("unexpected \"" + shown + "\" in action");
  }

  bool lexField() {
    Token& t = push(TokenKind::Field);
    std::size_t start = pos_;
    // Takes a whole chain as one token: .A.B gives the fields A and B. A dot with no letter after
    // it is left for the next token.
    while (pos_ + 1 < src_.size() && src_[pos_] == '.' && isLetter(src_[pos_ + 1])) {
      std::size_t nameStart = ++pos_;
      while (pos_ < src_.size() && isAlnum(src_[pos_])) ++pos_;
      t.fields.emplace_back(src_.substr(nameStart, pos_ - nameStart));
    }
    t.source = std::string(src_.substr(start, pos_ - start));
    return true;
  }

  bool lexNumber() {
    std::size_t start = pos_;
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    while (pos_ < src_.size() && (isAlnum(src_[pos_]) || src_[pos_] == '.')) ++pos_;
    // The run includes letters and dots, so 12ab or 1.5 is refused as one bad number rather than
    // split in two.
    std::string_view s = src_.substr(start, pos_ - start);
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char d : digits) ok = ok && isDigit(d);
    std::int64_t value = 0;
    if (ok) {
      // from_chars takes no '+'; a leading '-' it handles itself, so -9223372036854775808 fits.
      std::string_view parse = s[0] == '+' ? digits : s;
      auto r = std::from_chars(parse.data(), parse.data() + parse.size(), value);
      ok = r.ec == std::errc() && r.ptr == parse.data() + parse.size();
    }
    if (!ok) return fail("bad number syntax: \"" + std::string(s) + "\"", start);
    Token& t = push(TokenKind::Number, start);
    t.number = value;
    t.source = std::string(s);
    return true;
  }

  bool lexQuoted() {
    std::size_t start = pos_++;
    std::string value;
    while (true) {
      // A quoted string cannot cross a line end, so no advanceLines is needed here.
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail("unterminated quoted string", start);
      char c = src_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos_ >= src_.size()) return fail("unterminated quoted string", start);
      char e = src_[pos_++];
      switch (e) {
        case '\\':
        case '"':
          value += e;
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'x':
        case 'u': {
          int width = e == 'x' ? 2 : 4;
          std::uint32_t cp = 0;
          for (int i = 0; i < width; ++i) {
            int h = pos_ < src_.size() ? base::ascii::hexValue(src_[pos_]) : -1;
            if (h < 0) return fail("invalid escape in quoted string");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          if (e == 'x')
            value += static_cast<char>(cp);
          else
            base::appendUtf8(cp, value);
          break;
        }
        default:
          return fail("invalid escape in quoted string");
      }
    }
    Token& t = push(TokenKind::String, start);
    t.text = std::move(value);
    t.source = std::string(src_.substr(start, pos_ - start));
    return true;
  }

  bool lexRaw() {
    std::size_t end = src_.find('`', pos_ + 1);
    if (end == std::string_view::npos) return fail("unterminated raw quoted string");
    // Pushed before advanceLines, so a string over several lines gets the line of its opening
    // quote. Backslashes stay as written.
    Token& t = push(TokenKind::String);
    t.text = std::string(src_.substr(pos_ + 1, end - pos_ - 1));
    t.source = std::string(src_.substr(pos_, end + 1 - pos_));
    advanceLines(pos_, end);
    pos_ = end + 1;
    return true;
  }

  // A view, so the source must outlive the Lexer; the tokens hold copies.
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::size_t lineStart_ = 0;  // where the line of pos_ begins
  bool spaceBefore_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> lex(std::string_view src) { return Lexer(src).run(); }

}  // namespace tmpl
