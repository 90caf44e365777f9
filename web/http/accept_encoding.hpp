#pragma once
// What a client's Accept-Encoding field accepts, by the q-values of RFC 9110 §12.5.3.

#include <string_view>

#include "web/http/request.hpp"

namespace web {

// The weight (0 to 1000, thousandths of the q-value) an Accept-Encoding field value gives `coding` ("gzip"),
// by its own element ("x-gzip" counts as "gzip") or else by "*"; 0 when it isn't accepted. Malformed elements
// are skipped. Works on any bytes.
int acceptedWeight(std::string_view acceptEncoding, std::string_view coding) noexcept;
// The same over every Accept-Encoding line of `headers`, taken as one list.
int acceptedWeight(const Headers& headers, std::string_view coding) noexcept;

// Whether `request` lets the answer be sent with gzip: an Accept-Encoding field that gives it a weight above
// 0, every line of the field counting. A request without the field gets the identity form, as most servers
// do.
bool acceptsGzip(const Request& request) noexcept;

}  // namespace web
