/*
 * Works out how strongly a client accepts a content coding. Both acceptedWeight overloads wrap
 * their input in ListElements and hand it to weightIn, which reads each element through
 * parseElement and parseQValue and keeps the highest weights seen. A malformed element drops out
 * without spoiling the others, and weights are whole thousandths, so comparing them needs no
 * floating point.
 */
#include "web/http/accept_encoding.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "web/http/headers.hpp"
#include "web/http/list_elements.hpp"

namespace web {

namespace {

// A qvalue: "0" or "1" with up to three decimals ("0.5", "1.000"), as thousandths; empty when malformed.
std::optional<int> parseQValue(std::string_view text) noexcept {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  int thousandths = 0;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    // The first decimal counts 100 thousandths, the second 10 and the third 1: "0.25" gives 200 +
    // 50 = 250. The size limit of 5 above ends the digits before scale would reach 0.
    int scale = 100;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      thousandths += (text[i] - '0') * scale;
    }
  }
  // Keeps the result within 0 to 1000: "1.000" passes, "1.001" does not.
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// One element of Accept-Encoding: a coding and its weight ("gzip;q=0.5"); empty when malformed.
struct Element {
  std::string_view coding;
  int weight = 1000;
};

std::optional<Element> parseElement(std::string_view text) noexcept {
  Element element;
  const std::size_t semicolon = text.find(';');
  // Without a semicolon, substr(0, npos) takes the whole text, and the weight stays at its default
  // of 1000.
  element.coding = base::ascii::trimOws(text.substr(0, semicolon));
  if (element.coding.empty()) return std::nullopt;
  if (semicolon == std::string_view::npos) return element;
  // Only "q" is defined as a parameter here; anything else makes the element unreadable.
  std::string_view parameter = base::ascii::trimOws(text.substr(semicolon + 1));
  if (parameter.size() < 2 || base::ascii::lower(parameter[0]) != 'q' || parameter[1] != '=')
    return std::nullopt;
  auto weight = parseQValue(parameter.substr(2));
  if (!weight) return std::nullopt;
  element.weight = *weight;
  return element;
}

bool namesCoding(std::string_view listed, std::string_view coding) noexcept {
  if (equalsIgnoreCase(listed, coding)) return true;
  return equalsIgnoreCase(coding, "gzip") && equalsIgnoreCase(listed, "x-gzip");
}

int weightIn(ListElements elements, std::string_view coding) noexcept {
  std::optional<int> own;
  std::optional<int> star;
  while (auto text = elements.next()) {
    if (auto element = parseElement(*text)) {
      if (namesCoding(element->coding, coding)) {
        // A coding named twice is taken at its higher weight.
        if (!own || element->weight > *own) own = element->weight;
      } else if (element->coding == "*") {
        if (!star || element->weight > *star) star = element->weight;
      }
    }
  }
  // The coding's own element wins over "*" even when its weight is lower: for gzip, "gzip;q=0, *"
  // gives 0, while "br, *;q=0.5" gives 500.
  if (own) return *own;
  return star.value_or(0);
}

}  // namespace

int acceptedWeight(std::string_view acceptEncoding, std::string_view coding) noexcept {
  return weightIn(ListElements(acceptEncoding), coding);
}

int acceptedWeight(const Headers& headers, std::string_view coding) noexcept {
  return weightIn(ListElements(headers, "Accept-Encoding"), coding);
}

bool acceptsGzip(const Request& request) noexcept {
  return request.headers.has("Accept-Encoding") && acceptedWeight(request.headers, "gzip") > 0;
}

}  // namespace web
