/*
 * Maps each way a request head can be refused to the status sent back, a readable text and a
 * one-word log name. The three functions are independent lookups that switch on the same enum and
 * share no state. None of the switches has a default, so a compiler that warns about unhandled
 * enumerators points at each of them when one is added. The return after each switch covers
 * whatever gets past the cases.
 */
#include "web/http/head_error.hpp"

namespace web {

// Only errors with a more exact status than 400 return from inside the switch; the others break to
// the return at the end. TooManyFields gives 431, for example, while DuplicateHost breaks out and
// gives 400. A new status here must also join the list that the header gives callers.
int headErrorStatus(HeadError error) noexcept {
  switch (error) {
    case HeadError::UnsupportedVersion:
      return 505;  // RFC 9110 §15.6.6
    case HeadError::TooManyFields:
    case HeadError::HeadTooLarge:
      return 431;  // RFC 6585 §5
    case HeadError::UnsupportedTransferCoding:
      return 501;  // RFC 9112 §6.1
    case HeadError::UnsupportedExpectation:
      return 417;  // RFC 9110 §10.1.1
    // Listing these keeps the switch complete: a default in their place would silently give 400 to
    // an enumerator added later.
    case HeadError::MalformedRequestLine:
    case HeadError::InvalidMethod:
    case HeadError::InvalidTarget:
    case HeadError::MalformedVersion:
    case HeadError::MalformedField:
    case HeadError::InvalidFieldValue:
    case HeadError::ObsoleteLineFolding:
    case HeadError::UnterminatedHead:
    case HeadError::MissingHost:
    case HeadError::DuplicateHost:
    case HeadError::InvalidHost:
    case HeadError::InvalidContentLength:
    case HeadError::ConflictingContentLength:
    case HeadError::ChunkedNotFinal:
      break;
  }
  // Reached by the cases that break, and by a value that is no enumerator, which would otherwise
  // run off the end of the function.
  return 400;
}

// The views point at string literals, so they stay valid for the life of the program and a caller
// needs no copy.
std::string_view headErrorText(HeadError error) noexcept {
  switch (error) {
    case HeadError::MalformedRequestLine:
      return "malformed request line";
    case HeadError::InvalidMethod:
      return "invalid method";
    case HeadError::InvalidTarget:
      return "invalid request target";
    case HeadError::MalformedVersion:
      return "malformed HTTP version";
    case HeadError::UnsupportedVersion:
      return "unsupported HTTP version";
    case HeadError::MalformedField:
      return "malformed header field";
    case HeadError::InvalidFieldValue:
      return "invalid header field value";
    case HeadError::ObsoleteLineFolding:
      return "obsolete line folding";
    case HeadError::UnterminatedHead:
      return "unterminated request head";
    case HeadError::TooManyFields:
      return "too many header fields";
    case HeadError::HeadTooLarge:
      return "request head too large";
    case HeadError::MissingHost:
      return "missing Host";
    case HeadError::DuplicateHost:
      return "more than one Host";
    case HeadError::InvalidHost:
      return "invalid Host value";
    case HeadError::InvalidContentLength:
      return "invalid Content-Length";
    case HeadError::ConflictingContentLength:
      return "conflicting Content-Length values";
    case HeadError::UnsupportedTransferCoding:
      return "unsupported transfer coding";
    case HeadError::ChunkedNotFinal:
      return "chunked is not the final transfer coding";
    case HeadError::UnsupportedExpectation:
      return "unsupported expectation";
  }
  // Not reached for an enumerator, as each has its case above.
  return "malformed request head";
}

// Each name is the enumerator in snake case, MissingHost giving missing_host. Keep them distinct,
// or the log can't tell the errors apart.
std::string_view headErrorName(HeadError error) noexcept {
  switch (error) {
    case HeadError::MalformedRequestLine:
      return "malformed_request_line";
    case HeadError::InvalidMethod:
      return "invalid_method";
    case HeadError::InvalidTarget:
      return "invalid_target";
    case HeadError::MalformedVersion:
      return "malformed_version";
    case HeadError::UnsupportedVersion:
      return "unsupported_version";
    case HeadError::MalformedField:
      return "malformed_field";
    case HeadError::InvalidFieldValue:
      return "invalid_field_value";
    case HeadError::ObsoleteLineFolding:
      return "obsolete_line_folding";
    case HeadError::UnterminatedHead:
      return "unterminated_head";
    case HeadError::TooManyFields:
      return "too_many_fields";
    case HeadError::HeadTooLarge:
      return "head_too_large";
    case HeadError::MissingHost:
      return "missing_host";
    case HeadError::DuplicateHost:
      return "duplicate_host";
    case HeadError::InvalidHost:
      return "invalid_host";
    case HeadError::InvalidContentLength:
      return "invalid_content_length";
    case HeadError::ConflictingContentLength:
      return "conflicting_content_length";
    case HeadError::UnsupportedTransferCoding:
      return "unsupported_transfer_coding";
    case HeadError::ChunkedNotFinal:
      return "chunked_not_final";
    case HeadError::UnsupportedExpectation:
      return "unsupported_expectation";
  }
  return "malformed_head";
}

}  // namespace web
