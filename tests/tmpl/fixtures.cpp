/*
 * Supplies the data and the shortcut that the template tests share. Each recordType specialisation
 * is a table of field names, getters and a flag; a getter receives an untyped pointer and casts it
 * back to the struct its table was written for. A test passes a record to render, which parses the
 * sources, executes one named template and folds parse and execution failures alike into a
 * Rendered.
 */
#include "fixtures.hpp"

namespace fixtures {

Rendered render(std::vector<std::pair<std::string, std::string>> files, const tmpl::Value& data,
                const std::string& name) {
  // The set owns the parsed sources from here on; files is moved from and must not be read again.
  auto set = tmpl::parseSources(std::move(files));
  if (!set) return {false, set.error().message};
  std::string out;
  // Output written before a failure is dropped, so a failed Rendered carries only the message.
  if (auto err = (*set)->execute(name, data, out)) return {false, err->message};
  return {true, out};
}

const ListNode& listL() {
  // Defined back to front because each node takes the address of the next. They are static so that
  // these pointers and the returned reference stay valid after the call.
  static const ListNode c{"<c>", nullptr};
  static const ListNode b{"b", &c};
  static const ListNode a{"a", &b};
  return a;
}

}  // namespace fixtures

using fixtures::Base;
using fixtures::D;
using fixtures::ListNode;

template <>
const tmpl::RecordType& tmpl::recordType<Base>() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const RecordType t{
      "Base",
      {
          {"Name", [](const void* p) { return Value::text(static_cast<const Base*>(p)->Name); }, false},
          {"Only", [](const void* p) { return Value::text(static_cast<const Base*>(p)->Only); }, false},
      }};
  return t;
}

template <>
const tmpl::RecordType& tmpl::recordType<D>() {
  // B is the one entry flagged true. That makes Base's fields reachable from D directly: {{.Only}}
  // gives "only", while {{.Name}} gives D's own "own".
  static const RecordType t{
      "D",
      {
          {"C", [](const void* p) { return Value::text(static_cast<const D*>(p)->C); }, false},
          {"G", [](const void* p) { return Value::text(static_cast<const D*>(p)->G); }, false},
          {"H", [](const void* p) { return Value::text(static_cast<const D*>(p)->H); }, false},
          {"E", [](const void* p) { return Value::text(static_cast<const D*>(p)->E); }, false},
          {"N", [](const void* p) { return Value::integer(static_cast<const D*>(p)->N); }, false},
          {"T", [](const void* p) { return Value::boolean(static_cast<const D*>(p)->T); }, false},
          {"F", [](const void* p) { return Value::boolean(static_cast<const D*>(p)->F); }, false},
          {"I", [](const void* p) { return Value::text(static_cast<const D*>(p)->I); }, false},
          {"J", [](const void* p) { return Value::text(static_cast<const D*>(p)->J); }, false},
          {"P", [](const void* p) { return Value::text(static_cast<const D*>(p)->P); }, false},
          {"Q", [](const void* p) { return Value::text(static_cast<const D*>(p)->Q); }, false},
          {"S", [](const void* p) { return Value::text(static_cast<const D*>(p)->S); }, false},
          {"Name", [](const void* p) { return Value::text(static_cast<const D*>(p)->Name); }, false},
          {"B", [](const void* p) { return record(static_cast<const D*>(p)->B); }, true},
      }};
  return t;
}

template <>
const tmpl::RecordType& tmpl::recordType<ListNode>() {
  // The engine knows this type as "Node", not by its C++ name.
  static const RecordType t{
      "Node",
      {
          {"Label", [](const void* p) { return Value::text(static_cast<const ListNode*>(p)->Label); }, false},
          {"Next",
           [](const void* p) {
             // The null test must come before the dereference. The last node therefore yields nil,
             // which templates can test as false.
             const ListNode* next = static_cast<const ListNode*>(p)->Next;
             return next ? record(*next) : Value::nil();
           },
           false},
      }};
  return t;
}
