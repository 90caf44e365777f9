#include "page_validators.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "web/files/conditional.hpp"
#include "web/handlers/compression.hpp"

namespace {

// A body a thread tagged lately, kept so that the same remembered page is not hashed on every request. As
// many as a site has pages asked for over and over.
constexpr std::size_t kTaggedBodies = 8;

struct TaggedBody {
  std::shared_ptr<const std::string> body;
  std::string tag;
};

std::string tagOf(std::string_view body) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%zx-%zx\"", body.size(), std::hash<std::string_view>{}(body));
  return text;
}

// The tag of `response`'s body; a shared body (a remembered page) is looked up before it is hashed.
std::string bodyTag(const web::Response& response) {
  if (!response.sharedBody) return tagOf(response.body);
  thread_local std::array<TaggedBody, kTaggedBodies> recent;
  thread_local std::size_t next = 0;
  for (const TaggedBody& known : recent)
    if (known.body == response.sharedBody) return known.tag;
  TaggedBody& slot = recent[next++ % kTaggedBodies];
  slot = {response.sharedBody, tagOf(*response.sharedBody)};
  return slot.tag;
}

}  // namespace

void validateByBody(const web::Request& request, web::Response& response) {
  if (response.status != 200 || response.file || response.field("ETag")) return;
  if (request.method != "GET" && request.method != "HEAD") return;
  const std::string tag = bodyTag(response);
  response.headers.set("ETag", tag);
  const auto wanted = request.headers.get("If-None-Match");
  if (!wanted) return;
  const std::string gzipTag = web::gzipEntityTag(tag);
  const bool plain = web::entityTagListMatches(*wanted, tag, web::TagComparison::weak);
  if (!plain && !web::entityTagListMatches(*wanted, gzipTag, web::TagComparison::weak)) return;
  response.status = 304;
  response.body.clear();
  response.sharedBody.reset();
  response.headers.remove("Content-Type");
  // The compression outside sees no body and leaves these alone: they must say what the 200 would.
  if (!plain) response.headers.set("ETag", gzipTag);
  web::addVaryAcceptEncoding(response.headers);
}
