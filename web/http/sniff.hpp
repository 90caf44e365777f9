#pragma once
// Content type of a body whose type nobody declared, found from its first bytes.

#include <cstddef>
#include <string_view>

namespace web {

// How many leading bytes the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of `data` by the WHATWG MIME Sniffing rules for a resource of unknown type (scriptable
// types allowed), looking at no more than its first `kSniffLength` bytes: HTML, XML, PDF, PostScript, text
// with a byte order mark, images, audio and video, fonts, archives and WebAssembly by their kSignatures, then
// "text/plain; charset=utf-8" for data without binary bytes and "application/octet-stream" for the rest.
// The result points at static text. Thread-safe.
std::string_view sniffContentType(std::string_view data) noexcept;

}  // namespace web
