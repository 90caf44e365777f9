// Decodes a chunked body from arbitrary bytes, delivered whole, a byte at a time and in pieces of a size the
// input picks. Nothing may crash; every piece of data lies inside the input it was taken from; the outcome
// (the data, where the body ended, done or malformed) may not depend on how the bytes arrived. And a body
// this code encodes from arbitrary data, with extensions and a trailer, must decode to that data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/request_parser.hpp"

namespace {

using fuzz::check;

struct Outcome {
  web::ChunkedDecoder::Status status = web::ChunkedDecoder::Status::NeedMore;
  std::string data;
  std::size_t consumed = 0;  // bytes of the input the body took, when it is done

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Feeds `input` to a decoder `step` bytes at a time, as a connection does: unconsumed bytes stay buffered.
Outcome decode(std::string_view input, std::size_t step, std::size_t maxLine, std::size_t maxTrailer) {
  using Status = web::ChunkedDecoder::Status;
  web::ChunkedDecoder decoder(maxLine, maxTrailer);
  Outcome outcome;
  std::size_t taken = 0;    // bytes the decoder has consumed
  std::size_t arrived = 0;  // bytes handed to it so far
  while (true) {
    const std::string_view buffer = input.substr(taken, arrived - taken);
    std::size_t consumed = 0;
    std::string_view piece;
    const Status status = decoder.next(buffer, consumed, piece);
    check(consumed <= buffer.size());
    if (status == Status::Data) {
      check(!piece.empty());
      check(piece.data() >= buffer.data() && piece.data() + piece.size() <= buffer.data() + buffer.size());
      outcome.data.append(piece);
    }
    taken += consumed;
    if (status == Status::Done || status == Status::Error) {
      outcome.status = status;
      outcome.consumed = status == Status::Done ? taken : 0;
      return outcome;
    }
    if (status == Status::NeedMore) {
      if (arrived == input.size()) {
        outcome.status = Status::NeedMore;
        return outcome;
      }
      arrived += input.size() - arrived < step ? input.size() - arrived : step;
    }
  }
}

// `data` in chunks whose sizes and extensions come from `control`, then a trailer field.
std::string encode(std::string_view data, std::string_view control) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  std::size_t c = 0;
  while (!data.empty()) {
    const auto pick = control.empty() ? 7u : static_cast<unsigned char>(control[c++ % control.size()]);
    const std::size_t size = 1 + pick % 97 < data.size() ? 1 + pick % 97 : data.size();
    std::string digits;
    for (std::size_t n = size; n > 0; n /= 16) digits.insert(digits.begin(), hex[n % 16]);
    out += (pick & 0x80) ? "000" + digits : digits;
    if (pick & 0x40) out += " ;name=\"va\\\"lue\"";
    out += (pick & 0x20) ? "\n" : "\r\n";
    out.append(data.substr(0, size));
    out += "\r\n";
    data.remove_prefix(size);
  }
  out += "0\r\nTrailer-Field: x\r\n\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = bytes[0];
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  if (mode & 1) {
    const std::string body = encode(input, input.substr(0, 16));
    const Outcome outcome = decode(body, body.size(), 4096, 64 * 1024);
    check(outcome.status == web::ChunkedDecoder::Status::Done);
    check(outcome.data == input);
    check(outcome.consumed == body.size());
    return 0;
  }

  // Small limits, picked by the input, reach the over-long line and trailer paths too.
  const std::size_t maxLine = 1 + (mode >> 1) % 32;
  const std::size_t maxTrailer = (mode >> 6) == 0 ? 8 : 4096;
  const Outcome whole = decode(input, input.size(), maxLine, maxTrailer);
  check(whole.data.size() <= input.size());
  check(decode(input, 1, maxLine, maxTrailer) == whole);
  check(decode(input, 1 + mode % 13, maxLine, maxTrailer) == whole);
  return 0;
}
