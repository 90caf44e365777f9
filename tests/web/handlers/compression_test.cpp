/*
 * Checks gzip compression of answers from its parts up to whole handlers. A type test, the
 * compressor, the Vary header and the entity tag are tried alone, then compressResponse, which
 * uses the request's Accept-Encoding to decide whether to change the answer in place. Repeated
 * bodies must come back as one shared compressed form, from several threads too. Last,
 * withCompression must wrap each kind of handler without changing its kind. Compressed results are
 * checked by unpacking them.
 */
#include "web/handlers/compression.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/gunzip.hpp"
#include "support/run_task.hpp"

namespace {

// The cases cover upper case, a charset parameter and the +xml and +json endings. Formats such as
// PNG and WOFF2 are already compressed, so gzip would cost time and gain next to nothing.
TEST(CompressibleTypes, TextKindsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html; charset=utf-8", true},
      {"text/css; charset=utf-8", true},
      {"TEXT/PLAIN", true},
      {"text/javascript; charset=utf-8", true},
      {"application/json", true},
      {"application/javascript", true},
      {"application/xml", true},
      {"text/xml; charset=utf-8", true},
      {"image/svg+xml", true},
      {"application/ld+json", true},
      {"application/atom+xml", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"application/x-gzip", false},
      {"font/woff2", false},
      {"application/wasm", false},
      {"", false},
  };
  for (const auto& [type, compressible] : cases)
    EXPECT_EQ(web::isCompressibleType(type), compressible) << type;
}

TEST(Gzip, RoundTripsAtEveryLevel) {
  std::string text;
  // Only 37 different lines occur in the 2000, so even level 1 must get below a quarter of the
  // size.
  for (int i = 0; i < 2000; ++i) text += "regel " + std::to_string(i % 37) + "\n";
  for (int level : {1, 5, 9}) {
    auto compressed = web::gzipCompress(text, level);
    ASSERT_TRUE(compressed) << level;
    EXPECT_LT(compressed->size(), text.size() / 4) << level;
    EXPECT_EQ(testsupport::gunzip(*compressed), text) << level;
  }
  // Empty input is no error: it gives a complete gzip stream that unpacks to nothing.
  auto empty = web::gzipCompress("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(testsupport::gunzip(*empty), "");
}

TEST(Vary, AddsAcceptEncodingOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Accept-Encoding"},
      {"Cookie", "Cookie, Accept-Encoding"},
      {"cookie, accept-encoding", "cookie, accept-encoding"},
      {"*", "*"},
  };
  for (const auto& [before, after] : cases) {
    web::Headers headers;
    // An empty text here stands for no Vary header at all, not for a header with an empty value.
    if (!before.empty()) headers.set("Vary", before);
    web::addVaryAcceptEncoding(headers);
    EXPECT_EQ(headers.get("Vary"), after) << before;
  }
}

// Every Vary line counts: a name on any line is not added again, and lines it is added to become one.
TEST(Vary, ReadsEveryLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Cookie", "Accept-Encoding"}, "Cookie"},  // unchanged: the first line stays as it was
      {{"Cookie", "*"}, "Cookie"},
      {{"Cookie", "Origin"}, "Cookie, Origin, Accept-Encoding"},
      {{"", "Origin"}, "Origin, Accept-Encoding"},
  };
  for (const auto& [lines, first] : cases) {
    web::Headers headers;
    for (const std::string& line : lines) headers.add("Vary", line);
    web::addVaryAcceptEncoding(headers);
    // get returns the first line only. That is why "Cookie" is expected when Accept-Encoding
    // already stands on the second line: nothing was joined or added.
    EXPECT_EQ(headers.get("Vary"), first) << first;
    std::size_t named = 0;
    // Counts the lines that hold the name, over all Vary lines, so a second mention added on a
    // line of its own is caught. It stays 0 where a "*" already covers every header.
    for (std::string_view line : headers.all("Vary")) named += line.find("Accept-Encoding") != line.npos;
    EXPECT_LE(named, 1u) << first;
  }
}

// The suffix goes inside the closing quote, so the result is still a well-formed tag. The two
// forms have different bytes and so may not share a strong tag.
TEST(Gzip, EntityTagOfTheGzipFormDiffers) { EXPECT_EQ(web::gzipEntityTag("\"1a.2-3\""), "\"1a.2-3-gzip\""); }

std::string pageText() {
  std::string page = "<!DOCTYPE html><title>t</title>";
  for (int i = 0; i < 100; ++i) page += "<p>Een alinea tekst, nummer " + std::to_string(i) + ".</p>\n";
  return page;
}

web::Response page(std::string body, std::string type = "text/html; charset=utf-8") {
  web::Response r;
  r.headers.set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// An empty text leaves the header out, which is how the cases stand for a client that names no
// encoding.
web::Request asking(std::string acceptEncoding) {
  web::Request request;
  request.method = "GET";
  if (!acceptEncoding.empty()) request.headers.add("Accept-Encoding", acceptEncoding);
  return request;
}

TEST(CompressResponse, CompressesTextAnswersTheClientTakesGzipFor) {
  const std::string text = pageText();
  // vary is not the same as compressed: a page sent plain because the client refused gzip still
  // depends on Accept-Encoding, and a shared cache must know that. It is false where no client
  // would get gzip, as with a PNG or a short body.
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    std::string acceptEncoding;
    bool compressed;
    bool vary;
    int status = 200;
    std::pair<std::string, std::string> field = {};
  };
  const std::vector<Case> cases = {
      {"page", "text/html; charset=utf-8", text, "gzip", true, true},
      {"page, client without gzip", "text/html", text, "", false, true},
      {"page, gzip refused", "text/html", text, "gzip;q=0", false, true},
      {"json", "application/json", text, "gzip", true, true},
      {"short body", "text/html", "<p>kort</p>", "gzip", false, false},
      {"binary type", "image/png", text, "gzip", false, false},
      {"no type", "", text, "gzip", false, false},
      {"partial answer", "text/html", text, "gzip", false, false, 206},
      {"already encoded", "text/html", text, "gzip", false, false, 200, {"Content-Encoding", "br"}},
      {"not to be stored, still compressed",
       "text/html",
       text + "priv\xC3\xA9",
       "gzip",
       true,
       true,
       200,
       {"Cache-Control", "no-store"}},
  };
  for (const auto& c : cases) {
    web::Response r;
    r.status = c.status;
    // Left unset for the "no type" case, so that the header is truly absent and not present with
    // an empty value.
    if (!c.type.empty()) r.headers.set("Content-Type", c.type);
    if (!c.field.first.empty()) r.headers.set(c.field.first, c.field.second);
    r.body = c.body;
    web::compressResponse(asking(c.acceptEncoding), r);
    EXPECT_EQ(r.headers.get("Content-Encoding") == "gzip", c.compressed) << c.name;
    EXPECT_EQ(r.headers.get("Vary") == "Accept-Encoding", c.vary) << c.name;
    if (c.compressed) {
      // Read through bodyBytes and not body, because the compressed bytes may sit in sharedBody.
      EXPECT_EQ(testsupport::gunzip(r.bodyBytes()), c.body) << c.name;
    } else {
      EXPECT_EQ(r.bodyBytes(), c.body) << c.name;
    }
  }
}

TEST(CompressResponse, TheSameAnswerTwiceGivesTheSameBytesAndADifferentOneItsOwn) {
  web::Response first = page(pageText());
  web::Response second = page(pageText());
  // Differs from the others only at its end, so a kept form picked by the start of the text would
  // give the wrong page.
  web::Response other = page(pageText() + "<p>anders</p>");
  for (web::Response* r : {&first, &second, &other}) web::compressResponse(asking("gzip"), *r);
  EXPECT_EQ(first.bodyBytes(), second.bodyBytes());
  ASSERT_NE(second.sharedBody, nullptr);
  EXPECT_EQ(second.sharedBody, first.sharedBody);  // the kept form itself, not a copy of it
  EXPECT_EQ(testsupport::gunzip(other.bodyBytes()), pageText() + "<p>anders</p>");
}

// Threads compress pages each of them sends again and again, some the same as other threads', more of them
// than a thread keeps: each answer is its own page's gzip form.
TEST(CompressResponse, ManyThreadsSendingRepeatedPages) {
  std::vector<std::string> pages;
  for (int p = 0; p < 7; ++p) pages.push_back(pageText() + "<p>pagina " + std::to_string(p) + "</p>");
  // Shared by all threads, hence atomic. It is read only after every join, when the count is
  // final.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The threads step through the pages by 1, 2, 3 and 4. Seven is prime, so each step
        // reaches all pages, but in another order: thread 1 takes 0, 2, 4, 6, 1, 3, 5. Over 300
        // rounds each thread sends every page more than 40 times.
        const std::string& text = pages[static_cast<std::size_t>(i * (t + 1)) % pages.size()];
        web::Response r = page(text);
        web::compressResponse(asking("gzip"), r);
        if (r.headers.get("Content-Encoding") != "gzip" || testsupport::gunzip(r.bodyBytes()) != text)
          ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WithCompression, WrapsBothKindsOfHandler) {
  const std::string text = pageText();
  web::Handler immediate =
      web::withCompression(web::Handler::Immediate([text](web::Request&) { return page(text); }));
  // The coroutine reads text from the lambda's capture, which lives in the handler and not in the
  // coroutine's own frame. The handler must therefore outlive the task, as it does here.
  web::Handler waiting = web::withCompression(
      web::Handler::Waiting([text](web::Request&) -> base::Task<web::Response> { co_return page(text); }));
  web::Request request = asking("gzip");
  // The wrapped handler must still offer its immediate form, so a caller can go on answering
  // without a task.
  ASSERT_NE(immediate.immediate(), nullptr);
  web::Response a = (*immediate.immediate())(request);
  ASSERT_NE(waiting.waiting(), nullptr);
  // The handler takes the request by reference, so request has to stay alive until the task has
  // run to its end.
  web::Response b = testsupport::runToEnd((*waiting.waiting())(request));
  for (const web::Response* r : {&a, &b}) {
    EXPECT_EQ(r->headers.get("Content-Encoding"), "gzip");
    EXPECT_EQ(testsupport::gunzip(r->bodyBytes()), text);
  }
}

// An at-once-or-later handler stays one: an answer given at once is compressed at once, one given later
// when it comes.
TEST(WithCompression, WrapsAnAtOnceOrLaterHandlerWhicheverWayItAnswers) {
  const std::string text = pageText();
  web::Handler wrapped =
      web::withCompression(web::Handler::AtOnceOrLater([text](web::Request& r) -> web::Handler::Outcome {
        if (r.path == "/now") return page(text);
        // The text is passed as a parameter because a coroutine copies its parameters into its
        // frame. A capture would belong to this temporary lambda, which is gone before the task
        // runs.
        return [](std::string t) -> base::Task<web::Response> { co_return page(t); }(text);
      }));
  ASSERT_NE(wrapped.atOnceOrLater(), nullptr);
  web::Request now = asking("gzip");
  now.path = "/now";
  web::Handler::Outcome first = (*wrapped.atOnceOrLater())(now);
  // The answer must already be in the outcome, compressed, with no task to run. A wrapper that
  // turned each answer into a task would fail here.
  ASSERT_TRUE(std::holds_alternative<web::Response>(first));
  web::Request later = asking("gzip");
  later.path = "/later";
  web::Handler::Outcome second = (*wrapped.atOnceOrLater())(later);
  ASSERT_TRUE(std::holds_alternative<base::Task<web::Response>>(second));
  web::Response b = testsupport::runToEnd(std::get<base::Task<web::Response>>(std::move(second)));
  for (const web::Response* r : {&std::get<web::Response>(first), &b}) {
    EXPECT_EQ(r->headers.get("Content-Encoding"), "gzip");
    EXPECT_EQ(testsupport::gunzip(r->bodyBytes()), text);
  }
}

}  // namespace
