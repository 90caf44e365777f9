// Rendering one analysed page of about 4 KB with fifteen actions and a shared header and footer, into a
// reused buffer. Also counts heap allocations per render (none are expected once the buffer has grown).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tmpl/template_set.hpp"

namespace {

// Goes up by one for each call of the operator new below, wherever in the process it comes from,
// so a measurement is the difference between two readings. It is atomic because any thread may
// allocate.
std::atomic<std::size_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough, as the count guards no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The values are fixed, so each run renders the same text.
struct SiteConfig {
  std::string CompanyName = "Tarnwick & Holt Linux";
  std::string Email = "info@example.nl";
  std::string Phone = "+31 6 12345678";
  std::string City = "Utrecht";
};

// Title and AboutName hold angle brackets, and quotes, which are special characters in HTML.
struct Page {
  SiteConfig Config;
  std::string Title = "Over <mij>";
  std::string CurrentPage = "about";
  std::int64_t CurrentYear = 2025;
  std::string AboutName = "Jan \"de\" Vries";
  std::int64_t AgeYears = 47;
};

}  // namespace

// Stands outside the unnamed namespace, because a specialisation must be declared in a namespace
// that encloses the template's own.
template <>
const tmpl::RecordType& tmpl::recordType<SiteConfig>() {
  // Built on the first call and shared by later ones. Each getter casts the untyped pointer back,
  // so it must be given a SiteConfig.
  static const RecordType t{
      "Config",
      {{"CompanyName",
        [](const void* p) { return Value::text(static_cast<const SiteConfig*>(p)->CompanyName); }, false},
       {"Email", [](const void* p) { return Value::text(static_cast<const SiteConfig*>(p)->Email); }, false},
       {"Phone", [](const void* p) { return Value::text(static_cast<const SiteConfig*>(p)->Phone); }, false},
       {"City", [](const void* p) { return Value::text(static_cast<const SiteConfig*>(p)->City); }, false}}};
  return t;
}

template <>
const tmpl::RecordType& tmpl::recordType<Page>() {
  // Only Config, the nested record, has the flag true; the templates below write .CompanyName and
  // .City directly on the page, although those fields belong to Config.
  static const RecordType t{
      "Page",
      {{"Config", [](const void* p) { return record(static_cast<const Page*>(p)->Config); }, true},
       {"Title", [](const void* p) { return Value::text(static_cast<const Page*>(p)->Title); }, false},
       {"CurrentPage", [](const void* p) { return Value::text(static_cast<const Page*>(p)->CurrentPage); },
        false},
       {"CurrentYear", [](const void* p) { return Value::integer(static_cast<const Page*>(p)->CurrentYear); },
        false},
       {"AboutName", [](const void* p) { return Value::text(static_cast<const Page*>(p)->AboutName); },
        false},
       {"AgeYears", [](const void* p) { return Value::integer(static_cast<const Page*>(p)->AgeYears); },
        false}}};
  return t;
}

namespace {

std::string filler(int paragraphs) {
  std::string s;
  for (int i = 0; i < paragraphs; ++i) {
    s +=
        "    <p>Wij zetten uw computers over naar Linux: veilig, snel en zonder licentiekosten. Uw gegevens "
        "gaan "
        "mee, uw programma's krijgen een vrije opvolger, en u houdt een systeem dat jarenlang meegaat.</p>\n";
  }
  return s;
}

// Header and footer are definitions in one source, which the page source calls by name, passing
// its own record on. CurrentPage is output in a class attribute, in a script string and in a
// link's query, so one value meets three different contexts.
std::shared_ptr<const tmpl::TemplateSet> site() {
  std::string header =
      "{{define \"header\"}}<!DOCTYPE html>\n<html lang=\"nl\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <title>{{.Title}} - {{.CompanyName}}</title>\n  <link rel=\"stylesheet\" "
      "href=\"/static/site.css\">\n"
      "</head>\n<body class=\"page-{{.CurrentPage}}\">\n<nav>\n  <a href=\"/\">Home</a>\n"
      "  <a href=\"/contact\">Contact</a>\n  <a href=\"/over-mij\">Over mij</a>\n</nav>\n<main>\n{{end}}";
  std::string footer =
      "{{define \"footer\"}}</main>\n<footer>\n  <p>&copy; {{.CurrentYear}} {{.CompanyName}}, {{.City}}</p>\n"
      "  <p><a href=\"mailto:{{.Email}}\">{{.Email}}</a> - <a href=\"tel:{{.Phone}}\">{{.Phone}}</a></p>\n"
      "</footer>\n<script>var page = \"{{.CurrentPage}}\";</script>\n</body>\n</html>\n{{end}}";
  std::string page = "{{template \"header\" .}}  <h1>{{.Title}}</h1>\n" + filler(8) +
                     "  <p>Ik ben {{.AboutName}}, {{.AgeYears}} jaar.</p>\n" + filler(8) +
                     "  <p><a href=\"/contact?from={{.CurrentPage}}\">Neem contact op</a></p>\n"
                     "{{template \"footer\" .}}";
  auto set = tmpl::parseSources({{"layout.html", header + footer}, {"over-mij.html", page}});
  if (!set) std::abort();
  return *set;
}

// Parsing, the record and the first render all come before the timed loop, so they count neither
// in the time nor in the allocations.
void BM_RenderPage(benchmark::State& state) {
  auto set = site();
  Page data;
  std::string out;
  // A result that tests true means failure here, and the benchmark then aborts rather than time a
  // broken render.
  if (set->execute("over-mij.html", tmpl::record(data), out)) std::abort();  // analyse once, grow the buffer
  state.counters["bytes"] = static_cast<double>(out.size());
  // Must be read after the first render, or the growth of the buffer would be counted too.
  std::size_t before = allocations.load();
  for (auto _ : state) {
    // Empties the text but keeps the grown storage for the next render; without it the page would
    // be appended again each time.
    out.clear();
    if (set->execute("over-mij.html", tmpl::record(data), out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  // An average over the iterations, so one stray allocation shows as a small fraction rather than
  // a whole number.
  state.counters["allocs_per_render"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderPage);

}  // namespace
