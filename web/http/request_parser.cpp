#include "web/http/request_parser.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "web/http/host.hpp"
#include "web/http/list_elements.hpp"

namespace web {

namespace {

constexpr base::ascii::ByteSet tokenChars = base::ascii::alphanumericAnd("!#$%&'*+-.^_`|~");

bool isToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Field values may hold visible bytes, obs-text, spaces and tabs, but no other control byte.
bool isFieldValue(std::string_view s) noexcept {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Calls `f` with each element of one line of a list field. Each line of a framing field is taken as it
// comes, which counts every line; a comma splits even between quotes, as proxies split these.
template <class F>
void forEachElement(std::string_view list, F&& f) {
  ListElements elements(list, QuotedCommas::split);
  while (auto element = elements.next()) f(*element);
}

bool parseDecimal(std::string_view s, std::uint64_t& value) noexcept {
  if (s.empty() || s.size() > 18) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// The chunk size from a chunk-size line (extensions are ignored); false when malformed.
bool parseChunkSize(std::string_view line, std::uint64_t& size) noexcept {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size() && base::ascii::hexValue(line[i]) >= 0; ++i) {
    if (i >= 15) return false;  // keeps the size far from overflow
    size = size * 16 + static_cast<unsigned>(base::ascii::hexValue(line[i]));
  }
  if (i == 0) return false;
  while (i < line.size() && base::ascii::isOws(line[i])) ++i;
  if (i == line.size()) return true;
  if (line[i] != ';') return false;
  return isFieldValue(line.substr(i));
}

// Takes the next line (without its CR LF, or a bare LF) from `text` at `pos`.
bool takeLine(std::string_view text, std::size_t& pos, std::string_view& line) noexcept {
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = text.substr(pos, nl - pos);
  pos = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

std::size_t HeadScanner::scan(std::string_view data) noexcept {
  while (lineStart_ < data.size()) {
    const void* found = std::memchr(data.data() + lineStart_, '\n', data.size() - lineStart_);
    if (found == nullptr) return 0;
    std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    std::size_t lineLength = nl - lineStart_;
    if (lineLength == 0 || (lineLength == 1 && data[lineStart_] == '\r')) {
      lineStart_ = 0;
      return nl + 1;
    }
    lineStart_ = nl + 1;
  }
  return 0;
}

namespace {

// The request line, RFC 9112 §3: method SP request-target SP HTTP-version.
std::expected<void, HeadError> parseRequestLine(std::string_view line, Request& request) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected(HeadError::MalformedRequestLine);
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(HeadError::MalformedRequestLine);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // RFC 9110 §9.1: method = token.
  if (!isToken(method)) return std::unexpected(HeadError::InvalidMethod);
  // RFC 9112 §3.2: no form of request-target has white space, a control byte or a fragment.
  if (target.empty()) return std::unexpected(HeadError::InvalidTarget);
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '#') return std::unexpected(HeadError::InvalidTarget);
  }
  // RFC 9112 §2.3: HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return std::unexpected(HeadError::MalformedVersion);
  // RFC 9110 §15.6.6: 505 for a major version the server doesn't support.
  if (version[5] != '1') return std::unexpected(HeadError::UnsupportedVersion);
  request.method.assign(method);
  request.target.assign(target);
  request.version = version[7] == '0' ? 10 : 11;
  return {};
}

struct FieldLine {
  std::string_view name;
  std::string_view value;
};

// A field line, RFC 9112 §5: field-name ":" OWS field-value OWS.
std::expected<FieldLine, HeadError> parseFieldLine(std::string_view line) {
  // RFC 9112 §5.2: a line that starts with white space continues the previous one (obs-fold); a server
  // rejects it. This also covers white space between the request line and the first field (§2.2).
  if (base::ascii::isOws(line.front())) return std::unexpected(HeadError::ObsoleteLineFolding);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::unexpected(HeadError::MalformedField);
  FieldLine field{line.substr(0, colon), base::ascii::trimOws(line.substr(colon + 1))};
  // RFC 9112 §5.1: no white space between the name and the colon, so a name that isn't a token is refused.
  if (!isToken(field.name)) return std::unexpected(HeadError::MalformedField);
  // RFC 9110 §5.5: a value holding CR, LF, NUL or another control byte is refused.
  if (!isFieldValue(field.value)) return std::unexpected(HeadError::InvalidFieldValue);
  return field;
}

// The fields that frame the message and the connection.
enum class FramingField : std::uint8_t { Other, Host, ContentLength, TransferEncoding, Connection, Expect };

FramingField classify(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, FramingField> known[] = {
      {"Host", FramingField::Host},
      {"Content-Length", FramingField::ContentLength},
      {"Transfer-Encoding", FramingField::TransferEncoding},
      {"Connection", FramingField::Connection},
      {"Expect", FramingField::Expect},
  };
  for (const auto& [text, field] : known)
    if (equalsIgnoreCase(name, text)) return field;
  return FramingField::Other;
}

// What the framing fields say, gathered line by line, then judged as a whole.
class FramingFields {
 public:
  std::expected<void, HeadError> note(std::string_view name, std::string_view value);
  std::expected<void, HeadError> judge(unsigned version, RequestFraming& framing) const;

 private:
  struct {
    int lines = 0;
    bool valid = true;
  } host_;
  std::optional<std::uint64_t> contentLength_;
  struct {
    bool present = false;
    int chunked = 0;
    bool other = false;
  } codings_;
  struct {
    bool close = false;
    bool keepAlive = false;
  } connection_;
  struct {
    bool continue100 = false;
    bool other = false;
  } expect_;
};

std::expected<void, HeadError> FramingFields::note(std::string_view name, std::string_view value) {
  switch (classify(name)) {
    case FramingField::Host:
      ++host_.lines;
      if (!isValidHostValue(value)) host_.valid = false;
      break;
    case FramingField::ContentLength: {
      // RFC 9110 §8.6 and RFC 9112 §6.3 (5): a list of one repeated length is that length; anything else
      // makes the length unknowable and the head is refused.
      int elements = 0;
      std::optional<HeadError> failure;
      forEachElement(value, [&](std::string_view element) {
        ++elements;
        std::uint64_t n = 0;
        if (!parseDecimal(element, n)) {
          failure = failure.value_or(HeadError::InvalidContentLength);
        } else if (contentLength_ && *contentLength_ != n) {
          failure = failure.value_or(HeadError::ConflictingContentLength);
        }
        contentLength_ = n;
      });
      if (failure) return std::unexpected(*failure);
      if (elements == 0) return std::unexpected(HeadError::InvalidContentLength);
      break;
    }
    case FramingField::TransferEncoding:
      codings_.present = true;
      forEachElement(value, [&](std::string_view coding) {
        if (equalsIgnoreCase(coding, "chunked")) {
          ++codings_.chunked;
        } else {
          codings_.other = true;
        }
      });
      break;
    case FramingField::Connection:
      forEachElement(value, [&](std::string_view option) {
        if (equalsIgnoreCase(option, "close")) connection_.close = true;
        if (equalsIgnoreCase(option, "keep-alive")) connection_.keepAlive = true;
      });
      break;
    case FramingField::Expect:
      if (equalsIgnoreCase(value, "100-continue")) {
        expect_.continue100 = true;
      } else if (!value.empty()) {
        expect_.other = true;
      }
      break;
    case FramingField::Other:
      break;
  }
  return {};
}

std::expected<void, HeadError> FramingFields::judge(unsigned version, RequestFraming& framing) const {
  // RFC 9112 §3.2: 400 for an HTTP/1.1 request without Host, for more than one Host line and for an
  // invalid Host value.
  if (host_.lines > 1) return std::unexpected(HeadError::DuplicateHost);
  if (version == 11 && host_.lines == 0) return std::unexpected(HeadError::MissingHost);
  if (!host_.valid) return std::unexpected(HeadError::InvalidHost);
  if (codings_.present) {
    // RFC 9112 §6.1: a coding the server doesn't know gets 501; §6.3 (4): without chunked as the final
    // coding (and only there) the length can't be known, so 400.
    if (codings_.other) return std::unexpected(HeadError::UnsupportedTransferCoding);
    if (codings_.chunked != 1) return std::unexpected(HeadError::ChunkedNotFinal);
    framing.body = RequestFraming::Body::Chunked;
    // RFC 9112 §6.3 (3): a Content-Length beside Transfer-Encoding may be an attempt at smuggling, and
    // §6.1: Transfer-Encoding in HTTP/1.0 means faulty framing; either way the coding frames this message
    // and the connection closes after the answer.
    framing.closeAfter = contentLength_.has_value() || version == 10;
  } else if (contentLength_ && *contentLength_ > 0) {
    // RFC 9112 §6.3 (5) and (6): a valid Content-Length frames the body; without one, a request has none.
    framing.body = RequestFraming::Body::Length;
    framing.contentLength = *contentLength_;
  }
  // RFC 9110 §10.1.1: 417 for an expectation other than 100-continue, which an HTTP/1.0 request can't make.
  if (expect_.other) return std::unexpected(HeadError::UnsupportedExpectation);
  framing.expectContinue = expect_.continue100 && version == 11;
  // RFC 9112 §9.3: HTTP/1.1 stays open unless "close"; HTTP/1.0 closes unless "keep-alive".
  framing.keepAlive = version == 11 ? !connection_.close : (connection_.keepAlive && !connection_.close);
  return {};
}

}  // namespace

std::expected<void, HeadError> parseRequestHead(std::string_view head, Request& request,
                                                RequestFraming& framing, std::size_t maxFields) {
  framing = RequestFraming{};
  std::size_t pos = 0;
  std::string_view line;
  if (!takeLine(head, pos, line)) return std::unexpected(HeadError::UnterminatedHead);
  if (auto parsed = parseRequestLine(line, request); !parsed) return parsed;

  FramingFields framingFields;
  std::size_t fields = 0;
  for (;;) {
    if (!takeLine(head, pos, line)) return std::unexpected(HeadError::UnterminatedHead);
    if (line.empty()) break;
    if (++fields > maxFields) return std::unexpected(HeadError::TooManyFields);
    auto field = parseFieldLine(line);
    if (!field) return std::unexpected(field.error());
    request.headers.add(field->name, field->value);
    if (auto noted = framingFields.note(field->name, field->value); !noted) return noted;
  }
  return framingFields.judge(request.version, framing);
}

// The next line at `pos`, like takeLine; a line still incomplete is searched for its end only in the bytes
// that arrived since the last call, so a line trickled in byte by byte costs linear time.
bool ChunkedDecoder::takeLine(std::string_view input, std::size_t& pos, std::string_view& line) noexcept {
  std::size_t from = pos + searched_;
  if (from > input.size()) from = input.size();
  std::size_t nl = input.find('\n', from);
  if (nl == std::string_view::npos) {
    searched_ = input.size() - pos;
    return false;
  }
  line = input.substr(pos, nl - pos);
  pos = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::next(std::string_view input, std::size_t& consumed,
                                            std::string_view& data) noexcept {
  consumed = 0;
  std::string_view line;
  for (;;) {
    std::size_t available = input.size() - consumed;
    switch (state_) {
      case State::Size: {
        std::size_t start = consumed;
        if (!takeLine(input, consumed, line)) {
          if (available > maxLine_) state_ = State::Error;
          return state_ == State::Error ? Status::Error : Status::NeedMore;
        }
        searched_ = 0;
        if (consumed - start > maxLine_ || !parseChunkSize(line, remaining_)) {
          state_ = State::Error;
          return Status::Error;
        }
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        trailerBytes_ = 0;
        break;
      }
      case State::Data: {
        if (available == 0) return Status::NeedMore;
        std::size_t n = available < remaining_ ? available : static_cast<std::size_t>(remaining_);
        data = input.substr(consumed, n);
        consumed += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        return Status::Data;
      }
      case State::DataEnd:
        if (available == 0) return Status::NeedMore;
        if (input[consumed] == '\n') {
          consumed += 1;
        } else if (input[consumed] == '\r') {
          if (available < 2) return Status::NeedMore;
          if (input[consumed + 1] != '\n') {
            state_ = State::Error;
            return Status::Error;
          }
          consumed += 2;
        } else {
          state_ = State::Error;
          return Status::Error;
        }
        state_ = State::Size;
        break;
      case State::Trailer: {
        std::size_t start = consumed;
        if (!takeLine(input, consumed, line)) {
          if (trailerBytes_ + available > maxTrailer_) state_ = State::Error;
          return state_ == State::Error ? Status::Error : Status::NeedMore;
        }
        searched_ = 0;
        trailerBytes_ += consumed - start;
        if (trailerBytes_ > maxTrailer_) {
          state_ = State::Error;
          return Status::Error;
        }
        if (line.empty()) {
          state_ = State::Done;
          return Status::Done;
        }
        break;
      }
      case State::Done:
        return Status::Done;
      case State::Error:
        return Status::Error;
    }
  }
}

}  // namespace web
