/*
 * Loads page templates from files or memory into a set and renders them by name. parseGlob
 * collects and reads the files, then hands them to parseSources, which parses them and moves the
 * result into a SetState. From there execute looks a name up, asks the plan cache for that page's
 * plan and renders the plan's copy, not the parsed template. Failures travel back as Error values.
 */
#include "tmpl/template_set.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tmpl/analyse.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/parse.hpp"

namespace tmpl {

struct SetState {
  // Members initialise in declaration order, so templates must stay above plans: the cache is
  // built from the member, since t has been moved from by then.
  explicit SetState(TemplateMap t) : templates(std::move(t)), plans(templates) {}
  TemplateMap templates;
  PlanCache plans;
};

TemplateSet::TemplateSet(std::unique_ptr<SetState> state) : state_(std::move(state)) {}
// Defined here because unique_ptr can only delete SetState where the type is complete; the header
// just declares it.
TemplateSet::~TemplateSet() = default;

std::optional<Error> TemplateSet::execute(std::string_view name, const Value& data, std::string& out) const {
  auto it = state_->templates.find(name);
  if (it == state_->templates.end()) {
    return Error{Error::Exec, "template: \"" + std::string(name) + "\" is undefined",
                 Location{std::string(name), {}, 0, 0}};
  }
  // The constness of execute stops at the pointer state_, so the cache can still be filled from
  // here.
  const PagePlan& plan = state_->plans.planFor(*it->second);
  if (plan.error) return plan.error;
  return render(*plan.copy, data, out);
}

bool TemplateSet::has(std::string_view name) const { return state_->templates.contains(name); }

std::size_t TemplateSet::analysisCount() const { return state_->plans.analysisCount(); }

namespace {

std::string osError(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file, or the error text naming the failed operation.
std::expected<std::string, std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + osError(errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected("read " + path + ": " + osError(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::shared_ptr<const TemplateSet>, Error> parseGlob(std::string_view pattern) {
  std::string pat(pattern);
  glob_t g{};
  // Any non-zero result leaves paths empty and so ends in the no-match error; ordering is left to
  // std::sort below.
  int rc = ::glob(pat.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  if (paths.empty())
    return std::unexpected(Error{Error::Parse, "template: pattern matches no files: \"" + pat + "\"", {}});
  // Byte order of name, whatever the locale.
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& path : paths) {
    auto text = readFile(path);
    if (!text) {
      const std::string file(baseName(path));
      return std::unexpected(Error{Error::Parse, "template: " + text.error(), Location{file, file, 0, 0}});
    }
    files.emplace_back(path, std::move(*text));
  }
  return parseSources(std::move(files));
}

std::expected<std::shared_ptr<const TemplateSet>, Error> parseSources(
    std::vector<std::pair<std::string, std::string>> fileNameAndText) {
  auto templates = parseFiles(fileNameAndText);
  if (!templates) return std::unexpected(std::move(templates.error()));
  return std::make_shared<const TemplateSet>(std::make_unique<SetState>(std::move(*templates)));
}

}  // namespace tmpl
