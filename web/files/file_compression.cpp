/*
 * Gzips a file's content read through its open descriptor and puts the bytes in the shared cache
 * when the file held still meanwhile. compressFile does this on whichever thread calls it;
 * startCompression wraps it in a job for the pool and returns the PendingForm that job will
 * finish. awaitForm then suspends the request's coroutine until the result arrives, and the two
 * sides may reach the PendingForm in either order.
 */
#include "web/files/file_compression.hpp"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <utility>

#include "web/handlers/compression.hpp"

namespace web {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool sameContentIdentity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_ctim, b.st_ctim) && sameTime(a.st_mtim, b.st_mtim);
}

}  // namespace

FormResult compressFile(const OpenFile& file, const std::string& key, CompressedBodies& forms) noexcept {
  try {
    struct timespec startedAt {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &startedAt);
    // The size is the one seen when the file was opened, so a shorter read shows below as a
    // mismatch and the form isn't kept.
    const auto size = static_cast<std::size_t>(file.st.st_size);
    auto content = readUpTo(file.handle.get(), size);
    if (!content) return std::unexpected(content.error());
    auto gzipped = gzipCompress(*content);
    if (!gzipped) return std::unexpected(ENOMEM);
    auto form = std::make_shared<const std::string>(std::move(*gzipped));
    // A file that changed while it was read is sent as read, but not kept under the old key.
    struct stat after {};
    // The fstat has to follow the read: only then does a write made during the read show in the
    // times compared.
    if (content->size() == size && ::fstat(file.handle.get(), &after) == 0 &&
        mayKeepForm(file.st, after, startedAt))
      forms.insert(key, form);
    return form;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

std::string compressedFormKey(const std::string& path, const struct stat& st) {
  std::string key;
  // Seven numbers of at most 16 hex digits, each with its dot, after the path and one NUL.
  key.reserve(path.size() + 1 + 7 * 17);
  key.append(path);
  // No path given to open holds a NUL, so the path's end can't be confused with the numbers.
  key.push_back('\0');
  for (auto n :
       {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_ctim.tv_sec),
        static_cast<unsigned long long>(st.st_ctim.tv_nsec),
        static_cast<unsigned long long>(st.st_mtim.tv_sec),
        static_cast<unsigned long long>(st.st_mtim.tv_nsec)}) {
    char digits[17];
    // The dot keeps neighbours apart: 1 and 0x23 give "1.23.", 0x12 and 3 give "12.3.".
    key.append(digits, std::to_chars(digits, digits + 16, n, 16).ptr);
    key.push_back('.');
  }
  return key;
}

bool mayKeepForm(const struct stat& before, const struct stat& after,
                 const struct timespec& startedAt) noexcept {
  // Strictly before: a change stamped with the very tick of `startedAt` keeps the form out.
  // `web::` is needed because the parameter hides the function.
  return sameContentIdentity(before, after) && web::before(after.st_ctim, startedAt);
}

void PendingForm::finish(FormResult result) {
  base::Report<FormResult> report;
  {
    std::lock_guard lock(mutex_);
    if (!report_) {
      result_.emplace(std::move(result));
      return;
    }
    report = std::move(report_);
  }
  // Called with the mutex released, since the callback may run arbitrary code.
  report(std::move(result));
}

void PendingForm::whenDone(base::Report<FormResult> report) {
  std::optional<FormResult> result;
  {
    std::lock_guard lock(mutex_);
    if (!result_) {
      report_ = std::move(report);
      return;
    }
    // Moving the value out leaves the optional engaged, so a form serves one whenDone call.
    result = std::move(result_);
  }
  report(std::move(*result));
}

std::shared_ptr<PendingForm> startCompression(base::WorkPool& pool, std::shared_ptr<const OpenFile> file,
                                              std::string key, std::shared_ptr<CompressedBodies> forms) {
  auto pending = std::make_shared<PendingForm>();
  // The descriptor may serve this turn's other requests meanwhile: pread never moves its offset.
  auto work = [pending, file = std::move(file), key = std::move(key), forms = std::move(forms)]() noexcept {
    pending->finish(compressFile(*file, key, *forms));
  };
  if (!pool.trySubmit(std::move(work))) return nullptr;
  return pending;
}

base::Task<FormResult> awaitForm(std::shared_ptr<PendingForm> pending) {
  // The callback holds its own reference, and `pending` is taken by value so that the coroutine's
  // frame owns it across the suspension.
  std::function<void(base::Report<FormResult>)> start = [pending](base::Report<FormResult> report) {
    pending->whenDone(std::move(report));
  };
  base::Task<FormResult> waiting = base::awaitCallback<FormResult>(std::move(start));
  co_return co_await waiting;
}

}  // namespace web
