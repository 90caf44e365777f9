/*
 * Builds the header sets of file answers ahead of use and hands them out by pointer.
 * fixedFileFields serves sets without validators, made once for the process. versionFields looks
 * in the calling thread's memo and, on a miss, makes a version's tags and sets anew. Both ways end
 * in withFixedFields, so an answer gets the same fixed fields with or without validators.
 */
#include "web/files/file_fields.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "web/handlers/compression.hpp"

namespace web {

namespace {

// The arrays are indexed by a bool, false first, which makeFixedSets must follow. One gzip set is
// enough, as that form is made for compressible types alone.
struct FixedSets {
  SharedFields validation[2];  // by compressibility
  SharedFields content[2];
  SharedFields gzip;
};

// The fixed fields of a `kind` answer, after `fields` (a version's validators, or none).
Headers withFixedFields(Headers fields, FileAnswer kind, bool compressible) {
  // Kept, but checked again on every use: a changed file is never shown stale, an unchanged one costs a 304.
  fields.add("Cache-Control", "no-cache");
  // The identity form carries Vary too: a cache must know that another Accept-Encoding could have
  // brought the gzip form.
  if (compressible || kind == FileAnswer::gzip) fields.add("Vary", "Accept-Encoding");
  fields.add("X-Content-Type-Options", "nosniff");
  // A compressible type thus gets three fields for validation, four for content and five for gzip.
  if (kind == FileAnswer::validation) return fields;
  fields.add("Accept-Ranges", "bytes");
  if (kind == FileAnswer::gzip) fields.add("Content-Encoding", "gzip");
  return fields;
}

SharedFields fieldSet(Headers fields, FileAnswer kind, bool compressible) {
  return SharedFields(withFixedFields(std::move(fields), kind, compressible));
}

FixedSets makeFixedSets() {
  return FixedSets{
      {fieldSet({}, FileAnswer::validation, false), fieldSet({}, FileAnswer::validation, true)},
      {fieldSet({}, FileAnswer::content, false), fieldSet({}, FileAnswer::content, true)},
      fieldSet({}, FileAnswer::gzip, true),
  };
}

// Enough for the files a thread serves over and over; another one costs making its sets, nothing more.
constexpr std::size_t kMemoSlots = 16;

// All but `fields` is the key, compared in full on lookup. `type` is a copy because the slot
// outlives the caller's view.
struct MemoSlot {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  std::string type;
  bool compressible = false;
  std::shared_ptr<const VersionFields> fields;  // null while the slot is unused
};

// One memo per thread, so lookups and replacements need no lock.
thread_local std::array<MemoSlot, kMemoSlots> memo;

// Last-Modified and ETag of a version, with `tag` as its entity tag; after `type`'s Content-Type when given.
Headers validatorFields(const FileValidators& validators, std::string_view tag, std::string_view type = {}) {
  Headers fields;
  if (!type.empty()) fields.add("Content-Type", type);
  if (!validators.lastModifiedText.empty()) fields.add("Last-Modified", validators.lastModifiedText);
  fields.add("ETag", tag);
  return fields;
}

std::shared_ptr<const VersionFields> makeVersionFields(const struct stat& st, std::string_view type,
                                                       bool compressible) {
  // The sets below read `validators` and `gzipTag`, so both are moved away only in the final
  // statement.
  FileValidators validators = fileValidators(st);
  std::string gzipTag = compressible ? gzipEntityTag(validators.entityTag) : std::string();
  SharedFields validation =
      fieldSet(validatorFields(validators, validators.entityTag), FileAnswer::validation, compressible);
  SharedFields content =
      fieldSet(validatorFields(validators, validators.entityTag, type), FileAnswer::content, compressible);
  // The gzip form has other bytes than the file, so its sets carry their own tag; for a type that
  // isn't compressible they stay empty.
  SharedFields gzipValidation =
      compressible ? fieldSet(validatorFields(validators, gzipTag), FileAnswer::validation, true)
                   : SharedFields({});
  SharedFields gzipContent =
      compressible ? fieldSet(validatorFields(validators, gzipTag, type), FileAnswer::gzip, true)
                   : SharedFields({});
  return std::make_shared<const VersionFields>(
      VersionFields{std::move(validators), std::move(validation), std::move(content), std::move(gzipTag),
                    std::move(gzipValidation), std::move(gzipContent)});
}

}  // namespace

const SharedFields* fixedFileFields(FileAnswer kind, bool compressible) {
  // Initialised once even when threads race to the first call, and never changed after, so the
  // returned pointers can be shared across threads.
  static const FixedSets sets = makeFixedSets();
  switch (kind) {
    case FileAnswer::validation:
      return &sets.validation[compressible];
    case FileAnswer::content:
      return &sets.content[compressible];
    case FileAnswer::gzip:
      break;
  }
  return &sets.gzip;
}

std::shared_ptr<const VersionFields> versionFields(const struct stat& st, std::string_view type,
                                                   bool compressible) {
  const auto seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  const auto size = static_cast<std::int64_t>(st.st_size);
  // The mix only picks a slot, so a collision costs a rebuild and never a wrong answer. Unsigned
  // arithmetic lets the products wrap. The slot comes from bits 32 to 35, which is why the type's
  // length is shifted up: a length of 24 flips bit 35 (24 % 16 = 8).
  const std::uint64_t mix = static_cast<std::uint64_t>(seconds) * 0x9E3779B97F4A7C15u ^
                            static_cast<std::uint64_t>(nanoseconds) * 0xC2B2AE3D27D4EB4Fu ^
                            static_cast<std::uint64_t>(size) ^ (type.size() << 32);
  MemoSlot& slot = memo[(mix >> 32) % kMemoSlots];
  // The null test keeps an unused slot, whose key is all zeros, from matching. The string
  // comparison comes last, after the cheap ones.
  if (slot.fields == nullptr || slot.seconds != seconds || slot.nanoseconds != nanoseconds ||
      slot.size != size || slot.compressible != compressible || slot.type != type) {
    // The new slot is complete before it replaces the old one, so a throw while making it leaves
    // the memo as it was.
    slot = MemoSlot{seconds,           nanoseconds,  size,
                    std::string(type), compressible, makeVersionFields(st, type, compressible)};
  }
  // The caller gets its own reference: a later request may overwrite the slot while this answer is
  // still being sent.
  return slot.fields;
}

}  // namespace web
