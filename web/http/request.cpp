/*
 * Hands the read to the request's BodyReader, or gives an empty string without one.
 */
#include "web/http/request.hpp"

namespace web {

Task<std::expected<std::string, std::string>> Request::readBody(std::size_t limit) const {
  if (body == nullptr) co_return std::string();
  co_return co_await body->readAll(limit);
}

}  // namespace web
