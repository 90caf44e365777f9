/*
 * Checks a table that maps a dotted extension to a content type and answers an empty string for
 * anything it does not know. Lines of a mime.types text may add extensions on top of the fixed
 * entries but never replace one. The last test covers cutting the extension out of a path, in the
 * form a lookup takes.
 */
#include "web/files/mime_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The path test reuses this pair with a path in extension and the expected extension in type.
struct LookupCase {
  std::string extension;
  std::string type;
};

TEST(MimeTypes, FixedTableIgnoresCase) {
  const web::MimeTypes types;
  const std::vector<LookupCase> cases = {
      {".css", "text/css; charset=utf-8"},
      {".CSS", "text/css; charset=utf-8"},
      {".Html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".JPG", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".avif", "image/avif"},
      {".gif", "image/gif"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", ""},
      {"", ""},
      {".", ""},
      {"css", ""},
      {"." + std::string(100, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(types.lookup(c.extension), c.type) << c.extension;
}

TEST(MimeTypes, HostFileAddsExtensionsButChangesNone) {
  web::MimeTypes types;
  types.addFromText(
      "# comment line text/x-bad bad\n"
      "text/plain\t\ttxt TEXT   # conf\n"
      "application/xml xml xsd\n"
      "text/x-css css\n"
      "application/json-seq\n"
      "\n"
      "   \n"
      "audio/ogg oga ogg\r\n"
      "notatype foo\n");
  // A # ends a line's content wherever it stands, so neither .bad nor .conf appears. The \r before
  // a newline must not stick to .ogg, and foo is dropped because its type has no slash. text/plain
  // gains a charset, while application/xml stays bare.
  const std::vector<LookupCase> cases = {
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".TXT", "text/plain; charset=utf-8"},
      {".conf", ""},
      {".bad", ""},
      {".xsd", "application/xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".foo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(types.lookup(c.extension), c.type) << c.extension;
}

TEST(MimeTypes, MissingHostFileLeavesTheFixedTable) {
  web::MimeTypes types = web::MimeTypes::withHostFile("/nonexistent/mime.types");
  EXPECT_EQ(types.lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(types.lookup(".txt"), "");
}

TEST(FileExtension, TakesTheLastDotOfTheLastElement) {
  const std::vector<LookupCase> cases = {
      {"a/b.css", ".css"}, {"a.d/b", ""}, {"b.tar.gz", ".gz"}, {".hidden", ".hidden"}, {"name.", "."},
      {"noextension", ""}, {"", ""},      {"dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::fileExtension(c.extension), c.type) << c.extension;
}

}  // namespace
