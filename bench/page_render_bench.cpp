// The home page of the site's own templates through Pages: rendered afresh (a record that differs from the
// last one each time) against answered from the thread's last rendering (an equal record, built anew each
// time as a request does).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pages/pages.hpp"
#include "site_pages.hpp"
#include "tmpl/template_set.hpp"

namespace {

Config siteConfig() {
  Config c;
  c.CompanyName = "Tarnwick & Holt Linux";
  c.KVK = "87654321";
  c.Email = "info@example.nl";
  c.Phone = "+31 6 12345678";
  c.Street = "Kerkstraat 7";
  c.PostalCode = "1234 AB";
  c.Village = "Ruinerwold";
  c.Domain = "example.nl";
  c.AboutName = "Jan de Vries";
  c.BTWID = "NL000099998B57";
  return c;
}

pages::Pages sitePages() {
  auto set = tmpl::parseGlob(std::string(SITE_TEMPLATES_DIR) + "/*.html");
  if (!set) std::abort();
  return pages::Pages(siteConfig(), *set, {}, siteOutline(siteConfig()));
}

void BM_HomePageRendered(benchmark::State& state) {
  pages::Pages site = sitePages();
  const std::string titles[2] = {"Linux-migratieservice", "Linux-migratieservice!"};
  std::size_t i = 0;
  for (auto _ : state) {
    web::Response r = site.renderTemplate("index.html", site.createPageData(titles[++i % 2], "home"));
    benchmark::DoNotOptimize(r.bodyBytes().data());
  }
  state.counters["renders_per_answer"] =
      static_cast<double>(site.renderCount()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HomePageRendered);

void BM_HomePageRemembered(benchmark::State& state) {
  pages::Pages site = sitePages();
  for (auto _ : state) {
    web::Response r = site.renderTemplate("index.html", site.createPageData("Linux-migratieservice", "home"));
    benchmark::DoNotOptimize(r.bodyBytes().data());
  }
  state.counters["renders_per_answer"] =
      static_cast<double>(site.renderCount()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HomePageRemembered);

// The record alone, built as each request builds it: what an answer from memory costs besides the lookup.
void BM_HomePageRecord(benchmark::State& state) {
  pages::Pages site = sitePages();
  for (auto _ : state) {
    PageData data = site.createPageData("Linux-migratieservice", "home");
    benchmark::DoNotOptimize(data.Title.data());
  }
}
BENCHMARK(BM_HomePageRecord);

}  // namespace
