#pragma once
// The escaping analysis: walks a page from the start context, chooses each
// action's escaper chain, rewrites literal text, and makes one analysed copy
// per (template, start context). Plans are cached for the life of the set,
// failures as well as successes.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/context.hpp"
#include "tmpl/error.hpp"
#include "tmpl/escapers.hpp"
#include "tmpl/parse.hpp"

namespace tmpl {

struct AnalysedCopy;

// What the analysis decided for one Text, Action or Call node of a template, in
// one start context.
struct NodePlan {
  std::string text;                      // Text: the literal rewritten for its context
  std::vector<Escaper> chain;            // Action: the escapers, first to last
  bool emitNothing = false;              // Action: in a comment, the value is dropped
  const AnalysedCopy* callee = nullptr;  // Call: the callee's copy for the call's context
};

// A template analysed from one start context; immutable once committed.
struct AnalysedCopy {
  const Template* tmpl = nullptr;
  std::vector<NodePlan> slots;  // indexed by Node::slot
  Context end;
};

// The analysed page or its escaping error.
struct PagePlan {
  const AnalysedCopy* copy = nullptr;
  std::optional<Error> error;
};

class PlanCache {
 public:
  explicit PlanCache(const TemplateMap& templates);
  ~PlanCache();

  // The plan of `page` started in plain text, analysed on the first call under
  // the lock and cached; later calls read it without locking. Thread-safe.
  const PagePlan& planFor(const Template& page) const;
  // How many page analyses have run. Thread-safe.
  std::size_t analysisCount() const { return analyses_.load(); }

 private:
  const TemplateMap& templates_;
  mutable std::map<const Template*, std::atomic<const PagePlan*>> published_;  // keys fixed at construction
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<PagePlan>> pages_;                              // guarded by mu_
  mutable std::map<std::string, std::unique_ptr<AnalysedCopy>, std::less<>> copies_;  // guarded by mu_
  mutable std::atomic<std::size_t> analyses_{0};
};

}  // namespace tmpl
