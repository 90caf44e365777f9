#include "tmpl/value.hpp"

#include <charconv>

namespace tmpl {

Value Value::text(std::string_view s) {
  Value v;
  v.kind_ = Text;
  v.view_ = s;
  return v;
}

Value Value::ownedText(std::string s) {
  Value v;
  v.kind_ = Text;
  v.ownsText_ = true;
  v.owned_ = std::move(s);
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Int;
  v.int_ = i;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Bool;
  v.bool_ = b;
  return v;
}

Value Value::recordOf(const void* object, const RecordType& type) {
  Value v;
  v.kind_ = Record;
  v.object_ = object;
  v.type_ = &type;
  return v;
}

bool Value::truthy() const {
  switch (kind_) {
    case Nil:
      return false;
    case Text:
      return !textView().empty();
    case Int:
      return int_ != 0;
    case Bool:
      return bool_;
    case Record:
      return true;
  }
  return false;
}

std::string_view Value::typeName() const {
  switch (kind_) {
    case Nil:
      return "nil";
    case Text:
      return "text";
    case Int:
      return "int";
    case Bool:
      return "bool";
    case Record:
      return type_->name;
  }
  return "nil";
}

namespace {

// The number of fields called `name` at `depth` levels of embedding below `v` (which is a record), and the
// first of them. Embedded fields are followed only while depth remains.
int matchesAtDepth(const Value& v, std::string_view name, int depth, Value& found) {
  int count = 0;
  for (const Field& f : v.type()->fields) {
    if (depth == 0) {
      if (f.name == name) {
        if (count == 0) found = f.get(v.object());
        ++count;
      }
    } else if (f.embedded) {
      Value inner = f.get(v.object());
      if (inner.kind() == Value::Record) count += matchesAtDepth(inner, name, depth - 1, found);
    }
  }
  return count;
}

// Deepest level of embedding worth searching, so lookup of a missing name stops.
int embeddingDepth(const RecordType& type, const void* object, int limit) {
  if (limit == 0) return 0;
  int deepest = 0;
  for (const Field& f : type.fields) {
    if (!f.embedded) continue;
    Value inner = f.get(object);
    if (inner.kind() == Value::Record)
      deepest = std::max(deepest, 1 + embeddingDepth(*inner.type(), inner.object(), limit - 1));
  }
  return deepest;
}

constexpr int kMaxEmbedding = 16;

}  // namespace

std::expected<Value, std::string> lookupField(const Value& v, std::string_view name) {
  if (v.kind() == Value::Nil)
    return std::unexpected("nil data; no entry for key \"" + std::string(name) + "\"");
  if (v.kind() != Value::Record) {
    return std::unexpected("can't evaluate field " + std::string(name) + " in type " +
                           std::string(v.typeName()));
  }
  Value found;
  // Depth 0 first: the common case needs no walk of the embedding.
  int n = matchesAtDepth(v, name, 0, found);
  if (n == 1) return found;
  if (n == 0) {
    int deepest = embeddingDepth(*v.type(), v.object(), kMaxEmbedding);
    for (int depth = 1; depth <= deepest; ++depth) {
      n = matchesAtDepth(v, name, depth, found);
      if (n == 1) return found;
      if (n > 1) break;
    }
  }
  return std::unexpected("can't evaluate field " + std::string(name) + " in type " +
                         std::string(v.typeName()));
}

std::expected<void, std::string> appendTextForm(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Nil:
      return {};
    case Value::Text:
      out.append(v.textView());
      return {};
    case Value::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.integerValue());
      out.append(buf, r.ptr);
      return {};
    }
    case Value::Bool:
      out.append(v.booleanValue() ? "true" : "false");
      return {};
    case Value::Record:
      return std::unexpected("can't print value of record type " + std::string(v.typeName()));
  }
  return {};
}

}  // namespace tmpl
