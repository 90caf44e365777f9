/*
 * Sends requests through web::FileServer to a real directory tree below /tmp and checks the
 * status, fields and body of the answers. A request is described by an Ask, turned into a
 * web::Request by makeRequest, answered by get() or by a server the test holds itself, and its
 * body read back through bodyOf. The tree is built once per suite and shared by its tests, so a
 * test that adds a file removes it again and one that moves a time puts it back. CompressedFiles
 * extends the tree with files for gzip answers. The later tests depend on timestamps down to the
 * nanosecond and on the change time the kernel sets, hence the helpers that set times or wait for
 * the clock.
 */
#include "web/files/file_server.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/loop_turn.hpp"
#include "support/gunzip.hpp"
#include "support/run_task.hpp"
#include "web/files/file_fields.hpp"
#include "web/handlers/compression.hpp"

namespace {

namespace fs = std::filesystem;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whole seconds and its text as an HTTP date. In entity tags the same number appears in hex as
// 6553f100.
constexpr std::time_t fixedTime = 1700000000;
const std::string fixedDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// Content of the file outside the root. The escape test searches bodies for the word "secret", so
// that word has to stay in this text.
const std::string secretText = "top secret\n";
// One hundred bytes in which the byte at offset i is the digit i % 10, so a range can be checked
// by eye: bytes 95-99 read "56789".
const std::string numbers = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}();

// Truncates and rewrites the file in place. The stream is closed on return, so the content has
// reached the file before the next request looks at it.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Sets access and modification time to a whole second. With AT_SYMLINK_NOFOLLOW a link would be
// stamped itself, not its target. ASSERT_EQ returns from the function on failure, which is why it
// must return void.
void setModified(const fs::path& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What the connection would send as the body: the in-memory body, or the described parts of the file.
std::string bodyOf(const web::Response& r) {
  // Without a described file the body is wholly in memory, be it empty, an error text or a small
  // file.
  if (!r.file) return std::string(r.bodyBytes());
  std::string out;
  // Each part is its prefix followed by length bytes of the file from offset. The order of the
  // parts is the order on the wire, and the trailer comes once, after the last.
  for (const auto& part : r.file->parts) {
    out += part.prefix;
    std::string chunk(part.length, '\0');
    // pread takes its own offset and leaves the descriptor's position alone, so parts don't depend
    // on one another and a response can be read more than once.
    ssize_t n = ::pread(r.file->file.get(), chunk.data(), chunk.size(), static_cast<off_t>(part.offset));
    // A short read means that the file holds less than the response promised; it fails the test
    // instead of passing zero bytes on.
    EXPECT_EQ(n, static_cast<ssize_t>(part.length));
    out += chunk;
  }
  out += r.file->trailer;
  return out;
}

// A request to make, written as at("/static/x").with("Range", "bytes=0-9").
struct Ask {
  std::string method = "GET";
  std::string path;
  std::string rawPath;  // the path itself when empty
  // Without the leading "?", which makeRequest adds to the target.
  std::string query;
  HeaderList headers;

  // Like the other modifiers it returns a changed copy and leaves the object alone, so one Ask can
  // serve as the base of several requests, such as a GET and its HEAD.
  Ask as(std::string m) const {
    Ask a = *this;
    a.method = std::move(m);
    return a;
  }
  // Sets the path as it came over the wire, for requests in which the escaped and the decoded form
  // differ, such as d%3Fir and d?ir.
  Ask raw(std::string r) const {
    Ask a = *this;
    a.rawPath = std::move(r);
    return a;
  }
  Ask withQuery(std::string q) const {
    Ask a = *this;
    a.query = std::move(q);
    return a;
  }
  // Appends and never replaces, so calls can be chained to send Range together with If-Range.
  Ask with(std::string name, std::string value) const {
    Ask a = *this;
    a.headers.emplace_back(std::move(name), std::move(value));
    return a;
  }
};

Ask at(std::string path) {
  Ask a;
  a.path = std::move(path);
  return a;
}

// Fills in what a parser would have taken from the request line. Path is the decoded form and
// rawPath the escaped one; nothing checks that the two agree, so a test may pair them as it likes.
web::Request makeRequest(const Ask& ask) {
  web::Request r;
  r.method = ask.method;
  r.path = ask.path;
  r.rawPath = ask.rawPath.empty() ? ask.path : ask.rawPath;
  r.rawQuery = ask.query;
  // For path /static/css and query x=1&y the target is /static/css?x=1&y; with an empty query
  // there is no "?" at all.
  r.target = r.rawPath + (ask.query.empty() ? "" : "?" + ask.query);
  for (const auto& [name, value] : ask.headers) r.headers.add(name, value);
  return r;
}

// Just the txt extension is given here, so the CSS and HTML types that the cases expect don't come
// from this text.
web::MimeTypes testTypes() {
  web::MimeTypes types;
  types.addFromText("text/plain txt\n");
  return types;
}

// A tree below a temporary directory: base/secret.txt outside the root, base/root the served directory.
class StaticFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The fixture's paths are set here, so nothing may
  // use base_ or root_ earlier.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/file-server-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array, and
    // base_ can be taken from it only after the call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "list" / "sub");
    // A directory whose name needs escaping in a URL: a bare "?" would begin the query.
    fs::create_directories(root_ / "list" / "d?ir");
    writeFile(base_ / "secret.txt", secretText);
    writeFile(root_ / "index.html", "<p>home</p>\n");
    writeFile(root_ / "app.css", "body{}\n");
    writeFile(root_ / "STYLE.CSS", "p{}\n");
    writeFile(root_ / "numbers.txt", numbers);
    writeFile(root_ / "empty.txt", "");
    writeFile(root_ / "sniff-html", "<!DOCTYPE html><title>x</title>");
    // The length is given because the content holds NUL bytes, at the first of which a plain C
    // string would end.
    writeFile(root_ / "sniff-png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(root_ / "sniff-text", "just words\n");
    writeFile(root_ / ".hidden", "hidden\n");
    writeFile(root_ / "locked.txt", "locked\n");
    // The mode is cleared after writing, for the test that expects 403 for a file it can't open.
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    fs::create_symlink("app.css", root_ / "link.css");
    // The target is relative to the link's own directory, so from root_ it leads to
    // base_/secret.txt, outside the served tree.
    fs::create_symlink("../secret.txt", root_ / "outside.txt");
    // Opening a pipe for reading normally blocks until a writer comes, and here none ever does, so
    // a server that opened it could hang.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
    fs::create_directories(root_ / "piped");
    ASSERT_EQ(::mkfifo((root_ / "piped" / "index.html").c_str(), 0644), 0);
    // Two links that point at each other: resolving either of them ends in ELOOP.
    fs::create_symlink("loop-b", root_ / "loop-a");
    fs::create_symlink("loop-a", root_ / "loop-b");
    // Short, of no known extension, and starting like a WebM header whose size field runs past the end.
    writeFile(root_ / "probe", std::string("\x1a\x45\xdf\xa3\x42\x82\x01", 7));
    // No index.html is put in css/, so a request for that directory yields a listing.
    writeFile(root_ / "css" / "site.css", "a{}\n");
    // Names that try the listing's escaping: HTML specials, URL delimiters, a blank, a quote and a
    // leading dot.
    for (const char* name : {"<b>&.txt", "a?b", "#x", ".dot", "b c.txt", "it's.txt"})
      writeFile(root_ / "list" / name, "x");
    writeFile(root_ / "list" / "sub" / "inner.txt", "inner\n");
    fs::create_symlink("sub", root_ / "list" / "link-sub");
    setModified(root_ / "numbers.txt", fixedTime);
    // Has to come after the last entry made in list/, because creating an entry moves the
    // directory's modification time.
    setModified(root_ / "list", fixedTime);
  }

  // The error_code overload doesn't throw when removal fails. remove_all deletes links themselves
  // and doesn't follow them, so the looping and outward links do no harm.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Builds a new server for each request, so nothing that one server object keeps reaches the next
  // call. Tests that need several requests answered by the same server create it themselves.
  static web::Response get(const Ask& ask) {
    web::FileServer server("/static/", root_.string(), testTypes());
    return server.serve(makeRequest(ask));
  }

  // Static because the suite's set-up and tear-down are static and run outside any test object.
  static fs::path base_;
  static fs::path root_;
};

fs::path StaticFiles::base_;
fs::path StaticFiles::root_;

// One request and what to check of its answer. Only the fields listed are compared; others may be
// present.
struct ServeCase {
  std::string name;
  Ask ask;
  int status;
  HeaderList headers;               // fields that must be present with these values
  std::optional<std::string> body;  // the body as sent, when it matters
  // Names of fields that must not be sent, such as Content-Type on a 304.
  std::vector<std::string> absent = {};
};

// Runs one table over files, directories, redirects, errors, preconditions and ranges, each row
// with a server of its own.
TEST_F(StaticFiles, AnswersEachRequestAsExpected) {
  const std::string css = "text/css; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // Redirects are relative: from /static/app.css/ the Location ../app.css leads to
  // /static/app.css, and the query is carried along. The row with ranges 0-60 and 40-99 asks for
  // 61 + 60 = 121 bytes of a 100-byte file, so the whole file is sent instead. The path with a NUL
  // is given its length, 17, to keep the bytes after the NUL. A body of nullopt isn't compared.
  const std::vector<ServeCase> cases = {
      // Files and their types.
      {"css", at("/static/app.css"), 200, {{"Content-Type", css}, {"Accept-Ranges", "bytes"}}, "body{}\n"},
      {"upper-case extension", at("/static/STYLE.CSS"), 200, {{"Content-Type", css}}, "p{}\n"},
      {"type from the host table",
       at("/static/numbers.txt"),
       200,
       {{"Content-Type", text}, {"Last-Modified", fixedDate}},
       numbers},
      {"sniffed html", at("/static/sniff-html"), 200, {{"Content-Type", html}}, std::nullopt},
      {"sniffed png", at("/static/sniff-png"), 200, {{"Content-Type", "image/png"}}, std::nullopt},
      {"sniffed text", at("/static/sniff-text"), 200, {{"Content-Type", text}}, "just words\n"},
      {"short file like a webm header",
       at("/static/probe"),
       200,
       {{"Content-Type", "application/octet-stream"}},
       std::string("\x1a\x45\xdf\xa3\x42\x82\x01", 7)},
      {"hidden file", at("/static/.hidden"), 200, {}, "hidden\n"},
      {"empty file", at("/static/empty.txt"), 200, {{"Content-Type", text}}, ""},
      {"symlink inside", at("/static/link.css"), 200, {{"Content-Type", css}}, "body{}\n"},
      {"symlink out of the root is followed", at("/static/outside.txt"), 200, {}, secretText},
      {"any method", at("/static/app.css").as("POST"), 200, {}, "body{}\n"},
      {"nested file", at("/static/css/site.css"), 200, {{"Content-Type", css}}, "a{}\n"},
      // Directories.
      {"index page", at("/static/"), 200, {{"Content-Type", html}}, "<p>home</p>\n"},
      {"listing", at("/static/css/"), 200, {{"Content-Type", html}}, std::nullopt},
      {"listing through a symlink",
       at("/static/list/link-sub/"),
       200,
       {{"Content-Type", html}},
       std::nullopt},
      // Redirects.
      {"index page by name", at("/static/index.html"), 301, {{"Location", "./"}}, ""},
      {"nested index page keeps the query",
       at("/static/css/index.html").withQuery("v=1"),
       301,
       {{"Location", "./?v=1"}},
       ""},
      {"index page redirect comes first", at("/static/nothing/index.html"), 301, {{"Location", "./"}}, ""},
      {"directory without slash", at("/static/css"), 301, {{"Location", "css/"}}, ""},
      {"directory without slash keeps the query",
       at("/static/css").withQuery("x=1&y"),
       301,
       {{"Location", "css/?x=1&y"}},
       ""},
      {"directory name escaped in the location",
       at("/static/list/d?ir").raw("/static/list/d%3Fir"),
       301,
       {{"Location", "d%3Fir/"}},
       ""},
      {"file with slash", at("/static/app.css/"), 301, {{"Location", "../app.css"}}, ""},
      {"file with slash keeps the query",
       at("/static/app.css/").withQuery("a=b"),
       301,
       {{"Location", "../app.css?a=b"}},
       ""},
      // Errors.
      {"missing file", at("/static/missing.css"), 404, {{"Content-Type", text}}, "404 page not found\n"},
      {"below a file", at("/static/app.css/more"), 404, {}, "404 page not found\n"},
      {"escaped prefix", at("/static/app.css").raw("/st%61tic/app.css"), 404, {}, "404 page not found\n"},
      {"other prefix", at("/other/app.css"), 404, {}, "404 page not found\n"},
      {"nul byte", at(std::string("/static/app.css\0x", 17)), 404, {}, "404 page not found\n"},
      {"named pipe", at("/static/pipe"), 403, {{"Content-Type", text}}, "403 Forbidden\n"},
      {"named pipe with a slash", at("/static/pipe/"), 403, {}, "403 Forbidden\n"},
      {"pipe as index page gives the listing",
       at("/static/piped/"),
       200,
       {{"Content-Type", html}},
       std::nullopt},
      {"name too long", at("/static/" + std::string(256, 'a')), 404, {}, "404 page not found\n"},
      {"path too long", at("/static/" + std::string(5000, 'a')), 404, {}, "404 page not found\n"},
      {"loop of links", at("/static/loop-a"), 404, {}, "404 page not found\n"},
      {"below a loop of links", at("/static/loop-a/x"), 404, {}, "404 page not found\n"},
      // Preconditions.
      {"not modified",
       at("/static/numbers.txt").with("If-Modified-Since", fixedDate),
       304,
       {{"Last-Modified", fixedDate}},
       "",
       {"Content-Type"}},
      {"modified since earlier",
       at("/static/numbers.txt").with("If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"),
       200,
       {},
       numbers},
      {"none-match star", at("/static/numbers.txt").with("If-None-Match", "*"), 304, {}, ""},
      {"if-match fails", at("/static/numbers.txt").with("If-Match", "\"abc\""), 412, {}, ""},
      {"unmodified since earlier",
       at("/static/numbers.txt").with("If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"),
       412,
       {},
       ""},
      {"listing not modified",
       at("/static/list/").with("If-Modified-Since", fixedDate),
       304,
       {{"Last-Modified", fixedDate}},
       ""},
      // Ranges.
      {"first ten bytes",
       at("/static/numbers.txt").with("Range", "bytes=0-9"),
       206,
       {{"Content-Range", "bytes 0-9/100"}, {"Content-Type", text}},
       "0123456789"},
      {"suffix",
       at("/static/numbers.txt").with("Range", "bytes=-5"),
       206,
       {{"Content-Range", "bytes 95-99/100"}},
       "56789"},
      {"past the end",
       at("/static/numbers.txt").with("Range", "bytes=100-"),
       416,
       {{"Content-Range", "bytes */100"}},
       std::nullopt},
      {"empty file range",
       at("/static/empty.txt").with("Range", "bytes=0-"),
       416,
       {{"Content-Range", "bytes */0"}},
       std::nullopt},
      {"ranges worth more than the file",
       at("/static/numbers.txt").with("Range", "bytes=0-60,40-99"),
       200,
       {},
       numbers,
       {"Content-Range"}},
      {"if-range matches",
       at("/static/numbers.txt").with("Range", "bytes=0-1").with("If-Range", fixedDate),
       206,
       {},
       "01"},
      {"if-range differs",
       at("/static/numbers.txt").with("Range", "bytes=0-1").with("If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"),
       200,
       {},
       numbers},
      {"range ignored for post",
       at("/static/numbers.txt").as("POST").with("Range", "bytes=0-1"),
       200,
       {},
       numbers},
      {"malformed range ignored", at("/static/numbers.txt").with("Range", "bytes=9-1"), 200, {}, numbers},
  };
  for (const auto& c : cases) {
    web::Response r = get(c.ask);
    EXPECT_EQ(r.status, c.status) << c.name;
    // field() yields an empty optional for a missing field, which is unequal to any value, so
    // absence fails here too.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.field(name), value) << c.name << ": " << name;
    for (const auto& name : c.absent) EXPECT_FALSE(r.field(name)) << c.name << ": " << name;
    // Tests whether an expectation was given, not whether it is empty: "" demands an empty body,
    // nullopt skips the check.
    if (c.body) {
      EXPECT_EQ(bodyOf(r), *c.body) << c.name;
    }
  }
}

// Tries to climb out of the root with dots, escaped dots and slashes, backslashes, a link and a
// NUL byte.
TEST_F(StaticFiles, NoRequestPathLeavesTheRoot) {
  // Path is the decoded form and rawPath the one sent, so %2e%2e on the wire stands beside ".."
  // here. An empty rawPath makes makeRequest use path for both.
  struct Escape {
    std::string path;
    std::string rawPath;
    int status;
  };
  // The last row differs from the rest: /static/.. is answered with a redirect, not a 404, and
  // must still give nothing away.
  const std::vector<Escape> escapes = {
      {"/static/../secret.txt", "", 404},
      {"/static/../secret.txt", "/static/%2e%2e/secret.txt", 404},
      {"/static/../secret.txt", "/static/..%2fsecret.txt", 404},
      {"/static/css/../../secret.txt", "/static/css/%2E%2E/%2E%2E/secret.txt", 404},
      {"/static//../secret.txt", "", 404},
      {"/static/../../../../../../../../etc/passwd", "", 404},
      {"/static/..\\secret.txt", "/static/..%5csecret.txt", 404},
      {"/static/css\\..\\..\\secret.txt", "", 404},
      {"/static/outside.txt/../../secret.txt", "", 404},
      {std::string("/static/\0/../../secret.txt", 26), "/static/%00/../../secret.txt", 404},
      {"/static/..", "", 301},
  };
  for (const auto& e : escapes) {
    web::Response r = get(at(e.path).raw(e.rawPath));
    EXPECT_EQ(r.status, e.status) << e.path;
    // The word occurs in the outside file's text and in its name, so both its content and a
    // listing of the directory above the root would be caught.
    EXPECT_EQ(bodyOf(r).find("secret"), std::string::npos) << e.path;
  }
}

// Compares the whole page, so order, escaping and the frame around the entries are all pinned. An
// entry added to list/ or a change of its time breaks this test.
TEST_F(StaticFiles, ListingSortsEscapesAndMarksDirectories) {
  web::Response r = get(at("/static/list/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.field("Last-Modified"), fixedDate);
  // Entries are in byte order: "#" before ".", before "<", before letters. The link target is
  // percent-encoded and the visible text HTML-escaped, so the apostrophe is %27 in one and &#39;
  // in the other. Directories end in a slash, and so does link-sub, a link to one.
  EXPECT_EQ(bodyOf(r),
            "<!DOCTYPE html>\n"
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%23x\">#x</a>\n"
            "<a href=\".dot\">.dot</a>\n"
            "<a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>\n"
            "<a href=\"a%3Fb\">a?b</a>\n"
            "<a href=\"b%20c.txt\">b c.txt</a>\n"
            "<a href=\"d%3Fir/\">d?ir/</a>\n"
            "<a href=\"it%27s.txt\">it&#39;s.txt</a>\n"
            "<a href=\"link-sub/\">link-sub/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(StaticFiles, SeveralRangesMakeAMultipartBody) {
  // The blank after the comma is deliberate: it must not make the field malformed.
  web::Response r = get(at("/static/numbers.txt").with("Range", "bytes=0-1, 10-12"));
  ASSERT_EQ(r.status, 206);
  const std::string typePrefix = "multipart/byteranges; boundary=";
  std::string type(r.field("Content-Type").value_or(""));
  ASSERT_TRUE(type.starts_with(typePrefix)) << type;
  // Read from the answer, so the test needs no knowledge of how the boundary is chosen, just that
  // it has at least 16 characters.
  std::string boundary = type.substr(typePrefix.size());
  ASSERT_GE(boundary.size(), 16u);
  // With several ranges the Content-Range belongs to each part and not to the response as a whole.
  EXPECT_FALSE(r.field("Content-Range"));
  ASSERT_TRUE(r.file);
  std::string body = bodyOf(r);
  // Each part repeats the file's type and names its own range. Bytes 10-12 are "012" again, since
  // the digits repeat every ten bytes. The line break before a later boundary belongs to the
  // delimiter, and the final boundary ends in two more dashes.
  EXPECT_EQ(body,
            "--" + boundary +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/100\r\n\r\n01"
                "\r\n--" +
                boundary +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 10-12/100\r\n\r\n012"
                "\r\n--" +
                boundary + "--\r\n");
  // The size announced has to count prefixes and trailer as well as file bytes, or a length
  // derived from it would be wrong.
  EXPECT_EQ(r.file->size(), body.size());
}

// Runs once for the whole file and once for a range, so both a 200 and a 206 are compared.
TEST_F(StaticFiles, HeadGivesTheHeadersOfGet) {
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Range", "bytes=0-9"}}}) {
    Ask ask = at("/static/numbers.txt");
    ask.headers = headers;
    web::Response g = get(ask);
    web::Response h = get(ask.as("HEAD"));
    EXPECT_EQ(h.status, g.status);
    // Compared as sent, one by one: number, order, names and values must all agree.
    const web::Headers headFields = h.sentFields();
    const web::Headers getFields = g.sentFields();
    // An assertion that stops the test, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(headFields.fields().size(), getFields.fields().size());
    for (std::size_t i = 0; i < getFields.fields().size(); ++i) {
      EXPECT_EQ(headFields.fields()[i].name, getFields.fields()[i].name);
      EXPECT_EQ(headFields.fields()[i].value, getFields.fields()[i].value);
    }
    // HEAD's length is that of the body GET sends, whether GET has it in memory or streams it.
    ASSERT_TRUE(h.file);
    // 100 bytes without a Range and 10 with bytes=0-9.
    EXPECT_EQ(h.file->size(), bodyOf(g).size());
  }
}

TEST_F(StaticFiles, LargeFileIsStreamedNotRead) {
  // 3 MiB, or 3145728 bytes, enough for the answer to describe the file instead of holding it in
  // memory.
  const std::uint64_t size = 3u << 20;
  std::string content(size, '\0');
  // Multiplying by 7, an odd number, runs through all 256 byte values before repeating, so bytes
  // read from a slightly wrong offset would differ.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(root_ / "big.bin", content);
  web::Response r = get(at("/static/big.bin"));
  // Removed before the checks, so that a failed assertion can't leave it in the shared tree and
  // the body below has to come from the open descriptor.
  fs::remove(root_ / "big.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.bodyBytes().empty());
  ASSERT_TRUE(r.file);
  ASSERT_EQ(r.file->parts.size(), 1u);
  EXPECT_EQ(r.file->parts[0].offset, 0u);
  EXPECT_EQ(r.file->parts[0].length, size);
  EXPECT_EQ(r.field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bodyOf(r), content);  // the descriptor stays valid after the file's name is gone
}

// Outside a loop turn each request looks at the disk again: a rewrite and a removal both show in
// the very next answer.
TEST_F(StaticFiles, ChangesOnDiskShowAtOnce) {
  writeFile(root_ / "fresh.css", "one");
  EXPECT_EQ(bodyOf(get(at("/static/fresh.css"))), "one");
  writeFile(root_ / "fresh.css", "two!");
  EXPECT_EQ(bodyOf(get(at("/static/fresh.css"))), "two!");
  fs::remove(root_ / "fresh.css");
  EXPECT_EQ(get(at("/static/fresh.css")).status, 404);
}

// Has the kernel report opens of the pipes: a status alone wouldn't show whether the server had
// opened one on its way to the answer.
TEST_F(StaticFiles, PipesAreNeverOpened) {
  // Non-blocking, because in the good case there is no event and the read further down would
  // otherwise wait for ever.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // The watches must be in place before the requests, as inotify reports only what happens after a
  // watch is added.
  for (const fs::path& pipe : {root_ / "pipe", root_ / "piped" / "index.html"})
    ASSERT_GE(::inotify_add_watch(watcher, pipe.c_str(), IN_OPEN), 0) << pipe;
  EXPECT_EQ(get(at("/static/pipe")).status, 403);
  // The pipe named index.html is passed over and the directory listed. Listing opens the
  // directory, which isn't watched.
  EXPECT_EQ(get(at("/static/piped/")).status, 200);
  char events[4096];
  EXPECT_EQ(::read(watcher, events, sizeof events), -1) << "a pipe was opened";
  // Tells an empty queue from a read that failed for some other reason.
  EXPECT_EQ(errno, EAGAIN);
  ::close(watcher);
}

TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  // Root may read a file whatever its mode, so the 403 can't be brought about under that user.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions don't stop root";
  web::Response r = get(at("/static/locked.txt"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

// The server can be built for a directory that doesn't exist; each request then ends in 404, the
// root itself included.
TEST_F(StaticFiles, MissingRootGivesNotFound) {
  web::FileServer server("/static/", (base_ / "absent").string(), testTypes());
  for (const char* path : {"/static/", "/static/app.css", "/static/css/"})
    EXPECT_EQ(server.serve(makeRequest(at(path))).status, 404) << path;
}

// The path exists, so it isn't a 404, but it can't be read as a directory, and that counts as an
// internal error.
TEST_F(StaticFiles, RootThatIsAFileCannotBeListed) {
  web::FileServer server("/static/", (base_ / "secret.txt").string(), testTypes());
  web::Response r = server.serve(makeRequest(at("/static/")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
}

TEST_F(StaticFiles, HandlerAnswersAtOnceWhenNothingIsToBeCompressed) {
  web::Handler handler = web::fileServer("/static/", root_.string());
  // Null would mean that the handler has no such form; checked first because the pointer is
  // dereferenced below.
  ASSERT_NE(handler.atOnceOrLater(), nullptr);
  web::Request request = makeRequest(at("/static/app.css"));
  web::Handler::Outcome outcome = (*handler.atOnceOrLater())(request);
  // The outcome is either a finished response or a task. This request sends no Accept-Encoding, so
  // there is nothing to wait for.
  ASSERT_TRUE(std::holds_alternative<web::Response>(outcome));
  const web::Response& r = std::get<web::Response>(outcome);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), "body{}\n");
}

// Sixty similar lines, long and repetitive enough to gain from gzip. The size depends only on the
// word's length: any three letters give 1610 bytes, so "one" and "two" make files of equal size
// with different content.
std::string cssText(const std::string& word) {
  std::string css;
  for (int i = 0; i < 60; ++i) css += "." + word + std::to_string(i) + " { color: #123456; }\n";
  return css;
}

// Like setModified but with nanoseconds, and following a link to its target. It allows two
// versions within the same second.
void setModifiedNs(const fs::path& path, std::time_t when, long nanoseconds) {
  struct timespec times[2] = {{when, nanoseconds}, {when, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Text files, their gzip forms, and a stale one.
// Within one loop turn the requests for a file share its content and validators; every kind of answer built
// from them stays right, and the next turn sees the file as it is then.
TEST_F(StaticFiles, OneTurnsAnswersShareAFileAndTheNextTurnSeesItsChange) {
  const fs::path path = root_ / "turn.bin";
  struct Version {
    std::string content;
    long nanoseconds;
    std::string lastModified;
  };
  // The versions differ in size, second and nanosecond, so the tag and Last-Modified must both
  // change from one to the next.
  const Version versions[] = {{"first version", 1, fixedDate},
                              {"the second, longer version", 2, "Tue, 14 Nov 2023 22:13:21 GMT"}};
  std::string previousTag;
  for (std::size_t v = 0; v < 2; ++v) {
    const Version& version = versions[v];
    SCOPED_TRACE(version.content);
    writeFile(path, version.content);
    setModifiedNs(path, fixedTime + static_cast<std::time_t>(v), version.nanoseconds);
    // Made after the file is written and destroyed at the end of this pass, so each version gets a
    // turn of its own. Created any earlier, it would span the change.
    base::LoopTurn turn;
    web::Response first = get(at("/static/turn.bin"));
    web::Response second = get(at("/static/turn.bin"));
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.sharedBody);
    // The two answers come from different server objects, as get() builds a new one each time, so
    // the sharing belongs to the turn and not to a server.
    EXPECT_EQ(first.sharedBody.get(), second.sharedBody.get());  // read once for the turn
    EXPECT_EQ(bodyOf(first), version.content);
    const std::string tag(first.field("ETag").value_or(""));
    EXPECT_NE(tag, previousTag);
    previousTag = tag;
    EXPECT_EQ(second.field("ETag"), tag);
    EXPECT_EQ(first.field("Last-Modified"), version.lastModified);

    web::Response head = get(at("/static/turn.bin").as("HEAD"));
    EXPECT_EQ(head.status, 200);
    ASSERT_TRUE(head.file);
    EXPECT_EQ(head.file->size(), version.content.size());
    EXPECT_EQ(head.field("ETag"), tag);

    web::Response range = get(at("/static/turn.bin").with("Range", "bytes=4-7"));
    EXPECT_EQ(range.status, 206);
    // Bytes 4 to 7 of "first version" are "t ve".
    EXPECT_EQ(bodyOf(range), version.content.substr(4, 4));

    web::Response unchanged = get(at("/static/turn.bin").with("If-None-Match", tag));
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.field("ETag"), tag);
    EXPECT_EQ(unchanged.field("Last-Modified"), version.lastModified);
    EXPECT_TRUE(unchanged.bodyBytes().empty());
    EXPECT_FALSE(unchanged.file);

    // The content an earlier answer holds is kept as it was when the file changes.
    writeFile(path, "overwritten");
    // The turn is still open and the file already holds other text, so the bytes must come from
    // the answer's own hold on the content.
    EXPECT_EQ(bodyOf(first), version.content);
  }
  fs::remove(path);
}

// Guards against answers that point into the memo: their fields have to outlive the entry they
// were built from.
TEST_F(StaticFiles, AnAnswerKeepsItsFieldsWhileTheMemoMovesOn) {
  web::Response kept = get(at("/static/numbers.txt"));
  web::Response unchanged = get(at("/static/numbers.txt").with("If-Modified-Since", fixedDate));
  ASSERT_EQ(unchanged.status, 304);
  // Answers about many other versions push this one's fields out of the thread's memo.
  for (long i = 1; i <= 1000; ++i) {
    // Value-initialised, so the nanoseconds stay 0; the time and size set next make each round a
    // different version.
    struct stat st {};
    st.st_mtim.tv_sec = fixedTime + i;
    st.st_size = i;
    // The result is dropped on purpose. The call is there to add an entry, with the last argument
    // alternating so that both kinds are made.
    web::versionFields(st, "text/plain", i % 2 == 0);
  }
  // Both a 200 and a 304 are checked after the 1000 other versions have gone through.
  for (const web::Response* r : {&kept, &unchanged}) {
    EXPECT_EQ(r->field("Last-Modified"), fixedDate);
    EXPECT_EQ(r->field("Cache-Control"), "no-cache");
    EXPECT_TRUE(r->field("ETag"));
  }
}

// Adds the gz/ directory to the tree. Tear-down is inherited, since removing base_ takes the new
// files along.
class CompressedFiles : public StaticFiles {
 protected:
  static void SetUpTestSuite() {
    // Must run first: it creates the temporary directory and sets root_, on which the lines below
    // build.
    StaticFiles::SetUpTestSuite();
    fs::create_directories(root_ / "gz");
    writeFile(root_ / "gz" / "site.css", cssText("site"));
    writeFile(root_ / "gz" / "index.html", "<!DOCTYPE html>" + cssText("page"));
    writeFile(root_ / "gz" / "pre.css", cssText("pre"));
    // The sibling's text differs from that of pre.css, so the decoded body shows which of the two
    // was served.
    writeFile(root_ / "gz" / "pre.css.gz", *web::gzipCompress("made ahead of time"));
    writeFile(root_ / "gz" / "stale.css", cssText("stale"));
    writeFile(root_ / "gz" / "stale.css.gz", *web::gzipCompress("out of date"));
    writeFile(root_ / "gz" / "small.css", "p{}\n");
    // Would shrink well, yet must go out as it is because its type isn't text.
    writeFile(root_ / "gz" / "data.bin", std::string(4000, '\x01'));
    // Times are set after the last write to each file, since writing would move them. Here the
    // nanoseconds are 123456789, or 75bcd15 in hex.
    setModifiedNs(root_ / "gz" / "site.css", fixedTime, 123456789);
    setModifiedNs(root_ / "gz" / "pre.css", fixedTime, 0);
    // One nanosecond newer than pre.css, so this sibling is used. The stale one is at 4 against 5,
    // one nanosecond older than its file, and must be passed over.
    setModifiedNs(root_ / "gz" / "pre.css.gz", fixedTime, 1);
    setModifiedNs(root_ / "gz" / "stale.css", fixedTime, 5);
    setModifiedNs(root_ / "gz" / "stale.css.gz", fixedTime, 4);
  }
};

// Follows one file through its tag, its caching fields and the conditional requests built on that
// tag.
TEST_F(CompressedFiles, FilesCarryValidatorsAndCachingFields) {
  web::Response r = get(at("/static/gz/site.css"));
  ASSERT_EQ(r.status, 200);
  const std::string tag(r.field("ETag").value_or(""));
  char size[16];
  std::snprintf(size, sizeof size, "%zx", cssText("site").size());
  // cssText("site") is 1670 bytes, 686 in hex, so the whole tag is "6553f100.75bcd15-686" with its
  // quotes.
  EXPECT_EQ(tag, "\"6553f100.75bcd15-" + std::string(size) + "\"");  // seconds.nanoseconds-size, in hex
  EXPECT_EQ(r.field("Last-Modified"), fixedDate);
  EXPECT_EQ(r.field("Cache-Control"), "no-cache");
  EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.field("Vary"), "Accept-Encoding");

  // A change within the same second still changes the tag.
  setModifiedNs(root_ / "gz" / "site.css", fixedTime, 123456790);
  // One nanosecond more turns 75bcd15 into 75bcd16 while Last-Modified would still read the same.
  EXPECT_NE(get(at("/static/gz/site.css")).field("ETag"), tag);
  // Put back, because the requests below send the tag taken before the change and later tests
  // share the file.
  setModifiedNs(root_ / "gz" / "site.css", fixedTime, 123456789);

  // The tag revalidates; the 304 carries the same fields and no body.
  web::Response again = get(at("/static/gz/site.css").with("If-None-Match", tag));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.field("ETag"), tag);
  EXPECT_EQ(again.field("Cache-Control"), "no-cache");
  EXPECT_EQ(again.field("Vary"), "Accept-Encoding");
  EXPECT_FALSE(again.file);
  EXPECT_TRUE(again.bodyBytes().empty());
  // If-None-Match wins over If-Modified-Since, which alone would say "modified".
  EXPECT_EQ(
      get(at("/static/gz/site.css").with("If-None-Match", "\"other\"").with("If-Modified-Since", fixedDate))
          .status,
      200);
  // The same tag through the other fields: If-Match proceeds with it and gives 412 otherwise, and
  // If-Range keeps the range with it and falls back to the whole file otherwise.
  EXPECT_EQ(get(at("/static/gz/site.css").with("If-Match", tag)).status, 200);
  EXPECT_EQ(get(at("/static/gz/site.css").with("If-Match", "\"other\"")).status, 412);
  EXPECT_EQ(get(at("/static/gz/site.css").with("Range", "bytes=0-3").with("If-Range", tag)).status, 206);
  EXPECT_EQ(get(at("/static/gz/site.css").with("Range", "bytes=0-3").with("If-Range", "\"other\"")).status,
            200);
  // Binary files don't vary by encoding.
  EXPECT_FALSE(get(at("/static/gz/data.bin").with("Accept-Encoding", "gzip")).field("Vary"));
}

TEST_F(CompressedFiles, ErrorAnswersAndListingsAreNotSniffed) {
  // Four kinds of answer that aren't files: a 404, a 403, a 416 and a listing.
  for (const Ask& ask : {at("/static/missing"), at("/static/pipe"),
                         at("/static/numbers.txt").with("Range", "bytes=500-"), at("/static/list/")}) {
    web::Response r = get(ask);
    EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff") << ask.path << " " << r.status;
  }
}

struct EncodingCase {
  std::string name;
  Ask ask;
  std::string encoding;  // the Content-Encoding expected, "" for none
  std::string content;   // what the body holds once decoded
};

// Tells when the gzip form is sent, and from which source: made here, taken from a .gz sibling, or
// not at all.
TEST_F(CompressedFiles, TextGoesOutWithGzipWhenAccepted) {
  // Each row gets a fresh server through get(), so the HEAD row finds no kept form although an
  // earlier row had the same file compressed. The range row expects the first five bytes of the
  // plain text, since its offsets count in the identity form.
  const std::vector<EncodingCase> cases = {
      {"compressed here", at("/static/gz/site.css").with("Accept-Encoding", "gzip, br"), "gzip",
       cssText("site")},
      {"index page", at("/static/gz/").with("Accept-Encoding", "gzip"), "gzip",
       "<!DOCTYPE html>" + cssText("page")},
      {"no accept-encoding", at("/static/gz/site.css"), "", cssText("site")},
      {"gzip refused", at("/static/gz/site.css").with("Accept-Encoding", "gzip;q=0, br"), "",
       cssText("site")},
      {"star", at("/static/gz/site.css").with("Accept-Encoding", "*"), "gzip", cssText("site")},
      {"precompressed sibling", at("/static/gz/pre.css").with("Accept-Encoding", "gzip"), "gzip",
       "made ahead of time"},
      {"sibling older than the file", at("/static/gz/stale.css").with("Accept-Encoding", "gzip"), "gzip",
       cssText("stale")},
      {"sibling not asked for", at("/static/gz/pre.css"), "", cssText("pre")},
      {"range gets the identity form",
       at("/static/gz/site.css").with("Accept-Encoding", "gzip").with("Range", "bytes=0-4"), "",
       cssText("site").substr(0, 5)},
      {"too short to gain", at("/static/gz/small.css").with("Accept-Encoding", "gzip"), "", "p{}\n"},
      {"binary", at("/static/gz/data.bin").with("Accept-Encoding", "gzip"), "", std::string(4000, '\x01')},
      // A HEAD never waits for a form to be made: it gets the one kept, or the identity form.
      {"head of a form not kept", at("/static/gz/site.css").as("HEAD").with("Accept-Encoding", "gzip"), "",
       cssText("site")},
  };
  for (const auto& c : cases) {
    web::Response r = get(c.ask);
    // A missing Content-Encoding becomes "", the way a row writes the identity form.
    EXPECT_EQ(r.field("Content-Encoding").value_or(""), c.encoding) << c.name;
    const std::string body = bodyOf(r);
    if (c.encoding.empty()) {
      EXPECT_EQ(body, c.content) << c.name;
    } else {
      // Decoded before comparing, so the test doesn't depend on the exact bytes the compressor
      // writes.
      EXPECT_EQ(testsupport::gunzip(body), c.content) << c.name;
    }
  }
}

// Were the tag shared, a cache holding one encoding could have it confirmed by a 304 meant for the
// other.
TEST_F(CompressedFiles, EachEncodingHasItsOwnTag) {
  const Ask gzip = at("/static/gz/site.css").with("Accept-Encoding", "gzip");
  const std::string plainTag(get(at("/static/gz/site.css")).field("ETag").value_or(""));
  const std::string gzipTag(get(gzip).field("ETag").value_or(""));
  const std::string siblingTag(
      get(at("/static/gz/pre.css").with("Accept-Encoding", "gzip")).field("ETag").value_or(""));
  EXPECT_NE(plainTag, gzipTag);
  EXPECT_FALSE(gzipTag.empty());
  EXPECT_NE(siblingTag, std::string(get(at("/static/gz/pre.css")).field("ETag").value_or("")));
  web::Response gzipUnchanged = get(gzip.with("If-None-Match", gzipTag));
  EXPECT_EQ(gzipUnchanged.status, 304);
  EXPECT_EQ(gzipUnchanged.field("ETag"), gzipTag);
  EXPECT_EQ(gzipUnchanged.field("Vary"), "Accept-Encoding");
  EXPECT_TRUE(gzipUnchanged.bodyBytes().empty());
  web::Response gzipped = get(gzip);
  EXPECT_EQ(gzipped.field("Content-Encoding"), "gzip");
  EXPECT_EQ(gzipped.field("Content-Type"), "text/css; charset=utf-8");
  // Crossing the tags must not match: the plain tag says nothing about the gzip form, and the next
  // line tries it the other way round.
  EXPECT_EQ(get(gzip.with("If-None-Match", plainTag)).status, 200);
  EXPECT_EQ(get(at("/static/gz/site.css").with("If-None-Match", gzipTag)).status, 200);
}

TEST_F(CompressedFiles, ChangedFileIsNeverServedFromTheKeptGzipForm) {
  const fs::path path = root_ / "gz" / "fresh.css";
  const Ask ask = at("/static/gz/fresh.css").with("Accept-Encoding", "gzip");
  // One server for all the requests, so that a form kept from the first version would be at hand
  // when the second is asked for.
  web::FileServer server("/static/", root_.string(), testTypes());
  writeFile(path, cssText("one"));
  setModifiedNs(path, fixedTime, 1);
  EXPECT_EQ(testsupport::gunzip(bodyOf(server.serve(makeRequest(ask)))), cssText("one"));
  // Asked twice, so the answer stays right whether the form is made afresh or was kept.
  EXPECT_EQ(testsupport::gunzip(bodyOf(server.serve(makeRequest(ask)))), cssText("one"));
  writeFile(path, cssText("two"));  // the same size
  setModifiedNs(path, fixedTime, 2);
  EXPECT_EQ(testsupport::gunzip(bodyOf(server.serve(makeRequest(ask)))), cssText("two"));
  fs::remove(path);
}

// The kernel stamps a change with a coarse clock: a form is kept only for a file whose change time lies
// before the current tick. Waits (bounded) until `path`'s does.
void waitPastChangeTime(const fs::path& path) {
  // Up to 2000 rounds of a millisecond each, so at least two seconds pass before it gives up.
  for (int i = 0; i < 2000; ++i) {
    struct stat st {};
    struct timespec now {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Strictly earlier, by seconds and then nanoseconds. Equality isn't enough: a further write
    // within the same tick would get the same change time and couldn't be told apart.
    if (st.st_ctim.tv_sec < now.tv_sec ||
        (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec < now.tv_nsec))
      return;
    ::usleep(1000);
  }
  FAIL() << "the change time of " << path << " stays ahead of the clock";
}

// Rewrites `path` with `content` (of the same size) and puts its modification time back, as `cp -p` or
// `touch -r` do: only the change time can tell. Repeated (bounded) until the change time has moved.
void rewriteKeepingSizeAndTime(const fs::path& path, const std::string& content) {
  // Taken once before the loop, so each round is measured against the state before the first
  // rewrite.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  for (int i = 0; i < 2000; ++i) {
    writeFile(path, content);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // This call moves the change time too, and no call sets that back, so it remains the one trace
    // of the rewrite.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    // Any difference will do. The clock is coarse, so a rewrite within the same tick leaves the
    // change time equal and another round is needed.
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      return;
    ::usleep(1000);
  }
  FAIL() << "the change time of " << path << " did not move";
}

// A HEAD never waits for a gzip form: it gets the identity form until a GET has made and kept the form,
// then the kept one, each with its own tag and the same Vary.
TEST_F(CompressedFiles, HeadGetsTheKeptFormOrTheIdentity) {
  const fs::path path = root_ / "gz" / "head.css";
  writeFile(path, cssText("head"));
  // Without this the GET's form might not be kept, and the second HEAD would get the identity
  // form.
  waitPastChangeTime(path);
  web::FileServer server("/static/", root_.string(), testTypes());
  // Hides the fixture's get() inside this test; the requests go to the one server above, which has
  // to remember the form between them.
  const Ask get = at("/static/gz/head.css").with("Accept-Encoding", "gzip");
  const Ask head = get.as("HEAD");
  const std::string plainTag(server.serve(makeRequest(at("/static/gz/head.css"))).field("ETag").value_or(""));

  // Must come before the GET, while no form is kept yet.
  web::Response before = server.serve(makeRequest(head));
  EXPECT_EQ(before.status, 200);
  EXPECT_FALSE(before.field("Content-Encoding"));
  EXPECT_EQ(before.field("ETag"), plainTag);
  EXPECT_EQ(before.field("Vary"), "Accept-Encoding");

  web::Response got = server.serve(makeRequest(get));
  ASSERT_EQ(got.field("Content-Encoding"), "gzip");
  const std::string gzipTag(got.field("ETag").value_or(""));
  // The gzip tag is derived from the plain one, so it changes whenever the file's own tag does.
  EXPECT_EQ(gzipTag, web::gzipEntityTag(plainTag));

  web::Response after = server.serve(makeRequest(head));
  EXPECT_EQ(after.field("Content-Encoding"), "gzip");
  EXPECT_EQ(after.field("ETag"), gzipTag);
  EXPECT_EQ(after.field("Vary"), "Accept-Encoding");
  EXPECT_EQ(after.bodyBytes().size(), got.bodyBytes().size());  // what Content-Length will say
  // The kept form's tag also revalidates a HEAD, which shows that the preconditions are judged
  // against the form chosen.
  EXPECT_EQ(server.serve(makeRequest(head.with("If-None-Match", gzipTag))).status, 304);
  fs::remove(path);
}

// The kept form belongs to one content: a file rewritten with its size and modification time kept is
// compressed afresh, for a GET and (no form being kept for it) answered in the identity form for a HEAD.
TEST_F(CompressedFiles, AFileRewrittenWithItsSizeAndTimeKeptIsNotServedStale) {
  // A small and a larger file, so the check isn't tied to one size.
  for (std::size_t size : {std::size_t{4096}, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    const fs::path path = root_ / "gz" / "pinned.txt";
    std::string one = cssText("one");
    while (one.size() < size) one += one;
    // Doubling starts from 1610 bytes: two rounds reach 6440 for 4096, seven reach 206080 for
    // 200000, and the surplus is cut off.
    one.resize(size);
    std::string two = one;
    // Changes every 97th byte and always to another letter, since an x becomes y and anything else
    // x. The length stays the same.
    for (std::size_t i = 0; i < two.size(); i += 97) two[i] = two[i] == 'x' ? 'y' : 'x';
    writeFile(path, one);
    setModifiedNs(path, fixedTime, 42);
    // After the time is set, as setting it moves the change time as well.
    waitPastChangeTime(path);
    web::FileServer server("/static/", root_.string(), testTypes());
    const Ask ask = at("/static/gz/pinned.txt").with("Accept-Encoding", "gzip");
    EXPECT_EQ(testsupport::gunzip(bodyOf(server.serve(makeRequest(ask)))), one);
    // Makes sure that a form really is kept; without one the checks after the rewrite would prove
    // nothing.
    ASSERT_EQ(server.serve(makeRequest(ask.as("HEAD"))).field("Content-Encoding"), "gzip");  // kept

    rewriteKeepingSizeAndTime(path, two);
    // Asked before the GET, which could make and keep a form of the new content and so hide what
    // this line tests.
    EXPECT_FALSE(server.serve(makeRequest(ask.as("HEAD"))).field("Content-Encoding"));
    EXPECT_EQ(testsupport::gunzip(bodyOf(server.serve(makeRequest(ask)))), two);
    EXPECT_EQ(bodyOf(server.serve(makeRequest(at("/static/gz/pinned.txt")))), two);
    fs::remove(path);
  }
}

// Through the handler, a form still to be made comes later, made on another thread; once kept, the answer
// comes at once.
TEST_F(CompressedFiles, TheHandlerWaitsForAFormMadeOffTheCallingThread) {
  const fs::path path = root_ / "gz" / "later.css";
  writeFile(path, cssText("later"));
  // Needed for the second half: a form of a file changed in the current tick isn't kept, and the
  // next outcome would be a task again.
  waitPastChangeTime(path);
  web::Handler handler = web::fileServer("/static/", root_.string());
  ASSERT_NE(handler.atOnceOrLater(), nullptr);
  // Lives to the end of the test and so outlasts the task that is started with it.
  web::Request request = makeRequest(at("/static/gz/later.css").with("Accept-Encoding", "gzip"));

  web::Handler::Outcome first = (*handler.atOnceOrLater())(request);
  ASSERT_TRUE(std::holds_alternative<base::Task<web::Response>>(first));
  // The task is moved out of the variant and run to its end here, so first holds nothing to use
  // afterwards.
  web::Response made = testsupport::runToEnd(std::get<base::Task<web::Response>>(std::move(first)));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.field("Content-Encoding"), "gzip");
  EXPECT_EQ(testsupport::gunzip(bodyOf(made)), cssText("later"));

  web::Handler::Outcome second = (*handler.atOnceOrLater())(request);
  // The same request now yields a response directly, as the form made by the task has been kept.
  ASSERT_TRUE(std::holds_alternative<web::Response>(second));
  EXPECT_EQ(testsupport::gunzip(bodyOf(std::get<web::Response>(second))), cssText("later"));
  fs::remove(path);
}

TEST(FileErrorStatus, MapsErrorNumbers) {
  // A name that can't be resolved counts as not found, a refusal as forbidden, and anything else,
  // such as running out of descriptors, as a server error.
  const std::vector<std::pair<int, int>> cases = {
      {ENOENT, 404}, {ENOTDIR, 404}, {ENAMETOOLONG, 404}, {ELOOP, 404},
      {EACCES, 403}, {EPERM, 403},   {EIO, 500},          {EMFILE, 500},
  };
  for (const auto& [err, status] : cases) EXPECT_EQ(web::fileErrorStatus(err), status) << err;
  EXPECT_EQ(web::fileErrorResponse(ENOENT).body, "404 page not found\n");
  EXPECT_EQ(web::fileErrorResponse(EACCES).body, "403 Forbidden\n");
  EXPECT_EQ(web::fileErrorResponse(EIO).body, "500 Internal Server Error\n");
}

}  // namespace
