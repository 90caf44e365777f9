/*
 * Builds the tagged values that templates work on, finds fields in records and turns values into
 * text. kind_ decides which other member carries meaning, so each factory sets both together.
 * Records are reached through raw pointers to object and descriptor, and lookupField reads them
 * through the descriptor's getters. Failures come back as bare message text.
 */
#include "tmpl/value.hpp"

#include <charconv>
#include <memory>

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
  // The bytes live on the heap behind the shared pointer, so view_ stays valid in each copy of the
  // value; a string held directly could carry short text inside itself and leave a copied view
  // dangling.
  v.owned_ = std::make_shared<const std::string>(std::move(s));
  v.view_ = *v.owned_;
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

// How far lookup follows embedded records, and how many it follows side by side at one depth.
constexpr int kMaxEmbedding = 16;
constexpr int kMaxSideBySide = 16;

// An embedded field not yet read: its record is only fetched if the search goes one level deeper.
struct Pending {
  const void* object;
  const Field* field;
};

std::string noField(std::string_view name, const Value& v) {
  return "can't evaluate field " + std::string(name) + " in type " + std::string(v.typeName());
}

}  // namespace

// Two buffers take turns: levels[cur] is read while embedded fields found go to the other, and cur
// flips per depth. Say A and B are embedded and both have id: depth 0 finds none and queues two,
// depth 1 counts two matches and the lookup fails. With id only in A, depth 1 returns it without
// looking deeper.
std::expected<Value, std::string> lookupField(const Value& v, std::string_view name) {
  if (v.kind() == Value::Nil)
    return std::unexpected("nil data; no entry for key \"" + std::string(name) + "\"");
  if (v.kind() != Value::Record) return std::unexpected(noField(name, v));
  // Breadth first, one depth at a time: a unique match wins, two at one depth hide each other.
  Pending levels[2][kMaxSideBySide];
  int counts[2] = {0, 0};
  Value found;
  const void* object = v.object();
  const RecordType* type = v.type();
  for (int depth = 0, cur = 0; depth <= kMaxEmbedding; ++depth, cur ^= 1) {
    int matches = 0;
    int& deeper = counts[cur ^ 1];
    deeper = 0;
    auto scan = [&](const void* obj, const RecordType& t) {
      for (const Field& f : t.fields) {
        // An embedded field whose own name matches counts as a match and is not queued.
        if (f.name == name) {
          if (matches++ == 0) found = f.get(obj);
        } else if (f.embedded && deeper < kMaxSideBySide) {
          levels[cur ^ 1][deeper++] = Pending{obj, &f};
        }
      }
    };
    if (depth == 0) {
      scan(object, *type);
    } else {
      for (int k = 0; k < counts[cur]; ++k) {
        const Pending& p = levels[cur][k];
        Value inner = p.field->get(p.object);
        // An embedded field that reads as nil or another non-record is passed over.
        if (inner.kind() == Value::Record) scan(inner.object(), *inner.type());
      }
    }
    if (matches == 1) return found;
    if (matches > 1 || deeper == 0) break;
  }
  return std::unexpected(noField(name, v));
}

std::expected<void, std::string> appendTextForm(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Nil:
      return {};
    case Value::Text:
      out.append(v.textView());
      return {};
    case Value::Int: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and r.ec needs no check.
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
