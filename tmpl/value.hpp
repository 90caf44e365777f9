#pragma once
// The values a template sees: nil, text, int, bool, or a record described by a static field table.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

struct RecordType;

class Value {
 public:
  enum Kind : std::uint8_t { Nil, Text, Int, Bool, Record };

  Value() = default;
  // The nil value (also what a missing pipeline gives).
  static Value nil() { return Value(); }
  // A text that views `s`; the storage must outlive the execution (record fields and literals do).
  static Value text(std::string_view s);
  // A text that owns its bytes, for computed results.
  static Value ownedText(std::string s);
  // A signed 64-bit integer.
  static Value integer(std::int64_t i);
  // A boolean.
  static Value boolean(bool b);
  // A record at `object` described by `type`; both must outlive the execution.
  static Value recordOf(const void* object, const RecordType& type);

  Kind kind() const { return kind_; }
  // The bytes of a text value (empty for other kinds).
  std::string_view textView() const { return view_; }
  std::int64_t integerValue() const { return int_; }
  bool booleanValue() const { return bool_; }
  const void* object() const { return object_; }
  const RecordType* type() const { return type_; }

  // False for nil, false, 0 and the empty text; true for everything else, records included.
  bool truthy() const;
  // The type name used in messages: the record's name, or text/int/bool/nil.
  std::string_view typeName() const;

 private:
  Kind kind_ = Nil;
  bool bool_ = false;
  std::int64_t int_ = 0;
  const void* object_ = nullptr;
  const RecordType* type_ = nullptr;
  std::string_view view_;                     // into the record, a literal, or owned_
  std::shared_ptr<const std::string> owned_;  // computed texts; shared so that copies stay cheap
};

// One field of a record: its name, how to read it, and whether it is an embedded record whose fields are
// promoted to the outer record.
struct Field {
  std::string_view name;
  Value (*get)(const void* object);
  bool embedded;
};

// The static descriptor of a record type: its name and its fields in declaration order.
struct RecordType {
  std::string_view name;
  std::vector<Field> fields;
};

// One specialisation per record type, defined next to the type (a function-local static is thread-safe);
// declare the specialisation in the type's header so every user sees it.
template <class T>
const RecordType& recordType();

// A record value viewing `r`, which must outlive the execution.
template <class T>
Value record(const T& r) {
  return Value::recordOf(&r, recordType<T>());
}

// Field `name` of `v`: breadth first through embedded records, shallowest match wins, two matches at one
// depth count as none. The error is the bare description (`can't evaluate field X in type Y`).
std::expected<Value, std::string> lookupField(const Value& v, std::string_view name);

// Appends the textual form of `v` (text as is, int in decimal, bool true/false, nil empty); a record is an
// error `can't print value of record type X`.
std::expected<void, std::string> appendTextForm(const Value& v, std::string& out);

}  // namespace tmpl
