#include "tmpl/analyse.hpp"

#include "tmpl/chain.hpp"
#include "tmpl/scan.hpp"

namespace tmpl {

namespace {

using CopyMap = std::map<std::string, std::unique_ptr<AnalysedCopy>, std::less<>>;

// Nested calls and branches met while analysing one page, and nodes walked in all: beyond these the page is
// refused, so that calls which keep changing context (a `{` count inside `${`) or stacked second passes
// cannot exhaust the stack or stall a request.
constexpr int kMaxAnalysisDepth = 1000;
constexpr long kMaxAnalysisSteps = 1'000'000;

std::string copyKey(std::string_view name, const Context& c) {
  std::string key(name);
  key += '\0';
  key += c.str();
  return key;
}

struct Failure {
  const Template* where;
  Position at;
  std::string description;
};

// One page's analysis. New copies go to a scratch map and reach the shared
// cache only when the whole page succeeds, so a failure leaves nothing
// half-made behind.
class Analyser {
 public:
  Analyser(const TemplateMap& templates, const CopyMap& committed)
      : templates_(templates), committed_(committed) {}

  // Analyses `page` from the start context; on success the copy for it.
  const AnalysedCopy* analysePage(const Template& page) {
    Context start{};
    const AnalysedCopy* copy = nullptr;
    Context end = enter(page, start, copy, page, startOf(page));
    if (end.state == State::Error) return nullptr;
    if (auto err = endOfPageError(end)) {
      failure_ = Failure{&page, startOf(page), *err};
      return nullptr;
    }
    return copy;
  }

  const Failure& failure() const { return *failure_; }
  CopyMap takeScratch() { return std::move(scratch_); }

 private:
  struct Pending {
    Context guess;
    bool recursed = false;
  };

  static Position startOf(const Template& t) { return {t.line, t.column}; }
  static Position startOf(const Node& n) { return {n.line, n.column}; }

  Context fail(const Template& where, Position at, std::string description) {
    if (!failure_) failure_ = Failure{&where, at, description};
    return errorContext(std::move(description));
  }

  // The output context of `callee` started at `c`, finding or making its copy
  // (returned in `copy`).
  Context enter(const Template& callee, const Context& c, const AnalysedCopy*& copy, const Template& caller,
                Position at) {
    std::string key = copyKey(callee.name, c);
    if (auto it = committed_.find(key); it != committed_.end()) {
      copy = it->second.get();
      return it->second->end;
    }
    if (auto it = scratch_.find(key); it != scratch_.end()) {
      copy = it->second.get();
      if (auto p = pending_.find(key); p != pending_.end()) {
        p->second.recursed = true;
        return p->second.guess;
      }
      return it->second->end;
    }
    if (depth_ >= kMaxAnalysisDepth) {
      return fail(caller, at, "exceeded maximum template depth (" + std::to_string(kMaxAnalysisDepth) + ")");
    }
    // First guess: the template ends where it starts. A recursive call takes
    // the guess; if the result differs, a second pass starts from the result
    // and must confirm it.
    std::size_t mark = order_.size();
    bool recursed = false;
    Context first = pass(callee, c, c, key, copy, recursed);
    if (first.state == State::Error || !recursed || first == c) return first;
    rollback(mark);
    Context second = pass(callee, c, first, key, copy, recursed);
    if (second.state == State::Error || (recursed && !(second == first))) {
      failure_ = Failure{&caller, at, "cannot compute output context for template " + callee.name};
      return errorContext(failure_->description);
    }
    return second;
  }

  Context pass(const Template& t, const Context& start, const Context& guess, const std::string& key,
               const AnalysedCopy*& copy, bool& recursed) {
    auto made = std::make_unique<AnalysedCopy>();
    made->tmpl = &t;
    made->slots.resize(static_cast<std::size_t>(t.slotCount));
    AnalysedCopy& d = *made;
    scratch_[key] = std::move(made);
    order_.push_back(key);
    pending_[key] = Pending{guess, false};
    ++depth_;
    Context end = walk(t, d, t.root, start);
    --depth_;
    recursed = pending_[key].recursed;
    pending_.erase(key);
    d.end = end;
    copy = &d;
    return end;
  }

  // Drops the copies made since `mark`: they were built on a guess proved
  // wrong.
  void rollback(std::size_t mark) {
    while (order_.size() > mark) {
      scratch_.erase(order_.back());
      pending_.erase(order_.back());
      order_.pop_back();
    }
  }

  Context walk(const Template& t, AnalysedCopy& d, const std::vector<Node>& list, Context c) {
    for (const Node& n : list) {
      if (++steps_ > kMaxAnalysisSteps) return fail(t, startOf(n), "template too complex to escape");
      c = walkNode(t, d, n, std::move(c));
      if (c.state == State::Error) return c;
    }
    return c;
  }

  Context walkNode(const Template& t, AnalysedCopy& d, const Node& n, Context c) {
    switch (n.kind) {
      case Node::Text: {
        ScanResult r = contextAfterText(c, n.text);
        if (r.after.state == State::Error) return fail(t, startOf(n), r.after.err);
        d.slots[n.slot].text = std::move(r.output);
        return std::move(r.after);
      }
      case Node::Action: {
        auto plan = planAction(c, actionSource(n));
        if (!plan) return fail(t, startOf(n), plan.error());
        NodePlan& slot = d.slots[n.slot];
        slot.chain = std::move(plan->chain);
        slot.emitNothing = plan->emitNothing;
        if (plan->after.state == State::Error) return fail(t, startOf(n), plan->after.err);
        return std::move(plan->after);
      }
      case Node::If:
      case Node::With: {
        if (depth_ >= kMaxAnalysisDepth) {
          return fail(t, startOf(n),
                      "exceeded maximum template depth (" + std::to_string(kMaxAnalysisDepth) + ")");
        }
        ++depth_;
        Context a = walk(t, d, n.body, c);
        Context b = a.state == State::Error ? a : walk(t, d, n.elseBody, c);
        --depth_;
        if (a.state == State::Error) return a;
        if (b.state == State::Error) return b;
        Context joined = join(a, b, n.kind == Node::If ? "if" : "with");
        if (joined.state == State::Error) return fail(t, startOf(n), joined.err);
        return joined;
      }
      case Node::Call: {
        auto it = templates_.find(n.text);
        if (it == templates_.end()) return fail(t, startOf(n), "no such template \"" + n.text + "\"");
        const AnalysedCopy* copy = nullptr;
        Context out = enter(*it->second, c, copy, t, startOf(n));
        d.slots[n.slot].callee = copy;
        return out;
      }
    }
    return c;
  }

  const TemplateMap& templates_;
  const CopyMap& committed_;
  CopyMap scratch_;
  std::vector<std::string> order_;  // scratch keys in order of making, for rollback
  std::map<std::string, Pending, std::less<>> pending_;
  std::optional<Failure> failure_;
  int depth_ = 0;
  long steps_ = 0;
};

}  // namespace

PlanCache::PlanCache(const TemplateMap& templates) : templates_(templates) {
  for (const auto& [name, t] : templates) published_.try_emplace(t.get(), nullptr);
}

PlanCache::~PlanCache() = default;

const PagePlan& PlanCache::planFor(const Template& page) const {
  std::atomic<const PagePlan*>& slot = published_.at(&page);
  if (const PagePlan* p = slot.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(mu_);
  if (const PagePlan* p = slot.load(std::memory_order_acquire)) return *p;
  ++analyses_;
  Analyser analyser(templates_, copies_);
  auto plan = std::make_unique<PagePlan>();
  if (const AnalysedCopy* copy = analyser.analysePage(page)) {
    plan->copy = copy;
    for (auto& [key, made] : analyser.takeScratch()) copies_.emplace(key, std::move(made));
  } else {
    const Failure& f = analyser.failure();
    plan->error = Error{Error::Escape,
                        "template: " + f.where->file + ":" + std::to_string(f.at.line) + ": escaping \"" +
                            f.where->name + "\": " + f.description,
                        Location{f.where->name, f.where->file, f.at.line, f.at.column}};
  }
  const PagePlan* published = plan.get();
  pages_.push_back(std::move(plan));
  slot.store(published, std::memory_order_release);
  return *published;
}

}  // namespace tmpl
