// The check a template set passes before it serves: the shipped set passes, and a set that parses but can't
// render one of the table's pages, with any record that page is rendered with, fails with the place.
#include "template_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "site_pages.hpp"
#include "tmpl/template_set.hpp"

namespace {

using Files = std::map<std::string, std::string>;

// The shipped templates, by file name.
Files siteFiles() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(source ? source : "../..") / "templates";
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    files[entry.path().filename().string()] = text.str();
  }
  return files;
}

// The line (from 1) of the first line of `text` holding `needle`, or 0.
int lineOf(const std::string& text, std::string_view needle) {
  auto at = text.find(needle);
  if (at == std::string::npos) return 0;
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// `text` with `needle`'s first occurrence followed by `added`; fails the test when `needle` isn't there.
std::string inserting(const std::string& text, std::string_view needle, std::string_view added) {
  auto at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  if (at == std::string::npos) return text;
  return text.substr(0, at + needle.size()) + std::string(added) + text.substr(at + needle.size());
}

std::optional<tmpl::Error> check(const Files& files) {
  auto set = tmpl::parseSources({files.begin(), files.end()});
  EXPECT_TRUE(set) << set.error().message;
  if (!set) return std::nullopt;
  Config config;
  config.CompanyName = "Acme Linux";
  const pages::Pages pages(config, *set, {}, siteOutline(config));
  return checkTemplates(**set, pages);
}

TEST(TemplateCheck, TheShippedSetPasses) {
  auto error = check(siteFiles());
  EXPECT_FALSE(error) << error->message;
}

TEST(TemplateCheck, ASetThatCantRenderAPageFailsWithThePlace) {
  const Files site = siteFiles();
  struct Case {
    std::string name;
    Files files;
    std::string file;  // where the error is
    int line;
    tmpl::Error::Kind kind;
  };
  std::vector<Case> cases;
  {
    // Parses, but no page can be escaped: the first page of the table fails where it calls the footer.
    Files files = site;
    files.erase("footer.html");
    cases.push_back({"FooterRemoved", files, "index.html",
                     lineOf(site.at("index.html"), "{{template \"footer\""), tmpl::Error::Escape});
  }
  {
    // Reached only with the owner's ages, which the sample record has.
    Files files = site;
    files["over-mij.html"] = inserting(site.at("over-mij.html"), "{{if gt .AgeYears 0}}", "{{.Nope}}");
    cases.push_back({"FieldShownWithTheAge", files, "over-mij.html",
                     lineOf(site.at("over-mij.html"), "{{if gt .AgeYears 0}}"), tmpl::Error::Exec});
  }
  {
    // Reached only after a successful submission: the contact page is checked with each outcome.
    Files files = site;
    files["contact.html"] = inserting(site.at("contact.html"), "{{- if .SuccessMessage}}", "{{.Nope}}");
    cases.push_back({"FieldShownWithTheThankYou", files, "contact.html",
                     lineOf(site.at("contact.html"), "{{- if .SuccessMessage}}"), tmpl::Error::Exec});
  }
  {
    // Reached only with an error outcome and the visitor's words.
    Files files = site;
    files["contact.html"] = inserting(site.at("contact.html"), "{{- if .ErrorMessage}}", "{{.Nope}}");
    cases.push_back({"FieldShownWithAnError", files, "contact.html",
                     lineOf(site.at("contact.html"), "{{- if .ErrorMessage}}"), tmpl::Error::Exec});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.line, 0);
    auto error = check(c.files);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_EQ(error->where.file, c.file) << error->message;
    EXPECT_EQ(error->where.line, c.line) << error->message;
    EXPECT_TRUE(locatedMessage(*error).starts_with(c.file + ":" + std::to_string(c.line) + ":" +
                                                   std::to_string(error->where.column) + ": template: "))
        << locatedMessage(*error);
  }
}

TEST(TemplateCheck, AMissingPageTemplateFailsByName) {
  Files files = siteFiles();
  files.erase("over-mij.html");
  auto error = check(files);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(locatedMessage(*error), "template: \"over-mij.html\" is undefined");
}

}  // namespace
