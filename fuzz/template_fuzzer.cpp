// Parses and executes arbitrary template text against a fixed record. Nothing may crash, and a value's '<'
// never reaches the output unescaped, whatever the context the template puts it in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tmpl/template_set.hpp"

namespace {

// Every hostile value carries this marker right after its '<'; the output may hold "<" + marker only if the
// template could have written it itself.
constexpr std::string_view kMarker = "zqevil";

struct Inner {
  std::string X = "<zqevil x='1'>";
  std::int64_t Y = -7;
};

struct Fixture {
  std::string A = "<zqevil>";
  std::string B = "<zqevil \"'&`${}/</script>";
  std::string C = "javascript:alert(1)//<zqevil";
  std::string E;
  std::int64_t N = 42;
  bool T = true;
  bool F = false;
  Inner R;
};

bool mayWriteMarker(std::string_view source) {
  // Escapes in string literals can spell any byte, and names can be lowercased by the name filter.
  if (source.find('\\') != std::string_view::npos) return true;
  for (std::size_t i = 0; i + kMarker.size() <= source.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; same && j < kMarker.size(); ++j) same = (source[i + j] | 0x20) == kMarker[j];
    if (same) return true;
  }
  return false;
}

constexpr int kMaxCalls = 8;

int countCalls(std::string_view source) {
  int n = 0;
  for (std::string_view word : {std::string_view("template"), std::string_view("block")}) {
    for (std::size_t at = source.find(word); at != std::string_view::npos; at = source.find(word, at + 1))
      ++n;
  }
  return n;
}

}  // namespace

template <>
const tmpl::RecordType& tmpl::recordType<Inner>() {
  static const RecordType t{
      "Inner",
      {{"X", [](const void* p) { return Value::text(static_cast<const Inner*>(p)->X); }, false},
       {"Y", [](const void* p) { return Value::integer(static_cast<const Inner*>(p)->Y); }, false}}};
  return t;
}

template <>
const tmpl::RecordType& tmpl::recordType<Fixture>() {
  static const RecordType t{
      "Fixture",
      {{"A", [](const void* p) { return Value::text(static_cast<const Fixture*>(p)->A); }, false},
       {"B", [](const void* p) { return Value::text(static_cast<const Fixture*>(p)->B); }, false},
       {"C", [](const void* p) { return Value::text(static_cast<const Fixture*>(p)->C); }, false},
       {"E", [](const void* p) { return Value::text(static_cast<const Fixture*>(p)->E); }, false},
       {"N", [](const void* p) { return Value::integer(static_cast<const Fixture*>(p)->N); }, false},
       {"T", [](const void* p) { return Value::boolean(static_cast<const Fixture*>(p)->T); }, false},
       {"F", [](const void* p) { return Value::boolean(static_cast<const Fixture*>(p)->F); }, false},
       {"Nil", [](const void*) { return Value::nil(); }, false},
       {"R", [](const void* p) { return record(static_cast<const Fixture*>(p)->R); }, true}}};
  return t;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;
  std::string source(reinterpret_cast<const char*>(data), size);
  // Calls fan out: a few dozen of them can make the output exponentially long, which says nothing about
  // escaping, so such inputs are skipped.
  if (countCalls(source) > kMaxCalls) return -1;
  // The input may also define fragments; it is one file, so it is also the page.
  auto set = tmpl::parseSources({{"z.html", source}});
  if (!set) return 0;
  static const Fixture fixture;
  std::string out;
  for (int run = 0; run < 2; ++run) {  // the second run takes the cached plan
    out.clear();
    auto err = (*set)->execute("z.html", tmpl::record(fixture), out);
    if (err) return 0;
  }
  if (!mayWriteMarker(source)) {
    std::string raw = "<" + std::string(kMarker);
    if (out.find(raw) != std::string::npos) std::abort();
  }
  return 0;
}
