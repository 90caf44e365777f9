#pragma once
// Records and helpers shared by the template engine tests.

#include <string>
#include <utility>
#include <vector>

#include "tmpl/template_set.hpp"

namespace fixtures {

struct Base {
  std::string Name = "base";
  std::string Only = "only";
};

// The record most template cases run with.
struct D {
  std::string C = "<Cincinnati>";
  std::string G = "<Goodbye>";
  std::string H = "<Hello>";
  std::string E;
  long N = 42;
  bool T = true;
  bool F = false;
  std::string I = "${ asd `` }";
  std::string J = "javascript:alert(1)";
  std::string P = "+31 6 12345678";
  std::string Q = "\" onmouseover=\"alert(1)";
  std::string S = "</script><script>alert(1)</script>";
  std::string Name = "own";
  Base B;
};

// A linked list: Next is nil at the end.
struct ListNode {
  std::string Label;
  const ListNode* Next = nullptr;
};

// The result of rendering: the output, or the error message.
struct Rendered {
  bool ok;
  std::string text;
};

// Parses `files` and executes `name` with `data`.
Rendered render(std::vector<std::pair<std::string, std::string>> files, const tmpl::Value& data,
                const std::string& name = "z.html");

// The chain a -> b -> <c>.
const ListNode& listL();

}  // namespace fixtures

template <>
const tmpl::RecordType& tmpl::recordType<fixtures::Base>();
template <>
const tmpl::RecordType& tmpl::recordType<fixtures::D>();
template <>
const tmpl::RecordType& tmpl::recordType<fixtures::ListNode>();
