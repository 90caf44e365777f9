#include "web/http/request_parser.hpp"

#include <array>
#include <cstring>

#include "base/ascii.hpp"

namespace web {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> tokenChars = makeTokenTable();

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

// Calls `f` with each non-empty element of a comma-separated list, trimmed.
template <class F>
void forEachElement(std::string_view list, F&& f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = base::ascii::trimOws(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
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

int parseRequestHead(std::string_view head, Request& request, RequestFraming& framing) {
  framing = RequestFraming{};
  std::size_t pos = 0;
  std::string_view line;
  if (!takeLine(head, pos, line)) return 400;

  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return 400;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return 400;
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return 400;
  if (version[5] != '1') return 505;
  request.method.assign(method);
  request.target.assign(target);
  request.version = version[7] == '0' ? 10 : 11;

  int hosts = 0;
  bool haveLength = false;
  std::uint64_t length = 0;
  bool haveCoding = false;
  bool chunkedLast = false;
  bool unsupportedCoding = false;
  bool misplacedChunked = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool otherExpectation = false;
  bool ended = false;

  while (takeLine(head, pos, line)) {
    if (line.empty()) {
      ended = true;
      break;
    }
    if (base::ascii::isOws(line.front())) return 400;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = base::ascii::trimOws(line.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return 400;
    request.headers.add(name, value);

    switch (name.size()) {
      case 4:
        if (equalsIgnoreCase(name, "Host")) ++hosts;
        break;
      case 6:
        if (equalsIgnoreCase(name, "Expect")) {
          if (equalsIgnoreCase(value, "100-continue")) {
            expectContinue = true;
          } else if (!value.empty()) {
            otherExpectation = true;
          }
        }
        break;
      case 10:
        if (equalsIgnoreCase(name, "Connection")) {
          forEachElement(value, [&](std::string_view token) {
            if (equalsIgnoreCase(token, "close")) connectionClose = true;
            if (equalsIgnoreCase(token, "keep-alive")) connectionKeepAlive = true;
          });
        }
        break;
      case 14:
        if (equalsIgnoreCase(name, "Content-Length")) {
          bool valid = true;
          int elements = 0;
          forEachElement(value, [&](std::string_view element) {
            std::uint64_t n = 0;
            ++elements;
            if (!parseDecimal(element, n) || (haveLength && n != length)) valid = false;
            haveLength = true;
            length = n;
          });
          if (!valid || elements == 0) return 400;
        }
        break;
      case 17:
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
          haveCoding = true;
          forEachElement(value, [&](std::string_view coding) {
            if (chunkedLast) misplacedChunked = true;
            if (equalsIgnoreCase(coding, "chunked")) {
              chunkedLast = true;
            } else {
              unsupportedCoding = true;
              chunkedLast = false;
            }
          });
        }
        break;
      default:
        break;
    }
  }
  if (!ended) return 400;
  if (hosts > 1 || (request.version == 11 && hosts == 0)) return 400;
  if (haveCoding) {
    if (unsupportedCoding) return 501;
    if (!chunkedLast || misplacedChunked) return 400;
    framing.body = RequestFraming::Body::Chunked;
    // A length beside a coding, or a coding in HTTP/1.0, can be read two ways: serve it, then close.
    framing.closeAfter = haveLength || request.version == 10;
  } else if (haveLength && length > 0) {
    framing.body = RequestFraming::Body::Length;
    framing.contentLength = length;
  }
  if (otherExpectation) return 417;
  framing.expectContinue = expectContinue && request.version == 11;
  framing.keepAlive = request.version == 11 ? !connectionClose : (connectionKeepAlive && !connectionClose);
  return 0;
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
