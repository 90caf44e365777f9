// Parsing URL-encoded form bodies at the size limit, keeping the six fields a contact form reads: the time
// per body and the heap bytes the parse allocates besides the body itself (reported as counters).

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "web/http/form.hpp"

namespace {

std::atomic<std::size_t> allocatedBytes{0};

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::array<std::string_view, 6> kContactFields = {"name",     "email",   "phone",
                                                            "computer", "service", "message"};

// `pair` + "&" repeated up to the form body limit.
std::string repeatedBody(std::string_view pair) {
  std::string body;
  body.reserve(web::kMaxFormBodyBytes);
  while (body.size() + pair.size() + 1 <= web::kMaxFormBodyBytes) {
    body.append(pair);
    body.push_back('&');
  }
  return body;
}

void parseBody(benchmark::State& state, const std::string& body) {
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = allocatedBytes.load(std::memory_order_relaxed);
    auto values = web::parseUrlEncoded(body, kContactFields);
    benchmark::DoNotOptimize(values);
    if (!values) state.SkipWithError("the body did not parse");
    allocated = allocatedBytes.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["allocated_bytes"] = static_cast<double>(allocated);
}

// Five million empty-valued pairs: the cost per pair.
void BM_ManyTinyPairs(benchmark::State& state) {
  static const std::string body = repeatedBody("a");
  parseBody(state, body);
}
BENCHMARK(BM_ManyTinyPairs)->Unit(benchmark::kMillisecond);

// Pairs with escapes in name and value, and names close to the wanted ones: the cost of checking escapes
// and comparing names.
void BM_EscapedNearMisses(benchmark::State& state) {
  static const std::string body = repeatedBody("nam%65s=caf%C3%A9+x%21&emai=1");
  parseBody(state, body);
}
BENCHMARK(BM_EscapedNearMisses)->Unit(benchmark::kMillisecond);

// Names as long as a wanted one, plain and escaped: each is compared with every missing field.
void BM_NamesOfAWantedLength(benchmark::State& state) {
  static const std::string body = repeatedBody("namx=1");
  parseBody(state, body);
}
BENCHMARK(BM_NamesOfAWantedLength)->Unit(benchmark::kMillisecond);

void BM_EscapedNamesOfAWantedLength(benchmark::State& state) {
  static const std::string body = repeatedBody("%6e%61%6d%66=1");
  parseBody(state, body);
}
BENCHMARK(BM_EscapedNamesOfAWantedLength)->Unit(benchmark::kMillisecond);

// The six fields with a long message, then filler: wanted values are decoded once each.
void BM_RealFormThenFiller(benchmark::State& state) {
  static const std::string body = [] {
    std::string text =
        "name=Jan+de+Vries&email=jan%40example.nl&phone=0612345678&computer=laptop&service=repair&"
        "message=" +
        std::string(64 << 10, 'x') + "&";
    return text + repeatedBody("filler=value").substr(text.size());
  }();
  parseBody(state, body);
}
BENCHMARK(BM_RealFormThenFiller)->Unit(benchmark::kMillisecond);

}  // namespace
