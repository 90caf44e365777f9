// The HTML side of the scan: element text, tags and attribute names, comments, and the bodies of the
// elements whose content is not markup. It follows the tokenizer of the HTML Living Standard
// (section 13.2.5): the data state (13.2.5.1), RCDATA and raw text with their "appropriate end tag"
// (13.2.5.2, 13.2.5.3, 13.2.5.9-13.2.5.19), tag open and tag name (13.2.5.6-13.2.5.8), the attribute name and
// before-value states (13.2.5.32-13.2.5.35) and comments (13.2.5.43-13.2.5.52), simplified where the
// simplification refuses rather than accepts (a `"`, `'` or `<` in an attribute name is an error here, a
// parse error there).
#include "tmpl/scanner.hpp"

#include <string>

namespace tmpl::scan {

namespace {

// <noscript> is not among them: with scripting on its body is raw text, with scripting off markup, and it is
// scanned as markup, whose escaping never writes a `<` that could end the raw-text reading early.
constexpr std::string_view kRawTextNames[] = {"xmp", "iframe", "noembed", "noframes", "plaintext"};
constexpr std::string_view kPlaintext = "plaintext";

Element elementOf(std::string_view lowerName) {
  if (lowerName == "script") return Element::Script;
  if (lowerName == "style") return Element::Style;
  if (lowerName == "textarea") return Element::Textarea;
  if (lowerName == "title") return Element::Title;
  if (lowerName == "meta") return Element::Meta;
  if (lowerName == "set" || lowerName == "animate" || lowerName == "animatemotion" ||
      lowerName == "animatetransform") {
    return Element::Animate;
  }
  for (std::string_view raw : kRawTextNames) {
    if (lowerName == raw) return Element::OtherRaw;
  }
  return Element::None;
}

std::string_view rawTextName(std::string_view lowerName) {
  for (std::string_view raw : kRawTextNames) {
    if (lowerName == raw) return raw;
  }
  return {};
}

}  // namespace

bool Scanner::checksEndTag() const {
  if (c_.element == Element::None || isTagState(c_.state) || c_.state == State::Error) return false;
  // Script literals are rewritten so that no end tag survives in them. In a comment `</script>` still ends
  // the element, as the HTML tokenizer knows nothing of script comments.
  return !(isScriptElement(c_.element) && isJsLiteral(c_.state));
}

std::size_t Scanner::endTagAt(std::string_view text, std::size_t from) const {
  std::string_view single;
  switch (c_.element) {
    case Element::Script:
    case Element::ScriptJson:
      single = "script";
      break;
    case Element::Style:
      single = "style";
      break;
    case Element::Textarea:
      single = "textarea";
      break;
    case Element::Title:
      single = "title";
      break;
    case Element::OtherRaw:
      if (rawName_ == kPlaintext) return npos;  // nothing ends <plaintext>
      single = rawName_;
      break;
    default:
      return npos;
  }
  for (std::size_t pos = text.find("</", from); pos != npos; pos = text.find("</", pos + 1)) {
    for (std::string_view name : kRawTextNames) {
      const std::string_view candidate = single.empty() ? name : single;
      if (candidate != kPlaintext && startsWithFold(text, pos + 2, candidate)) {
        const std::size_t after = pos + 2 + candidate.size();
        // An end tag cut off by an action counts: the Text scanner then refuses the glued action.
        if (after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>')
          return pos;
      }
      if (!single.empty()) break;
    }
  }
  return npos;
}

std::size_t Scanner::text(std::string_view s) {
  const std::size_t p = s.find('<');
  if (p == npos) {
    emit(s);
    return s.size();
  }
  emit(s.substr(0, p));
  const std::string_view r = s.substr(p);
  if (r.starts_with("<!--")) {
    c_.state = State::HTMLComment;
    return p + 4;
  }
  if (startsWithFold(r, 0, "<!doctype")) {
    emit(r.substr(0, 9));
    return p + 9;
  }
  const bool endTag = r.size() > 1 && r[1] == '/';
  const std::size_t nameStart = endTag ? 2 : 1;
  if (nameStart < r.size() && isAlpha(r[nameStart])) {
    std::size_t j = nameStart;
    while (j < r.size() && !isHtmlSpace(r[j]) && r[j] != '/' && r[j] != '>') ++j;
    const std::string name = base::ascii::lower(r.substr(nameStart, j - nameStart));
    Context next;
    next.state = State::Tag;
    if (!endTag) next.element = elementOf(name);
    rawName_ = next.element == Element::OtherRaw ? rawTextName(name) : std::string_view();
    next.nameOpen = j == r.size();
    c_ = next;
    emit(r.substr(0, j));
    return p + j;
  }
  // A `<` that starts no markup is written as text, so that a value after it cannot complete a tag.
  emit("&lt;");
  return p + 1;
}

std::size_t Scanner::tag(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && (isHtmlSpace(s[j]) || s[j] == '/')) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  if (s[j] == '>') {
    Context next;
    switch (c_.element) {
      case Element::Script:
      case Element::ScriptJson:
        next.state = State::JS;
        next.element = c_.element;
        break;
      case Element::Style:
        next.state = State::CSS;
        next.element = Element::Style;
        break;
      case Element::Textarea:
      case Element::Title:
        next.state = State::RCDATA;
        next.element = c_.element;
        break;
      case Element::OtherRaw:
        next.state = State::RawText;
        next.element = Element::OtherRaw;
        break;
      default:
        break;
    }
    c_ = next;
    emit(">");
    return j + 1;
  }
  if (s[j] == '=') {
    fail("expected space, attr name, or end of tag, but got " + quoteForMessage(s.substr(j)));
    return s.size();
  }
  std::size_t k = j;
  while (k < s.size() && !isHtmlSpace(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') {
    if (s[k] == '"' || s[k] == '\'' || s[k] == '<') {
      fail(quoteForMessage(s.substr(k, 1)) + " in attribute name: " + quoteForMessage(s.substr(j)));
      return s.size();
    }
    ++k;
  }
  const std::string_view attrText = s.substr(j, k - j);
  c_.attr = classifyAttr(attrText, c_.element).kind;
  if (c_.element == Element::Meta && !noteMetaAttr(base::ascii::lower(attrText))) return s.size();
  emit(attrText);
  if (k == s.size()) {
    c_.state = State::AttrName;
    c_.nameOpen = true;
  } else {
    c_.state = State::AfterName;
  }
  return k;
}

bool Scanner::noteMetaAttr(std::string_view lowerName) {
  if (lowerName == "http-equiv") {
    // The content was read as plain metadata; a pragma after it would have made a value its target.
    if (c_.meta.valueInContent) {
      fail("http-equiv after a <meta content> holding an action, which was escaped as plain text");
      return false;
    }
    c_.meta.mayBePragma = true;
  } else if (lowerName == "name" || lowerName == "property" || lowerName == "charset" ||
             lowerName == "itemprop") {
    c_.meta.named = true;
  }
  return true;
}

std::size_t Scanner::attrName(std::string_view s) {
  const char first = s.front();
  if (!(isHtmlSpace(first) || first == '=' || first == '>' || first == '/')) {
    fail("action glued to a tag or attribute name");
    return s.size();
  }
  c_.state = State::AfterName;
  c_.nameOpen = false;
  return 0;
}

std::size_t Scanner::afterName(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && isHtmlSpace(s[j])) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  if (s[j] == '=') {
    c_.state = State::BeforeValue;
    emit("=");
    return j + 1;
  }
  c_.state = State::Tag;  // the attribute had no value
  c_.attr = AttrKind::None;
  return j;
}

std::size_t Scanner::beforeValue(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && isHtmlSpace(s[j])) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  Delim delim = Delim::SpaceOrTagEnd;
  std::size_t used = j;
  if (s[j] == '"' || s[j] == '\'') {
    delim = s[j] == '"' ? Delim::DoubleQuote : Delim::SingleQuote;
    used = j + 1;
    emit(s.substr(j, 1));
  }
  c_.state = valueState(c_.attr);
  c_.delim = delim;
  c_.jsCtx = JsCtx::Regexp;
  c_.urlPart = UrlPart::None;
  valueStart_ = base_ + used;
  return used;
}

std::size_t Scanner::htmlComment(std::string_view s) {
  const std::size_t end = s.find("-->");
  if (end == npos) return s.size();
  c_.state = State::Text;
  return end + 3;
}

std::size_t Scanner::rcdata(std::string_view s) {
  // Nothing is markup here; `&lt;` reads as `<` all the same and keeps a value from ending the element.
  std::size_t run = 0;
  for (std::size_t p = s.find('<'); p != npos; p = s.find('<', p + 1)) {
    emit(s.substr(run, p - run));
    emit("&lt;");
    run = p + 1;
  }
  emit(s.substr(run));
  return s.size();
}

}  // namespace tmpl::scan
