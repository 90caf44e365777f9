#pragma once
// The header fields that answers about a file carry besides its type, kept as sets that many answers share
// (Response::sharedFields): an answer carries a pointer to its set rather than fields of its own to build,
// send one by one and free. The fixed fields are one set per kind of answer, kept for the process; a file's
// validators with them are one set per version of the file, kept in a small memo of the calling thread, and
// the answers using one keep it alive (Response::sharedFieldsOwner).

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "web/files/file_validators.hpp"
#include "web/http/shared_fields.hpp"

namespace web {

enum class FileAnswer {
  validation,  // any answer about the file, a 304 or 412 too: Cache-Control, Vary when compressible,
               // X-Content-Type-Options
  content,     // one with (part of) the file's content: those and Accept-Ranges
  gzip,        // one with its gzip form: those and Content-Encoding (always compressible)
};

// The fixed fields of an answer of `kind` about a file of a type that is `compressible` or not.
const SharedFields* fixedFileFields(FileAnswer kind, bool compressible);

// One version of a file's validators, with the sets that carry them (Last-Modified and ETag, then the fixed
// fields).
struct VersionFields {
  FileValidators validators;
  SharedFields validation;  // of a FileAnswer::validation
  SharedFields content;     // of a FileAnswer::content, with the Content-Type first
  // When the type is compressible, the same for its gzip form made here, whose entity tag is its own.
  std::string gzipTag;
  SharedFields gzipValidation;  // of a FileAnswer::validation
  SharedFields gzipContent;     // of a FileAnswer::gzip, with the Content-Type first
};

// Those of the file with stat `st`, sent as `type`, which is `compressible` or not. The memo is keyed by
// all they are made of (modification time to the nanosecond, size, type and compressibility): a file changed
// on disk has another stat, so it never gets an earlier version's. Making them took a tenth of a small
// file's answer.
std::shared_ptr<const VersionFields> versionFields(const struct stat& st, std::string_view type,
                                                   bool compressible);

}  // namespace web
